#include "engine/core/request_body.hpp"

#include <string>
#include <string_view>

#include "engine/core/form_body.hpp"

namespace respondo {
namespace {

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

std::optional<std::string_view> request_header(const http::Request& request,
                                               std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<nlohmann::json>> read_request_body(const http::Request& request,
                                                        bool form_bodies) {
  auto parsed = parse_body(request.body);
  if (!parsed && form_bodies) {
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
        if (!form) return make_error("failed to read form request body: " + form.error());
        parsed = std::optional<nlohmann::json>(std::move(*form));
        break;
      }
    }
  }
  if (!parsed) return make_error("failed to get json value from request body: " + parsed.error());
  return parsed;
}

}  // namespace respondo
