/*
 * Turns script text into a vector of tokens that carry a position and, where they have one, a
 * decoded value; it also puts token kinds into words for error messages. The text is checked as
 * UTF-8 once up front, and the character decoding later on relies on that. One loop then drives
 * the scan: a stack of modes tells it whether the next bytes are the raw text of a back-tick
 * string or ordinary code. The stack is what lets strings nest inside interpolations. Failures are
 * thrown as CompileError at the first problem, so a caller gets either the full token list or
 * none. The keyword table serves both directions, from word to kind and from kind back to word.
 */
#include "engine/script/lexer.hpp"

#include <charconv>
#include <cstdio>

#include "engine/script/text.hpp"

namespace respondo::script::detail {

namespace {

struct Keyword {
  std::string_view text;
  Tok kind;
};

constexpr Keyword keywords[] = {
    {"let", Tok::kw_let},     {"const", Tok::kw_const},       {"if", Tok::kw_if},
    {"else", Tok::kw_else},   {"switch", Tok::kw_switch},     {"while", Tok::kw_while},
    {"loop", Tok::kw_loop},   {"for", Tok::kw_for},           {"in", Tok::kw_in},
    {"break", Tok::kw_break}, {"continue", Tok::kw_continue}, {"return", Tok::kw_return},
    {"throw", Tok::kw_throw}, {"try", Tok::kw_try},           {"catch", Tok::kw_catch},
    {"fn", Tok::kw_fn},       {"true", Tok::kw_true},         {"false", Tok::kw_false},
};

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a character that is no hexadecimal digit, so callers use it as test and
// conversion at once. The '\0' that peek gives past the end yields -1 too, which ends digit loops
// there.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character as a person reads it in a message: `x`, or U+0007 for the invisible ones.
std::string show_char(char32_t c) {
  if (c < 0x20 || c == 0x7F) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
  }
  return ticked(utf8(c));
}

// Makes one pass over the source and is used for a single run, since run moves the token list out.
// The source is only viewed, so it must outlive the lexer; tokens own copies of their text.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  std::vector<Token> run() {
    // A UTF-8 byte order mark is stepped over without advance, so the first visible character
    // still has column 1.
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    check_utf8();
    while (true) {
      // Inside back-tick text, spaces and `//` are content, so this test has to come before
      // skip_space.
      if (!modes_.empty() && modes_.back().in_template) {
        template_chunk();
        continue;
      }
      skip_space();
      if (at_end()) {
        // An open back-tick string is reported by template_chunk, so a mode left on the stack here
        // is an interpolation.
        if (!modes_.empty()) {
          fail(modes_.back().open, "`${` has no closing `}`");
        }
        push(Tok::end, pos());
        // The explicit move is needed because a member, unlike a local, would be copied on return.
        return std::move(tokens_);
      }
      token();
    }
  }

 private:
  // One open back-tick string or one open `${`. `open` is where it began, kept so that a missing
  // end is reported at its start rather than at the end of the script.
  struct Mode {
    bool in_template;
    int braces;  // open `{` inside an interpolation
    Pos open;
  };

  // Throws, so code after a call may rely on the tested condition being false.
  [[noreturn]] void fail(Pos p, std::string message) { throw CompileError{p, std::move(message)}; }

  bool at_end() const { return i_ >= src_.size(); }
  // Gives '\0' past the end, which lets lookahead skip bounds checks. A NUL byte in the source
  // looks the same, so loops that must tell the two apart ask at_end.
  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0';
  }
  Pos pos() const { return Pos{line_, column_}; }

  // Consumes one byte and must not be called at the end. Position tracking depends on bytes being
  // consumed here; adding to i_ directly would leave line and column behind.
  void advance() {
    const char c = src_[i_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if (!is_continuation(static_cast<unsigned char>(c))) {
      ++column_;  // columns count characters: only the first byte of each moves on
    }
  }
  void advance(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) advance();
  }
  // The next whole character, consumed.
  char32_t take_char() {
    std::size_t j = i_;
    const char32_t c = decode_utf8(src_, j);
    advance(j - i_);
    return c;
  }

  // Walks up to the first bad byte only so that pos() gives its line and column; on valid text
  // nothing is consumed. The offset found is relative to i_, which is 3 after a byte order mark.
  void check_utf8() {
    const std::size_t bad = find_invalid_utf8(src_.substr(i_));
    if (bad == std::string_view::npos) return;
    const std::size_t end = i_ + bad;
    while (i_ < end) advance();
    fail(pos(), "the script is not valid UTF-8 text");
  }

  // The reference is for filling in the value at once: the next push may reallocate the vector and
  // leave it dangling.
  Token& push(Tok kind, Pos p) {
    tokens_.push_back(Token{});
    tokens_.back().kind = kind;
    tokens_.back().pos = p;
    return tokens_.back();
  }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        const Pos open = pos();
        advance(2);
        int depth = 1;
        while (depth > 0) {
          if (at_end()) fail(open, "the comment that begins here has no closing `*/`");
          if (peek() == '/' && peek(1) == '*') {
            advance(2);
            ++depth;
          } else if (peek() == '*' && peek(1) == '/') {
            advance(2);
            --depth;
          } else {
            advance();
          }
        }
      } else {
        return;
      }
    }
  }

  // Reads exactly one token. The caller has skipped space and ruled out the end and back-tick
  // text, so if the mode stack is not empty its top is an interpolation.
  void token() {
    const Pos p = pos();
    const char c = peek();
    if (is_letter(c)) return word(p);
    if (is_digit(c)) return number(p);
    switch (c) {
      case '"': {
        advance();
        std::string text = quoted('"', p);
        push(Tok::string, p).text = std::move(text);
        return;
      }
      case '\'':
        return character(p);
      case '`':
        advance();
        push(Tok::template_begin, p);
        modes_.push_back(Mode{true, 0, p});
        return;
      case '{':
        advance();
        // Braces are counted only inside an interpolation, where they decide which `}` closes it.
        // Whether braces match in other code is not checked here.
        if (!modes_.empty()) ++modes_.back().braces;
        push(Tok::lbrace, p);
        return;
      case '}':
        advance();
        if (!modes_.empty()) {
          // With no inner brace open, this `}` ends the interpolation. In `${ #{a: 1} }` the count
          // goes 0, 1, 0: the first `}` becomes rbrace, the second interp_end. Popping uncovers
          // the back-tick string, so the next step reads text again.
          if (modes_.back().braces == 0) {
            modes_.pop_back();
            push(Tok::interp_end, p);
            return;
          }
          --modes_.back().braces;
        }
        push(Tok::rbrace, p);
        return;
      case '#':
        if (peek(1) == '{') {
          advance(2);
          // A map literal also ends with a plain `}`, so it has to count like `{`; otherwise its
          // end would be taken for the end of the interpolation.
          if (!modes_.empty()) ++modes_.back().braces;
          push(Tok::map_open, p);
          return;
        }
        break;
      default:
        break;
    }
    // Operators and punctuation, longest first.
    const char n1 = peek(1);
    // Each case tries its longer spellings before the shorter ones; the other way round, `..=`
    // would come out as `..` and `=`. A `break` means that the character does not start a token.
    switch (c) {
      case '.':
        if (n1 == '.')
          return emit(peek(2) == '=' ? Tok::range_inclusive : Tok::range, p,
                      peek(2) == '=' ? 3 : 2);
        return emit(Tok::dot, p, 1);
      case '?':
        if (n1 == '.') return emit(Tok::question_dot, p, 2);
        if (n1 == '?') return emit(Tok::coalesce, p, 2);
        break;
      case '=':
        if (n1 == '>') return emit(Tok::fat_arrow, p, 2);
        if (n1 == '=') return emit(Tok::equal, p, 2);
        return emit(Tok::assign, p, 1);
      case '!':
        return n1 == '=' ? emit(Tok::not_equal, p, 2) : emit(Tok::bang, p, 1);
      case '<':
        return n1 == '=' ? emit(Tok::less_equal, p, 2) : emit(Tok::less, p, 1);
      case '>':
        return n1 == '=' ? emit(Tok::greater_equal, p, 2) : emit(Tok::greater, p, 1);
      case '&':
        if (n1 == '&') return emit(Tok::and_and, p, 2);
        break;
      case '|':
        return n1 == '|' ? emit(Tok::or_or, p, 2) : emit(Tok::pipe, p, 1);
      case '+':
        return n1 == '=' ? emit(Tok::plus_assign, p, 2) : emit(Tok::plus, p, 1);
      case '-':
        return n1 == '=' ? emit(Tok::minus_assign, p, 2) : emit(Tok::minus, p, 1);
      case '*':
        if (n1 == '*') return emit(Tok::star_star, p, 2);
        return n1 == '=' ? emit(Tok::star_assign, p, 2) : emit(Tok::star, p, 1);
      case '/':
        return n1 == '=' ? emit(Tok::slash_assign, p, 2) : emit(Tok::slash, p, 1);
      case '%':
        return n1 == '=' ? emit(Tok::percent_assign, p, 2) : emit(Tok::percent, p, 1);
      case '(':
        return emit(Tok::lparen, p, 1);
      case ')':
        return emit(Tok::rparen, p, 1);
      case '[':
        return emit(Tok::lbracket, p, 1);
      case ']':
        return emit(Tok::rbracket, p, 1);
      case ',':
        return emit(Tok::comma, p, 1);
      case ';':
        return emit(Tok::semicolon, p, 1);
      case ':':
        return emit(Tok::colon, p, 1);
      default:
        break;
    }
    // Takes the whole character, not one byte, so that the message can show something like `é`
    // intact.
    const char32_t bad = take_char();
    if (bad == '&') fail(p, "unexpected `&`; the logical and is `&&`");
    if (bad == '?') fail(p, "unexpected `?`; did you mean `?.` or `??`?");
    fail(p, "unexpected character " + show_char(bad));
  }

  void emit(Tok kind, Pos p, std::size_t length) {
    advance(length);
    push(kind, p);
  }

  // Reads the longest run of letters, digits and underscores before comparing it, so `format` is
  // one identifier and not `for` with a rest.
  void word(Pos p) {
    const std::size_t start = i_;
    while (!at_end() && (is_letter(peek()) || is_digit(peek()))) advance();
    const std::string_view text = src_.substr(start, i_ - start);
    for (const Keyword& k : keywords) {
      if (k.text == text) {
        push(k.kind, p).text = text;
        return;
      }
    }
    push(Tok::identifier, p).text = text;
  }

  // Reads an unsigned literal; a leading `-` is a token of its own. Underscores are dropped, and a
  // zero in front without a base letter changes nothing: `010` is ten.
  void number(Pos p) {
    int base = 10;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) base = 16;
    if (peek() == '0' && (peek(1) == 'o' || peek(1) == 'O')) base = 8;
    if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B')) base = 2;
    if (base != 10) {
      advance(2);
      std::uint64_t value = 0;
      bool any = false;
      // Letters that are no digits enter the loop as well, so `0b12` and `0xfg` fail at the wrong
      // character instead of splitting into a number and a name.
      while (!at_end() && (hex_value(peek()) >= 0 || peek() == '_' || is_letter(peek()))) {
        const char c = peek();
        if (c == '_') {
          advance();
          continue;
        }
        const int digit = hex_value(c);
        if (digit < 0 || digit >= base) {
          // Indexed by base, and only with 2 or 8; the condition below handles 16, which would be
          // past the end of the array.
          static const char* names[] = {"", "", "binary", "", "", "", "", "", "octal"};
          fail(pos(), std::string("`") + c + "` is not " +
                          (base == 16 ? "a hexadecimal" : std::string("a ") + names[base]) +
                          " digit");
        }
        // Tested before multiplying, as unsigned arithmetic would wrap silently. In hexadecimal,
        // sixteen `f` digits just pass, because the value before the last one equals the bound; a
        // seventeenth fails.
        if (value >
            (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<unsigned>(base)) {
          fail(p, "the integer literal does not fit in 64 bits");
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        any = true;
        advance();
      }
      // Catches `0x` and also `0x_`, since underscores do not count as digits.
      if (!any) fail(p, "the number has no digits after its prefix");
      push(Tok::integer, p).integer = value;
      return;
    }
    std::string digits;
    auto take_digits = [&] {
      while (!at_end() && (is_digit(peek()) || peek() == '_')) {
        if (peek() != '_') digits += peek();
        advance();
      }
    };
    take_digits();
    bool is_float = false;
    // The dot belongs to the number only with a digit after it, so `1..5` stays a range and
    // `1.abs` stays a member access.
    if (peek() == '.' && is_digit(peek(1))) {
      is_float = true;
      digits += '.';
      advance();
      take_digits();
    }
    bool negative_exponent = false;
    // The exponent needs a digit, with or without a sign before it. Otherwise the `e` is left in
    // place and the check below rejects it, as in `1e` or `2em`.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      is_float = true;
      digits += 'e';
      advance();
      if (peek() == '+' || peek() == '-') {
        negative_exponent = peek() == '-';
        digits += peek();
        advance();
      }
      take_digits();
    }
    if (!at_end() && (is_letter(peek()) || is_digit(peek()))) {
      fail(pos(),
           "unexpected " + show_char(static_cast<unsigned char>(peek())) + " after the number");
    }
    if (is_float) {
      double value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars reports overflow and underflow with the same error and leaves `value`
      // untouched, so the sign of the written exponent decides: `1e400` fails, `1e-400` becomes 0.
      if (ec == std::errc::result_out_of_range) {
        if (!negative_exponent) fail(p, "the float literal is too large for 64 bits");
        value = 0;
      } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        fail(p, "malformed float literal");
      }
      push(Tok::floating, p).floating = value;
      return;
    }
    std::uint64_t value = 0;
    for (char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before the multiplication can wrap. For 18446744073709551615 the last digit 5 gives
      // the bound 1844674407370955161, equal to the value so far, and passes; a last digit 6
      // lowers the bound by one and fails.
      if (value > (UINT64_MAX - digit) / 10) fail(p, "the integer literal does not fit in 64 bits");
      value = value * 10 + digit;
    }
    push(Tok::integer, p).integer = value;
  }

  // One escape after its backslash; appends to `out`.
  void escape(std::string& out, char quote) {
    // The caller has just consumed the backslash, which is one column wide and on the same line,
    // so one column back is where the escape starts.
    const Pos p{line_, column_ - 1};
    const char c = peek();
    switch (c) {
      case '\\':
      case '"':
      case '\'':
        out += c;
        advance();
        return;
      case 'n':
        out += '\n';
        advance();
        return;
      case 'r':
        out += '\r';
        advance();
        return;
      case 't':
        out += '\t';
        advance();
        return;
      case '0':
        out += '\0';
        advance();
        return;
      case 'x': {
        advance();
        const int hi = hex_value(peek());
        // The second digit is looked at only when the first is valid, so `lo < 0` covers both.
        // `\x41` gives 4 * 16 + 1 = 65, the letter A.
        const int lo = hi >= 0 ? hex_value(peek(1)) : -1;
        if (lo < 0) fail(p, "`\\x` needs two hexadecimal digits");
        advance(2);
        const int value = hi * 16 + lo;
        // The result is appended as a single byte, and a lone byte above 0x7F would not be valid
        // UTF-8.
        if (value > 0x7F) {
          fail(p, "`\\x` escapes go up to `\\x7F`; write other characters as `\\u{...}`");
        }
        out += static_cast<char>(value);
        return;
      }
      case 'u': {
        advance();
        if (peek() != '{') fail(p, "`\\u` needs its code in braces, as in `\\u{1F600}`");
        advance();
        std::uint32_t value = 0;
        int count = 0;
        while (hex_value(peek()) >= 0) {
          // Six digits keep the value within 24 bits, so it cannot overflow. Leading zeros count
          // towards the six.
          if (++count > 6) fail(p, "`\\u{...}` takes at most 6 hexadecimal digits");
          value = value * 16 + static_cast<std::uint32_t>(hex_value(peek()));
          advance();
        }
        if (peek() != '}' || count == 0) {
          fail(p, "`\\u{` needs hexadecimal digits and a closing `}`");
        }
        advance();
        if (!is_scalar(value)) fail(p, "`\\u{...}` does not name a Unicode character");
        append_utf8(out, value);
        return;
      }
      default:
        break;
    }
    // A back-tick and `$` have a meaning only in back-tick strings, so only there can they be
    // escaped; `"\$"` fails as an unknown escape.
    if (quote == '`' && (c == '`' || c == '$')) {
      out += c;
      advance();
      return;
    }
    if (at_end()) fail(p, "the string ends with a lone `\\`");
    fail(p, "unknown escape `\\" + utf8(take_char()) + "`");
  }

  // The rest of a "..." string after its opening quote.
  std::string quoted(char quote, Pos open) {
    std::string out;
    while (true) {
      if (at_end()) fail(open, "the string that begins here has no closing `\"`");
      const char c = peek();
      if (c == quote) {
        advance();
        return out;
      }
      // A carriage return is refused only as part of a CR LF line end; a lone one goes into the
      // string.
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
        fail(pos(),
             "line break inside a string; end the line with `\\` to continue the string, or use "
             "a back-tick string");
      }
      if (c == '\\') {
        advance();
        // Has to be tried before escape, which would reject the line break as an unknown escape.
        if (continuation()) continue;
        escape(out, quote);
        continue;
      }
      advance();
      out += c;
    }
  }

  // A backslash at the end of a line: the string goes on after the next line's indentation.
  bool continuation() {
    std::size_t skip = 0;
    if (peek() == '\r' && peek(1) == '\n') {
      skip = 2;
    } else if (peek() == '\n') {
      skip = 1;
    } else {
      return false;
    }
    advance(skip);
    while (peek() == ' ' || peek() == '\t') advance();
    return true;
  }

  // The value is one code point, so an accent written as a separate combining character makes the
  // literal fail. A line continuation is not accepted here, unlike in strings.
  void character(Pos p) {
    advance();
    if (peek() == '\'') fail(p, "empty character literal");
    if (at_end() || peek() == '\n') fail(p, "the character literal has no closing `'`");
    char32_t value;
    if (peek() == '\\') {
      advance();
      std::string out;
      escape(out, '\'');
      // The escape arrives as UTF-8 text, so it is decoded back to its code point.
      std::size_t j = 0;
      value = decode_utf8(out, j);
    } else {
      value = take_char();
    }
    if (peek() != '\'') {
      fail(p, "a character literal holds one character; write strings in double quotes");
    }
    advance();
    push(Tok::character, p).character = value;
  }

  // Text of a back-tick string up to its end or the next `${`.
  void template_chunk() {
    std::string out;
    const Pos start = pos();
    while (true) {
      if (at_end())
        fail(modes_.back().open, "the back-tick string that begins here has no closing back-tick");
      const char c = peek();
      if (c == '`') {
        if (!out.empty()) push(Tok::template_text, start).text = std::move(out);
        push(Tok::template_end, pos());
        advance();
        modes_.pop_back();
        return;
      }
      if (c == '$' && peek(1) == '{') {
        if (!out.empty()) push(Tok::template_text, start).text = std::move(out);
        const Pos p = pos();
        advance(2);
        push(Tok::interp_begin, p);
        modes_.push_back(Mode{false, 0, p});
        return;
      }
      if (c == '\\') {
        advance();
        if (continuation()) continue;
        escape(out, '`');
        continue;
      }
      advance();
      out += c;
    }
  }

  std::string_view src_;
  // Offset in bytes, whereas column_ counts characters; the two drift apart after the first
  // non-ASCII character.
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  // Empty in code outside back-tick strings. Otherwise the entries alternate, a string at the
  // bottom and an interpolation on top of it, because each kind is pushed only while the other is
  // on top or, for a string, the stack is empty.
  std::vector<Mode> modes_;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) {
  return Lexer(source).run();
}

namespace {

struct Spelling {
  Tok kind;
  const char* text;
};

// How a message names each kind of token that is no keyword.
constexpr Spelling spellings[] = {
    {Tok::end, "the end of the script"},
    {Tok::identifier, "a name"},
    {Tok::integer, "an integer"},
    {Tok::floating, "a float"},
    {Tok::string, "a string"},
    {Tok::character, "a character"},
    {Tok::template_begin, "a back-tick string"},
    {Tok::template_text, "a back-tick string"},
    {Tok::template_end, "a back-tick string"},
    {Tok::interp_begin, "`${`"},
    {Tok::interp_end, "`}`"},
    {Tok::lparen, "`(`"},
    {Tok::rparen, "`)`"},
    {Tok::lbrace, "`{`"},
    {Tok::rbrace, "`}`"},
    {Tok::lbracket, "`[`"},
    {Tok::rbracket, "`]`"},
    {Tok::map_open, "`#{`"},
    {Tok::comma, "`,`"},
    {Tok::semicolon, "`;`"},
    {Tok::colon, "`:`"},
    {Tok::dot, "`.`"},
    {Tok::question_dot, "`?.`"},
    {Tok::fat_arrow, "`=>`"},
    {Tok::assign, "`=`"},
    {Tok::plus_assign, "`+=`"},
    {Tok::minus_assign, "`-=`"},
    {Tok::star_assign, "`*=`"},
    {Tok::slash_assign, "`/=`"},
    {Tok::percent_assign, "`%=`"},
    {Tok::equal, "`==`"},
    {Tok::not_equal, "`!=`"},
    {Tok::less, "`<`"},
    {Tok::less_equal, "`<=`"},
    {Tok::greater, "`>`"},
    {Tok::greater_equal, "`>=`"},
    {Tok::and_and, "`&&`"},
    {Tok::or_or, "`||`"},
    {Tok::bang, "`!`"},
    {Tok::coalesce, "`??`"},
    {Tok::range, "`..`"},
    {Tok::range_inclusive, "`..=`"},
    {Tok::plus, "`+`"},
    {Tok::minus, "`-`"},
    {Tok::star, "`*`"},
    {Tok::slash, "`/`"},
    {Tok::percent, "`%`"},
    {Tok::star_star, "`**`"},
    {Tok::pipe, "`|`"},
};

}  // namespace

// Looks through the fixed spellings first, then the keywords. A kind found in neither table
// becomes "a token", so a new kind needs an entry to get a useful message.
std::string spelling(Tok kind) {
  for (const Spelling& s : spellings) {
    if (s.kind == kind) return s.text;
  }
  for (const Keyword& k : keywords) {
    if (k.kind == kind) return ticked(k.text);
  }
  return "a token";
}

// Shows the content of names, integers and strings and falls back to the general spelling for
// other kinds. Integers appear by value, not as written: `0x10` is described as the number 16.
std::string describe(const Token& token) {
  switch (token.kind) {
    case Tok::identifier:
      return ticked(token.text);
    case Tok::integer:
      return "the number " + std::to_string(token.integer);
    case Tok::string: {
      std::string out = "the string ";
      append_quoted(out, token.text.size() > 40 ? token.text.substr(0, 40) + "..." : token.text,
                    '"');
      return out;
    }
    default:
      return spelling(token.kind);
  }
}

}  // namespace respondo::script::detail
