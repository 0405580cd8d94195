// Showing and changing url.data_dir of a running engine with a request for "/" + Q: "/Q" shows
// it, "/Q/NEW" changes it, and either prints the rules as they now are.

#include "engine/core/logger.hpp"
#include "engine/core/sources/sources.hpp"

namespace respondo::sources {
namespace {

constexpr KeyHelp url_keys[] = {
    {"url", "data_dir_query_path",
     "data_dir_query_path: /PATH shows data_dir, /PATH/DIR switches it"},
};

// The switch happens here, while the request is being claimed; the builder only reports the
// result.
Claim claim_request(RequestContext& context) {
  const auto& query_path = context.state.config.url.data_dir_query_path;
  if (!query_path) return std::nullopt;
  const std::string& uri_path = context.uri_path;
  const std::string prefix = "/" + *query_path;
  // This is a plain prefix test, so the branches below sort out what follows. For Q = data,
  // "/data" leaves "", "/data/mock" leaves "/mock", and "/database" leaves "base".
  if (uri_path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string rest = uri_path.substr(prefix.size());

  std::shared_ptr<const AppState> after;
  std::string answer;
  if (rest.empty()) {
    after = context.shared.load();
    answer = after->config.url.data_dir.value_or("");
  } else if (rest.front() == '/') {
    // Only one slash is removed, so "/data//srv/mock" gives the absolute directory "/srv/mock",
    // and "/data/" gives an empty one.
    answer = rest.substr(1);
    after = context.shared.update([&](AppState& state) {
      // Read before the assignment below overwrites it, and from the state being changed, because
      // rebase_data_dir needs both the old and the new directory.
      const std::string old_dir = state.config.url.data_dir.value_or("");
      state.config.url.data_dir = answer;
      state.config.rebase_data_dir(old_dir, answer);
    });
  } else {
    return std::nullopt;  // "/" + Q + more, such as /database for Q = data: an ordinary path
  }

  Claim claim(std::in_place);
  claim->origin = "switch";
  claim->log = Answer::Log::without_body;
  // Points into the state that claim->state keeps alive. It must be set before the move below,
  // which leaves after null.
  claim->verbose = &after->config.general.verbose;
  claim->text = std::move(answer);
  claim->state = std::move(after);
  claim->build = [](RequestContext&, Answer& answer) -> Result<Response> {
    Response response = text_response(std::move(answer.text));
    log_info(target::server, " * [url.data_dir] updated.\n");
    // Prints from the state stored in the claim, so the rules shown match the directory in the
    // answer.
    answer.state->config.print_paths();
    log_info(target::server, "");
    return response;
  };
  return claim;
}

}  // namespace

const Entry data_dir_switch{
    claim_request,
    {.general = {},
     .keys = url_keys,
     .read_url = [](const toml::table& url, Config& config) -> Result<void> {
       if (const auto* s = url["data_dir_query_path"].as_string()) {
         config.url.data_dir_query_path = s->get();
       }
       return {};
     },
     .check = [](const Config& config) -> Result<void> {
       const auto& query_path = config.url.data_dir_query_path;
       // An empty name would make the prefix "/", and claim_request would then take requests for
       // the root path.
       if (query_path && query_path->empty()) {
         return make_error("data_dir_query_path is set but empty");
       }
       return {};
     },
     .summary =
         [](const Config& config, SummaryPlace place, std::vector<std::string>& records) {
           if (place == SummaryPlace::after_data_dir && config.url.data_dir_query_path) {
             records.push_back("[data_dir_query_url] http://" + config.listener_address() + "/" +
                               *config.url.data_dir_query_path);
           }
         }},
};

}  // namespace respondo::sources
