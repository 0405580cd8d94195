// The built-in functions. Each takes its arguments evaluated; push, pop and remove change the
// variable (or property, or element) their first argument names.
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "engine/lib/fd_io.hpp"
#include "engine/script/interpreter.hpp"
#include "engine/script/text.hpp"
#include "engine/script/value_ops.hpp"

namespace respondo::script::detail {

namespace {

// One row per Builtin: name, id, least and greatest argument count. No count may exceed three, the
// size of tmp_ and args_ in Builtins. An id without a row would get the row of print from
// builtin_info.
constexpr BuiltinInfo builtins[] = {
    {"print", Builtin::print, 1, 1},
    {"type_of", Builtin::type_of, 1, 1},
    {"to_string", Builtin::to_string, 1, 1},
    {"to_int", Builtin::to_int, 1, 1},
    {"to_float", Builtin::to_float, 1, 1},
    {"parse_int", Builtin::parse_int, 1, 1},
    {"parse_float", Builtin::parse_float, 1, 1},
    {"len", Builtin::len, 1, 1},
    {"contains", Builtin::contains, 2, 2},
    {"starts_with", Builtin::starts_with, 2, 2},
    {"ends_with", Builtin::ends_with, 2, 2},
    {"index_of", Builtin::index_of, 2, 2},
    {"sub_string", Builtin::sub_string, 3, 3},
    {"to_upper", Builtin::to_upper, 1, 1},
    {"to_lower", Builtin::to_lower, 1, 1},
    {"trim", Builtin::trim, 1, 1},
    {"split", Builtin::split, 2, 2},
    {"replace", Builtin::replace, 3, 3},
    {"push", Builtin::push, 2, 2},
    {"pop", Builtin::pop, 1, 1},
    {"join", Builtin::join, 2, 2},
    {"keys", Builtin::keys, 1, 1},
    {"values", Builtin::values, 1, 1},
    {"remove", Builtin::remove, 2, 2},
    {"exit", Builtin::exit, 0, 1},
    {"is_def_var", Builtin::is_def_var, 1, 1},
};

// Names of the types, as immortal strings: `type_of` allocates nothing.
const Value& type_name_value(Type t) {
  // The order must match the numeric values of Type, counted from 0, because the return below uses
  // them as an index. The array is static since the values keep pointers into it.
  static const StringRep reps[] = {
      StringRep(std::string(type_name(Type::unit)), true),
      StringRep(std::string(type_name(Type::boolean)), true),
      StringRep(std::string(type_name(Type::integer)), true),
      StringRep(std::string(type_name(Type::floating)), true),
      StringRep(std::string(type_name(Type::character)), true),
      StringRep(std::string(type_name(Type::string)), true),
      StringRep(std::string(type_name(Type::array)), true),
      StringRep(std::string(type_name(Type::map)), true),
  };
  static const Value values[] = {
      ValueAccess::literal(&reps[0]), ValueAccess::literal(&reps[1]),
      ValueAccess::literal(&reps[2]), ValueAccess::literal(&reps[3]),
      ValueAccess::literal(&reps[4]), ValueAccess::literal(&reps[5]),
      ValueAccess::literal(&reps[6]), ValueAccess::literal(&reps[7]),
  };
  return values[static_cast<int>(t)];
}

locale_t utf8_locale() {
  // Made once, on the first call, and kept from then on. It is handed to the _l functions
  // directly, so the locale of the process stays as it is. newlocale gives 0 when it fails, which
  // change_case tests for.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// ASCII letters move by 32 without needing a locale: 'a' (97) becomes 'A' (65). Other characters
// are mapped one to one, so a mapping that would need two characters is not made.
char32_t change_case(char32_t c, bool upper) {
  if (c < 0x80) {
    if (upper && c >= 'a' && c <= 'z') return c - 32;
    if (!upper && c >= 'A' && c <= 'Z') return c + 32;
    return c;
  }
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(0)) return c;
  const wint_t w = static_cast<wint_t>(c);
  const auto r = static_cast<char32_t>(upper ? towupper_l(w, locale) : towlower_l(w, locale));
  // A result that is not a scalar value has no UTF-8 form, so the character stays unchanged.
  return is_scalar(r) ? r : c;
}

// ASCII white space only. The bytes of a multi-byte UTF-8 character are all 0x80 or above, so
// testing single bytes cannot cut one apart.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Runs one built-in call. run() evaluates the arguments into args_ and dispatches to a method,
// which returns out_ (through give) or a lasting constant such as unit_value. Errors are recorded
// in the context and also yield unit_value, so only c_.failed() tells an error from an ordinary
// ().
class Builtins {
 public:
  Builtins(const Call& call, Ctx& c, Value& out) : call_(call), c_(c), out_(out) {}

  const Value& run() {
    const BuiltinInfo& info = builtin_info(call_.builtin);
    // Must come before any argument is evaluated: tmp_ and args_ have room for three, and a call
    // with the wrong count may carry more. The message reads "takes 1 argument, not 2" or, for
    // exit, "takes 0 or 1 arguments, not 2".
    if (!call_.arity_known) {
      const std::string takes =
          info.min_args == info.max_args
              ? std::to_string(info.min_args)
              : std::to_string(info.min_args) + " or " + std::to_string(info.max_args);
      return fail(ticked(info.name) + " takes " + takes + " argument" + (takes == "1" ? "" : "s") +
                  ", not " + std::to_string(call_.args.size()));
    }
    // Taken before arguments(), which would fetch the value of the first argument and lose the
    // place that has to change.
    if (call_.first_is_place) return in_place();
    if (!arguments()) return unit_value;
    // For `x?.f(y)` with x being (), arguments() stopped after the receiver, so y was not
    // evaluated and args_[1] is still null. No method below may run in that state.
    if (call_.optional && argc_ > 0 && args_[0]->is_unit()) return unit_value;
    switch (call_.builtin) {
      case Builtin::print:
        return print();
      case Builtin::type_of:
        return type_name_value(arg(0).type());
      case Builtin::to_string:
        return to_string();
      case Builtin::to_int:
        return to_int();
      case Builtin::to_float:
        return to_float();
      case Builtin::parse_int:
        return parse_int();
      case Builtin::parse_float:
        return parse_float();
      case Builtin::len:
        return len();
      case Builtin::contains:
        return contains_builtin();
      case Builtin::starts_with:
      case Builtin::ends_with:
      case Builtin::index_of:
        return search();
      case Builtin::sub_string:
        return sub_string();
      case Builtin::to_upper:
      case Builtin::to_lower:
        return change_case_of();
      case Builtin::trim:
        return trim();
      case Builtin::split:
        return split();
      case Builtin::replace:
        return replace();
      case Builtin::join:
        return join();
      case Builtin::keys:
      case Builtin::values:
        return keys_or_values();
      case Builtin::push:
      case Builtin::pop:
      case Builtin::remove: {
        // On a value that no variable holds: changes a copy, gives what it would give.
        Value copy = arg(0);
        // change() returns unit_value or out_, never a reference into copy, which dies here.
        return change(copy);
      }
      case Builtin::exit:
        // The exit travels through flow and flow_value; the returned unit_value carries nothing. A
        // plain exit() leaves () as the flow value.
        c_.flow = Flow::exit_script;
        c_.flow_value = argc_ == 0 ? Value() : arg(0);
        return unit_value;
      case Builtin::is_def_var:
        break;
    }
    return fail("internal error: unknown built-in");
  }

 private:
  const Value& arg(std::size_t i) const { return *args_[i]; }
  const std::string& name() const { return call_.name; }

  const Value& fail(std::string message) {
    c_.fail(call_.pos, std::move(message));
    return unit_value;
  }
  const Value& type_error() {
    return fail("`" + name() + "` cannot take " + type_list(args_.data(), argc_));
  }
  // Moves the result into the caller's storage, because tmp_ is gone once the call ends.
  const Value& give(Value v) {
    out_ = std::move(v);
    return out_;
  }
  const Value& give_string(std::string text) {
    // Both checks record their own error, so a refusal only has to hand back unit_value. Methods
    // that build a string end here to have its final size checked and charged.
    if (!c_.check_string(call_.pos, text.size()) || !c_.charge(call_.pos, text.size())) {
      return unit_value;
    }
    return give(Value::string(std::move(text)));
  }

  // Evaluates left to right. args_[i] points at whatever eval returned: tmp_[i], or a variable
  // read by reference without a copy. Returns false only after an error.
  bool arguments() {
    const std::size_t n = call_.args.size();
    for (std::size_t i = 0; i < n; ++i) {
      // In contains(a, pop(a)) the first argument still refers to a when pop is about to change
      // it, so it is copied to tmp_[0] first. Arguments already in their own slot are skipped, and
      // calls without such an argument copy nothing.
      if (call_.args[i]->mutates) {
        // What was read by reference may change: keep copies.
        for (std::size_t k = 0; k < i; ++k) {
          if (args_[k] != &tmp_[k]) {
            tmp_[k] = *args_[k];
            args_[k] = &tmp_[k];
          }
        }
      }
      args_[i] = &eval(*call_.args[i], c_, tmp_[i]);
      // Counts only what has been evaluated, so that type_error lists no null pointer.
      argc_ = i + 1;
      if (c_.failed()) return false;
      if (i == 0 && call_.optional && args_[0]->is_unit()) return true;
    }
    return true;
  }

  // Text of a string or character argument; false if it is neither.
  bool text_arg(std::size_t i, std::string& text) const {
    if (arg(i).type() == Type::string) {
      text = arg(i).as_string();
      return true;
    }
    if (arg(i).type() == Type::character) {
      text = utf8(arg(i).as_char());
      return true;
    }
    return false;
  }

  const Value& print() {
    std::string text;
    if (!append_text(text, arg(0), c_.limits.max_string_bytes)) {
      // The text outgrew the limit and was abandoned, so its full size is unknown; one byte over
      // the limit is passed to get the usual error recorded.
      c_.check_string(call_.pos, c_.limits.max_string_bytes + 1);
      return unit_value;
    }
    // Charged before writing, so a refused charge prints nothing.
    if (!c_.charge(call_.pos, text.size())) return unit_value;
    text += '\n';
    write_all(STDOUT_FILENO, text);  // one write: lines of concurrent prints stay whole
    return unit_value;
  }

  const Value& to_string() {
    if (arg(0).type() == Type::string) return give(arg(0));
    std::string text;
    if (!append_text(text, arg(0), c_.limits.max_string_bytes)) {
      c_.check_string(call_.pos, c_.limits.max_string_bytes + 1);
      return unit_value;
    }
    return give_string(std::move(text));
  }

  const Value& to_int() {
    const Value& v = arg(0);
    switch (v.type()) {
      case Type::integer:
        return give(v);
      case Type::character:
        return give(Value::integer(static_cast<std::int64_t>(v.as_char())));
      case Type::floating: {
        const double f = std::trunc(v.as_float());
        // Truncation comes first, so 2.9 gives 2 and -2.9 gives -2. The upper test is >= because
        // 2^63 is exact as a double but one more than the largest i64, while -2^63 itself fits.
        // NaN fails every comparison and needs its own test; infinities fall to the range tests.
        if (std::isnan(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
          return fail("`to_int` cannot turn " + format_float(v.as_float()) +
                      " into an `i64`: out of range");
        }
        return give(Value::integer(static_cast<std::int64_t>(f)));
      }
      case Type::string:
        return fail("`to_int` cannot take a `string`; use `parse_int`");
      default:
        return type_error();
    }
  }

  const Value& to_float() {
    const Value& v = arg(0);
    if (v.type() == Type::integer) return give(Value::floating(static_cast<double>(v.as_int())));
    if (v.type() == Type::floating) return give(v);
    if (v.type() == Type::string)
      return fail("`to_float` cannot take a `string`; use `parse_float`");
    return type_error();
  }

  // Quotes a text for an error message. Beyond 60 bytes it is cut and "..." added, so a huge input
  // does not end up whole in the message.
  std::string shown(const std::string& text) const {
    std::string out;
    append_quoted(out, text.size() > 60 ? text.substr(0, 60) + "..." : text, '"');
    return out;
  }

  const Value& parse_int() {
    if (arg(0).type() != Type::string) return type_error();
    const std::string& text = arg(0).as_string();
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes a minus sign but no plus, so one plus is skipped here. "+5" gives 5, while
    // "+-5" and a lone "+" keep their plus and are refused below.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    std::int64_t value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::result_out_of_range) {
      return fail("`parse_int`: " + shown(text) + " does not fit in 64 bits");
    }
    // stop must reach the end: "12x" stops after two characters and is refused, as are an empty
    // text and leading spaces.
    if (ec != std::errc() || stop != end) {
      return fail("`parse_int` cannot read " + shown(text) + " as an integer");
    }
    return give(Value::integer(value));
  }

  const Value& parse_float() {
    if (arg(0).type() != Type::string) return type_error();
    const std::string& text = arg(0).as_string();
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    double value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    // Unreadable text is ruled out before range, so "1e999x" cannot be read, while "1e999" is out
    // of range. This is the reverse of the order in parse_int.
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) || stop != end ||
        begin == end) {
      return fail("`parse_float` cannot read " + shown(text) + " as a number");
    }
    if (ec == std::errc::result_out_of_range) {
      return fail("`parse_float`: " + shown(text) + " is out of the range of 64-bit floats");
    }
    return give(Value::floating(value));
  }

  const Value& len() {
    const Value& v = arg(0);
    switch (v.type()) {
      case Type::string:
        // Counting characters walks the whole string, hence the charge; arrays and maps know their
        // size. The result is in characters, so "é" gives 1, not 2.
        if (!c_.charge(call_.pos, v.as_string().size())) return unit_value;
        return give(Value::integer(static_cast<std::int64_t>(count_chars(v.as_string()))));
      case Type::array:
        return give(Value::integer(static_cast<std::int64_t>(v.as_array().size())));
      case Type::map:
        return give(Value::integer(static_cast<std::int64_t>(v.as_map().size())));
      default:
        return type_error();
    }
  }

  const Value& contains_builtin() {
    bool found = false;
    // A false return means that the search failed with an error, not that nothing was found; the
    // answer itself is in found.
    if (!contains(arg(0), arg(1), found, c_, call_.pos)) return unit_value;
    return give(Value::boolean(found));
  }

  const Value& search() {
    std::string pattern;
    if (arg(0).type() != Type::string || !text_arg(1, pattern)) return type_error();
    const std::string& text = arg(0).as_string();
    if (!c_.charge(call_.pos, text.size())) return unit_value;
    switch (call_.builtin) {
      case Builtin::starts_with:
        return give(Value::boolean(text.compare(0, pattern.size(), pattern) == 0 &&
                                   text.size() >= pattern.size()));
      case Builtin::ends_with:
        // The size test must stand first: with a pattern longer than the text the subtraction
        // would wrap around.
        return give(Value::boolean(
            text.size() >= pattern.size() &&
            text.compare(text.size() - pattern.size(), pattern.size(), pattern) == 0));
      default: {
        // find works in bytes and scripts count in characters, so the part before the match is
        // counted. For "a" in "éa" the byte offset is 2 and the result 1.
        const std::size_t at = text.find(pattern);
        if (at == std::string::npos) return give(Value::integer(-1));
        return give(Value::integer(
            static_cast<std::int64_t>(count_chars(std::string_view(text).substr(0, at)))));
      }
    }
  }

  const Value& sub_string() {
    if (arg(0).type() != Type::string || arg(1).type() != Type::integer ||
        arg(2).type() != Type::integer) {
      return type_error();
    }
    const std::string& text = arg(0).as_string();
    if (!c_.charge(call_.pos, text.size())) return unit_value;
    const auto length = static_cast<std::int64_t>(count_chars(text));
    std::int64_t start = arg(1).as_int();
    const std::int64_t count = arg(2).as_int();
    // A negative start counts from the end. For sub_string("héllo", -4, 2) the length is 5, start
    // becomes 1 and take is 2; from is byte 1 and to is byte 4, which gives "él". A start equal to
    // the length is allowed and gives an empty string.
    if (start < 0) start += length;
    if (start < 0 || start > length) {
      return fail("`sub_string`: start " + std::to_string(arg(1).as_int()) +
                  " is out of range for a string of " + std::to_string(length) + " characters");
    }
    if (count < 0) return fail("`sub_string`: the count must not be negative");
    // Compared with what is left rather than by adding start and count, which could overflow for a
    // huge count.
    const std::int64_t take = std::min(count, length - start);
    const std::size_t from = char_offset(text, static_cast<std::size_t>(start));
    const std::size_t to =
        from + char_offset(std::string_view(text).substr(from), static_cast<std::size_t>(take));
    return give_string(text.substr(from, to - from));
  }

  const Value& change_case_of() {
    if (arg(0).type() != Type::string) return type_error();
    const std::string& text = arg(0).as_string();
    const bool upper = call_.builtin == Builtin::to_upper;
    std::string out;
    // Only a first guess: a changed character may need a different number of bytes, and a byte
    // that starts no valid sequence becomes U+FFFD, which takes three.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      append_utf8(out, change_case(decode_utf8(text, i), upper));
    }
    return give_string(std::move(out));
  }

  const Value& trim() {
    if (arg(0).type() != Type::string) return type_error();
    const std::string& text = arg(0).as_string();
    std::size_t begin = 0;
    // For a text of white space alone begin runs up to end, the second loop does nothing, and the
    // result is empty.
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return give_string(text.substr(begin, end - begin));
  }

  const Value& split() {
    std::string sep;
    if (arg(0).type() != Type::string || !text_arg(1, sep)) return type_error();
    const std::string& text = arg(0).as_string();
    if (!c_.charge(call_.pos, text.size())) return unit_value;
    Array parts;
    // Checks and charges each part before it is stored, so splitting a large text stops at the
    // first part that goes over a limit.
    auto add = [&](std::string part) {
      if (!c_.check_elements(call_.pos, parts.size() + 1) ||
          !c_.charge(call_.pos, sizeof(Value) + part.size())) {
        return false;
      }
      parts.push_back(Value::string(std::move(part)));
      return true;
    };
    // An empty separator splits into characters; decode_utf8 is called only to move i past one. An
    // empty text then gives an empty array, whereas with a real separator it gives one empty
    // string.
    if (sep.empty()) {
      for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        decode_utf8(text, i);
        if (!add(text.substr(from, i - from))) return unit_value;
      }
    } else {
      std::size_t from = 0;
      while (true) {
        const std::size_t at = text.find(sep, from);
        // Neighbouring separators give empty parts: "a,,b" split at "," is "a", "", "b". The part
        // after the last separator is added before the loop ends.
        if (!add(text.substr(from, at == std::string::npos ? std::string::npos : at - from))) {
          return unit_value;
        }
        if (at == std::string::npos) break;
        from = at + sep.size();
      }
    }
    return give(Value::array(std::move(parts)));
  }

  const Value& replace() {
    std::string from;
    std::string to;
    if (arg(0).type() != Type::string || !text_arg(1, from) || !text_arg(2, to)) {
      return type_error();
    }
    // An empty text would match at every position without moving start forward, so the loop would
    // not end.
    if (from.empty()) return fail("`replace` needs a non-empty text to replace");
    const std::string& text = arg(0).as_string();
    if (!c_.charge(call_.pos, text.size())) return unit_value;
    std::string out;
    std::size_t start = 0;
    while (true) {
      const std::size_t at = text.find(from, start);
      const std::size_t stop = at == std::string::npos ? text.size() : at;
      if (!c_.check_string(call_.pos, out.size() + (stop - start) + to.size())) {
        return unit_value;
      }
      out.append(text, start, stop - start);
      if (at == std::string::npos) break;
      out += to;
      // The search goes on behind the match in the source text, so inserted text is not searched
      // again. Replacing "aa" by "b" in "aaa" gives "ba".
      start = at + from.size();
    }
    return give_string(std::move(out));
  }

  const Value& join() {
    std::string sep;
    if (arg(0).type() != Type::array || !text_arg(1, sep)) return type_error();
    std::string out;
    const std::size_t cap = c_.limits.max_string_bytes;
    bool first = true;
    for (const Value& item : arg(0).as_array()) {
      if (!first) out += sep;
      first = false;
      // The separator was added without a check, so the size is tested before the item is
      // appended; append_text keeps to the same cap.
      if (out.size() > cap || !append_text(out, item, cap)) {
        c_.check_string(call_.pos, cap + 1);
        return unit_value;
      }
    }
    return give_string(std::move(out));
  }

  const Value& keys_or_values() {
    if (arg(0).type() != Type::map) return type_error();
    const Map& members = arg(0).as_map();
    // The charge comes before the array is built. Keys become new strings, so their bytes count as
    // well.
    std::uint64_t size = members.size() * sizeof(Value);
    if (call_.builtin == Builtin::keys) {
      for (const auto& [key, v] : members) size += key.size();
    }
    if (!c_.charge(call_.pos, size)) return unit_value;
    Array items;
    items.reserve(members.size());
    // Both built-ins walk the map in the same order, so keys(m)[i] belongs to values(m)[i] as long
    // as m is unchanged.
    for (const auto& [key, v] : members) {
      items.push_back(call_.builtin == Builtin::keys ? Value::string(key) : v);
    }
    return give(Value::array(std::move(items)));
  }

  // push, pop and remove on the place the first argument names.
  const Value& in_place() {
    Value extra;
    if (call_.args.size() > 1) {
      Value tmp;
      const Value& v = eval(*call_.args[1], c_, tmp);
      if (c_.failed()) return unit_value;
      // A copy, since v may refer to the very variable about to change: push(a, a) must add what a
      // was before.
      extra = v;
    }
    std::vector<Value> keys;
    // Evaluating the second argument or an index may itself change variables, so all of that is
    // finished before resolve_place yields pointers into them.
    if (!place_keys(*call_.args[0], c_, keys)) return unit_value;
    std::vector<Value*> containers;
    Value* target = resolve_place(*call_.args[0], c_, false, keys, &containers);
    if (c_.failed()) return unit_value;
    if (target == nullptr) {
      if (call_.optional) return unit_value;
      // No place was found, so the error message lists () as the type of the first argument.
      args_ = {&unit_value, &extra, nullptr};
      argc_ = call_.args.size();
      return type_error();
    }
    if (call_.optional && target->is_unit()) return unit_value;
    args_ = {target, &extra, nullptr};
    argc_ = call_.args.size();
    const Value& r = change(*target, &extra);
    if (!c_.failed()) {
      // Runs from the innermost container outwards, since each depth builds on the one below. With
      // containers p and q, q is updated from the target first, then p from q. After an error
      // nothing changed, so it is skipped.
      for (std::size_t k = containers.size(); k-- > 0;) {
        ValueAccess::update_depth(*containers[k],
                                  k + 1 < containers.size() ? *containers[k + 1] : *target);
      }
    }
    return r;
  }

  // Shared by in_place, where target is the stored value itself, and by run(), where it is a copy.
  // Each case does its checks and charges before it takes mutable storage, so a refused call
  // leaves target as it was.
  const Value& change(Value& target, const Value* extra = nullptr) {
    if (extra == nullptr && call_.args.size() > 1) extra = &arg(1);
    switch (call_.builtin) {
      case Builtin::push: {
        if (target.type() != Type::array) return type_error();
        if (!c_.check_elements(call_.pos, target.as_array().size() + 1) ||
            !c_.check_depth(call_.pos, extra->depth() + 1) || !charge_copy(target)) {
          return unit_value;
        }
        ValueAccess::mutable_array(target).push_back(*extra);
        ValueAccess::update_depth(target, *extra);
        return unit_value;
      }
      case Builtin::pop: {
        if (target.type() != Type::array) return type_error();
        // Popping an empty array gives () and is no error; testing it here also avoids paying for
        // a copy.
        if (target.as_array().empty()) return unit_value;
        if (!charge_copy(target)) return unit_value;
        Array& items = ValueAccess::mutable_array(target);
        Value last = std::move(items.back());
        items.pop_back();
        return give(std::move(last));
      }
      default: {  // remove
        if (target.type() != Type::map || extra->type() != Type::string) return type_error();
        // A missing key gives () without copying shared storage, and guarantees that the find
        // below succeeds.
        if (target.as_map().count(extra->as_string()) == 0) return unit_value;
        if (!charge_copy(target)) return unit_value;
        Map& members = ValueAccess::mutable_map(target);
        // Looked up only after mutable_map, which may have replaced shared storage by a copy; an
        // iterator taken earlier would point into the old map.
        const auto found = members.find(extra->as_string());
        Value removed = std::move(found->second);
        members.erase(found);
        return give(std::move(removed));
      }
    }
  }

  // Changing shared storage copies it first.
  bool charge_copy(const Value& v) {
    // Unshared storage is changed in place and costs nothing. Otherwise the charge grows with the
    // size: a shared map of 10 members costs 640. Callers must have made sure that v is an array
    // or a map.
    if (!ValueAccess::is_shared(v)) return true;
    const std::size_t n =
        v.type() == Type::array ? v.as_array().size() * sizeof(Value) : v.as_map().size() * 64;
    return c_.charge(call_.pos, n);
  }

  const Call& call_;
  Ctx& c_;
  Value& out_;
  Value tmp_[3];
  // Entries may point into tmp_ of this same object, so a copied Builtins would refer to the
  // original's slots.
  std::array<const Value*, 3> args_{};  // built-ins take at most three
  std::size_t argc_ = 0;
};

}  // namespace

const BuiltinInfo* find_builtin(std::string_view name) {
  for (const BuiltinInfo& b : builtins) {
    if (b.name == name) return &b;
  }
  // Null tells the caller that the name is not a built-in.
  return nullptr;
}

const BuiltinInfo& builtin_info(Builtin id) {
  for (const BuiltinInfo& b : builtins) {
    if (b.id == id) return b;
  }
  return builtins[0];
}

const Value& call_builtin(const Call& call, Ctx& ctx, Value& out) {
  // The Builtins object dies with this statement, so run() must not return a reference into its
  // tmp_; the result lives in out or in a constant.
  return Builtins(call, ctx, out).run();
}

}  // namespace respondo::script::detail
