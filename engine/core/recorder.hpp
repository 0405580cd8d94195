// Recording proxied answers: each call's body as a file under the record directory and a
// configuration beside it (respondo.recorded.toml) whose rules answer the same calls without
// the upstream. Both are replaced atomically, so the configuration is valid at every moment.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/proxy_client.hpp"
#include "engine/lib/result.hpp"

namespace respondo {

// The file a call's body is written to, relative to the record directory: method and path
// segments, the query folded into the last one, every byte that is not plainly safe
// percent-encoded, and over-long names shortened with a hash. Never absolute, never "..".
std::string recorded_file_name(const std::string& method, const std::string& path,
                               const std::string& query, const std::string& extension);
// json, txt, html, csv or bin, from a content type.
std::string recorded_extension(const std::string& content_type);

class Recorder {
 public:
  explicit Recorder(std::string directory) : directory_(std::move(directory)) {}

  // The one recorder of a directory for the life of the process: configurations loaded one after
  // the other (a reload under --watch while a request is still proxied) share it, so no two
  // write the index and configuration over each other's calls.
  static std::shared_ptr<Recorder> of(const std::string& directory);

  // False when the same call was recorded before. Headers named in `redact` (lower case) are
  // not written down.
  Result<bool> record(const std::string& method, const std::string& uri_path,
                      const std::string& query, const UpstreamResponse& answer,
                      const std::vector<std::string>& redact = {});

  struct Entry {
    std::string method, path, query;
    unsigned status = 200;
    std::string file;  // relative to the directory
    std::vector<http::Header> headers;
  };

 private:
  Result<void> load_index(const std::vector<std::string>& redact);
  Result<void> write_configuration();

  std::string directory_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<Entry> entries_;
};

}  // namespace respondo
