// Bytes as a sequence of rewrites of four data files (JSON, JSON5, CSV, text), each followed by
// a request: the answer through a small memo of conversions (small enough that files are
// dropped and refused) always equals the answer of a fresh conversion.
//
// Each step is an operation byte: its two low bits pick the file, the rest what happens to it:
// the same bytes again, one byte changed in place, new bytes from the input (a length byte, then
// the bytes), the version before the last, or the contents doubled.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/conversion_memo.hpp"
#include "engine/core/file_response.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

constexpr const char* kNames[] = {"a.json", "b.json5", "c.csv", "d.txt"};
constexpr std::size_t kMaxFile = 4096;

std::string describe(const respondo::http::Response& r) {
  std::string text = std::to_string(r.status);
  for (const auto& [name, value] : r.headers) text += "\n" + name + ": " + value;
  return text + "\n\n" + std::string(r.body_view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    respondo::fuzz::silence_stdout();
    return true;
  }();
  (void)ready;
  // Room for a few small files only; a file of more than 700 bytes is never kept.
  respondo::ConversionMemo memo(3000, 700);
  std::string last[4], before[4];
  std::string paths[4];
  for (int i = 0; i < 4; ++i) paths[i] = (respondo::fuzz::scratch_dir() / kNames[i]).string();

  std::size_t at = 0;
  const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  for (int step = 0; step < 64 && at < size; ++step) {
    const std::uint8_t op = next();
    const int file = op & 3;
    std::string content = last[file];
    switch ((op >> 2) % 5) {
      case 0:
        break;
      case 1:
        if (!content.empty()) {
          const std::size_t pos = next() % content.size();
          content[pos] = static_cast<char>(content[pos] ^ (next() | 1));
        }
        break;
      case 2: {
        const std::size_t n = std::min<std::size_t>(next(), size - at);
        content.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        break;
      }
      case 3:
        content = before[file];
        break;
      case 4:
        if (content.size() <= kMaxFile / 2) content += content;
        break;
    }
    respondo::fuzz::write_file(paths[file], content);
    if (content != last[file]) {
      before[file] = std::move(last[file]);
      last[file] = content;
    }
    const auto kept = respondo::file_response(paths[file], nullptr, nullptr, &memo);
    const auto fresh = respondo::file_response(paths[file], nullptr, nullptr, nullptr);
    FUZZ_CHECK(kept.ok() && fresh.ok(), "a file answer failed", kNames[file]);
    FUZZ_CHECK(kept->status == fresh->status && kept->headers == fresh->headers &&
                   kept->body_view() == fresh->body_view(),
               "the kept answer differs from a fresh conversion",
               "kept:\n" + describe(*kept) + "\n\nfresh:\n" + describe(*fresh));
    FUZZ_CHECK(memo.used() <= 3000, "the memo grew beyond its limit");
  }
  return 0;
}
