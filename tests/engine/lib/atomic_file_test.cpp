/*
 * Writes real files through write_file_atomically in a directory made fresh for each test, then
 * judges the result from the file system: contents, permission bits and the number of entries. The
 * entry count is what shows a leftover temporary file, since that file is made beside the target.
 */
#include "engine/lib/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace respondo {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's in place, so it needs a modifiable string
    // rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "respondo-atomic.XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    // A test may have taken write permission from the directory, and without it remove_all could
    // not delete the entries.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  std::string dir_;
};

TEST_F(AtomicFile, NewAndReplacedFilesKeepOrSetTheirMode) {
  const auto path = dir_ + "/a.toml";
  ASSERT_TRUE(write_file_atomically(path, "one").ok());
  EXPECT_EQ(read(path), "one");
  EXPECT_EQ(mode_of(path), 0644u);
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(write_file_atomically(path, "two").ok());
  EXPECT_EQ(read(path), "two");
  EXPECT_EQ(mode_of(path), 0640u) << "an existing file keeps its mode";
  const auto key = dir_ + "/key.pem";
  ASSERT_TRUE(write_file_atomically(key, "secret", {.mode = 0600}).ok());
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(entries(), 2u) << "no temporary file is left behind";
}

TEST_F(AtomicFile, AFailureLeavesTheOldFileAndNoTemporary) {
  const auto path = dir_ + "/kept.json";
  ASSERT_TRUE(write_file_atomically(path, "old").ok());
  // Writing over a directory fails at the rename.
  fs::create_directory(dir_ + "/sub");
  auto over_directory = write_file_atomically(dir_ + "/sub", "x");
  EXPECT_FALSE(over_directory.ok());
  // The two entries are kept.json and sub.
  EXPECT_EQ(entries(), 2u);
  // Root is not held back by permission bits, so the refusal can only be provoked as another user.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = write_file_atomically(path, "new");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "cannot create a temporary file beside it: Permission denied");
  }
  EXPECT_EQ(read(path), "old");
  auto missing = write_file_atomically(dir_ + "/no/such/file", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot create a temporary file beside it: No such file or directory");
}

}  // namespace
}  // namespace respondo
