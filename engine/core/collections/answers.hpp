// The answers of a collection's paths: reads come from the parsed copy at once, writes wait for
// the store (and so are built asynchronously, never holding a connection loop).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/collections/collections_internal.hpp"
#include "engine/core/sources/source.hpp"
#include "engine/lib/url.hpp"

namespace respondo::collections {

// Which path of a collection a request names.
struct Target {
  const CollectionConfig* collection = nullptr;
  std::optional<std::string> id;            // decoded
  const CollectionConfig* child = nullptr;  // "/users/1/posts": the posts of user 1
  std::string foreign_key;                  // the child's field that names the parent
};
std::optional<Target> match_target(const CollectionsConfig& config, std::string_view uri_path);

// The child collection that belongs to `parent`, and the field through which.
std::optional<std::pair<const CollectionConfig*, std::string>> child_of(
    const CollectionsConfig& config, const CollectionConfig& parent, std::string_view child);

Result<Response> json_answer(unsigned status, std::string body);
// {"error": reason}
Result<Response> error_answer(unsigned status, const std::string& reason);
Result<Response> method_not_allowed(const std::string& allow);
std::string methods_of(const Target& target);

Result<Response> read_answer(RequestContext& context, Answer& answer);
boost::asio::awaitable<Result<Response>> write_answer(RequestContext& context, Answer& answer);

// For the admin endpoints: every collection's items as one JSON object.
std::string export_all(const Runtime& runtime, const CollectionsConfig& config);


}  // namespace respondo::collections
