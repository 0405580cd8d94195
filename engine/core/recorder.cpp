/*
 * Stores each new upstream answer as a decoded body file and regenerates, from the list of all
 * calls so far, a JSON index and a TOML rule file. A call goes through record: load the index
 * once, refuse duplicates and calls no rule can name, undo the content codings, write the body,
 * append an entry, then rewrite both documents. entries_ is the state everything derives from; it
 * is refilled from the index after a restart, while the TOML is output only and is not read back.
 * One mutex per recorder guards it, and Recorder::of hands all users of a directory the same
 * recorder.
 */
#include "engine/core/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brotli/decode.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "engine/core/config.hpp"
#include "engine/core/logger.hpp"
#include "engine/json/json5.hpp"
#include "engine/lib/atomic_file.hpp"
#include "engine/lib/fd_io.hpp"
#include "engine/lib/http_token.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo {
namespace {

constexpr const char* kConfigName = "respondo.recorded.toml";
constexpr const char* kIndexName = "respondo.recorded.index.json";
// Counted in encoded characters. A longer segment is cut here and gains "~" and 16 hash digits, so
// a path component is at most 160 + 1 + 16 = 177 characters before the extension.
constexpr std::size_t kLongestSegment = 160;
// Limit for the joined method and segments, checked before the extension is added.
constexpr std::size_t kLongestName = 900;

// Gives 16 hex digits, zero-padded, that depend on the bytes alone, so the same call gets the same
// shortened file name in every run. The buffer holds the digits and the terminating zero.
std::string hash_text(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Makes one path component from arbitrary bytes: "a b" becomes "a%20b" and ".." becomes "%2E.". A
// slash is encoded as well, so one inside a query cannot open another directory level. The lone
// "%" for empty text cannot be mistaken for an encoded byte, which has two hex digits after it.
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || (c == '.' && i > 0);
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." begin with an encoded dot; an empty segment gets a name of its own.
  if (out.empty()) out = "%";
  // The hash covers the whole original text, so two long segments with the same first 160
  // characters still get different names. A "~" in the input would have been encoded as "%7E", so
  // a plain "~" marks a shortened segment. The cut may fall inside an escape, which does no harm
  // because names are not decoded again.
  if (out.size() > kLongestSegment) out = out.substr(0, kLongestSegment) + "~" + hash_text(text);
  return out;
}

// Changes ASCII letters only and ignores the locale, as header names, codings and media types
// need.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The method keys a rule table takes: upper case, "M-SEARCH" too. A lower-case method such as
// fetch()'s "patch" would read as a rule key and make the whole file unloadable.
bool nameable_method(std::string_view method) {
  if (method.empty() || method[0] < 'A' || method[0] > 'Z') return false;
  for (char c : method) {
    if (!is_token_char(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

// Compares exactly, so the names in `redact` must have the same lower case as the header names.
bool redacted(const std::string& name, const std::vector<std::string>& redact) {
  for (const auto& r : redact) {
    if (name == r) return true;
  }
  return false;
}

// Decoded bodies stop here: a small answer that unpacks without end is no recording.
constexpr std::size_t kLongestDecoded = std::size_t{1} << 30;

// gzip, or deflate (with or, as some servers send it, without the zlib wrapper).
Result<std::string> inflated(const std::string& body, bool gzip) {
  // These are zlib window sizes: 15 + 16 expects a gzip wrapper, 15 a zlib wrapper and -15 raw
  // deflate data. For deflate the wrapped form is tried first, and each try starts again from the
  // whole body with empty output.
  const std::vector<int> tries = gzip ? std::vector<int>{15 + 16} : std::vector<int>{15, -15};
  for (const int bits : tries) {
    z_stream zs{};
    if (inflateInit2(&zs, bits) != Z_OK) return make_error("cannot start zlib");
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    char chunk[65536];
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - zs.avail_out);
      // Borrows an error code to leave the loop, even when the stream has just ended. The check
      // follows the append, so the output exceeds the limit by at most one chunk before it is
      // given up.
      if (out.size() > kLongestDecoded) rc = Z_MEM_ERROR;
      // gzip may hold several members one after the other.
      if (rc == Z_STREAM_END && gzip && zs.avail_in > 0 && inflateReset(&zs) == Z_OK) rc = Z_OK;
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    // Only a stream that reached its end counts. A truncated body runs out of input with
    // Z_BUF_ERROR instead, and falls through to the next try or to the error below.
    if (rc == Z_STREAM_END) return out;
  }
  return make_error(std::string(gzip ? "gzip" : "deflate") + " body that does not decode");
}

Result<std::string> unbrotlied(const std::string& body) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return make_error("cannot start brotli");
  std::string out;
  std::size_t available_in = body.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  // Starts with the value that keeps the loop going, so that the decoder is called at least once.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= kLongestDecoded) {
    std::uint8_t chunk[65536];
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    rc = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                       nullptr);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Covers damaged data, input that ends too early (the decoder asks for more and the loop stops)
  // and output past the limit, where the loop stops while the decoder still has more to give.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return make_error("br body that does not decode");
  return out;
}

// The body as the client's decoder made it: the codings of every content-encoding header,
// undone last first.
Result<std::string> decoded(const std::vector<http::Header>& headers, std::string body) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : headers) {
    if (name != "content-encoding") continue;
    std::size_t start = 0;
    // The last item sets end to value.size(), so start becomes one more than the size and the loop
    // ends. An empty value takes one pass and adds nothing.
    while (start <= value.size()) {
      auto end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string coding;
      for (char c : value.substr(start, end - start)) {
        if (c != ' ' && c != '\t') coding += c;
      }
      coding = lower(coding);
      if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
      start = end + 1;
    }
  }
  if (body.empty()) return body;  // a HEAD, 204 or 304 answer: nothing to undo
  // Codings are listed in the order they were applied: for "gzip, br" the brotli layer comes off
  // first and its output goes to gzip. One unknown coding fails the whole body, since the layers
  // beneath it cannot be reached.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    Result<std::string> plain = make_error("");
    if (*it == "gzip" || *it == "x-gzip") {
      plain = inflated(body, true);
    } else if (*it == "deflate") {
      plain = inflated(body, false);
    } else if (*it == "br") {
      plain = unbrotlied(body);
    } else {
      return make_error("content-encoding " + *it + " cannot be decoded for the recording");
    }
    if (!plain) return std::move(plain).take_error();
    body = std::move(*plain);
  }
  return body;
}

// Leaves out headers that belong to one connection or to the encoded form of the body, the CORS
// headers, and those for which invalid_header_reason gives a reason. Names are compared in lower
// case, as UpstreamResponse delivers them.
bool kept_header(const std::string& name, const std::string& value) {
  static constexpr std::string_view dropped[] = {
      "connection",          "keep-alive", "proxy-authenticate",
      "proxy-authorization", "te",         "trailer",
      "transfer-encoding",   "upgrade",    "content-length",
      "content-type",        "date",       "http2-settings",
      "content-encoding"};  // the body is written down decoded
  for (auto d : dropped) {
    if (name == d) return false;
  }
  if (name.starts_with("access-control-")) return false;
  return !invalid_header_reason(name, value);
}

// Creates each prefix in turn: "rec/GET" makes "rec", then "rec/GET". Counting from 1 skips the
// leading slash of an absolute path. A prefix that already exists is no error, so repeated calls
// are fine.
Result<void> make_directories(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return make_error(prefix + ": cannot create directory - " + std::strerror(errno));
    }
  }
  return {};
}

// A reader sees the old or the new file whole, and a crash leaves one of them.
Result<void> write_atomically(const std::string& path, std::string_view bytes) {
  if (auto written = write_file_atomically(path, bytes); !written) {
    return make_error(path + ": cannot write file - " + written.error());
  }
  return {};
}

// Takes the first content-type; without one the empty result makes recorded_extension answer
// "bin".
std::string content_type_of(const std::vector<http::Header>& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "content-type") return value;
  }
  return {};
}

// The rule key whose URL path is `uri_path` in [url.raw_paths]; none when no key gives it.
std::optional<std::string> raw_key(const std::string& uri_path) {
  std::string key;
  if (uri_path == "/") {
    key = "/";
  } else {
    // The loader folds each "//" of a key into "/": doubled, every "/" survives.
    for (char c : std::string_view(uri_path).substr(1)) {
      key += c;
      if (c == '/') key += '/';
    }
  }
  // Runs the key through the loader's own conversion and accepts it only if the same path comes
  // back. "/a//b" is written as "a////b", which folds back to "/a//b"; a path that does not
  // survive the round trip gets no rule.
  if (url_path_key(key, std::nullopt, true) != uri_path) return std::nullopt;
  return key;
}

// Headers are an array of [name, value] pairs, not an object, so repeated names and their order
// survive. load_index reads this same shape, so the two must change together.
nlohmann::json entry_json(const Recorder::Entry& e) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : e.headers) headers.push_back({name, value});
  return {{"method", e.method}, {"path", e.path}, {"query", e.query},
          {"status", e.status}, {"file", e.file}, {"headers", std::move(headers)}};
}

}  // namespace

// Parameters and letter case do not count: "Application/JSON; charset=utf-8" gives "json", as does
// "application/problem+json". write_configuration later reads the extension back from the file
// name to decide how the body can be replayed.
std::string recorded_extension(const std::string& content_type) {
  std::string type = lower(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type == "application/json" || type.ends_with("+json")) return "json";
  if (type == "text/plain") return "txt";
  if (type == "text/html") return "html";
  if (type == "text/csv") return "csv";
  return "bin";
}

// GET "/users/1" with query "a=b" and extension "json" gives "GET/users/1%3Fa%3Db.json". The root
// path has one empty segment and gives "GET/%.json". Splitting before encoding keeps the slashes
// of the path as directory levels.
std::string recorded_file_name(const std::string& method, const std::string& path,
                               const std::string& query, const std::string& extension) {
  std::vector<std::string> segments;
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  for (;;) {
    const auto slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!query.empty()) segments.back() += "?" + query;
  std::string name = encode(method);
  for (const auto& segment : segments) name += "/" + encode(segment);
  if (name.size() > kLongestName) {
    // Too long as a whole even with shortened segments: the name becomes the method, one fixed
    // directory and a hash over path and query together.
    name = encode(method) + "/%7Elong/" + hash_text(path + "?" + query);
  }
  return name + "." + extension;
}

std::shared_ptr<Recorder> Recorder::of(const std::string& directory) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Recorder>> recorders;
  std::error_code failed;
  std::filesystem::path key = std::filesystem::absolute(directory, failed);
  if (!failed) {
    // Resolves links and dots in the part of the path that exists, so that different spellings of
    // one directory find the same recorder. If that fails, the key is only normalised as text.
    auto canonical = std::filesystem::weakly_canonical(key, failed);
    key = failed ? key.lexically_normal() : canonical;
  } else {
    key = directory;
  }
  std::string name = key.string();
  while (name.size() > 1 && name.ends_with('/')) name.pop_back();
  std::lock_guard lock(mutex);
  auto& recorder = recorders[name];
  // The map keeps its shared pointer, so a recorder outlives the configurations that use it. It
  // works with the spelling of the directory that its first caller passed.
  if (!recorder) recorder = std::make_shared<Recorder>(directory);
  return recorder;
}

// Must run with mutex_ held. loaded_ is set only on success, so after an error the next call tries
// again; once it is set, later calls return at once and their `redact` no longer affects loaded
// entries.
Result<void> Recorder::load_index(const std::vector<std::string>& redact) {
  if (loaded_) return {};
  const std::string index = directory_ + "/" + kIndexName;
  struct stat st {};
  if (::stat(index.c_str(), &st) == 0) {
    auto text = read_regular_file(index);
    if (!text) return make_error(index + ": " + text.error());
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    // Parsing without exceptions turns broken JSON into a discarded value, which is not an array
    // either, so damaged and foreign files both stop here and are left as they are.
    if (!doc.is_array()) return make_error(index + ": not a recording index; move it away");
    for (const auto& item : doc) {
      if (!item.is_object()) continue;
      Entry e;
      e.method = item.value("method", "");
      e.path = item.value("path", "");
      e.query = item.value("query", "");
      e.status = item.value("status", 200u);
      e.file = item.value("file", "");
      if (const auto it = item.find("headers"); it != item.end() && it->is_array()) {
        for (const auto& pair : *it) {
          if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
            // Applied to old entries too: a header stored by an earlier run disappears from the
            // index and the rules at the next rewrite if it is now to be redacted.
            if (redacted(pair[0].get<std::string>(), redact)) continue;
            e.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
          }
        }
      }
      if (!e.method.empty() && !e.path.empty() && !e.file.empty()) entries_.push_back(std::move(e));
    }
  } else {
    const std::string config = directory_ + "/" + kConfigName;
    if (::stat(config.c_str(), &st) == 0) {
      // Someone else's file of that name: kept, not overwritten.
      const std::string kept = config + ".old";
      if (::rename(config.c_str(), kept.c_str()) != 0) {
        return make_error(config + ": exists without its index and cannot be moved away - " +
                          std::strerror(errno));
      }
      log_warn(target::server, "[proxy] " + config + " had no index beside it: kept as " + kept);
    }
  }
  loaded_ = true;
  return {};
}

Result<bool> Recorder::record(const std::string& method, const std::string& uri_path,
                              const std::string& query, const UpstreamResponse& answer,
                              const std::vector<std::string>& redact) {
  // Held through decoding and all file writes, so calls for one directory are recorded one at a
  // time and each rewrite sees a complete list.
  std::lock_guard lock(mutex_);
  if (auto r = load_index(redact); !r) return std::move(r).take_error();
  // The first answer to a call stays; later ones are dropped before any decoding or writing. Since
  // the index is loaded by now, calls from earlier runs count as well.
  for (const auto& e : entries_) {
    if (e.method == method && e.path == uri_path && e.query == query) return false;
  }
  if (!raw_key(uri_path) || !is_valid_utf8(uri_path) || !is_valid_utf8(query) ||
      uri_path.find('\0') != std::string::npos) {
    return make_error(method + " " + uri_path + ": a path no rule can name");
  }
  if (!nameable_method(method)) {
    return make_error(method + " " + uri_path +
                      ": a method a rule table cannot name (only upper-case methods are)");
  }
  // Decoded before anything is created on disk, so a body that cannot be decoded leaves no file
  // behind.
  auto body = decoded(answer.headers, answer.body);
  if (!body) return make_error(method + " " + uri_path + ": " + body.error());
  Entry entry;
  entry.method = method;
  entry.path = uri_path;
  entry.query = query;
  entry.status = answer.status;
  entry.file = recorded_file_name(method, uri_path, query,
                                  recorded_extension(content_type_of(answer.headers)));
  for (const auto& [name, value] : answer.headers) {
    if (kept_header(name, value) && !redacted(name, redact))
      entry.headers.emplace_back(name, value);
  }
  const std::string file = directory_ + "/" + entry.file;
  if (auto r = make_directories(file.substr(0, file.rfind('/'))); !r)
    return std::move(r).take_error();
  // The body must be in place before the configuration is written: the new rule refers to it, and
  // write_configuration reads it back to choose the form of the rule.
  if (auto r = write_atomically(file, *body); !r) return std::move(r).take_error();
  entries_.push_back(std::move(entry));
  if (auto r = write_configuration(); !r) {
    // Without this the call would count as recorded although the rewrite failed; taken out again,
    // the same call can be tried once more.
    entries_.pop_back();
    return std::move(r).take_error();
  }
  return true;
}

// Builds both documents from scratch out of entries_ and reads every body file again, so the cost
// of each new call grows with the recording. The caller holds mutex_, which also keeps the Entry
// pointers below valid.
Result<void> Recorder::write_configuration() {
  // Header ids in order of first use, the same at every rewrite.
  std::map<std::pair<std::string, std::string>, std::string> ids;
  std::map<std::string, unsigned> uses;
  toml::table headers;
  for (const auto& e : entries_) {
    for (const auto& header : e.headers) {
      if (ids.count(header)) continue;
      // Numbers the different values of one header name: the first value of "x-a" gets the id
      // "x-a", the second "x-a-2". An identical name and value reuses its id.
      const unsigned n = ++uses[header.first];
      const std::string id = n == 1 ? header.first : header.first + "-" + std::to_string(n);
      ids.emplace(header, id);
      headers.insert(id, toml::table{{"key", header.first}, {"value", header.second}});
    }
  }
  // Per path and method: the call without a query (else the first one) answers any query that
  // was not recorded; each recorded query has its own rule under `queries`.
  struct Calls {
    const Entry* first = nullptr;
    std::vector<const Entry*> queried;
  };
  std::map<std::string, std::map<std::string, Calls>> rules;
  for (const auto& e : entries_) {
    if (!nameable_method(e.method)) continue;  // from an index of an older engine
    Calls& calls = rules[e.path][e.method];
    // With "a=1" recorded first and the empty query later, the later entry takes over as the
    // default. Once an entry without a query is chosen, it stays.
    if (!calls.first || (!calls.first->query.empty() && e.query.empty())) calls.first = &e;
    if (!e.query.empty()) calls.queried.push_back(&e);
  }

  toml::table paths;
  for (const auto& [path, methods] : rules) {
    const auto key = raw_key(path);
    if (!key) continue;
    // Looking up ids with at() relies on the loop above having given an id to every header of
    // every entry.
    const auto rule_for = [&](const Entry& e) {
      toml::table rule;
      std::string body;
      // A file that cannot be read leaves the body empty, and the rule then gives only the status.
      if (auto bytes = read_regular_file(directory_ + "/" + e.file)) body = std::move(*bytes);
      const std::string ext = e.file.substr(e.file.rfind('.') + 1);
      toml::array listed;
      for (const auto& header : e.headers) listed.push_back(ids.at(header));
      // A file answers 200 and, as JSON, in compact form; other answers go as text with their
      // status so that the replay is byte for byte the same.
      const bool file_replays =
          e.status == 200 && !body.empty() &&
          ((ext == "json" && json::json5_to_canonical(body).ok() &&
            *json::json5_to_canonical(body) == body) ||
           ((ext == "txt" || ext == "html") && is_valid_utf8(body) && listed.empty()) ||
           (ext == "bin" && !is_valid_utf8(body) && listed.empty()));
      // For example, a 200 JSON body already in canonical form is served from its file, the same
      // data with extra spaces becomes `text`, and a 404 HTML page becomes `code` with `text`.
      if (body.empty()) {
        rule.insert("code", static_cast<std::int64_t>(e.status));
      } else if (file_replays) {
        rule.insert("src", e.file);
      } else if (is_valid_utf8(body)) {
        rule.insert("code", static_cast<std::int64_t>(e.status));
        rule.insert("text", body);
      } else {
        rule.insert("src", e.file);  // bytes that are not text: only a file can hold them
        if (e.status != 200) rule.insert("code", static_cast<std::int64_t>(e.status));
      }
      if (!listed.empty()) rule.insert("headers", std::move(listed));
      return rule;
    };
    toml::table per_method;
    for (const auto& [method, calls] : methods) {
      // A recorded GET answers HEAD with its content-length; a HEAD's own answer has no body.
      if (method == "HEAD" && methods.count("GET")) continue;
      toml::table rule = rule_for(*calls.first);
      toml::table queries;
      // Keyed by the raw query string. insert does not replace an existing key, so if an index
      // lists a call twice, the first entry is used.
      for (const Entry* e : calls.queried) queries.insert(e->query, rule_for(*e));
      if (!queries.empty()) rule.insert("queries", std::move(queries));
      per_method.insert(method, std::move(rule));
    }
    paths.insert(*key, std::move(per_method));
  }
  // The data lie beside the file, wherever it is run from or copied to; the keys are exact
  // paths, never templates.
  toml::table url{{"data_dir", "."}, {"data_dir_base", "config"}};
  // Left out when empty, so a recording without kept headers has no headers table.
  if (!headers.empty()) url.insert("headers", std::move(headers));
  url.insert("exact_paths", std::move(paths));
  toml::table doc{{"url", std::move(url)}};

  std::ostringstream text;
  text << "# Recorded from the upstream; the files beside it hold the bodies.\n";
  text << toml::toml_formatter(doc, toml::format_flags::relaxed_float_precision |
                                        toml::format_flags::allow_unicode_strings)
       << "\n";
  nlohmann::json index = nlohmann::json::array();
  for (const auto& e : entries_) index.push_back(entry_json(e));
  // The index goes first: load_index moves a configuration without an index away as foreign, and
  // if this write fails the old configuration stays untouched. The replace handler matters because
  // header values may hold bytes that are not UTF-8, on which dump would otherwise throw.
  if (auto r =
          write_atomically(directory_ + "/" + kIndexName,
                           index.dump(1, ' ', false, nlohmann::json::error_handler_t::replace));
      !r) {
    return r;
  }
  return write_atomically(directory_ + "/" + kConfigName, text.str());
}

}  // namespace respondo
