// The answer sources in the order they are asked; the first that claims a request answers it.
// A new source is its own file (its answer and its configurator), its test and its two lines
// here.
#pragma once

#include "engine/core/sources/configure.hpp"
#include "engine/core/sources/source.hpp"

namespace respondo::sources {

struct Entry {
  Source answer;
  Configurator configure;
};

extern const Entry admin;            // general.admin_path: journal and rules endpoints
extern const Entry middleware;       // the --middleware script names a file
extern const Entry always;           // general.always answers everything
extern const Entry data_dir_switch;  // "/" + url.data_dir_query_path
extern const Entry path_rules;       // url.paths, with url.paths_patterns
extern const Entry collections;      // [collections]: REST resources kept in the state store
extern const Entry openapi;          // [openapi]: the operations of an API description
extern const Entry dyn_data_dir;     // files under general.dyn_data_dir
extern const Entry proxy;            // [proxy]: the upstream answers the rest
extern const Entry not_found;        // claims every request
// [scenarios] and general.seed, for the rules' dynamic answers: only configuration, last.
extern const Entry dynamic_answers;

inline constexpr const Entry* in_order[] = {
    &admin,   &middleware,   &always, &data_dir_switch, &path_rules,      &collections,
    &openapi, &dyn_data_dir, &proxy,  &not_found,       &dynamic_answers,
};

}  // namespace respondo::sources
