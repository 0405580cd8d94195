// The compiled form of a script: an immutable tree with variables resolved to frame slots and
// calls resolved to functions or built-ins. Nothing in it changes after `compile` returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/script/lexer.hpp"
#include "engine/script/script.hpp"
#include "engine/script/value_access.hpp"

namespace respondo::script {

namespace detail {

enum class Kind : std::uint8_t {
  literal,
  template_string,
  variable,
  array_literal,
  map_literal,
  unary,
  chain,
  binary,
  range,
  path,
  call,
  is_def_var,
  if_chain,
  switch_case,
  block,
  while_loop,
  loop,
  for_loop,
  try_catch,
  let,
  assign,
  return_stmt,
  break_stmt,
  continue_stmt,
  throw_stmt,
};

struct Node {
  Node(Kind k, Pos p) : kind(k), pos(p) {}
  virtual ~Node() = default;
  const Kind kind;
  // May change a variable while it runs (assignment, push, pop, remove). Whoever evaluates it
  // after having read a variable by reference copies what it read first.
  bool mutates = false;
  Pos pos;
};
using NodePtr = std::unique_ptr<Node>;

struct Literal : Node {
  Literal(Pos p, Value v) : Node(Kind::literal, p), value(std::move(v)) {}
  Value value;  // strings refer to the program's immortal storage
};

struct TemplateString : Node {
  explicit TemplateString(Pos p) : Node(Kind::template_string, p) {}
  std::vector<NodePtr> parts;  // string literals and interpolated expressions, in order
  std::size_t size_hint = 0;   // bytes to reserve for the text
};

enum class Where : std::uint8_t {
  local,     // a slot of the current frame
  external,  // a variable given to `evaluate` (top level only)
  missing,   // no such variable can be visible here
};

struct Variable : Node {
  Variable(Pos p, std::string n) : Node(Kind::variable, p), name(std::move(n)) {}
  std::string name;
  Where where = Where::missing;
  std::uint32_t index = 0;  // slot or external index
  bool is_const = false;
  bool in_function = false;
};

struct ArrayLiteral : Node {
  explicit ArrayLiteral(Pos p) : Node(Kind::array_literal, p) {}
  std::vector<NodePtr> items;
};

struct MapLiteral : Node {
  explicit MapLiteral(Pos p) : Node(Kind::map_literal, p) {}
  std::vector<std::string> keys;  // in ascending order
  std::vector<NodePtr> values;
};

enum class UnaryOp : std::uint8_t { negate, logical_not };

struct Unary : Node {
  Unary(Pos p, UnaryOp o, NodePtr e) : Node(Kind::unary, p), op(o), operand(std::move(e)) {}
  UnaryOp op;
  NodePtr operand;
};

enum class BinaryOp : std::uint8_t {
  coalesce,
  logical_or,
  logical_and,
  equal,
  not_equal,
  less,
  less_equal,
  greater,
  greater_equal,
  in,
  add,
  subtract,
  multiply,
  divide,
  remainder,
  power,
};

// Operands of one precedence level, applied left to right: `a + b - c`. Flat, so that long
// chains neither nest the tree nor deepen the evaluator's recursion.
struct Chain : Node {
  explicit Chain(Pos p) : Node(Kind::chain, p) {}
  std::vector<NodePtr> operands;
  std::vector<BinaryOp> ops;  // ops[i] joins operands[i] and operands[i + 1]
  std::vector<Pos> op_pos;
};

// `**` (right-associative) and `in`.
struct Binary : Node {
  Binary(Pos p, BinaryOp o, NodePtr l, NodePtr r)
      : Node(Kind::binary, p), op(o), left(std::move(l)), right(std::move(r)) {}
  BinaryOp op;
  NodePtr left;
  NodePtr right;
};

struct Range : Node {
  Range(Pos p, NodePtr l, NodePtr h, bool incl)
      : Node(Kind::range, p), low(std::move(l)), high(std::move(h)), inclusive(incl) {}
  NodePtr low;
  NodePtr high;
  bool inclusive;
};

struct Step {
  enum class Kind : std::uint8_t { property, index };
  Kind kind;
  bool optional = false;  // `?.`
  Pos pos;
  std::string name;  // property
  NodePtr index;     // index
};

// `base.a[i]?.b`: property and index steps after a base, walked without recursion.
struct Path : Node {
  Path(Pos p, NodePtr b) : Node(Kind::path, p), base(std::move(b)) {}
  NodePtr base;
  std::vector<Step> steps;
};

enum class Builtin : std::uint8_t {
  print,
  type_of,
  to_string,
  to_int,
  to_float,
  parse_int,
  parse_float,
  len,
  contains,
  starts_with,
  ends_with,
  index_of,
  sub_string,
  to_upper,
  to_lower,
  trim,
  split,
  replace,
  push,
  pop,
  join,
  keys,
  values,
  remove,
  exit,
  is_def_var,  // a call of the wrong arity only; the right one is an IsDefVar node
};

struct BuiltinInfo {
  std::string_view name;
  Builtin id;
  int min_args;
  int max_args;
};
const BuiltinInfo* find_builtin(std::string_view name);
const BuiltinInfo& builtin_info(Builtin id);
inline bool changes_first_argument(Builtin b) {
  return b == Builtin::push || b == Builtin::pop || b == Builtin::remove;
}

enum class Callee : std::uint8_t { builtin, function, unknown };

struct Call : Node {
  Call(Pos p, std::string n) : Node(Kind::call, p), name(std::move(n)) {}
  std::string name;
  std::vector<NodePtr> args;  // for a method call, the receiver first
  Callee callee = Callee::unknown;
  Builtin builtin = Builtin::print;
  std::uint32_t function = 0;
  bool optional = false;        // `x?.f()`: () when x is ()
  bool arity_known = true;      // false: the name exists, but not for this number of arguments
  bool first_is_place = false;  // push/pop/remove change the variable their first argument names
};

struct IsDefVar : Node {
  IsDefVar(Pos p, NodePtr a) : Node(Kind::is_def_var, p), arg(std::move(a)) {}
  NodePtr arg;
  std::vector<std::string> visible;  // local names visible at the call
  bool top_level = false;            // the given variables are visible too
};

struct IfChain : Node {
  explicit IfChain(Pos p) : Node(Kind::if_chain, p) {}
  std::vector<NodePtr> conditions;
  std::vector<NodePtr> blocks;
  NodePtr otherwise;  // may be null
};

struct SwitchCase {
  std::vector<Value> values;
  bool wildcard = false;
  NodePtr guard;  // may be null
  NodePtr body;
  Pos pos;
};

struct Switch : Node {
  Switch(Pos p, NodePtr s) : Node(Kind::switch_case, p), subject(std::move(s)) {}
  NodePtr subject;
  std::vector<SwitchCase> cases;
  bool guards_mutate = false;
};

struct Block : Node {
  explicit Block(Pos p) : Node(Kind::block, p) {}
  std::vector<NodePtr> statements;
  bool value_from_last = false;  // the last statement has no closing `;`
  // Slots declared directly in this block, released when it ends.
  std::uint32_t first_slot = 0;
  std::uint32_t end_slot = 0;
};

struct While : Node {
  explicit While(Pos p) : Node(Kind::while_loop, p) {}
  NodePtr condition;
  NodePtr body;
};

struct Loop : Node {
  explicit Loop(Pos p) : Node(Kind::loop, p) {}
  NodePtr body;
};

struct For : Node {
  explicit For(Pos p) : Node(Kind::for_loop, p) {}
  std::uint32_t slot = 0;
  bool has_index = false;
  std::uint32_t index_slot = 0;
  NodePtr iterable;
  NodePtr body;
};

struct Try : Node {
  explicit Try(Pos p) : Node(Kind::try_catch, p) {}
  NodePtr body;
  bool has_var = false;
  std::uint32_t slot = 0;
  NodePtr handler;
};

struct Let : Node {
  explicit Let(Pos p) : Node(Kind::let, p) {}
  std::uint32_t slot = 0;
  NodePtr value;  // may be null: `let x;`
};

struct Assign : Node {
  explicit Assign(Pos p) : Node(Kind::assign, p) {}
  NodePtr target;  // a Variable, or a Path of property and index steps on a Variable
  std::optional<BinaryOp> op;
  NodePtr value;
};

struct Jump : Node {  // return, break, continue, throw
  Jump(Kind k, Pos p, NodePtr v) : Node(k, p), value(std::move(v)) {}
  NodePtr value;  // may be null
};

struct Function {
  std::string name;
  std::uint32_t params = 0;
  std::uint32_t frame_size = 0;
  std::unique_ptr<Block> body;
  Pos pos;
};

// Calls `visit(child)` for each node directly below `n`, in source order: the one place that
// knows which children each kind has, so that passes over the whole tree cannot miss one.
template <class Visit>
void for_each_child(Node& n, Visit&& visit) {
  auto each = [&visit](NodePtr& child) {
    if (child) visit(*child);
  };
  switch (n.kind) {
    case Kind::literal:
    case Kind::variable:
      break;
    case Kind::template_string:
      for (auto& p : static_cast<TemplateString&>(n).parts) each(p);
      break;
    case Kind::array_literal:
      for (auto& p : static_cast<ArrayLiteral&>(n).items) each(p);
      break;
    case Kind::map_literal:
      for (auto& p : static_cast<MapLiteral&>(n).values) each(p);
      break;
    case Kind::unary:
      each(static_cast<Unary&>(n).operand);
      break;
    case Kind::chain:
      for (auto& p : static_cast<Chain&>(n).operands) each(p);
      break;
    case Kind::binary:
      each(static_cast<Binary&>(n).left);
      each(static_cast<Binary&>(n).right);
      break;
    case Kind::range:
      each(static_cast<Range&>(n).low);
      each(static_cast<Range&>(n).high);
      break;
    case Kind::path: {
      auto& p = static_cast<Path&>(n);
      each(p.base);
      for (Step& s : p.steps) each(s.index);
      break;
    }
    case Kind::call:
      for (auto& a : static_cast<Call&>(n).args) each(a);
      break;
    case Kind::is_def_var:
      each(static_cast<IsDefVar&>(n).arg);
      break;
    case Kind::if_chain: {
      auto& i = static_cast<IfChain&>(n);
      for (std::size_t k = 0; k < i.conditions.size(); ++k) {
        each(i.conditions[k]);
        each(i.blocks[k]);
      }
      each(i.otherwise);
      break;
    }
    case Kind::switch_case: {
      auto& s = static_cast<Switch&>(n);
      each(s.subject);
      for (SwitchCase& c : s.cases) {
        each(c.guard);
        each(c.body);
      }
      break;
    }
    case Kind::block:
      for (auto& s : static_cast<Block&>(n).statements) each(s);
      break;
    case Kind::while_loop:
      each(static_cast<While&>(n).condition);
      each(static_cast<While&>(n).body);
      break;
    case Kind::loop:
      each(static_cast<Loop&>(n).body);
      break;
    case Kind::for_loop:
      each(static_cast<For&>(n).iterable);
      each(static_cast<For&>(n).body);
      break;
    case Kind::try_catch:
      each(static_cast<Try&>(n).body);
      each(static_cast<Try&>(n).handler);
      break;
    case Kind::let:
      each(static_cast<Let&>(n).value);
      break;
    case Kind::assign:
      each(static_cast<Assign&>(n).target);
      each(static_cast<Assign&>(n).value);
      break;
    case Kind::return_stmt:
    case Kind::break_stmt:
    case Kind::continue_stmt:
    case Kind::throw_stmt:
      each(static_cast<Jump&>(n).value);
      break;
  }
}

}  // namespace detail

class Program {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  // Immortal storage for a literal: a string, or an array or map made only of literals.
  Value constant(std::string text);
  Value constant(Array items);
  Value constant(Map members);

  std::string source_name;
  std::unique_ptr<detail::Block> main;
  std::uint32_t main_frame_size = 0;
  std::vector<detail::Function> functions;
  std::vector<std::string> externals;  // names the top level reads without declaring them

 private:
  void reserve_constant();

  // In creation order: a constant array refers to the constants made before it, so they are
  // destroyed in reverse, after the tree.
  std::vector<std::pair<Type, detail::Rep*>> constants_;
};

}  // namespace respondo::script
