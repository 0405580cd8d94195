// The engine's routes as the console's Routing page shows them: one entry per configured URL
// path, in no particular order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace respondo {

struct Route {
  std::string url_path;
  std::uint16_t code = 200;
  std::optional<std::string> src;   // a data file, already joined with url.data_dir
  std::optional<std::string> text;  // an inline answer
  std::vector<std::string> headers;  // ids into url.headers, in written order
  std::uint64_t wait_more = 0;       // milliseconds
};

using Routes = std::vector<Route>;

}  // namespace respondo
