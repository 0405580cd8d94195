// The engine's configuration: the model, loading and checking a TOML file, the config-less
// modes, and the summary printout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/lib/result.hpp"

namespace respondo {

// Seconds a connection may wait for its client; 0: without limit.
struct TimeoutsConfig {
  std::uint32_t header = 60;  // for a whole request head
  std::uint32_t body = 60;    // between reads of a request body
  std::uint32_t idle = 75;    // for the next request on a kept connection
  std::uint32_t send = 60;    // for the client to take any part of an answer
};

// Where a self-signed certificate and its key are made, in the working directory.
inline constexpr const char* self_signed_dir = "respondo-tls";

// HTTPS beside cleartext on the listener's port.
struct TlsConfig {
  bool self_signed = false;  // made (or reused) in ./respondo-tls/ at start
  std::string cert;          // PEM files, joined with the configuration file's directory
  std::string key;
};

struct ListenerConfig {
  std::string ip_address = "127.0.0.1";
  std::uint16_t port = 3001;
  TimeoutsConfig timeouts;
  std::optional<TlsConfig> tls;
  std::uint64_t max_body = 1024 * 1024;  // bytes of a request body, else 413
};

struct VerboseConfig {
  bool header = false;
  bool body = false;
};

// fixed: the three permissive headers on every answer, OPTIONS answered like GET.
// browser: what a page on another origin needs (credentials, any method, exposed headers) and
// preflights answered at once.
enum class CorsMode { fixed, browser };

struct GeneralConfig {
  std::optional<std::string> dyn_data_dir;
  std::optional<std::string> always;  // kept exactly as written
  std::uint64_t response_wait = 0;    // milliseconds
  VerboseConfig verbose;
  CorsMode cors = CorsMode::fixed;
  bool form_bodies = false;  // read form bodies that are not JSON by their content type
  std::optional<std::string> admin_path;  // the journal and rules endpoints; none: off
  // The pages that may read the admin endpoints, and the Host names they answer besides
  // loopback ones and the listener's address.
  std::vector<std::string> admin_origins;
  std::vector<std::string> admin_hosts;
  bool journal_secrets = false;       // journal credentials and cookies as sent, not "[redacted]"
  std::optional<std::uint64_t> seed;  // random draws repeat from run to run
};

struct HeaderConfig {
  std::string key;  // the HTTP header name to send
  std::optional<std::string> value;
};

// What a rule may do to the connection instead of answering.
enum class RuleFault { none, reset, close, partial };

struct MethodRule;
struct QueryRule;
struct DynamicRule;
struct StreamRule;

struct PathConfig {
  std::uint16_t code = 200;
  std::optional<std::string> src;  // already joined with url.data_dir
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> headers;  // ids into url.headers, in written order
  std::uint64_t wait_more = 0;
  std::uint64_t wait_jitter = 0;  // up to this many milliseconds more, drawn per request
  RuleFault fault = RuleFault::none;
  double fault_rate = 1.0;  // the share of requests that meet the fault
  // A method table: one rule per method ("*" for any other) in ascending byte order of the
  // methods; the fields above are then unused.
  std::vector<MethodRule> methods;
  // `queries`: rules for requests whose query is exactly one of these, in ascending byte order.
  std::vector<QueryRule> queries;
  // A key of url.exact_paths: never a template, whatever its braces and stars.
  bool exact_key = false;
  // template, sequence and scenario keys (engine/core/dynamic); shared by copies of the rule.
  std::shared_ptr<const DynamicRule> dynamic;
  // events, websocket, throttle (streams/rules.hpp); shared by the streams that run with it.
  std::shared_ptr<const StreamRule> stream;
};

struct MethodRule {
  std::string method;
  PathConfig rule;
};

struct QueryRule {
  std::string query;  // as sent, after the "?"
  PathConfig rule;
};

struct PatternCase {
  std::string value;     // the case key without its leading "="
  std::string data_src;  // joined with url.data_dir
};

// jsonpath (verbatim) -> cases in ascending byte order of their keys
using JsonpathPatterns = std::unordered_map<std::string, std::vector<PatternCase>>;

using HeaderMap = std::unordered_map<std::string, HeaderConfig>;
using PathMap = std::unordered_map<std::string, PathConfig>;
using PatternMap = std::unordered_map<std::string, JsonpathPatterns>;

class PathTemplates;

struct UrlConfig {
  std::optional<std::string> data_dir;
  std::optional<std::string> path_prefix;
  std::optional<std::string> data_dir_query_path;
  std::optional<HeaderMap> headers;
  std::optional<PathMap> paths;  // url.paths and url.raw_paths merged
  std::optional<PatternMap> paths_patterns;
  // url.query_patterns: query parameter name -> cases, per URL path like paths_patterns.
  std::optional<PatternMap> query_patterns;
  // The template keys of `paths`, indexed; built at load, shared by copies of the state.
  std::shared_ptr<const PathTemplates> templates;
};

class ProxyClient;
class Recorder;
struct CollectionsConfig;
struct DynamicConfig;
struct OpenApiConfig;

// [proxy]: what no source answers goes to the upstream.
struct ProxyConfig {
  std::string upstream;  // scheme and authority (and a base path), no trailing "/"
  std::optional<std::string> record;
  std::uint64_t timeout_ms = 30'000;
  bool insecure = false;
  // Header names (lower case) never written into a recording.
  std::vector<std::string> redact{"authorization", "cookie", "set-cookie"};
  // Shared by the copies of one loaded configuration; made by the loader.
  std::shared_ptr<ProxyClient> client;
  std::shared_ptr<Recorder> recorder;
};

struct Config {
  ListenerConfig listener;
  GeneralConfig general;
  UrlConfig url;
  std::optional<ProxyConfig> proxy;
  // [collections] and [state]; read once, shared by the copies of the state.
  std::shared_ptr<const CollectionsConfig> collections;
  std::shared_ptr<const OpenApiConfig> openapi;  // [openapi], or --openapi
  std::optional<std::string> config_path;
  // [scenarios], templated url.headers values, the seed's request counts.
  std::shared_ptr<DynamicConfig> dynamic;

  // With a path: reads and checks the file. Without: the config-less modes. Logs the summary,
  // unless the caller does so itself (once it knows the port it listens on). `openapi_spec`
  // (--openapi) answers that description, in place of the file's [openapi].
  static Result<Config> load(const std::optional<std::string>& path, bool summary = true,
                             const std::optional<std::string>& openapi_spec = std::nullopt);
  // `text` checked as the content of the file at `path`; logs no summary, and with `report` the
  // unknown keys it holds. May throw.
  static Result<Config> load_text(const std::string& path, std::string_view text,
                                  bool report = false,
                                  const std::optional<std::string>& openapi_spec = std::nullopt);

  std::string listener_address() const;
  void rebase_data_dir(const std::string& old_dir, const std::string& new_dir);
  void print_summary() const;
  void print_paths() const;
  // The messages that print_summary and print_paths log, in order.
  std::vector<std::string> summary_records() const;
  std::vector<std::string> path_records() const;
};

// The URL path of a rule key (exposed for tests and the body-pattern loader).
std::string url_path_key(const std::string& key, const std::optional<std::string>& path_prefix,
                         bool raw);

// Why a header name or value cannot be sent over HTTP, or nothing when it can.
std::optional<std::string> invalid_header_reason(const std::string& name, const std::string& value);

}  // namespace respondo
