#include "engine/lib/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/engine/core/temp_dir.hpp"

namespace respondo {
namespace {

class ReadFile : public test_support::InTempDir {};

std::string numbered(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ',';
  text.resize(size);
  return text;
}

// The readers on the same descriptor kinds: a regular file read in one go, one that grew
// after its size was taken, and a pipe, whose size is unknown (read on in doubling steps).
TEST_F(ReadFile, ReadersGiveTheWholeContents) {
  const std::string big = numbered(300000);
  struct Case {
    const char* name;
    std::string content;
    bool pipe;
    long claimed_size;  // -1: the size fstat reports
  } cases[] = {
      {"regular", big, false, -1},          {"empty", "", false, -1},
      {"grew after fstat", big, false, 10}, {"pipe", numbered(20000), true, -1},
      {"empty pipe", "", true, -1},
  };
  using Reader = std::function<Result<std::string>(int, const struct stat&)>;
  const std::pair<const char*, Reader> readers[] = {
      {"read_open_file", read_open_file},
      {"read_open_file_bytes",
       [](int fd, const struct stat& st) -> Result<std::string> {
         auto bytes = read_open_file_bytes(fd, st);
         if (!bytes) return std::move(bytes).take_error();
         return std::string(bytes->view());
       }},
      // One buffer through all cases, as a worker reuses it: larger and smaller than needed.
      {"read_open_file_into, reused",
       [reused = std::make_shared<FileBytes>()](int fd,
                                                const struct stat& st) -> Result<std::string> {
         if (auto read = read_open_file_into(fd, st, *reused); !read) {
           return std::move(read).take_error();
         }
         return std::string(reused->view());
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [reader_name, reader] : readers) {
      const std::string what = std::string(c.name) + ", " + reader_name;
      int fd = -1;
      if (c.pipe) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // Within the pipe's buffer, so it can be written before it is read.
        ASSERT_EQ(::write(ends[1], c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        ::close(ends[1]);
        fd = ends[0];
      } else {
        write("file", c.content);
        fd = ::open("file", O_RDONLY);
        ASSERT_GE(fd, 0);
      }
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      if (c.claimed_size >= 0) st.st_size = c.claimed_size;
      auto read = reader(fd, st);
      ::close(fd);
      ASSERT_TRUE(read.ok()) << what << ": " << read.error();
      EXPECT_TRUE(*read == c.content) << what << ": " << read->size() << " bytes";
    }
  }
}

TEST_F(ReadFile, FailureIsTheSystemsDescription) {
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  const int fd = ::open("dir", O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  auto text = read_open_file(fd, st);
  auto bytes = read_open_file_bytes(fd, st);
  ::close(fd);
  ASSERT_FALSE(text.ok());
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(text.error(), "Is a directory");
  EXPECT_EQ(bytes.error(), "Is a directory");
  EXPECT_EQ(read_whole_file("missing").error(), "No such file or directory");
}

// Files that are read whole and must be regular: the text of each refusal, and no wait for a
// FIFO without a writer.
TEST_F(ReadFile, RegularFileReaderRefusesOtherKinds) {
  write("file", "text");
  ASSERT_EQ(::mkdir("dir", 0755), 0);
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  const struct {
    const char* path;
    const char* result;  // the text, or the error
    bool ok;
  } cases[] = {
      {"file", "text", true},
      {"dir", "Is a directory", false},
      {"fifo", "not a regular file", false},
      {"missing", "No such file or directory", false},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(c.path);
    ASSERT_EQ(read.ok(), c.ok) << c.path;
    EXPECT_EQ(read.ok() ? *read : read.error(), c.result) << c.path;
  }
}

// More than a pipe holds, so that the writes are partial while the other end reads.
TEST(WriteAll, WritesEverythingThroughPartialWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string text(1 << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  });
  const bool written = write_all(ends[1], text);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == text) << received.size() << " bytes";

  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  std::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(write_all(ends[1], "x"));
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

}  // namespace
}  // namespace respondo
