#include "engine/core/conversion_memo.hpp"

#include "engine/core/file_response.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/core/temp_dir.hpp"

namespace respondo {
namespace {

FileBytes bytes_of(std::string_view text) {
  FileBytes bytes;
  bytes.data = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(bytes.data.get(), text.data(), text.size());
  bytes.size = text.size();
  bytes.capacity = text.size() + 1;
  return bytes;
}

using Kind = MemoEntry::Kind;

// The kept output for `input`, "(seen)" for bytes kept without their output.
std::optional<std::string> found(ConversionMemo& memo, const std::string& key,
                                 std::string_view input) {
  auto entry = memo.find(key, input);
  if (!entry) return std::nullopt;
  return entry->has_output() ? std::string(entry->text()) : "(seen)";
}

// Only the whole, exact input finds its output: not a prefix, not the same size with one byte
// changed, not another key's.
TEST(ConversionMemo, FindsOnlyTheExactBytesUnderTheirKey) {
  ConversionMemo memo;
  memo.keep("a.json", bytes_of("{ \"x\": 1 }"), Kind::output, "{\"x\":1}");
  memo.keep("same.json", bytes_of("{\"x\":1}"), Kind::output_is_input);
  memo.keep("seen.json", bytes_of("{ \"x\": 1 }"), Kind::seen, "ignored");
  EXPECT_EQ(found(memo, "a.json", "{ \"x\": 1 }"), "{\"x\":1}");
  EXPECT_EQ(found(memo, "same.json", "{\"x\":1}"), "{\"x\":1}");
  EXPECT_EQ(found(memo, "seen.json", "{ \"x\": 1 }"), "(seen)");
  for (std::string_view other : {"{ \"x\": 2 }", "{ \"x\": 1 } ", "{ \"x\": 1", ""}) {
    EXPECT_EQ(found(memo, "a.json", other), std::nullopt) << other;
  }
  EXPECT_EQ(found(memo, "b.json", "{ \"x\": 1 }"), std::nullopt);

  // A new conversion under the key replaces the old one.
  memo.keep("a.json", bytes_of("{ \"x\": 2 }"), Kind::output, "{\"x\":2}");
  EXPECT_EQ(found(memo, "a.json", "{ \"x\": 1 }"), std::nullopt);
  EXPECT_EQ(found(memo, "a.json", "{ \"x\": 2 }"), "{\"x\":2}");
}

TEST(ConversionMemo, StaysWithinItsLimitsLeastRecentlyUsedOutFirst) {
  const std::string big(1000, 'x');
  // Room for about three entries of 1,001 input bytes and 1,000 output bytes.
  ConversionMemo memo(7000, 2500);
  memo.keep("1", bytes_of(big + "1"), Kind::output, big);
  memo.keep("2", bytes_of(big + "2"), Kind::output, big);
  memo.keep("3", bytes_of(big + "3"), Kind::output, big);
  ASSERT_TRUE(found(memo, "1", big + "1"));  // 1 is now more recent than 2
  memo.keep("4", bytes_of(big + "4"), Kind::output, big);
  EXPECT_FALSE(found(memo, "2", big + "2"));
  EXPECT_TRUE(found(memo, "1", big + "1"));
  EXPECT_TRUE(found(memo, "3", big + "3"));
  EXPECT_TRUE(found(memo, "4", big + "4"));
  EXPECT_LE(memo.used(), 7000u);

  // Above the file limit nothing is kept, and the key's earlier conversion goes too: it can no
  // longer match what the file holds.
  const std::string huge(2000, 'y');
  EXPECT_FALSE(memo.fits(huge.size() + 1, huge.size()));
  memo.keep("1", bytes_of(huge), Kind::output, huge);
  EXPECT_FALSE(found(memo, "1", big + "1"));
  EXPECT_FALSE(found(memo, "1", huge));
  // An output equal to the input costs its bytes once.
  EXPECT_TRUE(memo.fits(huge.size() + 1, 0));
  memo.keep("1", bytes_of(huge), Kind::output_is_input);
  EXPECT_EQ(found(memo, "1", huge), huge);

  memo.clear();
  EXPECT_EQ(memo.used(), 0u);
  EXPECT_FALSE(found(memo, "4", big + "4"));
}

// Workers look up and replace the same keys at once; an answer is always the output of the
// bytes asked for (run under TSan for the locking).
TEST(ConversionMemo, ConcurrentLookupsAndReplacementsAgree) {
  ConversionMemo memo(64 * 1024, 16 * 1024);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string(i % 3);
        const std::string input = key + ":" + std::to_string((i + t) % 5);
        const std::string output = "<" + input + ">";
        if (auto entry = memo.find(key, input)) {
          if (entry->text() != output) ++wrong;
        } else {
          memo.keep(key, bytes_of(input), Kind::output, output);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A large text to send is kept in a sealed file that holds exactly its bytes, for sendfile;
// nothing can write to it. A small one stays in memory only.
TEST(ConversionMemo, LargeOutputsLieInASealedFileOfTheirBytes) {
  std::string large(ConversionMemo::sealed_output_size + 123, 'y');
  large.front() = '[';
  ConversionMemo memo;
  const auto kept = memo.keep("large.csv", bytes_of("input"), Kind::output, large);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text(), large);
  ASSERT_GE(kept->body.file, 0);
  std::string in_file(large.size() + 10, '\0');
  const ssize_t n = ::pread(kept->body.file, in_file.data(), in_file.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(large.size()));
  in_file.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(in_file == large);
  EXPECT_EQ(::pwrite(kept->body.file, "x", 1, 0), -1);
  EXPECT_EQ(kept->text().front(), '[');

  // A large file sent as it is: the sealed file holds its bytes, and only they find it.
  std::string same = large;
  const auto as_is = memo.keep("same.json", bytes_of(same), Kind::output_is_input);
  ASSERT_TRUE(as_is);
  EXPECT_GE(as_is->body.file, 0);
  EXPECT_TRUE(as_is->text() == same);
  EXPECT_EQ(memo.find("same.json", same), as_is);
  same.back() = 'z';
  EXPECT_EQ(memo.find("same.json", same), nullptr);

  const auto small = memo.keep("small.csv", bytes_of("input"), Kind::output, "[1]");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body.file, -1);
  EXPECT_EQ(small->text(), "[1]");
}

class FileAnswerMemo : public test_support::InTempDir {};

// What file answers keep: a small file read after a large one into the same worker's buffer
// costs the memo its own size, not the buffer's.
TEST_F(FileAnswerMemo, KeepsOnlyTheBytesOfEachFile) {
  write("large.txt", std::string(1 << 20, 'x'));
  write("small.json", "{\n  \"b\": 1,\n  \"a\": 2\n}\n");
  ConversionMemo memo;
  for (int i = 0; i < 2; ++i) {  // the second time keeps the conversion of small.json
    for (const char* file : {"large.txt", "small.json"}) {
      auto answer = file_response(file, nullptr, nullptr, &memo);
      ASSERT_TRUE(answer.ok());
      ASSERT_EQ(answer->status, 200u) << file;
    }
  }
  EXPECT_EQ(file_response("small.json", nullptr, nullptr, &memo)->body_view(), "{\"a\":2,\"b\":1}");
  EXPECT_GT(memo.used(), std::size_t{1} << 20);
  EXPECT_LT(memo.used(), (std::size_t{1} << 20) + 4096);
}

}  // namespace
}  // namespace respondo
