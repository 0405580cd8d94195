/*
 * Checks the text helpers for a request: trimming its path, cutting the path out of the target,
 * and composing its log message. The path helpers run over pairs of input and expected output,
 * with the input printed on failure. The log tests share one request, body and time through a
 * fixture and compare whole messages, so a changed newline or colour code fails.
 */
#include "engine/core/server.hpp"
#include "engine/core/request_log.hpp"

#include "engine/core/logger.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace respondo {
namespace {

TEST(NormalizeUriPath, RemovesOneTrailingSlashUnlessOnlyOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},        {"/users/", "/users"},   {"/users//", "/users/"},
      {"//", "/"},       {"/users", "/users"},    {"", ""},
      {"/a/b/", "/a/b"}, {"/%2e%2e/", "/%2e%2e"}, {"/./", "/."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_uri_path(in), out) << in;
}

TEST(TargetPath, DropsQueryAndAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"/users?id=1", "/users"},
      {"/a#frag", "/a"},
      {"/", "/"},
      {"http://example.test/x/y?q", "/x/y"},
      {"http://example.test", "/"},
      {"example.test:443", ""},
      {"*", "*"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(target_path(in), out) << in;
}

class RequestLog : public ::testing::Test {
 protected:
  // An inherited value could otherwise colour the plain text that FlagsDecideTheBlocks compares.
  void SetUp() override { ::unsetenv("CLICOLOR_FORCE"); }
  http::Request head{"GET", "HTTP/1.1", "/users?x=1", {{"host", "h"}, {"accept", "*/*"}}, ""};
  // The keys are given as b, a but expected as a, b, since nlohmann::json keeps object keys
  // sorted.
  nlohmann::json body = nlohmann::json::parse(R"({"b":1,"a":[1,2]})");
  // 09:05:03 UTC on some day
  const std::int64_t time = 86400 * 20000 + 9 * 3600 + 5 * 60 + 3;
};

TEST_F(RequestLog, FlagsDecideTheBlocks) {
  const std::string first = "<- /users (request got at 09:05:03 UTC)";
  struct Case {
    bool header, verbose_body, with_body;
    std::string expected;
  } cases[] = {
      {false, false, true, first},
      {false, true, false, first + "\n"},
      {false, true, true, first + "\n\n{\"a\":[1,2],\"b\":1}\n"},
      {true, false, true, first + "\n(HTTP/1.1, GET)\nhost: h\naccept: */*\n"},
      {true, true, true,
       first + "\n(HTTP/1.1, GET)\nhost: h\naccept: */*\n{\"a\":[1,2],\"b\":1}\n"},
  };
  for (const auto& c : cases) {
    // The path shown is the first argument, not head.target, so ?x=1 never appears. A null body
    // still leaves the verbose block's newline: false, true, false gives the first line plus "\n".
    EXPECT_EQ(request_log_message("/users", head, c.with_body ? &body : nullptr, c.header,
                                  c.verbose_body, time),
              c.expected);
  }
}

TEST_F(RequestLog, ColoursWhenForced) {
  ::setenv("CLICOLOR_FORCE", "1", 1);
  // The decision is made once per process; a whole-binary run may have made it already.
  if (!color_enabled()) GTEST_SKIP() << "colour decided earlier in this process";
  EXPECT_EQ(request_log_message("/u", head, &body, true, true, time),
            "<- \x1b[33m/u\x1b[0m (request got at 09:05:03 UTC)\n"
            "\x1b[35m(HTTP/1.1, GET)\nhost: h\naccept: */*\x1b[0m\n"
            "\x1b[32m{\"a\":[1,2],\"b\":1}\x1b[0m\n");
}

}  // namespace
}  // namespace respondo
