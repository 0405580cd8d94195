// A JSON (or, with general.form_bodies, form) body is read once for every source; one that does
// not parse is answered 400 with the reason.
#include <iostream>

#include "engine/core/request_body.hpp"
#include "engine/core/sources/openapi.hpp"
#include "engine/core/stages/stages.hpp"

namespace respondo::stages {

std::optional<Result<Response>> request_body(RequestContext& context) {
  auto parsed = read_request_body(context.request, context.state.config.general.form_bodies);
  // An upstream takes bodies of any kind, and so does a described operation (its contract
  // judges them): for the sources such a body is simply none.
  if (!parsed && (context.state.config.proxy ||
                  sources::openapi_describes(context.request, context.state, context.uri_path))) {
    parsed = std::optional<nlohmann::json>();
  }
  if (!parsed) {
    context.origin = "bad_request";
    std::cerr << parsed.error() + "\n" << std::flush;
    return status_text_response(400, parsed.error());
  }
  context.body_value = std::move(*parsed);
  context.body = context.body_value ? &*context.body_value : nullptr;
  return std::nullopt;
}

}  // namespace respondo::stages
