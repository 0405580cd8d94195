// Answer templates: text with `{{ expression }}` places and `{{#if}}`, `{{#each}}` and
// `{{#repeat}}` blocks, the expressions in the middleware language. A template is compiled once
// into an immutable tree, then rendered by any number of requests at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lib/result.hpp"
#include "engine/script/script.hpp"

namespace respondo::dynamic {

// How a value is written where it stands.
enum class Mode : std::uint8_t {
  json,  // inside a JSON string JSON-escaped, elsewhere as a JSON value
  html,  // HTML-escaped
  text,  // as it is
};

// The mode of a template file, from its extension: .json and .json5 JSON, .html and .htm HTML.
Mode file_mode(std::string_view path);

class Template;

// Errors read "{name}: line L, position C: {what}", the place counted in the template's text.
Result<std::shared_ptr<const Template>> compile_template(std::string_view source, std::string name,
                                                         Mode mode);

struct RenderInput {
  // Visible to every expression; loop variables are added inside blocks.
  std::vector<std::pair<std::string, script::Value>> variables;
  std::span<const script::HostFunction> functions;
};

class Template {
 public:
  struct Node;
  Template(std::string name, Mode mode, std::vector<Node> nodes, std::string expressions);
  ~Template();

  Mode mode() const { return mode_; }
  const std::string& name() const { return name_; }
  // Whether the text of one of its expressions holds `word` (a function it may call).
  bool mentions(std::string_view word) const {
    return expressions_.find(word) != std::string::npos;
  }
  // The rendered text, or the first expression's error. `canonical`, when given, tells whether
  // the text is already canonical JSON.
  Result<std::string> render(const RenderInput& input, bool* canonical = nullptr) const;

 private:
  // A JSON template without blocks whose text, with its values left out, is valid JSON is made
  // canonical once: each answer is then its canonical pieces with the values written between
  // them, with no JSON to read again. `slots_[i]` is the value that follows `pieces_[i]`.
  struct Slot {
    std::size_t value;  // its index among the values, in the template's order
    bool in_string;
  };
  void prepare_canonical();
  Result<std::string> render_canonical(const RenderInput& input) const;

  std::string name_;
  Mode mode_;
  std::vector<Node> nodes_;
  std::string expressions_;  // the text of each, one after the other
  std::vector<std::string> pieces_;
  std::vector<Slot> slots_;
  bool canonical_ = false;
};

// The value in the text forms templates write. A string written as a JSON value is quoted.
void append_json(const script::Value& value, std::string& out);

}  // namespace respondo::dynamic
