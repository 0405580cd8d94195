// The binary operators: arithmetic with overflow checks, comparisons, `in`, concatenation.
#include <cmath>

#include "engine/script/interpreter.hpp"
#include "engine/script/text.hpp"
#include "engine/script/value_ops.hpp"

namespace respondo::script::detail {

namespace {

// Evaluates a binary operator on two script values once both operands are known. Control enters at
// `binary`, which picks a routine by operator and operand types and hands over to the arithmetic,
// concatenation, array-joining or membership helpers. They share one contract: true means the
// output argument is set, while false means the operation was stopped and the output must not be
// used. Work that grows with operand size is mostly reported through `c.charge`, and size limits
// go through `c.check_string` and `c.check_elements`, so a false from any of these has to be
// passed up.
std::string quoted_type(const Value& v) {
  return ticked(v.type_name());
}

// Integer power by squaring; false on overflow.
bool int_power(std::int64_t base, std::int64_t exponent, std::int64_t& result) {
  std::int64_t r = 1;
  while (exponent > 0) {
    // Each set bit of the exponent multiplies in the current square. For 3 ** 5 (binary 101), r
    // becomes 3, base goes to 9 and then 81, and r ends as 3 * 81 = 243. An exponent of 0 skips
    // the loop and gives 1.
    if (exponent & 1) {
      if (__builtin_mul_overflow(r, base, &r)) return false;
    }
    exponent >>= 1;
    // The square is taken only while bits remain. For 2 ** 62 the last base used is 2^32; squaring
    // it once more would overflow and reject a result that fits.
    if (exponent > 0 && __builtin_mul_overflow(base, base, &base)) return false;
  }
  result = r;
  return true;
}

// Spells an operator for error messages. The callers here pass just the arithmetic and ordering
// operators, so the others share the fallback.
const char* op_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::add:
      return "+";
    case BinaryOp::subtract:
      return "-";
    case BinaryOp::multiply:
      return "*";
    case BinaryOp::divide:
      return "/";
    case BinaryOp::remainder:
      return "%";
    case BinaryOp::power:
      return "**";
    case BinaryOp::less:
      return "<";
    case BinaryOp::less_equal:
      return "<=";
    case BinaryOp::greater:
      return ">";
    case BinaryOp::greater_equal:
      return ">=";
    default:
      return "?";
  }
}

// Both operands must already be numbers, which `binary` checks first. Two integers stay integers
// and are checked for overflow; as soon as one is a float, both are computed as doubles.
bool arithmetic(BinaryOp op, const Value& a, const Value& b, Value& result, Ctx& c, Pos p) {
  if (a.type() == Type::integer && b.type() == Type::integer) {
    const std::int64_t x = a.as_int();
    const std::int64_t y = b.as_int();
    std::int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case BinaryOp::add:
        overflow = __builtin_add_overflow(x, y, &r);
        break;
      case BinaryOp::subtract:
        overflow = __builtin_sub_overflow(x, y, &r);
        break;
      case BinaryOp::multiply:
        overflow = __builtin_mul_overflow(x, y, &r);
        break;
      case BinaryOp::divide:
      case BinaryOp::remainder:
        // Integer division by zero is undefined in C++, so it has to be refused before either `/`
        // or `%` runs.
        if (y == 0) {
          c.fail(p, "division by zero");
          return false;
        }
        if (y == -1) {
          // INT64_MIN / -1 overflows; its remainder is 0.
          overflow = op == BinaryOp::divide && x == INT64_MIN;
          r = op == BinaryOp::divide ? -x * !overflow : 0;
        } else {
          // C++ truncates toward zero and the remainder takes the sign of the dividend: -7 / 2 is
          // -3 and -7 % 2 is -1.
          r = op == BinaryOp::divide ? x / y : x % y;
        }
        break;
      case BinaryOp::power:
        // A negative exponent would need a fraction, and `int_power` would skip its loop and
        // answer 1 for it.
        if (y < 0) {
          c.fail(p, "an integer power needs an exponent of 0 or more; use floats for " +
                        std::to_string(x) + " ** " + std::to_string(y));
          return false;
        }
        overflow = !int_power(x, y, r);
        break;
      default:
        break;
    }
    if (overflow) {
      c.fail(p, "integer overflow in " + std::to_string(x) + " " + op_name(op) + " " +
                    std::to_string(y));
      return false;
    }
    result = Value::integer(r);
    return true;
  }
  // Integers beyond 2^53 in magnitude may be rounded by this conversion, so a mixed operation can
  // lose low digits.
  const double x = a.type() == Type::integer ? static_cast<double>(a.as_int()) : a.as_float();
  const double y = b.type() == Type::integer ? static_cast<double>(b.as_int()) : b.as_float();
  double r = 0;
  switch (op) {
    case BinaryOp::add:
      r = x + y;
      break;
    case BinaryOp::subtract:
      r = x - y;
      break;
    case BinaryOp::multiply:
      r = x * y;
      break;
    case BinaryOp::divide:
      r = x / y;
      break;
    // `fmod` keeps the sign of the dividend like the integer branch does: -7.5 % 2 gives -1.5.
    case BinaryOp::remainder:
      r = std::fmod(x, y);
      break;
    case BinaryOp::power:
      r = std::pow(x, y);
      break;
    default:
      break;
  }
  result = Value::floating(r);
  return true;
}

// `binary` comes here when at least one operand is a string; the other may be of any type and is
// turned into text.
bool concatenate(const Value& a, const Value& b, Value& result, Ctx& c, Pos p) {
  std::string text;
  const std::size_t cap = c.limits.max_string_bytes;
  if (a.type() == Type::string && b.type() == Type::string) {
    // With two strings the final size is known beforehand, so the limit and the charge are settled
    // before memory is reserved.
    const std::size_t size = a.as_string().size() + b.as_string().size();
    if (!c.check_string(p, size) || !c.charge(p, size)) return false;
    text.reserve(size);
    text += a.as_string();
    text += b.as_string();
  } else {
    // The length of a rendered value is unknown until it is written, so the cap is passed down to
    // bound the text and the charge follows afterwards.
    if (!append_text(text, a, cap) || !append_text(text, b, cap)) {
      // One byte more than the cap is passed so that `check_string` is given a size above the
      // limit.
      c.check_string(p, cap + 1);
      return false;
    }
    if (!c.charge(p, text.size())) return false;
  }
  result = Value::string(std::move(text));
  return true;
}

bool join_arrays(const Value& a, const Value& b, Value& result, Ctx& c, Pos p) {
  const Array& x = a.as_array();
  const Array& y = b.as_array();
  // Both the element limit and the byte charge come before the copy, so a refused join allocates
  // nothing. The operands stay unchanged, as the result is a new array.
  if (!c.check_elements(p, x.size() + y.size()) ||
      !c.charge(p, (x.size() + y.size()) * sizeof(Value))) {
    return false;
  }
  Array items;
  items.reserve(x.size() + y.size());
  items.insert(items.end(), x.begin(), x.end());
  items.insert(items.end(), y.begin(), y.end());
  result = Value::array(std::move(items));
  return true;
}

}  // namespace

// The return value says whether the search could be done, and `found` holds the answer. A caller
// must test the first before it reads the second.
bool contains(const Value& haystack, const Value& needle, bool& found, Ctx& c, Pos p) {
  switch (haystack.type()) {
    case Type::array: {
      std::uint64_t work = 0;
      found = false;
      for (const Value& item : haystack.as_array()) {
        work += sizeof(Value);
        // `equal` adds its own cost to `work`, so comparing nested values counts for more than the
        // flat price per item. The sum is charged once, after the search has stopped.
        if (equal(item, needle, work)) {
          found = true;
          break;
        }
      }
      return c.charge(p, work);
    }
    case Type::map:
      if (needle.type() != Type::string) {
        c.fail(p, "the keys of a map are strings, not " + quoted_type(needle));
        return false;
      }
      found = haystack.as_map().count(needle.as_string()) != 0;
      return true;
    case Type::string: {
      const std::string& text = haystack.as_string();
      // The search is on bytes, with a character first encoded as UTF-8. An empty string is found
      // in every string.
      if (needle.type() == Type::string) {
        found = text.find(needle.as_string()) != std::string::npos;
      } else if (needle.type() == Type::character) {
        found = text.find(utf8(needle.as_char())) != std::string::npos;
      } else {
        c.fail(p, "only a string or a character can be looked for in a string, not " +
                      quoted_type(needle));
        return false;
      }
      return c.charge(p, text.size());
    }
    default:
      c.fail(p,
             "`in` needs an array, a map or a string on its right, not " + quoted_type(haystack));
      return false;
  }
}

bool binary(BinaryOp op, const Value& a, const Value& b, Value& result, Ctx& c, Pos p) {
  switch (op) {
    case BinaryOp::equal:
    case BinaryOp::not_equal: {
      std::uint64_t work = 0;
      const bool same = equal(a, b, work);
      // Small comparisons are not charged; only when the work exceeds 64 does the cost reach the
      // context.
      if (work > 64 && !c.charge(p, work)) return false;
      // For `!=` the right-hand side is false, so equal operands give true == false, which is
      // false.
      result = Value::boolean(same == (op == BinaryOp::equal));
      return true;
    }
    case BinaryOp::less:
    case BinaryOp::less_equal:
    case BinaryOp::greater:
    case BinaryOp::greater_equal: {
      int order;
      if (is_number(a.type()) && is_number(b.type())) {
        order = compare_numbers(a, b);
      } else if (a.type() == Type::string && b.type() == Type::string) {
        const int r = a.as_string().compare(b.as_string());
        // `compare` promises only a sign, so its result is reduced to -1, 0 or 1 like in the
        // character branch.
        order = r < 0 ? -1 : (r > 0 ? 1 : 0);
        // A comparison cannot look past the end of the shorter string, so that length bounds the
        // cost.
        if (!c.charge(p, std::min(a.as_string().size(), b.as_string().size()))) return false;
      } else if (a.type() == Type::character && b.type() == Type::character) {
        order = a.as_char() < b.as_char() ? -1 : (a.as_char() > b.as_char() ? 1 : 0);
      } else {
        c.fail(p, std::string("`") + op_name(op) + "` cannot compare " + quoted_type(a) + " with " +
                      quoted_type(b));
        return false;
      }
      bool r = false;
      // When the numbers have no order, `r` stays false for all four operators, so `a < b` and `a
      // >= b` can both be false.
      if (order != unordered) {
        switch (op) {
          case BinaryOp::less:
            r = order < 0;
            break;
          case BinaryOp::less_equal:
            r = order <= 0;
            break;
          case BinaryOp::greater:
            r = order > 0;
            break;
          default:
            r = order >= 0;
            break;
        }
      }
      result = Value::boolean(r);
      return true;
    }
    case BinaryOp::in: {
      bool found = false;
      // The operands change places: the left one is the needle, the right one the haystack.
      if (!contains(b, a, found, c, p)) return false;
      result = Value::boolean(found);
      return true;
    }
    case BinaryOp::add:
      if (is_number(a.type()) && is_number(b.type())) return arithmetic(op, a, b, result, c, p);
      // Numbers were handled above, so a single string on either side is enough to turn `+` into
      // concatenation, even next to an array.
      if (a.type() == Type::string || b.type() == Type::string) {
        return concatenate(a, b, result, c, p);
      }
      if (a.type() == Type::array && b.type() == Type::array) {
        return join_arrays(a, b, result, c, p);
      }
      c.fail(p, "`+` cannot add " + quoted_type(a) + " and " + quoted_type(b));
      return false;
    case BinaryOp::subtract:
    case BinaryOp::multiply:
    case BinaryOp::divide:
    case BinaryOp::remainder:
    case BinaryOp::power:
      if (is_number(a.type()) && is_number(b.type())) return arithmetic(op, a, b, result, c, p);
      c.fail(p, std::string("`") + op_name(op) + "` needs numbers, not " + quoted_type(a) +
                    " and " + quoted_type(b));
      return false;
    default:
      c.fail(p, "internal error: unexpected operator");
      return false;
  }
}

// Describes argument types for a message: one argument gives just its ticked type name, none gives
// `()`, and two give both names in parentheses with a comma between. The first `count` pointers
// must be valid.
std::string type_list(const Value* const* args, std::size_t count) {
  if (count == 1) return ticked(args[0]->type_name());
  std::string out = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += args[i]->type_name();
  }
  return out + ")";
}

}  // namespace respondo::script::detail
