// One running mock server engine: created from the engine arguments (configuration loaded,
// listener bound, middleware compiled), then started to accept connections until cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/lib/log_sink.hpp"
#include "engine/lib/options.hpp"
#include "engine/lib/result.hpp"
#include "engine/lib/routes.hpp"

namespace boost::asio::ssl {
class context;
}

namespace respondo {

struct AppState;
struct LiveReload;

// What one reload of an engine started with `watch` came to.
struct ReloadEvent {
  bool applied = false;
  std::string path;                        // the changed file that was loaded
  std::string error;                       // not applied: the message the log got
  Routes routes;                           // applied: the paths served from now on
  boost::asio::ip::tcp::endpoint address;  // where the engine listens now
};
// Called on a thread of the run time, right after the reload; must not wait for anyone.
using ReloadReport = std::function<void(const ReloadEvent&)>;

class App {
 public:
  // Completes once the listener is bound. On failure the message is the fatal error's full
  // text; the caller decides where it goes (standard error).
  static boost::asio::awaitable<Result<App>> create(EngineArgs args,
                                                    std::optional<LogSink> log_sink,
                                                    bool keep_ansi_colors);

  // The configured URL paths; none without a configuration file.
  Routes routes() const;
  boost::asio::ip::tcp::endpoint address() const { return address_; }

  // Accepts connections until the running task is cancelled (then the listener is closed and
  // the result is success) or accepting fails for good (an error with the cause).
  boost::asio::awaitable<Result<void>> start();

  // Told of every reload of an engine whose arguments ask to watch; set before start().
  void on_reload(ReloadReport report) { reload_report_ = std::move(report); }

  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

 private:
  App(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const AppState> state,
      boost::asio::ip::tcp::endpoint address);

  boost::asio::awaitable<Result<void>> serve(std::shared_ptr<LiveReload> live);

  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::shared_ptr<const AppState> state_;
  boost::asio::ip::tcp::endpoint address_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // set: HTTPS beside cleartext
  EngineArgs args_;
  ReloadReport reload_report_;
};

// Blocks until every engine log line logged so far has been delivered (before the process exits).
void drain_engine_log();
// What --help says of the configuration file's keys: a block of lines per section.
std::string configuration_help();
// Stops the engine log from using the log sink it was given; call it before the sink's executor
// goes (the delivery thread is out of every call on the channel when this returns).
void release_engine_log_sink();

}  // namespace respondo
