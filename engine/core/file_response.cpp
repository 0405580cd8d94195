#include "engine/core/file_response.hpp"

#include "engine/core/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/json/canonical.hpp"
#include "engine/json/csv.hpp"
#include "engine/json/json5.hpp"
#include "engine/json/utf8.hpp"

namespace respondo {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The text after the file name's last "."; a name whose only "." leads has none.
std::string lower_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// JSON, JSON5 and CSV files: the converters take only UTF-8 text, so a converted file needs no
// check of its own; only when conversion fails does it matter whether the file was text at all.
Result<Response> converted_response(const std::string& path, bool csv, std::string_view text,
                                    const PathConfig* rule, const HeaderMap* headers) {
  if (!csv) {
    auto canonical = json::json5_to_canonical(text);
    if (canonical) return json_response_builder(200, rule, headers, std::move(*canonical));
    if (!json::is_valid_utf8(text)) return text_response(std::string(text), kOctetStream);
    return internal_error_response(path + ": Invalid json content");
  }
  auto converted = json::csv_to_records_json(text);
  if (converted.ok) return json_response_builder(200, rule, headers, std::move(converted.json));
  if (!json::is_valid_utf8(text)) return text_response(std::string(text), kOctetStream);
  switch (converted.failure) {
    case json::CsvFailure::headers:
      return internal_error_response(path + ": failed to analyze csv headers");
    case json::CsvFailure::records:
      return internal_error_response(path + ": failed to analyze csv records - " +
                                     converted.message);
    case json::CsvFailure::convert:
      break;
  }
  return internal_error_response(path + ": failed to convert csv records to json response - " +
                                 converted.message);
}

}  // namespace

Result<Response> file_response(const std::string& path, const PathConfig* rule,
                               const HeaderMap* headers) {
  const auto is_directory = [&] {
    return response_builder(400, nullptr, nullptr, path + " is directory");
  };
  // The system would read the name only up to a NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    return internal_error_response(path + ": failed to read file - " + std::strerror(EINVAL));
  }
  struct stat st {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    // A directory that cannot be opened is still a directory.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return is_directory();
    return internal_error_response(path + ": failed to read file - " + std::strerror(error));
  }
  if (::fstat(fd, &st) != 0) st.st_mode = 0;
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return is_directory();
  }
  const std::string ext = lower_extension(path);
  if (ext == "json" || ext == "json5" || ext == "csv") {
    auto bytes = read_open_file_bytes(fd, st);
    ::close(fd);
    if (!bytes) {
      return internal_error_response(path + ": failed to read file - " + bytes.error());
    }
    return converted_response(path, ext == "csv", bytes->view(), rule, headers);
  }
  auto content = read_open_file(fd, st);
  ::close(fd);
  if (!content) {
    return internal_error_response(path + ": failed to read file - " + content.error());
  }
  std::string& text = *content;
  if (!json::is_valid_utf8(text)) return text_response(std::move(text), kOctetStream);
  if (ext == "html") return text_response(std::move(text), "text/html");
  if (ext == "css") return text_response(std::move(text), "text/css");
  if (ext == "js") return text_response(std::move(text), "application/javascript");
  return text_response(std::move(text), "text/plain");
}

}  // namespace respondo
