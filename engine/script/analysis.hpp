// Passes over the parsed tree, once the whole script is read.
#pragma once

#include "engine/script/ast.hpp"

namespace respondo::script::detail {

// What can be assigned to and what push/pop/remove change: a variable, or property and index
// steps without `?.` on a variable.
bool is_place(const Node& n);

// Resolves the calls of the script's own functions (which may be called before their
// definition), then marks the nodes that may change variables (Node::mutates).
void analyse(Program& program);

}  // namespace respondo::script::detail
