/*
 * Checks how a request body sent as a web form turns into one JSON object. `form_kind` sorts a
 * Content-Type into refused, form or ignored, and `read_form_body` takes the same header value
 * plus the raw bytes and gives either the object or an error text. The tests are tables of input
 * and expected output, covering urlencoded and multipart bodies, first well-formed and then
 * malformed. Error texts are compared whole, so rewording a message or counting an offset
 * differently fails here.
 */
#include "engine/core/form_body.hpp"

#include <gtest/gtest.h>

namespace respondo {
namespace {

using nlohmann::json;

// The media type is compared without regard to case or parameters. A missing or empty type is
// refused just as JSON types are, while other known types such as text/plain are ignored instead.
TEST(FormBody, KindFollowsTheContentType) {
  const std::pair<std::optional<std::string_view>, FormKind> cases[] = {
      {std::nullopt, FormKind::refused},
      {"", FormKind::refused},
      {"application/json", FormKind::refused},
      {"Application/JSON; charset=utf-8", FormKind::refused},
      {"application/problem+json", FormKind::refused},
      {"application/x-www-form-urlencoded", FormKind::form},
      {"application/x-www-form-urlencoded;charset=UTF-8", FormKind::form},
      {"multipart/form-data; boundary=x", FormKind::form},
      {"text/plain;charset=UTF-8", FormKind::ignored},
      {"application/octet-stream", FormKind::ignored},
  };
  for (const auto& [type, kind] : cases) {
    EXPECT_EQ(form_kind(type), kind) << type.value_or("(none)");
  }
}

// The result is compared as dumped text, and the JSON object dumps its keys sorted, so the
// expected strings are in key order and not body order: `empty=&flag&=anon` starts with the empty
// key. A repeated name gathers its values into an array in order of arrival, even with another
// field between them. Only the first `=` splits a field, so `eq=a=b` gives `a=b`, and empty pieces
// between `&` signs add nothing.
TEST(FormBody, UrlencodedFieldsBecomeAnObject) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=1&b=two", R"({"a":"1","b":"two"})"},
      {"q=hello+world&r=%41%2b%26%3D&s=caf%C3%A9", R"({"q":"hello world","r":"A+&=","s":"café"})"},
      {"tag=a&tag=b&x=1&tag=c", R"({"tag":["a","b","c"],"x":"1"})"},
      {"empty=&flag&=anon", R"({"":"anon","empty":"","flag":""})"},
      {"a=1&&b=2&", R"({"a":"1","b":"2"})"},
      {"eq=a=b", R"({"eq":"a=b"})"},
      {"", "{}"},
  };
  for (const auto& [body, expected] : cases) {
    auto got = read_form_body("application/x-www-form-urlencoded", body);
    // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
    ASSERT_TRUE(got.ok()) << body << ": " << got.error();
    EXPECT_EQ(got->dump(), expected) << body;
  }
}

// A bad escape is reported at the byte of its `%`, counted from the start of the whole body: in
// `a=1&b=%4` that is 6. Bad UTF-8 shows only after decoding, so it is reported at the start of the
// value: 2 for `a=%FF`.
TEST(FormBody, MalformedUrlencodedSaysWhatAndWhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=%zz", "\"%\" not followed by two hex digits at offset 2"},
      {"a=1&b=%4", "\"%\" not followed by two hex digits at offset 6"},
      {"n%=1", "\"%\" not followed by two hex digits at offset 1"},
      {"a=%FF", "the field at offset 2 is not UTF-8 text"},
  };
  for (const auto& [body, message] : cases) {
    auto got = read_form_body("application/x-www-form-urlencoded", body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error(), message) << body;
  }
}

// Each part brings its own headers, blank line and content. The CRLF added after a part belongs to
// the next delimiter, not to the content. With boundary `b` and one part P the body is the
// preamble line, `--b`, P and `--b--`, so each use also checks that text before the first
// delimiter is skipped.
std::string multipart(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string body = "preamble to ignore\r\n";
  for (const auto& part : parts) body += "--" + boundary + "\r\n" + part + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

// A part with a filename becomes an object holding name, type and size, not its bytes; one without
// becomes a string. An empty filename still counts as a file. The avatar literal becomes a
// std::string through a char pointer, which stops at the first NUL, so 8 bytes are sent and the
// expected size is 8.
TEST(FormBody, MultipartTextAndFileFields) {
  const std::string body =
      multipart("----WebKitFormBoundaryAbC",
                {"Content-Disposition: form-data; name=\"user\"\r\n\r\nann",
                 "content-disposition: form-data; name=\"note\"\r\n\r\nline 1\r\nline 2",
                 "Content-Disposition: form-data; name=\"avatar\"; filename=\"me.png\"\r\n"
                 "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n\0\0",
                 "Content-Disposition: form-data; name=\"tag\"\r\n\r\na",
                 "Content-Disposition: form-data; name=\"tag\"\r\n\r\n",
                 "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n"});
  // The boundary is quoted here and must lose its quotes before it is matched.
  auto got = read_form_body("multipart/form-data; boundary=\"----WebKitFormBoundaryAbC\"", body);
  ASSERT_TRUE(got.ok()) << got.error();
  // Both sides are parsed JSON, so key order does not matter, unlike in the dumped text above.
  EXPECT_EQ(*got, json::parse(R"({
    "user": "ann", "note": "line 1\r\nline 2",
    "avatar": {"filename": "me.png", "content_type": "image/png", "size": 8},
    "tag": ["a", ""],
    "empty": {"filename": "", "content_type": "application/octet-stream", "size": 0}})"));
}

// Parts are numbered from 1 in the messages. A part that was read to its end but has bad content
// is also named by its field, as in `part 1 ("bin")`.
TEST(FormBody, MalformedMultipartSaysWhatIsWrong) {
  const std::string type = "multipart/form-data; boundary=b";
  const std::string field = "Content-Disposition: form-data; name=\"a\"\r\n\r\nx";
  const std::pair<std::string, std::string> cases[] = {
      {"--b--", "multipart/form-data without a boundary"},
      {"a=1", "no \"--b\" line"},
      {"--b\r\n" + field, "part 1 has no closing \"--b\" line"},
      {"--b\r\n" + field + "\r\n--b", "the body ends inside part 2"},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       "part 1 has no blank line after its headers"},
      {multipart("b", {"Content-Type: text/plain\r\n\r\nx"}),
       "part 1 has no \"Content-Disposition: form-data\" header"},
      {multipart("b", {field, "Content-Disposition: form-data; filename=\"f\"\r\n\r\nx"}),
       "part 2: Content-Disposition without a name"},
      {multipart("b", {"no colon here\r\n\r\nx"}), "part 1 has a header line without \":\""},
      {multipart("b", {"Content-Disposition: form-data; name=\"bin\"\r\n\r\n\xff"}),
       "part 1 (\"bin\") is not UTF-8 text and has no filename"},
  };
  // An index is used because the first case needs a Content-Type without a boundary; the others
  // share `type`.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [body, message] = cases[i];
    auto got = read_form_body(i == 0 ? "multipart/form-data" : type, body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error(), message) << body;
  }
}

}  // namespace
}  // namespace respondo
