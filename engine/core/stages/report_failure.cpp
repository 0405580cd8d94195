// A failed answer says so in the log, where the console shows it beside the request's record.
#include "engine/core/server.hpp"
#include "engine/core/stages/stages.hpp"

namespace respondo::stages {

void report_failure(RequestContext& context, Result<Response>& answer) {
  if (answer && !answer->failure.empty()) {
    report_failed_answer(context.request, answer->status, answer->failure);
  }
}

}  // namespace respondo::stages
