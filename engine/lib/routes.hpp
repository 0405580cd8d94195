// The engine's routes as the console's Routing page shows them: one entry per configured URL
// path (as written, templates too), one per method of a method table, the paths of the
// collections, and one per operation of the OpenAPI description, in no particular order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace respondo {

struct Route {
  std::string url_path;
  std::uint16_t code = 200;
  std::optional<std::string> src;    // a data file, already joined with url.data_dir
  std::optional<std::string> text;   // an inline answer
  std::vector<std::string> headers;  // ids into url.headers, in written order
  std::uint64_t wait_more = 0;       // milliseconds
  std::string method;                // of a method table ("*": any other); empty: every method
  std::uint64_t wait_jitter = 0;     // milliseconds, drawn per request
  std::string fault;                 // "reset", "close" or "partial"; empty: none
  double fault_rate = 1.0;
  // A collection's name when the path is one of its REST paths; `method` then lists the
  // methods it takes and `src` is its seed file, if any.
  std::string collection;
  bool templated = false;       // `template = true`: its text or file is a template
  std::size_t sequence = 0;     // answers of its `sequence`; 0: none
  bool sequence_cycle = false;  // starts again after the last
  std::string scenario{};       // the scenario it answers by; empty: none
  std::string to_state{};       // the state it moves the scenario to; empty: none
  // Empty for a rule of the configuration; "openapi api.yaml listPets" for an operation of the
  // description (its file and operationId).
  std::string source{};
};

using Routes = std::vector<Route>;

}  // namespace respondo
