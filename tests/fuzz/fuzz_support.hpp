// Helpers shared by the fuzz targets: a scratch directory per fuzzer process, and a report that
// names the broken property and the input before aborting (libFuzzer then saves the input).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/js_numbers.hpp"

namespace respondo::fuzz {

using ::respondo::test_support::js_exponents;

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\n*** property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace respondo::fuzz

// The details (often a dump of the input) are only built when the property is broken.
#define FUZZ_CHECK(ok, ...)                         \
  do {                                              \
    if (!(ok)) ::respondo::fuzz::fail(__VA_ARGS__); \
  } while (false)

namespace respondo::fuzz {

// A fresh directory under the system temp directory, removed when the process exits normally.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "respondo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch directory");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write a scratch file", path.string());
}

// Standard output of the code under test (print, log lines) would drown libFuzzer's own
// report, which goes to standard error.
inline void silence_stdout() {
  std::fflush(stdout);
  if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), STDOUT_FILENO);
}

}  // namespace respondo::fuzz
