/*
 * Two passes over a parsed script, each run on the main block and then on the function bodies. The
 * first binds calls still unknown after parsing to the function with the same name and parameter
 * count, or notes that only the count is wrong. The second works from the children up and sets
 * mutates on nodes that contain an assignment, or a push, pop or remove on a place.
 */
#include "engine/script/analysis.hpp"

#include <algorithm>

namespace respondo::script::detail {

bool is_place(const Node& n) {
  if (n.kind == Kind::variable) return true;
  if (n.kind != Kind::path) return false;
  const auto& path = static_cast<const Path&>(n);
  if (path.base->kind != Kind::variable) return false;
  return std::none_of(path.steps.begin(), path.steps.end(),
                      [](const Step& s) { return s.optional; });
}

namespace {

// Built-ins are known while parsing; what is left unknown names one of the script's functions,
// or nothing.
void resolve_call(Call* call, const std::vector<Function>& functions) {
  bool name_exists = false;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const Function& f = functions[i];
    if (f.name != call->name) continue;
    name_exists = true;
    if (f.params == call->args.size()) {
      call->callee = Callee::function;
      call->function = static_cast<std::uint32_t>(i);
    }
  }
  // f(1) with only a two-parameter f leaves arity_known false, which tells it apart from a name
  // that does not exist.
  if (call->callee != Callee::function) call->arity_known = !name_exists;
}

void resolve_calls(Node& n, const std::vector<Function>& functions) {
  if (n.kind == Kind::call && static_cast<Call&>(n).callee == Callee::unknown) {
    resolve_call(&static_cast<Call&>(n), functions);
  }
  for_each_child(n, [&functions](Node& child) { resolve_calls(child, functions); });
}

// Which nodes may change variables; see Node::mutates.
bool compute_mutates(Node& n) {
  bool m = false;
  for_each_child(n, [&m](Node& child) {
    // There is no early exit once m is true: each child must still get its own flag.
    if (compute_mutates(child)) m = true;
  });
  switch (n.kind) {
    case Kind::call: {
      auto& c = static_cast<Call&>(n);
      if (c.callee == Callee::builtin && changes_first_argument(c.builtin) && !c.args.empty() &&
          is_place(*c.args[0])) {
        c.first_is_place = true;
        m = true;
      }
      break;
    }
    case Kind::switch_case: {
      auto& s = static_cast<Switch&>(n);
      // The children were visited above, so each guard's mutates is already final here.
      s.guards_mutate = std::any_of(s.cases.begin(), s.cases.end(), [](const SwitchCase& c) {
        return c.guard && c.guard->mutates;
      });
      break;
    }
    case Kind::assign:
      m = true;
      break;
    default:
      break;
  }
  n.mutates = m;
  return m;
}

}  // namespace

void analyse(Program& program) {
  resolve_calls(*program.main, program.functions);
  for (Function& f : program.functions) resolve_calls(*f.body, program.functions);
  compute_mutates(*program.main);
  for (Function& f : program.functions) compute_mutates(*f.body);
}

}  // namespace respondo::script::detail
