/*
 * Builds, compares and prints script values, and owns the constants of a program. Strings, arrays
 * and maps live in counted storage that destroy() frees when the last Value lets go. Constants use
 * the same storage marked immortal: no Value counts them, and only the Program's destructor frees
 * them, so a Value made from one must not outlive its program. Comparison and printing recurse
 * through nested containers, the first adding up the work done and the second stopping at a size
 * cap.
 */
#include <cmath>
#include <string>

#include "engine/script/ast.hpp"
#include "engine/script/text.hpp"
#include "engine/script/value_access.hpp"
#include "engine/script/value_ops.hpp"

namespace respondo::script {

using detail::ArrayRep;
using detail::MapRep;
using detail::StringRep;

namespace detail {

// Rep has no virtual destructor, so the type tag must pick the real type to delete. Deleting an
// array or map releases its elements, which may lead back here.
void destroy(Type type, Rep* rep) noexcept {
  switch (type) {
    case Type::string:
      delete static_cast<StringRep*>(rep);
      break;
    case Type::array:
      delete static_cast<ArrayRep*>(rep);
      break;
    case Type::map:
      delete static_cast<MapRep*>(rep);
      break;
    default:
      break;
  }
}

// An empty array has depth 1 and `[1, [2]]` has depth 2. Each element already stores its own
// depth, so only one level is visited.
std::uint32_t depth_of(const Array& items) {
  std::uint32_t depth = 0;
  for (const Value& v : items) depth = std::max(depth, v.depth());
  return depth + 1;
}

std::uint32_t depth_of(const Map& members) {
  std::uint32_t depth = 0;
  for (const auto& [key, v] : members) depth = std::max(depth, v.depth());
  return depth + 1;
}

// Compares exactly, without turning the integer into a double, which would round large ones:
// 9007199254740993 would become equal to 9007199254740992.0, while here it is greater.
int compare_int_float(std::int64_t i, double d) {
  if (std::isnan(d)) return unordered;
  // The range tests must come before the cast below, which is undefined for a double outside i64;
  // they settle the infinities too. The upper bound is 2^63, one more than the largest i64, hence
  // `>=`; the lower bound is itself an i64, hence `<`.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  const double whole = std::trunc(d);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return i < w ? -1 : 1;
  // The whole parts are equal, so the fraction decides: 3 against 3.5 gives -1, and -3 against
  // -3.5 gives 1.
  if (d > whole) return -1;
  if (d < whole) return 1;
  return 0;
}

int compare_numbers(const Value& a, const Value& b) {
  if (a.type() == Type::integer && b.type() == Type::integer) {
    return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
  }
  if (a.type() == Type::integer) return compare_int_float(a.as_int(), b.as_float());
  if (b.type() == Type::integer) {
    const int r = compare_int_float(b.as_int(), a.as_float());
    // The operands were swapped, so the sign is turned back; `unordered` is not a direction and
    // has to pass through unchanged.
    return r == unordered ? unordered : -r;
  }
  const double x = a.as_float();
  const double y = b.as_float();
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  // Reached only when at least one side is NaN.
  return unordered;
}

// Adds to `work` roughly the bytes it looks at, so a caller can charge for the comparison.
// Different sizes and shared storage are settled first and add nothing at that level.
bool equal(const Value& a, const Value& b, std::uint64_t& work) {
  const Type ta = a.type();
  const Type tb = b.type();
  // Must precede the type test, or 1 and 1.0 would differ.
  if (is_number(ta) && is_number(tb)) return compare_numbers(a, b) == 0;
  if (ta != tb) return false;
  switch (ta) {
    case Type::unit:
      return true;
    case Type::boolean:
      return a.as_bool() == b.as_bool();
    case Type::character:
      return a.as_char() == b.as_char();
    case Type::string: {
      const std::string& x = a.as_string();
      const std::string& y = b.as_string();
      if (x.size() != y.size()) return false;
      if (&x == &y) return true;
      work += x.size();
      return x == y;
    }
    case Type::array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      if (&x == &y) return true;
      // Charged for the whole array before the walk, even if the first elements differ: three
      // elements of 16 bytes add 48.
      work += x.size() * sizeof(Value);
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal(x[i], y[i], work)) return false;
      }
      return true;
    }
    case Type::map: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      if (x.size() != y.size()) return false;
      if (&x == &y) return true;
      // Both maps are sorted by key and equal in size, so walking them in step pairs the members
      // up, and `j` cannot pass the end.
      auto j = y.begin();
      for (auto i = x.begin(); i != x.end(); ++i, ++j) {
        work += i->first.size() + sizeof(Value);
        if (i->first != j->first || !equal(i->second, j->second, work)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

// `cap` limits the whole of `out`, including what it held before the call. On false, `out` is left
// with partial text. `quote_strings` matters only for the outermost value: items inside arrays and
// maps are always quoted, so the text of `["a"]` keeps its quotes.
bool append(std::string& out, const Value& v, std::size_t cap, bool quote_strings) {
  switch (v.type()) {
    case Type::unit:
      out += "()";
      break;
    case Type::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Type::integer:
      out += std::to_string(v.as_int());
      break;
    case Type::floating:
      out += format_float(v.as_float());
      break;
    case Type::character:
      if (quote_strings) {
        append_quoted(out, utf8(v.as_char()), '\'');
      } else {
        append_utf8(out, v.as_char());
      }
      break;
    case Type::string:
      // Checked before copying, so an oversized string is never appended. The min keeps the
      // subtraction from wrapping: with a cap of 10 and 12 bytes written, the room left is 0.
      // Quotes and escapes are not counted here; the test at the end catches them.
      if (v.as_string().size() > cap - std::min(cap, out.size())) return false;
      if (quote_strings) {
        append_quoted(out, v.as_string(), '"');
      } else {
        out += v.as_string();
      }
      break;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        if (!append(out, item, cap, true)) return false;
      }
      out += ']';
      break;
    }
    case Type::map: {
      out += "#{";
      bool first = true;
      for (const auto& [key, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Keys that would not read back as a name are quoted: `#{a: 1, "b c": 2}`.
        if (is_identifier(key)) {
          out += key;
        } else {
          append_quoted(out, key, '"');
        }
        out += ": ";
        if (!append(out, item, cap, true)) return false;
        if (out.size() > cap) return false;
      }
      out += '}';
      break;
    }
  }
  return out.size() <= cap;
}

}  // namespace

bool append_text(std::string& out, const Value& v, std::size_t cap) {
  return append(out, v, cap, false);
}

bool append_literal(std::string& out, const Value& v, std::size_t cap) {
  return append(out, v, cap, true);
}

}  // namespace detail

Value Value::boolean(bool b) noexcept {
  Value v;
  v.type_ = Type::boolean;
  v.b_ = b;
  return v;
}

Value Value::integer(std::int64_t i) noexcept {
  Value v;
  v.type_ = Type::integer;
  v.i_ = i;
  return v;
}

Value Value::floating(double f) noexcept {
  Value v;
  v.type_ = Type::floating;
  v.f_ = f;
  return v;
}

Value Value::character(char32_t c) noexcept {
  Value v;
  v.type_ = Type::character;
  v.c_ = c;
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.rep_ = new StringRep(std::move(text), false);
  // Set only after the allocation: if `new` throws, `v` is still unit and its destructor does not
  // touch `rep_`. array() and map() keep the same order.
  v.type_ = Type::string;
  return v;
}

Value Value::array(Array items) {
  // Has to be taken before `items` is moved into the storage.
  const std::uint32_t depth = detail::depth_of(items);
  Value v;
  v.rep_ = new ArrayRep(std::move(items));
  v.rep_->depth = depth;
  v.type_ = Type::array;
  return v;
}

Value Value::map(Map members) {
  const std::uint32_t depth = detail::depth_of(members);
  Value v;
  v.rep_ = new MapRep(std::move(members));
  v.rep_->depth = depth;
  v.type_ = Type::map;
  return v;
}

std::string_view Value::type_name() const {
  return detail::type_name(type_);
}

const std::string& Value::as_string() const {
  return static_cast<const StringRep*>(rep_)->text;
}
const Array& Value::as_array() const {
  return static_cast<const ArrayRep*>(rep_)->items;
}
const Map& Value::as_map() const {
  return static_cast<const MapRep*>(rep_)->members;
}

// With npos as the cap nothing is refused, so the result can be ignored.
std::string Value::to_text() const {
  std::string out;
  (void)detail::append_text(out, *this, std::string::npos);
  return out;
}

std::string Value::to_literal() const {
  std::string out;
  (void)detail::append_literal(out, *this, std::string::npos);
  return out;
}

Program::~Program() {
  // The syntax trees go first: their literals hold Values that point to the constants, and
  // releasing a Value reads the `immortal` flag in that storage.
  main.reset();
  functions.clear();
  while (!constants_.empty()) {
    // Frees from the newest to the oldest. A constant array is made after the constants inside it,
    // and destroying it releases those elements, so their storage must still exist.
    detail::destroy(constants_.back().first, constants_.back().second);
    constants_.pop_back();
  }
}

void Program::reserve_constant() {
  // Room first, so that the storage made next is never lost to a failing push.
  if (constants_.size() == constants_.capacity()) constants_.reserve(constants_.size() * 2 + 8);
}

// `constants_` owns the storage; the Value returned, like its copies, only points to it and leaves
// the count alone. Evaluations on several threads can therefore share it without writing to it.
Value Program::constant(std::string text) {
  reserve_constant();
  auto* rep = new StringRep(std::move(text), true);
  constants_.emplace_back(Type::string, rep);
  return detail::ValueAccess::literal(Type::string, rep);
}

Value Program::constant(Array items) {
  reserve_constant();
  const std::uint32_t depth = detail::depth_of(items);
  auto* rep = new ArrayRep(std::move(items), true);
  rep->depth = depth;
  constants_.emplace_back(Type::array, rep);
  return detail::ValueAccess::literal(Type::array, rep);
}

Value Program::constant(Map members) {
  reserve_constant();
  const std::uint32_t depth = detail::depth_of(members);
  auto* rep = new MapRep(std::move(members), true);
  rep->depth = depth;
  constants_.emplace_back(Type::map, rep);
  return detail::ValueAccess::literal(Type::map, rep);
}

bool operator==(const Value& a, const Value& b) {
  std::uint64_t work = 0;
  return detail::equal(a, b, work);
}

}  // namespace respondo::script
