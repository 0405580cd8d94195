// The keys every part of the configuration knows, in one list: the loader's own and those of
// every source. It drives --help's configuration part, the check for unknown keys, and the test
// that the README's key table names every key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "engine/core/sources/configure.hpp"

namespace respondo {

// In the order --help shows them: the sections, then each source's keys.
std::vector<KeyHelp> known_keys();

// One WARN record for each key of [listener], [general], [url], [proxy] and [state] that no part
// reads, with the closest known key: "unknown key general.respnse_wait, did you mean
// general.response_wait?". The load goes on.
void warn_unknown_keys(const toml::table& doc);

// The closest of `names` to `name`, when one is close enough to be a likely typo.
std::optional<std::string_view> closest_name(std::string_view name,
                                             const std::vector<std::string_view>& names);

}  // namespace respondo
