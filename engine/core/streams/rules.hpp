// The stream keys of a path rule: server-sent events (`events` and its companions), a WebSocket
// (`websocket`), and a throttled body (`throttle`). Files they name are read at load, so that no
// answer reads the disk on a connection's loop; a running stream keeps the rule it began with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "engine/core/config.hpp"
#include "engine/core/sources/source.hpp"

namespace respondo {

struct SseEvent {
  std::string data;  // as sent in the data: lines
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::uint64_t after_ms = 0;  // after the previous event; the first: after the opening
};

struct EventsRule {
  std::vector<SseEvent> events;
  std::string from;          // the file, or "inline", for the summary and the log
  std::uint64_t repeat = 1;  // plays of the list in all
  bool forever = false;      // repeat = "forever"
  std::optional<std::uint64_t> retry;
  bool keep_open = false;
  std::optional<std::uint64_t> drop_after;
};

struct WebSocketReply {
  std::optional<std::string> match;          // the whole text
  std::optional<nlohmann::json> match_json;  // fields (jsonpaths) and their values
  std::string send;
};

struct WebSocketRule {
  std::vector<std::string> on_open;  // the files' contents, sent in order
  std::vector<WebSocketReply> replies;
  bool echo = false;
  std::optional<std::uint64_t> close_after;
};

struct ThrottleRule {
  std::uint64_t bytes = 16384;
  std::uint64_t every_ms = 100;
};

struct StreamRule {
  std::optional<EventsRule> events;
  std::optional<WebSocketRule> websocket;
  std::optional<ThrottleRule> throttle;
};

// The rule keys read here.
bool is_stream_key(std::string_view key);
// Reads the stream keys of a rule table (after its other keys) into rule.stream.
Result<void> read_stream_keys(const Config& config, const toml::table& table,
                              const std::string& where, PathConfig& rule);
// The summary's words for a rule's stream keys, such as " (events ticks.jsonl, repeat 3)".
std::string stream_summary(const StreamRule& stream);

// The answer of an `events` or `websocket` rule.
Result<Response> stream_response(RequestContext& context, const PathConfig& rule);
// {admin}/push: the body to every client of the stream path in the query.
Result<Response> answer_push(RequestContext& context);
// A throttled `response`: its body goes out in pieces at the rule's pace.
void throttle_response(Response& response, const ThrottleRule& throttle);

}  // namespace respondo
