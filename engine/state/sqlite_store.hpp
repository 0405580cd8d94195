// The embedded store: an SQLite file in WAL mode, written by a thread of its own (group commit),
// read from an in-memory copy of what was committed.
#pragma once

#include <memory>
#include <string>

#include "engine/lib/result.hpp"
#include "engine/state/store.hpp"

namespace respondo::state {

// Creates the file when missing; a file that is not a store of ours, or cannot be opened or
// read, is an error naming it.
Result<std::shared_ptr<Store>> open_sqlite_store(const std::string& path);

}  // namespace respondo::state
