// What a caller gives the engine: the command-line options ("-p", "-c", "--middleware",
// "--init", "--watch") and the default files they fall back to.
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
  // --openapi: an API description to answer, with or without a configuration file.
  std::optional<std::string> openapi_path;
  // Reload the configuration and the middleware whenever their files change.
  bool watch = false;

  // Reads the process's own argument list (/proc/self/cmdline), program name first.
  static Result<EngineArgs> from_process();
  // The same over a given argument list (program name first).
  static Result<EngineArgs> from_args(const std::vector<std::string>& argv);
};

}  // namespace respondo
