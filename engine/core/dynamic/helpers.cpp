/*
 * Supplies the functions templates can call for times, ids, random values, counters, collections
 * and encodings. helper_functions wraps the local functions as host functions that check argument
 * types and report misuse as errors. Random helpers draw from the one generator in the caller's
 * environment, so its seed decides their results. counter() also needs the environment's
 * transaction; without one it raises a flag and fails so that the caller can render again.
 */
#include "engine/core/dynamic/helpers.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <string_view>

#include "engine/core/dynamic/template.hpp"
#include "engine/state/store.hpp"

namespace respondo::dynamic {
namespace {

using script::Value;
using Args = std::span<const Value>;

// Short lists of our own: enough variety for test data, none of it real people's.
constexpr std::array<std::string_view, 24> first_names = {
    "Ada",   "Bruno", "Chiara", "Dmitri", "Elif",  "Farid", "Greta", "Hugo",
    "Ines",  "Jonas", "Kaori",  "Lior",   "Maren", "Nils",  "Olga",  "Pablo",
    "Quinn", "Rosa",  "Sven",   "Tomas",  "Uma",   "Vera",  "Wanda", "Yusuf"};
// With the first names this gives 24 * 20 = 480 full names. Changing the length or order of a list
// changes what a given seed produces.
constexpr std::array<std::string_view, 20> last_names = {
    "Abbott", "Berg",   "Costa",   "Dorsey",  "Eklund", "Falk",   "Gruber",
    "Hale",   "Ivers",  "Janssen", "Keller",  "Lund",   "Moreau", "Novak",
    "Ortega", "Petrov", "Quist",   "Rinaldi", "Sato",   "Tran"};
constexpr std::array<std::string_view, 20> cities = {
    "Lisbon", "Oslo",   "Krakow", "Porto",   "Lyon",    "Graz",   "Turku",
    "Leeds",  "Bergen", "Ghent",  "Malmo",   "Bilbao",  "Bremen", "Split",
    "Tartu",  "Cork",   "Basel",  "Bologna", "Utrecht", "Aarhus"};
// Each word must start with a lowercase ASCII letter, since fake() capitalises the first one by
// plain arithmetic.
constexpr std::array<std::string_view, 32> words = {
    "amber",  "bright", "calm",   "delta",   "early",  "fable",   "gentle", "harbor",
    "island", "jolly",  "kettle", "lantern", "meadow", "nimble",  "orbit",  "pepper",
    "quiet",  "river",  "silver", "timber",  "under",  "velvet",  "window", "yellow",
    "zephyr", "copper", "garden", "market",  "signal", "thunder", "valley", "wander"};
constexpr std::array<std::string_view, 12> company_words = {
    "Northwind",  "Bluefield", "Stonebridge", "Redleaf",    "Brightline", "Ironwood",
    "Silverlake", "Greenhill", "Oakmont",     "Clearwater", "Highpoint",  "Westgate"};
constexpr std::array<std::string_view, 6> company_kinds = {"Labs",    "Systems", "Works",
                                                           "Trading", "Group",   "Studio"};

// The distribution includes both ends, hence N - 1. The list must not be empty, or that bound
// would wrap around.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& list, std::mt19937_64& random) {
  return list[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<Value> fake(std::string_view kind, std::mt19937_64& random) {
  if (kind == "name") {
    return Value::string(std::string(pick(first_names, random)) + " " +
                         std::string(pick(last_names, random)));
  }
  if (kind == "email") {
    const auto first = pick(first_names, random);
    const auto last = pick(last_names, random);
    const auto number = std::uniform_int_distribution<int>(1, 99)(random);
    return Value::string(lower(first) + "." + lower(last) + std::to_string(number) +
                         "@example.com");
  }
  if (kind == "city") return Value::string(std::string(pick(cities, random)));
  if (kind == "company") {
    return Value::string(std::string(pick(company_words, random)) + " " +
                         std::string(pick(company_kinds, random)));
  }
  if (kind == "sentence") {
    // Four to nine words, drawn independently, so a word may repeat. At least one word is certain,
    // which keeps out[0] below valid.
    const int count = std::uniform_int_distribution<int>(4, 9)(random);
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += pick(words, random);
    }
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    out += '.';
    return Value::string(std::move(out));
  }
  return make_error("unknown kind \"" + std::string(kind) +
                    "\" (name, email, city, company or sentence)");
}

// Formats 128 random bits as 32 hex digits in groups of 8-4-4-4-12, after forcing the version and
// variant bits.
std::string uuid(std::mt19937_64& random) {
  std::uint64_t high = random(), low = random();
  high = (high & ~std::uint64_t{0xF000}) | 0x4000;                         // version 4
  low = (low & ~(std::uint64_t{0xC} << 60)) | (std::uint64_t{0x8} << 60);  // variant 1
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    const std::uint64_t word = i < 16 ? high : low;
    // Digits come from the top down: i = 0 shifts by 60 and i = 15 by 0. Digit 12 shifts by 12 and
    // so reads the version bits, always 4; digit 16 is the top of `low`, always 8, 9, a or b.
    const int shift = (15 - i % 16) * 4;
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[(word >> shift) & 0xF];
  }
  return out;
}

// Standard alphabet with padding: three bytes become four characters, and empty input gives empty
// text.
std::string base64(std::string_view in) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for short input. The casts to uint8_t keep
  // bytes from 0x80 up from being sign-extended into the other bits.
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                   (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  // One or two bytes remain. For "Ma", n is 0x4D6100, whose six-bit groups 19, 22 and 4 give
  // "TWE", then one "=". A single byte gives two characters and "==".
  if (i < in.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += table[n >> 18];
    out += table[(n >> 12) & 63];
    out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Times are in UTC. gmtime_r fills a local struct, so concurrent renders do not share a buffer.
Result<Value> now(Args args) {
  const auto time = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  if (args.empty()) {
    char text[32];
    // strftime has no milliseconds, so they are taken from the same clock reading and appended,
    // giving text like 2024-01-02T03:04:05.006Z.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
    return Value::string(full);
  }
  if (args[0].type() != script::Type::string) return make_error("takes a format string");
  const std::string& format = args[0].as_string();
  if (format.empty() || format.size() > 256) return make_error("takes a format of 1 to 256 bytes");
  std::string out(1024, '\0');
  const std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &utc);
  // strftime returns 0 both when the result does not fit the 1024 bytes and when it is empty, so
  // either case is reported as an error.
  if (n == 0) return make_error("the format \"" + format + "\" gives no text");
  out.resize(n);
  return Value::string(std::move(out));
}

// Strings are used as they are, without JSON quotes; arrays and maps are written as JSON, and
// other values as their plain text.
std::string text_arg(const Value& value) {
  if (value.type() == script::Type::string) return value.as_string();
  std::string out;
  if (value.type() == script::Type::array || value.type() == script::Type::map) {
    append_json(value, out);
    return out;
  }
  return value.to_text();
}

}  // namespace

// The two numbers in each entry are the fewest and most arguments. The bodies read args[0] or
// args[1] without checking the count, so they depend on those limits being enforced before the
// call.
std::vector<script::HostFunction> helper_functions(HelperEnv& env) {
  std::vector<script::HostFunction> list;
  list.push_back({"now", 0, 1, now});
  list.push_back(
      {"uuid", 0, 0, [&env](Args) -> Result<Value> { return Value::string(uuid(*env.random)); }});
  list.push_back(
      {"random_int", 2, 2, [&env](Args args) -> Result<Value> {
         if (args[0].type() != script::Type::integer || args[1].type() != script::Type::integer) {
           return make_error("takes two integers");
         }
         const auto low = args[0].as_int(), high = args[1].as_int();
         // The distribution is undefined for reversed bounds, so they are refused. Both ends can
         // be drawn, and equal bounds give that one number.
         if (low > high) return make_error("needs its first bound below its second");
         return Value::integer(std::uniform_int_distribution<std::int64_t>(low, high)(*env.random));
       }});
  list.push_back(
      {"random_pick", 1, 1, [&env](Args args) -> Result<Value> {
         if (args[0].type() != script::Type::array) return make_error("takes an array");
         const auto& items = args[0].as_array();
         // Without this check, size() - 1 would wrap around for an empty array.
         if (items.empty()) return make_error("has nothing to pick in an empty array");
         return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(*env.random)];
       }});
  list.push_back({"fake", 1, 1, [&env](Args args) -> Result<Value> {
                    if (args[0].type() != script::Type::string) return make_error("takes a kind");
                    return fake(args[0].as_string(), *env.random);
                  }});
  list.push_back({"counter", 1, 1, [&env](Args args) -> Result<Value> {
                    if (args[0].type() != script::Type::string) return make_error("takes a name");
                    if (!env.transaction) {
                      // The error ends this render, while the flag tells render_answer that the
                      // cause was the absent transaction, so the answer can be built again inside
                      // one.
                      env.needs_transaction = true;
                      return make_error("runs only in the state store");
                    }
                    const std::string& name = args[0].as_string();
                    // Counters are stored as decimal text and start from 0, so the first call
                    // returns 1. A stored "41" is replaced by "42", and 42 is returned.
                    std::int64_t n = 0;
                    if (auto kept = env.transaction->get(counters_space, name)) {
                      std::from_chars(kept->data(), kept->data() + kept->size(), n);
                    }
                    ++n;
                    env.transaction->put(counters_space, name, std::to_string(n));
                    return Value::integer(n);
                  }});
  list.push_back({"collection", 1, 1, [&env](Args args) -> Result<Value> {
                    if (args[0].type() != script::Type::string) return make_error("takes a name");
                    // Calling an empty std::function would throw, so an unset callback becomes an
                    // ordinary template error.
                    if (!env.collection) return make_error("finds no [collections] here");
                    return env.collection(args[0].as_string());
                  }});
  list.push_back({"json", 1, 1, [](Args args) -> Result<Value> {
                    std::string out;
                    append_json(args[0], out);
                    return Value::string(std::move(out));
                  }});
  list.push_back({"base64", 1, 1, [](Args args) -> Result<Value> {
                    return Value::string(base64(text_arg(args[0])));
                  }});
  return list;
}

}  // namespace respondo::dynamic
