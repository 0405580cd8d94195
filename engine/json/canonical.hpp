// The canonical compact JSON form every answer uses: no spaces or line breaks, object keys in
// ascending byte order, numbers as the JSON writer prints them but with exponents as JavaScript
// writes them (1e21, not 1e+21). Otherwise byte for byte what nlohmann's dump() gives with
// error_handler_t::replace: invalid UTF-8 in a string becomes U+FFFD (never an exception), NaN
// and infinities become null.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace respondo::json {

std::string write_canonical(const nlohmann::json& value);
void append_canonical(std::string& out, const nlohmann::json& value);

// Pieces of the canonical form: a string literal (quotes added, escaped as the writer escapes)
// and a double (null when not finite).
void append_json_string(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);

}  // namespace respondo::json
