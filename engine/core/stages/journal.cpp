// The journal's record of every answered request but those of the admin endpoints themselves.
#include "engine/core/stages/stages.hpp"

namespace respondo::stages {

void journal(RequestContext& context, Result<Response>& answer) {
  const AppState& state = context.state;
  if (!state.config.general.admin_path || context.admin) return;
  const http::Request& request = context.request;
  JournalEntry entry;
  entry.time_us = context.time_us;
  entry.protocol = request.version;
  entry.method = request.method;
  entry.path = std::string(context.view.path());
  if (context.view.has_query()) entry.query = std::string(context.view.raw_query());
  entry.headers = request.headers;
  if (!state.config.general.journal_secrets) {
    // Whoever reads the journal need not see the application's credentials.
    for (auto& [name, value] : entry.headers) {
      if (name == "authorization" || name == "proxy-authorization" || name == "cookie") {
        value = "[redacted]";
      }
    }
  }
  entry.body = request.body;
  // A reset or a close sends no answer at all.
  if (answer && answer->fault != http::Fault::reset && answer->fault != http::Fault::close) {
    entry.status = answer->status;
  }
  entry.source = context.origin;
  entry.contract = context.contract;
  // A name the dynamic directory does not hold is as missing as a path no rule names.
  if (entry.source == "dyn" && entry.status == 404u) entry.source = "not_found";
  if (entry.source == "not_found" && state.config.url.paths) {
    std::vector<const std::string*> paths;
    paths.reserve(state.config.url.paths->size());
    for (const auto& [path, rule] : *state.config.url.paths) paths.push_back(&path);
    entry.suggestions = closest_paths(context.uri_path, paths);
  }
  context.shared.journal.add(std::move(entry));
}

}  // namespace respondo::stages
