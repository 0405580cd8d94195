#include "engine/core/server.hpp"

#include <iostream>

#include "engine/core/cors.hpp"
#include "engine/core/request_body.hpp"
#include "engine/core/request_log.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo {

namespace asio = boost::asio;

std::string_view target_path(std::string_view target) {
  if (target.empty()) return {};
  if (target.front() != '/') {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      // "*" stays as it is; an authority alone (CONNECT) has no path.
      return target == "*" ? target : std::string_view{};
    }
    const auto slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target.remove_prefix(slash);
  }
  const auto end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

std::string normalize_uri_path(std::string_view path) {
  std::size_t slashes = 0;
  for (char c : path) slashes += c == '/';
  if (slashes != 1 && !path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

namespace {

// Asks the sources in their order; the first to claim the request answers it, logged and
// delayed as its answer says.
asio::awaitable<Result<Response>> dispatch(const http::Request& request, SharedState& shared,
                                           const AppState& state, const std::string& uri_path,
                                           std::vector<std::string>& exposed) {
  auto parsed = read_request_body(request, state.config.general.form_bodies);
  if (!parsed) {
    std::string message = parsed.error();
    std::cerr << message + "\n" << std::flush;
    co_return status_text_response(400, std::move(message));
  }
  const std::optional<nlohmann::json>& body_value = *parsed;
  RequestContext context{request, shared, state, uri_path, body_value ? &*body_value : nullptr, {}};
  for (const sources::Entry* source : sources::in_order) {
    Claim claim = source->answer(context);
    if (!claim) continue;
    Answer& answer = *claim;
    if (answer.log != Answer::Log::none) {
      log_request(uri_path, request, answer.log == Answer::Log::with_body ? context.body : nullptr,
                  answer.verbose ? *answer.verbose : state.config.general.verbose);
    }
    if (answer.wait && !co_await wait_millis(answer.wait)) co_return client_gone();
    if (answer.wait_more && !co_await wait_millis(answer.wait_more)) co_return client_gone();
    auto response = answer.build(context, answer);
    exposed = std::move(context.exposed);
    co_return response;
  }
  co_return not_found_response();  // not reached: the last source claims every request
}

}  // namespace

asio::awaitable<Result<Response>> handle_request(http::Request request,
                                                 std::shared_ptr<SharedState> shared) {
  const std::string uri_path = normalize_uri_path(target_path(request.target));
  const std::shared_ptr<const AppState> state = shared->load();
  const CorsMode mode = state->config.general.cors;
  if (mode == CorsMode::fixed) {
    std::vector<std::string> unused;
    co_return co_await dispatch(request, *shared, *state, uri_path, unused);
  }

  const CorsRequest cors = cors_request(request);
  if (cors.preflight) {
    // The browser waits for this before the real request: no middleware, rule or delay.
    log_request(uri_path, request, nullptr, state->config.general.verbose);
    co_return preflight_response(cors);
  }
  std::vector<std::string> exposed;
  auto answer = co_await dispatch(request, *shared, *state, uri_path, exposed);
  if (answer) apply_cors(*answer, mode, cors, exposed);
  co_return answer;
}

}  // namespace respondo
