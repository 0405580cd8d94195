// In the browser mode, a preflight is answered at once: the browser waits for it before the
// real request, so no middleware, rule or delay.
#include "engine/core/request_log.hpp"
#include "engine/core/stages/stages.hpp"

namespace respondo::stages {

std::optional<Result<Response>> preflight(RequestContext& context) {
  // The admin endpoints answer their own preflights, for the origins listed for them.
  if (context.admin || context.state.config.general.cors == CorsMode::fixed) return std::nullopt;
  context.cors = cors_request(context.request);
  if (!context.cors.preflight) return std::nullopt;
  log_request(context.uri_path, context.request, nullptr, context.state.config.general.verbose);
  context.origin = "preflight";
  return Result<Response>(preflight_response(context.cors));
}

}  // namespace respondo::stages
