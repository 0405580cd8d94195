#include "engine/core/server.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/body_patterns.hpp"
#include "engine/core/cors.hpp"
#include "engine/core/data_dir_switch.hpp"
#include "engine/core/dyn_data_dir.hpp"
#include "engine/core/file_response.hpp"
#include "engine/core/form_body.hpp"
#include "engine/core/logger.hpp"
#include "engine/json/canonical.hpp"

namespace respondo {
namespace {

namespace asio = boost::asio;

// Deeper bodies are refused before parsing: writing or converting them recurses.
constexpr int max_body_depth = 512;

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

Result<std::optional<nlohmann::json>> parse_body(const std::string& text) {
  if (text.empty()) return std::optional<nlohmann::json>{};
  if (!nesting_within(text, max_body_depth)) {
    return make_error("nesting deeper than " + std::to_string(max_body_depth) + " levels");
  }
  // nlohmann takes a NUL byte for the end of the text and would accept what follows it unread.
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return make_error("NUL byte at offset " + std::to_string(nul));
  }
  try {
    auto value = nlohmann::json::parse(text);
    if (value.is_null()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(std::move(value));
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return make_error(std::move(what));
  }
}

void append_two_digits(std::string& out, std::int64_t value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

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

std::string request_log_message(const std::string& uri_path, const http::Request& head,
                                const nlohmann::json* body, bool verbose_header, bool verbose_body,
                                std::int64_t unix_seconds) {
  std::string message = "<- ";
  append_styled(message, uri_path, Color::yellow);
  message += " (request got at ";
  append_two_digits(message, unix_seconds / 3600 % 24);
  message += ':';
  append_two_digits(message, unix_seconds / 60 % 60);
  message += ':';
  append_two_digits(message, unix_seconds % 60);
  message += " UTC)";
  const bool show_body = verbose_body && body != nullptr;
  if (verbose_header || verbose_body) message += '\n';
  if (verbose_header) {
    std::string block = "(" + head.version + ", " + head.method + ")";
    for (const auto& [name, value] : head.headers) {
      block += '\n';
      block += name;
      block += ": ";
      block += value;
    }
    append_styled(message, block, Color::magenta);
  }
  if (show_body) {
    message += '\n';
    append_styled(message, json::write_canonical(*body), Color::green);
  }
  if (verbose_header || show_body) message += '\n';
  return message;
}

void log_request(const std::string& uri_path, const http::Request& head, const nlohmann::json* body,
                 const VerboseConfig& verbose) {
  if (!EngineLogger::enabled(Level::info)) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  log_info(target::server,
           request_log_message(uri_path, head, body, verbose.header, verbose.body, now));
}

asio::awaitable<bool> wait_millis(std::uint64_t millis) {
  if (millis == 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Clamp so an enormous wait cannot overflow the clock arithmetic.
  const auto capped = std::min<std::uint64_t>(millis, std::uint64_t{1} << 40);
  timer.expires_after(std::chrono::milliseconds(capped));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec != asio::error::operation_aborted;
}

static Error client_gone() {
  return make_error("the client has gone");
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

std::optional<std::string_view> request_header(const http::Request& request,
                                               std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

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
  auto parsed = parse_body(request.body);
  if (!parsed && config.general.form_bodies) {
    // A body that is valid JSON stays JSON whatever its content type (curl -d sends JSON as a
    // form); any other is read by its content type.
    const auto content_type = request_header(request, "content-type");
    switch (form_kind(content_type)) {
      case FormKind::refused:
        break;
      case FormKind::ignored:
        parsed = std::optional<nlohmann::json>{};
        break;
      case FormKind::form: {
        auto form = read_form_body(*content_type, request.body);
        if (!form) {
          std::string message = "failed to read form request body: " + form.error();
          std::cerr << message + "\n" << std::flush;
          co_return status_text_response(400, std::move(message));
        }
        parsed = std::optional<nlohmann::json>(std::move(*form));
        break;
      }
    }
  }
  if (!parsed) {
    std::string message = "failed to get json value from request body: " + parsed.error();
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
