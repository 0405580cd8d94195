/*
 * Builds a mock answer to an operation from its description. choose_answer picks a response by the
 * Prefer code or the lowest 2xx, fills in its declared headers, picks a media type by Accept, and
 * takes the body from a written example or, failing that, from Generator. Randomness comes from
 * one 64-bit seed mixed with hashes of the operation, status and header name, so equal input gives
 * equal output. That holds as long as the order of the random draws is kept. Pointers to
 * responses, media and schemas point into the description, which must outlive the call.
 */
#include "engine/openapi/answer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace respondo::openapi {
namespace {

using nlohmann::json;

// Changes ASCII letters alone and ignores the locale, which is enough for header names and media
// types; other bytes pass through.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  // For blank text begin is npos, and substr would throw std::out_of_range.
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// The value of one preference of a Prefer header ("code=404, example=ok"), or nothing.
std::optional<std::string> preference(std::string_view prefer, std::string_view name) {
  // Takes the first item whose name matches, so a repeated preference keeps its first value. The
  // item's name is lowered and then compared with name, which must therefore be given in lower
  // case. From code=404; example="ok", the name example gives ok without its quotes.
  std::size_t start = 0;
  // When no separator is left, end is the size and start becomes size + 1, which ends the loop.
  while (start <= prefer.size()) {
    auto end = prefer.find_first_of(",;", start);
    if (end == std::string_view::npos) end = prefer.size();
    const std::string item = trim(prefer.substr(start, end - start));
    if (const auto eq = item.find('='); eq != std::string::npos) {
      if (lower(trim(item.substr(0, eq))) == name) {
        std::string value = trim(item.substr(eq + 1));
        // The size test keeps a lone quote, which is both front and back, from being cut to a
        // negative length.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return value;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A small deterministic generator (splitmix64).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Steps the state by a fixed amount and scrambles a copy, so the n-th result depends on the seed
  // and n alone. Unsigned arithmetic wraps by definition, which this relies on.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A number from 0 to n - 1. Zero is answered without a draw, as a remainder by zero is
  // undefined.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t state_;
};

// Xor, then multiply, byte by byte, so the order of the bytes counts. Written out here because
// std::hash may differ between libraries; a change to either constant changes the bodies and
// headers generated for a given seed.
std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// True for a boolean true alone. OpenAPI 3.0 writes exclusiveMinimum as a boolean beside minimum,
// while 3.1 writes it as a number of its own; for a number this gives false, and the callers read
// that form separately.
bool flag(const json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

// Bounds far inside 64 bits, so that their difference and casts stay defined.
double clamped(double x) {
  return std::isfinite(x) ? std::clamp(x, -1e15, 1e15) : 0.0;
}

// Walks a schema recursively and makes one value. value() looks for something ready-made and hands
// the rest to typed(), whose object() and array() call value() again one level deeper. The random
// state and the spent budget are shared by the whole walk, so reordering the visits changes the
// results.
class Generator {
 public:
  Generator(const Description& d, std::uint64_t seed) : d_(d), random_(seed) {}

  json value(const json& schema_in, int depth) {
    // Self-referring schemas end, and a large description's answers stay small: past the budget
    // only what is required is made.
    if (depth > 24 || spent_ > 4 * budget) return nullptr;
    ++spent_;
    // A reference that leads nowhere, or a schema that is no object, such as the true of 3.1,
    // gives null.
    const json* schema = d_.deref(schema_in);
    if (!schema || !schema->is_object()) return nullptr;
    const json& s = *schema;
    // From here the order is the rule: what the author of the description wrote (example, first of
    // examples, const, enum, default) comes before anything made up, and composition comes before
    // the plain type.
    if (auto e = s.find("example"); e != s.end()) return *e;
    if (auto e = s.find("examples"); e != s.end() && e->is_array() && !e->empty()) {
      return (*e)[0];
    }
    if (auto c = s.find("const"); c != s.end()) return *c;
    if (auto e = s.find("enum"); e != s.end() && e->is_array() && !e->empty()) {
      return (*e)[random_.below(e->size())];
    }
    if (auto e = s.find("default"); e != s.end()) return *e;
    // The parts are made one by one and merged, later keys replacing earlier ones: parts giving
    // {"id": 7} and {"name": "echo"} become one object with both.
    if (auto all = s.find("allOf"); all != s.end() && all->is_array()) {
      json merged = nullptr;
      for (const auto& part : *all) {
        json piece = value(part, depth + 1);
        if (merged.is_object() && piece.is_object()) {
          merged.update(piece);
        } else if (!piece.is_null()) {
          merged = std::move(piece);
        }
      }
      // Properties written beside allOf are made last and win over the same keys from the parts.
      // Without them the merged parts are the answer.
      if (!s.contains("properties")) return merged;
      json own = object(s, depth);
      if (!merged.is_object()) return own;
      merged.update(own);
      return merged;
    }
    for (const char* key : {"oneOf", "anyOf"}) {
      if (auto options = s.find(key);
          options != s.end() && options->is_array() && !options->empty()) {
        // The first alternative is taken without a draw, so the answer keeps the same shape
        // whatever the seed.
        return value((*options)[0], depth + 1);
      }
    }
    return typed(s, type_of(s), depth);
  }

 private:
  // The type to generate: ["null", "integer"] gives integer, and a list with nothing but null
  // gives null. Without a type it is told from the keywords: properties means object, items means
  // array, and the rest becomes a string.
  static std::string type_of(const json& s) {
    if (auto t = s.find("type"); t != s.end()) {
      if (t->is_string()) return *t;
      if (t->is_array()) {
        // 3.1 type lists: the first that is not null.
        for (const auto& name : *t) {
          if (name.is_string() && name != "null") return name;
        }
        return "null";
      }
    }
    if (s.contains("properties") || s.contains("additionalProperties")) return "object";
    if (s.contains("items")) return "array";
    return "string";
  }

  json typed(const json& s, const std::string& type, int depth) {
    if (type == "object") return object(s, depth);
    if (type == "array") return array(s, depth);
    if (type == "integer") return integer(s);
    if (type == "number") return number(s);
    if (type == "boolean") return random_.below(2) == 1;
    if (type == "null") return nullptr;
    // An unknown type name also ends here and is answered with a string.
    return string(s);
  }

  json object(const json& s, int depth) {
    json out = json::object();
    auto properties = s.find("properties");
    if (properties == s.end() || !properties->is_object()) return out;
    std::vector<std::string> required;
    if (auto r = s.find("required"); r != s.end() && r->is_array()) {
      for (const auto& name : *r) {
        if (name.is_string()) required.push_back(name);
      }
    }
    // nlohmann::json keeps object keys sorted, so the draws fall in the same order however the
    // description lists its properties.
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      const bool needed = std::find(required.begin(), required.end(), it.key()) != required.end();
      // Deep or self-referring schemas: past a depth only what is required.
      if ((depth > 6 || spent_ > budget) && !needed) continue;
      // Reached by required properties alone, since the others were skipped above. They get null
      // in place of a deeper value, which ends a schema that requires itself while its key stays
      // present.
      if (depth > 12) {
        out[it.key()] = nullptr;
        continue;
      }
      out[it.key()] = value(it.value(), depth + 1);
    }
    return out;
  }

  json array(const json& s, int depth) {
    // One to three items unless the schema says otherwise. minItems counts up to 50, and a larger
    // maxItems does not raise the upper end: minItems 2 with maxItems 10 gives two or three items.
    std::uint64_t low = 1, high = 3;
    if (auto m = s.find("minItems"); m != s.end() && m->is_number_unsigned()) {
      low = std::min<std::uint64_t>(m->get<std::uint64_t>(), 50);
    }
    if (auto m = s.find("maxItems"); m != s.end() && m->is_number_unsigned()) {
      high = std::min<std::uint64_t>(m->get<std::uint64_t>(), std::max<std::uint64_t>(low, 3));
    }
    // minItems 5 alone leaves high at 3, and the unsigned high - low + 1 below would wrap to a
    // huge number. Raised to 5, it gives five items.
    if (high < low) high = low;
    if (depth > 12) return json::array();
    // Deep down or over budget the count falls to its lower end, without a draw.
    const std::uint64_t count =
        depth > 6 || spent_ > budget ? low : low + random_.below(high - low + 1);
    json out = json::array();
    auto items = s.find("items");
    for (std::uint64_t i = 0; i < count; ++i) {
      // Without a usable items schema the elements are the plain text "string".
      out.push_back(items != s.end() && items->is_object() ? value(*items, depth + 1)
                                                           : json("string"));
    }
    return out;
  }

  json integer(const json& s) {
    // The default range is 0 to 1000. A lower bound moves the upper end along, so minimum 5000
    // draws from 5000 to 6000 unless a maximum follows; hence the lower bounds are read first.
    std::int64_t low = 0, high = 1000;
    if (auto m = s.find("minimum"); m != s.end() && m->is_number()) {
      // Rounded up, as the result is whole: minimum 1.2 starts at 2.
      low = static_cast<std::int64_t>(std::ceil(clamped(m->get<double>())));
      if (flag(s, "exclusiveMinimum")) ++low;
      high = std::max(high, low + 1000);
    }
    if (auto m = s.find("exclusiveMinimum"); m != s.end() && m->is_number()) {
      // The next whole number above the bound: both 1 and 1.5 give 2. Rounding up before adding
      // one would skip 2 for 1.5.
      low = static_cast<std::int64_t>(std::floor(clamped(m->get<double>()))) + 1;
      high = std::max(high, low + 1000);
    }
    if (auto m = s.find("maximum"); m != s.end() && m->is_number()) {
      high = static_cast<std::int64_t>(std::floor(clamped(m->get<double>())));
      if (flag(s, "exclusiveMaximum")) --high;
    }
    if (auto m = s.find("exclusiveMaximum"); m != s.end() && m->is_number()) {
      // The mirror image: 5 gives 4, and 5.5 gives 5.
      high = static_cast<std::int64_t>(std::ceil(clamped(m->get<double>()))) - 1;
    }
    if (high < low) high = low;
    // The + 1 makes both ends reachable: 3 to 7 is a width of 4, and below(5) adds 0 to 4.
    std::int64_t v =
        low + static_cast<std::int64_t>(random_.below(static_cast<std::uint64_t>(high - low) + 1));
    if (auto m = s.find("multipleOf");
        m != s.end() && m->is_number_integer() && m->get<std::int64_t>() > 0) {
      const std::int64_t step = m->get<std::int64_t>();
      // Integer division drops the remainder, so 17 with a step of 5 becomes 15. That can fall
      // under the lower bound: 12 with a minimum of 12 becomes 10, and the next line lifts it to
      // 15.
      v = v / step * step;
      if (v < low) v += step;
    }
    return v;
  }

  // Works like integer() but keeps track of whether an end is open, since a fraction has no next
  // value to step to.
  json number(const json& s) {
    double low = 0, high = 1000;
    bool low_open = false, high_open = false;
    if (auto m = s.find("minimum"); m != s.end() && m->is_number()) {
      low = clamped(m->get<double>());
      low_open = flag(s, "exclusiveMinimum");
      high = std::max(high, low + 1000);
    }
    if (auto m = s.find("exclusiveMinimum"); m != s.end() && m->is_number()) {
      low = clamped(m->get<double>());
      low_open = true;
      high = std::max(high, low + 1000);
    }
    if (auto m = s.find("maximum"); m != s.end() && m->is_number()) {
      high = clamped(m->get<double>());
      high_open = flag(s, "exclusiveMaximum");
    }
    if (auto m = s.find("exclusiveMaximum"); m != s.end() && m->is_number()) {
      high = clamped(m->get<double>());
      high_open = true;
    }
    if (high < low) high = low;
    // A point strictly inside an open bound: steps of a thousandth of the range, never its ends.
    const std::uint64_t first = low_open ? 1 : 0, last = high_open ? 999 : 1000;
    const double v =
        low + (high - low) * static_cast<double>(first + random_.below(last - first + 1)) / 1000.0;
    // Two decimals read better, but rounding can land on an open end. With a minimum of 0 and an
    // exclusive maximum of 1, a draw of 999 gives 0.999, which rounds to 1.00 and is refused, so
    // 0.999 itself is returned.
    const double rounded = std::round(v * 100) / 100;
    const bool inside = (low_open ? rounded > low : rounded >= low) &&
                        (high_open ? rounded < high : rounded <= high);
    return inside ? rounded : v;
  }

  json string(const json& s) {
    auto f = s.find("format");
    const std::string format = f != s.end() && f->is_string() ? f->get<std::string>() : "";
    // Drawn before the format is looked at, so a string takes one draw, and a uuid a second one
    // for its other half.
    const std::uint64_t n = random_.next();
    std::string text;
    // The longest text written here is a uuid, 36 characters and the closing zero.
    char hex[40];
    if (format == "date-time") {
      // Month, day, hour and minute are cut from one number by successive divisions. Days stop at
      // 28 so that they exist in any month. For n = 1000: month 1000 % 12 + 1 = 5, day 83 % 28 + 1
      // = 28, hour 2, minute 0, so 2024-05-28T02:00:00Z.
      std::snprintf(hex, sizeof hex, "2024-%02u-%02uT%02u:%02u:00Z", unsigned(n % 12 + 1),
                    unsigned(n / 12 % 28 + 1), unsigned(n / 400 % 24), unsigned(n / 9600 % 60));
      text = hex;
    } else if (format == "date") {
      std::snprintf(hex, sizeof hex, "2024-%02u-%02u", unsigned(n % 12 + 1),
                    unsigned(n / 12 % 28 + 1));
      text = hex;
    } else if (format == "email") {
      text = "user" + std::to_string(n % 1000) + "@example.com";
    } else if (format == "uuid") {
      const std::uint64_t m = random_.next();
      // The fixed 4 is the version digit of a random UUID. Setting 0x8000 over 14 random bits
      // makes the fourth group start with 8, 9, a or b, the variant that validators expect.
      std::snprintf(hex, sizeof hex, "%08x-%04x-4%03x-%04x-%012llx", unsigned(n >> 32),
                    unsigned(n >> 16 & 0xffff), unsigned(n & 0xfff),
                    unsigned(0x8000 | (m >> 48 & 0x3fff)),
                    static_cast<unsigned long long>(m & 0xffffffffffffull));
      text = hex;
    } else if (format == "uri" || format == "url") {
      text = "https://example.com/" + std::to_string(n % 1000);
    } else {
      static const char* const words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
      text = words[n % 6];
    }
    if (auto m = s.find("minLength"); m != s.end() && m->is_number_unsigned()) {
      // The cap keeps a huge minLength from filling memory. Short text is padded: echo with
      // minLength 6 becomes echoxx.
      const auto length = std::min<std::uint64_t>(m->get<std::uint64_t>(), 10'000);
      while (text.size() < length) text += 'x';
    }
    if (auto m = s.find("maxLength"); m != s.end() && m->is_number_unsigned()) {
      // Runs after the padding, so maxLength wins when the two contradict each other.
      if (text.size() > m->get<std::uint64_t>()) text.resize(m->get<std::uint64_t>());
    }
    return text;
  }

  // Counted in calls of value(). Past 2000, optional properties are left out and arrays shrink to
  // their lower count; past 8000, value() returns null at once.
  static constexpr std::size_t budget = 2000;

  const Description& d_;
  Random random_;
  std::size_t spent_ = 0;
};

// The status code a key of `responses` stands for, and its rank among keys: exact codes first,
// then "2XX" ranges, then "default".
std::optional<unsigned> code_of(const std::string& key) {
  // The digits are checked first, so stoul cannot throw. Keys such as "default" or an extension
  // name give nothing.
  if (key.size() == 3 && std::isdigit(static_cast<unsigned char>(key[0])) &&
      std::isdigit(static_cast<unsigned char>(key[1])) &&
      std::isdigit(static_cast<unsigned char>(key[2]))) {
    return static_cast<unsigned>(std::stoul(key));
  }
  if (key.size() == 3 && std::isdigit(static_cast<unsigned char>(key[0])) &&
      (key[1] == 'X' || key[1] == 'x') && (key[2] == 'X' || key[2] == 'x')) {
    return static_cast<unsigned>(key[0] - '0') * 100;
  }
  return std::nullopt;
}

// The chosen content key as the description spells it, and its entry. The entry points into the
// description; it is null when no content was offered.
struct MediaPick {
  std::string type;
  const json* media = nullptr;
};

// The media type of the content by Accept (its order and q values); among equals JSON first.
MediaPick pick_media(const json& content, std::string_view accept) {
  std::vector<std::pair<std::string, const json*>> offered;
  if (!content.is_object()) return {};
  for (auto it = content.begin(); it != content.end(); ++it) offered.emplace_back(it.key(), &*it);
  if (offered.empty()) return {};
  // JSON types move to the front and the rest keep their order, as the sort is stable. This order
  // settles ties within a range and the fallback at the end.
  std::stable_sort(offered.begin(), offered.end(), [](const auto& a, const auto& b) {
    return is_json_media_type(a.first) && !is_json_media_type(b.first);
  });
  struct Range {
    std::string type;
    double q;
  };
  std::vector<Range> ranges;
  std::size_t start = 0;
  while (start < accept.size()) {
    auto end = accept.find(',', start);
    if (end == std::string_view::npos) end = accept.size();
    const std::string item = trim(accept.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    Range range{lower(trim(item.substr(0, item.find(';')))), 1.0};
    // Walks the parameters behind the type: "text/html;level=1;q=0.8" gives the type text/html and
    // 0.8. A q that is no number reads as 0.
    for (auto at = item.find(';'); at != std::string::npos; at = item.find(';', at + 1)) {
      const std::string param = trim(item.substr(at + 1, item.find(';', at + 1) - at - 1));
      if (param.starts_with("q=")) range.q = std::atof(param.c_str() + 2);
    }
    // A weight of 0 means not wanted, so the range is left out.
    if (range.q > 0) ranges.push_back(std::move(range));
  }
  // Stable, so ranges of equal weight keep the order of the header.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.q > b.q; });
  for (const auto& range : ranges) {
    for (const auto& [type, media] : offered) {
      const std::string t = lower(type.substr(0, type.find(';')));
      const bool matches = range.type == "*/*" || range.type == t ||
                           (range.type.ends_with("/*") &&
                            t.starts_with(range.type.substr(0, range.type.size() - 1)));
      if (matches) return {type, media};
    }
  }
  // Nothing matched, or there was no Accept header: the first offer is sent rather than a refusal,
  // which is JSON where JSON is declared.
  return {offered[0].first, offered[0].second};
}

// Some descriptions put a reference to an Example Object where its value belongs: followed.
json example_value(const Description& d, const json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains("$ref")) return value;
  const json* target = d.deref(value);
  // A reference that cannot be followed is sent as it stands.
  if (!target) return value;
  if (target->is_object() && target->contains("value")) return (*target)["value"];
  return *target;
}

// A string goes out bare, without JSON quotes; other values as compact JSON, such as 5 or [1,2].
// Invalid UTF-8 is replaced, since dump would throw on it by default.
std::string header_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool is_json_media_type(std::string_view type) {
  // Parameters and case do not count: "Application/JSON; charset=utf-8" is JSON, and so is
  // "application/problem+json".
  std::string t = lower(type.substr(0, type.find(';')));
  t = trim(t);
  return t == "application/json" || t.ends_with("+json");
}

json generate_value(const Description& d, const json& schema, std::uint64_t seed) {
  // A new Generator for this call, so the budget and the random sequence start afresh and no call
  // affects another.
  return Generator(d, seed).value(schema, 0);
}

const json* declared_response(const Description& d, const Operation& op, unsigned status) {
  auto responses = op.node->find("responses");
  if (responses == op.node->end() || !responses->is_object()) return nullptr;
  // The most specific key wins. For 404 the keys tried are "404", "4XX", "4xx" and "default". The
  // result is also null when the entry is a reference that deref cannot follow.
  const std::string exact = std::to_string(status);
  if (auto it = responses->find(exact); it != responses->end()) return d.deref(*it);
  for (const char* range : {"XX", "xx"}) {
    if (auto it = responses->find(exact.substr(0, 1) + range); it != responses->end()) {
      return d.deref(*it);
    }
  }
  if (auto it = responses->find("default"); it != responses->end()) return d.deref(*it);
  return nullptr;
}

namespace {

// The response an answer takes, and its status: the one Prefer asks for, else the lowest 2xx.
const json* pick_response(const Description& d, const Operation& op, std::string_view prefer,
                          unsigned& status) {
  status = 200;
  const json* response = nullptr;
  if (auto code = preference(prefer, "code")) {
    // Three digits without a leading zero; anything else is ignored as if no code had been asked
    // for.
    if (code->size() == 3 && code->find_first_not_of("0123456789") == std::string::npos &&
        (*code)[0] != '0') {
      status = static_cast<unsigned>(std::stoul(*code));
      response = declared_response(d, op, status);
    }
  }
  // A code that was asked for but not declared keeps its status and gets no response, so 404 is
  // answered bare. The exception is 200, which equals the starting status and goes on to the
  // search.
  if (!response && status == 200) {
    // The lowest 2xx; else the lowest declared code; else default as 200.
    auto responses = op.node->find("responses");
    std::optional<unsigned> best2xx, best_any;
    std::string key2xx, key_any;
    if (responses != op.node->end() && responses->is_object()) {
      for (auto it = responses->begin(); it != responses->end(); ++it) {
        auto code = code_of(it.key());
        if (!code) continue;
        // A range ("2XX") ranks after the exact codes.
        const unsigned rank = *code + (it.key()[1] == 'X' || it.key()[1] == 'x' ? 1000 : 0);
        if (*code >= 200 && *code < 300 && (!best2xx || rank < *best2xx)) {  // 2XX is 200
          best2xx = rank;
          key2xx = it.key();
        }
        if (!best_any || rank < *best_any) {
          best_any = rank;
          key_any = it.key();
        }
      }
      // With "301" and "404" declared and nothing else, 301 is taken. The key stays empty when the
      // object holds neither a code nor a default.
      const std::string key = best2xx                          ? key2xx
                              : responses->contains("default") ? "default"
                                                               : key_any;
      if (!key.empty()) {
        response = d.deref((*responses)[key]);
        // "default" has no code of its own, so the status remains 200.
        if (auto code = code_of(key)) status = *code;
      }
    }
  }
  return response;
}

}  // namespace

// Runs the same choice with an empty Prefer and keeps the status, so the two cannot drift apart.
unsigned default_status(const Description& d, const Operation& op) {
  unsigned status = 200;
  pick_response(d, op, "", status);
  return status;
}

Choice choose_answer(const Description& d, const Operation& op, const AnswerRequest& request) {
  Choice choice;
  const json* response = pick_response(d, op, request.prefer, choice.status);
  if (!response || !response->is_object()) return choice;
  // Mixing in the operation and status gives two operations different bodies for the same request
  // seed.
  const std::uint64_t seed =
      request.seed ^ text_hash(op.method + " " + op.path + " " + std::to_string(choice.status));
  if (auto headers = response->find("headers");
      headers != response->end() && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      // These two depend on the body that is chosen below, so a declared example must not set
      // them.
      if (lower(it.key()) == "content-type" || lower(it.key()) == "content-length") continue;
      const json* header = d.deref(it.value());
      if (!header || !header->is_object()) continue;
      std::optional<json> value;
      // The order is the header's own example, then the first named one that has a value, then its
      // schema. A header with none of these is left out.
      if (auto e = header->find("example"); e != header->end()) value = *e;
      if (!value) {
        if (auto e = header->find("examples");
            e != header->end() && e->is_object() && !e->empty()) {
          const json* first = d.deref(e->begin().value());
          if (first && first->is_object() && first->contains("value")) value = (*first)["value"];
        }
      }
      if (!value) {
        auto schema = header->find("schema");
        if (schema == header->end()) continue;
        // The name is mixed in so that two headers with the same schema get different values.
        value = generate_value(d, *schema, seed ^ text_hash(it.key()));
      }
      choice.headers.emplace_back(it.key(), header_text(*value));
    }
  }
  auto content = response->find("content");
  if (content == response->end() || !content->is_object() || content->empty()) return choice;
  const MediaPick pick = pick_media(*content, request.accept);
  choice.content_type = pick.type;
  const json* media = pick.media && pick.media->is_object() ? pick.media : nullptr;
  std::optional<json> body;
  if (media) {
    if (auto e = media->find("examples"); e != media->end() && e->is_object() && !e->empty()) {
      const json* chosen = nullptr;
      // A name that is not found is no error; the choice goes on as if none had been asked for.
      if (auto name = preference(request.prefer, "example")) {
        if (auto it = e->find(*name); it != e->end()) chosen = d.deref(*it);
      }
      // When both forms are present, the single example is the default and the named ones are used
      // on request.
      if (!chosen && !media->contains("example")) chosen = d.deref(e->begin().value());
      if (chosen && chosen->is_object() && chosen->contains("value")) {
        body = example_value(d, (*chosen)["value"]);
      }
    }
    if (!body) {
      if (auto e = media->find("example"); e != media->end()) body = *e;
    }
    if (!body) {
      if (auto schema = media->find("schema"); schema != media->end()) {
        body = generate_value(d, *schema, seed);
      }
    }
  }
  // The content type is already set, so a media type with neither example nor schema is answered
  // with an empty body.
  if (!body) return choice;
  // For JSON even a string needs its quotes, so echo goes out as "echo"; under text/plain it goes
  // out bare. An object or number is written as JSON under any type.
  if (is_json_media_type(choice.content_type) || !body->is_string()) {
    choice.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    choice.body = body->get<std::string>();
  }
  return choice;
}

}  // namespace respondo::openapi
