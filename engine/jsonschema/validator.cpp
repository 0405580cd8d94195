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

namespace {

constexpr int max_depth = 200;

std::string number_text(const json& value) { return value.dump(); }

bool is_integer_value(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

bool type_matches(std::string_view type, const json& value) {
  if (type == "string") return value.is_string();
  if (type == "integer") return is_integer_value(value);
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  return true;  // an unknown type name restricts nothing
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string short_dump(const json& value) {
  std::string text = value.dump();
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int number_at(std::string_view text, std::size_t at, std::size_t count) {
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

bool is_date(std::string_view t) {
  if (t.size() != 10 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2)) {
    return false;
  }
  const int year = number_at(t, 0, 4), month = number_at(t, 5, 2), day = number_at(t, 8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap);
}

// RFC 3339: date "T" time with seconds, optional fraction, and "Z" or an offset.
bool is_date_time(std::string_view t) {
  if (t.size() < 20 || !is_date(t.substr(0, 10)) || (t[10] != 'T' && t[10] != 't')) return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' ||
      !digits(t, 17, 2)) {
    return false;
  }
  if (number_at(t, 11, 2) > 23 || number_at(t, 14, 2) > 59 || number_at(t, 17, 2) > 60) {
    return false;
  }
  std::size_t at = 19;
  if (t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at == t.size()) return false;
  if ((t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) return true;
  if (t[at] != '+' && t[at] != '-') return false;
  return at + 6 == t.size() && digits(t, at + 1, 2) && t[at + 3] == ':' && digits(t, at + 4, 2) &&
         number_at(t, at + 1, 2) <= 23 && number_at(t, at + 4, 2) <= 59;
}

bool is_email(std::string_view t) {
  const auto at = t.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= t.size()) return false;
  if (t.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string_view domain = t.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.' &&
         domain.find("..") == std::string_view::npos;
}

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

bool is_count(json::const_iterator it, const json& schema) {
  return it != schema.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0;
}

struct JsonLess {
  bool operator()(const json* a, const json* b) const { return *a < *b; }
};

}  // namespace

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

bool format_matches(std::string_view format, std::string_view text) {
  if (format == "date-time") return is_date_time(text);
  if (format == "date") return is_date(text);
  if (format == "email") return is_email(text);
  if (format == "uuid") return is_uuid(text);
  if (format == "uri") return is_uri(text);
  return true;
}

struct Validator::Impl {
  const json& root;
  Options options;
  mutable std::shared_mutex mutex;
  mutable std::unordered_map<std::string, std::unique_ptr<RE2>> patterns;
  mutable std::unordered_map<std::string, const json*> refs;

  Impl(const json& r, Options o) : root(r), options(o) {}

  // null when RE2 cannot take the pattern (lookaround, back references): it then restricts
  // nothing rather than refusing every client.
  const RE2* pattern(const std::string& text) const {
    {
      std::shared_lock lock(mutex);
      if (auto it = patterns.find(text); it != patterns.end()) return it->second.get();
    }
    RE2::Options re_options;
    re_options.set_log_errors(false);
    auto compiled = std::make_unique<RE2>(text, re_options);
    if (!compiled->ok()) compiled.reset();
    std::unique_lock lock(mutex);
    auto [it, added] = patterns.emplace(text, std::move(compiled));
    return it->second.get();
  }

  const json* resolve(std::string_view ref) const {
    if (ref.empty() || ref.front() != '#') return nullptr;
    const std::string key(ref);
    {
      std::shared_lock lock(mutex);
      if (auto it = refs.find(key); it != refs.end()) return it->second;
    }
    const json* found = nullptr;
    const std::string pointer = percent_decoded(ref.substr(1));
    if (pointer.empty()) {
      found = &root;
    } else if (pointer.front() == '/') {
      // Walked by hand: json_pointer throws on a missing member and on "-".
      const json* at = &root;
      std::size_t start = 1;
      while (at) {
        const auto end = pointer.find('/', start);
        std::string segment =
            pointer.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string name;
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
                   name.find_first_not_of("0123456789") == std::string::npos &&
                   name.size() < 10 && std::stoul(name) < at->size()) {
          at = &(*at)[std::stoul(name)];
        } else {
          at = nullptr;
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      found = at;
    }
    std::unique_lock lock(mutex);
    refs.emplace(key, found);
    return found;
  }
};

namespace {

class Walk {
 public:
  Walk(const Validator::Impl& impl, std::vector<Failure>& out, Direction direction)
      : impl_(impl), out_(out), direction_(direction) {}

  // Whether the instance passed; failures are added to the list unless `quiet`.
  bool check(const json& schema, const json& value, const std::string& at, int depth) {
    if (schema.is_boolean()) {
      if (schema.get<bool>()) return true;
      return fail(at, "is not allowed");
    }
    if (!schema.is_object()) return true;
    if (depth > max_depth) return fail(at, "the schema nests too deep to check");
    bool ok = true;
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      const json* target = impl_.resolve(ref->get_ref<const std::string&>());
      if (!target) return fail(at, "refers to " + ref->get<std::string>() + ", which is missing");
      ok = check(*target, value, at, depth + 1);
      if (impl_.options.openapi30) return ok;
    }
    if (full()) return ok;
    ok &= check_type(schema, value, at);
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
      bool any = false;
      for (const auto& option : *e) any = any || option == value;
      if (!any && !(value.is_null() && nullable(schema))) {
        ok &= fail(at, "must be one of " + short_dump(*e));
      }
    }
    if (auto c = schema.find("const"); c != schema.end() && *c != value) {
      ok &= fail(at, "must be " + short_dump(*c));
    }
    if (value.is_number()) ok &= check_number(schema, value, at);
    if (value.is_string()) ok &= check_string(schema, value.get_ref<const std::string&>(), at);
    if (value.is_array()) ok &= check_array(schema, value, at, depth);
    if (value.is_object()) ok &= check_object(schema, value, at, depth);
    ok &= check_combinations(schema, value, at, depth);
    return ok;
  }

 private:
  bool full() const { return out_.size() >= impl_.options.max_failures; }

  bool fail(const std::string& at, std::string message) {
    if (quiet_ == 0 && !full()) out_.push_back({at, std::move(message)});
    return false;
  }

  bool nullable(const json& schema) const {
    if (!impl_.options.openapi30) return false;
    auto n = schema.find("nullable");
    return n != schema.end() && n->is_boolean() && n->get<bool>();
  }

  bool check_type(const json& schema, const json& value, const std::string& at) {
    auto type = schema.find("type");
    if (type == schema.end()) return true;
    if (value.is_null() && nullable(schema)) return true;
    if (type->is_string()) {
      const auto& name = type->get_ref<const std::string&>();
      if (type_matches(name, value)) return true;
      return fail(at, "must be of type " + name);
    }
    if (!type->is_array()) return true;
    std::string names;
    for (const auto& t : *type) {
      if (!t.is_string()) continue;
      if (type_matches(t.get_ref<const std::string&>(), value)) return true;
      names += (names.empty() ? "" : " or ") + t.get<std::string>();
    }
    return names.empty() || fail(at, "must be of type " + names);
  }

  bool check_number(const json& schema, const json& value, const std::string& at) {
    bool ok = true;
    const double x = value.get<double>();
    const auto bound = [&](const char* key, const char* exclusive_key, bool lower) {
      auto b = schema.find(key);
      auto ex = schema.find(exclusive_key);
      if (b != schema.end() && b->is_number()) {
        const bool exclusive = ex != schema.end() && ex->is_boolean() && ex->get<bool>();
        const double limit = b->get<double>();
        const bool passed = lower ? (exclusive ? x > limit : x >= limit)
                                  : (exclusive ? x < limit : x <= limit);
        if (!passed) {
          ok &= fail(at, std::string("must be ") + (lower ? ">" : "<") + (exclusive ? "" : "=") +
                             " " + number_text(*b));
        }
      }
      // 3.1: the exclusive bound is a number of its own.
      if (ex != schema.end() && ex->is_number()) {
        const double limit = ex->get<double>();
        if (!(lower ? x > limit : x < limit)) {
          ok &= fail(at, std::string("must be ") + (lower ? "> " : "< ") + number_text(*ex));
        }
      }
    };
    bound("minimum", "exclusiveMinimum", true);
    bound("maximum", "exclusiveMaximum", false);
    if (auto m = schema.find("multipleOf"); m != schema.end() && m->is_number()) {
      const double divisor = m->get<double>();
      bool multiple = true;
      if (divisor > 0) {
        if (value.is_number_integer() && m->is_number_integer()) {
          const auto d = m->get<std::int64_t>();
          multiple = d == 0 || value.get<std::int64_t>() % d == 0;
        } else {
          const double q = x / divisor;
          multiple = std::isfinite(q) && std::fabs(q - std::round(q)) <=
                                             1e-9 * std::max(1.0, std::fabs(q));
        }
      }
      if (!multiple) ok &= fail(at, "must be a multiple of " + number_text(*m));
    }
    return ok;
  }

  bool check_string(const json& schema, const std::string& text, const std::string& at) {
    bool ok = true;
    const auto length = [&]() { return code_points(text); };
    if (auto m = schema.find("minLength"); is_count(m, schema)) {
      if (length() < m->get<std::size_t>()) {
        ok &= fail(at, "must have at least " + number_text(*m) + " characters");
      }
    }
    if (auto m = schema.find("maxLength"); is_count(m, schema)) {
      if (length() > m->get<std::size_t>()) {
        ok &= fail(at, "must have at most " + number_text(*m) + " characters");
      }
    }
    if (auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
      const RE2* re = impl_.pattern(p->get_ref<const std::string&>());
      if (re && !RE2::PartialMatch(text, *re)) {
        ok &= fail(at, "must match the pattern " + p->get<std::string>());
      }
    }
    if (auto f = schema.find("format"); f != schema.end() && f->is_string()) {
      const auto& format = f->get_ref<const std::string&>();
      if (!format_matches(format, text)) ok &= fail(at, "must be a valid " + format);
    }
    return ok;
  }

  bool check_array(const json& schema, const json& value, const std::string& at, int depth) {
    bool ok = true;
    if (auto m = schema.find("minItems"); is_count(m, schema)) {
      if (value.size() < m->get<std::size_t>()) {
        ok &= fail(at, "must have at least " + number_text(*m) + " items");
      }
    }
    if (auto m = schema.find("maxItems"); is_count(m, schema)) {
      if (value.size() > m->get<std::size_t>()) {
        ok &= fail(at, "must have at most " + number_text(*m) + " items");
      }
    }
    if (auto u = schema.find("uniqueItems"); u != schema.end() && u->is_boolean() && u->get<bool>()) {
      std::set<const json*, JsonLess> seen;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!seen.insert(&value[i]).second) {
          ok &= fail(at, "must not hold duplicate items (item " + std::to_string(i) +
                             " is a repeat)");
          break;
        }
      }
    }
    // The first items by position (prefixItems, or an `items` list of older drafts), then the
    // rest by `items` or `additionalItems`.
    const json* prefix = nullptr;
    const json* rest = nullptr;
    if (auto p = schema.find("prefixItems"); p != schema.end() && p->is_array()) prefix = &*p;
    if (auto i = schema.find("items"); i != schema.end()) {
      if (i->is_array()) {
        prefix = &*i;
        if (auto a = schema.find("additionalItems"); a != schema.end()) rest = &*a;
      } else {
        rest = &*i;
      }
    }
    for (std::size_t n = 0; n < value.size() && !full(); ++n) {
      const std::string item_at = at + "/" + std::to_string(n);
      if (prefix && n < prefix->size()) {
        ok &= check((*prefix)[n], value[n], item_at, depth + 1);
      } else if (rest) {
        ok &= check(*rest, value[n], item_at, depth + 1);
      }
    }
    return ok;
  }

  bool check_object(const json& schema, const json& value, const std::string& at, int depth) {
    bool ok = true;
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      for (const auto& name : *r) {
        if (name.is_string() && !value.contains(name.get_ref<const std::string&>()) &&
            !excused(schema, name.get_ref<const std::string&>())) {
          ok &= fail(at + "/" + pointer_segment(name.get_ref<const std::string&>()),
                     "is required");
        }
      }
    }
    if (auto m = schema.find("minProperties"); is_count(m, schema)) {
      if (value.size() < m->get<std::size_t>()) {
        ok &= fail(at, "must have at least " + number_text(*m) + " properties");
      }
    }
    if (auto m = schema.find("maxProperties"); is_count(m, schema)) {
      if (value.size() > m->get<std::size_t>()) {
        ok &= fail(at, "must have at most " + number_text(*m) + " properties");
      }
    }
    const auto properties = schema.find("properties");
    const auto patterns = schema.find("patternProperties");
    const auto additional = schema.find("additionalProperties");
    for (auto it = value.begin(); it != value.end() && !full(); ++it) {
      const std::string item_at = at + "/" + pointer_segment(it.key());
      bool described = false;
      if (properties != schema.end() && properties->is_object()) {
        if (auto p = properties->find(it.key()); p != properties->end()) {
          described = true;
          ok &= check(*p, it.value(), item_at, depth + 1);
        }
      }
      if (patterns != schema.end() && patterns->is_object()) {
        for (auto p = patterns->begin(); p != patterns->end(); ++p) {
          const RE2* re = impl_.pattern(p.key());
          if (re && RE2::PartialMatch(it.key(), *re)) {
            described = true;
            ok &= check(p.value(), it.value(), item_at, depth + 1);
          }
        }
      }
      if (!described && additional != schema.end()) {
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
  bool passes(const json& schema, const json& value, const std::string& at, int depth) {
    ++quiet_;
    const bool ok = check(schema, value, at, depth);
    --quiet_;
    return ok;
  }

  bool check_combinations(const json& schema, const json& value, const std::string& at,
                          int depth) {
    bool ok = true;
    if (auto all = schema.find("allOf"); all != schema.end() && all->is_array()) {
      for (const auto& sub : *all) ok &= check(sub, value, at, depth + 1);
    }
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
      bool matched = false;
      for (const auto& sub : *any) {
        if (passes(sub, value, at, depth + 1)) {
          matched = true;
          break;
        }
      }
      if (!matched) ok &= fail(at, "must match at least one schema of anyOf");
    }
    if (auto one = schema.find("oneOf"); one != schema.end() && one->is_array()) {
      std::size_t matched = 0;
      for (const auto& sub : *one) matched += passes(sub, value, at, depth + 1);
      if (matched != 1) {
        ok &= fail(at, "must match exactly one schema of oneOf (matches " +
                           std::to_string(matched) + ")");
      }
    }
    if (auto n = schema.find("not"); n != schema.end()) {
      if (passes(*n, value, at, depth + 1)) ok &= fail(at, "must not match the schema of not");
    }
    return ok;
  }

  // Whether a required property may be absent in this direction.
  bool excused(const json& schema, const std::string& name) const {
    if (direction_ == Direction::any) return false;
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return false;
    auto p = properties->find(name);
    if (p == properties->end()) return false;
    const json* property = &*p;
    if (auto ref = property->find("$ref"); ref != property->end() && ref->is_string()) {
      if (const json* target = impl_.resolve(ref->get_ref<const std::string&>())) property = target;
    }
    if (!property->is_object()) return false;
    const char* flag = direction_ == Direction::request ? "readOnly" : "writeOnly";
    auto f = property->find(flag);
    return f != property->end() && f->is_boolean() && f->get<bool>();
  }

  const Validator::Impl& impl_;
  std::vector<Failure>& out_;
  Direction direction_;
  int quiet_ = 0;
};

}  // namespace

Validator::Validator(const json& root, Options options)
    : impl_(std::make_unique<Impl>(root, options)) {}
Validator::~Validator() = default;
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;

std::vector<Failure> Validator::validate(const json& schema, const json& instance,
                                         const std::string& base, Direction direction) const {
  std::vector<Failure> failures;
  Walk(*impl_, failures, direction).check(schema, instance, base, 0);
  return failures;
}

const json* Validator::resolve(std::string_view ref) const { return impl_->resolve(ref); }

}  // namespace respondo::jsonschema
