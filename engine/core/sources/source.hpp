// The one shape of an answer source. A source looks at the request and either leaves it to the
// next one ("not mine") or claims it with an Answer: whether and how the request is logged, how
// long to wait, and how to build the response once both are done. The dispatch does the logging
// and waiting, so every source logs and waits the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/core/app_state.hpp"
#include "engine/core/cors.hpp"
#include "engine/core/responses.hpp"
#include "engine/http/request_view.hpp"

namespace respondo {

// What every stage and source sees of one request, and what they learn of it on the way.
struct RequestContext {
  const http::Request& request;
  const http::RequestView& view;  // the request parsed once: path, query, headers, cookies
  SharedState& shared;
  const AppState& state;
  const std::string& uri_path;
  const nlohmann::json* body = nullptr;  // null when the request has none
  // The custom header names of the rule that answered, for the browser mode's expose-headers.
  std::vector<std::string> exposed = {};
  // Which source or stage answered, as the request journal names it.
  const char* origin = "";
  bool admin = false;        // under general.admin_path
  CorsRequest cors = {};     // what a browser asks of CORS (browser mode only)
  std::int64_t time_us = 0;  // when it came, for the journal (with general.admin_path)
  std::optional<nlohmann::json> body_value = {};  // what `body` points to
  bool from_source = false;                       // a source answered, not a stage
  // Where the answer breaks the OpenAPI description's response contract, for the journal.
  std::vector<std::string> contract = {};
};

struct Answer;
using Build = Result<Response> (*)(RequestContext& context, Answer& answer);
// For an answer that waits on something outside the request (an upstream); used instead of
// `build` when set. It must not block its loop.
using AsyncBuild = boost::asio::awaitable<Result<Response>> (*)(RequestContext& context,
                                                                Answer& answer);

struct Answer {
  enum class Log { none, without_body, with_body };
  Log log = Log::with_body;
  // The verbose flags of the record; null for those of the request's state.
  const VerboseConfig* verbose = nullptr;
  // Waited one after the other before `build` runs; the request ends if its client leaves.
  std::uint64_t wait = 0;
  std::uint64_t wait_more = 0;
  // Runs after the log record and the waits, so a file is read when its answer goes out.
  Build build = nullptr;
  AsyncBuild async_build = nullptr;
  // Which source answered, as the request journal names it.
  const char* origin = "";

  // What `build` needs of the claim, whichever of these its source uses.
  std::string text;
  const PathConfig* rule = nullptr;
  std::optional<PathConfig> own_rule;     // when set, stands in for `rule` in this request only
  std::shared_ptr<const AppState> state;  // a state the answer keeps alive
  // The captures of the path template that matched, for templates' request.params.
  std::vector<std::pair<std::string, std::string>> captures;
  std::uint64_t draw = 0;  // with general.seed: which request to its rule this is
};

// Nothing means "not mine".
using Claim = std::optional<Answer>;
using Source = Claim (*)(RequestContext& context);

}  // namespace respondo
