// general.admin_path: the engine's own endpoints under one path. {admin}/requests reads and
// empties the request journal, {admin}/rules lists the loaded rules. Asked before every other
// source, so no rule or script can hide them; the journal leaves their requests out.

#include "engine/core/sources/admin.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/collections/admin_state.hpp"
#include "engine/core/dynamic/answer.hpp"
#include "engine/core/journal.hpp"
#include "engine/core/server.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/core/streams/rules.hpp"
#include "engine/lib/url.hpp"

namespace respondo::sources {
namespace {

namespace asio = boost::asio;

// A journal page answer stops adding entries past this much JSON; the client asks for the rest
// with ?offset=.
constexpr std::size_t kPageBytes = std::size_t{16} << 20;
constexpr std::size_t kDefaultLimit = 1000;

// What the query string of a journal request asks for; a request without a query keeps these
// defaults.
struct JournalQuery {
  JournalFilter filter;
  std::size_t offset = 0;
  std::size_t limit = kDefaultLimit;
};

// Digits only, so signs, spaces and an empty value are errors. The limit of 18 digits keeps the
// largest input, 999999999999999999, within 64 bits, so stoull below cannot throw for range.
Result<std::size_t> read_count(const std::string& name, const std::string& value) {
  if (value.empty() || value.size() > 18 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return make_error("`" + name + "` must be a whole number, found `" + value + "`");
  }
  return static_cast<std::size_t>(std::stoull(value));
}

// Turns the query into a JournalQuery, stopping at the first bad item. When a name is repeated,
// the value read last wins, because each one overwrites its field.
Result<JournalQuery> read_filter(const url::Query& query) {
  JournalQuery out;
  JournalFilter& filter = out.filter;
  for (const auto& [name, value] : query.items()) {
    if (name == "method") {
      filter.method = value;
    } else if (name == "path") {
      filter.path = value;
    } else if (name == "since") {
      auto since = parse_journal_time(value);
      if (!since) return std::move(since).take_error();
      filter.since_us = *since;
    } else if (name == "limit" || name == "offset") {
      auto count = read_count(name, value);
      if (!count) return std::move(count).take_error();
      (name == "limit" ? out.limit : out.offset) = *count;
    } else {
      // An unknown name is an error rather than ignored, so a misspelled filter does not quietly
      // return unfiltered entries.
      return make_error("unknown filter `" + name + "` (method, path, since, limit or offset)");
    }
  }
  return out;
}

// Writes compact JSON on one line. Invalid UTF-8 is replaced with U+FFFD; the default error
// handler would throw instead.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A null method means the rule is not tied to one, and the "method" member is left out. Optional
// settings are also left out when unset, while code and wait_more are written for every rule.
nlohmann::json rule_json(const std::string& path, const std::string* method,
                         const PathConfig& rule) {
  nlohmann::json item = {{"path", path}};
  if (method) item["method"] = *method;
  item["code"] = rule.code;
  if (rule.src) item["src"] = *rule.src;
  if (rule.text) item["text"] = *rule.text;
  if (rule.headers) item["headers"] = *rule.headers;
  item["wait_more"] = rule.wait_more;
  return item;
}

// One item per rule; a method table gives one per method, in its order.
nlohmann::json rules_json(const Config& config) {
  nlohmann::json out = nlohmann::json::array();
  if (!config.url.paths) return out;
  for (const auto* entry : sorted_entries(*config.url.paths)) {
    const PathConfig& rule = entry->second;
    // A rule with a method table is listed only through its methods: two methods give two items
    // with the same path, and the outer rule's own code or text is not shown.
    if (rule.methods.empty()) {
      out.push_back(rule_json(entry->first, nullptr, rule));
      continue;
    }
    for (const MethodRule& method : rule.methods) {
      out.push_back(rule_json(entry->first, &method.method, method.rule));
    }
  }
  return out;
}

// Where journal pages are turned into text: off the connection loops, which go on serving
// while a large page is built. One thread: pages are built one after another.
asio::any_io_executor page_builder() {
  // Never destroyed: an answer may still be built while the process exits.
  static asio::thread_pool* pool = new asio::thread_pool(1);
  return pool->get_executor();
}

struct PageText {
  std::string text;
  std::size_t count = 0;
  std::optional<std::string> error;  // no exception leaves the builder's thread
};

// Takes the page by value so that the coroutine owns it while it runs on the builder's thread. A
// failure travels back in PageText::error, which answer_admin_async turns into a 500.
asio::awaitable<PageText> page_text(JournalPage page) {
  PageText out;
  try {
    out.text = journal_page_text(page, kPageBytes, out.count);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

Result<Response> method_not_allowed(std::string allow) {
  Response response = status_text_response(405, "method not allowed here (" + allow + ")");
  // status_text_response adds the content type last, so end() - 1 puts "allow" just before it. The
  // text above is built before this line moves the string away.
  response.headers.insert(response.headers.end() - 1, {"allow", std::move(allow)});
  return response;
}

// Answers what needs no waiting. It is reached through answer_admin_async, which has already
// handled GET and HEAD of the journal; that is why those two methods have no branch under
// "/requests".
Result<Response> answer_admin(RequestContext& context, Answer&) {
  const std::string& admin = *context.state.config.general.admin_path;
  // claim_request has checked the prefix, so the substring is either empty or begins with "/".
  const std::string rest = context.uri_path.substr(admin.size());
  const std::string& method = context.request.method;
  if (rest == "/requests") {
    if (method == "DELETE") {
      context.shared.journal.clear();
      return response_builder(204, nullptr, nullptr, {});
    }
    if (method == "OPTIONS") return response_builder(204, nullptr, nullptr, {});
    return method_not_allowed("GET, DELETE, OPTIONS");
  }
  if (rest == "/push") return answer_push(context);
  if (rest == "/rules") {
    if (method == "GET" || method == "HEAD") {
      return json_response_builder(200, nullptr, nullptr,
                                   json_text(rules_json(context.state.config)));
    }
    if (method == "OPTIONS") return response_builder(204, nullptr, nullptr, {});
    return method_not_allowed("GET, OPTIONS");
  }
  // Also reached for the bare admin path, where rest is empty.
  return status_text_response(404, "no such admin endpoint: " + context.uri_path + " (try " +
                                       admin + "/requests or " + admin + "/rules)");
}

// The journal's pages are built elsewhere; every other admin answer at once.
asio::awaitable<Result<Response>> answer_admin_async(RequestContext& context, Answer& answer) {
  const std::string& admin = *context.state.config.general.admin_path;
  const std::string& method = context.request.method;
  // The dynamic endpoints are asked first, so a path they recognize never reaches the journal or
  // the rules below.
  if (std::string rest = context.uri_path.substr(admin.size()); dynamic::is_admin_endpoint(rest)) {
    co_return co_await dynamic::answer_admin(context, std::move(rest));
  }
  if (context.uri_path.substr(admin.size()) != "/requests" ||
      (method != "GET" && method != "HEAD")) {
    co_return answer_admin(context, answer);
  }
  // A bad filter is the client's mistake and gets a 400 with the reason; the journal is not read
  // in that case.
  auto query = read_filter(context.view.query());
  if (!query) co_return status_text_response(400, query.error());
  JournalPage page = context.shared.journal.page(query->filter, query->offset, query->limit);
  // Read before the page is moved into the builder coroutine below.
  const std::size_t total = page.total;
  // Not cancelled with the request: the build is short, and its pool is not this loop.
  PageText text = co_await asio::co_spawn(
      page_builder(), page_text(std::move(page)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (text.error) co_return internal_error_response("the journal page failed: " + *text.error);
  auto response = json_response_builder(200, nullptr, nullptr, std::move(text.text));
  // Sent beside the page so that a client can tell how far to go on with offset; admin_cors makes
  // this header readable to browser pages.
  if (response) response->headers.emplace_back("x-total-count", std::to_string(total));
  co_return response;
}

// Claims the admin path itself and everything below it. With "/__respondo" configured,
// "/__respondo/requests" is claimed but "/__respondox" is not. Without an admin path it claims
// nothing, and the next source is asked.
Claim claim_request(RequestContext& context) {
  const auto& admin = context.state.config.general.admin_path;
  if (!admin) return std::nullopt;
  const std::string& path = context.uri_path;
  if (!path.starts_with(*admin) || (path.size() > admin->size() && path[admin->size()] != '/')) {
    return std::nullopt;
  }
  // The collections may take the request first, and their claim is returned as it is. Only what
  // they decline gets the general admin answer.
  if (auto state = collections::admin_claim(context, path.substr(admin->size()))) return state;
  Claim claim(std::in_place);
  claim->origin = "admin";
  claim->async_build = answer_admin_async;
  return claim;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives the first field with this name, or null. The comparison is exact, so callers pass
// lower-case names. The pointer leads into the request's own headers and must not outlive them.
const std::string* find_header(const http::Request& request, std::string_view name) {
  for (const auto& [field, value] : request.headers) {
    if (field == name) return &value;
  }
  return nullptr;
}

// "name", "name:port", "1.2.3.4:port" or "[v6]:port", split; nothing when it is none of them.
struct HostPort {
  std::string host;  // lower case, an IPv6 address without its brackets
  std::optional<std::string> port;
};

// Splits without resolving anything. "[::1]:8080" gives host "::1" and port "8080"; "Devbox.lan"
// gives "devbox.lan" and no port. An IPv6 address without brackets fails: "::1" is cut at its
// first colon, and the remainder is not a port.
std::optional<HostPort> split_host(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower_ascii(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    out.host = lower_ascii(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (!rest.empty()) {
    // What follows the host must be a colon and one to five digits, hence the size of at most 6.
    // The port stays text and is later compared as text.
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6 ||
        !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.port = std::string(rest.substr(1));
  }
  // These characters cannot belong to a host name, so text carrying a path, user information or
  // stray brackets is refused rather than cut down to something that might match.
  if (out.host.empty() || out.host.find_first_of(" /\\@[]\t") != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

// Decides from the text alone, with no name lookup: "localhost", names under it, or a literal
// loopback address. The parameter is a copy because the trailing dot is removed from it.
bool is_loopback(std::string host) {
  if (host.ends_with('.')) host.pop_back();  // "localhost." is the same name
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // Not an address literal, so it is some other host name, and those do not count as loopback.
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Accepts a loopback host on whatever port it names, then the listener's own address, then the
// configured names. The listener's address must come with the listener's port or with none.
bool host_allowed(const HostPort& asked, const Config& config) {
  if (is_loopback(asked.host)) return true;
  const std::string port = std::to_string(config.listener.port);
  // split_host needs brackets around an IPv6 address, so a bare "fe80::1" is wrapped as
  // "[fe80::1]" before parsing.
  const auto own = split_host(config.listener.ip_address.find(':') != std::string::npos &&
                                      !config.listener.ip_address.starts_with('[')
                                  ? "[" + config.listener.ip_address + "]"
                                  : config.listener.ip_address);
  if (own && own->host == asked.host && (!asked.port || *asked.port == port)) return true;
  for (const std::string& listed : config.general.admin_hosts) {
    const auto entry = split_host(listed);
    // An entry without a port accepts every port. An entry with one needs the same port in the
    // request: "devbox.lan:8080" does not match a request for plain "devbox.lan".
    if (entry && entry->host == asked.host && (!entry->port || entry->port == asked.port)) {
      return true;
    }
  }
  return false;
}

bool origin_listed(const std::string& origin, const Config& config) {
  const std::string asked = lower_ascii(origin);
  return std::any_of(config.general.admin_origins.begin(), config.general.admin_origins.end(),
                     [&](const std::string& listed) { return lower_ascii(listed) == asked; });
}

// Starts from a bare Response instead of with_cors, so the refusal itself grants no cross-origin
// access.
Response refusal(std::string text) {
  Response response;
  response.status = 403;
  response.headers.emplace_back("content-type", "text/plain");
  // The reason quotes what the request sent: never to be taken for a page.
  response.headers.emplace_back("x-content-type-options", "nosniff");
  response.body = std::move(text) + "\n";
  return response;
}

// Checks the setting and stores it only when it is valid; on an error the configuration keeps its
// former value.
Result<void> read_admin_path(const toml::node& value, Config& config, const std::string& file) {
  const auto* s = value.as_string();
  const auto invalid = [&](std::string why) {
    return make_error(file + ": `general.admin_path` " + why + ", found " + toml_text(value));
  };
  if (!s) return invalid("must be a string");
  const std::string& path = s->get();
  // A path made only of slashes is refused as well, so the stored path has at least one other
  // character and cannot be a prefix of every request path.
  if (!path.starts_with('/') || path.find_first_not_of('/') == std::string::npos) {
    return invalid("must be a path beginning with \"/\", such as \"/__respondo\"");
  }
  // The explicit length 4 is needed because the set contains a NUL; without it the string would
  // end there and the space after it would be lost.
  if (path.find_first_of(std::string_view("?#\0 ", 4)) != std::string::npos) {
    return invalid("must be a plain path without query, fragment, spaces or NUL");
  }
  // Trailing slashes go, so "/__respondo//" is stored as "/__respondo". The prefix tests look for
  // a "/" right after the stored path and would miss "/__respondo/requests" otherwise.
  std::string normal = path;
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  config.general.admin_path = std::move(normal);
  return {};
}

// Refuses a configuration whose rule lies on or below the admin path, since the admin source would
// claim those requests before the rule could answer. It uses the same segment boundary as
// claim_request and reports the first clash found.
Result<void> check(const Config& config) {
  const auto& admin = config.general.admin_path;
  if (!admin || !config.url.paths) return {};
  for (const auto* entry : sorted_entries(*config.url.paths)) {
    const std::string& path = entry->first;
    if (path.starts_with(*admin) && (path.size() == admin->size() || path[admin->size()] == '/')) {
      return make_error("`general.admin_path` " + *admin + " clashes with the rule for " + path +
                        ": choose another admin_path or move the rule");
    }
  }
  return {};
}

// Reads all or nothing: the first item that is not a string or fails `valid` ends with an error,
// and an empty array gives an empty list. The key chooses the wording of the message, and
// `example` shows the expected form.
Result<std::vector<std::string>> read_string_list(const toml::node& value, const std::string& key,
                                                  const std::string& file, const char* example,
                                                  bool (*valid)(const std::string&)) {
  const auto invalid = [&] {
    return make_error(file + ": `general." + key + "` must be a list of strings such as [\"" +
                      example + "\"], found " + toml_text(value));
  };
  const auto* array = value.as_array();
  if (!array) return invalid();
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* s = item.as_string();
    if (!s) return invalid();
    if (!valid(s->get())) {
      return make_error(file + ": `general." + key + "`: `" + s->get() + "` is not a " +
                        (key == "admin_origins" ? "page origin" : "host name") + " such as \"" +
                        example + "\"");
    }
    out.push_back(s->get());
  }
  return out;
}

// "scheme://host[:port]", as a browser sends it: no path, not even a "/".
bool valid_origin(const std::string& text) {
  // An empty scheme is refused, and so is text without "://", such as the origin "null".
  const auto scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  for (std::size_t i = 0; i < scheme; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return split_host(std::string_view(text).substr(scheme + 3)).has_value();
}

// Uses the parser that host_allowed applies to the same entries, so an entry accepted here can
// also be read there.
bool valid_host(const std::string& text) {
  return split_host(text).has_value();
}

// Each row gives a key of the general table, the function that reads it and a line describing it.
// The list readers assign to the configuration only after the whole value has passed.
constexpr GeneralKey keys[] = {
    {"admin_path", read_admin_path,
     "admin_path = \"/__respondo\": the request journal (PATH/requests) and the rules "
     "(PATH/rules)"},
    {"admin_origins",
     [](const toml::node& value, Config& config, const std::string& file) -> Result<void> {
       auto list =
           read_string_list(value, "admin_origins", file, "http://localhost:5173", valid_origin);
       if (!list) return std::move(list).take_error();
       config.general.admin_origins = std::move(*list);
       return {};
     },
     "admin_origins = [\"http://localhost:5173\"]: page origins that may call the admin path"},
    {"admin_hosts",
     [](const toml::node& value, Config& config, const std::string& file) -> Result<void> {
       auto list = read_string_list(value, "admin_hosts", file, "devbox.lan", valid_host);
       if (!list) return std::move(list).take_error();
       config.general.admin_hosts = std::move(*list);
       return {};
     },
     "admin_hosts: host names the admin path answers besides loopback ones"},
    {"journal_secrets",
     [](const toml::node& value, Config& config, const std::string& file) -> Result<void> {
       const auto* b = value.as_boolean();
       if (!b) {
         return make_error(file + ": `general.journal_secrets` must be true or false, found " +
                           toml_text(value));
       }
       config.general.journal_secrets = b->get();
       return {};
     },
     "journal_secrets = true: keep authorization and cookie values in the journal"},
};

}  // namespace

const Entry admin{
    claim_request,
    {.general = keys,
     .check = check,
     .summary =
         [](const Config& config, SummaryPlace place, std::vector<std::string>& records) {
           // Adds its record only at the last place of the summary, and only when an admin path is
           // configured.
           if (place == SummaryPlace::last && config.general.admin_path) {
             records.push_back("[admin] http://" + config.listener_address() +
                               *config.general.admin_path + "/requests");
           }
         }},
};

// Gives the 403 to send, or nothing when the request may go on. The host is checked first, then
// the origin; passing one does not excuse the other.
std::optional<Response> admin_refusal(const http::Request& request, const Config& config) {
  // The request's authority, when it has one, takes precedence over the host header.
  const std::string* host =
      request.authority.empty() ? find_header(request, "host") : &request.authority;
  const auto asked = host ? split_host(*host) : std::nullopt;
  // A missing or malformed host is refused just like one that is not allowed.
  if (!asked || !host_allowed(*asked, config)) {
    return refusal(
        "the admin endpoints answer loopback hosts, the listener's address and "
        "general.admin_hosts only, not the host `" +
        (host ? *host : std::string()) + "`");
  }
  // A request without an origin header passes, as command-line clients usually send none. When
  // there are several, each must be listed, so the loop does not stop at the first.
  for (const auto& [name, value] : request.headers) {
    if (name == "origin" && !origin_listed(value, config)) {
      return refusal("the admin endpoints answer pages of general.admin_origins only, not `" +
                     value + "`");
    }
  }
  return std::nullopt;
}

// Replaces the general CORS headers with ones for the admin path. The old ones are removed before
// the origin is looked up, so a response to a request without an origin keeps none.
void admin_cors(Response& response, const http::Request& request) {
  std::erase_if(response.headers, [](const http::Header& header) {
    return header.first.starts_with("access-control-");
  });
  // Only a listed origin gets here (admin_refusal).
  const std::string* origin = find_header(request, "origin");
  if (!origin) return;
  auto at = response.headers.begin();
  const auto add = [&](std::string name, std::string value) {
    // insert may move the storage, so its returned iterator is taken as the new position. Stepping
    // past it keeps the headers in the order of the add calls.
    at = response.headers.insert(at, {std::move(name), std::move(value)}) + 1;
  };
  add("access-control-allow-origin", *origin);
  // The answer depends on the origin, so caches must not reuse it for a page of another one.
  add("vary", "Origin");
  // Only OPTIONS with this header is a browser's preflight; a plain OPTIONS request takes the
  // other branch.
  if (request.method == "OPTIONS" && find_header(request, "access-control-request-method")) {
    add("access-control-allow-methods", "GET, HEAD, DELETE, OPTIONS");
    // The requested header names are echoed as sent, so a listed page may use whichever headers it
    // asks for.
    if (const auto* asked = find_header(request, "access-control-request-headers")) {
      add("access-control-allow-headers", *asked);
    }
    // Lets the browser reuse this preflight result for 600 seconds, ten minutes.
    add("access-control-max-age", "600");
  } else {
    // Browsers hide this header from a page's scripts unless it is named here.
    add("access-control-expose-headers", "x-total-count");
  }
}

}  // namespace respondo::sources
