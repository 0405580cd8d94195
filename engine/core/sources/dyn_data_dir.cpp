#include "engine/core/sources/dyn_data_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/core/file_response.hpp"
#include "engine/core/logger.hpp"
#include "engine/core/sources/sources.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;  // none for "name" and ".name"
};

NameParts split_name(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool is_json_extension(const std::optional<std::string_view>& ext) {
  return ext &&
         (equal_ignoring_ascii_case(*ext, "json") || equal_ignoring_ascii_case(*ext, "json5"));
}

// The URL path below the directory is safe when no step can leave it: a "." step stays put.
bool safe_relative(std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto step = relative.substr(start, end - start);
    if (step == "..") return false;
    start = end + 1;
  }
  return true;
}

// Dot-files (.env, .git/) and the engine's own key directory are never part of the mock API,
// even when the directory is the working directory. ".well-known" is, for mocks of identity
// providers; a "." step stays put.
bool private_step(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto step = relative.substr(start, end - start);
    if (step.starts_with('.') && step != "." && step != ".well-known") return true;
    if (equal_ignoring_ascii_case(step, self_signed_dir)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The file found is the self-signed key's directory or in it (reached through a link, or with
// the data directory inside it), or the configured key file.
bool engine_key_file(const std::string& file, const std::string* key_file) {
  const auto real = real_path(file);
  if (!real) return false;
  if (const auto dir = real_path(self_signed_dir)) {
    if (*real == *dir || real->starts_with(*dir + "/")) return true;
  }
  if (key_file && !key_file->empty()) {
    if (const auto key = real_path(*key_file); key && *key == *real) return true;
  }
  return false;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::string> find_file(const std::string& uri_path, const std::string& dir) {
  // No file name holds a NUL, and the system would cut the name there ("/..\0" is the parent).
  if (uri_path.find('\0') != std::string::npos) return std::nullopt;
  std::string_view relative = uri_path;
  if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (!safe_relative(relative) || private_step(relative)) return std::nullopt;

  // An empty directory text means the working directory, as a relative join gives.
  std::string file = dir;
  if (!file.empty() && file.back() != '/') file += '/';
  file += relative;
  // The last component names the file; trailing "/" do not count as components.
  while (file.size() > 1 && file.back() == '/') file.pop_back();
  const auto slash = file.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;  // no parent directory
  const std::string parent = slash == 0 ? "/" : file.substr(0, slash);
  const std::string name = file.substr(slash + 1);
  auto entry_path = [&](std::string_view entry) {
    return (parent == "/" ? parent : parent + "/") + std::string(entry);
  };
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;

  // The exact name needs no listing, which keeps large directories fast.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return file;

  std::unique_ptr<DIR, DirCloser> listing(::opendir(parent.c_str()));
  if (!listing) return std::nullopt;

  const NameParts wanted = split_name(name);
  const bool second_pass = is_json_extension(wanted.extension);
  std::optional<std::string> sibling;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == ".." || !is_valid_utf8(entry_name)) continue;
    if (equal_ignoring_ascii_case(entry_name, name)) {
      return entry_path(entry_name);
    }
    if (second_pass && !sibling) {
      const NameParts parts = split_name(entry_name);
      if (parts.stem == wanted.stem && is_json_extension(parts.extension)) {
        sibling = std::string(entry_name);
      }
    }
  }
  if (sibling) return entry_path(*sibling);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> dyn_data_dir_file(const std::string& uri_path, const std::string& dir,
                                             const std::string* key_file) {
  auto file = find_file(uri_path, dir);
  if (file && engine_key_file(*file, key_file)) return std::nullopt;
  return file;
}

Result<Response> dyn_data_dir_response(const std::string& uri_path, const std::string& dir,
                                       const std::string* key_file) {
  const auto file = dyn_data_dir_file(uri_path, dir, key_file);
  if (!file) return not_found_response();
  auto response = file_response(*file, nullptr, nullptr);
  // Deleted between the lookup and the read: as missing as if it had gone a moment earlier.
  if (response && response->status == 500 && !dyn_data_dir_file(uri_path, dir, key_file)) {
    return not_found_response();
  }
  return response;
}

namespace sources {
namespace {

const std::string* key_file(const Config& config) {
  return config.listener.tls ? &config.listener.tls->key : nullptr;
}

// Claims every request once configured: a name it does not find is its 404, after the wait.
Claim claim_request(RequestContext& context) {
  const GeneralConfig& general = context.state.config.general;
  if (!general.dyn_data_dir) return std::nullopt;
  // With a proxy, a name it does not find goes to the upstream instead.
  if (context.state.config.proxy &&
      !dyn_data_dir_file(context.uri_path, *general.dyn_data_dir, key_file(context.state.config))) {
    return std::nullopt;
  }
  Claim claim(std::in_place);
  claim->origin = "dyn";
  claim->wait = general.response_wait;
  claim->build = [](RequestContext& context, Answer&) {
    const Config& config = context.state.config;
    return dyn_data_dir_response(context.uri_path, *config.general.dyn_data_dir, key_file(config));
  };
  return claim;
}

constexpr GeneralKey keys[] = {
    {"dyn_data_dir",
     [](const toml::node& value, Config& config, const std::string&) -> Result<void> {
       if (const auto* s = value.as_string()) config.general.dyn_data_dir = s->get();
       return {};
     },
     "dyn_data_dir: answer URL paths from the files of this directory (never dot-files)"},
};

}  // namespace

const Entry dyn_data_dir{
    claim_request,
    {.general = keys,
     .serves = [](const Config& config) { return config.general.dyn_data_dir.has_value(); },
     .summary =
         [](const Config& config, SummaryPlace place, std::vector<std::string>& records) {
           if (place == SummaryPlace::last && config.general.dyn_data_dir) {
             records.push_back("[dyn_data_dir] " +
                               style(*config.general.dyn_data_dir, Color::green));
           }
         }},
};

}  // namespace sources
}  // namespace respondo
