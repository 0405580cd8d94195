// Checking a configuration text before it is saved: the console asks whether an edited file
// would start an engine, without starting one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace respondo {

struct ConfigProblem {
  std::string message;  // what a start with this text would report, whole
  int line = 0;         // where in the text, from 1; 0 when the fault has no place in it
  int column = 0;
};

// Loads `text` as the content of the configuration file at `path` (relative names resolve as
// they would at a start), including the listener's certificate files; logs nothing and starts
// nothing. Nothing when a start would take it.
std::optional<ConfigProblem> check_config(std::string_view text, const std::string& path);

}  // namespace respondo
