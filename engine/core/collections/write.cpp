// Writing collections: POST, PUT, PATCH (a JSON merge patch) and DELETE, each one store update
// that reads and changes the committed state together, so concurrent writes never lose one
// another and ids are never given twice.
#include "engine/core/collections/answers.hpp"
#include "engine/json/canonical.hpp"

namespace respondo::collections {
namespace {

struct Outcome {
  unsigned status = 200;
  std::string body;
  std::string location;
};

Result<std::string> refuse(Outcome& outcome, unsigned status, const std::string& reason) {
  outcome.status = status;
  outcome.body = "{\"error\":";
  json::append_json_string(outcome.body, reason);
  outcome.body += '}';
  return std::string();
}

struct Found {
  std::string key;
  std::uint64_t seq = 0;
  nlohmann::json value;
};

Result<std::optional<Found>> find_item(const state::Transaction& t, const Spaces& spaces,
                                       const std::string& id) {
  const auto key = t.get(spaces.ids, id);
  if (!key) return std::optional<Found>();
  const auto text = t.get(spaces.items, *key);
  const auto seq = order_of(*key);
  auto value = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!seq || !value.is_object()) {
    return make_error("the state store holds a broken item under " + std::string(*key));
  }
  return std::optional<Found>(Found{std::string(*key), *seq, std::move(value)});
}

// The unreserved characters stay; everything else of an id is percent-encoded in a location.
std::string encode_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void store_item(state::Transaction& t, const Spaces& spaces, std::uint64_t seq, ItemPtr item,
                const CollectionConfig& collection, Changes& changes) {
  const std::string key = order_key(seq);
  t.put(spaces.items, key, item->text);
  if (!collection.singular) t.put(spaces.ids, item->id, key);
  changes.push_back({collection.name, nullptr, {{seq, std::move(item)}}});
}

Result<std::string> post_item(state::Transaction& t, Changes& changes,
                              const CollectionConfig& collection, nlohmann::json item,
                              Outcome& outcome) {
  const Spaces spaces(collection.name);
  const std::uint64_t seq = meta_number(t, spaces, "next_seq", 0);
  std::uint64_t next_id = meta_number(t, spaces, "next_id", 1);
  auto field = item.find(collection.id_field);
  if (field == item.end() || field->is_null()) {  // a form's empty id: one is given
    item[collection.id_field] =
        collection.id_kind == IdKind::uuid ? nlohmann::json(new_uuid()) : nlohmann::json(next_id);
    field = item.find(collection.id_field);
  }
  const auto id = id_text(*field);
  if (!id || id->empty()) {
    return refuse(outcome, 400,
                  "`" + collection.id_field + "` is " + field->dump() +
                      ": an id is a non-empty string or a whole number");
  }
  if (t.get(spaces.ids, *id)) {
    return refuse(outcome, 409, collection.name + " already has an item with id " + *id);
  }
  if (const auto n = id_number(*field)) next_id = std::max(next_id, *n + 1);
  auto stored = make_item(std::move(item), collection);
  outcome.status = 201;
  outcome.body = stored->text;
  outcome.location = collection.url_path + "/" + encode_segment(*id);
  store_item(t, spaces, seq, std::move(stored), collection, changes);
  t.put(spaces.meta, "next_seq", std::to_string(seq + 1));
  t.put(spaces.meta, "next_id", std::to_string(next_id));
  return std::string();
}

// PUT replaces, PATCH merges; the id stays as it is either way.
Result<std::string> change_item(state::Transaction& t, Changes& changes,
                                const CollectionConfig& collection, const std::string& id,
                                const nlohmann::json& body, bool patch, Outcome& outcome) {
  const Spaces spaces(collection.name);
  auto found = find_item(t, spaces, id);
  if (!found) return std::move(found).take_error();
  if (!*found) return refuse(outcome, 404, collection.name + " has no item with id " + id);
  nlohmann::json id_value = (*found)->value[collection.id_field];
  nlohmann::json value = patch ? std::move((*found)->value) : body;
  if (patch) value.merge_patch(body);
  value[collection.id_field] = std::move(id_value);
  auto stored = make_item(std::move(value), collection);
  outcome.body = stored->text;
  store_item(t, spaces, (*found)->seq, std::move(stored), collection, changes);
  return std::string();
}

Result<std::string> change_singular(state::Transaction& t, Changes& changes,
                                    const CollectionConfig& collection, const nlohmann::json& body,
                                    bool patch) {
  const Spaces spaces(collection.name);
  nlohmann::json value = nlohmann::json::object();
  if (patch) {
    if (const auto text = t.get(spaces.items, order_key(0))) {
      value = nlohmann::json::parse(*text, nullptr, false);
      if (!value.is_object()) value = nlohmann::json::object();
    }
    value.merge_patch(body);
  } else {
    value = body;
  }
  auto stored = make_item(std::move(value), collection);
  std::string text = stored->text;
  store_item(t, spaces, 0, std::move(stored), collection, changes);
  if (!t.get(spaces.meta, "next_seq")) t.put(spaces.meta, "next_seq", "1");
  return text;
}

Result<std::string> delete_item(
    state::Transaction& t, Changes& changes, const CollectionConfig& collection,
    const std::string& id,
    const std::vector<std::pair<const CollectionConfig*, std::string>>& dependents,
    Outcome& outcome) {
  const Spaces spaces(collection.name);
  auto found = find_item(t, spaces, id);
  if (!found) return std::move(found).take_error();
  if (!*found) return refuse(outcome, 404, collection.name + " has no item with id " + id);
  t.erase(spaces.items, (*found)->key);
  t.erase(spaces.ids, id);
  changes.push_back({collection.name, nullptr, {{(*found)->seq, nullptr}}});
  for (const auto& [child, field] : dependents) {
    const Spaces child_spaces(child->name);
    Change change{child->name, nullptr, {}};
    for (const auto& [key, text] : t.scan(child_spaces.items)) {
      const auto value = nlohmann::json::parse(text, nullptr, false);
      const auto parent = value.is_object() ? value.find(field) : value.end();
      if (!value.is_object() || parent == value.end() || id_text(*parent) != id) continue;
      t.erase(child_spaces.items, key);
      if (const auto child_id = value.find(child->id_field); child_id != value.end()) {
        if (const auto text_id = id_text(*child_id)) t.erase(child_spaces.ids, *text_id);
      }
      if (const auto seq = order_of(key)) change.puts.emplace_back(*seq, nullptr);
    }
    changes.push_back(std::move(change));
  }
  outcome.status = 204;
  return std::string();
}

Result<Response> outcome_answer(const Outcome& outcome) {
  if (outcome.status == 204) return response_builder(204, nullptr, nullptr, {});
  auto response = json_answer(outcome.status, outcome.body);
  if (response && !outcome.location.empty()) {
    response->headers.emplace_back("location", outcome.location);
  }
  return response;
}

// `_dependent=posts`: children deleted with their parent.
Result<std::vector<std::pair<const CollectionConfig*, std::string>>> dependents_of(
    const RequestContext& context, const CollectionConfig& collection) {
  std::vector<std::pair<const CollectionConfig*, std::string>> out;
  const url::Query& query = context.view.query();
  for (const auto name : query.all("_dependent")) {
    std::size_t start = 0;
    while (start <= name.size()) {
      auto comma = name.find(',', start);
      if (comma == std::string_view::npos) comma = name.size();
      const std::string child(name.substr(start, comma - start));
      start = comma + 1;
      if (child.empty()) continue;
      auto found = child_of(*context.state.config.collections, collection, child);
      if (!found) {
        return make_error("`_dependent=" + child + "`: no collection here belongs to " +
                          collection.name);
      }
      out.push_back(std::move(*found));
    }
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<Response>> write_answer(RequestContext& context, Answer&) {
  const auto config = context.state.config.collections;
  const auto target = match_target(*config, context.uri_path);
  if (!target) co_return error_answer(404, "no collection at " + context.uri_path);
  const std::string method = context.request.method;
  const CollectionConfig& collection = *target->collection;
  const bool on_item = target->id && !target->child;
  const bool allowed = collection.singular ? (method == "PUT" || method == "PATCH")
                       : on_item ? (method == "PUT" || method == "PATCH" || method == "DELETE")
                                 : method == "POST";
  if (!allowed) co_return method_not_allowed(methods_of(*target));
  if (method != "DELETE" && (!context.body || !context.body->is_object())) {
    const std::string found = context.body ? context.body->type_name() : "no body";
    co_return error_answer(400, "the body must be a JSON object, found " + found);
  }
  const nlohmann::json body = context.body ? *context.body : nlohmann::json();
  std::vector<std::pair<const CollectionConfig*, std::string>> dependents;
  if (method == "DELETE") {
    auto found = dependents_of(context, collection);
    if (!found) co_return error_answer(400, found.error());
    dependents = std::move(*found);
  }
  auto outcome = std::make_shared<Outcome>();
  const Target where = *target;
  Runtime::WriteBody run = [config, where, method, body, dependents, outcome](
                               state::Transaction& t, Changes& changes) -> Result<std::string> {
    const CollectionConfig& c = *where.collection;
    if (c.singular) {
      auto text = change_singular(t, changes, c, body, method == "PATCH");
      if (text) outcome->body = *text;
      return text;
    }
    if (where.child) {
      // A child posted under its parent refers to it.
      auto parent = find_item(t, Spaces(c.name), *where.id);
      if (!parent) return std::move(parent).take_error();
      if (!*parent) return refuse(*outcome, 404, c.name + " has no item with id " + *where.id);
      nlohmann::json item = body;
      item[where.foreign_key] = (**parent).value[c.id_field];
      return post_item(t, changes, *where.child, std::move(item), *outcome);
    }
    if (method == "POST") return post_item(t, changes, c, body, *outcome);
    if (method == "DELETE") return delete_item(t, changes, c, *where.id, dependents, *outcome);
    return change_item(t, changes, c, *where.id, body, method == "PATCH", *outcome);
  };
  auto written = co_await context.state.collections->write(std::move(run));
  if (!written) co_return error_answer(500, written.error());
  co_return outcome_answer(*outcome);
}

}  // namespace respondo::collections
