// Server-sent events and throttled bodies: producers of a body over time for the transport. Each
// keeps one timer, made on the executor that asks for its pieces; a push cancels the timer's
// wait to hand its event over at once.
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/core/logger.hpp"
#include "engine/core/responses.hpp"
#include "engine/core/streams/rules.hpp"
#include "engine/http/streams.hpp"

namespace respondo {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using http::BodyPiece;

constexpr auto kKeepAlive = std::chrono::seconds(15);
// Pushed events waiting for a client that reads nothing: past this the client is dropped.
constexpr std::size_t kMaxPushed = 1024;

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

// One event in the wire format: each line of the data its own data: field.
std::string event_text(const std::optional<std::string>& id,
                       const std::optional<std::string>& event, std::string_view data) {
  std::string out;
  if (id) append_field(out, "id", *id);
  if (event) append_field(out, "event", *event);
  for (;;) {
    const auto end = data.find_first_of("\r\n");
    append_field(out, "data", data.substr(0, end));
    if (end == std::string_view::npos) break;
    const std::size_t skip = data.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    data.remove_prefix(end + skip);
  }
  out += '\n';
  return out;
}

// True when the wait ended because the client left, not because of a push.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Where the stream ended, for its closing record.
std::string end_words(http::StreamEnd how) {
  switch (how) {
    case http::StreamEnd::done:
      return "ended";
    case http::StreamEnd::cut:
      return "was cut";
    case http::StreamEnd::gone:
      break;
  }
  return "ended: the client left";
}

class EventStream final : public http::BodyStream,
                          public StreamClient,
                          public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(std::shared_ptr<const StreamRule> rule, std::shared_ptr<StreamHub> hub,
              std::string path, std::string name, std::size_t start_at)
      : rule_(std::move(rule)),
        events_(*rule_->events),
        hub_(std::move(hub)),
        path_(std::move(path)),
        name_(std::move(name)),
        position_(start_at) {}

  ~EventStream() override {
    if (subscription_) hub_->unsubscribe(path_, subscription_);
  }

  void opened(const asio::any_io_executor& executor) override {
    timer_.emplace(executor);
    opened_ = due_ = Clock::now();
    subscription_ = hub_->subscribe(path_, executor, weak_from_this());
  }

  asio::awaitable<BodyPiece> next() override {
    if (!begun_) {
      begun_ = true;
      if (events_.retry) {
        // The client's reconnection delay goes first, on its own.
        co_return BodyPiece{"retry: " + std::to_string(*events_.retry) + "\n\n"};
      }
    }
    for (;;) {
      if (overrun_) co_return BodyPiece{{}, BodyPiece::End::cut};
      if (events_.drop_after && sent_ >= *events_.drop_after) {
        cut_ = true;
        co_return BodyPiece{{}, BodyPiece::End::cut};
      }
      if (taken_ < pushed_.size()) {
        std::string text = std::move(pushed_[taken_++]);
        if (taken_ == pushed_.size()) {
          pushed_.clear();
          taken_ = 0;
        }
        ++sent_;
        co_return BodyPiece{std::move(text)};
      }
      const std::size_t count = events_.events.size();
      const bool more = count > 0 && (events_.forever || position_ / count < events_.repeat);
      if (!more && !events_.keep_open) co_return BodyPiece{{}, BodyPiece::End::done};
      Clock::time_point at;
      if (more) {
        const SseEvent& event = events_.events[position_ % count];
        if (!scheduled_) {
          // Against the schedule, not the last send: a slow write does not push later events.
          due_ += std::chrono::milliseconds(event.after_ms);
          scheduled_ = true;
        }
        at = due_;
        if (Clock::now() >= at) {
          scheduled_ = false;
          ++position_;
          ++sent_;
          co_return BodyPiece{event_text(event.id, event.event, event.data)};
        }
      } else {
        if (!keep_alive_at_) keep_alive_at_ = Clock::now() + kKeepAlive;
        at = *keep_alive_at_;
        if (Clock::now() >= at) {
          keep_alive_at_.reset();
          co_return BodyPiece{": keep-alive\n\n"};
        }
      }
      timer_->expires_at(at);
      waiting_ = true;
      co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      waiting_ = false;
      if (co_await cancelled()) co_return BodyPiece{{}, BodyPiece::End::cut};
    }
  }

  void finished(http::StreamEnd how) override {
    std::string message = "stream " + name_ + " " + end_words(how) + " after " +
                          std::to_string(sent_) + (sent_ == 1 ? " event" : " events");
    if (how == http::StreamEnd::cut) {
      message +=
          overrun_ ? ": the client took nothing of " + std::to_string(kMaxPushed) + " pushed events"
                   : " (drop_after)";
    }
    message +=
        " in " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_).count()) +
        " ms";
    log_info(target::server, std::move(message));
  }

  void deliver(const std::string& data) override {
    if (overrun_) return;
    if (pushed_.size() - taken_ >= kMaxPushed) {
      overrun_ = true;
    } else {
      pushed_.push_back(event_text(std::nullopt, std::nullopt, data));
    }
    if (waiting_) timer_->cancel();
  }

 private:
  std::shared_ptr<const StreamRule> rule_;
  const EventsRule& events_;
  std::shared_ptr<StreamHub> hub_;
  std::string path_;
  std::string name_;
  std::optional<asio::steady_timer> timer_;
  bool begun_ = false;
  std::uint64_t subscription_ = 0;
  Clock::time_point opened_{};
  Clock::time_point due_{};
  bool scheduled_ = false;
  std::optional<Clock::time_point> keep_alive_at_;
  std::size_t position_;  // in the plays of the list, all repeats one after the other
  std::uint64_t sent_ = 0;
  // Pushed events not yet sent, from taken_ on; a vector holds nothing until the first push
  // (a deque would take half a KiB from every stream).
  std::vector<std::string> pushed_;
  std::size_t taken_ = 0;
  bool waiting_ = false;
  bool overrun_ = false;
  bool cut_ = false;
};

class ThrottledBody final : public http::BodyStream {
 public:
  ThrottledBody(std::string body, http::SharedBytes shared, ThrottleRule pace)
      : owned_(std::move(body)), shared_(std::move(shared)), pace_(pace) {
    view_ = shared_ ? shared_->view : std::string_view(owned_);
    length = view_.size();
  }

  void opened(const asio::any_io_executor& executor) override { timer_.emplace(executor); }

  asio::awaitable<BodyPiece> next() override {
    if (!begun_) {
      begun_ = true;
      due_ = Clock::now();
    } else {
      due_ += std::chrono::milliseconds(pace_.every_ms);
      timer_->expires_at(due_);
      co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await cancelled()) co_return BodyPiece{{}, BodyPiece::End::cut};
    }
    const std::size_t n = std::min<std::size_t>(pace_.bytes, view_.size() - sent_);
    BodyPiece piece{std::string(view_.substr(sent_, n))};
    sent_ += n;
    if (sent_ == view_.size()) piece.end = BodyPiece::End::done;
    co_return piece;
  }

  void finished(http::StreamEnd how) override {
    if (how == http::StreamEnd::gone) {
      log_info(target::server, "throttled answer ended after " + std::to_string(sent_) + " of " +
                                   std::to_string(view_.size()) + " bytes: the client left");
    }
  }

 private:
  std::string owned_;
  http::SharedBytes shared_;
  std::string_view view_;
  ThrottleRule pace_;
  std::optional<asio::steady_timer> timer_;
  bool begun_ = false;
  Clock::time_point due_{};
  std::size_t sent_ = 0;
};

const std::string* header(const http::Request& request, std::string_view name) {
  for (const auto& [field, value] : request.headers) {
    if (field == name) return &value;
  }
  return nullptr;
}

// After the first event of the list with that id; from the start when none has it.
std::size_t resume_position(const EventsRule& events, const std::string* last_id) {
  if (!last_id) return 0;
  for (std::size_t i = 0; i < events.events.size(); ++i) {
    if (events.events[i].id && *events.events[i].id == *last_id) return i + 1;
  }
  return 0;
}

}  // namespace

Result<Response> websocket_response(RequestContext& context, const PathConfig& rule);

Result<Response> stream_response(RequestContext& context, const PathConfig& rule) {
  if (rule.stream->websocket) return websocket_response(context, rule);
  const EventsRule& events = *rule.stream->events;
  const auto& headers = context.state.config.url.headers;
  auto response = response_builder(200, &rule, headers ? &*headers : nullptr, {});
  if (!response) return internal_error_response(std::move(response).take_error().message);
  response->headers.emplace_back("content-type", "text/event-stream");
  response->headers.emplace_back("cache-control", "no-cache");
  if (context.request.method == "HEAD") return response;
  const std::size_t start = resume_position(events, header(context.request, "last-event-id"));
  response->stream =
      std::make_shared<EventStream>(rule.stream, context.shared.streams, context.uri_path,
                                    context.request.method + " " + context.uri_path, start);
  return response;
}

void throttle_response(Response& response, const ThrottleRule& throttle) {
  const std::size_t size = response.body_view().size();
  if (size == 0) return;
  response.stream = std::make_shared<ThrottledBody>(std::move(response.body),
                                                    std::move(response.shared_body), throttle);
  response.body.clear();
  response.length = size;  // what a HEAD request is told
}

}  // namespace respondo
