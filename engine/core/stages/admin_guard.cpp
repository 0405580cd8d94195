// The admin endpoints answer only their own host and the origins listed for them.
#include "engine/core/request_log.hpp"
#include "engine/core/sources/admin.hpp"
#include "engine/core/stages/stages.hpp"

namespace respondo::stages {

std::optional<Result<Response>> admin_guard(RequestContext& context) {
  if (!context.admin) return std::nullopt;
  auto refused = sources::admin_refusal(context.request, context.state.config);
  if (!refused) return std::nullopt;
  log_request(context.uri_path, context.request, nullptr, context.state.config.general.verbose);
  context.origin = "admin_refused";
  return Result<Response>(std::move(*refused));
}

}  // namespace respondo::stages
