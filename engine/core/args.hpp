// Reading the engine's command-line options (declared in engine/lib/options.hpp), and the
// files "--init" writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/lib/options.hpp"
#include "engine/lib/result.hpp"

namespace respondo {

// The value of the first argument equal to one of the names: the successor unless it begins
// with "-", else the empty text; nothing when the option is absent.
std::optional<std::string> argument_value(const std::vector<std::string>& argv,
                                          std::initializer_list<const char*> names);

extern const char* const config_template;
extern const char* const middleware_template;

}  // namespace respondo
