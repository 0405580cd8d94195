// [proxy]: a request no other source answers goes to the upstream, and the upstream's answer
// comes back after the engine's CORS headers. With `record`, answers are also written down as
// files and rules that answer the same calls without the upstream.

#include <chrono>

#include "engine/core/logger.hpp"
#include "engine/core/proxy_client.hpp"
#include "engine/core/recorder.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/lib/blocking.hpp"

namespace respondo::sources {
namespace {

namespace asio = boost::asio;

bool starts_with_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Headers that belong to one connection, not to the message.
bool is_hop_by_hop(std::string_view name) {
  // The comparison is exact, so these names are in lower case and a header name must arrive that
  // way to be recognised.
  static constexpr std::string_view names[] = {
      "connection",          "keep-alive", "proxy-authenticate",
      "proxy-authorization", "te",         "trailer",
      "transfer-encoding",   "upgrade",    "http2-settings",
      "proxy-connection"};
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// The names a Connection header lists are hop-by-hop too.
std::vector<std::string> connection_tokens(const std::vector<http::Header>& headers) {
  std::vector<std::string> tokens;
  for (const auto& [name, value] : headers) {
    if (name != "connection") continue;
    std::size_t start = 0;
    // The bound is `<=` because `start` moves one past each comma and ends beyond the size.
    // "close, X-Foo" (12 bytes) gives "close" with start 6, then "x-foo" with start 13, which ends
    // the loop.
    while (start <= value.size()) {
      auto end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string token;
      for (char c : value.substr(start, end - start)) {
        if (c == ' ' || c == '\t') continue;
        token += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      // Empty elements, as in "a,,b" or an empty value, add no token.
      if (!token.empty()) tokens.push_back(std::move(token));
      start = end + 1;
    }
  }
  return tokens;
}

// `tokens` must come from the same message as `name`: the request's own headers on the way out,
// the upstream's on the way back.
bool dropped(std::string_view name, const std::vector<std::string>& tokens) {
  if (is_hop_by_hop(name)) return true;
  for (const auto& token : tokens) {
    if (name == token) return true;
  }
  return false;
}

// The path and query of the target, also of an absolute-form one.
std::string path_and_query(const std::string& target) {
  if (target.starts_with('/')) return target;
  const auto scheme = target.find("://");
  if (scheme != std::string::npos) {
    const auto slash = target.find('/', scheme + 3);
    if (slash != std::string::npos) return target.substr(slash);
  }
  return "/";
}

// Builds the upstream call from the client's request. The method and body pass through unchanged,
// while the headers are filtered and the forwarding ones rebuilt.
UpstreamRequest upstream_request(const RequestContext& context, const ProxyConfig& proxy) {
  const http::Request& request = context.request;
  UpstreamRequest out;
  out.method = request.method;
  std::string target = path_and_query(request.target);
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  out.url = proxy.upstream + target;
  out.body = request.body;
  out.timeout_ms = proxy.timeout_ms;
  out.insecure = proxy.insecure;
  const auto tokens = connection_tokens(request.headers);
  // Collects all x-forwarded-for headers into one list and puts the peer last: headers "a" and "b"
  // from peer "c" go out as the single value "a, b, c".
  std::string forwarded_for;
  for (const auto& [name, value] : request.headers) {
    // The framing and the host are the upstream connection's own.
    if (dropped(name, tokens) || name == "host" || name == "content-length") continue;
    if (name == "x-forwarded-for") {
      forwarded_for += (forwarded_for.empty() ? "" : ", ") + value;
      continue;
    }
    // The client's value is left out because the engine appends its own below, from whether this
    // connection uses TLS; keeping both would send the header twice.
    if (name == "x-forwarded-proto") continue;
    out.headers.emplace_back(name, value);
  }
  if (!request.peer.empty()) {
    forwarded_for += (forwarded_for.empty() ? "" : ", ") + request.peer;
  }
  if (!forwarded_for.empty()) out.headers.emplace_back("x-forwarded-for", forwarded_for);
  out.headers.emplace_back("x-forwarded-proto", request.tls ? "https" : "http");
  return out;
}

Result<Response> client_answer(const UpstreamResponse& upstream, bool head) {
  auto built = response_builder(upstream.status, nullptr, nullptr, upstream.body);
  if (!built) return built;
  Response& response = *built;
  const auto tokens = connection_tokens(upstream.headers);
  for (const auto& [name, value] : upstream.headers) {
    // A HEAD answer has no body to count: the upstream's length is the one a GET would get.
    if (head && name == "content-length" && !value.empty() && value.size() <= 19 &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      response.length = std::stoull(value);
    }
    // The engine's CORS headers stay first and single.
    if (dropped(name, tokens) || name == "content-length" ||
        starts_with_lower(name, "access-control-")) {
      continue;
    }
    // A field the transport could not send would end the client's connection instead.
    if (invalid_header_reason(name, value)) continue;
    response.headers.emplace_back(name, value);
  }
  return response;
}

asio::awaitable<Result<Response>> proxied(RequestContext& context, Answer&) {
  const ProxyConfig& proxy = *context.state.config.proxy;
  UpstreamRequest request = upstream_request(context, proxy);
  const std::string url = request.url;
  const std::string method = request.method;
  const auto started = std::chrono::steady_clock::now();
  auto upstream = co_await proxy.client->send(std::move(request));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
  const std::string took = " (" + std::to_string(millis) + " ms)";
  // A 502's [proxy] record is its WARN record.
  const auto bad_gateway = [&](const std::string& why) {
    log_warn(target::server, "[proxy] " + method + " " + url + " => 502" + took + ": " + why);
    Response failed = status_text_response(502, "proxy: " + method + " " + url + ": " + why);
    failed.failure.clear();
    return failed;
  };
  if (!upstream) co_return bad_gateway(upstream.error());
  if (upstream->status < 200 || upstream->status > 999) {
    co_return bad_gateway("the upstream answered status " + std::to_string(upstream->status));
  }
  log_info(target::server,
           "[proxy] " + method + " " + url + " => " + std::to_string(upstream->status) + took);
  if (proxy.recorder && upstream->status >= 200 && upstream->status <= 499) {
    const std::string& target = context.request.target;
    const auto q = target.find('?');
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    if (const auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    // Writing the files may block on the disk: not on this loop.
    auto recorded = co_await run_blocking([&] {
      return proxy.recorder->record(method, context.uri_path, query, *upstream, proxy.redact);
    });
    if (!recorded) log_warn(target::server, "[proxy] not recorded: " + recorded.error());
  }
  co_return client_answer(*upstream, method == "HEAD");
}

// Once [proxy] is configured this claims whatever reaches it, so the sources after it in
// `in_order` are asked only without a proxy.
Claim claim_request(RequestContext& context) {
  if (!context.state.config.proxy) return std::nullopt;
  Claim claim(std::in_place);
  claim->origin = "proxy";
  claim->wait = context.state.config.general.response_wait;
  claim->async_build = proxied;
  return claim;
}

// http:// or https://, a host, and no query or fragment; a trailing "/" goes, since every
// request path brings its own.
Result<std::string> read_upstream(const toml::node& value, const std::string& file) {
  const auto invalid = [&](std::string why) {
    return make_error(file + ": `proxy.upstream` " + why + ", found " + toml_text(value));
  };
  const auto* s = value.as_string();
  if (!s) return invalid("must be a string such as \"https://api.example.test\"");
  std::string url = s->get();
  const bool http = starts_with_lower(url, "http://"), https = starts_with_lower(url, "https://");
  if (!http && !https) return invalid("must begin with http:// or https://");
  const std::size_t host_at = http ? 7 : 8;
  if (url.size() == host_at || url[host_at] == '/') return invalid("has no host");
  // The bytes are taken as unsigned: where char is signed, bytes from 0x80 up would be negative
  // and fail the `<= 0x20` test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return invalid("must not hold spaces or control characters");
    if (c == '?' || c == '#') return invalid("must not hold a query or fragment");
  }
  while (url.size() > host_at && url.back() == '/') url.pop_back();
  return url;
}

Result<void> read_proxy(const toml::table& doc, Config& config, const std::string& file) {
  const auto* node = doc.get("proxy");
  if (!node) return {};
  const auto* table = node->as_table();
  if (!table) return make_error(file + ": Invalid [proxy] section");
  ProxyConfig proxy;
  bool has_upstream = false;
  for (auto&& [key, value] : *table) {
    const std::string name(key.str());
    if (name == "upstream") {
      auto url = read_upstream(value, file);
      if (!url) return std::move(url).take_error();
      proxy.upstream = std::move(*url);
      has_upstream = true;
    } else if (name == "record") {
      const auto* s = value.as_string();
      if (!s || s->get().empty() || s->get().find('\0') != std::string::npos) {
        return make_error(file + ": `proxy.record` must be a directory name, found " +
                          toml_text(value));
      }
      proxy.record = s->get();
    } else if (name == "timeout") {
      const auto* i = value.as_integer();
      if (!i || i->get() <= 0 || i->get() > 86'400'000) {
        return make_error(file + ": `proxy.timeout` must be a number of milliseconds (1 to " +
                          "86400000), found " + toml_text(value));
      }
      proxy.timeout_ms = static_cast<std::uint64_t>(i->get());
    } else if (name == "insecure") {
      const auto* b = value.as_boolean();
      if (!b) {
        return make_error(file + ": `proxy.insecure` must be true or false, found " +
                          toml_text(value));
      }
      proxy.insecure = b->get();
    } else if (name == "redact") {
      const auto* array = value.as_array();
      // A plain name: clang 14 cannot capture a structured binding.
      const toml::node& node = value;
      const auto invalid = [&] {
        return make_error(file + ": `proxy.redact` must be a list of header names, such as " +
                          "[\"authorization\", \"cookie\", \"set-cookie\"], found " +
                          toml_text(node));
      };
      if (!array) return invalid();
      proxy.redact.clear();
      for (const auto& element : *array) {
        const auto* s = element.as_string();
        if (!s || s->get().empty()) return invalid();
        std::string lower = s->get();
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        proxy.redact.push_back(std::move(lower));
      }
    }  // any other key is reported with the closest known one, and the load goes on
  }
  if (!has_upstream) return make_error(file + ": [proxy] needs `upstream`");
  if (proxy.insecure) {
    log_warn(target::config,
             "[proxy] insecure = true: the certificate of " + proxy.upstream + " is not checked");
  }
  proxy.client = std::make_shared<ProxyClient>();
  if (proxy.record) proxy.recorder = Recorder::of(*proxy.record);
  config.proxy = std::move(proxy);
  return {};
}

}  // namespace

constexpr KeyHelp proxy_keys[] = {
    {"proxy", "upstream", "upstream = \"http(s)://host\": what no rule answers goes there"},
    {"proxy", "record", "record: a directory to record the upstream's answers into"},
    {"proxy", "redact", "redact: header names never recorded (authorization, cookie, set-cookie)"},
    {"proxy", "timeout", "timeout: milliseconds to wait for the upstream"},
    {"proxy", "insecure", "insecure = true: accept any certificate of the upstream"},
};

const Entry proxy{
    claim_request,
    {.general = {},
     .keys = proxy_keys,
     .serves = [](const Config& config) { return config.proxy.has_value(); },
     .summary =
         [](const Config& config, SummaryPlace place, std::vector<std::string>& records) {
           // Adds the line only when asked for the last place, so it appears once in the summary
           // even if other places are asked too.
           if (place != SummaryPlace::last || !config.proxy) return;
           std::string line = "[proxy] " + config.proxy->upstream;
           if (config.proxy->record) line += " (recording into " + *config.proxy->record + ")";
           records.push_back(std::move(line));
         },
     .read_root = read_proxy},
};

}  // namespace respondo::sources
