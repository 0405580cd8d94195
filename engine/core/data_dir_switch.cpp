/*
 * Answers requests that read or replace the configured data directory of a running engine. The
 * query path to match comes from the request's own state, while the directory shown or set belongs
 * to the shared state. An empty result means the path is not meant for the switch.
 */
#include "engine/core/data_dir_switch.hpp"

#include "engine/core/logger.hpp"
#include "engine/core/request_log.hpp"

namespace respondo {

std::optional<Response> switch_data_dir(SharedState& shared, const AppState& request_state,
                                        const std::string& uri_path, const http::Request& head) {
  const auto& query_path = request_state.config.url.data_dir_query_path;
  if (!query_path) return std::nullopt;
  const std::string prefix = "/" + *query_path;
  if (uri_path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string rest = uri_path.substr(prefix.size());

  std::shared_ptr<const AppState> after;
  std::string answer;
  if (rest.empty()) {
    after = shared.load();
    answer = after->config.url.data_dir.value_or("");
  } else if (rest.front() == '/') {
    answer = rest.substr(1);
    after = shared.update([&](AppState& state) {
      // The old directory must be read before the next line overwrites it, since the rebase takes
      // both. With Q = data, "/data/alt" sets "alt" and "/data/" sets an empty text.
      const std::string old_dir = state.config.url.data_dir.value_or("");
      state.config.url.data_dir = answer;
      state.config.rebase_data_dir(old_dir, answer);
    });
  } else {
    return std::nullopt;  // "/" + Q + more, such as /database for Q = data: an ordinary path
  }

  Response response = text_response(answer);
  log_request(uri_path, head, nullptr, after->config.general.verbose);
  log_info(target::server, " * [url.data_dir] updated.\n");
  after->config.print_paths();
  log_info(target::server, "");
  return response;
}

}  // namespace respondo
