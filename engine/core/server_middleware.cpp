/*
 * Runs a script that picks the response file for a request. Middleware::compile reads and compiles
 * the file; evaluate then turns the path and the JSON body into script variables, runs the
 * compiled program and keeps only a string result. to_value does the recursive JSON conversion for
 * both evaluate and script_value_of, reporting failure through a bool and an error text that its
 * callers turn into a Result.
 */
#include "engine/core/server_middleware.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/lib/fd_io.hpp"
#include "engine/script/script.hpp"

namespace respondo {

namespace {

// JSON to script values. The depth is bounded like the interpreter's own values, which also
// bounds this recursion.
bool to_value(const nlohmann::json& j, std::uint32_t depth, std::uint32_t max_depth,
              script::Value& out, std::string& error) {
  using nlohmann::json;
  switch (j.type()) {
    case json::value_t::null:
      out = script::Value();
      return true;
    case json::value_t::boolean:
      out = script::Value::boolean(j.get<bool>());
      return true;
    case json::value_t::number_integer:
      out = script::Value::integer(j.get<std::int64_t>());
      return true;
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // Script integers are made from signed 64-bit numbers: 9223372036854775807 still fits, while
      // 9223372036854775808 becomes a floating value, and numbers that large may lose their low
      // digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = script::Value::integer(static_cast<std::int64_t>(u));
      } else {
        out = script::Value::floating(static_cast<double>(u));
      }
      return true;
    }
    case json::value_t::number_float:
      out = script::Value::floating(j.get<double>());
      return true;
    case json::value_t::string:
      out = script::Value::string(j.get_ref<const std::string&>());
      return true;
    case json::value_t::array:
    case json::value_t::object:
      break;
    default:
      error = "the body holds binary data, which scripts cannot use";
      return false;
  }
  // Scalars have returned above, so only containers count. With max_depth 2, [[1]] converts
  // (containers at depths 0 and 1), but [[[]]] fails at its third array even though that one is
  // empty.
  if (depth >= max_depth) {
    error = "the body is nested more than " + std::to_string(max_depth) + " deep";
    return false;
  }
  if (j.is_array()) {
    script::Array items;
    items.reserve(j.size());
    for (const json& item : j) {
      script::Value v;
      if (!to_value(item, depth + 1, max_depth, v, error)) return false;
      items.push_back(std::move(v));
    }
    out = script::Value::array(std::move(items));
    return true;
  }
  // Object keys come in ascending byte order, the order of script maps.
  script::Map members;
  for (const auto& [key, item] : j.items()) {
    script::Value v;
    if (!to_value(item, depth + 1, max_depth, v, error)) return false;
    // Ascending keys make the end the right hint, so an insertion needs no search of the map.
    members.emplace_hint(members.end(), key, std::move(v));
  }
  out = script::Value::map(std::move(members));
  return true;
}

}  // namespace

Result<script::Value> script_value_of(const nlohmann::json& json) {
  script::Value value;
  std::string error;
  // A std::exception thrown during conversion becomes an error Result, just as a refused value
  // does.
  try {
    if (!to_value(json, 0, script::Limits{}.max_value_depth, value, error)) {
      return make_error(error);
    }
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  return value;
}

Result<Middleware> Middleware::compile(const std::string& path) {
  constexpr const char* prefix = "failed to compile middleware file to get ast: ";
  // Only a regular file: a FIFO would hold the start up.
  Result<std::string> source = read_regular_file(path);
  if (!source) return make_error(prefix + path + ": " + source.error());
  auto program = script::compile(*source, path);
  // The path is not added here, unlike above, because the script error already begins with it.
  if (!program) return make_error(prefix + program.error());
  return Middleware(path, std::move(*program));
}

Result<std::optional<std::string>> Middleware::evaluate(const std::string& uri_path,
                                                        const nlohmann::json* body) const {
  std::vector<std::pair<std::string, script::Value>> variables;
  variables.reserve(2);
  variables.emplace_back("uri_path", script::Value::string(uri_path));
  // With a missing or null body the variable `body` is not passed at all, rather than passed as
  // null.
  if (body != nullptr && !body->is_null()) {
    script::Value value;
    std::string error;
    try {
      if (!to_value(*body, 0, script::Limits{}.max_value_depth, value, error)) {
        return make_error("failed to request body to dynamic for middleware: " + error);
      }
    } catch (const std::exception& e) {
      return make_error(std::string("failed to request body to dynamic for middleware: ") +
                        e.what());
    }
    variables.emplace_back("body", std::move(value));
  }
  // The variables belong to this call alone, and no member of the object changes while the script
  // runs.
  Result<script::Value> result = script::evaluate(*program_, std::move(variables));
  if (!result) return std::move(result).take_error();
  if (result->type() != script::Type::string) return std::optional<std::string>();
  return std::optional<std::string>(result->as_string());
}

}  // namespace respondo
