// Source text to tokens. Back-tick strings come out as template_begin, then template_text and
// interp_begin ... interp_end runs, then template_end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace respondo::script::detail {

struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 1;  // in characters
};

// Thrown inside the compiler only; `compile` turns it into an error value.
struct CompileError {
  Pos pos;
  std::string message;
};

enum class Tok : std::uint8_t {
  end,
  identifier,
  integer,
  floating,
  string,
  character,
  template_begin,
  template_text,
  interp_begin,
  interp_end,
  template_end,
  kw_let,
  kw_const,
  kw_if,
  kw_else,
  kw_switch,
  kw_while,
  kw_loop,
  kw_for,
  kw_in,
  kw_break,
  kw_continue,
  kw_return,
  kw_throw,
  kw_try,
  kw_catch,
  kw_fn,
  kw_true,
  kw_false,
  lparen,
  rparen,
  lbrace,
  rbrace,
  lbracket,
  rbracket,
  map_open,
  comma,
  semicolon,
  colon,
  dot,
  question_dot,
  fat_arrow,
  assign,
  plus_assign,
  minus_assign,
  star_assign,
  slash_assign,
  percent_assign,
  equal,
  not_equal,
  less,
  less_equal,
  greater,
  greater_equal,
  and_and,
  or_or,
  bang,
  coalesce,
  range,
  range_inclusive,
  plus,
  minus,
  star,
  slash,
  percent,
  star_star,
  pipe,
};

struct Token {
  Tok kind = Tok::end;
  Pos pos;
  std::string text;           // identifier name, keyword or string contents
  std::uint64_t integer = 0;  // magnitude; may be 2^63, which only a leading `-` makes fit
  double floating = 0;
  char32_t character = 0;
};

std::vector<Token> tokenize(std::string_view source);

// "`}`", "the end of the script", "the identifier `x`", ...
std::string describe(const Token& token);
std::string spelling(Tok kind);

}  // namespace respondo::script::detail
