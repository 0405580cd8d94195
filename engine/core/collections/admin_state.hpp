// The admin endpoints of the collections, under general.admin_path: {admin}/state answers every
// collection, {admin}/state/reset puts seeds back, PUT {admin}/state/{name} replaces one.
#pragma once

#include <string_view>

#include "engine/core/sources/source.hpp"

namespace respondo::collections {

// Claims `rest` (the path after the admin path) when it is /state or below; nothing otherwise.
Claim admin_claim(RequestContext& context, std::string_view rest);

}  // namespace respondo::collections
