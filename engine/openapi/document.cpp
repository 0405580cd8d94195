// YAML through yaml-cpp, whose nodes carry their line and column; JSON through nlohmann-json,
// several times faster for the large descriptions that come as JSON.
#include "engine/openapi/document.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/jsonschema/validator.hpp"

namespace respondo::openapi {
namespace {

using nlohmann::json;

// Bounds the recursion of convert, and with it the stack that a deeply nested file can use.
constexpr int max_depth = 256;
// Aliases can repeat a subtree without limit ("billion laughs"): the converted nodes are
// counted, against a bound far above what the text holds without aliases.
std::size_t max_nodes(std::size_t text_size) {
  // A file of 250,000 bytes may give 2,000,000 nodes.
  return 1'000'000 + 4 * text_size;
}

// yaml-cpp counts lines and columns from 0, messages from 1: mark 11, 8 gives "12:9".
std::string place(const YAML::Mark& mark) {
  return std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
}

bool all_digits(std::string_view text, bool hex = false) {
  // An empty text is no number, so a lone "-" ends up as a string.
  if (text.empty()) return false;
  for (char c : text) {
    if (hex ? !std::isxdigit(static_cast<unsigned char>(c)) : (c < '0' || c > '9')) return false;
  }
  return true;
}

// A plain scalar by the YAML 1.2 core schema: null, booleans, integers, floats, else a string.
json plain_scalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // `body` is the text without its sign, while `text` keeps it for the conversions that need it.
  std::string_view body = text;
  const bool negative = body.front() == '-';
  if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
  if (all_digits(body)) {
    if (!negative) {
      // Unsigned, so that integers up to 18446744073709551615 stay exact. It reads `body` because
      // from_chars takes no leading "+"; the negative branch reads `text`, since it does take a
      // "-".
      std::uint64_t u = 0;
      auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
      if (ec == std::errc() && end == body.data() + body.size()) return u;
    } else {
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && end == text.data() + text.size()) return i;
    }
    return std::strtod(text.c_str(), nullptr);  // too long for 64 bits
  }
  // "0x1F" gives 31. With a sign, or with a value beyond 64 bits, it falls through the checks
  // below and stays a string.
  if (text.size() > 2 && text[0] == '0' && text[1] == 'x' && all_digits(text.substr(2), true)) {
    std::uint64_t u = 0;
    auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), u, 16);
    if (ec == std::errc() && end == text.data() + text.size()) return u;
  }
  if (text == ".inf" || text == "+.inf" || text == ".Inf" || text == "-.inf" || text == "-.Inf" ||
      text == ".nan" || text == ".NaN") {
    return text;  // JSON has no such numbers: kept as written
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t at = 0;
  // The shape is checked by hand because strtod alone would accept more, such as "infinity" or the
  // front of "12abc". "3.0.3" stops at its second dot, after 3 of 5 characters, and so remains a
  // string; ".5" and "1e3" pass.
  std::string_view t = body;
  std::size_t int_digits = 0, frac_digits = 0;
  while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at, ++int_digits;
  if (at < t.size() && t[at] == '.') {
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return text;
  if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
    ++at;
    if (at < t.size() && (t[at] == '-' || t[at] == '+')) ++at;
    const std::size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // An "e" without digits after it, as in "1e", makes the text a string.
    if (at == start) return text;
  }
  if (at != t.size()) return text;
  const double d = std::strtod(text.c_str(), nullptr);
  // "1e999" overflows to infinity, which JSON cannot hold, so the text is kept.
  if (!std::isfinite(d)) return text;
  return d;
}

// Turns a YAML tree into JSON and notes the place of each "$ref" key in the Document on the way.
// The node count runs over the whole conversion, so one Converter serves one file. Its errors
// begin with line and column, and parse_document puts the file name in front.
class Converter {
 public:
  Converter(Document& out, std::size_t limit) : out_(out), limit_(limit) {}

  Result<json> convert(const YAML::Node& node, std::string& pointer, int depth) {
    if (depth > max_depth) return make_error(place(node.Mark()) + ": nests too deep");
    if (++nodes_ > limit_) {
      return make_error(place(node.Mark()) + ": too many nodes (aliases repeat too much)");
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return json(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // yaml-cpp gives the tag "?" to plain scalars without a tag of their own: 200 becomes a
        // number, "200" in quotes stays text.
        if (tag == "?") return plain_scalar(node.Scalar());
        return json(node.Scalar());  // quoted, or tagged: kept as text
      }
      case YAML::NodeType::Sequence: {
        json array = json::array();
        std::size_t index = 0;
        for (const auto& item : node) {
          const std::size_t length = pointer.size();
          pointer += "/" + std::to_string(index++);
          auto value = convert(item, pointer, depth + 1);
          pointer.resize(length);
          if (!value) return value;
          array.push_back(std::move(*value));
        }
        return array;
      }
      case YAML::NodeType::Map: {
        json object = json::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) {
            return make_error(place(entry.first.Mark()) + ": a key must be a plain value");
          }
          // Keys skip plain_scalar because JSON keys are strings: an unquoted 200 under
          // `responses` becomes "200".
          const std::string& key = entry.first.Scalar();
          if (key == "$ref") out_.ref_places.emplace(pointer, place(entry.first.Mark()));
          const std::size_t length = pointer.size();
          // Must build pointers just as Bundler::walk does, escaping included, or the places
          // stored here would not be found again.
          pointer += "/" + jsonschema::pointer_segment(key);
          auto value = convert(entry.second, pointer, depth + 1);
          pointer.resize(length);
          if (!value) return value;
          // When a key comes twice, the later value replaces the earlier.
          object[key] = std::move(*value);
        }
        return object;
      }
    }
    return json(nullptr);
  }

 private:
  Document& out_;
  std::size_t limit_;
  std::size_t nodes_ = 0;
};

// Turns a 0-based byte offset into a line and column counted from 1: offset 4 in "{\n  x" gives 2
// and 3. Columns count bytes, so a character beyond ASCII takes more than one. An offset past the
// end gives the end.
std::pair<std::size_t, std::size_t> line_column(const std::string& text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

Result<Document> parse_document(const std::string& file, const std::string& text) {
  Document out;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '{') {
    // Without exceptions a failure yields only a discarded value, with no position.
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
      // Parsed again only to say where it fails.
      try {
        const json again = json::parse(text);
        (void)again;
      } catch (const json::parse_error& error) {
        // The library counts bytes from 1, line_column from 0.
        auto [line, column] = line_column(text, error.byte == 0 ? 0 : error.byte - 1);
        std::string what = error.what();
        // Drops the library's own prefix, which would repeat the position.
        if (const auto colon = what.find("syntax error"); colon != std::string::npos) {
          what = what.substr(colon);
        }
        return make_error(file + ":" + std::to_string(line) + ":" + std::to_string(column) +
                          ": invalid JSON: " + what);
      } catch (const json::exception& error) {
        // A number too large for a double, for one: no place is known.
        return make_error(file + ": invalid JSON: " + error.what());
      }
      return make_error(file + ": invalid JSON");
    }
    out.value = std::move(parsed);
    return out;
  }
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    return make_error(file + ":" + place(error.mark) + ": invalid YAML: " + error.msg);
  }
  // Walking the nodes can throw as well as loading them, so the conversion has its own handler.
  try {
    std::string pointer;
    auto value = Converter(out, max_nodes(text.size())).convert(root, pointer, 0);
    if (!value) return make_error(file + ":" + value.error());
    out.value = std::move(*value);
  } catch (const YAML::Exception& error) {
    return make_error(file + ":" + place(error.mark) + ": invalid YAML: " + error.msg);
  }
  return out;
}

std::string json_ref_place(const std::string& text, const std::string& ref) {
  // Written out as JSON again, quotes included, to compare with the raw text: the closing quote
  // keeps "#/a" from matching "#/ab". A reference the file escapes differently is not found.
  // Invalid UTF-8 is replaced, where dump would otherwise throw.
  const std::string quoted = json(ref).dump(-1, ' ', false, json::error_handler_t::replace);
  std::size_t at = 0;
  while ((at = text.find("\"$ref\"", at)) != std::string::npos) {
    // 6 is the length of "$ref" with its quotes; blanks may stand on either side of the colon.
    std::size_t v = text.find_first_not_of(" \t\r\n", at + 6);
    if (v != std::string::npos && text[v] == ':') v = text.find_first_not_of(" \t\r\n", v + 1);
    if (v != std::string::npos && text.compare(v, quoted.size(), quoted) == 0) {
      // The place of the key, not of its value, as for YAML.
      auto [line, column] = line_column(text, at);
      return std::to_string(line) + ":" + std::to_string(column);
    }
    at += 6;
  }
  return "";
}

}  // namespace respondo::openapi
