/*
 * Formats and writes the log record of a request and carries out configured delays. log_request()
 * supplies the clock and the verbosity flags, while request_log_message() depends on its arguments
 * for time and content, so a given second always yields the same clock text. wait_millis()
 * suspends the calling coroutine and reports whether the wait ran to its end.
 */
#include "engine/core/request_log.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/logger.hpp"
#include "engine/json/canonical.hpp"

namespace respondo {
namespace {

namespace asio = boost::asio;

// Expects 0 to 99; the callers' remainders keep to that for times since the epoch.
void append_two_digits(std::string& out, std::int64_t value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string request_log_message(const std::string& uri_path, const http::Request& head,
                                const nlohmann::json* body, bool verbose_header, bool verbose_body,
                                std::int64_t unix_seconds) {
  std::string message = "<- ";
  append_styled(message, uri_path, Color::yellow);
  message += " (request got at ";
  // Whole days drop out through the remainder: 1700000000 seconds give 22:13:20.
  append_two_digits(message, unix_seconds / 3600 % 24);
  message += ':';
  append_two_digits(message, unix_seconds / 60 % 60);
  message += ':';
  append_two_digits(message, unix_seconds % 60);
  message += " UTC)";
  const bool show_body = verbose_body && body != nullptr;
  // Depends on the flags alone, so verbose_body without a body still ends the first line with a
  // newline.
  if (verbose_header || verbose_body) message += '\n';
  if (verbose_header) {
    std::string block = "(" + head.version + ", " + head.method + ")";
    for (const auto& [name, value] : head.headers) {
      block += '\n';
      block += name;
      block += ": ";
      block += value;
    }
    append_styled(message, block, Color::magenta);
  }
  if (show_body) {
    message += '\n';
    append_styled(message, json::write_canonical(*body), Color::green);
  }
  if (verbose_header || show_body) message += '\n';
  return message;
}

void log_request(const std::string& uri_path, const http::Request& head, const nlohmann::json* body,
                 const VerboseConfig& verbose) {
  // Checked first so that a disabled level costs no formatting of headers or body.
  if (!EngineLogger::enabled(Level::info)) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  log_info(target::server,
           request_log_message(uri_path, head, body, verbose.header, verbose.body, now));
}

asio::awaitable<bool> wait_millis(std::uint64_t millis) {
  if (millis == 0) co_return true;
  http::handler_waits();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Clamp so an enormous wait cannot overflow the clock arithmetic.
  const auto capped = std::min<std::uint64_t>(millis, std::uint64_t{1} << 40);
  timer.expires_after(std::chrono::milliseconds(capped));
  boost::system::error_code ec;
  // redirect_error stores a cancellation in ec instead of throwing it, so it can be returned as
  // false.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec != asio::error::operation_aborted;
}

Error client_gone() {
  return make_error("the client has gone");
}

}  // namespace respondo
