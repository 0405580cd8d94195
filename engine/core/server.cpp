/*
 * Takes one request from its target to its final answer. handle_request normalizes the path, takes
 * hold of one configuration state and fills a RequestContext for the stages and sources to work
 * on. Request stages run first and may answer; otherwise dispatch walks the sources and logs,
 * waits and builds for the one that claims. Answer stages run last, on whichever result came out,
 * before it is returned.
 */
#include "engine/core/server.hpp"

#include <chrono>
#include <iostream>

#include "engine/core/cors.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/request_body.hpp"
#include "engine/core/request_log.hpp"
#include "engine/core/sources/admin.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/core/stages/stages.hpp"
#include "engine/lib/url.hpp"

namespace respondo {

namespace asio = boost::asio;

std::string_view target_path(std::string_view target) {
  return url::split_target(target).path;
}

// For example, "/users/" has two slashes and becomes "/users", "//" becomes "/", while "/" and an
// empty path stay as they are.
std::string normalize_uri_path(std::string_view path) {
  std::size_t slashes = 0;
  for (char c : path) slashes += c == '/';
  if (slashes != 1 && !path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

namespace {

// Asks the sources in their order; the first to claim the request answers it, logged and
// delayed as its answer says.
asio::awaitable<Result<Response>> dispatch(RequestContext& context) {
  for (const sources::Entry* source : sources::in_order) {
    Claim claim = source->answer(context);
    if (!claim) continue;
    Answer& answer = *claim;
    context.origin = answer.origin;
    context.from_source = true;
    if (answer.log != Answer::Log::none) {
      log_request(context.uri_path, context.request,
                  answer.log == Answer::Log::with_body ? context.body : nullptr,
                  answer.verbose ? *answer.verbose : context.state.config.general.verbose);
    }
    // A cancelled wait ends the request here, so nothing is built for a client that has left; any
    // log record above is already written.
    if (answer.wait && !co_await wait_millis(answer.wait)) co_return client_gone();
    if (answer.wait_more && !co_await wait_millis(answer.wait_more)) co_return client_gone();
    // Not a conditional expression: g++ 12 mistranslates co_await inside one.
    Result<Response> response = make_error("");
    // An async_build takes precedence; build is called only when the answer has none.
    if (answer.async_build) {
      response = co_await answer.async_build(context, answer);
    } else {
      response = answer.build(context, answer);
    }
    co_return response;
  }
  co_return not_found_response();  // not reached: the last source claims every request
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The prefix must end at a segment boundary: with admin "/adm", the paths "/adm" and "/adm/x"
// match but "/admin" does not.
bool is_admin_path(const std::string& uri_path, const std::string& admin) {
  return uri_path.starts_with(admin) &&
         (uri_path.size() == admin.size() || uri_path[admin.size()] == '/');
}

}  // namespace

void report_failed_answer(const http::Request& request, unsigned status, const std::string& why) {
  log_warn(target::server, "answered " + std::to_string(status) + " to " + request.method + " " +
                               std::string(target_path(request.target)) + ": " + why);
}

asio::awaitable<Result<Response>> handle_request(http::Request request,
                                                 std::shared_ptr<SharedState> shared) {
  const http::RequestView view(request);
  const std::string uri_path = normalize_uri_path(view.path());
  // Holding this pointer keeps the state alive across the co_await below and gives the whole
  // request one configuration.
  const std::shared_ptr<const AppState> state = shared->load();
  RequestContext context{request, view, *shared, *state, uri_path};
  const auto& admin = state->config.general.admin_path;
  if (admin || stages::requests_observed()) context.time_us = now_us();
  if (admin) context.admin = is_admin_path(uri_path, *admin);
  std::optional<Result<Response>> answer;
  for (const stages::RequestStage stage : stages::request_stages) {
    answer = stage(context);
    if (answer) break;
  }
  if (!answer) answer = co_await dispatch(context);
  // The Result is passed whole, so these stages also see errors, not only finished responses.
  for (const stages::AnswerStage stage : stages::answer_stages) stage(context, *answer);
  co_return std::move(*answer);
}

}  // namespace respondo
