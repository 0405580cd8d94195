#include "engine/core/file_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/conversion_memo.hpp"
#include "engine/lib/fd_io.hpp"

#include "engine/json/canonical.hpp"
#include "engine/json/csv.hpp"
#include "engine/json/json5.hpp"
#include "engine/lib/utf8.hpp"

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

// The buffer each worker thread reads files into, reused from request to request; one that
// grew beyond what the memo keeps is let go after its request.
FileBytes& read_buffer() {
  thread_local FileBytes buffer;
  return buffer;
}

void release_if_large(FileBytes& buffer) {
  if (buffer.capacity > ConversionMemo::default_file_limit) buffer = FileBytes{};
}

// An answer's body: its own text, or a kept conversion shared with other answers.
struct Body {
  std::string text;
  http::SharedBytes shared;
};

Result<Response> json_answer(const PathConfig* rule, const HeaderMap* headers, Body body) {
  auto response = json_response_builder(200, rule, headers, std::move(body.text));
  if (response) response->shared_body = std::move(body.shared);
  return response;
}

// Any other kind of file: the rule's custom headers too, then the content type.
Result<Response> text_answer(const PathConfig* rule, const HeaderMap* headers, Body body,
                             std::string_view content_type) {
  auto response = response_builder(200, rule, headers, std::move(body.text));
  if (!response) return response;
  response->headers.emplace_back("content-type", std::string(content_type));
  response->shared_body = std::move(body.shared);
  return response;
}

// Keeps an entry for `bytes`, moving them into the memo when it takes them; the entry kept, or
// null. A buffer much larger than its contents (grown for a larger file before) stays with the
// worker, and the memo gets a copy of just the contents.
std::shared_ptr<const MemoEntry> remember(ConversionMemo& memo, const std::string& path,
                                          FileBytes& bytes, MemoEntry::Kind kind,
                                          std::string* output = nullptr) {
  const bool with_output = kind == MemoEntry::Kind::output;
  const bool fitted = bytes.capacity - bytes.size <= bytes.size / 8 + 64;
  if (!memo.fits(fitted ? bytes.capacity : bytes.size + 1, with_output ? output->size() : 0)) {
    return nullptr;
  }
  FileBytes kept;
  if (fitted) {
    kept = std::move(bytes);
    bytes = FileBytes{};
  } else {
    kept.data = std::make_unique_for_overwrite<char[]>(bytes.size + 1);
    std::memcpy(kept.data.get(), bytes.data.get(), bytes.size);
    kept.size = bytes.size;
    kept.capacity = bytes.size + 1;
  }
  return memo.keep(path, std::move(kept), kind, with_output ? std::move(*output) : std::string());
}

// The converted text. An output other than the input is kept only for bytes seen before: a
// file read once (or changed at every request) then costs no copy of its conversion. A kept
// output is sent from the memo.
Body converted(ConversionMemo* memo, const std::string& path, FileBytes& bytes, bool seen,
               std::string output) {
  if (!memo) return {std::move(output), nullptr};
  if (output == bytes.view()) {
    if (auto kept = remember(*memo, path, bytes, MemoEntry::Kind::output_is_input)) {
      return {std::string(), shared_text(std::move(kept))};
    }
  } else if (seen) {
    if (auto kept = remember(*memo, path, bytes, MemoEntry::Kind::output, &output)) {
      return {std::string(), shared_text(std::move(kept))};
    }
  } else {
    remember(*memo, path, bytes, MemoEntry::Kind::seen);
  }
  return {std::move(output), nullptr};
}

// JSON, JSON5 and CSV files: the converters take only UTF-8 text, so a converted file needs no
// check of its own; only when conversion fails does it matter whether the file was text at all.
Result<Response> converted_response(ConversionMemo* memo, const std::string& path, bool csv,
                                    FileBytes& bytes, const PathConfig* rule,
                                    const HeaderMap* headers) {
  const std::string_view text = bytes.view();
  auto kept = memo ? memo->find(path, text) : nullptr;
  if (kept && kept->has_output()) {
    return json_answer(rule, headers, {std::string(), shared_text(std::move(kept))});
  }
  const bool seen = kept != nullptr;
  if (!csv) {
    auto canonical = json::json5_to_canonical(text);
    if (canonical) {
      return json_answer(rule, headers, converted(memo, path, bytes, seen, std::move(*canonical)));
    }
    if (!is_valid_utf8(text)) {
      return text_answer(rule, headers, {std::string(text), nullptr}, kOctetStream);
    }
    return internal_error_response(path + ": Invalid json content");
  }
  auto records = json::csv_to_records_json(text);
  if (records.ok) {
    return json_answer(rule, headers, converted(memo, path, bytes, seen, std::move(records.json)));
  }
  if (!is_valid_utf8(text)) {
    return text_answer(rule, headers, {std::string(text), nullptr}, kOctetStream);
  }
  switch (records.failure) {
    case json::CsvFailure::headers:
      return internal_error_response(path + ": failed to analyze csv headers");
    case json::CsvFailure::records:
      return internal_error_response(path + ": failed to analyze csv records - " + records.message);
    case json::CsvFailure::convert:
      break;
  }
  return internal_error_response(path + ": failed to convert csv records to json response - " +
                                 records.message);
}

std::string_view text_type(const std::string& ext) {
  if (ext == "html") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js") return "application/javascript";
  return "text/plain";
}

// Other files are sent as they are, as text when they are UTF-8.
Result<Response> text_file_response(ConversionMemo* memo, const std::string& path,
                                    const std::string& ext, FileBytes& bytes,
                                    const PathConfig* rule, const HeaderMap* headers) {
  const std::string_view text = bytes.view();
  auto kept = memo ? memo->find(path, text) : nullptr;
  if (!kept || !kept->has_output()) {
    if (!is_valid_utf8(text)) {
      return text_answer(rule, headers, {std::string(text), nullptr}, kOctetStream);
    }
    if (memo) kept = remember(*memo, path, bytes, MemoEntry::Kind::output_is_input);
    // Not kept (too large): the worker's buffer is sent as a copy.
    if (!kept) return text_answer(rule, headers, {std::string(text), nullptr}, text_type(ext));
  }
  return text_answer(rule, headers, {std::string(), shared_text(std::move(kept))}, text_type(ext));
}

}  // namespace

Result<Response> file_response(const std::string& path, const PathConfig* rule,
                               const HeaderMap* headers) {
  return file_response(path, rule, headers, &file_conversion_memo());
}

Result<Response> file_response(const std::string& path, const PathConfig* rule,
                               const HeaderMap* headers, ConversionMemo* memo) {
  const auto is_directory = [&] {
    auto response = response_builder(400, nullptr, nullptr, path + " is directory");
    if (response) response->failure = response->body;
    return response;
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
  FileBytes& bytes = read_buffer();
  auto read = read_open_file_into(fd, st, bytes);
  ::close(fd);
  if (!read) {
    release_if_large(bytes);
    return internal_error_response(path + ": failed to read file - " + read.error());
  }
  auto response = ext == "json" || ext == "json5" || ext == "csv"
                      ? converted_response(memo, path, ext == "csv", bytes, rule, headers)
                      : text_file_response(memo, path, ext, bytes, rule, headers);
  release_if_large(bytes);
  return response;
}

Result<Response> bytes_response(const std::string& path, std::string bytes, const PathConfig* rule,
                                const HeaderMap* headers) {
  FileBytes held;
  held.size = bytes.size();
  held.capacity = bytes.size() + 1;
  held.data = std::make_unique_for_overwrite<char[]>(held.capacity);
  std::memcpy(held.data.get(), bytes.data(), bytes.size());
  const std::string ext = lower_extension(path);
  return ext == "json" || ext == "json5" || ext == "csv"
             ? converted_response(nullptr, path, ext == "csv", held, rule, headers)
             : text_file_response(nullptr, path, ext, held, rule, headers);
}

}  // namespace respondo
