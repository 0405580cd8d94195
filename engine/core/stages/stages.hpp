// The stages around the answer sources, each an explicit list like the sources' own. Request
// stages run first, in order; one may answer the request itself (a refusal, a preflight), and
// then the sources are not asked. Answer stages then run, in order, over whatever answered. A
// new stage is its own file and one line in its list.
#pragma once

#include <optional>

#include "engine/core/sources/source.hpp"

namespace respondo::stages {

// Nothing: the request goes on to the next stage.
using RequestStage = std::optional<Result<Response>> (*)(RequestContext& context);
using AnswerStage = void (*)(RequestContext& context, Result<Response>& answer);

std::optional<Result<Response>> admin_guard(RequestContext& context);       // admin_path checks
std::optional<Result<Response>> preflight(RequestContext& context);         // browser preflights
std::optional<Result<Response>> request_body(RequestContext& context);      // JSON/form bodies
std::optional<Result<Response>> request_contract(RequestContext& context);  // OpenAPI checks

void answer_contract(RequestContext& context, Result<Response>& answer);  // OpenAPI checks
void cors(RequestContext& context, Result<Response>& answer);             // general.cors
void report_failure(RequestContext& context, Result<Response>& answer);   // WARN records
void journal(RequestContext& context, Result<Response>& answer);          // admin_path journal
void observe(RequestContext& context, Result<Response>& answer);          // the console's records

// Whether anyone observes the answers (the console): they then need the request's time.
bool requests_observed();

inline constexpr RequestStage request_stages[] = {
    &admin_guard,
    &preflight,
    &request_body,
    &request_contract,
};

inline constexpr AnswerStage answer_stages[] = {
    &answer_contract, &cors, &report_failure, &journal, &observe,
};

}  // namespace respondo::stages
