#include "engine/core/server.hpp"

#include <algorithm>
#include <iostream>

#include "engine/core/body_patterns.hpp"
#include "engine/core/cors.hpp"
#include "engine/core/data_dir_switch.hpp"
#include "engine/core/dyn_data_dir.hpp"
#include "engine/core/file_response.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/request_body.hpp"
#include "engine/core/request_log.hpp"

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

Result<Response> path_rule_response(const PathConfig& rule, const HeaderMap* headers,
                                    const std::string& uri_path) {
  if (rule.src) return file_response(*rule.src, &rule, headers);
  if (rule.code < 200) {
    // An informational status cannot end a request: without this the client would get nothing.
    return internal_error_response("path " + uri_path + ": code " + std::to_string(rule.code) +
                                   " is informational and cannot answer a request");
  }
  if (rule.text) return json_response_builder(rule.code, &rule, headers, *rule.text);
  return response_builder(rule.code, &rule, headers, {});
}

namespace {

// The names a rule's custom headers go out under, for the browser mode's expose-headers.
std::vector<std::string> custom_header_names(const PathConfig& rule, const HeaderMap* headers) {
  std::vector<std::string> names;
  if (!rule.headers || !headers) return names;
  for (const auto& id : *rule.headers) {
    auto it = headers->find(id);
    if (it == headers->end()) continue;
    std::string name = it->second.key;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// The answer sources in their order. `exposed` gets the custom header names of the rule that
// answered, if one did.
asio::awaitable<Result<Response>> dispatch(const http::Request& request, SharedState& shared,
                                           const AppState& state, const std::string& uri_path,
                                           std::vector<std::string>& exposed) {
  const Config& config = state.config;
  auto parsed = read_request_body(request, config.general.form_bodies);
  if (!parsed) {
    std::string message = parsed.error();
    std::cerr << message + "\n" << std::flush;
    co_return status_text_response(400, std::move(message));
  }
  const std::optional<nlohmann::json>& body_value = *parsed;
  const nlohmann::json* body = body_value ? &*body_value : nullptr;

  if (state.middleware) {
    auto chosen = state.middleware->evaluate(uri_path, body);
    if (!chosen) {
      // A silent fall-through would hide the script's bug: answer it and log it.
      std::string message = "failed to evaluate middleware: " + chosen.error();
      log_request(uri_path, request, body, config.general.verbose);
      log_error(target::server, message);
      std::cerr << message + "\n" << std::flush;
      co_return internal_error_response(std::move(message));
    }
    if (*chosen) {
      log_request(uri_path, request, body, config.general.verbose);
      co_return file_response(**chosen, nullptr, nullptr);
    }
  }

  if (config.general.always) {
    log_request(uri_path, request, nullptr, config.general.verbose);
    if (!co_await wait_millis(config.general.response_wait)) co_return client_gone();
    co_return json_response_builder(200, nullptr, nullptr, *config.general.always);
  }

  if (auto switched = switch_data_dir(shared, state, uri_path, request)) {
    co_return std::move(*switched);
  }

  log_request(uri_path, request, body, config.general.verbose);
  if (!co_await wait_millis(config.general.response_wait)) co_return client_gone();

  const HeaderMap* headers = config.url.headers ? &*config.url.headers : nullptr;
  if (config.url.paths) {
    if (auto it = config.url.paths->find(uri_path); it != config.url.paths->end()) {
      const PathConfig* rule = &it->second;
      // The request's own copy of the rule, made only when a pattern could replace its src.
      std::optional<PathConfig> patterned;
      if (body && config.url.paths_patterns && config.url.paths_patterns->count(uri_path)) {
        patterned = *rule;
        apply_body_patterns(*patterned, uri_path, *body, *config.url.paths_patterns);
        rule = &*patterned;
      }
      if (!co_await wait_millis(rule->wait_more)) co_return client_gone();
      auto answer = path_rule_response(*rule, headers, uri_path);
      // A listed header that cannot be sent: say which, instead of dropping the connection.
      if (!answer) co_return internal_error_response(std::move(answer).take_error().message);
      if (config.general.cors == CorsMode::browser) exposed = custom_header_names(*rule, headers);
      co_return answer;
    }
  }

  if (config.general.dyn_data_dir) {
    co_return dyn_data_dir_response(uri_path, *config.general.dyn_data_dir);
  }
  co_return not_found_response();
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
