// general.always: one fixed JSON answer for every request, after general.response_wait.

#include "engine/core/sources/sources.hpp"
#include "engine/json/json5.hpp"

namespace respondo::sources {
namespace {

Claim claim_request(RequestContext& context) {
  const GeneralConfig& general = context.state.config.general;
  if (!general.always) return std::nullopt;
  // Builds the contained answer in place, since a default Claim would be empty and the assignments
  // through -> need an object.
  Claim claim(std::in_place);
  claim->origin = "always";
  claim->log = Answer::Log::without_body;
  claim->wait = general.response_wait;
  // Captures nothing and reads the text again from the context, so the dereference relies on the
  // check above having passed.
  claim->build = [](RequestContext& context, Answer&) {
    return json_response_builder(200, nullptr, nullptr, *context.state.config.general.always);
  };
  return claim;
}

Result<void> read_always(const toml::node& value, Config& config, const std::string& file) {
  if (const auto* s = value.as_string()) {
    // Parsing is only a check: the text is stored as written, so a JSON5 value reaches
    // json_response_builder in its original form.
    auto parsed = json::parse_json5(s->get());
    if (!parsed) return make_error(file + ": Invalid `always` value: " + parsed.error());
    config.general.always = s->get();
  }
  return {};
}

constexpr GeneralKey keys[] = {
    {"always", read_always, "always: answer every request with this JSON/JSON5 text"}};

}  // namespace

const Entry always{
    claim_request,
    {.general = keys,
     .serves = [](const Config& config) { return config.general.always.has_value(); },
     .summary =
         [](const Config& config, SummaryPlace place, std::vector<std::string>& records) {
           // Answers for one place only; otherwise a call for each place would repeat the line.
           if (place == SummaryPlace::first && config.general.always) {
             records.push_back("[always] " + *config.general.always);
           }
         }},
};

}  // namespace respondo::sources
