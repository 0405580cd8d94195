/*
 * Compiles a text with `{{ }}` tags into a tree of nodes and renders that tree with the variables
 * and functions of a request. Compiler goes through the source once, cutting it into literals,
 * expressions and blocks, and settles for each written value how it must be escaped. Renderer
 * walks the tree, runs the expressions through evaluate_node and writes the results with
 * write_value. JSON templates are also prepared for a canonical form when they are built, and
 * render uses that form when it is available. Script errors are moved from the expression's own
 * position to the template's, both at compile time and while rendering.
 */
#include "engine/core/dynamic/template.hpp"

#include "engine/core/dynamic/template_nodes.hpp"

#include <cmath>

#include "engine/lib/utf8.hpp"

namespace respondo::dynamic {

namespace {

using detail::evaluate_node;
using detail::max_result_bytes;
using detail::text_of;

// The largest count that one `{{#repeat}}` takes; the limit itself is still allowed.
constexpr std::int64_t max_repeat = 1'000'000;

using Node = Template::Node;

// Encodes one code point as one to four bytes: the first byte tells the length, the others carry
// six bits each. U+20AC takes three: E2 82 AC. The range is not checked, so `c` must be a Unicode
// code point.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The inside of a JSON string; bytes that are not UTF-8 become U+FFFD, so the answer stays text.
void append_json_chars(std::string_view text, std::string& out, bool single_quotes) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(p, end);
      // No valid sequence starts here. Only one byte is replaced, so the good text after it
      // survives: a, 0xFF, b becomes a, U+FFFD, b.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\'':
        // JSON has no `\'` escape, so the apostrophe is escaped only inside a single-quoted JSON5
        // string, which it would otherwise end.
        out += single_quotes ? "\\'" : "'";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++p;
  }
}

// Both kinds of quote are escaped, so a value can also stand inside a quoted attribute. Text that
// is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
void append_html(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// The place decides who writes the quotes. The string a"b becomes "a\"b" with its own quotes as a
// JSON value, but a\"b inside a string that the template has opened. A missing value is null in
// the first case and nothing in the second.
void write_value(const script::Value& value, Place place, std::string& out) {
  switch (place) {
    case Place::text:
      out += text_of(value);
      return;
    case Place::html:
      append_html(text_of(value), out);
      return;
    case Place::json_value:
      append_json(value, out);
      return;
    case Place::json_string:
    case Place::json5_string:
      append_json_chars(text_of(value), out, place == Place::json5_string);
      return;
  }
}

// Decides `{{#if}}`. Unit, false, zero and anything empty count as false. The strings "0" and
// "false" are not empty, so they count as true, as does a NaN, which differs from 0.0.
bool truthy(const script::Value& value) {
  switch (value.type()) {
    case script::Type::unit:
      return false;
    case script::Type::boolean:
      return value.as_bool();
    case script::Type::integer:
      return value.as_int() != 0;
    case script::Type::floating:
      return value.as_float() != 0.0;
    case script::Type::string:
      return !value.as_string().empty();
    case script::Type::array:
      return !value.as_array().empty();
    case script::Type::map:
      return !value.as_map().empty();
    default:
      return true;
  }
}

// Where the text stands inside JSON (or JSON5) after each literal: in a string or not, in a
// comment or not. Expressions in a string are written into it; elsewhere as JSON values.
class JsonPlaces {
 public:
  // The state lasts from one call to the next, so a string opened in one literal is still open at
  // the tag after it. After `{"a": "x` the place is json_string; after `{"a": ` it is json_value.
  // Rendered values are not fed: inside a string their quotes are escaped, so they cannot change
  // the state.
  void feed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      switch (state_) {
        case State::outside:
          if (c == '"' || c == '\'') {
            state_ = State::string;
            quote_ = c;
          } else if (c == '/' && next == '/') {
            state_ = State::line_comment;
          } else if (c == '/' && next == '*') {
            state_ = State::block_comment;
            ++i;
          }
          break;
        case State::string:
          if (c == '\\') {
            // Skips the escaped character, so that `\"` does not end the string.
            ++i;
          } else if (c == quote_) {
            state_ = State::outside;
          }
          break;
        case State::line_comment:
          if (c == '\n') state_ = State::outside;
          break;
        case State::block_comment:
          // Quotes inside a comment are ignored: only the end of the comment changes the state.
          if (c == '*' && next == '/') {
            state_ = State::outside;
            ++i;
          }
          break;
      }
    }
  }
  Place place() const {
    if (state_ == State::string) return quote_ == '\'' ? Place::json5_string : Place::json_string;
    // In a comment the value does not matter; written as it is, it cannot end the comment early
    // more than any text could.
    if (state_ != State::outside) return Place::text;
    return Place::json_value;
  }

 private:
  enum class State { outside, string, line_comment, block_comment };
  State state_ = State::outside;
  char quote_ = '"';
};

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts ASCII letters, digits and underscores, with no digit in front: item2 passes, 2item and
// an empty name do not.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A script's message "name: line L, position C: what" about an expression that begins at `line`
// and `column` of the template, with the template's line and position.
std::string relocate(const std::string& message, const std::string& name, std::size_t line,
                     std::size_t column) {
  const std::string head = name + ": line ";
  // A message in any other form is returned unchanged, here and at the two checks below, rather
  // than given a wrong position.
  if (!message.starts_with(head)) return message;
  std::size_t at = head.size();
  // Reads digits from `at` onward and leaves `at` behind them. It is false when there was no
  // digit.
  const auto number = [&](std::size_t& n) {
    const std::size_t begin = at;
    n = 0;
    while (at < message.size() && message[at] >= '0' && message[at] <= '9') {
      n = n * 10 + static_cast<std::size_t>(message[at++] - '0');
    }
    return at > begin;
  };
  std::size_t l = 0, c = 0;
  // 11 is the length of ", position ".
  if (!number(l) || message.compare(at, 11, ", position ") != 0) return message;
  at += 11;
  if (!number(c)) return message;
  if (l == 1) c += column - 1;
  l += line - 1;
  return head + std::to_string(l) + ", position " + std::to_string(c) + message.substr(at);
}

// Good for one template: run moves the finished nodes out, and take_expressions has something to
// give only after run. The source is held as a view, so it must stay alive until run returns.
class Compiler {
 public:
  Compiler(std::string_view source, std::string name, Mode mode)
      : source_(source), name_(std::move(name)), mode_(mode) {}

  std::string take_expressions() { return std::move(expressions_); }

  Result<std::vector<Node>> run() {
    std::size_t at = 0;
    while (at < source_.size()) {
      const std::size_t tag = source_.find("{{", at);
      const std::size_t literal_end = tag == std::string_view::npos ? source_.size() : tag;
      if (literal_end > at) {
        // The kind is not set, so this relies on literal being the default kind of a Node.
        Node literal;
        literal.text = std::string(source_.substr(at, literal_end - at));
        // Fed before the next tag is read, because the place of that tag's value depends on all
        // the literals in front of it.
        places_.feed(literal.text);
        current().push_back(std::move(literal));
      }
      if (tag == std::string_view::npos) break;
      auto next = one_tag(tag);
      if (!next) return std::move(next).take_error();
      at = *next;
    }
    // Blocks still open at the end of the source: the innermost is reported, at the position of
    // its opening tag.
    if (!open_.empty()) {
      const Open& o = open_.back();
      return fail(o.line, o.column, "`{{#" + o.word + "}}` is not closed by `{{/" + o.word + "}}`");
    }
    return std::move(top_);
  }

  // The tag that begins at `tag`; where the text goes on after it.
  Result<std::size_t> one_tag(std::size_t tag) {
    move_to(tag);
    // Copied now, since compiling the expression moves line_ and column_ further on, and they
    // cannot go back.
    const std::size_t line = line_, column = column_;
    // The first `}}` ends the tag, even one inside a string of the expression, so an expression
    // cannot contain `}}`.
    const std::size_t close = source_.find("}}", tag + 2);
    if (close == std::string_view::npos) return fail(line, column, "`{{` is not closed by `}}`");
    const std::string_view inside = source_.substr(tag + 2, close - tag - 2);
    const std::string_view word = trim(inside);
    // The expression's own place, for the positions of its errors.
    const std::size_t lead = inside.find_first_not_of(" \t\r\n");
    // For a tag at offset 10 written `{{  name }}`, the inside starts at 12 and has two blanks in
    // front, so the expression is at 14.
    const std::size_t expr_at = tag + 2 + (lead == std::string_view::npos ? 0 : lead);
    if (word.empty()) return fail(line, column, "`{{ }}` holds no expression");
    Result<void> done;
    if (word.front() == '#') {
      done = open_block(word.substr(1), expr_at, line, column);
    } else if (word == "else") {
      done = else_block(line, column);
    } else if (word.front() == '/') {
      done = close_block(trim(word.substr(1)), line, column);
    } else {
      Node value;
      value.kind = Node::Kind::value;
      value.place = place();
      done = expression(value, word, expr_at, "");
      // A value goes straight into the list that is open now. A block is added to its list only
      // when it is closed.
      if (done) current().push_back(std::move(value));
    }
    if (!done) return std::move(done).take_error();
    return close + 2;
  }

  // Splits a tag such as `#each items as item` into the block's word, its expression and its
  // variable. The new node waits on open_, where current() fills its body, until close_block moves
  // it into the list around it.
  Result<void> open_block(std::string_view rest, std::size_t expr_at, std::size_t line,
                          std::size_t column) {
    const std::size_t space = rest.find_first_of(" \t\r\n");
    const std::string_view block = rest.substr(0, space);
    const std::string_view args =
        space == std::string_view::npos ? std::string_view() : trim(rest.substr(space));
    const std::size_t args_at = args.empty() ? expr_at : source_.find(args, expr_at);
    Open o{{}, std::string(block), line, column};
    // The opening tag's position as text, for the renderer's messages about a value of the wrong
    // type.
    o.node.where =
        name_ + ": line " + std::to_string(line) + ", position " + std::to_string(column);
    Result<void> done;
    if (block == "if") {
      o.node.kind = Node::Kind::when;
      done = expression(o.node, args, args_at, "`{{#if}}` needs a condition");
    } else if (block == "each" || block == "repeat") {
      o.node.kind = block == "each" ? Node::Kind::each : Node::Kind::repeat;
      std::string_view what = args;
      // The last " as " counts, so an earlier one stays in the expression: `a as b as c` goes
      // through `a as b` with the variable c. In `items as item` it is found at 5, and the name
      // starts 4 further, at 9.
      const std::size_t as = args.rfind(" as ");
      if (as != std::string_view::npos) {
        o.node.variable = std::string(trim(args.substr(as + 4)));
        what = trim(args.substr(0, as));
        if (!is_identifier(o.node.variable)) {
          move_to(args_at + as + 4);
          return fail(line_, column_, "`as` must name a variable, found `" + o.node.variable + "`");
        }
      } else if (block == "each") {
        // A `repeat` may leave the name out, because its body can use `index`. An `each` without a
        // name could not reach its items.
        return fail(line, column, "write `{{#each LIST as NAME}}`");
      }
      done =
          expression(o.node, what, args_at,
                     block == "each" ? "`{{#each}}` needs a list" : "`{{#repeat}}` needs a count");
    } else {
      return fail(line, column,
                  "unknown block `{{#" + std::string(block) + "}}` (if, each or repeat)");
    }
    if (!done) return done;
    // Tested before the block is added, so at most max_nesting blocks are open at once. This also
    // limits how deep Renderer calls itself, as it goes one level down for each block.
    if (open_.size() >= static_cast<std::size_t>(script::max_nesting)) {
      return fail(line, column,
                  "blocks are nested more than " + std::to_string(script::max_nesting) + " deep");
    }
    open_.push_back(std::move(o));
    return {};
  }

  Result<void> else_block(std::size_t line, std::size_t column) {
    // Only the innermost block counts: an `{{else}}` within an `each` that stands inside an `if`
    // is refused, and so is a second `{{else}}`. Setting the flag is enough, as current() then
    // picks the other list.
    if (open_.empty() || open_.back().word != "if" || open_.back().in_else) {
      return fail(line, column, "`{{else}}` outside of an `{{#if}}` block");
    }
    open_.back().in_else = true;
    return {};
  }

  Result<void> close_block(std::string_view block, std::size_t line, std::size_t column) {
    if (open_.empty())
      return fail(line, column, "`{{/" + std::string(block) + "}}` closes no block");
    // Blocks must close in the reverse order of their opening. The message names the line of the
    // one that is still open.
    if (open_.back().word != block) {
      return fail(line, column,
                  "`{{/" + std::string(block) + "}}` cannot close `{{#" + open_.back().word +
                      "}}` of line " + std::to_string(open_.back().line));
    }
    // The node is taken out and its block removed before current() is asked, so that current()
    // gives the list around the block and not the block's own.
    Node done = std::move(open_.back().node);
    open_.pop_back();
    current().push_back(std::move(done));
    return {};
  }

 private:
  Place place() const {
    // Only JSON depends on the text so far; HTML and plain text have one place for the whole
    // template.
    switch (mode_) {
      case Mode::json:
        return places_.place();
      case Mode::html:
        return Place::html;
      case Mode::text:
        break;
    }
    return Place::text;
  }

  // The expression compiled as a script into `node`; its messages name the template's line and
  // position.
  Result<void> expression(Node& node, std::string_view text, std::size_t offset,
                          const char* if_empty) {
    // Puts line_ and column_ at the start of the expression, which the messages and the node below
    // use.
    move_to(offset);
    if (text.empty()) return fail(line_, column_, if_empty);
    // The expressions are collected for the finished template. The line break keeps the last word
    // of one from joining the first word of the next.
    expressions_ += text;
    expressions_ += '\n';
    auto program = script::compile(text, name_);
    if (!program) return make_error(relocate(program.error(), name_, line_, column_));
    node.program = std::move(*program);
    // Kept for errors that show up only when the program runs; evaluate_node passes them to
    // relocate.
    node.line = line_;
    node.column = column_;
    return {};
  }

  // The list that new nodes go into. The reference points into open_ or top_, so use it at once:
  // opening or closing a block can make it invalid.
  std::vector<Node>& current() {
    if (open_.empty()) return top_;
    return open_.back().in_else ? open_.back().node.otherwise : open_.back().node.body;
  }

  // Lines and positions (in characters) counted up to `offset`, going forward only.
  void move_to(std::size_t offset) {
    // An offset already passed changes nothing, so callers must ask in rising order. Bytes of the
    // form 10xxxxxx continue a UTF-8 character and are not counted: é is two bytes but one
    // position.
    for (; counted_ < offset; ++counted_) {
      const auto c = static_cast<unsigned char>(source_[counted_]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

  // Gives the compiler's own messages the same "name: line L, position C: " form that script
  // messages have after relocate.
  Error fail(std::size_t line, std::size_t column, const std::string& what) const {
    return make_error(name_ + ": line " + std::to_string(line) + ", position " +
                      std::to_string(column) + ": " + what);
  }

  // A block whose closing tag has not been read yet, with the position of its opening tag for
  // messages.
  struct Open {
    Node node;
    std::string word;  // if, each, repeat
    std::size_t line, column;
    bool in_else = false;
  };

  std::string_view source_;
  std::string name_;
  Mode mode_;
  std::string expressions_;
  std::vector<Node> top_;
  std::vector<Open> open_;  // the blocks open here, the innermost last
  JsonPlaces places_;
  std::size_t counted_ = 0, line_ = 1, column_ = 1;
};

// One rendering of a template. The list of variables is its own, since loops add to it and cut it
// back. The name and the functions are only referred to and must outlive the renderer.
class Renderer {
 public:
  Renderer(const std::string& name, const RenderInput& input)
      : name_(name), variables_(input.variables), functions_(input.functions) {}

  Result<void> nodes(const std::vector<Node>& list, std::string& out) {
    for (const Node& node : list) {
      if (auto r = one(node, out); !r) return r;
      // Tested after each node, also inside blocks, since they all write to the same `out`. A long
      // loop with output thus stops soon after the limit and not at its end. The shift by 20 turns
      // bytes into MiB.
      if (out.size() > max_result_bytes) {
        return make_error("the result would be larger than " +
                          std::to_string(max_result_bytes >> 20) + " MiB");
      }
    }
    return {};
  }

 private:
  Result<script::Value> eval(const Node& node) {
    return evaluate_node(node, name_, variables_, functions_);
  }

  Result<void> one(const Node& node, std::string& out) {
    switch (node.kind) {
      case Node::Kind::literal:
        out += node.text;
        return {};
      case Node::Kind::value: {
        auto value = eval(node);
        if (!value) return std::move(value).take_error();
        write_value(*value, node.place, out);
        return {};
      }
      case Node::Kind::when: {
        auto value = eval(node);
        if (!value) return std::move(value).take_error();
        // Without an `{{else}}` the other list is empty, so a false condition writes nothing.
        return nodes(truthy(*value) ? node.body : node.otherwise, out);
      }
      case Node::Kind::each: {
        auto value = eval(node);
        if (!value) return std::move(value).take_error();
        if (value->is_unit()) return {};  // nothing to go through, as a missing list
        if (value->type() != script::Type::array) {
          return make_error(node.where + ": `{{#each}}` takes an array, not `" +
                            std::string(value->type_name()) + "`");
        }
        // Refers into `value`, which therefore has to live until the loop is done.
        const script::Array& items = value->as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (auto r = loop(node, items[i], i, items.size(), out); !r) return r;
        }
        return {};
      }
      case Node::Kind::repeat: {
        auto value = eval(node);
        if (!value) return std::move(value).take_error();
        // The type is tested first, because as_int is meant for an integer only. A float such as
        // 3.0 is refused, and 0 writes nothing.
        if (value->type() != script::Type::integer || value->as_int() < 0 ||
            value->as_int() > max_repeat) {
          return make_error(node.where + ": `{{#repeat}}` takes a whole number from 0 to " +
                            std::to_string(max_repeat) + ", not " + value->to_literal());
        }
        const auto count = static_cast<std::size_t>(value->as_int());
        for (std::size_t i = 0; i < count; ++i) {
          const script::Value index = script::Value::integer(static_cast<std::int64_t>(i));
          if (auto r = loop(node, index, i, count, out); !r) return r;
        }
        return {};
      }
    }
    return {};
  }

  // One turn of a loop: its variable, and `index`, `first` and `last`, visible in the body.
  Result<void> loop(const Node& node, const script::Value& item, std::size_t i, std::size_t count,
                    std::string& out) {
    // The size before this turn, to which the list is cut back afterwards. Inner loops do the
    // same, so each body leaves the list as it found it.
    const std::size_t before = variables_.size();
    variables_.emplace_back("index", script::Value::integer(static_cast<std::int64_t>(i)));
    // Of three turns, index 0 has `first` and index 2 has `last`; a single turn has both.
    variables_.emplace_back("first", script::Value::boolean(i == 0));
    variables_.emplace_back("last", script::Value::boolean(i + 1 == count));
    if (!node.variable.empty()) variables_.emplace_back(node.variable, item);
    auto r = nodes(node.body, out);
    // Done before the result is returned, so the turn's variables go away after a failed body too.
    variables_.resize(before);
    return r;
  }

  const std::string& name_;
  std::vector<std::pair<std::string, script::Value>> variables_;
  std::span<const script::HostFunction> functions_;
};

}  // namespace

namespace detail {

// Text as a template writes it: strings and characters as they are, `()` as nothing, arrays and
// maps as JSON.
std::string text_of(const script::Value& value) {
  switch (value.type()) {
    case script::Type::unit:
      return {};  // a missing value writes nothing into text
    case script::Type::string:
      return value.as_string();
    case script::Type::character: {
      std::string out;
      append_utf8(value.as_char(), out);
      return out;
    }
    case script::Type::array:
    case script::Type::map: {
      std::string out;
      // append_json calls back into text_of only for strings and characters, so the two cannot
      // call each other without end.
      append_json(value, out);
      return out;
    }
    default:
      return value.to_text();
  }
}

Result<script::Value> evaluate_node(
    const Template::Node& node, const std::string& name,
    const std::vector<std::pair<std::string, script::Value>>& variables,
    std::span<const script::HostFunction> functions) {
  // The node must have a program: this is for values and blocks, as a literal has none to run. The
  // error's position is counted within the expression and is moved to the template's.
  auto value = script::evaluate(*node.program, variables, {}, functions);
  if (!value) return make_error(relocate(value.error(), name, node.line, node.column));
  return value;
}

}  // namespace detail

// Goes by the last extension of the file's name, in any case: "a/b.JSON" is JSON and
// "page.html.txt" is text. A dot in a directory does not count, and neither does one at the start,
// so ".json" is text.
Mode file_mode(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = file.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return Mode::text;
  std::string ext(file.substr(dot + 1));
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "json" || ext == "json5") return Mode::json;
  if (ext == "html" || ext == "htm") return Mode::html;
  return Mode::text;
}

// Writes compact JSON, without blanks, and calls itself for the items of arrays and maps.
void append_json(const script::Value& value, std::string& out) {
  switch (value.type()) {
    case script::Type::unit:
      out += "null";
      return;
    case script::Type::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case script::Type::integer:
      out += std::to_string(value.as_int());
      return;
    case script::Type::floating:
      // JSON has no way to write NaN or an infinity, so they become null.
      out += std::isfinite(value.as_float()) ? value.to_text() : "null";
      return;
    // JSON has no type for a single character, so it is written as a string. The quotes are double
    // ones, so an apostrophe stays as it is.
    case script::Type::character:
    case script::Type::string:
      out += '"';
      append_json_chars(text_of(value), out, false);
      out += '"';
      return;
    case script::Type::array: {
      out += '[';
      bool first = true;
      for (const script::Value& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_json(item, out);
      }
      out += ']';
      return;
    }
    case script::Type::map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        // Keys are escaped like any string, since a key may hold a quote or a line break.
        append_json_chars(key, out, false);
        out += "\":";
        append_json(item, out);
      }
      out += '}';
      return;
    }
  }
}

Template::Template(std::string name, Mode mode, std::vector<Node> nodes, std::string expressions)
    : name_(std::move(name)),
      mode_(mode),
      nodes_(std::move(nodes)),
      expressions_(std::move(expressions)) {
  // Comes after all the members above are set, in the body of the constructor, and only for JSON.
  if (mode_ == Mode::json) prepare_canonical();
}

Template::~Template() = default;

// `canonical` may be null. It is set before any rendering, so it tells the caller which way was
// taken even when that fails. Text written before an error is dropped with `out`.
Result<std::string> Template::render(const RenderInput& input, bool* canonical) const {
  if (canonical) *canonical = canonical_;
  if (canonical_) return render_canonical(input);
  std::string out;
  Renderer renderer(name_, input);
  if (auto r = renderer.nodes(nodes_, out); !r) return std::move(r).take_error();
  return out;
}

Result<std::shared_ptr<const Template>> compile_template(std::string_view source, std::string name,
                                                         Mode mode) {
  // The compiler gets a copy of the name, because the finished template takes the name itself.
  Compiler compiler(source, name, mode);
  auto nodes = compiler.run();
  if (!nodes) return std::move(nodes).take_error();
  return std::shared_ptr<const Template>(std::make_shared<Template>(
      std::move(name), mode, std::move(*nodes), compiler.take_expressions()));
}

}  // namespace respondo::dynamic
