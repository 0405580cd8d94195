// The middleware script: compiled once per engine, then asked for every request which file
// answers it. Copies share the compiled program; evaluations may run on many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/lib/result.hpp"

namespace respondo {

namespace script {
class Program;
class Value;
}  // namespace script

// A JSON value (a request body) as a script value; the error says why it cannot be one.
Result<script::Value> script_value_of(const nlohmann::json& json);

class Middleware {
 public:
  // Reads and compiles the file. Fails with "failed to compile middleware file to get ast: "
  // followed by "{path}: {os error}" for an unreadable file, or by the script error, which
  // begins with the path too.
  static Result<Middleware> compile(const std::string& path);

  // Runs the script with `uri_path` and, when `body` is given and not null, `body`. Gives the
  // script's value when it is a string (the response file's path), nothing for any other value,
  // or the script's error text.
  Result<std::optional<std::string>> evaluate(const std::string& uri_path,
                                              const nlohmann::json* body) const;

  const std::string& path() const { return path_; }

 private:
  Middleware(std::string path, std::shared_ptr<const script::Program> program)
      : path_(std::move(path)), program_(std::move(program)) {}

  std::string path_;
  std::shared_ptr<const script::Program> program_;
};

}  // namespace respondo
