// Bytes as a middleware script: compiled, then evaluated twice with the variables a request
// gives and a small operation limit. Errors say where; no evaluation leaves anything behind for
// the next, so both give the same value or the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/script/script.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace script = respondo::script;

constexpr std::string_view kSourceName = "fuzz.mws";

std::vector<std::pair<std::string, script::Value>> request_variables() {
  script::Map user;
  user.emplace("name", script::Value::string("admin"));
  user.emplace("id", script::Value::integer(7));
  script::Map body;
  body.emplace("middleware", script::Value::string("isHere"));
  body.emplace("user", script::Value::map(std::move(user)));
  body.emplace("items",
               script::Value::array({script::Value::integer(1), script::Value::floating(2.5),
                                     script::Value::string("a"), script::Value(),
                                     script::Value::boolean(true)}));
  return {{"uri_path", script::Value::string("/users")},
          {"body", script::Value::map(std::move(body))}};
}

script::Limits small_limits() {
  script::Limits limits;
  limits.max_operations = 10000;
  // Kept well below the defaults so that each input runs in milliseconds.
  limits.max_string_bytes = 64 * 1024;
  limits.max_elements = 10000;
  limits.max_data_bytes = 1024 * 1024;
  return limits;
}

std::string outcome(const respondo::Result<script::Value>& value) {
  if (!value) return "error: " + value.error();
  (void)value->to_text();
  return value->to_literal();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  respondo::fuzz::silence_stdout();  // print()
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto program = script::compile(source, std::string(kSourceName));
  if (!program) {
    FUZZ_CHECK(program.error().starts_with(std::string(kSourceName) + ": line "),
               "a compile error that does not say where", program.error());
    return 0;
  }
  static const script::Limits limits = small_limits();
  const auto first = script::evaluate(**program, request_variables(), limits);
  if (!first) {
    FUZZ_CHECK(first.error().starts_with(std::string(kSourceName) + ": line "),
               "a run-time error that does not say where", first.error());
  }
  const std::string first_outcome = outcome(first);
  const auto second = script::evaluate(**program, request_variables(), limits);
  FUZZ_CHECK(outcome(second) == first_outcome, "two evaluations of one program differ",
             first_outcome + "\n" + outcome(second));
  return 0;
}
