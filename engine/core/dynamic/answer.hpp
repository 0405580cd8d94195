// Building the answers of rules with dynamic keys: the state's (or the sequence's) answer picked
// in the state store, templates rendered with the request, and the admin calls on that state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/core/dynamic/template.hpp"
#include "engine/core/sources/source.hpp"

namespace respondo::dynamic {

// The template of a file's bytes, compiled once per exact bytes and then reused.
Result<std::shared_ptr<const Template>> file_template(const std::string& path,
                                                      std::string_view bytes);

// How a rule without templates answers (the rules source's own answer).
using PlainAnswer = Result<Response> (*)(const PathConfig& rule, const HeaderMap* headers,
                                         const std::string& uri_path);

// The answer of a rule with dynamic keys once its state is picked: its templates (the answer's,
// its headers') rendered with the request.
Result<Response> render_answer(RequestContext& context, const Answer& answer,
                               const PathConfig& rule, const HeaderMap* headers, PlainAnswer plain);

// The build of such a rule: picks the answer of the sequence's position or the scenario's
// state, moves them on, then builds it with the claim's own `build`.
boost::asio::awaitable<Result<Response>> answer_dynamic(RequestContext& context, Answer& answer);

// Sequence positions, scenario states and counters back to their start (a reset of the state).
void clear_state(state::Transaction& transaction);

// {admin}/scenarios, {admin}/scenarios/NAME and {admin}/state/reset; `rest` is the path after
// the admin path.
bool is_admin_endpoint(std::string_view rest);
boost::asio::awaitable<Result<Response>> answer_admin(RequestContext& context, std::string rest);

}  // namespace respondo::dynamic
