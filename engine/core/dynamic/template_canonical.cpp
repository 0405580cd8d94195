// A JSON template made canonical once, when it is compiled.
#include "engine/core/dynamic/template.hpp"

#include "engine/core/dynamic/template_nodes.hpp"
#include "engine/json/canonical.hpp"
#include "engine/json/json5.hpp"

namespace respondo::dynamic {

using detail::evaluate_node;
using detail::max_result_bytes;
using detail::text_of;
using Node = Template::Node;

namespace {

// Stands for the i-th value while the template's text is made canonical. The canonical writer
// keeps it as it is (a NUL is always written \u0000), and no JSON text holds it by chance once
// the template's own text is known not to.
constexpr std::string_view mark = "\\u0000@";

std::string placeholder(std::size_t i) {
  return std::string(mark) + std::to_string(i) + "\\u0000";
}

// A canonical value, as the canonical form of its JSON would be.
void append_canonical_value(const script::Value& value, std::string& out) {
  switch (value.type()) {
    case script::Type::floating:
      json::append_json_double(out, value.as_float());
      return;
    case script::Type::character:
    case script::Type::string:
      json::append_json_string(out, text_of(value));
      return;
    case script::Type::array: {
      out += '[';
      bool first = true;
      for (const script::Value& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_canonical_value(item, out);
      }
      out += ']';
      return;
    }
    case script::Type::map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out += ',';
        first = false;
        json::append_json_string(out, key);
        out += ':';
        append_canonical_value(item, out);
      }
      out += '}';
      return;
    }
    default:
      append_json(value, out);
  }
}

}  // namespace

void Template::prepare_canonical() {
  std::string skeleton;
  std::vector<bool> in_string;
  for (const Node& node : nodes_) {
    if (node.kind == Node::Kind::literal) {
      if (node.text.find("\\u0000") != std::string::npos) return;
      skeleton += node.text;
    } else if (node.kind == Node::Kind::value && node.place == Place::json_value) {
      skeleton += '"' + placeholder(in_string.size()) + '"';
      in_string.push_back(false);
    } else if (node.kind == Node::Kind::value &&
               (node.place == Place::json_string || node.place == Place::json5_string)) {
      skeleton += placeholder(in_string.size());
      in_string.push_back(true);
    } else {
      return;  // a block, or a value in a comment
    }
  }
  if (in_string.empty()) return;
  auto canonical = json::json5_to_canonical(skeleton);
  if (!canonical) return;  // each answer is then read again, and a fault shown where it is
  std::vector<std::string> pieces;
  std::vector<Slot> slots;
  std::vector<bool> seen(in_string.size(), false);
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = canonical->find(mark, at);
    if (found == std::string::npos) break;
    std::size_t digits = found + mark.size(), end = digits;
    while (end < canonical->size() && (*canonical)[end] >= '0' && (*canonical)[end] <= '9') ++end;
    std::size_t index = 0;
    for (std::size_t i = digits; i < end; ++i) index = index * 10 + ((*canonical)[i] - '0');
    const std::string whole = placeholder(index);
    if (index >= seen.size() || seen[index] ||
        canonical->compare(found, whole.size(), whole) != 0) {
      return;
    }
    seen[index] = true;
    std::size_t begin = found, after = found + whole.size();
    if (!in_string[index]) {
      // The whole string stands for the value.
      if (begin == 0 || (*canonical)[begin - 1] != '"' || (*canonical)[after] != '"') return;
      --begin;
      ++after;
      if (after < canonical->size() && (*canonical)[after] == ':') return;  // a key
    } else {
      // A value in a key would move the key among the others: never made canonical once.
      std::size_t close = after;
      while (close < canonical->size() && (*canonical)[close] != '"') {
        close += (*canonical)[close] == '\\' ? 2 : 1;
      }
      if (close + 1 < canonical->size() && (*canonical)[close + 1] == ':') return;
    }
    pieces.push_back(canonical->substr(at, begin - at));
    slots.push_back({index, in_string[index]});
    at = after;
  }
  // A value dropped (a repeated key) or met twice: not this way.
  for (bool s : seen) {
    if (!s) return;
  }
  pieces.push_back(canonical->substr(at));
  pieces_ = std::move(pieces);
  slots_ = std::move(slots);
  canonical_ = true;
}

Result<std::string> Template::render_canonical(const RenderInput& input) const {
  // Evaluated in the template's order, so that draws and counters go as in any other answer.
  std::vector<script::Value> values;
  values.reserve(slots_.size());
  std::size_t size = 0;
  for (const Node& node : nodes_) {
    if (node.kind != Node::Kind::value) continue;
    auto value = evaluate_node(node, name_, input.variables, input.functions);
    if (!value) return std::move(value).take_error();
    values.push_back(std::move(*value));
  }
  for (const auto& piece : pieces_) size += piece.size();
  std::string out;
  out.reserve(size + 16 * slots_.size());
  std::string text;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    out += pieces_[i];
    const script::Value& value = values[slots_[i].value];
    if (slots_[i].in_string) {
      text.clear();
      json::append_json_string(text, text_of(value));
      out.append(text, 1, text.size() - 2);
    } else {
      append_canonical_value(value, out);
    }
    if (out.size() > max_result_bytes) {
      return make_error(name_ + ": the result would be larger than " +
                        std::to_string(max_result_bytes >> 20) + " MiB");
    }
  }
  out += pieces_.back();
  return out;
}

}  // namespace respondo::dynamic
