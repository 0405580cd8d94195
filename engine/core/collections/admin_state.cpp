/*
 * Routes and answers the admin requests under `/state`. `admin_claim` looks at the path alone and
 * hands back a claim holding one of three builders; each builder then checks the method itself, so
 * a wrong method on a known path gets a "method not allowed" answer instead of falling through.
 * The export builds its answer at once, while reset and replace are coroutines, because they wait
 * for a store update. Both check names and bodies before the update starts, so a refused request
 * leaves the store as it was.
 */
#include "engine/core/collections/admin_state.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "engine/core/collections/answers.hpp"
#include "engine/core/dynamic/answer.hpp"
#include "engine/json/canonical.hpp"

namespace respondo::collections {
namespace {

constexpr std::string_view kState = "/state";

// Cuts the admin path and `/state` off the request path: with the admin path `/admin`,
// `/admin/state/users` leaves `/users`. It dereferences `admin_path` and does not check the
// prefix, so call it only for a request that `admin_claim` has accepted.
std::string_view rest_of(const RequestContext& context) {
  const std::string& admin = *context.state.config.general.admin_path;
  return std::string_view(context.uri_path).substr(admin.size() + kState.size());
}

Result<Response> export_answer(RequestContext& context, Answer&) {
  const std::string& method = context.request.method;
  if (method != "GET" && method != "HEAD") return method_not_allowed("GET");
  if (!context.state.collections) return json_answer(200, "{}");
  return json_answer(200,
                     export_all(*context.state.collections, *context.state.config.collections));
}

// The collections a reset names (`?collection=users`, repeated), or all of them.
Result<std::vector<const CollectionConfig*>> chosen_collections(const RequestContext& context) {
  const CollectionsConfig& config = *context.state.config.collections;
  std::vector<const CollectionConfig*> chosen;
  const url::Query& query = context.view.query();
  const auto names = query.all("collection");
  for (const auto name : names) {
    const CollectionConfig* collection = find_collection(config, name);
    // One unknown name fails the whole reset, before any of the other named collections is seeded.
    if (!collection) return make_error("no collection " + std::string(name));
    chosen.push_back(collection);
  }
  if (chosen.empty()) {
    // The pointers lead into `config.list`, so whoever keeps them must keep the configuration
    // alive too.
    for (const auto& collection : config.list) chosen.push_back(&collection);
  }
  return chosen;
}

// Writes the names in the order they were chosen, for example `{"reset":["posts","users"]}`,
// escaping each as a JSON string.
std::string reset_names(const std::vector<const CollectionConfig*>& chosen) {
  std::string body = "{\"reset\":[";
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (i) body += ',';
    json::append_json_string(body, chosen[i]->name);
  }
  return body + "]}";
}

// Bodies are named before they are awaited: g++ 12 destroys a temporary std::function made
// inside a co_await expression twice.
boost::asio::awaitable<Result<Response>> reset_answer(RequestContext& context, Answer&) {
  if (context.request.method != "POST") co_return method_not_allowed("POST");
  // A reset of everything puts sequences, scenarios and counters back too, in the same write.
  const bool everything = !context.view.query().has("collection");
  if (!context.state.collections) {
    const state::UpdateBody clear = [](state::Transaction& t) -> Result<std::string> {
      dynamic::clear_state(t);
      return std::string();
    };
    // Without collections the store may still hold sequences, scenarios and counters, so a full
    // reset clears those. A reset that names a collection skips this and answers with an empty
    // list.
    if (everything && context.shared.store) {
      auto cleared =
          co_await state::update(*context.shared.store, clear, boost::asio::use_awaitable);
      if (!cleared) co_return error_answer(500, cleared.error());
    }
    co_return json_answer(200, "{\"reset\":[]}");
  }
  auto chosen = chosen_collections(context);
  if (!chosen) co_return error_answer(404, chosen.error());
  // The closure captures this shared pointer along with the raw pointers in `list`: it keeps the
  // collections they point to alive while the update waits, even if a reload brings in another
  // configuration.
  const auto config = context.state.config.collections;
  const std::vector<const CollectionConfig*> list = std::move(*chosen);
  Runtime::WriteBody run = [config, list, everything](state::Transaction& t,
                                                      Changes& changes) -> Result<std::string> {
    for (const CollectionConfig* collection : list) seed(t, *collection, changes);
    if (everything) dynamic::clear_state(t);
    return std::string();
  };
  auto written = co_await context.state.collections->write(std::move(run));
  if (!written) co_return error_answer(500, written.error());
  co_return json_answer(200, reset_names(list));
}

// Replaces the content of one collection with the request body. Dropping the leading slash with
// `substr(1)` relies on `admin_claim`, which sends only paths with at least one character after
// that slash here.
boost::asio::awaitable<Result<Response>> replace_answer(RequestContext& context, Answer&) {
  if (context.request.method != "PUT") co_return method_not_allowed("PUT");
  const auto config = context.state.config.collections;
  const std::string name = url::percent_decode(rest_of(context).substr(1));
  const CollectionConfig* collection = config ? find_collection(*config, name) : nullptr;
  if (!collection || !context.state.collections) {
    co_return error_answer(404, "no collection " + name);
  }
  // A missing body becomes a JSON null, which is neither an object nor an array, so the check
  // below refuses it as "no body".
  nlohmann::json items = context.body ? *context.body : nlohmann::json();
  if (collection->singular ? !items.is_object() : !items.is_array()) {
    co_return error_answer(
        400, std::string("the body must be ") +
                 (collection->singular ? "a JSON object" : "a JSON array of objects") + ", found " +
                 (context.body ? items.type_name() : "no body"));
  }
  if (!collection->singular) {
    if (auto r = fill_ids(items, *collection, ""); !r) co_return error_answer(400, r.error());
  }
  Runtime::WriteBody run = [config, collection, items](state::Transaction& t,
                                                       Changes& changes) -> Result<std::string> {
    replace_items(t, *collection, items, changes);
    return std::string();
  };
  auto written = co_await context.state.collections->write(std::move(run));
  if (!written) co_return error_answer(500, written.error());
  // `items` was copied into the closure, so it is still whole here, and the answer shows the ids
  // that `fill_ids` added.
  co_return json_answer(200, json::write_canonical(items));
}

}  // namespace

Claim admin_claim(RequestContext&, std::string_view rest) {
  // The prefix must end at a segment boundary: `/state` and `/state/users` are claimed,
  // `/statement` is not.
  if (!rest.starts_with(kState) || (rest.size() > kState.size() && rest[kState.size()] != '/')) {
    return std::nullopt;
  }
  const std::string_view below = rest.substr(kState.size());
  Claim claim(std::in_place);
  claim->origin = "admin";
  if (below.empty()) {
    claim->build = export_answer;
  } else if (below == "/reset") {
    // Tested ahead of the name case, so `/state/reset` means the reset even if a collection is
    // called `reset`.
    claim->async_build = reset_answer;
  } else if (below.size() > 1 && below.find('/', 1) == std::string_view::npos) {
    // Exactly one non-empty segment may follow: `/state/` and `/state/users/1` are left unclaimed.
    claim->async_build = replace_answer;
  } else {
    return std::nullopt;
  }
  return claim;
}

}  // namespace respondo::collections
