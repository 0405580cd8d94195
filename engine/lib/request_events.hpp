// Answered requests as records, for the console's Requests page: one per answer, handed to the
// observer on the connection's thread right after the answer was made. Bodies are cut to
// `request_record_body_limit`; the observer must not wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace respondo {

inline constexpr std::size_t request_record_body_limit = 64 * 1024;

struct RequestRecord {
  std::int64_t time_us = 0;      // when the request came, microseconds since the Unix epoch
  std::int64_t duration_us = 0;  // until its answer was made
  std::string protocol;          // "HTTP/1.1", "HTTP/2.0", ...
  std::string method;
  std::string target;  // path and query, as received
  std::vector<std::pair<std::string, std::string>> request_headers;
  std::string request_body;  // the first request_record_body_limit bytes
  std::size_t request_body_size = 0;
  unsigned status = 0;  // 0: no answer went out (an error)
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string response_body;  // the first request_record_body_limit bytes
  std::size_t response_body_size = 0;
  // What answered: "path_rules", "not_found", "proxy", "middleware", ... as the journal says.
  std::string source;
  std::vector<std::string> suggestions;  // not_found: the closest rule paths
};

using RequestObserver = std::function<void(RequestRecord)>;

// Set before the first engine starts (null: none); every engine of the process reports to it.
void observe_requests(RequestObserver observer);

}  // namespace respondo
