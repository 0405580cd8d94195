// Bytes as a URL path against the dynamic data directory, in a tree whose files outside the
// directory are marked OUTSIDE and inside INSIDE: no answer ever carries an outside file, and a
// "{path} is directory" answer names a directory inside.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/sources/dyn_data_dir.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  fs::path dyn;  // canonical
};

const Tree& tree() {
  static const Tree t = [] {
    const fs::path& root = respondo::fuzz::scratch_dir();
    using respondo::fuzz::write_file;
    write_file(root / "outside.txt", "OUTSIDE");
    write_file(root / "outside.json", "{\"m\":\"OUTSIDE\"}");
    write_file(root / "dyn-other/users.json", "{\"m\":\"OUTSIDE\"}");
    write_file(root / "dyn/users.json", "{\"m\":\"INSIDE\"}");
    write_file(root / "dyn/Items.JSON5", "{m: 'INSIDE', list: [1,],}");
    write_file(root / "dyn/page.html", "<p>INSIDE</p>");
    write_file(root / "dyn/sub/list.json", "[\"INSIDE\"]");
    write_file(root / "dyn/sub/notes", "INSIDE");
    write_file(root / "dyn/sub/deeper/table.csv", "m\nINSIDE\n");
    if (::chdir(root.c_str()) != 0) respondo::fuzz::fail("cannot enter the scratch directory");
    return Tree{root, fs::canonical(root / "dyn")};
  }();
  return t;
}

bool inside_dyn(std::string path_text) {
  // The operating system sees the name up to its first NUL byte.
  path_text = path_text.substr(0, path_text.find('\0'));
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(tree().root / path_text, ec);
  if (ec) return false;
  const auto rel = real.lexically_relative(tree().dyn);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tree& t = tree();
  // The first byte picks how the directory is written in the configuration.
  const std::string dirs[] = {t.root.string() + "/dyn", "dyn", "./dyn", "dyn/", "dyn//"};
  const std::string& dir = dirs[data[0] % std::size(dirs)];
  const std::string uri_path(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto answer = respondo::dyn_data_dir_response(uri_path, dir);
  FUZZ_CHECK(answer.ok(), "no answer", uri_path);
  const std::string body(answer->body_view());
  const std::string shown =
      "dir " + dir + ", path " + uri_path + " -> " + std::to_string(answer->status) + " " + body;
  FUZZ_CHECK(body.find("OUTSIDE") == std::string::npos, "a file outside was served", shown);
  FUZZ_CHECK(body.find("root:x:0:0") == std::string::npos, "a system file was served", shown);
  switch (answer->status) {
    case 200:
      FUZZ_CHECK(body.find("INSIDE") != std::string::npos, "200 without a data file", shown);
      break;
    case 400: {
      constexpr std::string_view suffix = " is directory";
      FUZZ_CHECK(body.ends_with(suffix), "400 that is not a directory answer", shown);
      FUZZ_CHECK(inside_dyn(body.substr(0, body.size() - suffix.size())),
                 "a directory outside was looked at", shown);
      break;
    }
    case 404:
      FUZZ_CHECK(body.empty(), "404 with a body", shown);
      break;
    case 500:
      FUZZ_CHECK(body.starts_with(dir), "500 for a file outside", shown);
      break;
    default:
      respondo::fuzz::fail("unexpected status", shown);
  }
  return 0;
}
