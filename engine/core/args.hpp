// The engine's command-line options ("-p", "-c", "--middleware", "--init") and default files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/lib/result.hpp"

namespace respondo {

inline constexpr const char* default_config_file = "./respondo.toml";
inline constexpr const char* default_middleware_file = "./respondo-middleware.mws";

struct EngineArgs {
  std::optional<std::string> config_path;
  std::optional<std::string> middleware_path;
  std::optional<std::uint16_t> port;

  // Reads the process's own argument list (/proc/self/cmdline), program name first.
  static Result<EngineArgs> from_process();
  // The same over a given argument list (program name first).
  static Result<EngineArgs> from_args(const std::vector<std::string>& argv);
};

// The value of the first argument equal to one of the names: the successor unless it begins
// with "-", else the empty text; nothing when the option is absent.
std::optional<std::string> argument_value(const std::vector<std::string>& argv,
                                          std::initializer_list<const char*> names);

extern const char* const config_template;
extern const char* const middleware_template;

}  // namespace respondo
