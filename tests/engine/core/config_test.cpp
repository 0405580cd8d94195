/*
 * Checks how a Config is loaded from toml, or without a file, and how it is then described in
 * summary and log records. The load tests write `c.toml` into their own working directory and load
 * it by that relative name, so expected messages and paths are relative too. Pure helpers such as
 * `url_path_key` and `invalid_header_reason` run from tables of cases without touching a file. The
 * logging tests share one process-wide sink, so they empty it before they act and read it again
 * afterwards, and they skip when the logger cannot be installed.
 */
#include "engine/core/config.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "engine/core/logger.hpp"
#include "engine/json/json5.hpp"
#include "engine/lib/version.hpp"
#include "tests/engine/core/temp_dir.hpp"

namespace respondo {
namespace {

namespace fs = std::filesystem;

// Every test runs in a fresh, empty working directory of its own.
class InTempDir : public test_support::InTempDir {
 protected:
  // The same file name serves each call, so a loop over cases relies on `write` replacing the
  // earlier contents. The short relative name also fixes the text other tests compare with: fault
  // messages start with `c.toml: ` and `config_path` equals `c.toml`.
  static Result<Config> load(const std::string& toml) {
    write("c.toml", toml);
    return Config::load("c.toml");
  }
  // For tests that need a loaded Config and not the fault. It uses EXPECT because gtest's ASSERT
  // macros do not compile in a function that returns a value; after a failed load the test goes on
  // with a default Config. The streamed `error()` is evaluated just when the expectation fails,
  // that is, when there is an error to read.
  static Config load_ok(const std::string& toml) {
    auto config = load(toml);
    EXPECT_TRUE(config.ok()) << toml << "\n-> " << config.error();
    return config.ok() ? std::move(config).value() : Config{};
  }
};

// The logger is process-wide and installed once; the tests that read it share one sink.
class LoggedRecords {
 public:
  // The static local is built on the first call, and the answer of `install` is kept for later
  // ones: when it is false, each call returns null and the caller skips its test. The object is
  // never deleted, so the context and channel stay alive for as long as the logger may hold the
  // sink.
  static LoggedRecords* get() {
    static LoggedRecords* records = [] {
      auto* r = new LoggedRecords;
      r->active_ = EngineLogger::install(r->sink_, true);
      return r;
    }();
    return records->active_ ? records : nullptr;
  }
  // Reading is destructive: a call returns the records since the previous call and leaves the
  // channel empty. A test therefore calls it once to throw away what earlier tests logged, then
  // again after the action it checks. `drain` has to come before the loop, or records still on
  // their way to the channel would be missed.
  std::vector<std::string> take() {
    EngineLogger::drain();
    std::vector<std::string> lines;
    // `try_receive` runs the handler before it returns true, and returns false without running it
    // once nothing is waiting, which ends the loop. That is why the lambda may capture `lines` by
    // reference and why no thread has to run the io_context.
    while (sink_->try_receive(
        [&](boost::system::error_code, std::string line) { lines.push_back(std::move(line)); })) {
    }
    return lines;
  }

 private:
  // Must stay above `sink_`: members are initialised in declaration order and the channel is
  // constructed from this context.
  boost::asio::io_context context_;
  LogSink sink_ = std::make_shared<LogChannel>(context_, 4096);
  bool active_ = false;
};

// Builds a rule for tests that fill a Config by hand. An unset `headers` differs from an empty
// list: in a path record the first prints nothing and the second prints ` {}`.
PathConfig rule(std::optional<std::string> src, std::optional<std::string> text = std::nullopt,
                std::optional<std::vector<std::string>> headers = std::nullopt,
                std::uint16_t code = 200) {
  PathConfig r;
  r.src = std::move(src);
  r.text = std::move(text);
  r.headers = std::move(headers);
  r.code = code;
  return r;
}

// The expected texts pass through the same `style` function as the library, so the tests fix which
// part has which colour without spelling out escape sequences. Yellow marks paths and body-pattern
// keys, green files and texts, magenta header entries and matched values.
std::string yellow(std::string_view t) {
  return style(t, Color::yellow);
}
std::string green(std::string_view t) {
  return style(t, Color::green);
}
std::string magenta(std::string_view t) {
  return style(t, Color::magenta);
}

using ConfigFaults = InTempDir;

// Many inputs hold more than one fault, and the expected message shows which check comes first.
// With `general = 2` and `listener = 1`, for example, the listener section is reported although it
// is written second. Reordering the checks in the loader breaks these cases even if each message
// stays the same.
TEST_F(ConfigFaults, FirstFaultEndsTheLoad) {
  // This file exists so that cases naming it fail for the reason under test and not for a missing
  // file. It also gives the NUL case its point: a name cut at the NUL byte would find `a.json`,
  // whereas the expected message keeps the whole name and reports an invalid argument.
  write("a.json", "{}");
  write("d/a.json", "{}");
  const std::string enoent = "No such file or directory";
  // The parser's own wording is asked for at run time, so this test fixes the prefix around it and
  // not the JSON5 message. The text has to be a single line, because the loop below compares first
  // lines.
  const std::string always_error =
      "c.toml: Invalid `always` value: " + json::parse_json5("{").error();
  // Within a table, keys are visited in sorted order and not as written: `b = 1`, `a = 2` under
  // `[url.paths]` reports `2`, and a bad `always` is reported before a bad `response_wait`. Fields
  // of one entry have an order of their own: a header's `value` is checked before its `key`, and a
  // rule's `code` before its `wait_more`, so `{ wait_more = -1, code = 99 }` complains about 99.
  const std::pair<std::string, std::string> cases[] = {
      // reading and sections, in the order they are checked
      {"a = \n",
       "c.toml: Invalid toml content: Error while parsing key-value pair: expected value, saw "
       "'\\n' (line 1, column 5)"},
      {"a = \"\xff\"\n",
       "c.toml: Invalid toml content: Encountered invalid utf-8 sequence (line 1, column 5)"},
      {"a = 1\na = 2\n",
       "c.toml: Invalid toml content: Error while parsing key-value pair: cannot redefine "
       "existing integer 'a' (line 2, column 5)"},
      {"general = 2\nlistener = 1\n", "c.toml: Invalid [listener] section"},
      {"[listener]\ntimeouts = 5\n",
       "c.toml: Invalid `listener.timeouts`: must be a table, found 5"},
      {"[listener]\ntimeouts = { header = -1 }\n",
       "c.toml: Invalid `listener.timeouts.header`: must be a whole number of seconds (0 for "
       "none), found -1"},
      {"[listener]\ntimeouts = { idle = \"75\" }\n",
       "c.toml: Invalid `listener.timeouts.idle`: must be a whole number of seconds (0 for none), "
       "found \"75\""},
      {"[listener]\ntimeouts = { send = 1.5 }\n",
       "c.toml: Invalid `listener.timeouts.send`: must be a whole number of seconds (0 for none), "
       "found 1.5"},
      {"[listener]\ntimeouts = { headers = 5 }\n",
       "c.toml: Invalid `listener.timeouts.headers`: unknown key (header, body, idle or send)"},
      {"general = []\nurl = 1\n", "c.toml: Invalid [general] section"},
      {"url = \"x\"\n", "c.toml: Invalid [url] section"},
      {"[url]\npaths = 1\nheaders = 1\n", "c.toml: Invalid [headers] section"},
      // general, in key order
      {"[general]\nresponse_wait = -1\n", "response_wait must be positive"},
      {"[general]\nresponse_wait = -1\nalways = \"{\"\n", always_error},
      // url.headers
      {"[url.headers]\nh = \"Set-Cookie\"\n",
       "[headers] h: entry must be a table, found \"Set-Cookie\""},
      {"[url.headers]\nh = { key = \"A\", value = 1 }\n", "[headers] h: `value` must be a string"},
      {"[url.headers]\nh = { key = 1, value = 1 }\n", "[headers] h: `value` must be a string"},
      {"[url.headers]\nh = { value = \"v\" }\n", "[headers] h: `key` is missing"},
      {"[url.headers]\nb = 1\na = { key = 1 }\n", "[headers] a: `key` must be a string"},
      // rule tables
      {"[url]\npaths = 1\n", "[paths] Invalid entries"},
      {"[url]\nraw_paths = []\n", "[raw_paths] Invalid entries"},
      {"[url.paths]\nb = 1\na = 2\n", "2 is invalid"},
      {"[url.paths]\nhome = [\"a.json\", 2]\n", "[ \"a.json\", 2 ] is invalid"},
      {"[url.paths]\nhome = 1.5\n", "1.5 is invalid"},
      {"[url.paths]\nhome = { src = \"a.json\", x = 1 }\n",
       "{ src = \"a.json\", x = 1 } is invalid"},
      {"[url.paths.home]\nx = { y = [1] }\ntext = \"t\\\"\"\n",
       "{ text = \"t\\\"\", x = { y = [ 1 ] } } is invalid"},
      {"[url.paths]\nhome = { code = \"200\" }\n", "[paths] home: code must be an integer"},
      {"[url.paths]\nhome = { wait_more = -1, code = 99 }\n",
       "[paths] home: 99 is not a valid status code (100..999)"},
      {"[url.raw_paths]\n\"/x\" = { code = 1000 }\n",
       "[raw_paths] /x: 1000 is not a valid status code (100..999)"},
      {"[url.paths]\nhome = { headers = \"abc\" }\n", "`\"abc\"` should be array"},
      {"[url.paths]\nhome = { headers = [1] }\n",
       "[paths] home: headers elements must be strings, found 1"},
      {"[url.paths]\nhome = { headers = [\"cookie_1\"] }\n", "cookie_1 is not found"},
      {"[url.headers]\nc = { key = \"A\" }\n[url.paths]\nhome = { headers = [\"c\", \"d\"] }\n",
       "d is not found"},
      {"[url.paths]\nhome = { src = 1 }\n", "[paths] home: src must be a string"},
      {"[url.paths]\nhome = { text = 1 }\n", "[paths] home: text must be a string"},
      {"[url.paths]\nhome = { wait_more = \"5\" }\n", "\"5\": wait_more must be integer"},
      {"[url.paths]\nhome = { wait_more = 1.5 }\n", "1.5: wait_more must be integer"},
      {"[url.paths]\nhome = { wait_more = -1 }\n", "-1: wait_more must be positive"},
      // data files
      {"[url.paths]\nhome = \"nope.json\"\n", "`nope.json` is missing: " + enoent},
      {"[url]\ndata_dir = \"d\"\n[url.paths]\nhome = { src = \"nope.json\" }\n",
       "`d/nope.json` is missing: " + enoent},
      {"[url.paths]\nhome = \"a.json\\u0000x\"\n",
       "`a.json" + std::string(1, '\0') + "x` is missing: Invalid argument"},
      // body patterns
      {"[url]\npaths_patterns = 1\n", "`paths_jsonpath_patterns` should be table"},
      {"[url.paths_patterns]\np = 1\n", "paths_jsonpath_patterns: must be table. key = p"},
      {"[url.paths_patterns.p]\na = 1\n",
       "paths_jsonpath_patterns: must be table as value to data_src. key = p.a"},
      {"[url.paths_patterns.p.\"a.b\"]\n2 = \"a.json\"\n",
       "paths_jsonpath_patterns: must start with '='. key = p.a.b.2"},
      {"[url.paths_patterns.p.a]\n\"=x\" = 1\n",
       "paths_jsonpath_patterns: data_src must be string. key = p.a.x"},
      {"[url.paths_patterns.p.a]\n\"=x\" = \"nope.json\"\n", "`nope.json` is missing: " + enoent},
      // order inside [url]: headers, paths, paths_patterns, raw_paths
      {"[url]\nraw_paths = 1\npaths_patterns = 1\npaths = 1\n", "[paths] Invalid entries"},
      {"[url]\nraw_paths = 1\npaths_patterns = 1\n", "`paths_jsonpath_patterns` should be table"},
      {"[url.paths]\nx = { src = \"a.json\", text = \"t\" }\n[url]\nraw_paths = 1\n",
       "[raw_paths] Invalid entries"},
      // cross-checks, in order
      {"[listener]\nport = 3000\n", "paths not defined"},
      {"[url]\npaths = {}\nraw_paths = {}\ndata_dir_query_path = \"\"\n", "paths not defined"},
      {"[general]\nalways = \"1\"\n[url]\ndata_dir_query_path = \"\"\n",
       "data_dir_query_path is set but empty"},
      {"[url]\ndata_dir_query_path = \"\"\n[url.paths]\nx = { src = \"a.json\", text = \"t\" }\n",
       "data_dir_query_path is set but empty"},
      {"[url.paths]\nhome = { src = \"a.json\", text = \"t\" }\n",
       "can't define src and text on path: /home"},
      {"[url.paths]\nb = { src = \"a.json\", text = \"t\" }\na = { src = \"a.json\", text = \"t\" "
       "}\n",
       "can't define src and text on path: /a"},
      {"[url.paths]\nhome = { src = \"nope.json\", text = \"t\" }\n",
       "`nope.json` is missing: " + enoent},
  };
  for (const auto& [toml, message] : cases) {
    auto config = load(toml);
    // A load that succeeds has no error to read, so this must be an ASSERT. It leaves the whole
    // test, and the cases after the failing one are not run.
    ASSERT_FALSE(config.ok()) << toml;
    // The first line is the message; a second says where, when the place is known.
    const std::string& error = config.error();
    // Without a newline `find` gives npos, and `substr(0, npos)` is the whole message, so one
    // comparison serves both forms.
    EXPECT_EQ(error.substr(0, error.find('\n')), message) << toml;
    if (error.find('\n') != std::string::npos) {
      // The piece starts at the newline itself, which is why the expected prefix begins with one.
      // Line and column are left unchecked here.
      EXPECT_TRUE(error.substr(error.find('\n')).starts_with("\n  at c.toml:")) << error;
    }
  }
}

// The first two messages end in the system's own error text, while the FIFO gets the loader's
// wording. If the check for a regular file were lost, the last part would hang instead of failing.
TEST_F(ConfigFaults, UnreadableFile) {
  fs::create_directory("dir.toml");
  auto missing = Config::load("nope.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "nope.toml: failed to read file - No such file or directory");
  auto directory = Config::load("dir.toml");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "dir.toml: failed to read file - Is a directory");
  // A FIFO without a writer would block a plain read for ever.
  ASSERT_EQ(::mkfifo("fifo.toml", 0600), 0);
  auto fifo = Config::load("fifo.toml");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "fifo.toml: failed to read file - not a regular file");
}

using ConfigScalars = InTempDir;

TEST_F(ConfigScalars, ListenerAndGeneralKeys) {
  // A config with nothing to serve is refused with `paths not defined`; a dynamic data directory
  // satisfies that check without any rule. The directory `dyn` is never created, so the load does
  // not demand that it exists. The text ends inside `[general]`, and further lines appended to it
  // become keys of that section.
  const std::string serve = "[general]\ndyn_data_dir = \"dyn\"\n";
  struct Case {
    std::string toml;
    std::string address;
  } listener_cases[] = {
      {"", "127.0.0.1:3001"},
      {"[listener]\nport = 65535\n", "127.0.0.1:65535"},
      {"[listener]\nport = \"80\"\nip_address = 1\n", "127.0.0.1:3001"},
      {"[listener]\nip_address = \"localhost\"\nport = 0\nother = 1\n", "localhost:0"},
  };
  for (const auto& c : listener_cases) {
    EXPECT_EQ(load_ok(c.toml + serve).listener_address(), c.address) << c.toml;
  }
  const auto defaults = load_ok(serve).listener.timeouts;
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ((std::array{defaults.header, defaults.body, defaults.idle, defaults.send}),
            (std::array<std::uint32_t, 4>{60, 60, 75, 60}));
  // A partial table changes just the keys it names: header and body keep 60. The 0 for idle means
  // no timeout and must not be mistaken for an unset value, which would turn it back into 75.
  const auto set =
      load_ok("[listener]\ntimeouts = { idle = 0, send = 5 }\n" + serve).listener.timeouts;
  EXPECT_EQ((std::array{set.header, set.body, set.idle, set.send}),
            (std::array<std::uint32_t, 4>{60, 60, 0, 5}));

  // A plain boolean sets both flags, a table sets each flag by itself, and whatever is not a
  // boolean counts as false. So `{ header = 1, body = true }` turns on the body alone, and a
  // string or an array turns on neither.
  struct VerboseCase {
    std::string value;
    bool header, body;
  } verbose_cases[] = {
      {"true", true, true},
      {"false", false, false},
      {"{ header = true }", true, false},
      {"{ header = 1, body = true }", false, true},
      {"\"yes\"", false, false},
      {"[true]", false, false},
  };
  for (const auto& c : verbose_cases) {
    const auto config = load_ok(serve + "verbose = " + c.value + "\n");
    EXPECT_EQ(config.general.verbose.header, c.header) << c.value;
    EXPECT_EQ(config.general.verbose.body, c.body) << c.value;
  }

  EXPECT_EQ(load_ok(serve + "response_wait = 0\n").general.response_wait, 0u);
  EXPECT_EQ(load_ok(serve + "response_wait = 250\n").general.response_wait, 250u);
  // A fraction is dropped, not rounded: 1.5 gives 0, neither 1 nor 2. A negative whole number, by
  // contrast, ends the load.
  EXPECT_EQ(load_ok(serve + "response_wait = 1.5\n").general.response_wait, 0u);

  // Wrongly typed `always` and `data_dir` are left unset, and unknown keys are passed over. The
  // load still succeeds because `dyn_data_dir` from `serve` gives it something to serve.
  const auto config = load_ok(serve + "always = 5\nextra = 1\n[url]\nx = 1\ndata_dir = 2\n");
  EXPECT_FALSE(config.general.always);
  EXPECT_FALSE(config.url.data_dir);
  EXPECT_EQ(config.general.dyn_data_dir, "dyn");
  EXPECT_EQ(config.config_path, "c.toml");
}

// The value uses JSON5 freedoms: a bare key, single quotes and trailing commas. It is parsed to
// find faults, as the `"{"` case above shows, but the original text is stored and not a normalised
// form. The `url` maps stay unset, not empty, when the file has no such section, and `always`
// alone is enough for a valid config.
TEST_F(ConfigScalars, AlwaysIsKeptAsWritten) {
  const auto config = load_ok("[general]\nalways = \"{a: 1, 'b': [2,],}\"\n");
  EXPECT_EQ(config.general.always, "{a: 1, 'b': [2,],}");
  EXPECT_FALSE(config.url.paths);
  EXPECT_FALSE(config.url.headers);
  EXPECT_FALSE(config.url.paths_patterns);
}

using ConfigRules = InTempDir;

TEST_F(ConfigRules, KeysMergeIntoUrlPaths) {
  write("a.json", "{}");
  write("b.json", "{}");
  // "/home" sorts before "home": the later one wins.
  auto config = load_ok("[url.paths]\n\"/home\" = \"a.json\"\nhome = \"b.json\"\n");
  ASSERT_TRUE(config.url.paths);
  // Both spellings become the path `/home`, so they share one entry. The slash (0x2F) sorts before
  // `h` (0x68), which makes `home` the last one stored.
  ASSERT_EQ(config.url.paths->size(), 1u);
  EXPECT_EQ(config.url.paths->at("/home").src, "b.json");
  EXPECT_EQ(config.url.paths->at("/home").code, 200);

  // The prefix applies to paths (whatever its place in the file), never to raw paths.
  config = load_ok(
      "[url.paths]\nx = { text = \"p\" }\ny = { text = \"y\" }\n"
      "[url.raw_paths]\n\"/api/v1/x\" = { text = \"raw\" }\n\"/\" = { code = 204 }\n"
      "y = { text = \"raw y\" }\n"
      "[url]\npath_prefix = \"api/v1\"\n");
  ASSERT_TRUE(config.url.paths);
  // Five rules give four paths. With the prefix, `x` becomes `/api/v1/x`, the same path as the
  // first raw rule, and raw rules are merged after the others, so `raw` wins. The two `y` keys
  // stay apart as `/api/v1/y` and `/y`.
  EXPECT_EQ(config.url.paths->size(), 4u);
  EXPECT_EQ(config.url.paths->at("/api/v1/x").text, "raw");
  EXPECT_EQ(config.url.paths->at("/api/v1/y").text, "y");
  EXPECT_EQ(config.url.paths->at("/y").text, "raw y");
  EXPECT_EQ(config.url.paths->at("/").code, 204);
  EXPECT_FALSE(config.url.paths->at("/").src);
  EXPECT_FALSE(config.url.paths->at("/").text);

  // A raw rule replaces a conflicting rule before the cross-check sees it.
  config = load_ok(
      "[url.paths]\nx = { src = \"a.json\", text = \"t\" }\n[url.raw_paths]\n\"/x\" = "
      "\"a.json\"\n");
  // The raw rule takes the place of the whole entry and is not merged field by field. Had `text`
  // survived next to the new `src`, the load would have failed with the src-and-text fault.
  EXPECT_FALSE(config.url.paths->at("/x").text);
}

TEST_F(ConfigRules, RuleTableFields) {
  write("a.json", "{}");
  write("d/a.json", "{}");
  // An absolute `src` is stored unchanged and not put under `data_dir`, as rule `c` shows. The
  // file is real because the load checks that a named file exists.
  const std::string absolute = (dir_ / "a.json").string();
  auto config = load_ok(
      "[url]\ndata_dir = \"d/\"\n"
      "[url.headers]\nc = { key = \"Set-Cookie\", value = \"a=b; c=d\" }\nv = { key = \"X-V\" }\n"
      "[url.paths]\n"
      "a = { code = 200, headers = [], wait_more = 5 }\n"
      "b = { code = 404, src = \"a.json\", headers = [\"v\", \"c\"] }\n"
      "c = { src = \"" +
      absolute +
      "\" }\n"
      "d = \"a.json\"\n");
  // A reference into `config`, good only until `config` is assigned again further down. The last
  // check goes through `config` for that reason.
  const auto& paths = *config.url.paths;
  EXPECT_EQ(paths.at("/a").code, 200);
  // An empty list is stored as present but empty, whereas the short form of rule `d`, a bare file
  // name, leaves `headers` unset.
  EXPECT_EQ(paths.at("/a").headers, std::vector<std::string>{});
  EXPECT_EQ(paths.at("/a").wait_more, 5u);
  EXPECT_EQ(paths.at("/b").code, 404);
  // `data_dir` is written as `d/`, and the joined name still has a single slash.
  EXPECT_EQ(paths.at("/b").src, "d/a.json");
  // Names stay in the order the rule lists them, `v` before `c`, although the header table itself
  // is sorted.
  EXPECT_EQ(paths.at("/b").headers, (std::vector<std::string>{"v", "c"}));
  EXPECT_EQ(paths.at("/c").src, absolute);
  EXPECT_EQ(paths.at("/d").src, "d/a.json");
  EXPECT_FALSE(paths.at("/d").headers);
  EXPECT_EQ(config.url.headers->at("c").value, "a=b; c=d");
  EXPECT_EQ(config.url.headers->at("v").key, "X-V");
  EXPECT_FALSE(config.url.headers->at("v").value);

  // An empty data_dir means the working directory, not the file-system root.
  config = load_ok("[url]\ndata_dir = \"\"\n[url.paths]\nd = \"a.json\"\n");
  EXPECT_EQ(config.url.paths->at("/d").src, "a.json");
}

TEST_F(ConfigRules, BodyPatterns) {
  write("a.json", "{}");
  write("b.json", "{}");
  auto config = load_ok(
      "[general]\ndyn_data_dir = \".\"\n"
      "[url]\npath_prefix = \"api\"\n"
      "[url.paths_patterns.p]\n\"a.b\" = { \"=2\" = \"a.json\", \"=1\" = \"b.json\" }\nnone = {}\n"
      "[url.paths_patterns.q]\n");
  ASSERT_TRUE(config.url.paths_patterns);
  // `q` has no body key under it and gets no entry at all, while `none`, an empty table one level
  // further down, is kept as a key with an empty list. The path prefix applies to pattern paths as
  // well, hence `/api/p`.
  ASSERT_EQ(config.url.paths_patterns->size(), 1u);
  const auto& patterns = config.url.paths_patterns->at("/api/p");
  ASSERT_EQ(patterns.at("a.b").size(), 2u);
  // The leading `=` is cut off and the cases are in key order, so `=1` comes first although `=2`
  // is written first. Code that indexes this list depends on that order.
  EXPECT_EQ(patterns.at("a.b")[0].value, "1");
  EXPECT_EQ(patterns.at("a.b")[0].data_src, "b.json");
  EXPECT_EQ(patterns.at("a.b")[1].value, "2");
  EXPECT_EQ(patterns.at("a.b")[1].data_src, "a.json");
  EXPECT_TRUE(patterns.at("none").empty());
  EXPECT_FALSE(config.url.paths);

  config = load_ok("[general]\ndyn_data_dir = \".\"\n[url]\npaths_patterns = {}\n");
  // An empty table gives a map that is present but empty, which is not the same as the unset map
  // of a file without the key.
  ASSERT_TRUE(config.url.paths_patterns);
  EXPECT_TRUE(config.url.paths_patterns->empty());
}

TEST_F(ConfigRules, MethodTablesTemplatesAndFaults) {
  write("d/a.json", "{}");
  auto config = load_ok(
      "[url]\ndata_dir = \"d\"\n"
      "[url.paths]\n"
      "\"u/{id}\" = { GET = \"u/{id}.json\", DELETE = { code = 204, fault = \"close\" },"
      " \"*\" = { text = \"x\", wait_jitter = 30 } }\n"
      "\"f/*\" = { src = \"{*}\", fault = \"partial\", fault_rate = 0.25 }\n"
      "plain = { src = \"a.json\", fault_rate = 0 }\n"
      "[url.query_patterns.\"u/{id}\".q]\n\"=1\" = \"u/{id}-q.json\"\n");
  const auto& paths = *config.url.paths;
  const auto& methods = paths.at("/u/{id}").methods;
  // `*` (0x2A) sorts before `D` (0x44) and `G` (0x47), so the catch-all entry is first in the list
  // and not last. Code that walks the list cannot take the first match as the most specific one.
  ASSERT_EQ(methods.size(), 3u);  // in byte order
  EXPECT_EQ(methods[0].method, "*");
  EXPECT_EQ(methods[0].rule.text, "x");
  EXPECT_EQ(methods[0].rule.wait_jitter, 30u);
  EXPECT_EQ(methods[1].method, "DELETE");
  EXPECT_EQ(methods[1].rule.code, 204);
  EXPECT_EQ(methods[1].rule.fault, RuleFault::close);
  EXPECT_EQ(methods[2].method, "GET");
  EXPECT_EQ(methods[2].rule.src, "d/u/{id}.json");  // named by a capture: not looked for
  EXPECT_EQ(paths.at("/f/*").src, "d/{*}");
  EXPECT_EQ(paths.at("/f/*").fault, RuleFault::partial);
  EXPECT_EQ(paths.at("/f/*").fault_rate, 0.25);
  // A `fault_rate` on its own does not switch a fault on: the kind stays none, and the 0 that was
  // written is kept as the rate.
  EXPECT_EQ(paths.at("/plain").fault, RuleFault::none);
  EXPECT_EQ(paths.at("/plain").fault_rate, 0.0);
  EXPECT_EQ(config.url.query_patterns->at("/u/{id}").at("q")[0].data_src, "d/u/{id}-q.json");
  // Set here because paths hold captures and a wildcard; the plain path at the end of the test
  // leaves it unset.
  ASSERT_TRUE(config.url.templates);

  // The data directory switch re-roots the files of every method and of query patterns too.
  config.rebase_data_dir("d", "e");
  // Index 2 is the GET rule, by the byte order checked above. Its `d/u/{id}.json` loses the old
  // directory and gains the new one, and the capture is left as it is.
  EXPECT_EQ(config.url.paths->at("/u/{id}").methods[2].rule.src, "e/u/{id}.json");
  EXPECT_EQ(config.url.query_patterns->at("/u/{id}").at("q")[0].data_src, "e/u/{id}-q.json");

  EXPECT_FALSE(load_ok("[url.paths]\nplain = { text = \"x\" }\n").url.templates);
}

// Shows the path a rule key turns into. A leading slash on the key is optional, a trailing one is
// dropped, and raw keys ignore the prefix. Double slashes shrink in a single pass: `a//b/` gives
// `/a/b`, but the three slashes in `a///b` still leave two. An empty key without a prefix stays
// empty, while with prefix `api` it is the prefix itself, `/api`.
TEST(UrlPathKey, Examples) {
  const std::optional<std::string> none;
  struct Case {
    std::string key;
    std::optional<std::string> prefix;
    bool raw;
    std::string path;
  } cases[] = {
      {"home", none, false, "/home"},
      {"/home", none, false, "/home"},
      {"home", "api/v1", false, "/api/v1/home"},
      {"home", "api/v1", true, "/home"},
      {"/", none, true, "/"},
      {"", none, false, ""},
      {"/x", "/api/", false, "/api//x"},
      {"//", none, false, "/"},
      {"a//b/", none, false, "/a/b"},
      {"a///b", none, false, "/a//b"},
      {"", "api", false, "/api"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_path_key(c.key, c.prefix, c.raw), c.path)
        << c.key << " prefix " << c.prefix.value_or("(none)") << " raw " << c.raw;
  }
}

// The old directory is cut from the front when the name starts with it, and the rest is put under
// the new one. A name that does not start with it is moved as a whole, even an absolute one:
// `/abs/a.json` becomes `new/abs/a.json`. Trailing slashes on either directory do not count, a new
// directory of `/` gives `/a.json`, and an empty one gives a plain relative name.
TEST(RebaseDataDir, RerootsEveryFile) {
  struct Case {
    std::string src, old_dir, new_dir, rebased;
  } cases[] = {
      {"old/a.json", "old", "new", "new/a.json"},
      {"old/a.json", "old/", "new//", "new/a.json"},
      {"other/a.json", "old", "new", "new/other/a.json"},
      {"/abs/a.json", "old", "new", "new/abs/a.json"},
      {"olden/a.json", "old", "new", "new/en/a.json"},  // a plain text prefix test
      {"a.json", "", "sub/dir", "sub/dir/a.json"},
      {"old/a.json", "old", "/", "/a.json"},
      {"old/a.json", "old", "", "a.json"},
  };
  for (const auto& c : cases) {
    Config config;
    // Each case is run through a path rule and a body pattern, which must agree. The rule `/t` has
    // a text and no file, and must not be given a file by the move.
    config.url.paths = PathMap{{"/x", rule(c.src)}, {"/t", rule(std::nullopt, "t")}};
    config.url.paths_patterns =
        PatternMap{{"/x", JsonpathPatterns{{"a", {PatternCase{"1", c.src}}}}}};
    config.url.data_dir = c.old_dir;
    config.rebase_data_dir(c.old_dir, c.new_dir);
    EXPECT_EQ(config.url.paths->at("/x").src, c.rebased) << c.src << " " << c.new_dir;
    EXPECT_EQ(config.url.paths_patterns->at("/x").at("a")[0].data_src, c.rebased);
    EXPECT_FALSE(config.url.paths->at("/t").src);
    // The move rewrites file names and leaves the `data_dir` setting alone, so a caller that wants
    // the setting to follow must assign it too.
    EXPECT_EQ(config.url.data_dir, c.old_dir);
  }
}

// An unset result means the header can be sent. A tab and bytes above 0x7F are fine in a value but
// not in a name, and an empty value is allowed where an empty name is not. The NUL case passes its
// length, 3, because a string built from the bare literal would end at the NUL and test just `a`.
TEST(InvalidHeaderReason, NamesAndValues) {
  const std::optional<std::string> ok;
  struct Case {
    std::string name, value;
    std::optional<std::string> reason;
  } cases[] = {
      {"Set-Cookie", "a=b; c=d", ok},
      {"X-Odd!#$%&'*+.^_`|~9", "\t tab and space \xc3\xa9", ok},
      {"X-Empty", "", ok},
      {"", "v", "header name is empty"},
      {"Set Cookie", "", "header name `Set Cookie` is not a valid HTTP header name"},
      {"X:A", "", "header name `X:A` is not a valid HTTP header name"},
      {"X\xc3\xa9", "", "header name `X\xc3\xa9` is not a valid HTTP header name"},
      {"X-A", "a\nb", "value of header `X-A` contains a line feed (LF)"},
      {"X-A", "a\rb", "value of header `X-A` contains a carriage return (CR)"},
      {"X-A", std::string("a\0b", 3), "value of header `X-A` contains a NUL byte"},
      {"X-A", "a\x1b[0m", "value of header `X-A` contains the control character 0x1B"},
      {"X-A", "a\x7f", "value of header `X-A` contains the control character 0x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(invalid_header_reason(c.name, c.value), c.reason) << c.name;
}

TEST(ConfigSummary, RecordsInOrder) {
  // The records a config prints when it has neither a wait nor verbose output. The response wait
  // shows as `-` when it is 0, not as 0 milliseconds.
  const std::vector<std::string> head = {"[response wait] -", "[verbose] header = No, body = No",
                                         "------"};
  // The example configuration: a header entry and one rule that sends it.
  Config example;
  example.general.response_wait = 100;
  example.url.data_dir = "respondo-data";
  example.url.headers = HeaderMap{{"cookie_1", HeaderConfig{"Set-Cookie", "a=b; c=d"}}};
  example.url.paths = PathMap{{"/home", rule("respondo-data/home.json", std::nullopt,
                                             std::vector<std::string>{"cookie_1"})}};
  // A separator follows the verbose record, another opens the header block, and the path block has
  // one on each side. No `[always]` or `[version]` record appears, since neither option is in use
  // here.
  EXPECT_EQ(example.summary_records(),
            (std::vector<std::string>{
                "[response wait] 100 milliseconds",
                "[verbose] header = No, body = No",
                "------",
                "[data_dir] respondo-data",
                "------",
                "[header] " + magenta("cookie_1") + " = Set-Cookie: a=b; c=d",
                "------",
                "[path] " + yellow("/home") + " => [200]" + green(" respondo-data/home.json") +
                    " {cookie_1}",
                "------",
            }));

  // Present but empty maps print nothing; optional records appear in their places.
  Config sparse;
  sparse.listener.port = 8080;
  sparse.general.always = "{\"a\": 1}";
  // One of the two flags is enough to bring out the version record.
  sparse.general.verbose = {true, false};
  sparse.general.dyn_data_dir = "dyn";
  sparse.url.data_dir_query_path = "/switch";
  sparse.url.path_prefix = "api";
  sparse.url.headers = HeaderMap{};
  sparse.url.paths = PathMap{};
  // With `verbose`, the version comes first.
  EXPECT_EQ(sparse.summary_records(), (std::vector<std::string>{
                                          std::string("[version] ") + version_text(),
                                          "[always] {\"a\": 1}",
                                          "[response wait] -",
                                          "[verbose] header = Yes, body = No",
                                          "------",
                                          "[data_dir_query_url] http://127.0.0.1:8080//switch",
                                          "[path_prefix] api",
                                          "[dyn_data_dir] " + green("dyn"),
                                      }));

  // Headers in ascending byte order; a header without a value stops after its name.
  Config headers;
  headers.general.always = "x";
  // Upper case sorts before lower case in byte order, giving `B`, `a`, `b`. The empty value of `B`
  // still prints the colon and a space after the name, which sets it apart from the unset value of
  // `b`.
  headers.url.headers = HeaderMap{{"b", HeaderConfig{"X-B", std::nullopt}},
                                  {"B", HeaderConfig{"X-Upper", ""}},
                                  {"a", HeaderConfig{"X-A", "1"}}};
  std::vector<std::string> expected = {"[always] x"};
  expected.insert(expected.end(), head.begin(), head.end());
  // `head` already ends with a separator, and this second one opens the header block. They stand
  // next to each other because no `data_dir` record comes between them.
  expected.push_back("------");
  expected.push_back("[header] " + magenta("B") + " = X-Upper: ");
  expected.push_back("[header] " + magenta("a") + " = X-A: 1");
  expected.push_back("[header] " + magenta("b") + " = X-B");
  EXPECT_EQ(headers.summary_records(), expected);
}

// The rules come out sorted by path although they are given as b, a, c. The pattern for `/nowhere`
// belongs to no rule and prints nothing, so the path map decides what is listed.
TEST(ConfigSummary, PathRecordsWithPatterns) {
  Config config;
  config.url.paths = PathMap{
      {"/b", rule(std::nullopt, std::nullopt, std::vector<std::string>{}, 204)},
      {"/a", rule(std::nullopt, "t", std::vector<std::string>{"x", "y"})},
      {"/c", rule("c.json")},
  };
  config.url.paths_patterns = PatternMap{
      {"/c",
       JsonpathPatterns{{"z", {PatternCase{"9", "z.json"}}},
                        {"a.b", {PatternCase{"1", "one.json"}, PatternCase{"2", "two.json"}}}}},
      {"/nowhere", JsonpathPatterns{{"a", {PatternCase{"1", "n.json"}}}}},
  };
  // All pattern cases of a rule form a single record with newlines inside it, not one record each.
  // A case takes two lines: the first names key and value, and the second, indented by 12 spaces,
  // names the file. Later cases start after 10 spaces. Within the record, keys are sorted, so
  // `a.b` comes before `z`.
  const std::string second_line = "\n" + std::string(12, ' ') + "=> ";
  const std::string next = "\n" + std::string(10, ' ');
  EXPECT_EQ(config.path_records(),
            (std::vector<std::string>{
                "[path] " + yellow("/a") + " => [200]" + green(" (text)") + " {x, y}",
                "[path] " + yellow("/b") + " => [204] {}",
                "[path] " + yellow("/c") + " => [200]" + green(" c.json"),
                " jsonpath case " + yellow("a.b") + " = \"" + magenta("1") + "\"" + second_line +
                    green("one.json") + next + "case " + yellow("a.b") + " = \"" + magenta("2") +
                    "\"" + second_line + green("two.json") + next + "case " + yellow("z") +
                    " = \"" + magenta("9") + "\"" + second_line + green("z.json"),
            }));
  EXPECT_TRUE(Config{}.path_records().empty());
}

using ConfigLess = InTempDir;

// Without a config file the mode depends on whether `respondo-dyn-data` exists when `load` is
// called. The first load therefore has to run before that name is created. The two modes exclude
// each other: the greeting is set in the first and unset in the second.
TEST_F(ConfigLess, ModeFollowsTheWorkingDirectory) {
  const std::string greeting =
      "Hello, world from Respondo.\n(Responses can be modified with either config toml file or "
      "dynamic data directory.)";
  auto always = Config::load(std::nullopt);
  ASSERT_TRUE(always.ok());
  EXPECT_EQ(always->general.always, greeting);
  EXPECT_FALSE(always->general.dyn_data_dir);
  EXPECT_FALSE(always->config_path);
  EXPECT_EQ(always->listener_address(), "127.0.0.1:3001");
  EXPECT_EQ(always->summary_records(),
            (std::vector<std::string>{"[always] " + greeting, "[response wait] -",
                                      "[verbose] header = No, body = No", "------"}));

  // Created as a file on purpose, to show that the name merely has to exist and need not be a
  // directory.
  write("respondo-dyn-data", "a plain file counts too");
  auto dyn = Config::load(std::nullopt);
  ASSERT_TRUE(dyn.ok());
  EXPECT_EQ(dyn->general.dyn_data_dir, "respondo-dyn-data");
  EXPECT_FALSE(dyn->general.always);
  EXPECT_EQ(dyn->summary_records(),
            (std::vector<std::string>{"[response wait] -", "[verbose] header = No, body = No",
                                      "------", "[dyn_data_dir] " + green("respondo-dyn-data")}));
}

using ConfigLogging = InTempDir;

TEST_F(ConfigLogging, LoadLogsTheFileThenTheSummary) {
  auto* records = LoggedRecords::get();
  if (!records) GTEST_SKIP() << "another test of this process installed the logger";
  // Throws away what earlier tests in this process logged, so that the comparisons below can
  // demand an exact list.
  records->take();

  write("a.json", "{}");
  ASSERT_TRUE(load("[url.paths]\nhome = \"a.json\"\n").ok());
  // The file line comes before the summary records, each with the level in front. The two
  // separators are adjacent because there is neither a `data_dir` nor a header block to stand
  // between them.
  EXPECT_EQ(records->take(),
            (std::vector<std::string>{
                "[I] [config] c.toml", "[I] [response wait] -",
                "[I] [verbose] header = No, body = No", "[I] ------", "[I] ------",
                "[I] [path] " + yellow("/home") + " => [200]" + green(" a.json"), "[I] ------"}));

  // The file line comes first even when the load fails; no summary follows a fault.
  ASSERT_FALSE(Config::load("nope.toml").ok());
  EXPECT_EQ(records->take(), std::vector<std::string>{"[I] [config] nope.toml"});

  Config config;
  config.url.paths = PathMap{{"/x", rule(std::nullopt, "t")}};
  // Logs the path records alone, without the separators that surround them in the full summary.
  config.print_paths();
  EXPECT_EQ(records->take(), std::vector<std::string>{"[I] [path] " + yellow("/x") + " => [200]" +
                                                      green(" (text)")});
}

// Only a rule that lists such a header is affected, at request time; the load points at it.
TEST_F(ConfigLogging, UnsendableHeadersLoadWithAWarning) {
  auto* records = LoggedRecords::get();
  if (!records) GTEST_SKIP() << "another test of this process installed the logger";
  records->take();

  // The doubled backslashes leave `\r\n` for the toml parser to decode, so the loaded value holds
  // a real carriage return and line feed. Just `cr` is used by a rule, yet all three headers are
  // warned about.
  auto config = load(
      "[url.headers]\nbad = { key = \"Bad Header\", value = \"x\" }\n"
      "cr = { key = \"X-A\", value = \"a\\r\\nX-B: b\" }\nempty = { key = \"\" }\n"
      "[url.raw_paths]\n\"/x\" = { text = \"x\", headers = [\"cr\"] }\n");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->url.headers->at("bad").key, "Bad Header");
  const auto lines = records->take();
  ASSERT_GE(lines.size(), 4u);
  const std::string tail = " (a rule that lists it answers 500)";
  EXPECT_EQ(lines[1],
            "[W] [headers] bad: header name `Bad Header` is not a valid HTTP header name" + tail);
  // The value holds both a carriage return and a line feed; the reason names the one that comes
  // first.
  EXPECT_EQ(lines[2],
            "[W] [headers] cr: value of header `X-A` contains a carriage return (CR)" + tail);
  EXPECT_EQ(lines[3], "[W] [headers] empty: header name is empty" + tail);
}

TEST_F(ConfigLogging, ConfigLessWarnings) {
  auto* records = LoggedRecords::get();
  if (!records) GTEST_SKIP() << "another test of this process installed the logger";
  records->take();

  ASSERT_TRUE(Config::load(std::nullopt).ok());
  auto lines = records->take();
  // One warning and four summary records: always, response wait, verbose and a separator. There is
  // no `[config]` line, since no file was read.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "[W] config-less mode: `always` option is activated, because\nboth "
            "`./respondo.toml` file and `respondo-dyn-data/` directory are missing\n");
  EXPECT_EQ(lines[1],
            "[I] [always] Hello, world from Respondo.\n(Responses can be modified with either "
            "config toml file or dynamic data directory.)");

  fs::create_directory("respondo-dyn-data");
  ASSERT_TRUE(Config::load(std::nullopt).ok());
  lines = records->take();
  // Again five, but made up differently: the always record is gone and the dynamic directory is
  // added after the separator, which puts it at index 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "[W] config-less mode: `dyn_data_dir` is activated with `respondo-dyn-data/`\n"
            "`./respondo.toml` file is missing\n");
  EXPECT_EQ(lines[4], "[I] [dyn_data_dir] " + green("respondo-dyn-data"));
}

}  // namespace
}  // namespace respondo
