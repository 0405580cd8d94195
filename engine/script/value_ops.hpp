// Comparisons and text forms of values, shared by the evaluator and the built-in functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/script/script.hpp"

namespace respondo::script::detail {

inline constexpr int unordered = 2;  // a comparison with NaN

inline bool is_number(Type t) {
  return t == Type::integer || t == Type::floating;
}

inline std::string_view type_name(Type t) {
  switch (t) {
    case Type::unit:
      return "()";
    case Type::boolean:
      return "bool";
    case Type::integer:
      return "i64";
    case Type::floating:
      return "f64";
    case Type::character:
      return "char";
    case Type::string:
      return "string";
    case Type::array:
      return "array";
    case Type::map:
      return "map";
  }
  return "?";
}

// -1, 0, 1, or `unordered`; both values numbers.
int compare_numbers(const Value& a, const Value& b);
// Script equality; adds the bytes it compared to `work`.
bool equal(const Value& a, const Value& b, std::uint64_t& work);
// Append the text form (or literal syntax); false, with `out` partly written, when `out` would
// grow beyond `cap` bytes.
bool append_text(std::string& out, const Value& v, std::size_t cap);
bool append_literal(std::string& out, const Value& v, std::size_t cap);

}  // namespace respondo::script::detail
