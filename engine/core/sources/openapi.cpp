// [openapi]: every operation of an API description answers at its path, after the rules, from
// its examples or from its schemas; a known path with another method is answered 405.
#include "engine/core/sources/openapi.hpp"

#include "engine/core/logger.hpp"
#include "engine/core/server.hpp"
#include "engine/core/sources/openapi_config.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/openapi/answer.hpp"
#include "engine/openapi/contract.hpp"

namespace respondo::sources {
namespace {

// Without general.seed, generated bodies are the same from run to run too.
constexpr std::uint64_t generation_seed = 0;

// One path lookup, shared by the claim, the checks and the answer. `api` and `operation` borrow
// from the configuration in the request's state, so neither may outlive it; `found` holds the
// captures itself. A null `operation` means that the path is described but the request's method is
// not.
struct Described {
  const OpenApiConfig* api = nullptr;
  OperationIndex::Found found;
  const openapi::Operation* operation = nullptr;
};

// None means that there is no [openapi] section or that the path is not described. A described
// path with a foreign method still gives a value, with `operation` null, and callers must test
// that before they use it.
std::optional<Described> described(const RequestContext& context) {
  const auto& api = context.state.config.openapi;
  if (!api) return std::nullopt;
  auto found = api->index->find(context.uri_path);
  if (!found) return std::nullopt;
  Described d{api.get(), std::move(*found), nullptr};
  d.operation = operation_for(*d.found.operations, context.request.method);
  return d;
}

// The value of an allow header: the described methods in the order of the list, joined by commas.
// HEAD is added when GET stands without it, because operation_for answers HEAD from GET: GET and
// POST give "GET, POST, HEAD".
std::string allow_list(const OperationIndex::Operations& operations) {
  std::string allow;
  bool get = false, head = false;
  for (const auto* operation : operations) {
    allow += (allow.empty() ? "" : ", ") + operation->method;
    get = get || operation->method == "GET";
    head = head || operation->method == "HEAD";
  }
  if (get && !head) allow += ", HEAD";
  return allow;
}

// Looks the path up again, since the claim carries no lookup result. The order matters: OPTIONS
// first tries to borrow GET, then a missing operation ends in 405, and only after that is
// `d->operation` sure to be set for the choice of an answer.
Result<Response> build_answer(RequestContext& context, Answer&) {
  auto d = described(context);
  if (!d) return not_found_response();
  if (!d->operation && context.request.method == "OPTIONS") {
    // As for the rules: OPTIONS gets the answer of GET, else 204, so that a browser's preflight
    // passes in the fixed CORS mode.
    d->operation = operation_for(*d->found.operations, "GET");
    // Neither OPTIONS nor GET is described here, so the reply is an empty 204 that lists what is.
    if (!d->operation) {
      Response response = status_text_response(204, "");
      response.headers.emplace_back("allow", allow_list(*d->found.operations));
      return response;
    }
  }
  // OPTIONS cannot get here without an operation, and HEAD has already tried GET in operation_for,
  // so this is a method with no fallback left.
  if (!d->operation) {
    Response response = status_text_response(
        405, "method " + context.request.method + " is not described for this path");
    response.headers.emplace_back("allow", allow_list(*d->found.operations));
    return response;
  }
  // What the client can influence is its accept and prefer headers, each passed as empty text when
  // absent. The seed comes from general.seed or else the constant above, so it is the same for
  // each request of a run.
  const openapi::Choice choice = openapi::choose_answer(
      *d->api->description, *d->operation,
      {context.view.header("accept").value_or(""), context.view.header("prefer").value_or(""),
       context.state.config.general.seed.value_or(generation_seed)});
  auto built = response_builder(choice.status, nullptr, nullptr, choice.body);
  if (!built) return built;
  // The builder is given no rule and no header map, so the choice's own content type has to be
  // added here; an empty one adds no header.
  if (!choice.content_type.empty())
    built->headers.emplace_back("content-type", choice.content_type);
  for (const auto& [name, value] : choice.headers) {
    // A value the transport cannot send would end the connection instead.
    if (invalid_header_reason(name, value)) continue;
    // Names go out in lower case, like the literal names added in this function. The conversion
    // touches A to Z only and does not depend on the locale.
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    built->headers.emplace_back(std::move(lower), value);
  }
  return built;
}

// Claims by path alone, whatever the method. A described path with a foreign method must be
// claimed too, or build_answer could not give it the 405 with its allow list.
Claim claim_request(RequestContext& context) {
  if (!context.state.config.openapi) return std::nullopt;
  if (!described(context)) return std::nullopt;
  Claim claim(std::in_place);
  claim->origin = "openapi";
  claim->wait = context.state.config.general.response_wait;
  claim->build = build_answer;
  return claim;
}

std::string request_line(const RequestContext& context) {
  return context.request.method + " " + context.uri_path;
}

// Reads the keys first and loads the description after the loop, so `validate` counts wherever it
// stands in the table. A missing section is no error, while an unknown key is, even when the
// command line has already named a description.
Result<void> read_section(const toml::table& doc, Config& config, const std::string& file) {
  const auto* node = doc.get("openapi");
  if (!node) return {};
  const auto* table = node->as_table();
  if (!table) return make_error(file + ": Invalid [openapi] section");
  std::optional<std::string> spec;
  ContractMode validate = ContractMode::enforce;
  for (auto&& [key, value] : *table) {
    const std::string name(key.str());
    if (name == "spec") {
      const auto* s = value.as_string();
      if (!s || s->get().empty() || s->get().find('\0') != std::string::npos) {
        return make_error(file + ": `openapi.spec` must be the path of a description, found " +
                          toml_text(value));
      }
      spec = s->get();
    } else if (name == "validate") {
      const auto* s = value.as_string();
      if (s && s->get() == "enforce") {
        validate = ContractMode::enforce;
      } else if (s && s->get() == "warn") {
        validate = ContractMode::warn;
      } else if (s && s->get() == "off") {
        validate = ContractMode::off;
      } else {
        return make_error(file + ": `openapi.validate` is " + toml_text(value) +
                          ", expected \"enforce\", \"warn\" or \"off\"");
      }
    } else {
      return make_error(file + ": Invalid `openapi." + name + "`: unknown key (spec or validate)");
    }
  }
  // The configuration is held as shared and const, so a changed copy takes its place; description
  // and index stay shared with the old one. The mode set is the file's, or enforce when the file
  // gives none. The file's `spec` is not loaded in this case.
  if (config.openapi) {
    // --openapi named the description: the file's `validate` still holds.
    auto replaced = std::make_shared<OpenApiConfig>(*config.openapi);
    replaced->validate = validate;
    config.openapi = std::move(replaced);
    return {};
  }
  if (!spec) return make_error(file + ": [openapi] needs `spec`");
  // Relative to the configuration file's directory, so a folder holding both runs anywhere.
  std::string path = *spec;
  // With the file "conf/main.toml", the spec "api.yaml" becomes "conf/api.yaml". A file name
  // without a slash leaves the spec as it is, relative to the working directory.
  if (!path.starts_with('/')) {
    const auto slash = file.rfind('/');
    if (slash != std::string::npos) path = file.substr(0, slash + 1) + path;
  }
  // Both forms are passed on: the spec as written is for messages and the summary, the joined path
  // is the one opened.
  auto loaded = load_openapi(*spec, path, validate);
  if (!loaded) return std::move(loaded).take_error();
  config.openapi = std::move(*loaded);
  return {};
}

}  // namespace

// HEAD counts as described where GET is, through operation_for. OPTIONS does not borrow GET here,
// unlike in build_answer.
bool openapi_describes(const http::Request& request, const AppState& state,
                       const std::string& uri_path) {
  const auto& api = state.config.openapi;
  if (!api) return false;
  const auto found = api->index->find(uri_path);
  return found && operation_for(*found->operations, request.method);
}

// A path that is not described, or a method without an operation, has no contract to break and
// passes. In particular the 405 is not given here but by build_answer, so another source can still
// answer that method.
std::optional<Response> openapi_request_check(RequestContext& context) {
  const auto& api = context.state.config.openapi;
  if (!api || api->validate == ContractMode::off) return std::nullopt;
  auto d = described(context);
  if (!d || !d->operation) return std::nullopt;
  // The facts point into `d` and the request instead of copying them, so `d` has to stay alive
  // until check_request returns.
  const openapi::RequestFacts facts{&d->found.captures, context.view.raw_query(),
                                    &context.request.headers, context.request.body, context.body};
  auto refusal = openapi::check_request(*api->description, *d->operation, facts);
  if (!refusal) return std::nullopt;
  if (api->validate == ContractMode::warn) {
    // Warn mode writes one record per failure and then returns nothing, which lets the request go
    // on as if it had passed.
    for (const auto& issue : refusal->issues) {
      log_warn(target::server, "[openapi] " + request_line(context) + ": " + issue.in + " " +
                                   (issue.pointer.empty() ? "" : issue.pointer + " ") +
                                   issue.message);
    }
    return std::nullopt;
  }
  Response response = status_text_response(refusal->status, openapi::problem_text(*refusal));
  // The helper may have set a type for plain text. It is replaced here, and the check below adds
  // one if there was none, so the problem text is announced as problem+json in both cases.
  for (auto& [name, value] : response.headers) {
    if (name == "content-type") value = "application/problem+json";
  }
  bool typed = false;
  for (const auto& [name, value] : response.headers) typed = typed || name == "content-type";
  if (!typed) response.headers.emplace_back("content-type", "application/problem+json");
  return response;
}

// Reports and never alters: `response` is const, and enforce mode does the same as warn. Answers
// of origin "openapi" are left out because they are made from the description itself, and those of
// origin "admin" are not held to it either.
std::vector<std::string> openapi_answer_check(RequestContext& context, std::string_view origin,
                                              const Response& response) {
  const auto& api = context.state.config.openapi;
  if (!api || api->validate == ContractMode::off || origin == "openapi" || origin == "admin") {
    return {};
  }
  // A HEAD answer has no body to check; a fault sends no answer at all.
  if (response.fault != http::Fault::none || context.request.method == "HEAD") return {};
  auto d = described(context);
  if (!d || !d->operation) return {};
  std::string content_type;
  for (const auto& [name, value] : response.headers) {
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Other sources may spell header names in any case, so the comparison uses a lower-case copy.
    // With several content-type headers the last one counts.
    if (lower == "content-type") content_type = value;
  }
  const auto issues = openapi::check_response(*api->description, *d->operation, response.status,
                                              content_type, response.body_view());
  std::vector<std::string> notes;
  for (const auto& issue : issues) {
    notes.push_back((issue.pointer.empty() ? std::string() : issue.pointer + " ") + issue.message);
  }
  if (!notes.empty()) {
    // The failures of one answer share a single record, joined by "; ", while the returned list
    // keeps them apart.
    std::string text;
    for (const auto& note : notes) text += (text.empty() ? "" : "; ") + note;
    log_warn(target::server, "[openapi] the answer to " + request_line(context) + " (" +
                                 std::string(origin) + ", " + std::to_string(response.status) +
                                 ") breaks the description: " + text);
  }
  return notes;
}

constexpr KeyHelp keys[] = {
    {"openapi", "spec",
     "spec = \"api.yaml\": answer the operations of this OpenAPI description (3.0 or 3.1, YAML "
     "or JSON) after the rules"},
    {"openapi", "validate",
     "validate = \"enforce\" | \"warn\" | \"off\": hold requests to its contract (400, 401, 422)"},
};

// Ties the section to the server: read_section fills `config.openapi`, and the other hooks and the
// claim treat a null pointer there as the section being absent.
const Entry openapi{
    claim_request,
    {.general = {},
     .keys = keys,
     .serves = [](const Config& config) { return config.openapi != nullptr; },
     .summary =
         [](const Config& config, SummaryPlace place, std::vector<std::string>& records) {
           // The hook is called with a place and adds its line for one of them only, so the line
           // cannot show up twice.
           if (place != SummaryPlace::after_headers || !config.openapi) return;
           const auto& d = *config.openapi->description;
           std::string line = "[openapi] " + config.openapi->spec + ": " +
                              std::to_string(d.operations.size()) + " operations (" + d.version +
                              ")";
           if (!d.prefix.empty()) line += " under " + d.prefix;
           // Enforce is the default and goes unmarked; the other two modes are spelled out.
           if (config.openapi->validate == ContractMode::warn) line += ", contract: warn";
           if (config.openapi->validate == ContractMode::off) line += ", contract: off";
           records.push_back(std::move(line));
         },
     .read_root = read_section},
};

}  // namespace respondo::sources
