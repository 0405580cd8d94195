/*
 * Checks the responses built from rules and from files: status, header order, content type and
 * body. The expected order is the CORS headers, then the rule's custom headers, then the content
 * type, and with_cors builds the expected lists that way. The file tests write real files into the
 * fixture's directory and hand their paths to file_response, which reports an unreadable or
 * malformed file as a response with an error status, not as a failed result. The last test covers
 * the removal of terminal escape sequences.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/core/file_response.hpp"
#include "engine/core/logger.hpp"

namespace respondo {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<http::Header>;

// The lists are compared as vectors, so the order of these three matters too.
// CustomHeadersOnEveryKindOfFile also relies on their number when it reads index 3.
const Headers cors = {{"access-control-allow-origin", "*"},
                      {"access-control-allow-headers", "*"},
                      {"access-control-allow-methods", "GET, POST, OPTIONS"}};

Headers with_cors(Headers extra) {
  Headers all = cors;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

TEST(Builders, CorsFirstCustomHeadersThenContentType) {
  HeaderMap headers{{"c1", {"Set-Cookie", "a=b; c=d"}}, {"empty", {"X-Empty", std::nullopt}}};
  PathConfig rule;
  // The rule refers to headers by their key in the map, and its own list sets the order sent:
  // `empty` comes out before `c1`. Names are sent in lower case, and an entry without a value is
  // sent with an empty one.
  rule.headers = std::vector<std::string>{"empty", "c1"};
  auto json = json_response_builder(201, &rule, &headers, "{}");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->status, 201u);
  EXPECT_EQ(json->headers, with_cors({{"x-empty", ""},
                                      {"set-cookie", "a=b; c=d"},
                                      {"content-type", "application/json"}}));
  auto plain = response_builder(204, &rule, &headers, "");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->headers, with_cors({{"x-empty", ""}, {"set-cookie", "a=b; c=d"}}));

  EXPECT_EQ(not_found_response().headers, cors);
  EXPECT_EQ(not_found_response().status, 404u);
  EXPECT_EQ(internal_error_response("boom").headers, cors);
  EXPECT_EQ(text_response("x").headers, with_cors({{"content-type", "text/plain"}}));
}

TEST(Builders, UnsendableHeaderIsAnErrorNamingIt) {
  // The line break inside the value would end this header and start another one on the wire, so
  // the builder must fail. The error names the map key `bad`, which is what a rule refers to,
  // rather than `X-Bad`.
  HeaderMap headers{{"bad", {"X-Bad", std::string("a\r\nInjected: 1")}}};
  PathConfig rule;
  rule.headers = std::vector<std::string>{"bad"};
  auto response = json_response_builder(200, &rule, &headers, "{}");
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("header `bad`"), std::string::npos) << response.error();
}

class FileResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("respondo-file-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned. Binary mode keeps line ends and non-text bytes as given.
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  fs::path dir;
};

TEST_F(FileResponse, ContentTypesAndBodies) {
  // JSON and JSON5 come out compact with sorted keys, and CSV becomes an object of records keyed
  // by the first row, with string values. Extensions are compared without regard to case. The
  // encoding outranks the format: `long-row.csv` has a surplus field like `rows.csv`, yet its
  // stray byte e9 makes it a 200 with the raw bytes instead of a 500.
  struct Case {
    const char* name;
    std::string content;
    unsigned status;
    const char* content_type;  // nullptr: no content-type header
    std::string body;          // "{path}" replaced by the file path
  } cases[] = {
      {"users.json", "{\n  \"b\": 1,\n  \"a\": [1, 2]\n}\n", 200, "application/json",
       R"({"a":[1,2],"b":1})"},
      {"data.JSON", "[1.0, 2]", 200, "application/json", "[1.0,2]"},
      {"conf.json5", "// c\n{a: 'x', b: [1,],}", 200, "application/json", R"({"a":"x","b":[1]})"},
      {"list.csv", "id,name\n1,Ann\n", 200, "application/json",
       R"({"records":[{"id":"1","name":"Ann"}]})"},
      {"page.HTML", "<p>", 200, "text/html", "<p>"},
      {"s.css", "a{}", 200, "text/css", "a{}"},
      {"app.js", "x()", 200, "application/javascript", "x()"},
      {"notes.txt", "hi", 200, "text/plain", "hi"},
      {"README", "plain", 200, "text/plain", "plain"},
      {".hidden", "h", 200, "text/plain", "h"},
      {"empty.txt", "", 200, "text/plain", ""},
      {"image.png", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10), 200, "application/octet-stream",
       std::string("\x89PNG\r\n\x1a\n\xff\x00", 10)},
      {"empty.json", "", 500, nullptr, "{path}: Invalid json content"},
      {"bad.json", "{", 500, nullptr, "{path}: Invalid json content"},
      {"rows.csv", "a,b\n1,2\n3,4,5\n", 500, nullptr, "{path}: failed to analyze csv records - "},
      {"only.csv", "a,b\n", 200, "application/json", R"({"records":[]})"},
      // Not UTF-8 wherever the bytes are, whether or not the rest would convert: sent as is.
      {"comment.json", "// \xff\n{}", 200, "application/octet-stream", "// \xff\n{}"},
      {"string.json5", "{a: '\xc3\x28'}", 200, "application/octet-stream", "{a: '\xc3\x28'}"},
      {"broken.json", "{\"\xe9", 200, "application/octet-stream", "{\"\xe9"},
      {"latin.csv", "a\n\xe9\n", 200, "application/octet-stream", "a\n\xe9\n"},
      {"long-row.csv", "a,b\n1,2,3\n\xe9\n", 200, "application/octet-stream", "a,b\n1,2,3\n\xe9\n"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.name, c.content);
    auto response = file_response(path, nullptr, nullptr);
    ASSERT_TRUE(response.ok()) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    // Rows with an error status expect the CORS headers alone, without a content type.
    Headers expected = c.content_type ? with_cors({{"content-type", c.content_type}}) : cors;
    EXPECT_EQ(response->headers, expected) << c.name;
    std::string body = c.body;
    if (auto at = body.find("{path}"); at != std::string::npos) body.replace(at, 6, path);
    if (c.status == 500 && std::string(c.name) == "rows.csv") {
      // The expected text for `rows.csv` stops before the parser's own detail, so just the
      // beginning is compared: rfind from position 0 can match nowhere but at the start.
      EXPECT_EQ(response->body_view().rfind(body, 0), 0u) << response->body_view();
    } else {
      EXPECT_EQ(response->body_view(), body) << c.name;
    }
  }
}

TEST_F(FileResponse, DirectoryAndMissingFile) {
  const std::string sub = (dir / "sub").string();
  auto directory = file_response(sub, nullptr, nullptr);
  ASSERT_TRUE(directory.ok());
  EXPECT_EQ(directory->status, 400u);
  EXPECT_EQ(directory->body, sub + " is directory");
  EXPECT_EQ(directory->headers, cors);

  const std::string missing = (dir / "missing.json").string();
  // A missing file is answered with 500 and the system's message, not with 404, while a directory
  // gives 400.
  auto gone = file_response(missing, nullptr, nullptr);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 500u);
  EXPECT_EQ(gone->body, missing + ": failed to read file - No such file or directory");
}

TEST_F(FileResponse, CustomHeadersOnEveryKindOfFile) {
  HeaderMap headers{{"c1", {"Set-Cookie", "a=b"}}};
  PathConfig rule;
  rule.headers = std::vector<std::string>{"c1"};
  const std::pair<const char*, const char*> cases[] = {
      {"a.json", "{}"}, {"a.csv", "x\n1\n"}, {"a.html", "<p>"}, {"a.txt", "t"}, {"a.bin", "\xff"}};
  for (const auto& [name, content] : cases) {
    auto response = file_response(write(name, content), &rule, &headers);
    ASSERT_TRUE(response.ok());
    // Three CORS headers, one custom header and the content type make five; asserting this first
    // keeps the access to index 3 within bounds.
    ASSERT_GE(response->headers.size(), 5u) << name;
    // After the CORS headers and before the content type, as for JSON.
    EXPECT_EQ(response->headers[3], (http::Header{"set-cookie", "a=b"})) << name;
    EXPECT_EQ(response->headers.back().first, "content-type") << name;
  }
}

TEST(StripAnsi, RemovesEscapeSequences) {
  // A sequence cut off by the end of the text is dropped, and a title sequence goes up to its
  // closing BEL. The last input is split into two literals because `c` is a hex digit and would
  // otherwise be read as part of `\x1b`.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[36mhttp://x\x1b[0m ...", "http://x ..."},
      {"a\x1b[1;32mb\x1b[0mc", "abc"},
      {"plain", "plain"},
      {"cut \x1b[", "cut "},
      {"\x1b]0;title\x07rest", "rest"},
      {"\x1b"
       "cX",
       "X"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out);
}

}  // namespace
}  // namespace respondo
