#include "engine/lib/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/app_state.hpp"
#include "engine/core/args.hpp"
#include "engine/core/collections/collections_internal.hpp"
#include "engine/core/config.hpp"
#include "engine/core/cors.hpp"
#include "engine/core/dynamic/rules.hpp"
#include "engine/core/file_watcher.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/server.hpp"
#include "engine/core/sources/openapi_config.hpp"
#include "engine/http/serve.hpp"
#include "engine/http/tls.hpp"
#include "engine/lib/runtime.hpp"
#include "engine/lib/stats.hpp"
#include "engine/openapi/answer.hpp"

namespace respondo {

// What a watching engine's reloads and its accept loop share; used on one strand only.
struct LiveReload {
  EngineArgs args;  // as the start had them
  std::shared_ptr<SharedState> shared;
  http::ServeOptions options;
  std::string address_text;
  boost::asio::ip::tcp::endpoint address;
  boost::asio::ip::tcp::acceptor* listener = nullptr;  // the App's, while it serves
  // Bound by a reload that moved the listener; the accept loop takes it over.
  std::unique_ptr<boost::asio::ip::tcp::acceptor> next_listener;
  ReloadReport report;
  bool stopped = false;
  boost::asio::cancellation_signal stop_watching;
};

namespace {

// The engine's shared state, with the state store that outlives its reloads.
std::shared_ptr<SharedState> shared_state(std::shared_ptr<const AppState> state) {
  auto store = state->store;
  auto shared = std::make_shared<SharedState>(std::move(state));
  shared->store = std::move(store);
  return shared;
}

// `[state] path`, relative to the configuration file's directory; none: in memory.
std::string state_path(const Config& config) {
  return config.collections ? config.collections->state_path : std::string();
}

namespace asio = boost::asio;
using asio::ip::tcp;

// "host:port" with the port after the last ":"; an IPv6 host may come with or without brackets.
asio::awaitable<Result<tcp::endpoint>> resolve_listener(const std::string& address_text) {
  const auto colon = address_text.rfind(':');
  if (colon == std::string::npos) {
    co_return make_error("invalid listend address or port: missing port in `" + address_text + "`");
  }
  std::string host = address_text.substr(0, colon);
  const std::string port_text = address_text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    // The system resolver takes an empty host for the loopback address.
    co_return make_error("invalid listend address or port: empty address in `" + address_text +
                         "`");
  }
  unsigned long port = 0;
  {
    char* end = nullptr;
    errno = 0;
    port = std::strtoul(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || errno != 0 || port > 65535) {
      co_return make_error("invalid listend address or port: invalid port `" + port_text + "`");
    }
  }
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::endpoint(literal, static_cast<unsigned short>(port));

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, port_text,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error("invalid listend address or port: " + ec.message());
  if (results.empty()) co_return make_error("failed to resolve address");
  co_return results.begin()->endpoint();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// The io_context under whatever executor the caller runs on: connections get strands of their
// own on it, never a strand nested in the caller's (which would serialise every connection).
asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

// Children the host process starts must not inherit the listener or connections.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

http::Timeouts timeouts_of(const TimeoutsConfig& config) {
  return {std::chrono::seconds(config.header), std::chrono::seconds(config.body),
          std::chrono::seconds(config.idle), std::chrono::seconds(config.send)};
}

// The server context for `listener.tls`, its certificate made first when it is self-signed.
// Logs where a self-signed certificate is and how to trust it, and the certificate's summary.
Result<std::shared_ptr<asio::ssl::context>> tls_context(const TlsConfig& tls) {
  std::string cert = tls.cert;
  std::string key = tls.key;
  std::optional<http::SelfSigned> self_signed;
  if (tls.self_signed) {
    auto made = http::ensure_self_signed(self_signed_dir);
    if (!made) return std::move(made).take_error();
    cert = made->cert_path;
    key = made->key_path;
    self_signed = std::move(*made);
  }
  auto server = http::load_tls_server(cert, key);
  if (!server) return std::move(server).take_error();
  const http::TlsCertificate& info = server->certificate;
  log_info(target::config, "[tls] " + info.subject + ", expires " + info.expires +
                               (info.expired ? " (EXPIRED: clients will refuse it)" : "") + " (" +
                               cert + ")");
  if (self_signed) {
    char* cwd = ::getcwd(nullptr, 0);
    const std::string dir = cwd ? std::string(cwd) + "/" : std::string();
    std::free(cwd);
    log_info(target::app,
             "\nHTTPS uses a self-signed certificate for localhost, 127.0.0.1 and ::1 (" +
                 std::string(self_signed->created ? "made now" : "kept from an earlier start") +
                 "):\n  certificate " + dir + cert + "\n  key " + dir + key +
                 "\nTo trust it: curl --cacert " + dir + cert +
                 "; Node: NODE_EXTRA_CA_CERTS=" + dir + cert +
                 "; Chromium: --ignore-certificate-errors-spki-list=" + info.spki_sha256 +
                 "; or import the certificate into the browser's or the system's trusted "
                 "certificates.");
  }
  return std::move(server->context);
}

http::ServeOptions serve_options(const Config& config, std::shared_ptr<http::IdleConnections> idle,
                                 std::shared_ptr<asio::ssl::context> tls) {
  http::ServeOptions options{timeouts_of(config.listener.timeouts), std::move(idle), {}};
  options.tls = std::move(tls);
  options.body_limit = {config.listener.max_body, "listener.max_body"};
  options.report_refusal = report_failed_answer;
  if (config.general.cors == CorsMode::browser) {
    // A page reads the transport's refusals (400, 408, 413, 431) as it reads any answer.
    options.refusal = [](const std::vector<http::Header>& fields) {
      return cors_headers(CorsMode::browser, cors_request(fields));
    };
  }
  return options;
}

Result<tcp::acceptor> bind_listener(asio::io_context& context, const tcp::endpoint& endpoint) {
  tcp::acceptor listener(context);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(listener.native_handle());
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(1024, ec);
  if (ec) return make_error("tcp listener failed to bind address: " + ec.message());
  listener.non_blocking(true, ec);
  return listener;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// No middleware when nothing is at the path (a file removed since the arguments were read).
Result<std::optional<Middleware>> compile_middleware(const EngineArgs& args) {
  if (!args.middleware_path || !exists(*args.middleware_path)) {
    return std::optional<Middleware>{};
  }
  auto middleware = Middleware::compile(*args.middleware_path);
  if (!middleware) return std::move(middleware).take_error();
  log_info(target::app, "\nMiddleware is activated: " + *args.middleware_path);
  return std::optional<Middleware>(std::move(*middleware));
}

// The description's operations, with the status their answer has by default.
void add_operation_routes(const OpenApiConfig& api, Routes& routes) {
  const auto& d = *api.description;
  for (const auto& operation : d.operations) {
    Route route;
    route.url_path = d.prefix + operation.path;
    route.method = operation.method;
    route.code = static_cast<std::uint16_t>(openapi::default_status(d, operation));
    route.source = "openapi " + api.spec + (operation.id.empty() ? "" : " " + operation.id);
    routes.push_back(std::move(route));
  }
}

Routes routes_of(const AppState& state) {
  Routes routes;
  if (state.config.openapi) add_operation_routes(*state.config.openapi, routes);
  if (!state.config.url.paths) return routes;
  routes.reserve(state.config.url.paths->size());
  const auto route = [](const std::string& url_path, const PathConfig& rule,
                        const std::string& method) {
    static const char* const faults[] = {"", "reset", "close", "partial"};
    Route one{url_path,
              rule.code,
              rule.src,
              rule.text,
              rule.headers.value_or(std::vector<std::string>{}),
              rule.wait_more,
              method,
              rule.wait_jitter,
              faults[static_cast<int>(rule.fault)],
              rule.fault_rate,
              {}};
    if (rule.dynamic) {
      one.templated = rule.dynamic->templated;
      one.sequence = rule.dynamic->sequence.size();
      one.sequence_cycle = rule.dynamic->cycle;
      one.scenario = rule.dynamic->scenario;
      one.to_state = rule.dynamic->to_state.value_or("");
    }
    return one;
  };
  for (const auto& [url_path, rule] : *state.config.url.paths) {
    if (rule.methods.empty()) routes.push_back(route(url_path, rule, {}));
    for (const auto& [method, one] : rule.methods) routes.push_back(route(url_path, one, method));
  }
  return routes;
}

// A collection's paths: the list, an item, and the children under an item.
void add_collection_routes(const CollectionsConfig& config, Routes& routes) {
  const auto add = [&](const CollectionConfig& collection, std::string url_path,
                       std::string methods) {
    Route route;
    route.url_path = std::move(url_path);
    route.method = std::move(methods);
    route.collection = collection.name;
    if (!collection.seed_path.empty()) route.src = collection.seed_path;
    routes.push_back(std::move(route));
  };
  for (const auto& collection : config.list) {
    if (collection.singular) {
      add(collection, collection.url_path, "GET, PUT, PATCH");
      continue;
    }
    add(collection, collection.url_path, "GET, POST");
    add(collection, collection.url_path + "/{id}", "GET, PUT, PATCH, DELETE");
    for (const auto& child : config.list) {
      for (const auto& [relation, parent] : child.belongs_to) {
        if (parent == collection.name) {
          add(child, collection.url_path + "/{id}/" + child.name, "GET, POST");
        }
      }
    }
  }
}

Routes all_routes_of(const AppState& state) {
  Routes routes = routes_of(state);
  if (state.config.collections) add_collection_routes(*state.config.collections, routes);
  return routes;
}

void log_greeting(const tcp::endpoint& address, bool tls) {
  std::string greeting = "\nGreetings from Respondo !!\nListening on ";
  append_styled(greeting, "http://" + endpoint_text(address), Color::cyan);
  if (tls) {
    greeting += " and ";
    append_styled(greeting, "https://" + endpoint_text(address), Color::cyan);
  }
  greeting += " ...\n";
  log_info(target::app, std::move(greeting));
}

// Idle keep-alive connections closed at each accept that finds no descriptor left.
constexpr std::size_t kIdleClosedPerFailure = 32;

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<SharedState> shared,
                                http::ServeOptions options) {
  http::Handler handler = [shared](http::Request request) {
    count_request();
    return handle_request(std::move(request), shared);
  };
  auto served =
      co_await http::serve_connection(std::move(socket), std::move(handler), std::move(options));
  if (!served) log_error(target::app, "error serving connection: " + served.error());
}

// Connections already in the old listener's queue are served rather than reset.
void take_waiting_connections(tcp::acceptor& listener, asio::io_context& context,
                              const std::shared_ptr<SharedState>& shared,
                              const http::ServeOptions& options) {
  for (;;) {
    asio::io_context* loop = Runtime::shared().connection_loop();
    tcp::socket socket(loop ? asio::any_io_executor(loop->get_executor())
                            : asio::any_io_executor(asio::make_strand(context)));
    boost::system::error_code ec;
    listener.accept(socket, ec);
    if (ec) return;
    close_on_exec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(socket.get_executor(), serve_one(std::move(socket), shared, options),
                   asio::detached);
  }
}

// The arguments a start would have now: the default files count when they exist.
EngineArgs args_for_reload(EngineArgs args) {
  if (!args.config_path && exists(default_config_file)) args.config_path = default_config_file;
  if (!args.middleware_path && exists(default_middleware_file)) {
    args.middleware_path = default_middleware_file;
  }
  return args;
}

void reload_failed(LiveReload& live, const std::string& path, std::string message) {
  log_error(target::app, message);
  if (live.report) live.report({false, path, std::move(message), {}, live.address});
}

// Builds the state as a start does, with the same messages, and swaps it in; on any failure the
// running state (and listener) stay.
// `changed`: the place in watched_files of the file that changed.
asio::awaitable<void> reload(std::shared_ptr<LiveReload> live, std::size_t changed) {
  const EngineArgs args = args_for_reload(live->args);
  // A seed of a collection is part of the configuration.
  const std::string path = changed == 2 && args.openapi_path ? *args.openapi_path
                           : changed == 1 && args.middleware_path
                               ? *args.middleware_path
                               : args.config_path.value_or(default_config_file);
  // The load's records wait until it is known that the reload applies.
  HeldLog held;
  std::optional<Result<Config>> loaded;
  {
    HeldLog::Scope scope(held);
    loaded.emplace(Config::load(args.config_path, false, args.openapi_path));
    if (*loaded && args.port) {
      // -p 0 keeps the port the system chose at the start.
      (*loaded)->listener.port = *args.port != 0 ? *args.port : live->address.port();
    }
    if (*loaded) (*loaded)->print_summary();
  }
  if (!*loaded) co_return reload_failed(*live, path, loaded->error());
  auto state = std::make_shared<AppState>();
  state->config = std::move(**loaded);

  const std::string address_text = state->config.listener_address();
  tcp::endpoint address = live->address;
  if (address_text != live->address_text) {
    auto resolved = co_await resolve_listener(address_text);
    if (live->stopped) co_return;
    if (!resolved) co_return reload_failed(*live, path, resolved.error());
    address = *resolved;
  }
  std::optional<Result<std::optional<Middleware>>> middleware;
  {
    HeldLog::Scope scope(held);
    middleware.emplace(compile_middleware(args));
  }
  if (!*middleware) co_return reload_failed(*live, path, middleware->error());
  state->middleware = std::move(**middleware);
  // A changed `listener.tls` takes effect for connections accepted from now on.
  std::shared_ptr<asio::ssl::context> tls = live->options.tls;
  const auto same = [](const std::optional<TlsConfig>& a, const std::optional<TlsConfig>& b) {
    if (!a || !b) return !a && !b;
    return a->self_signed == b->self_signed && a->cert == b->cert && a->key == b->key;
  };
  if (!same(state->config.listener.tls, live->shared->load()->config.listener.tls)) {
    std::optional<Result<std::shared_ptr<asio::ssl::context>>> context;
    if (state->config.listener.tls) {
      HeldLog::Scope scope(held);
      context.emplace(tls_context(*state->config.listener.tls));
      if (!*context) co_return reload_failed(*live, path, context->error());
      tls = std::move(**context);
    } else {
      tls = nullptr;
    }
  }
  std::unique_ptr<tcp::acceptor> next_listener;
  if (address != live->address) {
    auto bound = bind_listener(io_context_of(co_await asio::this_coro::executor), address);
    if (!bound) co_return reload_failed(*live, path, bound.error());
    next_listener = std::make_unique<tcp::acceptor>(std::move(*bound));
    boost::system::error_code unknown;
    if (const auto local = next_listener->local_endpoint(unknown); !unknown) address = local;
  }

  // The store carries on over every reload (a new `[state] path` waits for the next start).
  state->store = live->shared->load()->store;
  if (state_path(state->config) != state_path(live->shared->load()->config)) {
    log_warn(target::config, "[state] a new `state.path` takes effect at the next start; " +
                                 state->store->describe() + " stays in use");
  }
  if (state->config.collections) {
    // The state carries on; a new collection or a changed seed is seeded now.
    // Named first: g++ 12 destroys temporaries made inside a co_await expression twice.
    std::shared_ptr<collections::Runtime> running = live->shared->load()->collections;
    auto carried = co_await collections::Runtime::carry(std::move(running),
                                                        state->config.collections, state->store);
    if (!carried) co_return reload_failed(*live, path, carried.error());
    state->collections = std::move(*carried);
  } else {
    state->collections = live->shared->load()->collections;
  }
  // Swapped before the record goes out: whoever reads it gets the new answers.
  live->shared->replace(state);
  const bool tls_changed = tls != live->options.tls;
  live->options = serve_options(state->config, live->options.idle, std::move(tls));
  live->address_text = address_text;
  log_info(target::app, "configuration reloaded: " + path);
  held.release();
  if (next_listener) {
    live->address = address;
    live->next_listener = std::move(next_listener);
    // Wakes the accept loop, which takes the new listener over.
    if (live->listener) live->listener->cancel();
    log_greeting(address, live->options.tls != nullptr);
  } else if (tls_changed) {
    log_greeting(live->address, live->options.tls != nullptr);
  }
  if (live->report) live->report({true, path, {}, all_routes_of(*state), live->address});
}

// The files a start used, and the default ones a start would use once they appear; then
// --openapi's description, and the collections' seeds, whose change seeds their collection
// again.
std::vector<std::string> watched_files(const EngineArgs& args, const Config& config) {
  std::vector<std::string> files{args.config_path.value_or(default_config_file),
                                 args.middleware_path.value_or(default_middleware_file)};
  if (args.openapi_path) files.push_back(*args.openapi_path);
  if (config.collections) {
    for (const auto& collection : config.collections->list) {
      if (!collection.seed_path.empty()) files.push_back(collection.seed_path);
    }
  }
  return files;
}

asio::awaitable<void> watch_files(std::shared_ptr<LiveReload> live, FileWatcher watcher) {
  for (;;) {
    auto changed = co_await watcher.next_change();
    if (!changed || live->stopped) co_return;
    std::string thrown;
    try {
      co_await reload(live, changed->empty() ? 1 : changed->front());
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    // Ended by the owner half-way (a restart): nothing to report.
    if (live->stopped) co_return;
    // A reload that throws changes nothing; the next save tries again.
    if (!thrown.empty()) log_error(target::app, "configuration reload failed: " + thrown);
  }
}

}  // namespace

App::App(tcp::acceptor listener, std::shared_ptr<const AppState> state, tcp::endpoint address)
    : listener_(std::make_unique<tcp::acceptor>(std::move(listener))),
      state_(std::move(state)),
      address_(address) {}

App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

asio::awaitable<Result<App>> App::create(EngineArgs args, std::optional<LogSink> log_sink,
                                         bool keep_ansi_colors) {
  EngineLogger::install(std::move(log_sink), keep_ansi_colors);
  // What the transport has to say reaches the log, and with it the console.
  http::set_diagnostics([](const std::string& line) { log_warn(target::server, line); });

  // The summary names the port listened on (-p 0: the one the system chose), so it waits for
  // the listener.
  auto loaded = Config::load(args.config_path, false, args.openapi_path);
  if (!loaded) co_return std::move(loaded).take_error();
  Config config = std::move(*loaded);
  if (args.port) config.listener.port = *args.port;

  auto endpoint = co_await resolve_listener(config.listener_address());
  if (!endpoint) {
    config.print_summary();
    co_return std::move(endpoint).take_error();
  }
  auto listener = bind_listener(io_context_of(co_await asio::this_coro::executor), *endpoint);
  if (!listener) {
    config.print_summary();
    co_return std::move(listener).take_error();
  }
  boost::system::error_code unknown;
  if (const auto bound = listener->local_endpoint(unknown); !unknown) {
    *endpoint = bound;
    config.listener.port = bound.port();
  }
  config.print_summary();

  std::shared_ptr<asio::ssl::context> tls;
  if (config.listener.tls) {
    auto context = tls_context(*config.listener.tls);
    if (!context) co_return std::move(context).take_error();
    tls = std::move(*context);
  }

  auto state = std::make_shared<AppState>();
  state->config = std::move(config);
  auto middleware = compile_middleware(args);
  if (!middleware) co_return std::move(middleware).take_error();
  state->middleware = std::move(*middleware);
  auto store = state::open_store({state_path(state->config)});
  if (!store) co_return std::move(store).take_error();
  state->store = std::move(*store);
  if (state->config.collections) {
    auto opened = co_await collections::Runtime::open(state->config.collections, state->store);
    if (!opened) co_return std::move(opened).take_error();
    state->collections = std::move(*opened);
  }
  App app(std::move(*listener), std::move(state), *endpoint);
  app.args_ = std::move(args);
  app.tls_ = std::move(tls);
  co_return app;
}

Routes App::routes() const {
  return all_routes_of(*state_);
}

void drain_engine_log() {
  EngineLogger::drain();
}

void release_engine_log_sink() {
  EngineLogger::release_sink();
}

asio::awaitable<Result<void>> App::start() {
  if (!args_.watch) {
    log_greeting(address_, tls_ != nullptr);
    co_return co_await serve(nullptr);
  }

  auto live = std::make_shared<LiveReload>();
  live->args = args_;
  live->shared = shared_state(state_);
  live->options = serve_options(state_->config, std::make_shared<http::IdleConnections>(), tls_);
  live->address_text = state_->config.listener_address();
  live->address = address_;
  live->listener = listener_.get();
  live->report = reload_report_;
  // The reloads and the accept loop take turns on one strand: a reload hands a new listener
  // over between two accepts. The owner's cancellation reaches the loop through co_spawn.
  auto strand = asio::make_strand(io_context_of(co_await asio::this_coro::executor));
  // Watching before the greeting, so that a save made as soon as it shows is seen.
  auto watcher = FileWatcher::open(strand, watched_files(args_, state_->config));
  log_greeting(address_, tls_ != nullptr);
  if (!watcher) {
    log_error(target::app, watcher.error());
  } else {
    asio::co_spawn(strand, watch_files(live, std::move(*watcher)),
                   asio::bind_cancellation_slot(live->stop_watching.slot(), asio::detached));
  }
  co_return co_await asio::co_spawn(strand, serve(live), asio::use_awaitable);
}

asio::awaitable<Result<void>> App::serve(std::shared_ptr<LiveReload> live) {
  // However the loop ends, its reloads end with it.
  struct StopWatching {
    std::shared_ptr<LiveReload> live;
    ~StopWatching() {
      if (!live) return;
      live->stopped = true;
      live->listener = nullptr;
      live->stop_watching.emit(asio::cancellation_type::terminal);
    }
  } stop_watching{live};

  auto shared = live ? live->shared : shared_state(state_);
  http::ServeOptions options =
      serve_options(state_->config, std::make_shared<http::IdleConnections>(), tls_);
  if (live) options.idle = live->options.idle;
  auto executor = co_await asio::this_coro::executor;
  asio::io_context& context = io_context_of(executor);
  // A burst ends after a second without an accept failure; connections that finish during it
  // let single accepts through without starting a new one.
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  for (;;) {
    boost::system::error_code ec;
    if (live && live->next_listener) {
      // A reload moved the listener: the new one is bound, the old one closes now.
      take_waiting_connections(*listener_, context, shared, live->options);
      listener_->close(ec);
      listener_ = std::move(live->next_listener);
      live->listener = listener_.get();
      address_ = live->address;
    }
    // Each connection lives on one single-threaded loop of the run time; without one (a caller
    // with an io_context of its own), on a strand of the caller's context.
    asio::io_context* loop = Runtime::shared().connection_loop();
    asio::any_io_executor connection_executor =
        loop ? asio::any_io_executor(loop->get_executor())
             : asio::any_io_executor(asio::make_strand(context));
    tcp::socket socket = co_await listener_->async_accept(
        connection_executor, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      close_on_exec(socket.native_handle());
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(socket.get_executor(),
                     serve_one(std::move(socket), shared, live ? live->options : options),
                     asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted && live && live->next_listener) {
      // Woken by the reload, unless the owner cancels too.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) continue;
    }
    if (ec == asio::error::operation_aborted) {
      // Cancelled by the owner (a restart): not a failure. Closing lets a new engine bind.
      listener_->close(ec);
      co_return Result<void>{};
    }
    if (!transient_accept_error(ec)) {
      co_return make_error("tcp listener failed to accept: " + ec.message());
    }
    // Out of descriptors or an aborted handshake: report once per burst, pause, accept again.
    const auto now = std::chrono::steady_clock::now();
    if (!last_failure || now - *last_failure > std::chrono::seconds(1)) {
      log_error(target::app, "tcp listener failed to accept: " + ec.message());
    }
    last_failure = now;
    // Clients that wait for nothing give way to new ones.
    if (ec.value() == EMFILE || ec.value() == ENFILE) {
      options.idle->close_oldest(kIdleClosedPerFailure);
    }
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
      listener_->close(ec);
      co_return Result<void>{};
    }
  }
}

}  // namespace respondo
