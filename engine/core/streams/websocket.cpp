// A websocket rule: the engine's side of each connection. Replies are chosen from the rule the
// connection began with, whatever reloads come meanwhile.
#include <boost/asio/post.hpp>

#include "engine/core/logger.hpp"
#include "engine/core/responses.hpp"
#include "engine/core/sources/body_patterns.hpp"
#include "engine/core/streams/rules.hpp"
#include "engine/http/streams.hpp"

namespace respondo {
namespace {

// Every field of `pattern` (a jsonpath) has that value in `message`: scalars compared as body
// patterns compare them, the others as JSON.
bool fields_equal(const nlohmann::json& message, const nlohmann::json& pattern) {
  // An empty pattern has nothing to compare and fits every message.
  for (const auto& [path, expected] : pattern.items()) {
    const nlohmann::json* found = find_json_value_by_path(message, path);
    if (!found) {
      // find_json_value_by_path gives nothing for null, booleans and containers: look again.
      const nlohmann::json* at = &message;
      std::string_view rest = path;
      // Walks the dots one object at a time: "user.active" looks up `user`, then `active` in what
      // that held. A step into an array or a scalar fails, and so does an absent key, so an
      // expected null matches only a field that is there.
      for (;;) {
        if (!at->is_object()) return false;
        const auto dot = rest.find('.');
        const auto it = at->find(std::string(rest.substr(0, dot)));
        if (it == at->end()) return false;
        at = &*it;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      if (*at != expected) return false;
      continue;
    }
    const auto want = pattern_value_text(expected);
    const auto have = pattern_value_text(*found);
    if (!want || !have || *want != *have) return false;
  }
  return true;
}

// Must be owned by a shared_ptr before opened(), which hands weak_from_this() to the hub. The hub
// therefore does not keep a session alive.
class Session final : public http::WebSocketSession,
                      public StreamClient,
                      public std::enable_shared_from_this<Session> {
 public:
  Session(const http::Request& request, std::shared_ptr<const StreamRule> rule,
          std::shared_ptr<StreamHub> hub, std::string path)
      : http::WebSocketSession(request),
        rule_(std::move(rule)),
        ws_(*rule_->websocket),
        hub_(std::move(hub)),
        path_(std::move(path)) {}

  ~Session() override {
    // Covers a session that goes away without ended(); hub ids start at 1, so 0 means not
    // subscribed.
    if (subscription_) hub_->unsubscribe(path_, subscription_);
  }

  void opened(const std::shared_ptr<http::WebSocketChannel>& channel) override {
    channel_ = channel;
    subscription_ = hub_->subscribe(path_, channel->executor(), weak_from_this());
    log_info(target::server, "websocket " + path_ + " opened");
    for (const std::string& text : ws_.on_open) send(*channel, text, false);
  }

  // The order of the calls matters: the echo first, then at most one reply, the first that fits,
  // and the close last. With close_after = 3 the third message is still answered before the close.
  void received(http::WebSocketChannel& channel, std::string data, bool binary) override {
    ++received_;
    if (ws_.echo) send(channel, data, binary);
    std::optional<nlohmann::json> json;
    for (const WebSocketReply& reply : ws_.replies) {
      bool hit = false;
      if (reply.match) {
        hit = !binary && data == *reply.match;
      } else if (reply.match_json) {
        // Parsed at most once per message, and only when a match_json is reached. Broken JSON
        // gives a discarded value, for which is_object() is false, so it simply does not match.
        if (!json) json = nlohmann::json::parse(data, nullptr, false);
        hit = !binary && json->is_object() && fields_equal(*json, *reply.match_json);
      } else {
        hit = true;  // no match: answers every message
      }
      if (hit) {
        send(channel, reply.send, false);
        break;
      }
    }
    if (ws_.close_after && received_ >= *ws_.close_after) channel.close(1000);
  }

  void ended(std::uint16_t code, const std::string& why) override {
    log_info(target::server, "websocket " + path_ + " ended after " + std::to_string(received_) +
                                 " messages received and " + std::to_string(sent_) +
                                 " sent: " + why + " (code " + std::to_string(code) + ")");
    // Setting the id to 0 keeps the destructor from unsubscribing again. The reset below makes a
    // push that was already posted end quietly in deliver().
    if (subscription_) hub_->unsubscribe(path_, std::exchange(subscription_, 0));
    channel_.reset();
  }

  void deliver(const std::string& data) override {
    if (auto channel = channel_.lock()) send(*channel, data, false);
  }

 private:
  void send(http::WebSocketChannel& channel, std::string data, bool binary) {
    ++sent_;
    channel.send(std::move(data), binary);
  }

  std::shared_ptr<const StreamRule> rule_;
  // Points into *rule_, so rule_ has to be declared first and must not be reassigned while the
  // session lives.
  const WebSocketRule& ws_;
  std::shared_ptr<StreamHub> hub_;
  std::string path_;
  std::weak_ptr<http::WebSocketChannel> channel_;
  std::uint64_t subscription_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace

// Needs a rule whose stream has websocket set, as Session dereferences it. The uri_path becomes
// the hub key, so a push reaches the session only under that same string.
Result<Response> websocket_response(RequestContext& context, const PathConfig& rule) {
  if (!http::is_websocket_upgrade(context.request)) {
    Response refusal = status_text_response(
        426, "this path speaks WebSocket: ask with GET and `Upgrade: websocket` over HTTP/1.1");
    refusal.headers.insert(refusal.headers.end() - 1, {"upgrade", "websocket"});
    return refusal;
  }
  Response response;
  response.status = 101;
  response.websocket = std::make_shared<Session>(context.request, rule.stream,
                                                 context.shared.streams, context.uri_path);
  return response;
}

}  // namespace respondo
