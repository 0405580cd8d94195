/*
 * Stores path templates in a trie keyed by path segment and finds the best one for a request path.
 * Adding a template walks or creates one node per segment and leaves a pointer to its key on the
 * last node. Matching walks the same trie, ranks the templates it reaches, then splits the winning
 * key again to cut the capture values out of the request. Both sides use one splitter, so segment
 * positions line up. Substitution does not touch the trie: it works from name and value pairs such
 * as a match yields.
 */
#include "engine/core/sources/path_templates.hpp"

#include <functional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/lib/url.hpp"

namespace respondo {
namespace {

// Together with std::equal_to<> this lets the literal map be searched by string_view, without
// building a std::string for each request segment.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A capture must fill the whole segment and have a name without braces: "{id}" qualifies, while
// "{}", "v{id}" and "{a}{b}" are literals.
bool is_capture_segment(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}' &&
         segment.substr(1, segment.size() - 2).find_first_of("{}") == std::string_view::npos;
}

// The "/"-separated pieces after the leading "/"; "/" has none.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  // A path without the leading slash yields no segments, just like "/". Empty pieces are kept
  // otherwise: "/a//b/" gives "a", "", "b", "".
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  if (path.empty()) return segments;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t slash = path.find('/', begin);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(begin));
      return segments;
    }
    segments.push_back(path.substr(begin, slash - begin));
    begin = slash + 1;
  }
}

// The template's segments without the ending "*" of a rest capture.
struct Shape {
  // Views into the path given to shape_of, which must outlive the Shape.
  std::vector<std::string_view> segments;
  bool rest = false;
};

Shape shape_of(std::string_view url_path) {
  Shape shape;
  shape.segments = segments_of(url_path);
  if (!shape.segments.empty() && shape.segments.back() == "*") {
    shape.segments.pop_back();
    shape.rest = true;
  }
  return shape;
}

// A value that, put into a file name, could leave the data directory or cut the name short.
bool unsafe_capture(std::string_view value, bool rest) {
  if (value.find('\0') != std::string_view::npos) return true;
  if (!rest && value.find('/') != std::string_view::npos) return true;
  if (value.starts_with('/')) return true;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t slash = value.find('/', begin);
    // On the last piece slash is npos, and substr clamps the huge length to the end of value.
    const std::string_view piece = value.substr(begin, slash - begin);
    // Catches "." and ".." as well as dot files, in every piece: "a/../b" is refused at its
    // second.
    if (piece.starts_with('.')) return true;
    if (slash == std::string_view::npos) return false;
    begin = slash + 1;
  }
}

}  // namespace

struct PathTemplates::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, TextHash, std::equal_to<>> literal;
  std::unique_ptr<Node> capture;
  // The templates that end here: all of one shape, so only the first in byte order can win.
  const std::string* end = nullptr;
  const std::string* rest = nullptr;
  // A replaced key stays here, so a TemplateMatch that already points to it remains valid while
  // the trie lives.
  std::vector<std::unique_ptr<std::string>> keys;  // owns what end and rest point to
};

bool is_path_template(std::string_view url_path) {
  // Most keys are exact: no split for them.
  if (url_path.find('{') == std::string_view::npos && !url_path.ends_with("/*")) return false;
  const Shape shape = shape_of(url_path);
  if (shape.rest) return true;
  for (const auto segment : shape.segments) {
    if (is_capture_segment(segment)) return true;
  }
  return false;
}

std::vector<std::string> template_capture_names(std::string_view url_path) {
  const Shape shape = shape_of(url_path);
  std::vector<std::string> names;
  for (const auto segment : shape.segments) {
    if (is_capture_segment(segment)) names.emplace_back(segment.substr(1, segment.size() - 2));
  }
  if (shape.rest) names.emplace_back("*");
  return names;
}

bool mentions_capture(std::string_view text, std::string_view url_path) {
  for (const auto& name : template_capture_names(url_path)) {
    if (text.find("{" + name + "}") != std::string_view::npos) return true;
  }
  return false;
}

PathTemplates::PathTemplates() : root_(std::make_unique<Node>()) {}
// Defaulted here because Node is complete here: unique_ptr cannot delete the type the header
// merely declares.
PathTemplates::~PathTemplates() = default;
PathTemplates::PathTemplates(PathTemplates&&) noexcept = default;
PathTemplates& PathTemplates::operator=(PathTemplates&&) noexcept = default;

void PathTemplates::add(const std::string& url_path) {
  const Shape shape = shape_of(url_path);
  Node* node = root_.get();
  for (const auto segment : shape.segments) {
    std::unique_ptr<Node>* child = nullptr;
    if (is_capture_segment(segment)) {
      child = &node->capture;
    } else {
      auto it = node->literal.find(segment);
      if (it == node->literal.end())
        it = node->literal.emplace(std::string(segment), nullptr).first;
      child = &it->second;
    }
    if (!*child) *child = std::make_unique<Node>();
    node = child->get();
  }
  const std::string*& slot = shape.rest ? node->rest : node->end;
  // Capture names do not tell nodes apart, so "/{a}" and "/{b}" compete for one slot and "/{a}"
  // keeps it in either order of adding. A duplicate changes nothing.
  if (slot && *slot <= url_path) return;
  // Each string has its own allocation, so the slot's pointer survives growth of the vector.
  node->keys.push_back(std::make_unique<std::string>(url_path));
  slot = node->keys.back().get();
  ++count_;
}

namespace {

struct Candidate {
  const std::string* key = nullptr;
  std::size_t literals = 0;
  std::size_t captures = 0;
  bool rest = false;

  bool better_than(const Candidate& other) const {
    if (!other.key) return true;
    if (literals != other.literals) return literals > other.literals;
    if (captures != other.captures) return captures < other.captures;
    if (rest != other.rest) return !rest;
    return *key < *other.key;
  }
};

}  // namespace

std::optional<TemplateMatch> PathTemplates::match(std::string_view uri_path) const {
  if (count_ == 0 || uri_path.empty() || uri_path.front() != '/') return std::nullopt;
  const std::vector<std::string_view> segments = segments_of(uri_path);
  Candidate best;
  // Each node lies at one depth, so the walk visits every node at most once.
  const auto walk = [&](auto&& self, const Node& node, std::size_t depth, std::size_t literals,
                        std::size_t captures) -> void {
    if (node.rest) {
      Candidate c{node.rest, literals, captures + 1, true};
      if (c.better_than(best)) best = c;
    }
    if (depth == segments.size()) {
      if (node.end) {
        Candidate c{node.end, literals, captures, false};
        if (c.better_than(best)) best = c;
      }
      return;
    }
    const std::string_view segment = segments[depth];
    // Both branches are tried, since the literal one may lead nowhere: with "/a/x" and "/{p}/y",
    // the request "/a/y" matches only through the capture.
    if (auto it = node.literal.find(segment); it != node.literal.end()) {
      self(self, *it->second, depth + 1, literals + 1, captures);
    }
    if (node.capture && !segment.empty()) {
      self(self, *node.capture, depth + 1, literals, captures + 1);
    }
  };
  walk(walk, *root_, 0, 0, 0);
  if (!best.key) return std::nullopt;

  TemplateMatch match;
  match.url_path = best.key;
  const Shape shape = shape_of(*best.key);
  for (std::size_t i = 0; i < shape.segments.size(); ++i) {
    if (!is_capture_segment(shape.segments[i])) continue;
    // Decoding comes after the split, so an encoded slash cannot shift segments; it ends up in the
    // value, where unsafe_capture sees it. The index is in range because the walk consumed one
    // request segment per template segment.
    std::string value = url::percent_decode(segments[i]);
    match.unsafe = match.unsafe || unsafe_capture(value, false);
    match.captures.emplace_back(
        std::string(shape.segments[i].substr(1, shape.segments[i].size() - 2)), std::move(value));
  }
  if (shape.rest) {
    std::string rest;
    for (std::size_t i = shape.segments.size(); i < segments.size(); ++i) {
      if (i > shape.segments.size()) rest += '/';
      rest += segments[i];
    }
    std::string value = url::percent_decode(rest);
    match.unsafe = match.unsafe || unsafe_capture(value, true);
    match.captures.emplace_back("*", std::move(value));
  }
  return match;
}

std::string substitute_captures(std::string_view text,
                                const std::vector<std::pair<std::string, std::string>>& captures,
                                bool json_strings) {
  std::string out;
  out.reserve(text.size());
  // Where the template's own characters stand, as a JSON reader would see them.
  bool in_string = false;
  bool escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{') {
      const std::size_t close = text.find('}', i + 1);
      // Without a later "}" no capture can follow, so the remaining text is copied whole after the
      // loop.
      if (close == std::string_view::npos) break;
      const std::string_view name = text.substr(i + 1, close - i - 1);
      const std::pair<std::string, std::string>* found = nullptr;
      for (const auto& capture : captures) {
        // No early exit: if a name occurs twice, its last value wins.
        if (capture.first == name) found = &capture;
      }
      if (found) {
        if (json_strings && in_string) {
          // As a JSON string's content: a quote cannot end the string, nor add keys.
          const std::string quoted =
              nlohmann::json(found->second)
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          // dump returns the value with its surrounding quotes; these are dropped because the text
          // already has its own.
          out.append(quoted, 1, quoted.size() - 2);
        } else {
          out += found->second;
        }
        escaped = false;
        i = close + 1;
        continue;
      }
    }
    // An unknown name costs just its "{", and scanning resumes at the next character. In
    // {"a":"{id}"} the first "{" pairs with the only "}" and matches nothing, yet "{id}" is still
    // found later.
    out += c;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    }
    ++i;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace respondo
