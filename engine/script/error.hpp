// The one format of compile and runtime errors.
#pragma once

#include <string>
#include <string_view>

#include "engine/script/lexer.hpp"

namespace respondo::script::detail {

inline std::string format_error(std::string_view source_name, Pos p, std::string_view what) {
  std::string out(source_name);
  out += ": line ";
  out += std::to_string(p.line);
  out += ", position ";
  out += std::to_string(p.column);
  out += ": ";
  out += what;
  return out;
}

}  // namespace respondo::script::detail
