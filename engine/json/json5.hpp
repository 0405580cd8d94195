// JSON5 reader: JSON plus comments, trailing commas, unquoted keys, single-quoted strings and
// the other JSON5 forms. Produces the same values as the JSON reader would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/lib/result.hpp"

namespace respondo::json {

using Value = nlohmann::json;

// Containers nested deeper than this are rejected (the reader itself never recurses).
inline constexpr std::size_t kMaxJson5Depth = 1000;

// The error message says what is wrong and where: "line L, column C: ...".
//
// Values: the last of repeated keys wins; a non-negative integer that fits 64 bits unsigned is
// an unsigned integer, a negative one that fits 64 bits signed a signed integer, any other
// number (fraction, exponent, too large an integer) a double. Infinity, NaN and literals beyond
// the double range are kept as non-finite doubles, which the canonical writer prints as null.
// The text must be valid UTF-8.
Result<Value> parse_json5(std::string_view text);

// JSON5 text straight to the canonical form, without building a value: the same text and the
// same errors as write_canonical(parse_json5(text)), several times faster. For answers that only
// re-send a document.
Result<std::string> json5_to_canonical(std::string_view text);

}  // namespace respondo::json
