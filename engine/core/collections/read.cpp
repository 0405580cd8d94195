// Reading collections: the paths, the list with its filters, order, pages and relations, an
// item, and the export of them all. Everything here reads the parsed copy under its read lock.
#include <algorithm>
#include <unordered_map>

#include "engine/core/collections/answers.hpp"
#include "engine/core/collections/query.hpp"
#include "engine/http/request_view.hpp"
#include "engine/json/canonical.hpp"

namespace respondo::collections {
namespace {

using ItemList = std::vector<const Item*>;

// What the answer adds to each item: the children of `_embed`, the parents of `_expand`.
struct Relations {
  struct Embed {
    std::string name;
    // Keyed by the parent's id as text. The pointers are borrowed from the table's items, so they
    // hold only as long as the read lock does.
    std::unordered_map<std::string, ItemList> by_parent;
  };
  struct Expand {
    std::string name, field;
    // Null when the runtime has no table for the parent collection; append_item then leaves this
    // relation out.
    const Table* parents = nullptr;
  };
  std::vector<Embed> embeds;
  std::vector<Expand> expands;
  bool empty() const { return embeds.empty() && expands.empty(); }
};

// Groups each embedded child table by foreign key in one pass, so append_item finds an item's
// children by id instead of scanning the table again for each item. The result points into the
// tables, so the caller takes the read lock first and keeps it until the body is written. An
// unknown name is an error, which both callers answer with a 400.
Result<Relations> relations_of(const Runtime& runtime, const CollectionsConfig& config,
                               const CollectionConfig& collection, const ListQuery& query) {
  Relations relations;
  for (const auto& name : query.embed) {
    const auto child = child_of(config, collection, name);
    if (!child) {
      return make_error("`_embed=" + name + "`: no collection here belongs to " + collection.name);
    }
    auto& embed = relations.embeds.emplace_back();
    embed.name = name;
    // Without a table by_parent stays empty, and append_item gives the items an empty array.
    if (const Table* table = runtime.table(name)) {
      for (const auto& [seq, item] : table->order) {
        const auto parent = item->value.find(child->second);
        if (parent == item->value.end()) continue;
        if (auto id = id_text(*parent)) embed.by_parent[*id].push_back(item.get());
      }
    }
  }
  // The name is that of a relation in belongs_to, not of a collection: the foreign key is derived
  // from the relation's name, while its second half names the collection that holds the parents.
  for (const auto& name : query.expand) {
    const auto relation = std::find_if(collection.belongs_to.begin(), collection.belongs_to.end(),
                                       [&](const auto& r) { return r.first == name; });
    if (relation == collection.belongs_to.end()) {
      return make_error("`_expand=" + name + "`: " + collection.name + " has no `belongs_to." +
                        name + "`");
    }
    relations.expands.push_back({name, foreign_key(name), runtime.table(relation->second)});
  }
  return relations;
}

// With no relations the stored text goes out unchanged. Otherwise a copy of the value is extended
// and written anew, so the shared item is not altered under a read lock.
void append_item(std::string& out, const Item& item, const Relations& relations) {
  if (relations.empty()) {
    out += item.text;
    return;
  }
  nlohmann::json value = item.value;
  for (const auto& embed : relations.embeds) {
    // Set before the lookup, so an item without children still shows an empty array. A field of
    // the item with the same name is replaced in the answer.
    auto& children = value[embed.name] = nlohmann::json::array();
    if (const auto found = embed.by_parent.find(item.id); found != embed.by_parent.end()) {
      for (const Item* child : found->second) children.push_back(child->value);
    }
  }
  for (const auto& expand : relations.expands) {
    // The parent is reached in two steps, from id to sequence number and from that to the item.
    // Where a step finds nothing, the item goes out without the expanded field; a dangling foreign
    // key is not an error.
    const auto field = item.value.find(expand.field);
    if (field == item.value.end() || !expand.parents) continue;
    const auto id = id_text(*field);
    if (!id) continue;
    const auto seq = expand.parents->ids.find(*id);
    if (seq == expand.parents->ids.end()) continue;
    const auto parent = expand.parents->order.find(seq->second);
    if (parent != expand.parents->order.end()) value[expand.name] = parent->second->value;
  }
  json::append_canonical(out, value);
}

// Takes the first non-empty host header, matched in lower case, and falls back to the listener's
// configured address, so that the links stay absolute.
std::string host_of(const RequestContext& context) {
  for (const auto& [name, value] : context.request.headers) {
    if (name == "host" && !value.empty()) return value;
  }
  return context.state.config.listener_address();
}

// first, prev, next and last, each the request's own URL with its page changed.
std::string link_header(const RequestContext& context, const http::RequestView& view,
                        std::uint64_t page, std::uint64_t limit, std::size_t total) {
  // The base ends in `?`, and each pair kept below ends in `&`, so a page number can be appended
  // directly in either case.
  std::string base = (context.request.tls ? "https://" : "http://") + host_of(context) +
                     std::string(view.path()) + "?";
  std::string_view query = view.raw_query();
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // The decoded name serves only the comparison, so `%5Fpage=2` is dropped as well; the other
    // pairs are copied as they were sent. For example, `a=1&_page=2&b=x%20y` leaves
    // `a=1&b=x%20y&`.
    const std::string name = url::percent_decode(pair.substr(0, pair.find('=')), url::Plus::space);
    if (pair.empty() || name == "_page" || name == "_limit") continue;
    base += std::string(pair) + "&";
  }
  // Rounds up: 41 hits at 20 a page give (41 + 19) / 20 = 3. No hits still make one page, and a
  // limit of zero is kept away from the division.
  const std::uint64_t last =
      limit == 0 ? 1 : std::max<std::uint64_t>(1, (total + limit - 1) / limit);
  std::string out;
  const auto add = [&](std::uint64_t n, const char* rel) {
    if (!out.empty()) out += ", ";
    out += "<" + base + "_page=" + std::to_string(n) + "&_limit=" + std::to_string(limit) +
           ">; rel=\"" + rel + "\"";
  };
  add(1, "first");
  // A page past the end leads back to the last one: page 9 of 3 gets prev=3 and no next.
  if (page > 1) add(std::min(page - 1, last), "prev");
  if (page < last) add(page + 1, "next");
  add(last, "last");
  return out;
}

// The hits' window: a page, or _start/_end/_limit.
std::pair<std::size_t, std::size_t> window(const ListQuery& query, std::size_t total) {
  std::uint64_t from = 0, to = total;
  if (query.page) {
    // Pages count from 1, so page 3 with a limit of 20 covers 40 up to but not including 60. This
    // needs a page of at least 1 and a limit set whenever a page is.
    from = (*query.page - 1) * *query.limit;
    to = from + *query.limit;
  } else if (query.start || query.end || query.limit) {
    // An end takes precedence over a limit, and a start alone runs to the last hit. Start 5 with
    // limit 10 gives 5 up to but not including 15.
    from = query.start.value_or(0);
    if (query.end) {
      to = *query.end;
    } else if (query.limit) {
      to = from + *query.limit;
    }
  }
  // The start is bounded first, because clamp needs its lower bound to be no greater than its
  // upper one. With 7 hits, start 10 gives the empty window 7 to 7; an end before the start is
  // raised to the start and is empty too.
  from = std::min<std::uint64_t>(from, total);
  to = std::clamp<std::uint64_t>(to, from, total);
  return {from, to};
}

Result<Response> list_answer(RequestContext& context, const http::RequestView& view,
                             const Target& target, const ListQuery& query) {
  const Runtime& runtime = *context.state.collections;
  const CollectionsConfig& config = *context.state.config.collections;
  const CollectionConfig& listed = target.child ? *target.child : *target.collection;
  // Held until the body is complete, since the hits and relations are bare pointers into the
  // tables.
  const auto lock = runtime.read_lock();
  if (target.child) {
    const Table* parents = runtime.table(target.collection->name);
    // A missing parent is a 404, while a parent without children gives an empty list. The id is
    // set here because match_target fills it before it looks for a child.
    if (!parents || !parents->ids.contains(*target.id)) {
      return error_answer(404, target.collection->name + " has no item with id " + *target.id);
    }
  }
  // Relations are those of the listed collection: for a child list, the child's own. Resolving
  // them first lets a wrong name fail before the items are scanned.
  auto relations = relations_of(runtime, config, listed, query);
  if (!relations) return error_answer(400, relations.error());
  ItemList hits;
  if (const Table* table = runtime.table(listed.name)) {
    hits.reserve(table->order.size());
    for (const auto& [seq, item] : table->order) {
      if (target.child) {
        const auto parent = item->value.find(target.foreign_key);
        // A foreign key with no id text compares unequal to the id, so such an item is skipped.
        if (parent == item->value.end() || id_text(*parent) != *target.id) continue;
      }
      if (matches(item->value, query)) hits.push_back(item.get());
    }
  }
  // Sorting comes before the window is cut, so pages follow the order of the whole list.
  if (!query.sort.empty()) sort_by(hits, query.sort);
  const auto [from, to] = window(query, hits.size());
  std::string body = "[";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) body += ',';
    append_item(body, *hits[i], *relations);
  }
  body += ']';
  auto response = json_answer(200, std::move(body));
  if (response && query.counted()) {
    // The total counts the hits before the window was cut, not the items in this body.
    response->headers.emplace_back("x-total-count", std::to_string(hits.size()));
    context.exposed.push_back("x-total-count");
    if (query.page) {
      response->headers.emplace_back(
          "link", link_header(context, view, *query.page, *query.limit, hits.size()));
      context.exposed.push_back("link");
    }
  }
  return response;
}

Result<Response> item_answer(RequestContext& context, const Target& target,
                             const ListQuery& query) {
  const Runtime& runtime = *context.state.collections;
  const CollectionConfig& collection = *target.collection;
  const auto lock = runtime.read_lock();
  const Table* table = runtime.table(collection.name);
  const Item* item = nullptr;
  // A singular collection has no id in its path; its one item is the first in the table.
  if (table && collection.singular) {
    if (!table->order.empty()) item = table->order.begin()->second.get();
  } else if (table) {
    if (const auto seq = table->ids.find(*target.id); seq != table->ids.end()) {
      if (const auto at = table->order.find(seq->second); at != table->order.end()) {
        item = at->second.get();
      }
    }
  }
  if (!item) {
    return error_answer(404, collection.name + " has no item with id " + target.id.value_or(""));
  }
  // Answers from the stored text without building relations. Filters, sorting and paging play no
  // part in a single item's answer.
  if (query.embed.empty() && query.expand.empty()) return json_answer(200, item->text);
  auto relations = relations_of(runtime, *context.state.config.collections, collection, query);
  if (!relations) return error_answer(400, relations.error());
  std::string body;
  append_item(body, *item, *relations);
  return json_answer(200, std::move(body));
}

}  // namespace

// The child must name the parent's collection in its belongs_to; if several relations do, the
// first one supplies the foreign key. Singular collections are refused as children.
std::optional<std::pair<const CollectionConfig*, std::string>> child_of(
    const CollectionsConfig& config, const CollectionConfig& parent, std::string_view child) {
  const CollectionConfig* found = find_collection(config, child);
  if (!found || found->singular) return std::nullopt;
  for (const auto& [relation, target] : found->belongs_to) {
    if (target == parent.name) return std::make_pair(found, foreign_key(relation));
  }
  return std::nullopt;
}

std::optional<Target> match_target(const CollectionsConfig& config, std::string_view uri_path) {
  for (const auto& collection : config.list) {
    const std::string& base = collection.url_path;
    if (!uri_path.starts_with(base)) continue;
    std::string_view rest = uri_path.substr(base.size());
    // The prefix must end at a segment boundary, so `/posts` does not take `/postscript`. Past
    // this check the collection is settled: a remainder that doesn't fit ends the search, so where
    // two paths overlap the order of the list decides.
    if (!rest.empty() && rest.front() != '/') continue;
    Target target;
    target.collection = &collection;
    if (rest.empty()) return target;
    if (collection.singular) return std::nullopt;
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string_view id = rest.substr(0, slash);
    // An empty id, as in `/posts/` or `/posts//comments`, matches nothing.
    if (id.empty()) return std::nullopt;
    // Decoded only after the split at the slash, so an encoded slash stays part of the id.
    target.id = url::percent_decode(id);
    if (slash == std::string_view::npos) return target;
    // The whole rest is taken as one collection name, so a path such as `/posts/1/comments/5`
    // looks for a child called `comments/5`.
    const std::string child = url::percent_decode(rest.substr(slash + 1));
    auto relation = child_of(config, collection, child);
    if (!relation) return std::nullopt;
    target.child = relation->first;
    target.foreign_key = std::move(relation->second);
    return target;
  }
  return std::nullopt;
}

Result<Response> json_answer(unsigned status, std::string body) {
  return json_response_builder(status, nullptr, nullptr, std::move(body));
}

// The reason may repeat text from the request, so it is escaped as a JSON string instead of being
// pasted between quotes.
Result<Response> error_answer(unsigned status, const std::string& reason) {
  std::string body = "{\"error\":";
  json::append_json_string(body, reason);
  body += '}';
  return json_answer(status, std::move(body));
}

std::string methods_of(const Target& target) {
  if (target.collection->singular) return "GET, PUT, PATCH, OPTIONS";
  if (target.child || !target.id) return "GET, POST, OPTIONS";
  return "GET, PUT, PATCH, DELETE, OPTIONS";
}

Result<Response> method_not_allowed(const std::string& allow) {
  auto response = error_answer(405, "method not allowed here (" + allow + ")");
  if (response) response->headers.emplace_back("allow", allow);
  return response;
}

// The path is resolved before the method is checked, so an unknown path is a 404 whatever the
// method. OPTIONS is answered before the query is read; for GET and HEAD a malformed query is a
// 400, even on a single item.
Result<Response> read_answer(RequestContext& context, Answer&) {
  const auto target = match_target(*context.state.config.collections, context.uri_path);
  if (!target) return error_answer(404, "no collection at " + context.uri_path);
  const std::string& method = context.request.method;
  if (method == "OPTIONS") {
    auto response = response_builder(204, nullptr, nullptr, {});
    if (response) response->headers.emplace_back("allow", methods_of(*target));
    return response;
  }
  if (method != "GET" && method != "HEAD") return method_not_allowed(methods_of(*target));
  const http::RequestView& view = context.view;
  auto query = read_list_query(view.query());
  if (!query) return error_answer(400, query.error());
  // An id alone means an item; an id with a child means the list of that parent's children.
  if (target->id && !target->child) return item_answer(context, *target, *query);
  if (target->collection->singular) return item_answer(context, *target, *query);
  return list_answer(context, view, *target, *query);
}

// Builds one object keyed by collection name, in the configured order, with an array for each list
// and a bare object for a singular one. The items' stored texts are joined as they are, and a
// collection without a table becomes `[]` or `{}`. One lock spans the loop, so the export shows a
// single moment.
std::string export_all(const Runtime& runtime, const CollectionsConfig& config) {
  const auto lock = runtime.read_lock();
  std::string out = "{";
  bool first = true;
  for (const auto& collection : config.list) {
    if (!first) out += ',';
    first = false;
    json::append_json_string(out, collection.name);
    out += ':';
    const Table* table = runtime.table(collection.name);
    if (collection.singular) {
      out += table && !table->order.empty() ? table->order.begin()->second->text : "{}";
      continue;
    }
    out += '[';
    bool first_item = true;
    if (table) {
      for (const auto& [seq, item] : table->order) {
        if (!first_item) out += ',';
        first_item = false;
        out += item->text;
      }
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace respondo::collections
