// url.paths: the rule of the exact URL path answers with its file, text or bare status, after
// general.response_wait and then its own wait_more. url.paths_patterns may swap its file for one
// chosen by a value in the JSON body.

#include <algorithm>

#include "engine/core/file_response.hpp"
#include "engine/core/sources/body_patterns.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo::sources {
namespace {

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

Result<Response> answer_rule(RequestContext& context, Answer& answer) {
  const Config& config = context.state.config;
  const PathConfig& rule = answer.own_rule ? *answer.own_rule : *answer.rule;
  const HeaderMap* headers = config.url.headers ? &*config.url.headers : nullptr;
  auto response = path_rule_response(rule, headers, context.uri_path);
  // A listed header that cannot be sent: say which, instead of dropping the connection.
  if (!response) return internal_error_response(std::move(response).take_error().message);
  if (config.general.cors == CorsMode::browser) {
    context.exposed = custom_header_names(rule, headers);
  }
  return response;
}

}  // namespace

Claim path_rules(RequestContext& context) {
  const Config& config = context.state.config;
  if (!config.url.paths) return std::nullopt;
  const auto it = config.url.paths->find(context.uri_path);
  if (it == config.url.paths->end()) return std::nullopt;
  Claim claim(std::in_place);
  claim->rule = &it->second;
  // The request's own copy of the rule, made only when a pattern could replace its src.
  if (context.body && config.url.paths_patterns &&
      config.url.paths_patterns->count(context.uri_path)) {
    claim->own_rule = it->second;
    apply_body_patterns(*claim->own_rule, context.uri_path, *context.body,
                        *config.url.paths_patterns);
  }
  claim->wait = config.general.response_wait;
  claim->wait_more = it->second.wait_more;
  claim->build = answer_rule;
  return claim;
}

}  // namespace respondo::sources
