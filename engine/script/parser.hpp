// The parser's state and helpers, shared by its two files: parser.cpp (the script, statements and
// blocks) and parser_expressions.cpp. Variables are resolved to frame slots while parsing (scopes
// are lexical); calls of the script's functions once the whole script is read (analysis.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/script/ast.hpp"
#include "engine/script/error.hpp"

namespace respondo::script::detail {

// Internal to the engine: its members stay direct calls, and may be inlined, when the engine is
// position-independent code.
#pragma GCC visibility push(hidden)

inline std::string at(Pos p) {
  return "line " + std::to_string(p.line) + ", position " + std::to_string(p.column);
}

// Holds the token list, the current position and the scope in which names are resolved. The
// parsing methods consume tokens through `next`, `accept` and `expect`, and hand back tree nodes.
// An instance serves for one script, since the position only moves forward and errors leave by
// exception without resetting state.
class Parser {
 public:
  Parser(std::vector<Token> tokens, Program& program)
      : tokens_(std::move(tokens)), program_(program) {}

  void parse_script();

 private:
  // A visible name and its slot. Entries are kept in order of declaration, which lookup and
  // `leave` rely on.
  struct Entry {
    std::string name;
    std::uint32_t slot;
    bool is_const;
  };
  struct FunctionScope {
    bool is_function = false;
    std::vector<Entry> entries;
    // The next free slot falls back when a block ends, while `max_slots` keeps the highest value
    // reached and so gives the frame size.
    std::uint32_t next_slot = 0;
    std::uint32_t max_slots = 0;
    // The number of loop bodies around the current token; `break` and `continue` need it above 0.
    int loops = 0;
  };
  // Remembers how many names and slots were in use, so that a scope can be undone in one step.
  struct Mark {
    std::size_t entries;
    std::uint32_t slot;
  };

  // One level of nesting for as long as it lives.
  class Nest {
   public:
    Nest(Parser& parser, Pos p) : parser_(parser) {
      // The parser recurses with the nesting of the source, so this limit also bounds the depth of
      // the C++ stack.
      if (++parser_.depth_ > max_nesting) {
        parser_.fail(p, "expressions and blocks are nested more than " +
                            std::to_string(max_nesting) + " deep here");
      }
    }
    ~Nest() { --parser_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& parser_;
  };

  [[noreturn]] void fail(Pos p, std::string message) { throw CompileError{p, std::move(message)}; }

  // Tokens.
  const Token& peek(std::size_t ahead = 0) const {
    // Looking past the end gives the last token again, so lookahead needs no bounds check. The
    // list must not be empty.
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  bool check(Tok kind) const { return peek().kind == kind; }
  const Token& next() {
    const Token& t = tokens_[pos_];
    // Kept for `switch_expression`, which lets a case ending in `}` go without a comma.
    previous_ = t.kind;
    // The position stops at the last token, so repeated calls at the end keep returning that one.
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  bool accept(Tok kind) {
    if (!check(kind)) return false;
    next();
    return true;
  }
  // `context` is glued on right after the token's spelling and therefore starts with a space, as
  // in " after the case".
  const Token& expect(Tok kind, const std::string& context) {
    if (!check(kind)) {
      fail(peek().pos, "expected " + spelling(kind) + context + ", found " + describe(peek()));
    }
    return next();
  }
  // Also reports where the opening token stood, since the place where a closer is missed can be
  // far from it.
  const Token& expect_closing(Tok kind, Pos open, const std::string& what) {
    if (!check(kind)) {
      fail(peek().pos, "expected " + spelling(kind) + " to close the " + what + " opened at " +
                           at(open) + ", found " + describe(peek()));
    }
    return next();
  }
  std::string name_after(const std::string& what) {
    if (!check(Tok::identifier)) {
      fail(peek().pos, "expected a name after " + what + ", found " + describe(peek()));
    }
    // `_` is an identifier to the lexer, so it has to be turned away here for every kind of
    // declaration.
    if (peek().text == "_") {
      fail(peek().pos, "`_` is the wildcard of `switch` and cannot name anything");
    }
    return next().text;
  }

  // Scopes.
  Mark enter() const { return Mark{scope_->entries.size(), scope_->next_slot}; }
  void leave(Mark m) {
    // Drops the names declared since the mark. `max_slots` is left alone, because the frame must
    // still hold the slots that were in use.
    scope_->entries.resize(m.entries);
    scope_->next_slot = m.slot;
  }
  // There is no check for an existing name: declaring `x` twice gives two slots, and later lookups
  // find the newer one.
  std::uint32_t declare(std::string name, bool is_const) {
    const std::uint32_t slot = scope_->next_slot++;
    scope_->max_slots = std::max(scope_->max_slots, scope_->next_slot);
    scope_->entries.push_back(Entry{std::move(name), slot, is_const});
    return slot;
  }
  // Gives each outside name one index, in order of first use, so repeated uses of a name share an
  // entry.
  std::uint32_t external(const std::string& name) {
    auto& names = program_.externals;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) return static_cast<std::uint32_t>(found - names.begin());
    names.push_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
  }
  std::unique_ptr<Variable> variable(Pos p, const std::string& name) {
    auto v = std::make_unique<Variable>(p, name);
    v->in_function = scope_->is_function;
    // Searched from the newest entry back, so an inner variable hides an outer one of the same
    // name.
    for (auto e = scope_->entries.rbegin(); e != scope_->entries.rend(); ++e) {
      if (e->name == name) {
        v->where = Where::local;
        v->index = e->slot;
        v->is_const = e->is_const;
        return v;
      }
    }
    // Only script-level code turns an unknown name into an external. Inside a function the node is
    // returned without a location being set here.
    if (!scope_->is_function) {
      v->where = Where::external;
      v->index = external(name);
    }
    return v;
  }

  NodePtr literal(Pos p, Value v) { return std::make_unique<Literal>(p, std::move(v)); }
  NodePtr string_literal(Pos p, std::string text) {
    return literal(p, program_.constant(std::move(text)));
  }
  Value integer_value(const Token& t, bool negative) {
    constexpr std::uint64_t limit = 9223372036854775807ULL;
    // The limit is 2^63 - 1, and a leading minus allows one more, as the negative range reaches
    // -2^63.
    if (t.integer > limit + (negative ? 1 : 0)) {
      fail(t.pos, "the integer literal does not fit in 64 bits (the largest is " +
                      std::to_string(limit) + ")");
    }
    // Negating as unsigned avoids signed overflow. For 5 it wraps to 2^64 - 5, which converts to
    // -5; 2^63 stays itself and becomes the smallest integer.
    if (negative) return Value::integer(static_cast<std::int64_t>(0 - t.integer));
    return Value::integer(static_cast<std::int64_t>(t.integer));
  }

  // Names and keywords: what may follow `.` or key a map literal.
  static bool is_word(Tok kind) {
    // Relies on the keywords standing together in `Tok`, from `kw_let` to `kw_false`. A keyword
    // added outside that run would not be accepted as a property name.
    return kind == Tok::identifier || (kind >= Tok::kw_let && kind <= Tok::kw_false);
  }

  static bool is_assignment(Tok kind) {
    switch (kind) {
      case Tok::assign:
      case Tok::plus_assign:
      case Tok::minus_assign:
      case Tok::star_assign:
      case Tok::slash_assign:
      case Tok::percent_assign:
        return true;
      default:
        return false;
    }
  }

  // Statements (parser.cpp).
  NodePtr statement(bool& block_like);
  NodePtr let_statement();
  bool ends_expression() const;
  NodePtr jump();
  NodePtr expression_or_assignment();
  std::unique_ptr<Block> block(const std::string& what);
  NodePtr construct();
  NodePtr if_chain();
  Value case_literal();
  NodePtr switch_expression();
  NodePtr arm();
  NodePtr for_loop();
  NodePtr try_catch();
  void function();

  // Expressions (parser_expressions.cpp).
  NodePtr expression();
  NodePtr operand(int level);
  NodePtr chain(int level);
  NodePtr range();
  NodePtr power();
  NodePtr unary();
  std::vector<NodePtr> arguments(Pos open);
  NodePtr postfix(NodePtr e);
  Path& as_path(NodePtr& e);
  NodePtr make_call(Pos p, const std::string& name, std::vector<NodePtr> args, bool optional);
  NodePtr primary();
  NodePtr template_string();
  NodePtr array_literal();
  NodePtr map_literal();

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  Tok previous_ = Tok::end;
  // Not owned: the program is filled in place and must outlive the parser.
  Program& program_;
  // Points to a scope on the stack of `parse_script` or `function` and is null before parsing
  // starts, so names can be declared or looked up only within those calls.
  FunctionScope* scope_ = nullptr;
  int depth_ = 0;
};

#pragma GCC visibility pop

}  // namespace respondo::script::detail
