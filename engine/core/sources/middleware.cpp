// The middleware script names the file that answers, or leaves the request to the rules.

#include <iostream>

#include "engine/core/file_response.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo::sources {
namespace {

Claim claim_request(RequestContext& context) {
  if (!context.state.middleware) return std::nullopt;
  auto chosen = context.state.middleware->evaluate(context.uri_path, context.body);
  if (chosen && !*chosen) return std::nullopt;
  Claim claim(std::in_place);
  claim->origin = "middleware";
  if (!chosen) {
    // A silent fall-through would hide the script's bug: answer it and log it.
    claim->text = "failed to evaluate middleware: " + chosen.error();
    claim->build = [](RequestContext&, Answer& answer) -> Result<Response> {
      log_error(target::server, answer.text);
      std::cerr << answer.text + "\n" << std::flush;
      Response failed = internal_error_response(std::move(answer.text));
      failed.failure.clear();  // its ERROR record says why
      return failed;
    };
    return claim;
  }
  claim->text = std::move(**chosen);
  claim->build = [](RequestContext&, Answer& answer) {
    return file_response(answer.text, nullptr, nullptr);
  };
  return claim;
}

}  // namespace

// Its script comes from the command line, not from the configuration file.
const Entry middleware{claim_request, {}};

}  // namespace respondo::sources
