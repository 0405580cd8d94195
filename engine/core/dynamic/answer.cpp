/*
 * Builds answers for rules whose reply depends on templates or stored state, and serves the admin
 * calls that read or change that state. answer_dynamic first lets pick choose an entry and advance
 * the stored position in one store transaction, then runs the claim's build function. When that
 * build reaches render_answer, it renders header and body templates against a `request` value. A
 * render that calls counter() without a transaction signals this through thread-local flags, and
 * the build is repeated inside one. Compiled file templates are shared between requests through a
 * mutex-guarded memo.
 */
#include "engine/core/dynamic/answer.hpp"

#include <charconv>
#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/core/collections/collections_config.hpp"
#include "engine/core/collections/collections_internal.hpp"
#include "engine/core/dynamic/helpers.hpp"
#include "engine/core/dynamic/rules.hpp"
#include "engine/core/file_response.hpp"
#include "engine/core/server_middleware.hpp"
#include "engine/http/request_view.hpp"
#include "engine/json/json5.hpp"
#include "engine/lib/fd_io.hpp"

namespace respondo::dynamic {
namespace {

namespace asio = boost::asio;
using script::Value;

// Sequence positions are keyed by the rule's name, scenario states by the scenario's name, so
// rules that name the same scenario move one shared state.
constexpr const char* sequences_space = "sequences";
constexpr const char* scenarios_space = "scenarios";

// Compiled templates by file, each with the exact bytes it came from.
class TemplateMemo {
 public:
  // Both limits apply to the whole memo, and only source bytes are counted, not the compiled form.
  // One source may take at most a quarter of max_bytes, which is 16 MiB.
  static constexpr std::size_t max_files = 512;
  static constexpr std::size_t max_bytes = std::size_t{64} << 20;

  // The full bytes are compared, not only the path, so an edited file misses and gets compiled
  // again. The returned shared_ptr keeps the template alive for its caller even if another thread
  // clears the memo meanwhile.
  std::shared_ptr<const Template> find(const std::string& path, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(path);
    if (it == kept_.end() || it->second.bytes != bytes) return nullptr;
    return it->second.compiled;
  }

  void keep(const std::string& path, std::string_view bytes,
            std::shared_ptr<const Template> compiled) {
    // A source this large is left out, since keeping it would soon force the whole memo to be
    // cleared. It is then compiled for each request.
    if (bytes.size() > max_bytes / 4) return;
    std::lock_guard lock(mutex_);
    // An older version of the same file goes first: emplace would not replace it, and used_ must
    // drop by the old size before the limits are checked.
    if (auto it = kept_.find(path); it != kept_.end()) {
      used_ -= it->second.bytes.size();
      kept_.erase(it);
    }
    // Past the limits the memo starts afresh: templates are few, and compiling is cheap.
    if (kept_.size() >= max_files || used_ + bytes.size() > max_bytes) {
      kept_.clear();
      used_ = 0;
    }
    used_ += bytes.size();
    kept_.emplace(path, Kept{std::string(bytes), std::move(compiled)});
  }

 private:
  struct Kept {
    // An owned copy, as the caller's view ends with its read buffer. Its size is what used_
    // counts, so it must not change while kept.
    std::string bytes;
    std::shared_ptr<const Template> compiled;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
  // Sum of bytes.size() over kept_, guarded by mutex_ like the map itself.
  std::size_t used_ = 0;
};

// A function-local static is initialised once even when several threads arrive together, and all
// of them then share this one memo.
TemplateMemo& memo() {
  static TemplateMemo kept;
  return kept;
}

// The transaction an answer is being built in, on the store's thread; null elsewhere.
thread_local state::Transaction* building_in = nullptr;
// Set by a render that called counter() outside a transaction, or that failed.
thread_local bool wanted_transaction = false;
thread_local bool render_failed = false;

// One engine per thread, so unseeded draws need no lock. The engine is seeded from the system on
// the thread's first use.
std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Changes only ASCII A to Z, whatever the locale; other bytes pass through.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `request` as templates see it.
Result<Value> request_value(const RequestContext& context,
                            const std::vector<std::pair<std::string, std::string>>& captures) {
  const http::Request& request = context.request;
  script::Map m;
  m.emplace("method", Value::string(request.method));
  m.emplace("path", Value::string(context.uri_path));
  script::Map params;
  // When two captures share a name, the later one wins.
  for (const auto& [name, value] : captures) params.insert_or_assign(name, Value::string(value));
  m.emplace("params", Value::map(std::move(params)));
  const http::RequestView& view = context.view;
  script::Map query, query_all;
  // For ?a=1&a=2, `query.a` is "1" while `query_all.a` is ["1", "2"]. The list is taken out,
  // extended and put back as a new Value on each repeat.
  for (const auto& [name, value] : view.query().items()) {
    query.emplace(name, Value::string(value));  // the first value stays
    auto [it, added] = query_all.emplace(name, Value::array({}));
    script::Array items = added ? script::Array{} : it->second.as_array();
    items.push_back(Value::string(value));
    it->second = Value::array(std::move(items));
  }
  m.emplace("query", Value::map(std::move(query)));
  m.emplace("query_all", Value::map(std::move(query_all)));
  script::Map headers;
  // Names are lowercased because map lookups are exact while HTTP header names ignore case: a
  // template finds Accept under `accept`.
  for (const auto& [name, value] : request.headers) {
    auto [it, added] = headers.emplace(lower(name), Value::string(value));
    // Repeated fields read as one, joined as HTTP joins them.
    if (!added) it->second = Value::string(it->second.as_string() + ", " + value);
  }
  m.emplace("headers", Value::map(std::move(headers)));
  script::Map cookies;
  // emplace keeps the first cookie of a name and ignores later ones.
  for (const auto& [name, value] : view.cookies()) cookies.emplace(name, Value::string(value));
  m.emplace("cookies", Value::map(std::move(cookies)));
  Value body;
  // With no body, or a JSON null, `request.body` is still present but holds a default Value, so
  // templates can test it.
  if (context.body && !context.body->is_null()) {
    auto converted = script_value_of(*context.body);
    if (!converted) return make_error("the request body: " + converted.error());
    body = std::move(*converted);
  }
  m.emplace("body", std::move(body));
  return Value::map(std::move(m));
}

// The failure travels as an ordinary Response, which looks like success to a caller checking the
// Result. The flag is what tells answer_dynamic to abandon the transaction.
Response failed(std::string message) {
  render_failed = true;
  return internal_error_response(std::move(message));
}

// The rendered text as an answer: JSON made canonical (or refused with where it is wrong),
// other text as its file would be.
Result<Response> rendered_answer(const Template& compiled, std::string text, bool canonical,
                                 const PathConfig& rule, const HeaderMap* headers,
                                 const std::string* path) {
  // render() has reported that the text is canonical JSON already, so parsing it a second time is
  // skipped.
  if (canonical) return json_response_builder(200, &rule, headers, std::move(text));
  if (compiled.mode() == Mode::json) {
    auto canonical = json::json5_to_canonical(text);
    if (!canonical) {
      return failed(compiled.name() +
                    ": the template's result is not valid JSON: " + canonical.error());
    }
    return json_response_builder(200, &rule, headers, std::move(*canonical));
  }
  // No path means the template was written inline in the rule, so there is no file name for
  // bytes_response to work from.
  if (!path) return json_response_builder(200, &rule, headers, std::move(text));
  return bytes_response(*path, std::move(text), &rule, headers);
}

// Inline text uses the template held by the rule. A file is read again on each request, so edits
// show at once, and the memo saves only the compiling.
Result<Response> template_response(const DynamicRule& d, const PathConfig& rule,
                                   const HeaderMap* headers, const RenderInput& input) {
  std::shared_ptr<const Template> compiled = d.text;
  if (!rule.text) {
    auto bytes = read_regular_file(*rule.src);
    if (!bytes) return failed(*rule.src + ": failed to read file - " + bytes.error());
    auto found = file_template(*rule.src, *bytes);
    if (!found) return failed(found.error());
    compiled = std::move(*found);
  }
  bool canonical = false;
  auto text = compiled->render(input, &canonical);
  if (!text) return failed(text.error());
  auto response = rendered_answer(*compiled, std::move(*text), canonical, rule, headers,
                                  rule.text ? nullptr : &*rule.src);
  // The builders above answer with 200, and the rule's own code replaces just that. Any other
  // status, such as that of a failed render, stays as it is.
  if (response && response->status == 200) response->status = rule.code;
  return response;
}

// A sequence's entry or a state's answer, with the waits and the fault of its rule.
PathConfig chosen_answer(const PathConfig& rule, const PathConfig& entry) {
  // The entry supplies the answer, but the waits are always the rule's. Fault and headers come
  // from the rule only where the entry sets none of its own.
  PathConfig chosen = entry;
  chosen.wait_more = rule.wait_more;
  chosen.wait_jitter = rule.wait_jitter;
  if (chosen.fault == RuleFault::none) {
    chosen.fault = rule.fault;
    chosen.fault_rate = rule.fault_rate;
  }
  if (!chosen.headers) chosen.headers = rule.headers;
  return chosen;
}

// Missing or unparsable text counts as 0, so a sequence without a stored position starts at its
// first entry.
std::uint64_t number(std::optional<std::string_view> text) {
  std::uint64_t n = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), n);
  return n;
}

// The answer the rule's state picks, if not its own; moves the sequence and the scenario on.
std::optional<PathConfig> pick(const Config& config, const PathConfig& rule, const DynamicRule& d,
                               state::Transaction& tx) {
  std::optional<PathConfig> chosen;
  if (!d.sequence.empty()) {
    const std::uint64_t n = d.sequence.size();
    const std::uint64_t at = number(tx.get(sequences_space, d.name));
    // With three entries and no cycle, the stored position runs 0, 1, 2, 3, 3 and the index 0, 1,
    // 2, 2, 2, so the last entry repeats. With cycle both run 0, 1, 2, 0. The modulo and the min
    // also keep the index in range when a reload has shortened the list.
    const std::uint64_t index = d.cycle ? at % n : std::min(at, n - 1);
    const std::uint64_t next = d.cycle ? (index + 1) % n : std::min(at + 1, n);
    tx.put(sequences_space, d.name, std::to_string(next));
    chosen = chosen_answer(rule, d.sequence[index]);
  }
  if (!d.scenario.empty() && config.dynamic) {
    const auto it = config.dynamic->scenarios.find(d.scenario);
    if (it != config.dynamic->scenarios.end()) {
      const auto kept = tx.get(scenarios_space, d.scenario);
      const std::vector<std::string>& states = it->second;
      // A state that a reload removed counts as the first.
      std::string current = states.front();
      if (kept && std::find(states.begin(), states.end(), *kept) != states.end()) {
        current = std::string(*kept);
      }
      // This runs after the sequence, so a matching state's entry replaces the sequence's choice,
      // though the sequence has still moved on. If no state matches, the earlier choice stands.
      for (const auto& [state, entry] : d.states) {
        if (state == current) chosen = chosen_answer(rule, entry);
      }
      // Written after `current` has been used: this request is answered from the old state, and
      // the next one sees the new state.
      if (d.to_state) tx.put(scenarios_space, d.scenario, *d.to_state);
    }
  }
  return chosen;
}

Result<Response> text_answer(unsigned status, std::string text) {
  return status_text_response(status, std::move(text));
}

// nlohmann turns a list of pairs that each start with a string into an object, for example
// {"state":"paid","states":["new","paid"]}.
std::string scenario_json(const std::string& state, const std::vector<std::string>& states) {
  return nlohmann::json{{"state", state}, {"states", states}}.dump();
}

}  // namespace

Result<std::shared_ptr<const Template>> file_template(const std::string& path,
                                                      std::string_view bytes) {
  // The lock is not held while compiling, so two threads may compile the same file at once; the
  // later keep() simply replaces the earlier entry. Failed compilations are not kept and are tried
  // again on the next request.
  if (auto kept = memo().find(path, bytes)) return kept;
  auto compiled = compile_template(bytes, path, file_mode(path));
  if (!compiled) return compiled;
  memo().keep(path, bytes, *compiled);
  return compiled;
}

// The items of a collection for collection("users"): a copy, in creation order (a singular
// collection: its object).
Result<Value> collection_value(const RequestContext& context, const std::string& name) {
  const auto& running = context.state.collections;
  const auto& config = context.state.config.collections;
  const CollectionConfig* collection = config ? find_collection(*config, name) : nullptr;
  if (!running || !collection) return make_error("has no collection `" + name + "`");
  // Held until the return, so the table cannot change while its items are being copied.
  const auto lock = running->read_lock();
  const collections::Table* table = running->table(name);
  script::Array items;
  if (table) {
    for (const auto& [order, item] : table->order) {
      auto value = script_value_of(item->value);
      if (!value) return std::move(value).take_error();
      items.push_back(std::move(*value));
    }
  }
  // A singular collection without an item gives an empty map rather than an error.
  if (collection->singular) return items.empty() ? Value::map({}) : items.front();
  return Value::array(std::move(items));
}

Result<Response> render_answer(RequestContext& context, const Answer& answer,
                               const PathConfig& rule, const HeaderMap* headers,
                               PlainAnswer plain) {
  const DynamicRule& d = *rule.dynamic;
  // A body template is used only for codes from 200 up; below that the plain answer is built,
  // though header templates may still be rendered.
  const bool body = d.templated && (rule.text || rule.src) && rule.code >= 200;
  if (!body && !d.templated_headers) return plain(rule, headers, context.uri_path);
  // The generator is made anew from the same inputs in each render, so when seeded, a build
  // repeated inside a transaction draws the same values as the first attempt.
  auto seeded = seeded_random(context.state.config, answer.text, answer.draw, Stream::render);
  HelperEnv env;
  env.random = seeded ? &*seeded : &thread_random();
  // Null on the first attempt and set when answer_dynamic builds inside the store, which is how
  // counter() learns whether it may run.
  env.transaction = building_in;
  env.collection = [&context](const std::string& name) { return collection_value(context, name); };
  const auto functions = helper_functions(env);
  RenderInput input;
  input.functions = functions;
  auto request = request_value(context, answer.captures);
  if (!request) return failed(d.name + ": " + request.error());
  input.variables.emplace_back("request", std::move(*request));

  // Declared outside the block because `headers` may point to it until the response is built.
  HeaderMap own;
  const auto* dynamic = context.state.config.dynamic.get();
  if (d.templated_headers && headers && rule.headers && dynamic) {
    // The rule's headers are const, so rendered values go into a copy. Ids without a compiled
    // template keep their literal value.
    own = *headers;
    for (const auto& id : *rule.headers) {
      const auto it = own.find(id);
      const auto compiled = dynamic->header_templates.find(id);
      if (it == own.end() || compiled == dynamic->header_templates.end()) continue;
      auto value = compiled->second->render(input);
      // A header that called counter() without a transaction fails here as well. Passing the flag
      // on makes answer_dynamic drop this response and build again.
      if (!value) {
        wanted_transaction = env.needs_transaction;
        return failed(value.error());
      }
      it->second.value = std::move(*value);
    }
    headers = &own;
  }
  auto response =
      body ? template_response(d, rule, headers, input) : plain(rule, headers, context.uri_path);
  if (env.needs_transaction) wanted_transaction = true;
  return response;
}

asio::awaitable<Result<Response>> answer_dynamic(RequestContext& context, Answer& answer) {
  const PathConfig& rule = answer.own_rule ? *answer.own_rule : *answer.rule;
  const DynamicRule& d = *rule.dynamic;
  const std::shared_ptr<state::Store> store = context.shared.store;
  if (d.stateful()) {
    if (!store) co_return internal_error_response(d.name + ": the state store is not open");
    std::optional<PathConfig> chosen;
    // The position is read and advanced within one transaction. The lambda may capture locals by
    // reference because the coroutine stays suspended, with its frame alive, until the update
    // ends.
    auto picked = co_await state::update(
        *store,
        [&](state::Transaction& tx) -> Result<std::string> {
          chosen = pick(context.state.config, rule, d, tx);
          return std::string();
        },
        asio::use_awaitable);
    if (!picked) co_return internal_error_response(d.name + ": " + picked.error());
    if (chosen) answer.own_rule = std::move(*chosen);
  }
  // Looked up again because the pick may just have filled own_rule, which takes precedence over
  // the shared rule.
  const PathConfig& answering = answer.own_rule ? *answer.own_rule : *answer.rule;
  // Counters are known to be called when the template was compiled at the load; otherwise the
  // call itself asks for a transaction, and the answer is built again in one.
  if (!(answering.dynamic && answering.dynamic->counts)) {
    // The flags are thread-local, so they must be cleared, set and read with no co_await in
    // between; the coroutine might otherwise resume on another thread.
    wanted_transaction = false;
    render_failed = false;
    Result<Response> response = answer.build(context, answer);
    if (!wanted_transaction) co_return response;
    wanted_transaction = false;
  }
  if (!store) co_return internal_error_response(d.name + ": the state store is not open");
  // The answer is built inside a transaction of the store, whose draws are the same when seeded.
  Result<Response> inside = make_error("");
  // `inside` carries the response out of the callback, since the update itself returns only a
  // string. It stays an error if the callback does not run.
  auto built = co_await state::update(
      *store,
      [&](state::Transaction& tx) -> Result<std::string> {
        // Set only around the build: left in place, it would hand a finished transaction to a
        // later render on this thread.
        building_in = &tx;
        render_failed = false;
        inside = answer.build(context, answer);
        building_in = nullptr;
        wanted_transaction = false;
        // A failed answer takes back the counters it moved.
        if (render_failed) return make_error("failed");
        return std::string();
      },
      asio::use_awaitable);
  (void)built;
  // The update's own result is not consulted, because a failed render ends it with an error on
  // purpose while `inside` holds the response that explains the failure.
  co_return inside;
}

// "/scenarios/" with its slash is matched as a prefix, so "/scenariosx" is not taken. answer_admin
// relies on this check having passed.
bool is_admin_endpoint(std::string_view rest) {
  return rest == "/scenarios" || rest.starts_with("/scenarios/") || rest == "/state/reset";
}

// A new space of resettable state has to be added to this list, or a reset will leave it behind.
void clear_state(state::Transaction& transaction) {
  for (const char* space : {sequences_space, scenarios_space, counters_space}) {
    transaction.clear(space);
  }
}

asio::awaitable<Result<Response>> answer_admin(RequestContext& context, std::string rest) {
  const std::string& method = context.request.method;
  const std::shared_ptr<state::Store> store = context.shared.store;
  // Answered before the store is checked, so OPTIONS works without one.
  if (method == "OPTIONS") co_return response_builder(204, nullptr, nullptr, {});
  if (!store) co_return internal_error_response("the state store is not open");
  const Config& config = context.state.config;
  // Stands in when the configuration has no dynamic part, so the code below needs no null check:
  // the list is empty and each name gives 404.
  static const std::map<std::string, std::vector<std::string>, std::less<>> none;
  const auto& scenarios = config.dynamic ? config.dynamic->scenarios : none;
  const auto not_allowed = [](std::string allow) {
    Response response = status_text_response(405, "method not allowed here (" + allow + ")");
    response.headers.insert(response.headers.end() - 1, {"allow", std::move(allow)});
    return response;
  };

  if (rest == "/state/reset") {
    if (method != "POST") co_return not_allowed("POST, OPTIONS");
    auto reset = co_await state::update(
        *store,
        [](state::Transaction& tx) -> Result<std::string> {
          clear_state(tx);
          return std::string();
        },
        asio::use_awaitable);
    if (!reset) co_return internal_error_response("the reset failed: " + reset.error());
    co_return response_builder(204, nullptr, nullptr, {});
  }

  if (rest == "/scenarios") {
    if (method != "GET" && method != "HEAD") co_return not_allowed("GET, OPTIONS");
    auto text = co_await state::read(
        *store,
        [&scenarios](const state::Transaction& tx) -> Result<std::string> {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [name, states] : scenarios) {
            std::string current = states.front();
            const auto kept = tx.get(scenarios_space, name);
            // Same rule as in pick: a stored state that the configuration no longer lists is shown
            // as the first, so this list agrees with what requests get.
            if (kept && std::find(states.begin(), states.end(), *kept) != states.end()) {
              current = std::string(*kept);
            }
            out[name] = {{"state", current}, {"states", states}};
          }
          return out.dump();
        },
        asio::use_awaitable);
    if (!text) co_return internal_error_response(text.error());
    co_return json_response_builder(200, nullptr, nullptr, std::move(*text));
  }

  // /scenarios/NAME with {"state": "paid"}
  const std::string name = rest.substr(std::string_view("/scenarios/").size());
  // The name is the rest of the path as it stands: "/scenarios/checkout" gives "checkout". An
  // unknown name gives 404 before the method is looked at.
  const auto it = scenarios.find(name);
  if (it == scenarios.end()) co_return text_answer(404, "no such scenario: " + name);
  if (method != "PUT") co_return not_allowed("PUT, OPTIONS");
  // The false argument turns off exceptions: malformed JSON gives a discarded value, which is not
  // an object and so ends in the 400 below.
  const nlohmann::json body = nlohmann::json::parse(context.request.body, nullptr, false);
  if (!body.is_object() || !body.contains("state") || !body["state"].is_string()) {
    co_return text_answer(400,
                          "expected a body such as {\"state\":\"" + it->second.front() + "\"}");
  }
  const std::string state = body["state"].get<std::string>();
  // Checked before storing, because pick would silently treat an unknown state as the first one.
  if (std::find(it->second.begin(), it->second.end(), state) == it->second.end()) {
    std::string known;
    for (const auto& s : it->second) known += (known.empty() ? "" : ", ") + s;
    co_return text_answer(
        400, "the scenario " + name + " has no state `" + state + "` (its states: " + known + ")");
  }
  auto set = co_await state::update(
      *store,
      [&](state::Transaction& tx) -> Result<std::string> {
        tx.put(scenarios_space, name, state);
        return std::string();
      },
      asio::use_awaitable);
  if (!set) co_return internal_error_response(set.error());
  co_return json_response_builder(200, nullptr, nullptr, scenario_json(state, it->second));
}

}  // namespace respondo::dynamic
