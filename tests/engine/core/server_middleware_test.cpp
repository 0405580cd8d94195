/*
 * Checks the scripts that choose a response file for a request. `Middleware::compile` reads and
 * parses a script once, and `evaluate` runs it with the URL path and an optional JSON body. The
 * outcome is a file path, nothing, or an error, which the fixture's `answer` flattens into one
 * string so that tests can compare text. Scripts see the request as the variables `uri_path` and
 * `body`, and the tests pin how JSON becomes script values. Compile and runtime errors are
 * compared in full, including line and position.
 */
#include "engine/core/server_middleware.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

namespace respondo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a fresh directory for its scripts, removed again afterwards.
class MiddlewareTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "middleware-test-XXXXXX").string();
    // `mkdtemp` overwrites the X characters with the name it created, so it needs the string's own
    // writable buffer, and `pattern` holds the real path only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Each call overwrites the same `m.mws`. Earlier results keep working because the file is not
  // read again after compiling.
  Middleware compile(const std::string& text) {
    auto m = Middleware::compile(write("m.mws", text));
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
  }

  // The answer as text: the file path, "nothing", or "error: ...".
  static std::string answer(const Middleware& m, const std::string& uri_path,
                            const char* body = nullptr) {
    // Must outlive the `evaluate` call, which gets a pointer to it. A null pointer means a request
    // without a body, while the text `null` is a body that holds JSON null; the two are different
    // inputs to the script.
    json parsed;
    if (body != nullptr) parsed = json::parse(body);
    auto r = m.evaluate(uri_path, body != nullptr ? &parsed : nullptr);
    if (!r) return "error: " + r.error();
    return r->has_value() ? **r : "nothing";
  }

  fs::path dir_;
};

// `return` and `exit` both end the script with the file as its value. Without a body the
// `is_def_var` test skips the switch. With a null body the switch runs, and reading
// `body.middleware` must give no match instead of an error.
TEST_F(MiddlewareTest, DefaultExampleChoosesTheFile) {
  const Middleware m = compile(R"(
      // `uri_path` is always set; `body` only when the request has one.
      let file = "respondo-data/middleware-test.json";
      if uri_path == "/middleware-test" {
        return file;
      }
      if is_def_var("body") {
        switch uri_path {
          "/middleware-test/dummy" if body.middleware == "isHere" => exit(file),
          _ => ()
        }
      }
  )");
  EXPECT_EQ(answer(m, "/middleware-test"), "respondo-data/middleware-test.json");
  EXPECT_EQ(answer(m, "/middleware-test/dummy", R"({"middleware": "isHere"})"),
            "respondo-data/middleware-test.json");
  EXPECT_EQ(answer(m, "/middleware-test/dummy", R"({"middleware": "elsewhere"})"), "nothing");
  EXPECT_EQ(answer(m, "/middleware-test/dummy"), "nothing");
  EXPECT_EQ(answer(m, "/middleware-test/dummy", "null"), "nothing");
  EXPECT_EQ(answer(m, "/other", R"({"middleware": "isHere"})"), "nothing");
}

// The value of the last statement counts, with or without a semicolon. `exit` inside a function
// ends the whole script, so the string after the call is not the result. Numbers, maps and the
// single-quoted 'c' are not strings and therefore name no file.
TEST_F(MiddlewareTest, OnlyAStringValueNamesAFile) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"\"data/always.json\"", "data/always.json"},
      {"\"data/always.json\";", "data/always.json"},
      {"fn pick(p) { exit(`data${p}.json`) } pick(uri_path); \"not reached\"", "data/users.json"},
      {"return;", "nothing"},
      {"42", "nothing"},
      {"#{file: \"a.json\"}", "nothing"},
      {"'c'", "nothing"},
      {"// only comments\n/* here */", "nothing"},
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(answer(compile(script), "/users"), expected) << script;
  }
  // Printed text goes to standard output with a newline and does not become the answer.
  testing::internal::CaptureStdout();
  const std::string printed = answer(compile("print(uri_path)"), "/users");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "/users\n");
  EXPECT_EQ(printed, "nothing");
}

// Integers stay `i64` while they fit into 64 signed bits; larger ones become `f64`. So
// 18446744073709551615 prints as 18446744073709551616.0, the nearest double. JSON null becomes
// `()`, and maps print their keys in sorted order.
TEST_F(MiddlewareTest, BodyBecomesScriptValues) {
  const Middleware m = compile(R"(
      [type_of(body.int), type_of(body.neg), type_of(body.max_int), type_of(body.big_unsigned),
       type_of(body.huge), type_of(body.float), type_of(body.flag), type_of(body.none),
       type_of(body.list), type_of(body.obj), to_string(body)].join(" "))");
  EXPECT_EQ(answer(m, "/", R"({"int": 5, "neg": -9223372036854775808,
                              "max_int": 9223372036854775807,
                              "big_unsigned": 18446744073709551615,
                              "huge": 100000000000000000000000000000, "float": 1.5,
                              "flag": true, "none": null, "list": [1, "a", [null]],
                              "obj": {"b": 2, "a": {"x": "y"}}})"),
            "i64 i64 i64 f64 f64 f64 bool () array map "
            "#{big_unsigned: 18446744073709551616.0, flag: true, float: 1.5, huge: 1e29, "
            "int: 5, list: [1, \"a\", [()]], max_int: 9223372036854775807, "
            "neg: -9223372036854775808, none: (), obj: #{a: #{x: \"y\"}, b: 2}}");
  // Adding an empty string turns the array into its text, which as a string is then taken as the
  // file name.
  EXPECT_EQ(answer(compile("body + \"\""), "/", R"([1, "two"])"), R"([1, "two"])");
  EXPECT_EQ(answer(compile("body"), "/", R"("just text")"), "just text");
}

// The script looks for `count` before defining it, so only a variable left over from an earlier
// run could make `leaked` true. That is why the same object is evaluated several times.
TEST_F(MiddlewareTest, EvaluationsShareNothing) {
  const Middleware m = compile(R"(
      let leaked = is_def_var("count");
      let count = 1;
      body.seen = true;
      if leaked || is_def_var("seen") { "leaked" } else { () })");
  const json body = json::parse(R"({"a": 1})");
  for (int i = 0; i < 3; ++i) {
    auto r = m.evaluate("/users", &body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value());
  }
  // The script set `body.seen`, but it worked on its own copy; the caller's JSON must come back
  // unchanged.
  EXPECT_EQ(body.dump(), R"({"a":1})");
}

// The copy and the original are both used after the script file is gone, and `path` still reports
// where it came from. The path is inserted with its leading slash, so `/` gives `files/.json`.
TEST_F(MiddlewareTest, CopiesShareTheCompiledScript) {
  auto compiled = Middleware::compile(write("copy.mws", "`files${uri_path}.json`"));
  ASSERT_TRUE(compiled) << compiled.error();
  const Middleware copy = *compiled;
  fs::remove(dir_ / "copy.mws");  // compiled once: the file is no longer needed
  EXPECT_EQ(copy.path(), (dir_ / "copy.mws").string());
  EXPECT_EQ(answer(copy, "/users"), "files/users.json");
  EXPECT_EQ(answer(*compiled, "/"), "files/.json");
}

// Every message has the same prefix followed by the path, then either the system's reason or a
// position in the script.
TEST_F(MiddlewareTest, CompileErrorsNameTheFile) {
  const std::string missing = (dir_ / "missing.mws").string();
  auto r = Middleware::compile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to compile middleware file to get ast: " + missing +
                           ": No such file or directory");

  r = Middleware::compile(dir_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "failed to compile middleware file to get ast: " + dir_.string() + ": Is a directory");

  const std::string broken = write("broken.mws", "let a = 1;\nif a == 1 {\n  \"x\"\n");
  r = Middleware::compile(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to compile middleware file to get ast: " + broken +
                           ": line 4, position 1: expected `}` to close the block opened at "
                           "line 2, position 11, found the end of the script");

  // The explicit length of 10 keeps the two trailing NUL bytes. The first byte, 0x89, cannot start
  // a UTF-8 character, hence position 1.
  const std::string binary = write("binary.mws", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  r = Middleware::compile(binary);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to compile middleware file to get ast: " + binary +
                           ": line 1, position 1: the script is not valid UTF-8 text");

  // A FIFO without a writer blocks a plain open for ever: it must be refused at once.
  const std::string fifo = (dir_ / "fifo.mws").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on another thread so that a blocked open can be noticed. The future's destructor waits
  // for that thread, so leaving the test early without freeing it would hang.
  auto compiling = std::async(std::launch::async, [&] { return Middleware::compile(fifo); });
  if (compiling.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the stuck open go on (it has a writer now), so the test fails instead of hanging.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when nobody has the FIFO open for reading, so there
    // may be nothing to close.
    if (writer >= 0) ::close(writer);
    FAIL() << "compiling a FIFO blocked";
  }
  r = compiling.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "failed to compile middleware file to get ast: " + fifo + ": not a regular file");
}

// Runtime errors start with the script's path and position. `body` is an undefined variable when
// the request has none, which is why scripts test for it with `is_def_var`.
TEST_F(MiddlewareTest, RuntimeErrorsAreTheScriptsText) {
  const Middleware m = compile("let x = 1;\nbody.user");
  EXPECT_EQ(answer(m, "/"),
            "error: " + m.path() + ": line 2, position 1: variable `body` is not defined");
  EXPECT_EQ(answer(compile("missing_function(uri_path)"), "/"),
            "error: " + (dir_ / "m.mws").string() +
                ": line 1, position 1: function `missing_function` is not defined");

  // Builds 300 nested arrays, above the limit of 256. The script `1` does not touch the body, yet
  // the call fails, because the body is converted regardless of its use; the message therefore has
  // no script position.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  EXPECT_EQ(answer(compile("1"), "/", deep.c_str()),
            "error: failed to request body to dynamic for middleware: the body is nested more "
            "than 256 deep");
}

}  // namespace
}  // namespace respondo
