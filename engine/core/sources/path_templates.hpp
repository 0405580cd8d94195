// Path templates: rule keys with `{name}` segments (one segment each, never empty) and an ending
// `/*` (the rest of the path, possibly empty, as `{*}`). They are indexed by segment, so a
// request is matched against thousands of them without trying each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace respondo {

// Whether a rule's URL path is a template rather than an exact path.
bool is_path_template(std::string_view url_path);

// The capture names a template's URL path defines ("*" for the rest).
std::vector<std::string> template_capture_names(std::string_view url_path);

// Whether text names one of the captures ({name} or {*}) of a template's URL path.
bool mentions_capture(std::string_view text, std::string_view url_path);

struct TemplateMatch {
  const std::string* url_path = nullptr;                      // the template's key
  std::vector<std::pair<std::string, std::string>> captures;  // percent-decoded
  // A capture that could name a file outside the data directory: answered 404.
  bool unsafe = false;
};

class PathTemplates {
 public:
  PathTemplates();
  ~PathTemplates();
  PathTemplates(PathTemplates&&) noexcept;
  PathTemplates& operator=(PathTemplates&&) noexcept;

  void add(const std::string& url_path);
  bool empty() const { return count_ == 0; }

  // The best template for uri_path: the most literal segments, then the fewest captures, then a
  // one-segment capture before the rest, then the key's byte order.
  std::optional<TemplateMatch> match(std::string_view uri_path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::size_t count_ = 0;
};

// text with every {name} of the captures replaced by its value, in one pass: a value is never
// substituted again. With `json_strings`, a {name} that stands inside a double-quoted JSON
// string of the text gets its value JSON-escaped (invalid UTF-8 as U+FFFD); elsewhere the value
// goes in as it stands.
std::string substitute_captures(std::string_view text,
                                const std::vector<std::pair<std::string, std::string>>& captures,
                                bool json_strings = false);

}  // namespace respondo
