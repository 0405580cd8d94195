/*
 * Checks how a recorded call is mapped to a file name and a content type to a file extension.
 * `recorded_file_name` joins the method, the path, the query and the extension, escaping bytes
 * with `%`. The mapping must keep calls apart: a path that already contains `%3F` may not share a
 * name with a path followed by a real query. Overlong input must be shortened without losing that
 * property.
 */
#include "engine/core/recorder.hpp"

#include <gtest/gtest.h>

namespace respondo {
namespace {

// Every name stays inside the record directory: relative, no "." or ".." step, no NUL, short
// enough for the file system, and different calls get different names.
TEST(Recorder, FileNamesAreSafeAndStable) {
  // An empty segment becomes a lone `%`, and a leading dot is escaped, so `..` turns into `%2E.`.
  // The query joins the last segment behind an escaped `?`. A slash in the method is escaped too,
  // which keeps the method a single directory.
  struct Case {
    std::string method, path, query, expected;
  } cases[] = {
      {"GET", "/users", "", "GET/users.json"},
      {"GET", "/users/42", "", "GET/users/42.json"},
      {"GET", "/", "", "GET/%.json"},
      {"GET", "/search", "q=a b&x=1", "GET/search%3Fq%3Da%20b%26x%3D1.json"},
      {"GET", "/../../etc/passwd", "", "GET/%2E./%2E./etc/passwd.json"},
      {"GET", "/a/./b", "", "GET/a/%2E/b.json"},
      {"GET", "/a//b", "", "GET/a/%/b.json"},
      {"GET", std::string("/nul\0x", 6), "", "GET/nul%00x.json"},
      {"GET", "/.hidden", "", "GET/%2Ehidden.json"},
      {"M/../X", "/a", "", "M%2F..%2FX/a.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorded_file_name(c.method, c.path, c.query, "json"), c.expected) << c.path;
  }
  // Different calls, different names; the same call, the same name.
  EXPECT_NE(recorded_file_name("GET", "/a%3Fq", "", "json"),
            recorded_file_name("GET", "/a", "q", "json"));
  EXPECT_EQ(recorded_file_name("GET", "/a", "q", "json"),
            recorded_file_name("GET", "/a", "q", "json"));

  // The three paths strain different limits: one long segment, two of them, and 900 empty
  // segments, which at two characters each (`%/`) would pass 1000 although no segment is long.
  const std::string long_segment(5000, 'x');
  for (const std::string& path : {"/" + long_segment, "/" + long_segment + "/" + long_segment,
                                  "/a" + std::string(900, '/')}) {
    const std::string name = recorded_file_name("GET", path, "", "bin");
    EXPECT_LT(name.size(), 1000u);
    std::size_t start = 0;
    // Walks the segments between slashes; the last one ends at the end of the name.
    while (start < name.size()) {
      auto end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      EXPECT_LE(end - start, 255u) << name;
      start = end + 1;
    }
    // One more character must change the name even when the path is too long to be kept whole, so
    // plain truncation would fail here.
    EXPECT_NE(recorded_file_name("GET", path + "y", "", "bin"), name);
  }
}

// Case and parameters are ignored, and a `+json` suffix counts as JSON. Types without an entry,
// and an empty one, fall back to `bin`.
TEST(Recorder, ExtensionsFromContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"application/json", "json"},
      {"application/json; charset=utf-8", "json"},
      {"application/problem+json", "json"},
      {"Text/Plain", "txt"},
      {"text/html; charset=UTF-8", "html"},
      {"text/csv", "csv"},
      {"image/png", "bin"},
      {"", "bin"},
  };
  for (const auto& [type, ext] : cases) EXPECT_EQ(recorded_extension(type), ext) << type;
}

}  // namespace
}  // namespace respondo
