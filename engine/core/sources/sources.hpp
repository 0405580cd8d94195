// The answer sources in the order they are asked; the first that claims a request answers it.
// A new source is its own file, its test and its two lines here.
#pragma once

#include "engine/core/sources/source.hpp"

namespace respondo::sources {

Claim middleware(RequestContext& context);       // general.middleware's script names a file
Claim always(RequestContext& context);           // general.always answers everything
Claim data_dir_switch(RequestContext& context);  // "/" + url.data_dir_query_path
Claim path_rules(RequestContext& context);       // url.paths, with url.paths_patterns
Claim dyn_data_dir(RequestContext& context);     // files under general.dyn_data_dir
Claim not_found(RequestContext& context);        // claims every request

inline constexpr Source in_order[] = {
    middleware, always, data_dir_switch, path_rules, dyn_data_dir, not_found,
};

}  // namespace respondo::sources
