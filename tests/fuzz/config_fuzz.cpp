// Bytes as a configuration file: Config::load either gives a Config that keeps the loader's
// promises or fails with one message. Data file names resolve against a scratch directory that
// holds a few files, so rules that name them load.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/config.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

const std::string& config_path() {
  static const std::string path = [] {
    const auto& dir = respondo::fuzz::scratch_dir();
    respondo::fuzz::write_file(dir / "data/a.json", "{\"a\":1}");
    respondo::fuzz::write_file(dir / "data/b.csv", "id,name\n1,Ann\n");
    respondo::fuzz::write_file(dir / "data/c.txt", "text");
    respondo::fuzz::write_file(dir / "dyn/users.json", "[]");
    // Relative data file names are resolved against the working directory.
    if (::chdir(dir.c_str()) != 0) respondo::fuzz::fail("cannot enter the scratch directory");
    return (dir / "respondo.toml").string();
  }();
  return path;
}

void check_loaded(respondo::Config& config) {
  if (config.url.paths) {
    for (const auto& [uri, rule] : *config.url.paths) {
      FUZZ_CHECK(!(rule.src && rule.text), "a rule has both src and text", uri);
      FUZZ_CHECK(rule.code >= 100 && rule.code <= 999, "a rule's code is no status code", uri);
      if (rule.headers) {
        FUZZ_CHECK(config.url.headers.has_value(),
                   "a rule lists headers but url.headers is absent");
        for (const auto& id : *rule.headers) {
          FUZZ_CHECK(config.url.headers->count(id) == 1, "a rule lists an unknown header", id);
        }
      }
    }
  }
  if (config.url.data_dir_query_path) {
    FUZZ_CHECK(!config.url.data_dir_query_path->empty(), "an empty data_dir_query_path loaded");
  }
  FUZZ_CHECK(!config.listener_address().empty(), "empty listener address");
  (void)config.summary_records();
  (void)config.path_records();
  // The data-directory switch works on any loaded configuration.
  const std::string old_dir = config.url.data_dir.value_or("");
  config.rebase_data_dir(old_dir, "switched/");
  config.rebase_data_dir("switched", old_dir);
  (void)config.path_records();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = config_path();
  respondo::fuzz::write_file(path, {reinterpret_cast<const char*>(data), size});
  auto loaded = respondo::Config::load(path);
  if (loaded) {
    FUZZ_CHECK(loaded->config_path == path, "config_path is not the path given");
    check_loaded(*loaded);
  } else {
    FUZZ_CHECK(!loaded.error().empty(), "a failed load without a message");
  }
  return 0;
}
