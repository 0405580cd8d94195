// The validator walks the schema and the instance together. Regular expressions are RE2's: a
// description's `pattern` runs against client input, and RE2 matches in linear time, so no
// pattern can be made to backtrack for minutes on a crafted string.
#include "engine/jsonschema/validator.hpp"

#include <re2/re2.h>

#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

namespace respondo::jsonschema {

using nlohmann::json;
using namespace std::string_view_literals;

namespace {

// Counts steps through the schema, not levels of the instance: a `$ref` and an allOf branch each
// add one while staying on the same value. That is what ends a `$ref` cycle. Depths 0 to 200 are
// checked, and 201 is reported as a failure.
constexpr int max_depth = 200;

std::string number_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A float with no fractional part counts as an integer, so 1.0 passes `type: integer` and 1.5 does
// not. The library answers true from is_number_integer for unsigned values too.
bool is_integer_value(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Each case returns true unless the name is exactly the known one, so a misspelling such as
// "strnig" restricts nothing, just like the default branch. The size test comes first as the
// cheapest way to rule a name out.
bool type_matches(std::string_view type, const json& value) {
  // By first letter and size: this runs for nearly every value checked.
  switch (type.empty() ? '\0' : type.front()) {
    case 's':
      return type.size() != 6 || type != "string"sv || value.is_string();
    case 'i':
      return type.size() != 7 || type != "integer"sv || is_integer_value(value);
    case 'n':
      if (type.size() == 6 && type == "number"sv) return value.is_number();
      if (type.size() == 4 && type == "null"sv) return value.is_null();
      return true;
    case 'b':
      return type.size() != 7 || type != "boolean"sv || value.is_boolean();
    case 'o':
      return type.size() != 6 || type != "object"sv || value.is_object();
    case 'a':
      return type.size() != 5 || type != "array"sv || value.is_array();
    default:
      return true;  // an unknown type name restricts nothing
  }
}

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, leaving one count for each
// sequence: "é" is the two bytes C3 A9 and counts as 1. String lengths in a schema are in
// characters, so text.size() would be too large for non-ASCII text.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string short_dump(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// The length test makes this usable at any offset: a range that runs past the end is simply not
// digits.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Does no checking of its own, so digits() must have accepted the same range first. The callers
// pass two or four digits, which cannot overflow an int.
int number_at(std::string_view text, std::size_t at, std::size_t count) {
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

bool is_date(std::string_view t) {
  // The size test has to stay first, since the fixed positions read after it rely on exactly ten
  // characters.
  if (t.size() != 10 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2)) {
    return false;
  }
  const int year = number_at(t, 0, 4), month = number_at(t, 5, 2), day = number_at(t, 8, 2);
  // The month must be checked before the table lookup below, which uses month - 1 as its index.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The bool adds one day to February in a leap year: 2024-02-29 is allowed since 29 <= 28 + 1,
  // while 1900-02-29 is not, because 1900 divides by 100 but not by 400.
  return day <= days[month - 1] + (month == 2 && leap);
}

// RFC 3339: date "T" time with seconds, optional fraction, and "Z" or an offset.
bool is_date_time(std::string_view t) {
  // Nineteen characters reach the end of the seconds and the zone needs at least one more, so a
  // minimum of 20 makes t[19] readable below.
  if (t.size() < 20 || !is_date(t.substr(0, 10)) || (t[10] != 'T' && t[10] != 't')) return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) {
    return false;
  }
  // Second 60 is let through for leap seconds, at any hour and minute.
  if (number_at(t, 11, 2) > 23 || number_at(t, 14, 2) > 59 || number_at(t, 17, 2) > 60) {
    return false;
  }
  std::size_t at = 19;
  if (t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
    if (at == start) return false;
  }
  // The fraction may have used up the rest of the text. This keeps the reads of t[at] below in
  // range and refuses a time without a zone.
  if (at == t.size()) return false;
  if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return true;
  if (t[at] != '+' && t[at] != '-') return false;
  // A numeric offset is exactly six characters, sign included, such as "+05:30", and must end the
  // text. The size comparison comes first, so t[at + 3] is in range.
  return at + 6 == t.size() && digits(t, at + 1, 2) && t[at + 3] == ':' && digits(t, at + 4, 2) &&
         number_at(t, at + 1, 2) <= 23 && number_at(t, at + 4, 2) <= 59;
}

// A check of shape only: one "@" with something on both sides, no spaces or control characters,
// and no empty label in the domain. A domain without a dot passes, so "a@b" is accepted, and so
// are non-ASCII bytes.
bool is_email(std::string_view t) {
  const auto at = t.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= t.size()) return false;
  if (t.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // Not empty, because at + 1 was shown to be below the size; front() and back() depend on that.
  const std::string_view domain = t.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.' &&
         domain.find("..") == std::string_view::npos;
}

// Hyphens at 8, 13, 18 and 23 split the hex digits into groups of 8-4-4-4-12. Either letter case
// is accepted, and the version and variant digits are not looked at.
bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// An absolute URI: a scheme (a letter, then letters, digits, "+", "-", "."), ":", and no
// spaces or control characters.
bool is_uri(std::string_view t) {
  // A text without a colon has no scheme, so a relative reference such as "/pets/1" does not pass.
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = t[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

// A "%" that is not followed by two hex digits is copied as it stands instead of failing. The two
// isxdigit tests also ensure that stoi always has a number to read and does not throw. The result
// is raw bytes, so it need not be valid UTF-8.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Orders items by the values pointed at, which lets the uniqueItems check keep a set of pointers
// instead of copies. The library compares integers and floats by value, so 1 and 1.0 count as the
// same item.
struct JsonLess {
  bool operator()(const json* a, const json* b) const { return *a < *b; }
};

}  // namespace

// Escapes one member name for a JSON Pointer: "a/b~c" becomes "a~1b~0c". Going through the name
// once matters, because replacing "/" first and "~" second would escape the new "~" again.
std::string pointer_segment(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// A format not named here accepts every text, so a schema may use its own format names without
// refusing values.
bool format_matches(std::string_view format, std::string_view text) {
  if (format == "date-time") return is_date_time(text);
  if (format == "date") return is_date(text);
  if (format == "email") return is_email(text);
  if (format == "uuid") return is_uuid(text);
  if (format == "uri") return is_uri(text);
  return true;
}

struct Validator::Impl {
  // Held by reference, with both root tables keyed by addresses inside it. The document must
  // outlive this object and must not be changed or moved while it is in use.
  const json& root;
  Options options;
  // Every `pattern` and `$ref` of the root, compiled and resolved once: read without a lock by
  // every request. By the address of the text, which the root keeps in place.
  std::unordered_map<const void*, std::unique_ptr<RE2>> root_patterns;
  // A null target marks a reference that leads nowhere. It is kept so that the answer is known
  // without walking the pointer again.
  std::unordered_map<const void*, const json*> root_refs;
  // Those of schemas outside the root, as they are met.
  mutable std::shared_mutex mutex;
  // Keyed by text and not by address, since a schema outside the root may be freed and its address
  // used again for another one. Entries are never removed, so pointers handed out stay good for
  // the life of this object.
  mutable std::unordered_map<std::string, std::unique_ptr<RE2>> patterns;
  mutable std::unordered_map<std::string, const json*> refs;

  // Indexing runs in the constructor body, after all the members exist, and nothing writes to the
  // root tables later. This is what allows reading them without the lock.
  Impl(const json& r, Options o) : root(r), options(o) { index(root, 0); }

  // Returns null for a pattern RE2 rejects, and callers store that null like any other result, so
  // a bad pattern is compiled once and not on each request. Logging is off because the failure is
  // handled here.
  static std::unique_ptr<RE2> compile(const std::string& text) {
    RE2::Options re_options;
    re_options.set_log_errors(false);
    auto compiled = std::make_unique<RE2>(text, re_options);
    if (!compiled->ok()) compiled.reset();
    return compiled;
  }

  // Visits every object and array of the document, whether or not it is a schema, so a string
  // under "pattern" in example data is compiled too; the entry is then just not used. Anything
  // below the depth limit is left out of the tables and goes through the locked caches instead.
  void index(const json& value, int depth) {
    if (depth > 512) return;
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (key == "pattern" && it->is_string()) {
          root_patterns.emplace(&*it, compile(it->get_ref<const std::string&>()));
        } else if (key == "$ref" && it->is_string()) {
          root_refs.emplace(&*it, walk_pointer(it->get_ref<const std::string&>()));
        } else if (key == "patternProperties" && it->is_object()) {
          for (auto p = it->begin(); p != it->end(); ++p) {
            // For patternProperties the regular expression is the member name, so the address of
            // the key is the index here. check_object passes the address of the same key when it
            // looks the pattern up.
            root_patterns.emplace(&p.key(), compile(p.key()));
          }
        }
        if (it->is_structured()) index(*it, depth + 1);
      }
    } else if (value.is_array()) {
      for (const auto& item : value) {
        if (item.is_structured()) index(item, depth + 1);
      }
    }
  }

  // null when RE2 cannot take the pattern (lookaround, back references): it then restricts
  // nothing rather than refusing every client.
  const RE2* pattern(const void* place, const std::string& text) const {
    if (auto it = root_patterns.find(place); it != root_patterns.end()) return it->second.get();
    {
      // Readers share this lock, and its scope ends before compiling: a shared_mutex cannot be
      // upgraded, so taking the unique lock below while still holding it would deadlock.
      std::shared_lock lock(mutex);
      if (auto it = patterns.find(text); it != patterns.end()) return it->second.get();
    }
    // Compiled outside the lock so that a slow pattern does not hold up other threads. Two threads
    // may compile the same text; emplace keeps the first entry and drops the second, and both get
    // the pointer that is stored.
    auto compiled = compile(text);
    std::unique_lock lock(mutex);
    auto [it, added] = patterns.emplace(text, std::move(compiled));
    return it->second.get();
  }

  // The value must be a string, which callers check first, as get_ref throws on any other type. A
  // reference outside the root is resolved by its text, but still against the root.
  const json* ref_target(const json& ref) const {
    if (auto it = root_refs.find(&ref); it != root_refs.end()) return it->second;
    return resolve(ref.get_ref<const std::string&>());
  }

  // Follows a reference of the form "#/a/b" from the root and returns null if a step is missing.
  // "#" alone is the root itself; a reference to another document or to a named anchor gives null.
  // It takes no lock and does not use the caches, so index() can call it during construction.
  const json* walk_pointer(std::string_view ref) const {
    if (ref.empty() || ref.front() != '#') return nullptr;
    // Percent escapes are undone on the whole text, before it is split at "/". The "~" escapes are
    // undone after the split, so that "#/paths/~1pets" gives the segments "paths" and "/pets".
    const std::string pointer = percent_decoded(ref.substr(1));
    if (pointer.empty()) return &root;
    if (pointer.front() != '/') return nullptr;
    // Walked by hand: json_pointer throws on a missing member and on "-".
    const json* at = &root;
    std::size_t start = 1;
    while (at) {
      const auto end = pointer.find('/', start);
      const std::string segment =
          pointer.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string name;
      // Both escapes are decoded in one pass from the left, so "~01" gives "~1" and not "/". Two
      // replacements in a row could decode the same characters twice.
      for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '~' && i + 1 < segment.size() && segment[i + 1] == '0') {
          name += '~';
          ++i;
        } else if (segment[i] == '~' && i + 1 < segment.size() && segment[i + 1] == '1') {
          name += '/';
          ++i;
        } else {
          name += segment[i];
        }
      }
      if (at->is_object()) {
        auto it = at->find(name);
        at = it == at->end() ? nullptr : &*it;
      } else if (at->is_array() && !name.empty() &&
                 name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10 &&
                 std::stoul(name) < at->size()) {
        // The tests above allow only one to nine digits, so stoul neither throws nor overflows,
        // and the index is known to be below the array's size.
        at = &(*at)[std::stoul(name)];
      } else {
        at = nullptr;
      }
      // With no further "/", this was the last segment and `at` is the target. The test must come
      // before `start` is moved, as adding one to npos would wrap to 0 and begin the pointer
      // again.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return at;
  }

  // A miss is cached as well as a hit. The pointer is walked between the two locks; if two threads
  // do so at once, both find the same node and the second emplace changes nothing.
  const json* resolve(std::string_view ref) const {
    const std::string key(ref);
    {
      std::shared_lock lock(mutex);
      if (auto it = refs.find(key); it != refs.end()) return it->second;
    }
    const json* found = walk_pointer(ref);
    std::unique_lock lock(mutex);
    refs.emplace(key, found);
    return found;
  }
};

namespace {

// The keywords of one schema object, found in one pass over its members.
struct Keys {
  // These point into the schema object and are null for an absent keyword. Nothing is said about
  // the type of the value: `minimum` may point at a string, so each user checks the type before
  // reading.
  const json *ref = nullptr, *type = nullptr, *enum_ = nullptr, *const_ = nullptr,
             *nullable = nullptr;
  const json *minimum = nullptr, *maximum = nullptr, *exclusive_minimum = nullptr,
             *exclusive_maximum = nullptr, *multiple_of = nullptr;
  const json *min_length = nullptr, *max_length = nullptr, *pattern = nullptr, *format = nullptr;
  const json *min_items = nullptr, *max_items = nullptr, *unique_items = nullptr,
             *prefix_items = nullptr, *items = nullptr, *additional_items = nullptr;
  const json *required = nullptr, *min_properties = nullptr, *max_properties = nullptr,
             *properties = nullptr, *pattern_properties = nullptr, *additional_properties = nullptr;
  const json *all_of = nullptr, *any_of = nullptr, *one_of = nullptr, *not_ = nullptr;

  // One pass with a switch on the name's length replaces some thirty lookups per schema, and a
  // member is compared only with keywords of its own size. A new keyword must be added under the
  // case of its exact length, or it will never be found.
  explicit Keys(const json& schema) {
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string_view k = it.key();  // compared by size first
      const json* v = &*it;
      // Members of a length without a case, and names that match no keyword, are ignored.
      switch (k.size()) {
        case 3:
          if (k == "not"sv) not_ = v;
          break;
        case 4:
          if (k == "$ref"sv)
            ref = v;
          else if (k == "type"sv)
            type = v;
          else if (k == "enum"sv)
            enum_ = v;
          break;
        case 5:
          if (k == "const"sv)
            const_ = v;
          else if (k == "items"sv)
            items = v;
          else if (k == "allOf"sv)
            all_of = v;
          else if (k == "anyOf"sv)
            any_of = v;
          else if (k == "oneOf"sv)
            one_of = v;
          break;
        case 6:
          if (k == "format"sv) format = v;
          break;
        case 7:
          if (k == "minimum"sv)
            minimum = v;
          else if (k == "maximum"sv)
            maximum = v;
          else if (k == "pattern"sv)
            pattern = v;
          break;
        case 8:
          if (k == "nullable"sv)
            nullable = v;
          else if (k == "minItems"sv)
            min_items = v;
          else if (k == "maxItems"sv)
            max_items = v;
          else if (k == "required"sv)
            required = v;
          break;
        case 9:
          if (k == "minLength"sv)
            min_length = v;
          else if (k == "maxLength"sv)
            max_length = v;
          break;
        case 10:
          if (k == "multipleOf"sv)
            multiple_of = v;
          else if (k == "properties"sv)
            properties = v;
          break;
        case 11:
          if (k == "uniqueItems"sv)
            unique_items = v;
          else if (k == "prefixItems"sv)
            prefix_items = v;
          break;
        case 13:
          if (k == "minProperties"sv)
            min_properties = v;
          else if (k == "maxProperties"sv)
            max_properties = v;
          break;
        case 15:
          if (k == "additionalItems"sv) additional_items = v;
          break;
        case 16:
          if (k == "exclusiveMinimum"sv)
            exclusive_minimum = v;
          else if (k == "exclusiveMaximum"sv)
            exclusive_maximum = v;
          break;
        case 17:
          if (k == "patternProperties"sv) pattern_properties = v;
          break;
        case 20:
          if (k == "additionalProperties"sv) additional_properties = v;
          break;
        default:
          break;
      }
    }
  }
};

// Where the walk is in the instance; the pointer text is made only for a failure.
struct Place {
  // Links to the caller's Place on the stack, one for each level of the instance, so going down a
  // level allocates nothing. A Place must not be kept after the call that made it returns.
  const Place* parent = nullptr;
  const std::string* key = nullptr;  // null: an array index
  std::size_t index = 0;
  const std::string* base = nullptr;  // the root's

  // Builds the pointer from the root down by recursion: with base "/body", key "items" and then
  // index 2 it gives "/body/items/2". Only the root has no parent, and only there is `base` used.
  std::string text() const {
    if (!parent) return base ? *base : std::string();
    std::string out = parent->text();
    out += '/';
    out += key ? pointer_segment(*key) : std::to_string(index);
    return out;
  }
  // For a required property that is absent: there is no member in the instance whose key a Place
  // could point to.
  std::string child_text(const std::string& name) const {
    return text() + "/" + pointer_segment(name);
  }
};

// Guards the later get<std::size_t>() calls: a negative limit would wrap to a huge number. A null
// pointer or a limit of the wrong type makes the keyword restrict nothing.
bool is_count(const json* value) {
  return value && value->is_number_integer() && value->get<std::int64_t>() >= 0;
}

// One walk over one instance. check() calls itself through the array, object and combination
// methods, and they share the failure list and the quiet counter, so a Walk belongs to a single
// validate() call and a single thread.
class Walk {
 public:
  Walk(const Validator::Impl& impl, std::vector<Failure>& out, Direction direction)
      : impl_(impl), out_(out), direction_(direction) {}

  // Whether the instance passed; failures are added to the list unless quiet.
  bool check(const json& schema, const json& value, const Place& at, int depth) {
    // `true` and `false` are whole schemas: one accepts every value and the other none. This is
    // how `items: false` refuses the items after the prefix.
    if (schema.is_boolean()) {
      if (schema.get<bool>()) return true;
      return fail(at, "is not allowed");
    }
    if (!schema.is_object()) return true;
    if (depth > max_depth) return fail(at, "the schema nests too deep to check");
    const Keys k(schema);
    bool ok = true;
    if (k.ref && k.ref->is_string()) {
      const json* target = impl_.ref_target(*k.ref);
      if (!target) return fail(at, "refers to " + k.ref->get<std::string>() + ", which is missing");
      // The target applies to the same value, so the place stays and only the depth grows. With
      // openapi30 set, the keywords beside `$ref` are ignored; otherwise they are checked as well,
      // in addition to the target.
      ok = check(*target, value, at, depth + 1);
      if (impl_.options.openapi30) return ok;
    }
    if (full()) return ok;
    // With openapi30 and `nullable: true`, a null skips both the type and the enum test, so the
    // enum need not list null itself.
    const bool null_allowed = value.is_null() && nullable(k);
    // `&=` is used on purpose here and below: unlike `&&` it still runs the right side after a
    // failure, so one pass reports every broken keyword and not just the first.
    ok &= check_type(k, value, at, null_allowed);
    if (k.enum_ && k.enum_->is_array()) {
      bool any = false;
      for (const auto& option : *k.enum_) any = any || option == value;
      if (!any && !null_allowed) ok &= fail(at, "must be one of " + short_dump(*k.enum_));
    }
    if (k.const_ && *k.const_ != value) ok &= fail(at, "must be " + short_dump(*k.const_));
    if (value.is_number()) ok &= check_number(k, value, at);
    if (value.is_string()) ok &= check_string(k, value.get_ref<const std::string&>(), at);
    if (value.is_array()) ok &= check_array(k, value, at, depth);
    if (value.is_object()) ok &= check_object(k, value, at, depth);
    ok &= check_combinations(k, value, at, depth);
    return ok;
  }

 private:
  bool full() const { return out_.size() >= impl_.options.max_failures; }

  // Always returns false, so callers can record and return in one step. The pointer text is built
  // only when the failure will really be added, which keeps the quiet trials of anyOf and oneOf
  // cheap.
  bool fail(const Place& at, std::string message) {
    if (quiet_ == 0 && !full()) out_.push_back({at.text(), std::move(message)});
    return false;
  }
  bool fail(std::string at, std::string message) {
    if (quiet_ == 0 && !full()) out_.push_back({std::move(at), std::move(message)});
    return false;
  }

  bool nullable(const Keys& k) const {
    return impl_.options.openapi30 && k.nullable && k.nullable->is_boolean() &&
           k.nullable->get<bool>();
  }

  bool check_type(const Keys& k, const json& value, const Place& at, bool null_allowed) {
    if (!k.type || null_allowed) return true;
    if (k.type->is_string()) {
      const auto& name = k.type->get_ref<const std::string&>();
      if (type_matches(name, value)) return true;
      return fail(at, "must be of type " + name);
    }
    if (!k.type->is_array()) return true;
    std::string names;
    // One matching name is enough. Entries that are not strings are skipped, and a list without
    // any string restricts nothing; otherwise the message joins the names, as in "must be of type
    // string or null".
    for (const auto& t : *k.type) {
      if (!t.is_string()) continue;
      if (type_matches(t.get_ref<const std::string&>(), value)) return true;
      names += (names.empty() ? "" : " or ") + t.get<std::string>();
    }
    return names.empty() || fail(at, "must be of type " + names);
  }

  bool check_number(const Keys& k, const json& value, const Place& at) {
    bool ok = true;
    const double x = value.get<double>();
    // Covers both spellings of an exclusive bound. With `minimum: 5` and `exclusiveMinimum: true`,
    // 5 fails with "must be > 5"; with `exclusiveMinimum: 5` alone, the second test gives the same
    // result. A boolean `ex` without `b` has no limit to act on and does nothing.
    const auto bound = [&](const json* b, const json* ex, bool lower) {
      if (b && b->is_number()) {
        const bool exclusive = ex && ex->is_boolean() && ex->get<bool>();
        const double limit = b->get<double>();
        const bool passed =
            lower ? (exclusive ? x > limit : x >= limit) : (exclusive ? x < limit : x <= limit);
        if (!passed) {
          ok &= fail(at, std::string("must be ") + (lower ? ">" : "<") + (exclusive ? "" : "=") +
                             " " + number_text(*b));
        }
      }
      // 3.1: the exclusive bound is a number of its own.
      if (ex && ex->is_number()) {
        const double limit = ex->get<double>();
        if (!(lower ? x > limit : x < limit)) {
          ok &= fail(at, std::string("must be ") + (lower ? "> " : "< ") + number_text(*ex));
        }
      }
    };
    bound(k.minimum, k.exclusive_minimum, true);
    bound(k.maximum, k.exclusive_maximum, false);
    if (k.multiple_of && k.multiple_of->is_number()) {
      const json& m = *k.multiple_of;
      const double divisor = m.get<double>();
      bool multiple = true;
      // A divisor of zero or less is ignored, which also keeps the division below away from zero.
      if (divisor > 0) {
        if (value.is_number_integer() && m.is_number_integer()) {
          const auto d = m.get<std::int64_t>();
          multiple = d == 0 || value.get<std::int64_t>() % d == 0;
        } else {
          // Decimal fractions are seldom exact in binary: 0.3 / 0.1 gives 2.9999999999999996, so
          // the quotient only has to be within a small relative distance of a whole number. 0.35 /
          // 0.1 is about 3.5 and fails. A quotient that overflows to infinity is not a multiple.
          const double q = x / divisor;
          multiple = std::isfinite(q) &&
                     std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
        }
      }
      if (!multiple) ok &= fail(at, "must be a multiple of " + number_text(m));
    }
    return ok;
  }

  bool check_string(const Keys& k, const std::string& text, const Place& at) {
    bool ok = true;
    if (is_count(k.min_length) && code_points(text) < k.min_length->get<std::size_t>()) {
      ok &= fail(at, "must have at least " + number_text(*k.min_length) + " characters");
    }
    if (is_count(k.max_length) && code_points(text) > k.max_length->get<std::size_t>()) {
      ok &= fail(at, "must have at most " + number_text(*k.max_length) + " characters");
    }
    if (k.pattern && k.pattern->is_string()) {
      const auto& source = k.pattern->get_ref<const std::string&>();
      const RE2* re = impl_.pattern(k.pattern, source);
      // PartialMatch looks for the pattern anywhere in the text, as JSON Schema wants, so "b"
      // matches "abc". A schema that means the whole string has to write ^ and $.
      if (re && !RE2::PartialMatch(text, *re)) ok &= fail(at, "must match the pattern " + source);
    }
    if (k.format && k.format->is_string()) {
      const auto& format = k.format->get_ref<const std::string&>();
      if (!format_matches(format, text)) ok &= fail(at, "must be a valid " + format);
    }
    return ok;
  }

  bool check_array(const Keys& k, const json& value, const Place& at, int depth) {
    bool ok = true;
    if (is_count(k.min_items) && value.size() < k.min_items->get<std::size_t>()) {
      ok &= fail(at, "must have at least " + number_text(*k.min_items) + " items");
    }
    if (is_count(k.max_items) && value.size() > k.max_items->get<std::size_t>()) {
      ok &= fail(at, "must have at most " + number_text(*k.max_items) + " items");
    }
    if (k.unique_items && k.unique_items->is_boolean() && k.unique_items->get<bool>()) {
      std::set<const json*, JsonLess> seen;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // insert() reports false when an equal item is already in the set. Only the first repeat
        // is reported: for [1, 2, 1] the message names item 2, counted from 0.
        if (!seen.insert(&value[i]).second) {
          ok &= fail(at,
                     "must not hold duplicate items (item " + std::to_string(i) + " is a repeat)");
          break;
        }
      }
    }
    // The first items by position (prefixItems, or an `items` list of older drafts), then the
    // rest by `items` or `additionalItems`.
    const json* prefix = k.prefix_items && k.prefix_items->is_array() ? k.prefix_items : nullptr;
    const json* rest = nullptr;
    if (k.items) {
      if (k.items->is_array()) {
        // A list under `items` takes the place of prefixItems, and only then does additionalItems
        // matter. When `items` is a single schema it covers everything after the prefix, or all
        // items if there is none.
        prefix = k.items;
        rest = k.additional_items;
      } else {
        rest = k.items;
      }
    }
    if (!prefix && !rest) return ok;
    // Stops once the list is full, as further failures would be dropped anyway. Items past the
    // prefix with no `rest` schema are accepted.
    for (std::size_t n = 0; n < value.size() && !full(); ++n) {
      const Place item_at{&at, nullptr, n, nullptr};
      if (prefix && n < prefix->size()) {
        ok &= check((*prefix)[n], value[n], item_at, depth + 1);
      } else if (rest) {
        ok &= check(*rest, value[n], item_at, depth + 1);
      }
    }
    return ok;
  }

  bool check_object(const Keys& k, const json& value, const Place& at, int depth) {
    bool ok = true;
    if (k.required && k.required->is_array()) {
      for (const auto& name : *k.required) {
        if (!name.is_string()) continue;
        const auto& text = name.get_ref<const std::string&>();
        // `excused` runs only for a property that is absent, so a readOnly property that a request
        // does send is still checked like any other.
        if (!value.contains(text) && !excused(k, text)) {
          ok &= fail(at.child_text(text), "is required");
        }
      }
    }
    if (is_count(k.min_properties) && value.size() < k.min_properties->get<std::size_t>()) {
      ok &= fail(at, "must have at least " + number_text(*k.min_properties) + " properties");
    }
    if (is_count(k.max_properties) && value.size() > k.max_properties->get<std::size_t>()) {
      ok &= fail(at, "must have at most " + number_text(*k.max_properties) + " properties");
    }
    const json* properties = k.properties && k.properties->is_object() ? k.properties : nullptr;
    const json* patterns =
        k.pattern_properties && k.pattern_properties->is_object() ? k.pattern_properties : nullptr;
    const json* additional = k.additional_properties;
    if (!properties && !patterns && !additional) return ok;
    // Both objects keep their members in key order: the described ones are found in one walk
    // over the two.
    auto p = properties ? properties->begin() : json::const_iterator();
    // `p` only moves forward, so the cost is the sum of both sizes. With properties a and c and an
    // instance holding b and c: at b, `p` passes a and stops at c, so b is not described; at c the
    // names meet and the value is checked.
    for (auto it = value.begin(); it != value.end() && !full(); ++it) {
      const Place item_at{&at, &it.key(), 0, nullptr};
      bool described = false;
      if (properties) {
        while (p != properties->end() && p.key() < it.key()) ++p;
        if (p != properties->end() && p.key() == it.key()) {
          described = true;
          ok &= check(*p, it.value(), item_at, depth + 1);
        }
      }
      if (patterns) {
        // Every pattern is tried, even after a match and even for a name found in `properties`:
        // the value must satisfy all the schemas that apply to its name.
        for (auto p = patterns->begin(); p != patterns->end(); ++p) {
          const RE2* re = impl_.pattern(&p.key(), p.key());
          if (re && RE2::PartialMatch(it.key(), *re)) {
            described = true;
            ok &= check(p.value(), it.value(), item_at, depth + 1);
          }
        }
      }
      // additionalProperties covers only names that neither `properties` nor a pattern described.
      // A value of `true` needs no branch, since it restricts nothing.
      if (!described && additional) {
        if (additional->is_boolean() && !additional->get<bool>()) {
          ok &= fail(item_at, "is not allowed");
        } else if (additional->is_object()) {
          ok &= check(*additional, it.value(), item_at, depth + 1);
        }
      }
    }
    return ok;
  }

  // Whether a sub-schema passes, without adding its failures.
  bool passes(const json& schema, const json& value, const Place& at, int depth) {
    // A counter and not a flag, because trials nest: when a `not` inside an anyOf branch finishes,
    // the outer trial must remain quiet.
    ++quiet_;
    const bool ok = check(schema, value, at, depth);
    --quiet_;
    return ok;
  }

  bool check_combinations(const Keys& k, const json& value, const Place& at, int depth) {
    bool ok = true;
    if (k.all_of && k.all_of->is_array()) {
      // The allOf branches are checked openly, so their own failures reach the list. The other
      // combinations try branches quietly and add a single message of their own.
      for (const auto& sub : *k.all_of) ok &= check(sub, value, at, depth + 1);
    }
    if (k.any_of && k.any_of->is_array()) {
      bool matched = false;
      for (const auto& sub : *k.any_of) {
        if (passes(sub, value, at, depth + 1)) {
          matched = true;
          break;
        }
      }
      if (!matched) ok &= fail(at, "must match at least one schema of anyOf");
    }
    if (k.one_of && k.one_of->is_array()) {
      std::size_t matched = 0;
      // All branches are tried, unlike anyOf which stops at the first match, because a second
      // match is also a failure and the count goes into the message.
      for (const auto& sub : *k.one_of) matched += passes(sub, value, at, depth + 1);
      if (matched != 1) {
        ok &= fail(
            at, "must match exactly one schema of oneOf (matches " + std::to_string(matched) + ")");
      }
    }
    if (k.not_ && passes(*k.not_, value, at, depth + 1)) {
      ok &= fail(at, "must not match the schema of not");
    }
    return ok;
  }

  // Whether a required property may be absent in this direction.
  bool excused(const Keys& k, const std::string& name) const {
    // With Direction::any nothing is excused. A required name that `properties` does not describe
    // has no flag to read and stays required.
    if (direction_ == Direction::any || !k.properties || !k.properties->is_object()) return false;
    auto p = k.properties->find(name);
    if (p == k.properties->end()) return false;
    const json* property = &*p;
    // A property is often just a `$ref` to a shared schema that carries the flag, so one reference
    // is followed. A target that is itself a `$ref` is not followed further.
    if (auto ref = property->find("$ref"); ref != property->end() && ref->is_string()) {
      if (const json* target = impl_.ref_target(*ref)) property = target;
    }
    if (!property->is_object()) return false;
    // A readOnly property may be missing from a request and a writeOnly one from a response; the
    // flag for the other direction excuses nothing.
    const char* flag = direction_ == Direction::request ? "readOnly" : "writeOnly";
    auto f = property->find(flag);
    return f != property->end() && f->is_boolean() && f->get<bool>();
  }

  const Validator::Impl& impl_;
  std::vector<Failure>& out_;
  Direction direction_;
  // Above zero while inside passes(); fail() then returns false without adding to the list.
  int quiet_ = 0;
};

}  // namespace

// The schema is indexed here, once, and is referred to and not copied, so the caller has to keep
// `root` alive as long as the validator.
Validator::Validator(const json& root, Options options)
    : impl_(std::make_unique<Impl>(root, options)) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// delete it. Moving hands over the pointer only, so the Impl and its tables stay at the same
// address; a moved-from validator has no Impl and must not be used for checking.
Validator::~Validator() = default;
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;

// Each call has its own list and Walk and shares only the Impl, whose later writes are under its
// mutex, so several threads may validate at once. `schema` may lie outside the root, but its
// references are still looked up in the root. `base` is put in front of every reported path.
std::vector<Failure> Validator::validate(const json& schema, const json& instance,
                                         const std::string& base, Direction direction) const {
  std::vector<Failure> failures;
  const Place root{nullptr, nullptr, 0, &base};
  Walk(*impl_, failures, direction).check(schema, instance, root, 0);
  return failures;
}

// The result points into the root document and is owned by it; null means the reference leads
// nowhere.
const json* Validator::resolve(std::string_view ref) const {
  return impl_->resolve(ref);
}

}  // namespace respondo::jsonschema
