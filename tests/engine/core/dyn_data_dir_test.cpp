/*
 * Checks which file dyn_data_dir_response answers with for a URI and a directory text, by status
 * and body. The fixture builds a small tree under the temp directory before each test and makes it
 * the working directory, so the tests can pass relative texts such as "dyn"; afterwards it deletes
 * the tree.
 */
#include "engine/core/sources/dyn_data_dir.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace respondo {
namespace {

namespace fs = std::filesystem;

// Works in a fresh working directory so relative directory texts behave as users write them.
class DynDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the working directory changes below, since TearDown returns to it.
    previous = fs::current_path();
    // The process id keeps test processes that run at the same time in separate trees.
    root = fs::temp_directory_path() / ("respondo-dyn-" + std::to_string(::getpid()));
    fs::create_directories(root / "dyn" / "sub");
    fs::current_path(root);
    put("dyn/users.json", R"({"b":1,"a":2})");
    put("dyn/only.json5", "{x: 1,}");
    put("dyn/upper.JSON5", "[1]");
    put("dyn/sub/list.json", "[]");
    put("dyn/Notes.TXT", "notes");
    // Lies beside dyn, so "/../secret.txt" names a real file and its 404 is not just a missing
    // file.
    put("secret.txt", "outside");
  }
  void TearDown() override {
    // Leaves root before deleting it, so the process is not left in a removed directory.
    fs::current_path(previous);
    fs::remove_all(root);
  }
  static void put(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  fs::path previous, root;
};

// The rows expect "/upper.json" to find upper.JSON5 but "/Upper.json" to find nothing: a sibling's
// extension may differ in case, its stem may not.
TEST_F(DynDataDir, FindsFilesByNameIgnoringCaseAndJsonSiblings) {
  struct Case {
    const char* dir;
    const char* uri;
    unsigned status;
    std::string body;
  } cases[] = {
      {"dyn", "/users.json", 200, R"({"a":2,"b":1})"},
      {"dyn", "/USERS.JSON", 200, R"({"a":2,"b":1})"},
      {"dyn", "/Users.Json", 200, R"({"a":2,"b":1})"},
      {"dyn", "/users.json5", 200, R"({"a":2,"b":1})"},
      {"dyn", "/users", 404, ""},
      {"dyn", "/only.json", 200, R"({"x":1})"},
      {"dyn", "/upper.json", 200, "[1]"},
      {"dyn", "/Upper.json", 404, ""},
      {"dyn", "/notes.txt", 200, "notes"},
      {"dyn", "/sub/list.json", 200, "[]"},
      {"dyn", "/missing/list.json", 404, ""},
      {"dyn", "/sub", 400, "dyn/sub is directory"},
      {"dyn", "/", 404, ""},
      {"./dyn", "/", 400, "./dyn is directory"},
      {"dyn/", "/users.json", 200, R"({"a":2,"b":1})"},
      // a "." step stays where it is
      {"dyn", "/./users.json", 200, R"({"a":2,"b":1})"},
      {"dyn", "/sub/./list.json", 200, "[]"},
      {"dyn", "/./sub/././LIST.json", 200, "[]"},
      {"dyn", "/./only.json", 200, R"({"x":1})"},
      {"dyn", "/sub/.", 400, "dyn/sub/. is directory"},
  };
  for (const auto& c : cases) {
    auto response = dyn_data_dir_response(c.uri, c.dir);
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, c.status) << c.dir << " " << c.uri;
    EXPECT_EQ(response->body_view(), c.body) << c.dir << " " << c.uri;
  }
}

TEST_F(DynDataDir, NothingOutsideTheDirectory) {
  // "/../dyn/users.json" ends back inside dyn and is still expected to give 404.
  const char* attempts[] = {"/..",
                            "/../secret.txt",
                            "//etc/passwd",
                            "/sub/../../secret.txt",
                            "/%2e%2e/secret.txt",
                            "/../dyn/users.json",
                            "/..%2fsecret.txt"};
  for (const char* uri : attempts) {
    auto response = dyn_data_dir_response(uri, "dyn");
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response->status, 404u) << uri;
    EXPECT_TRUE(response->body_view().empty()) << uri;
  }
}

}  // namespace
}  // namespace respondo
