// {admin}/push?path=/events: one message to every client of a stream path, so that a test can
// drive a real-time page step by step.
#include "engine/core/responses.hpp"
#include "engine/core/server.hpp"
#include "engine/core/sources/body_patterns.hpp"
#include "engine/core/streams/rules.hpp"

namespace respondo {

Result<Response> answer_push(RequestContext& context) {
  const std::string& method = context.request.method;
  if (method == "OPTIONS") return response_builder(204, nullptr, nullptr, {});
  if (method != "POST" && method != "GET" && method != "HEAD") {
    Response response = status_text_response(405, "method not allowed here (GET, POST, OPTIONS)");
    response.headers.insert(response.headers.end() - 1, {"allow", "GET, POST, OPTIONS"});
    return response;
  }
  const auto path = query_value(context.request.target, "path");
  if (!path || !path->starts_with('/')) {
    return status_text_response(400, "push needs the stream's path, such as ?path=/events");
  }
  if (method != "POST") {
    // How many would get a push now: a test waits for its clients before it pushes.
    const std::string uri_path = normalize_uri_path(*path);
    const nlohmann::json answer = {{"path", uri_path},
                                   {"clients", context.shared.streams->clients(uri_path)}};
    return json_response_builder(200, nullptr, nullptr, answer.dump());
  }
  if (!context.body) {
    return status_text_response(400, "push needs a JSON body: the message to send");
  }
  // As an event's `data`: a string as it is, anything else as compact JSON.
  const std::string data =
      context.body->is_string()
          ? context.body->get<std::string>()
          : context.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string uri_path = normalize_uri_path(*path);
  const std::size_t clients = context.shared.streams->push(uri_path, data);
  const nlohmann::json answer = {{"path", uri_path}, {"clients", clients}};
  return json_response_builder(200, nullptr, nullptr, answer.dump());
}

}  // namespace respondo
