/*
 * Turns the stream keys of one rule table into an immutable StreamRule, or into an error whose
 * text starts with the caller's `where`. read_stream_keys() settles which keys may stand together,
 * then one reader per kind checks the values and loads the named files into memory. The first
 * error is passed straight up, so a rule is set only when everything was valid. Exactly one of the
 * three kinds ends up filled, and stream_summary() relies on that when it describes the rule.
 */
#include "engine/core/streams/rules.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine/core/sources/configure.hpp"

namespace respondo {
namespace {

// Longer waits would overflow the clock's arithmetic long before anyone waits for them.
constexpr std::int64_t kMaxWaitMs = 86'400'000;

// A name added here also needs its own check in read_stream_keys(), where the last branch takes
// any table left over to be a throttle.
constexpr std::string_view kKeys[] = {"events",     "repeat",   "retry",    "keep_open",
                                      "drop_after", "throttle", "websocket"};

// A file named by a stream key, joined with url.data_dir as a rule's src is.
std::string data_path(const Config& config, const std::string& file) {
  const auto& dir = config.url.data_dir;
  // With data_dir "data", "ticks.jsonl" becomes "data/ticks.jsonl"; a dir that ends in a slash
  // gets no second one, and an absolute file is left alone.
  if (!dir || dir->empty() || file.starts_with('/')) return file;
  return *dir + (dir->ends_with('/') ? "" : "/") + file;
}

Result<std::string> read_file(const std::string& where, const std::string& path) {
  // The stream opens a C string, which ends at the first NUL: without this test a name with a NUL
  // inside would open the file named by its first part.
  if (path.find('\0') != std::string::npos) return make_error(where + "`" + path + "` is missing");
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(where + "`" + path + "` is missing or unreadable");
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return make_error(where + "`" + path + "` cannot be read");
  return out.str();
}

// Accepts TOML integers only, so 3.0 or "3" is refused. `least` must not be negative, since the
// check against it is what keeps the cast to unsigned from wrapping: -1 fails with the default of
// 0.
Result<std::uint64_t> whole_number(const toml::node& value, const std::string& where,
                                   std::string_view key, std::int64_t least = 0) {
  const auto* i = value.as_integer();
  if (!i || i->get() < least) {
    return make_error(where + std::string(key) + " must be a whole number of at least " +
                      std::to_string(least) + ", found " + toml_text(value));
  }
  return static_cast<std::uint64_t>(i->get());
}

// `data`: a string as it is, anything else as compact JSON.
std::string data_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // With `replace`, bytes that are not UTF-8 become U+FFFD; the default handler would throw out of
  // the load.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SseEvent> read_event(const nlohmann::json& item, const std::string& where) {
  if (!item.is_object()) {
    return make_error(where + "each event must be an object with `data`, found " + item.dump());
  }
  SseEvent event;
  // An empty string is valid data, so event.data alone cannot show whether the key was there.
  bool has_data = false;
  for (const auto& [key, value] : item.items()) {
    if (key == "data") {
      event.data = data_text(value);
      has_data = true;
    } else if (key == "event" || key == "id") {
      if (!value.is_string() && !value.is_number_integer()) {
        return make_error(where + "`" + key + "` must be a string, found " + value.dump());
      }
      std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      // A line break would end the field and begin another.
      if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos) {
        return make_error(where + "`" + key + "` cannot hold a line break or NUL");
      }
      (key == "event" ? event.event : event.id) = std::move(text);
    } else if (key == "after_ms") {
      // Both bounds are tested as signed 64-bit: an unsigned value above that range, such as
      // 18446744073709551615, turns into -1 and is refused by the first of them.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > kMaxWaitMs) {
        return make_error(where +
                          "`after_ms` must be a whole number from 0 to 86400000 (a day), found " +
                          value.dump());
      }
      event.after_ms = value.get<std::uint64_t>();
    } else {
      return make_error(where + "unknown event key `" + key + "` (data, event, id, after_ms)");
    }
  }
  if (!has_data) return make_error(where + "an event has no `data`: " + item.dump());
  return event;
}

// Recurses through arrays and tables, so that inline events pass through the same read_event() as
// the lines of a file.
nlohmann::json toml_to_json(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* a = node.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : *a) out.push_back(toml_to_json(item));
    return out;
  }
  if (const auto* t = node.as_table()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto&& [key, value] : *t) out[std::string(key.str())] = toml_to_json(value);
    return out;
  }
  return toml_text(node);  // dates and times, as written
}

// The type of the value picks the source: a string names a file with one JSON value per line, an
// array holds the events themselves. Both end as JSON in `items`, so one loop checks them. An
// empty file or list gives a rule without events, not an error.
Result<EventsRule> read_events(const Config& config, const toml::node& value,
                               const std::string& where) {
  EventsRule rule;
  std::vector<nlohmann::json> items;
  if (const auto* s = value.as_string()) {
    rule.from = data_path(config, s->get());
    auto text = read_file(where, rule.from);
    if (!text) return std::move(text).take_error();
    std::istringstream lines(*text);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      // The false turns exceptions off: bad JSON gives a discarded value. Valid JSON that is no
      // object, such as 5, passes here and is refused by read_event().
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_discarded()) {
        return make_error(where + rule.from + ":" + std::to_string(number) +
                          ": not a JSON object: " + line.substr(0, 80));
      }
      items.push_back(std::move(parsed));
    }
  } else if (const auto* a = value.as_array()) {
    rule.from = "inline";
    for (const auto& item : *a) items.push_back(toml_to_json(item));
  } else {
    return make_error(where + "events must be a file of JSON lines or a list of events, found " +
                      toml_text(value));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto event = read_event(items[i], where + "event " + std::to_string(i + 1) + ": ");
    if (!event) return std::move(event).take_error();
    rule.events.push_back(std::move(*event));
  }
  return rule;
}

// Needs events.events already filled, because the check for `forever` adds up their waits. A key
// that is absent leaves the field's default.
Result<void> read_stream_options(const toml::table& table, const std::string& where,
                                 EventsRule& events) {
  if (const auto* node = table.get("repeat")) {
    if (const auto* s = node->as_string(); s && s->get() == "forever") {
      events.forever = true;
    } else {
      auto n = whole_number(*node, where, "repeat (or \"forever\")", 1);
      if (!n) return std::move(n).take_error();
      events.repeat = *n;
    }
  }
  if (const auto* node = table.get("retry")) {
    auto n = whole_number(*node, where, "retry", 0);
    if (!n) return std::move(n).take_error();
    events.retry = *n;
  }
  if (const auto* node = table.get("keep_open")) {
    const auto* b = node->as_boolean();
    if (!b) return make_error(where + "keep_open must be true or false, found " + toml_text(*node));
    events.keep_open = b->get();
  }
  if (const auto* node = table.get("drop_after")) {
    auto n = whole_number(*node, where, "drop_after", 1);
    if (!n) return std::move(n).take_error();
    events.drop_after = *n;
  }
  if (events.forever) {
    std::uint64_t pause = 0;
    // One wait anywhere is enough: waits of 0, 0 and 500 give 500 and pass. An empty list gives 0
    // and is refused too. Each wait is at most a day in milliseconds, so the sum cannot
    // realistically overflow.
    for (const auto& event : events.events) pause += event.after_ms;
    if (pause == 0) {
      return make_error(where +
                        "repeat = \"forever\" needs an after_ms above 0 in the list: it "
                        "would send without pause");
    }
  }
  return {};
}

Result<std::string> read_text_or_file(const Config& config, const toml::node& node,
                                      const std::string& where, std::string_view key, bool file) {
  const auto* s = node.as_string();
  if (!s)
    return make_error(where + std::string(key) + " must be a string, found " + toml_text(node));
  if (!file) return s->get();
  return read_file(where, data_path(config, s->get()));
}

// A reply with neither match nor match_json is valid and answers every message, so one placed
// before others in the list hides them.
Result<WebSocketReply> read_reply(const Config& config, const toml::node& node,
                                  const std::string& where) {
  const auto* table = node.as_table();
  if (!table) {
    return make_error(where +
                      "each reply must be a table such as { match = \"ping\", send = "
                      "\"pong\" }, found " +
                      toml_text(node));
  }
  WebSocketReply reply;
  bool sends = false;
  for (auto&& [key, value] : *table) {
    const std::string_view name = key.str();
    if (name == "match") {
      auto text = read_text_or_file(config, value, where, "match", false);
      if (!text) return std::move(text).take_error();
      reply.match = std::move(*text);
    } else if (name == "match_json") {
      if (!value.as_table()) {
        return make_error(where + "match_json must be a table of fields, found " +
                          toml_text(value));
      }
      reply.match_json = toml_to_json(value);
    } else if (name == "send" || name == "send_file") {
      // TOML keys are unique within a table, so a second hit can only mean that both send and
      // send_file are there.
      if (sends) return make_error(where + "a reply has one of send and send_file");
      auto text = read_text_or_file(config, value, where, name, name == "send_file");
      if (!text) return std::move(text).take_error();
      reply.send = std::move(*text);
      sends = true;
    } else {
      return make_error(where + "unknown reply key `" + std::string(name) +
                        "` (match, match_json, send, send_file)");
    }
  }
  if (!sends) return make_error(where + "a reply needs send or send_file: " + toml_text(node));
  if (reply.match && reply.match_json) {
    return make_error(where + "a reply has one of match and match_json");
  }
  return reply;
}

// All keys are optional: an empty table gives a socket that opens and answers nothing by itself.
Result<WebSocketRule> read_websocket(const Config& config, const toml::node& node,
                                     const std::string& where) {
  const auto* table = node.as_table();
  if (!table) {
    return make_error(where + "websocket must be a table such as { echo = true }, found " +
                      toml_text(node));
  }
  WebSocketRule rule;
  for (auto&& [key, value] : *table) {
    const std::string_view name = key.str();
    if (name == "on_open") {
      const auto* files = value.as_array();
      if (!files)
        return make_error(where + "on_open must be a list of files, found " + toml_text(value));
      for (const auto& file : *files) {
        auto text = read_text_or_file(config, file, where, "on_open's file", true);
        if (!text) return std::move(text).take_error();
        rule.on_open.push_back(std::move(*text));
      }
    } else if (name == "replies") {
      const auto* list = value.as_array();
      if (!list)
        return make_error(where + "replies must be a list of tables, found " + toml_text(value));
      for (const auto& item : *list) {
        auto reply = read_reply(config, item, where);
        if (!reply) return std::move(reply).take_error();
        rule.replies.push_back(std::move(*reply));
      }
    } else if (name == "echo") {
      const auto* b = value.as_boolean();
      if (!b) return make_error(where + "echo must be true or false, found " + toml_text(value));
      rule.echo = b->get();
    } else if (name == "close_after") {
      auto n = whole_number(value, where, "close_after", 1);
      if (!n) return std::move(n).take_error();
      rule.close_after = *n;
    } else {
      return make_error(where + "unknown websocket key `" + std::string(name) +
                        "` (on_open, replies, echo, close_after)");
    }
  }
  return rule;
}

// Both keys may be left out and then keep the struct's defaults: { bytes = 1024 } leaves every_ms
// at 100. A value that is no table and an unknown key share one message, which shows the whole
// expected form.
Result<ThrottleRule> read_throttle(const toml::node& node, const std::string& where) {
  const auto* table = node.as_table();
  const auto invalid = [&] {
    return make_error(where +
                      "throttle must be a table such as { bytes = 16384, every_ms = 100 }"
                      ", found " +
                      toml_text(node));
  };
  if (!table) return invalid();
  ThrottleRule rule;
  for (auto&& [key, value] : *table) {
    if (key.str() == "bytes") {
      // A piece of 0 bytes would never move the body forward, so 1 is the least; a wait of 0 is
      // allowed.
      auto n = whole_number(value, where, "throttle.bytes", 1);
      if (!n) return std::move(n).take_error();
      rule.bytes = *n;
    } else if (key.str() == "every_ms") {
      auto n = whole_number(value, where, "throttle.every_ms", 0);
      if (!n) return std::move(n).take_error();
      if (*n > static_cast<std::uint64_t>(kMaxWaitMs)) {
        return make_error(where + "throttle.every_ms must be at most 86400000 (a day), found " +
                          toml_text(value));
      }
      rule.every_ms = *n;
    } else {
      return invalid();
    }
  }
  return rule;
}

}  // namespace

bool is_stream_key(std::string_view key) {
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// `rule` must already hold its src, text and fault, since the conflicts are tested against those
// fields; `code` is looked up in the table itself. On any error rule.stream is left as it was.
Result<void> read_stream_keys(const Config& config, const toml::table& table,
                              const std::string& where, PathConfig& rule) {
  if (std::none_of(table.begin(), table.end(),
                   [](const auto& entry) { return is_stream_key(entry.first.str()); })) {
    return {};
  }
  StreamRule stream;
  const auto* events = table.get("events");
  const auto* websocket = table.get("websocket");
  const auto* throttle = table.get("throttle");
  if ((events != nullptr) + (websocket != nullptr) + (throttle != nullptr) > 1) {
    return make_error(where + "a rule has one of events, websocket and throttle");
  }
  if (!events) {
    // A lone `repeat` gets past the first test, since it is a stream key. It must stop here,
    // because the last branch below dereferences `throttle` whenever events and websocket are
    // absent.
    for (const char* key : {"repeat", "retry", "keep_open", "drop_after"}) {
      if (table.contains(key)) return make_error(where + key + " goes with events");
    }
  }
  // Throttle is left out of both conflict tests: it paces a body that comes from elsewhere, so
  // these checks let src, text, code and fault stand beside it.
  if ((events || websocket) && (rule.src || rule.text)) {
    return make_error(where + (events ? "events" : "websocket") +
                      " answers by itself: it cannot go with src or text");
  }
  if ((events || websocket) && (rule.fault != RuleFault::none || table.contains("code"))) {
    return make_error(where + (events ? "events" : "websocket") + " cannot go with " +
                      (table.contains("code") ? "code" : "fault") + ": use drop_after or " +
                      "close_after to break a stream off");
  }
  if (events) {
    auto read = read_events(config, *events, where);
    if (!read) return std::move(read).take_error();
    if (auto r = read_stream_options(table, where, *read); !r) return r;
    stream.events = std::move(*read);
  } else if (websocket) {
    auto read = read_websocket(config, *websocket, where);
    if (!read) return std::move(read).take_error();
    stream.websocket = std::move(*read);
  } else {
    auto read = read_throttle(*throttle, where);
    if (!read) return std::move(read).take_error();
    stream.throttle = *read;
  }
  // Shared and const: a connection that copies the pointer keeps this rule alive and unchanged
  // after the config that held it is gone.
  rule.stream = std::make_shared<const StreamRule>(std::move(stream));
  return {};
}

// Tests the kinds in turn and takes throttle for granted when the other two are empty, so a
// StreamRule with nothing set must not come here. Two inline events with repeat 3 and keep_open
// give " (events inline, 2 events, repeat 3, kept open)".
std::string stream_summary(const StreamRule& stream) {
  if (stream.events) {
    const EventsRule& e = *stream.events;
    std::string out = " (events " + e.from + ", " + std::to_string(e.events.size()) +
                      (e.events.size() == 1 ? " event" : " events");
    if (e.forever) {
      out += ", forever";
    } else if (e.repeat > 1) {
      out += ", repeat " + std::to_string(e.repeat);
    }
    if (e.keep_open) out += ", kept open";
    if (e.drop_after) out += ", dropped after " + std::to_string(*e.drop_after);
    return out + ")";
  }
  if (stream.websocket) {
    const WebSocketRule& w = *stream.websocket;
    std::string out = " (websocket, " + std::to_string(w.replies.size()) + " replies";
    if (w.echo) out += ", echo";
    if (w.close_after) out += ", closes after " + std::to_string(*w.close_after);
    return out + ")";
  }
  return " (throttle " + std::to_string(stream.throttle->bytes) + " bytes every " +
         std::to_string(stream.throttle->every_ms) + " ms)";
}

}  // namespace respondo
