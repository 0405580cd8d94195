// Test support shared by the unit tests and the fuzz targets.
#pragma once

#include <cstddef>
#include <string>

namespace respondo::test_support {

// A JSON text as nlohmann dumps it, with exponents written as JavaScript writes them (1e21,
// 1.5e-7): the form the engine's writers must give.
inline std::string js_exponents(const std::string& dumped) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    out += c;
    if (in_string) {
      if (c == '\\' && i + 1 < dumped.size()) {
        out += dumped[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == 'e' && i + 1 < dumped.size()) {
      if (dumped[i + 1] == '+') ++i;
      if (i + 1 < dumped.size() && dumped[i + 1] == '-') out += dumped[++i];
      while (i + 2 < dumped.size() && dumped[i + 1] == '0' && dumped[i + 2] >= '0' &&
             dumped[i + 2] <= '9') {
        ++i;
      }
    }
  }
  return out;
}

}  // namespace respondo::test_support
