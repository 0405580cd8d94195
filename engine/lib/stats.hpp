// Counts the engine keeps for the window: requests taken by every engine of this process.
#pragma once

#include <cstdint>

namespace respondo {

// Requests handed to the rules since the process started, over restarts.
std::uint64_t requests_answered();

// Called once per request by the connection that read it.
void count_request();

}  // namespace respondo
