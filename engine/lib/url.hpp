// The pieces of a URL the engine reads: percent-decoding (one copy for the whole engine), the
// split of a request target into path and query, and a query's parameters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lib/result.hpp"

namespace respondo::url {

// 0..15 for a hexadecimal digit, else -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether "+" stands for a space: in form encoding (bodies, and query strings as browsers'
// forms and URLSearchParams write them), not in a path.
enum class Plus { as_is, space };

// "%XX" becomes its byte; a "%" without two hexadecimal digits after it stays as it is.
std::string percent_decode(std::string_view text, Plus plus = Plus::as_is);
// The same, but a "%" without two hexadecimal digits is an error naming its offset (the text's
// own offset within what it came from is `offset`).
Result<std::string> percent_decode_strict(std::string_view text, Plus plus, std::size_t offset = 0);

// A request target's path (for an absolute-form target, the path after the authority; "*" as
// it is; an authority alone has none) and its query, without the "?" and any "#...".
struct TargetParts {
  std::string_view path;
  std::string_view query;
  bool has_query = false;
};
TargetParts split_target(std::string_view target);

// A query's parameters in their order, names and values decoded; a name may come more than once.
class Query {
 public:
  Query() = default;
  Query(std::string_view raw, Plus plus);

  // The first value of `name`.
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return first(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The cookies of a Cookie header value ("a=1; b=2"), in order, values as they are.
std::vector<std::pair<std::string, std::string>> parse_cookies(std::string_view header);

}  // namespace respondo::url
