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
  std::vector<boost::regex> patterns;  // for like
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
// Strict weak order of two items by the sort keys (missing < null < booleans < numbers <
// strings); equal when every key is equal.
bool sorts_before(const nlohmann::json& a, const nlohmann::json& b,
                  const std::vector<SortKey>& keys);

}  // namespace respondo::collections
