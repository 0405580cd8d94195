/*
 * Answers lookups of query, headers and cookies on one request, doing the work only on first use.
 * Header lookups binary-search a sorted list of indices, and cookies are parsed from the values
 * that search finds. Each result is cached and not rebuilt, so later changes to the headers would
 * go unnoticed.
 */
#include "engine/http/request_view.hpp"

#include <algorithm>
#include <numeric>

namespace respondo::http {

RequestView::RequestView(const Request& request)
    : request_(request), target_(url::split_target(request.target)) {}

const url::Query& RequestView::query() const {
  if (!query_) query_.emplace(target_.query, url::Plus::space);
  return *query_;
}

const std::vector<std::size_t>& RequestView::by_name() const {
  if (!by_name_) {
    std::vector<std::size_t> order(request_.headers.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stability keeps repeated names in arrival order: host, cookie, accept, cookie gives indices
    // 2, 1, 3, 0.
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return request_.headers[a].first < request_.headers[b].first;
    });
    by_name_ = std::move(order);
  }
  return *by_name_;
}

std::optional<std::string_view> RequestView::header(std::string_view lower_name) const {
  const auto& order = by_name();
  const auto at = std::lower_bound(order.begin(), order.end(), lower_name,
                                   [this](std::size_t i, std::string_view name) {
                                     return std::string_view(request_.headers[i].first) < name;
                                   });
  // The search stops at the first name not less than the wanted one, which may be a different
  // name. Matching is exact, so case must agree with the stored names.
  if (at == order.end() || request_.headers[*at].first != lower_name) return std::nullopt;
  return std::string_view(request_.headers[*at].second);
}

std::vector<std::string_view> RequestView::header_values(std::string_view lower_name) const {
  const auto& order = by_name();
  auto at = std::lower_bound(order.begin(), order.end(), lower_name,
                             [this](std::size_t i, std::string_view name) {
                               return std::string_view(request_.headers[i].first) < name;
                             });
  std::vector<std::string_view> values;
  // Equal names sit side by side in the index, so the run ends at the first different name.
  for (; at != order.end() && request_.headers[*at].first == lower_name; ++at) {
    values.emplace_back(request_.headers[*at].second);
  }
  return values;
}

const std::vector<std::pair<std::string, std::string>>& RequestView::cookies() const {
  if (!cookies_) {
    // Filled before the loop so that a request without cookies still caches an empty list.
    cookies_.emplace();
    for (const auto value : header_values("cookie")) {
      for (auto& cookie : url::parse_cookies(value)) cookies_->push_back(std::move(cookie));
    }
  }
  return *cookies_;
}

std::optional<std::string_view> RequestView::cookie(std::string_view name) const {
  for (const auto& [key, value] : cookies()) {
    // With duplicate names the first cookie wins; the view points into the cached list.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace respondo::http
