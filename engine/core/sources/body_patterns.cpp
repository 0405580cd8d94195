/*
 * Picks another data file for a path rule by comparing request values with configured cases. The
 * body and query lookups run alike: find the path's entry, go through its names in map order, and
 * stop at the first case that matches. A body value is first reached by walking the jsonpath,
 * which gives a pointer into the parsed document, and then turned into text, so the number 42 and
 * the string "42" match the same case. Nothing is kept between calls.
 */
#include "engine/core/sources/body_patterns.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "engine/core/sources/path_templates.hpp"
#include "engine/json/canonical.hpp"

namespace respondo {

namespace {

using Json = nlohmann::json;

// "+0", "7" and "01" are indices; "", "+", "-1", " 1" and anything beyond uint64 are not.
std::optional<std::uint64_t> array_index(std::string_view step) {
  // Only one sign is dropped: "++7" becomes "+7", which from_chars rejects because it accepts no
  // plus.
  if (!step.empty() && step.front() == '+') step.remove_prefix(1);
  if (step.empty()) return std::nullopt;
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
  // from_chars stops at the first character that is not a digit, so "12a" parses as 12 without an
  // error; only the end check rejects it.
  if (ec != std::errc() || end != step.data() + step.size()) return std::nullopt;
  return index;
}

// Writes the text of a number into buffer, or gives the content of a string, without allocating
// in the common cases.
std::optional<std::string_view> value_text(const Json& value, std::string& buffer) {
  // The view returned points into value for a string and into buffer for a number, so use it
  // before either changes.
  switch (value.type()) {
    case Json::value_t::string:
      return std::string_view(value.get_ref<const Json::string_t&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest texts, 18446744073709551615 and -9223372036854775808, take 20 characters, so
      // to_chars cannot run out of room and its error code needs no check.
      char digits[24];
      const auto r = value.is_number_unsigned()
                         ? std::to_chars(digits, digits + sizeof digits,
                                         value.get_ref<const Json::number_unsigned_t&>())
                         : std::to_chars(digits, digits + sizeof digits,
                                         value.get_ref<const Json::number_integer_t&>());
      buffer.assign(digits, r.ptr);
      return std::string_view(buffer);
    }
    case Json::value_t::number_float: {
      const double d = value.get_ref<const Json::number_float_t&>();
      if (!std::isfinite(d)) return std::nullopt;
      buffer.clear();
      json::append_json_double(buffer, d);
      return std::string_view(buffer);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

const Json* find_json_value_by_path(const Json& value, std::string_view jsonpath) {
  const Json* current = &value;
  std::size_t begin = 0;
  // With {"ids":[5,8]} and "ids.1", the first pass takes the array, the second takes element 1,
  // and the missing dot ends the walk with 8. With "ids.1.x", a third pass finds the number 8 and
  // returns it without using "x".
  for (;;) {
    const std::size_t dot = jsonpath.find('.', begin);
    const std::string_view step = jsonpath.substr(
        begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    switch (current->type()) {
      case Json::value_t::object: {
        const auto& members = current->get_ref<const Json::object_t&>();
        const auto it = members.find(step);
        if (it == members.end()) return nullptr;
        current = &it->second;
        break;
      }
      case Json::value_t::array: {
        const auto& elements = current->get_ref<const Json::array_t&>();
        const auto index = array_index(step);
        // The bounds check comes before the cast, so a 64-bit index cannot be cut down to a
        // smaller valid one.
        if (!index || *index >= elements.size()) return nullptr;
        current = &elements[static_cast<std::size_t>(*index)];
        break;
      }
      case Json::value_t::string:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return current;  // the remaining steps are ignored
      default:
        return nullptr;
    }
    // A path that ends here may name an object, array, boolean or null; the pointer is still
    // returned, and value_text is what turns such values away.
    if (dot == std::string_view::npos) return current;
    begin = dot + 1;
  }
}

std::optional<Json> json_value_by_path(const Json& value, std::string_view jsonpath) {
  const Json* found = find_json_value_by_path(value, jsonpath);
  if (!found) return std::nullopt;
  return *found;
}

std::optional<std::string> pattern_value_text(const Json& value) {
  std::string buffer;
  const auto text = value_text(value, buffer);
  if (!text) return std::nullopt;
  return std::string(*text);
}

void apply_body_patterns(PathConfig& rule, const std::string& uri_path, const Json& body,
                         const PatternMap& patterns) {
  const auto entry = patterns.find(uri_path);
  if (entry == patterns.end()) return;
  std::string buffer;
  for (const auto& [jsonpath, cases] : entry->second) {
    const Json* found = find_json_value_by_path(body, jsonpath);
    if (!found) continue;
    const auto text = value_text(*found, buffer);
    // A value without a text form only skips this jsonpath; later ones can still match.
    if (!text) continue;
    for (const PatternCase& c : cases) {
      if (c.value == *text) {
        rule.src = c.data_src;
        return;
      }
    }
  }
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto parts = url::split_target(target);
  if (!parts.has_query) return std::nullopt;
  const url::Query query(parts.query, url::Plus::space);  // `first` points into it
  const auto value = query.first(name);
  // Copied into a string because query, which the value points into, ends with this function.
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

void apply_query_patterns(PathConfig& rule, const std::string& url_path, const url::Query& query,
                          const PatternMap& patterns) {
  const auto entry = patterns.find(url_path);
  if (entry == patterns.end()) return;
  for (const auto& [name, cases] : entry->second) {
    // Only the first value counts: for id=1&id=2, a case for "2" does not match.
    const auto value = query.first(name);
    if (!value) continue;
    for (const PatternCase& c : cases) {
      if (c.value == *value) {
        rule.src = c.data_src;
        return;
      }
    }
  }
}

}  // namespace respondo
