// A JSON Schema validator for the schemas API descriptions hold (OpenAPI 3.0 and 3.1): every
// failure is reported with the JSON pointer of the instance and a short message.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace respondo::jsonschema {

struct Failure {
  std::string pointer;  // of the instance: "" for the whole value, "/user/age"
  std::string message;  // "must be >= 0"
};

struct Options {
  // OpenAPI 3.0: `nullable`, and keywords beside a `$ref` are ignored (3.1 applies them).
  bool openapi30 = false;
  // Stop after this many failures: a huge wrong body does not build a huge list.
  std::size_t max_failures = 100;
};

// The formats `format` checks; any other format name is accepted as it is.
inline constexpr std::string_view checked_formats[] = {"date-time", "date", "email", "uuid", "uri"};

// Which way the value goes: a required property that is `readOnly` need not be in a request,
// nor a `writeOnly` one in a response.
enum class Direction { any, request, response };

class Validator {
 public:
  // `root` is the document `$ref`s ("#/components/schemas/Pet") point into; it must outlive
  // the validator.
  explicit Validator(const nlohmann::json& root, Options options = {});
  ~Validator();
  Validator(Validator&&) noexcept;
  Validator& operator=(Validator&&) noexcept;

  // Every failure of `instance` against `schema` (a part of the root or any other value);
  // pointers start with `base`.
  std::vector<Failure> validate(const nlohmann::json& schema, const nlohmann::json& instance,
                                const std::string& base = "",
                                Direction direction = Direction::any) const;

  // The value a local reference ("#/a/b", "#") names, or null when it names nothing.
  const nlohmann::json* resolve(std::string_view ref) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "~" and "/" escaped for one pointer segment.
std::string pointer_segment(std::string_view name);

// Whether a string is of a checked format (true for the formats not checked).
bool format_matches(std::string_view format, std::string_view text);

}  // namespace respondo::jsonschema
