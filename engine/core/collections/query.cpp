/*
 * Turns the query parameters of a list request into a `ListQuery` and tests items against it.
 * `read_list_query` parses and validates once, compiling patterns and converting numbers up front,
 * so that `matches` can run over many items without parsing parameters again. `matches` finds
 * fields through `field_at`, and `order` compares two such fields for sorting, with a null pointer
 * standing for an absent one. Malformed reserved values and patterns are reported while reading; a
 * value that merely has the wrong type for a field makes the comparison fail later, without an
 * error.
 */
#include "engine/core/collections/query.hpp"

#include <charconv>
#include <cstdlib>

namespace respondo::collections {
namespace {

constexpr std::size_t kLongestPattern = 1000;

// Splits at each dot: `author.name` gives `author` and `name`. Empty parts are kept, so the path
// has at least one key even for an empty field.
FieldPath split_path(std::string_view field) {
  FieldPath path;
  std::size_t start = 0;
  for (;;) {
    const auto dot = field.find('.', start);
    path.emplace_back(field.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return path;
    start = dot + 1;
  }
}

// Empty pieces are dropped, unlike in `split_path`: `a,,b,` gives `a` and `b`.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

Result<std::uint64_t> whole_number(std::string_view name, std::string_view text,
                                   std::uint64_t least) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // `from_chars` takes no leading space or sign for an unsigned number, and the comparison with
  // `end` refuses trailing characters, so `+5`, `-1` and `5x` are all errors.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < least ||
      n > 1'000'000'000) {
    return make_error("`" + std::string(name) + "` is \"" + std::string(text) +
                      "\", expected a whole number from " + std::to_string(least));
  }
  return n;
}

// Folds ASCII letters only; the bytes of other UTF-8 characters pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A number parameter read as the JSON reader would.
std::optional<double> as_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text must be used up: `12.5` is a number, `12abc` is not.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

struct Suffix {
  std::string_view text;
  Filter::Op op;
};
constexpr Suffix suffixes[] = {{"_ne", Filter::Op::ne},
                               {"_gte", Filter::Op::gte},
                               {"_lte", Filter::Op::lte},
                               {"_like", Filter::Op::like}};

// Splits the name into field and operator: `age_gte` becomes the field `age` with `gte`, and a
// name without a known suffix means equality. A repeated parameter joins the filter that already
// exists, so `id=1&id=2` is one filter with two values, and `passes` decides how they combine.
Result<void> add_filter(ListQuery& query, const std::string& name, const std::string& value) {
  std::string field = name;
  Filter::Op op = Filter::Op::eq;
  for (const auto& suffix : suffixes) {
    if (name.size() > suffix.text.size() && name.ends_with(suffix.text)) {
      field = name.substr(0, name.size() - suffix.text.size());
      op = suffix.op;
      break;
    }
  }
  Filter* filter = nullptr;
  for (auto& f : query.filters) {
    if (f.field == field && f.op == op) filter = &f;
  }
  if (!filter) {
    filter = &query.filters.emplace_back();
    filter->field = field;
    filter->path = split_path(field);
    filter->op = op;
  }
  if (op == Filter::Op::like) {
    if (value.size() > kLongestPattern) {
      return make_error("`" + name + "` is longer than " + std::to_string(kLongestPattern) +
                        " characters");
    }
    try {
      // The pattern is compiled here so that a malformed one ends the request with a message, and
      // so that it is not compiled again for each item.
      filter->patterns.emplace_back(value, boost::regex::perl | boost::regex::icase);
    } catch (const std::exception& e) {
      return make_error("`" + name + "` is not a regular expression: " + e.what());
    }
  }
  // `values` and `numbers` grow together: `passes` reads both with the same index, so an entry
  // without a number still needs its empty slot.
  filter->values.push_back(value);
  filter->numbers.push_back(as_number(value));
  return {};
}

Result<void> read_reserved(ListQuery& query, const std::string& name, const std::string& value) {
  // Picks the field that a numeric parameter fills, which lets the four share one check. Pages
  // count from 1, the others may be 0.
  std::optional<std::uint64_t>* number = name == "_page"    ? &query.page
                                         : name == "_limit" ? &query.limit
                                         : name == "_start" ? &query.start
                                         : name == "_end"   ? &query.end
                                                            : nullptr;
  if (number) {
    auto n = whole_number(name, value, name == "_page" ? 1 : 0);
    if (!n) return std::move(n).take_error();
    *number = *n;
  } else if (name == "_sort") {
    // Fields start out ascending; `read_list_query` applies the directions once it has seen every
    // parameter.
    for (const auto& field : split_list(value)) query.sort.push_back({split_path(field), false});
  } else if (name == "_embed" || name == "_expand") {
    auto& list = name == "_embed" ? query.embed : query.expand;
    for (auto& relation : split_list(value)) list.push_back(std::move(relation));
  }
  return {};  // other "_" parameters are left to the application
}

// The type of the field decides how the text is read. The value `10.0` equals the number 10 but
// not the string "10". An array matches when one of its plain elements does; nested arrays and
// objects inside it are passed over, and an object never matches.
bool equals(const nlohmann::json& field, const std::string& value,
            const std::optional<double>& number) {
  switch (field.type()) {
    case nlohmann::json::value_t::string:
      return field.get_ref<const std::string&>() == value;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return number && *number == field.get<double>();
    case nlohmann::json::value_t::boolean:
      return value == (field.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::null:
      return value == "null";
    case nlohmann::json::value_t::array:
      for (const auto& element : field) {
        if (!element.is_structured() && equals(element, value, number)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Negative, zero or positive as the field is below, at or above the value; none when they do
// not compare (different types).
std::optional<int> compare(const nlohmann::json& field, const std::string& value,
                           const std::optional<double>& d) {
  if (field.is_number()) {
    if (!d) return std::nullopt;
    const double f = field.get<double>();
    return f < *d ? -1 : f > *d ? 1 : 0;
  }
  // Strings compare byte by byte, so "10" is below "9" and capitals come before small letters.
  if (field.is_string()) return field.get_ref<const std::string&>().compare(value);
  return std::nullopt;
}

bool like(const nlohmann::json& field, const boost::regex& pattern) {
  // Other values are matched in their JSON form, so the pattern `^4` finds the number 42.
  const std::string text = field.is_string() ? field.get<std::string>() : field.dump();
  try {
    return boost::regex_search(text, pattern);
  } catch (const std::exception&) {
    return false;  // too complex for this text: no match rather than a stalled answer
  }
}

// Searches string values at any depth, but neither object keys nor numbers. The needle must
// already be in lower case, as `read_list_query` stores it, because only the item's text is folded
// here.
bool contains_text(const nlohmann::json& value, const std::string& needle) {
  if (value.is_string())
    return lower(value.get_ref<const std::string&>()).find(needle) != std::string::npos;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (contains_text(element, needle)) return true;
    }
  }
  return false;
}

// Several values combine differently for each operator: equality and patterns need one hit, `ne`
// needs every value to differ, and the bounds must all hold, so `age_gte=5&age_gte=8` works as 8.
// An item without the field passes only `ne`.
bool passes(const nlohmann::json& item, const Filter& filter) {
  const nlohmann::json* field = field_at(item, filter.path);
  switch (filter.op) {
    case Filter::Op::eq:
      if (!field) return false;
      for (std::size_t i = 0; i < filter.values.size(); ++i) {
        if (equals(*field, filter.values[i], filter.numbers[i])) return true;
      }
      return false;
    case Filter::Op::ne:
      if (!field) return true;
      for (std::size_t i = 0; i < filter.values.size(); ++i) {
        if (equals(*field, filter.values[i], filter.numbers[i])) return false;
      }
      return true;
    case Filter::Op::gte:
    case Filter::Op::lte:
      if (!field) return false;
      for (std::size_t i = 0; i < filter.values.size(); ++i) {
        const auto order = compare(*field, filter.values[i], filter.numbers[i]);
        // A value that cannot be compared, such as `age_gte=abc` on a number, rejects the item.
        if (!order || (filter.op == Filter::Op::gte ? *order < 0 : *order > 0)) return false;
      }
      return true;
    case Filter::Op::like:
      if (!field || field->is_structured()) return false;
      for (const auto& pattern : filter.patterns) {
        if (like(*field, pattern)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace

Result<ListQuery> read_list_query(const url::Query& parameters) {
  ListQuery query;
  std::vector<std::string> orders;
  for (const auto& [name, value] : parameters.items()) {
    if (name == "q") {
      query.search = lower(value);
    } else if (name == "_order") {
      for (auto& o : split_list(value)) orders.push_back(lower(o));
    } else if (name.starts_with('_')) {
      if (auto r = read_reserved(query, name, value); !r) return std::move(r).take_error();
    } else if (!name.empty()) {
      if (auto r = add_filter(query, name, value); !r) return std::move(r).take_error();
    }
  }
  // Directions are paired with sort fields by position, and only now, because `_order` may precede
  // `_sort` in the URL. `_sort=age,name&_order=desc` sorts `age` descending and `name` ascending.
  // Surplus directions are still checked but have no effect.
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (orders[i] != "asc" && orders[i] != "desc") {
      return make_error("`_order` is \"" + orders[i] + "\", expected asc or desc");
    }
    if (i < query.sort.size()) query.sort[i].descending = orders[i] == "desc";
  }
  // A page needs a size, so `_page` without `_limit` gets ten items.
  if (query.page && !query.limit) query.limit = 10;
  return query;
}

// Walks down one key at a time, with digits as the index inside an array: `tags.0` is the first
// tag. The result points into `item`, so it must not outlive it; null means the path leads
// nowhere, whereas a JSON null that is present gives a pointer.
const nlohmann::json* field_at(const nlohmann::json& item, const FieldPath& path) {
  const nlohmann::json* at = &item;
  for (const auto& key : path) {
    if (at->is_object()) {
      const auto found = at->find(key);
      if (found == at->end()) return nullptr;
      at = &*found;
    } else if (at->is_array() && !key.empty() &&
               key.find_first_not_of("0123456789") == std::string::npos && key.size() < 10) {
      const auto index = std::stoul(key);
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// An item must pass every filter and, if there is a search, contain its text; an empty query
// accepts everything.
bool matches(const nlohmann::json& item, const ListQuery& query) {
  for (const auto& filter : query.filters) {
    if (!passes(item, filter)) return false;
  }
  return !query.search || contains_text(item, *query.search);
}

namespace {

// Gives mixed types a fixed order: absent, null, booleans, numbers, strings, then arrays and
// objects.
int rank(const nlohmann::json* value) {
  if (!value) return 0;
  if (value->is_null()) return 1;
  if (value->is_boolean()) return 2;
  if (value->is_number()) return 3;
  if (value->is_string()) return 4;
  return 5;
}

}  // namespace

// Only the sign of the result counts. Different ranks decide at once, so the string "5" sorts
// after the number 100. Below that point both sides have the same rank, which is what lets the
// cases read them without checking for null.
int order(const nlohmann::json* a, const nlohmann::json* b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 2:
      return static_cast<int>(a->get<bool>()) - static_cast<int>(b->get<bool>());
    case 3: {
      const double x = a->get<double>(), y = b->get<double>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case 4:
      return a->get_ref<const std::string&>().compare(b->get_ref<const std::string&>());
    default:
      // Two absent fields, two nulls, or any two arrays or objects count as equal.
      return 0;
  }
}

}  // namespace respondo::collections
