// Bytes as a request target. target_path keeps the path alone (no query, no fragment) and
// normalize_uri_path removes one trailing "/" unless the path has exactly one "/", nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/server.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// Counts first, because the total decides: "/" and "users/" hold one slash and stay, "/users/"
// holds two and becomes "/users", "/a//" loses only its last and becomes "/a/". The empty() test
// keeps back() off an empty string.
std::string reference_normalize(std::string_view path) {
  std::size_t slashes = 0;
  for (char c : path) slashes += c == '/' ? 1 : 0;
  std::string out(path);
  if (slashes != 1 && !out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string_view path = respondo::target_path(target);
  const std::string shown(target);

  if (target.starts_with('/')) {
    // With neither mark present find_first_of gives npos, and substr then takes the whole target;
    // "/a?b#c" must give "/a".
    FUZZ_CHECK(path == target.substr(0, target.find_first_of("?#")),
               "the path of an origin-form target is not the text before ? or #", shown);
  } else if (target == "*") {
    FUZZ_CHECK(path == "*", "the asterisk target lost", shown);
  } else {
    // An empty target lands here too, so an empty path has to pass.
    FUZZ_CHECK(path.empty() || path.starts_with('/'), "a path that does not begin with /", shown);
  }
  FUZZ_CHECK(path.find_first_of("?#") == std::string_view::npos,
             "query or fragment left in the path", shown);
  // A lone "/" is exempt, so it may be absent from the target; anything longer must be one
  // unbroken piece of it.
  if (path.size() > 1) {
    FUZZ_CHECK(target.find(path) != std::string_view::npos, "a path that is not part of the target",
               shown);
  }

  const std::string normalized = respondo::normalize_uri_path(path);
  FUZZ_CHECK(normalized == reference_normalize(path), "normalize_uri_path changed more than one /",
             std::string(path) + " -> " + normalized);
  // The raw target brings shapes a path cannot have, such as "?//", which becomes "?/".
  FUZZ_CHECK(respondo::normalize_uri_path(target) == reference_normalize(target),
             "normalize_uri_path changed more than one / of a raw target", shown);
  return 0;
}
