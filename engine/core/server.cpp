#include "engine/core/server.hpp"

#include <chrono>
#include <iostream>

#include "engine/core/cors.hpp"
#include "engine/core/request_body.hpp"
#include "engine/core/request_log.hpp"
#include "engine/core/sources/admin.hpp"
#include "engine/core/sources/openapi.hpp"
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
                                           std::vector<std::string>& exposed, const char*& origin,
                                           std::vector<std::string>& contract) {
  auto parsed = read_request_body(request, state.config.general.form_bodies);
  // An upstream takes bodies of any kind, and so does a described operation (its contract
  // judges them): for the sources such a body is simply none.
  if (!parsed && (state.config.proxy || sources::openapi_describes(request, state, uri_path))) {
    parsed = std::optional<nlohmann::json>();
  }
  if (!parsed) {
    origin = "bad_request";
    std::string message = parsed.error();
    std::cerr << message + "\n" << std::flush;
    co_return status_text_response(400, std::move(message));
  }
  const std::optional<nlohmann::json>& body_value = *parsed;
  RequestContext context{request, shared, state, uri_path, body_value ? &*body_value : nullptr, {}};
  // request stage: the OpenAPI contract
  if (auto refusal = sources::openapi_request_check(context)) {
    origin = "contract";
    log_request(uri_path, request, context.body, state.config.general.verbose);
    co_return std::move(*refusal);
  }
  for (const sources::Entry* source : sources::in_order) {
    Claim claim = source->answer(context);
    if (!claim) continue;
    Answer& answer = *claim;
    origin = answer.origin;
    if (answer.log != Answer::Log::none) {
      log_request(uri_path, request, answer.log == Answer::Log::with_body ? context.body : nullptr,
                  answer.verbose ? *answer.verbose : state.config.general.verbose);
    }
    if (answer.wait && !co_await wait_millis(answer.wait)) co_return client_gone();
    if (answer.wait_more && !co_await wait_millis(answer.wait_more)) co_return client_gone();
    // Not a conditional expression: g++ 12 mistranslates co_await inside one.
    Result<Response> response = make_error("");
    if (answer.async_build) {
      response = co_await answer.async_build(context, answer);
    } else {
      response = answer.build(context, answer);
    }
    if (response) contract = sources::openapi_answer_check(context, origin, *response);
    exposed = std::move(context.exposed);
    co_return response;
  }
  co_return not_found_response();  // not reached: the last source claims every request
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_admin_path(const std::string& uri_path, const std::string& admin) {
  return uri_path.starts_with(admin) &&
         (uri_path.size() == admin.size() || uri_path[admin.size()] == '/');
}

// The journal's record of an answered request (the admin endpoints' own requests excepted).
void journal_request(SharedState& shared, const AppState& state, const http::Request& request,
                     const std::string& uri_path, std::int64_t time_us, const char* origin,
                     const Result<Response>& answer, std::vector<std::string> contract) {
  if (std::string_view(origin) == "admin") return;
  JournalEntry entry;
  entry.time_us = time_us;
  entry.protocol = request.version;
  entry.method = request.method;
  entry.path = std::string(target_path(request.target));
  if (const auto q = request.target.find('?'); q != std::string::npos) {
    const auto end = request.target.find('#', q);
    entry.query = request.target.substr(q + 1, end == std::string::npos ? end : end - q - 1);
  }
  entry.headers = request.headers;
  if (!state.config.general.journal_secrets) {
    // Whoever reads the journal need not see the application's credentials.
    for (auto& [name, value] : entry.headers) {
      if (name == "authorization" || name == "proxy-authorization" || name == "cookie") {
        value = "[redacted]";
      }
    }
  }
  entry.body = request.body;
  // A reset or a close sends no answer at all.
  if (answer && answer->fault != http::Fault::reset && answer->fault != http::Fault::close) {
    entry.status = answer->status;
  }
  entry.source = origin;
  entry.contract = std::move(contract);
  // A name the dynamic directory does not hold is as missing as a path no rule names.
  if (entry.source == "dyn" && entry.status == 404u) entry.source = "not_found";
  if (entry.source == "not_found" && state.config.url.paths) {
    std::vector<const std::string*> paths;
    paths.reserve(state.config.url.paths->size());
    for (const auto& [path, rule] : *state.config.url.paths) paths.push_back(&path);
    entry.suggestions = closest_paths(uri_path, paths);
  }
  shared.journal.add(std::move(entry));
}

}  // namespace

asio::awaitable<Result<Response>> handle_request(http::Request request,
                                                 std::shared_ptr<SharedState> shared) {
  const std::string uri_path = normalize_uri_path(target_path(request.target));
  const std::shared_ptr<const AppState> state = shared->load();
  const auto& admin = state->config.general.admin_path;
  const std::int64_t time_us = admin ? now_us() : 0;
  const char* origin = "";
  if (admin && is_admin_path(uri_path, *admin)) {
    // Neither journaled nor with the CORS headers of the other answers, whatever the mode.
    if (auto refused = sources::admin_refusal(request, state->config)) {
      log_request(uri_path, request, nullptr, state->config.general.verbose);
      co_return std::move(*refused);
    }
    std::vector<std::string> unused, contract;
    auto answer = co_await dispatch(request, *shared, *state, uri_path, unused, origin, contract);
    if (answer) sources::admin_cors(*answer, request);
    co_return answer;
  }
  const CorsMode mode = state->config.general.cors;
  if (mode == CorsMode::fixed) {
    std::vector<std::string> unused, contract;
    auto answer = co_await dispatch(request, *shared, *state, uri_path, unused, origin, contract);
    if (admin) {
      journal_request(*shared, *state, request, uri_path, time_us, origin, answer,
                      std::move(contract));
    }
    co_return answer;
  }

  const CorsRequest cors = cors_request(request);
  if (cors.preflight) {
    // The browser waits for this before the real request: no middleware, rule or delay.
    log_request(uri_path, request, nullptr, state->config.general.verbose);
    Result<Response> answer = preflight_response(cors);
    if (admin) {
      journal_request(*shared, *state, request, uri_path, time_us, "preflight", answer, {});
    }
    co_return answer;
  }
  std::vector<std::string> exposed, contract;
  auto answer = co_await dispatch(request, *shared, *state, uri_path, exposed, origin, contract);
  if (answer) apply_cors(*answer, mode, cors, exposed);
  if (admin) {
    journal_request(*shared, *state, request, uri_path, time_us, origin, answer,
                    std::move(contract));
  }
  co_return answer;
}

}  // namespace respondo
