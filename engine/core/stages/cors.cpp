// The CORS headers of the browser mode replace the fixed ones the answers are built with; the
// admin endpoints carry none but those of their listed origins.
#include "engine/core/sources/admin.hpp"
#include "engine/core/stages/stages.hpp"

namespace respondo::stages {

void cors(RequestContext& context, Result<Response>& answer) {
  if (!answer) return;
  if (context.admin) {
    // A refusal says why to anyone; only the answers proper go to the listed origins.
    if (std::string_view(context.origin) != "admin_refused") {
      sources::admin_cors(*answer, context.request);
    }
    return;
  }
  const CorsMode mode = context.state.config.general.cors;
  if (mode == CorsMode::fixed || std::string_view(context.origin) == "preflight") return;
  apply_cors(*answer, mode, context.cors, context.exposed);
}

}  // namespace respondo::stages
