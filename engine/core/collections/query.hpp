// A collection's list query: filters, full-text search, sorting, paging and slicing, and the
// relations to embed or expand, read once from the query parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include "engine/lib/result.hpp"
#include "engine/lib/url.hpp"

namespace respondo::collections {

using FieldPath = std::vector<std::string>;

struct Filter {
  enum class Op { eq, ne, gte, lte, like };
  std::string field;  // as written, "address.city"
  FieldPath path;
  Op op = Op::eq;
  std::vector<std::string> values;
  std::vector<std::optional<double>> numbers;  // each value read as a number, when it is one
  std::vector<boost::regex> patterns;          // for like
};

struct SortKey {
  FieldPath path;
  bool descending = false;
};

struct ListQuery {
  std::vector<Filter> filters;
  std::optional<std::string> search;  // q, in lower case
  std::vector<SortKey> sort;
  std::optional<std::uint64_t> page, limit, start, end;
  std::vector<std::string> embed, expand;
  // Whether the answer says how many matched (paging or slicing).
  bool counted() const { return page || limit || start || end; }
};

// An error names the parameter and what is wrong with it.
Result<ListQuery> read_list_query(const url::Query& query);

// The value at a dotted path ("address.city"; digits index arrays); null when there is none.
const nlohmann::json* field_at(const nlohmann::json& item, const FieldPath& path);
bool matches(const nlohmann::json& item, const ListQuery& query);
// The order of two values by a sort key's rule: missing < null < booleans < numbers <
// strings; negative, zero or positive.
int order(const nlohmann::json* a, const nlohmann::json* b);

// Sorts the items stably by the keys.
template <class Item>
void sort_by(std::vector<const Item*>& items, const std::vector<SortKey>& keys) {
  // Each item's fields looked up once, not at every comparison.
  const std::size_t width = keys.size();
  std::vector<const nlohmann::json*> fields(items.size() * width);
  std::vector<std::size_t> index(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    index[i] = i;
    for (std::size_t k = 0; k < width; ++k) {
      fields[i * width + k] = field_at(items[i]->value, keys[k].path);
    }
  }
  std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < width; ++k) {
      const int o = order(fields[a * width + k], fields[b * width + k]);
      if (o != 0) return keys[k].descending ? o > 0 : o < 0;
    }
    return false;
  });
  std::vector<const Item*> sorted(items.size());
  for (std::size_t i = 0; i < index.size(); ++i) sorted[i] = items[index[i]];
  items = std::move(sorted);
}

}  // namespace respondo::collections
