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
  // The same over a given argument list (program name first). Arguments it does not know are
  // left alone: a host program's own share the command line with ours.
  static Result<EngineArgs> from_args(const std::vector<std::string>& argv);

  // The first argument (after the program name) that is neither one of the engine's options,
  // nor one of `own` (a caller's options, such as "--help"), nor the value after an option; none
  // when all are known. Each option takes the next argument as its value unless it begins
  // with "-".
  static std::optional<std::string> unknown_argument(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& own = {});
};

}  // namespace respondo
