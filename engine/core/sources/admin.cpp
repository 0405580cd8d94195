// general.admin_path: the engine's own endpoints under one path. {admin}/requests reads and
// empties the request journal, {admin}/rules lists the loaded rules. Asked before every other
// source, so no rule or script can hide them; the journal leaves their requests out.

#include <algorithm>

#include "engine/core/collections/admin_state.hpp"
#include "engine/core/journal.hpp"
#include "engine/core/server.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo::sources {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding, as URLSearchParams writes it: "+" is a space, "%XX" a byte.
std::string decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<JournalFilter> read_filter(std::string_view target) {
  JournalFilter filter;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return filter;
  std::string_view query = target.substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = decode_component(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : decode_component(pair.substr(eq + 1));
    if (name == "method") {
      filter.method = value;
    } else if (name == "path") {
      filter.path = value;
    } else if (name == "since") {
      auto since = parse_journal_time(value);
      if (!since) return std::move(since).take_error();
      filter.since_us = *since;
    } else {
      return make_error("unknown filter `" + name + "` (method, path or since)");
    }
  }
  return filter;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json rules_json(const Config& config) {
  nlohmann::json out = nlohmann::json::array();
  if (!config.url.paths) return out;
  for (const auto* entry : sorted_entries(*config.url.paths)) {
    const PathConfig& rule = entry->second;
    nlohmann::json item = {{"path", entry->first}, {"code", rule.code}};
    if (rule.src) item["src"] = *rule.src;
    if (rule.text) item["text"] = *rule.text;
    if (rule.headers) item["headers"] = *rule.headers;
    item["wait_more"] = rule.wait_more;
    out.push_back(std::move(item));
  }
  return out;
}

Result<Response> method_not_allowed(std::string allow) {
  Response response = status_text_response(405, "method not allowed here (" + allow + ")");
  response.headers.insert(response.headers.end() - 1, {"allow", std::move(allow)});
  return response;
}

Result<Response> answer_admin(RequestContext& context, Answer&) {
  const std::string& admin = *context.state.config.general.admin_path;
  const std::string rest = context.uri_path.substr(admin.size());
  const std::string& method = context.request.method;
  if (rest == "/requests") {
    if (method == "GET" || method == "HEAD") {
      auto filter = read_filter(context.request.target);
      if (!filter) return status_text_response(400, filter.error());
      return json_response_builder(200, nullptr, nullptr,
                                   json_text(context.shared.journal.to_json(*filter)));
    }
    if (method == "DELETE") {
      context.shared.journal.clear();
      return response_builder(204, nullptr, nullptr, {});
    }
    if (method == "OPTIONS") return response_builder(204, nullptr, nullptr, {});
    return method_not_allowed("GET, DELETE, OPTIONS");
  }
  if (rest == "/rules") {
    if (method == "GET" || method == "HEAD") {
      return json_response_builder(200, nullptr, nullptr,
                                   json_text(rules_json(context.state.config)));
    }
    if (method == "OPTIONS") return response_builder(204, nullptr, nullptr, {});
    return method_not_allowed("GET, OPTIONS");
  }
  return status_text_response(404, "no such admin endpoint: " + context.uri_path + " (try " +
                                       admin + "/requests or " + admin + "/rules)");
}

Claim claim_request(RequestContext& context) {
  const auto& admin = context.state.config.general.admin_path;
  if (!admin) return std::nullopt;
  const std::string& path = context.uri_path;
  if (!path.starts_with(*admin) || (path.size() > admin->size() && path[admin->size()] != '/')) {
    return std::nullopt;
  }
  if (auto state = collections::admin_claim(context, path.substr(admin->size()))) return state;
  Claim claim(std::in_place);
  claim->origin = "admin";
  claim->build = answer_admin;
  return claim;
}

Result<void> read_admin_path(const toml::node& value, Config& config, const std::string& file) {
  const auto* s = value.as_string();
  const auto invalid = [&](std::string why) {
    return make_error(file + ": `general.admin_path` " + why + ", found " + toml_text(value));
  };
  if (!s) return invalid("must be a string");
  const std::string& path = s->get();
  if (!path.starts_with('/') || path.find_first_not_of('/') == std::string::npos) {
    return invalid("must be a path beginning with \"/\", such as \"/__respondo\"");
  }
  if (path.find_first_of(std::string_view("?#\0 ", 4)) != std::string::npos) {
    return invalid("must be a plain path without query, fragment, spaces or NUL");
  }
  std::string normal = path;
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  config.general.admin_path = std::move(normal);
  return {};
}

Result<void> check(const Config& config) {
  const auto& admin = config.general.admin_path;
  if (!admin || !config.url.paths) return {};
  for (const auto* entry : sorted_entries(*config.url.paths)) {
    const std::string& path = entry->first;
    if (path.starts_with(*admin) && (path.size() == admin->size() || path[admin->size()] == '/')) {
      return make_error("`general.admin_path` " + *admin + " clashes with the rule for " + path +
                        ": choose another admin_path or move the rule");
    }
  }
  return {};
}

constexpr GeneralKey keys[] = {{"admin_path", read_admin_path}};

}  // namespace

const Entry admin{
    claim_request,
    {.general = keys,
     .check = check,
     .summary =
         [](const Config& config, SummaryPlace place, std::vector<std::string>& records) {
           if (place == SummaryPlace::last && config.general.admin_path) {
             records.push_back("[admin] http://" + config.listener_address() +
                               *config.general.admin_path + "/requests");
           }
         }},
};

}  // namespace respondo::sources
