#include "engine/core/server.hpp"

#include <chrono>
#include <iostream>

#include "engine/core/cors.hpp"
#include "engine/core/request_body.hpp"
#include "engine/core/request_log.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/lib/request_events.hpp"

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
                                           std::vector<std::string>& exposed, const char*& origin) {
  auto parsed = read_request_body(request, state.config.general.form_bodies);
  // An upstream takes bodies of any kind: for the sources such a body is simply none.
  if (!parsed && state.config.proxy) parsed = std::optional<nlohmann::json>();
  if (!parsed) {
    origin = "bad_request";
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
                     const Result<Response>& answer) {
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
  entry.body = request.body;
  if (answer) entry.status = answer->status;
  entry.source = origin;
  if (entry.source == "not_found" && state.config.url.paths) {
    std::vector<const std::string*> paths;
    paths.reserve(state.config.url.paths->size());
    for (const auto& [path, rule] : *state.config.url.paths) paths.push_back(&path);
    entry.suggestions = closest_paths(uri_path, paths);
  }
  shared.journal.add(std::move(entry));
}

RequestObserver& request_observer() {
  static RequestObserver observer;
  return observer;
}

// The console's record of an answered request, bodies cut.
void observe_request(const http::Request& request, std::int64_t time_us, const char* origin,
                     const std::string& uri_path, const AppState& state,
                     const Result<Response>& answer) {
  RequestRecord record;
  record.time_us = time_us;
  record.duration_us = now_us() - time_us;
  record.protocol = request.version;
  record.method = request.method;
  record.target = request.target;
  record.request_headers = request.headers;
  record.request_body_size = request.body.size();
  record.request_body = request.body.substr(0, request_record_body_limit);
  if (answer) {
    record.status = answer->status;
    record.response_headers = answer->headers;
    const std::string_view body = answer->body_view();
    record.response_body_size = body.size();
    record.response_body = std::string(body.substr(0, request_record_body_limit));
  }
  record.source = origin;
  if (record.source == "not_found" && state.config.url.paths) {
    std::vector<const std::string*> paths;
    for (const auto& [path, rule] : *state.config.url.paths) paths.push_back(&path);
    record.suggestions = closest_paths(uri_path, paths);
  }
  request_observer()(std::move(record));
}

}  // namespace

void observe_requests(RequestObserver observer) {
  request_observer() = std::move(observer);
}

asio::awaitable<Result<Response>> handle_request(http::Request request,
                                                 std::shared_ptr<SharedState> shared) {
  const std::string uri_path = normalize_uri_path(target_path(request.target));
  const std::shared_ptr<const AppState> state = shared->load();
  const auto& admin = state->config.general.admin_path;
  const bool observed = static_cast<bool>(request_observer());
  const std::int64_t time_us = admin || observed ? now_us() : 0;
  const char* origin = "";
  const CorsMode mode = state->config.general.cors;
  if (mode == CorsMode::fixed) {
    std::vector<std::string> unused;
    auto answer = co_await dispatch(request, *shared, *state, uri_path, unused, origin);
    if (admin) journal_request(*shared, *state, request, uri_path, time_us, origin, answer);
    if (observed) observe_request(request, time_us, origin, uri_path, *state, answer);
    co_return answer;
  }

  const CorsRequest cors = cors_request(request);
  if (cors.preflight) {
    // The browser waits for this before the real request: no middleware, rule or delay.
    log_request(uri_path, request, nullptr, state->config.general.verbose);
    Result<Response> answer = preflight_response(cors);
    if (admin && !is_admin_path(uri_path, *admin)) {
      journal_request(*shared, *state, request, uri_path, time_us, "preflight", answer);
    }
    if (observed) observe_request(request, time_us, "preflight", uri_path, *state, answer);
    co_return answer;
  }
  std::vector<std::string> exposed;
  auto answer = co_await dispatch(request, *shared, *state, uri_path, exposed, origin);
  if (answer) apply_cors(*answer, mode, cors, exposed);
  if (admin) journal_request(*shared, *state, request, uri_path, time_us, origin, answer);
  if (observed) observe_request(request, time_us, origin, uri_path, *state, answer);
  co_return answer;
}

}  // namespace respondo
