// One request as the engine reads it, parsed once: the target's path and query, its headers by
// name, its cookies. The query and the cookies are decoded when first asked for, and kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/http/serve.hpp"
#include "engine/lib/url.hpp"

namespace respondo::http {

class RequestView {
 public:
  explicit RequestView(const Request& request);
  RequestView(const RequestView&) = delete;
  RequestView& operator=(const RequestView&) = delete;

  const Request& request() const { return request_; }
  // The target's path as received (not decoded).
  std::string_view path() const { return target_.path; }
  // The raw query, without "?" and any fragment; has_query tells "/p?" from "/p".
  std::string_view raw_query() const { return target_.query; }
  bool has_query() const { return target_.has_query; }
  // Decoded with "+" as a space, as forms and URLSearchParams write queries.
  const url::Query& query() const;

  // The first value of a header; names are compared in lower case, as they arrive.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string_view> header_values(std::string_view lower_name) const;
  // From every Cookie header, in order.
  const std::vector<std::pair<std::string, std::string>>& cookies() const;
  std::optional<std::string_view> cookie(std::string_view name) const;

 private:
  // Header positions sorted by name (stable: arrival order within a name).
  const std::vector<std::size_t>& by_name() const;

  const Request& request_;
  url::TargetParts target_;
  mutable std::optional<url::Query> query_;
  mutable std::optional<std::vector<std::size_t>> by_name_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> cookies_;
};

}  // namespace respondo::http
