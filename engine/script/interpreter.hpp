// The tree-walking evaluator's state and the pieces the built-in functions share with it.
//
// `eval(node, ctx, out)` returns a reference to the node's value: either `out`, or storage that
// outlives the step being evaluated (a literal of the program, a variable's slot, an element of
// one). Reading variables thus costs no copy. A caller that keeps such a reference while it
// evaluates a node that `mutates` copies the value first. After a failure or a jump (`break`,
// `return`, `exit`, ...) `ctx.flow` is no longer normal and every caller returns at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/script/ast.hpp"

namespace respondo::script::detail {

enum class Flow : std::uint8_t { normal, break_loop, continue_loop, return_fn, exit_script, error };

struct Ctx {
  Ctx(const Program& p, const Limits& l) : program(p), limits(l) {}

  const Program& program;
  const Limits& limits;
  std::uint64_t ops = 0;
  std::uint64_t data = 0;
  std::uint32_t call_depth = 0;
  std::uintptr_t stack_limit = 0;

  Flow flow = Flow::normal;
  Value flow_value;  // of break, return and exit; the thrown value of an error from `throw`
  bool error_thrown = false;
  Pos error_pos;
  std::string error_message;

  Value* frame = nullptr;                  // slots of the running function (or the top level)
  std::vector<std::vector<Value>> frames;  // one per call depth; their buffers never move
  std::vector<Value*> externals;           // per Program::externals; null when not given
  const std::vector<std::pair<std::string, Value>>* variables = nullptr;
  std::span<const HostFunction> host;  // the functions the host added for this evaluation

  bool failed() const { return flow != Flow::normal; }

  void fail(Pos p, std::string message) {
    flow = Flow::error;
    error_thrown = false;
    error_pos = p;
    error_message = std::move(message);
  }

  // Accounts bytes created, copied or scanned; false (and failed) beyond the limit.
  bool charge(Pos p, std::uint64_t bytes) {
    data += bytes;
    if (data <= limits.max_data_bytes) return true;
    fail(p, "the script used more than " + std::to_string(limits.max_data_bytes) +
                " bytes of data (text and elements created, copied or scanned)");
    return false;
  }
  bool check_string(Pos p, std::size_t size) {
    if (size <= limits.max_string_bytes) return true;
    fail(p,
         "the string would be longer than " + std::to_string(limits.max_string_bytes) + " bytes");
    return false;
  }
  bool check_elements(Pos p, std::size_t count) {
    if (count <= limits.max_elements) return true;
    fail(p, "the array or map would have more than " + std::to_string(limits.max_elements) +
                " elements");
    return false;
  }
  bool check_depth(Pos p, std::uint64_t depth) {
    if (depth <= limits.max_value_depth) return true;
    fail(p, "arrays and maps would be nested more than " + std::to_string(limits.max_value_depth) +
                " deep");
    return false;
  }
};

inline const Value unit_value{};

const Value& eval(const Node& node, Ctx& ctx, Value& out);

// The built-in function a Call names, arguments and all.
const Value& call_builtin(const Call& call, Ctx& ctx, Value& out);

// `a op b` into `result`, which must not be `a` or `b`; false after failing.
bool binary(BinaryOp op, const Value& a, const Value& b, Value& result, Ctx& ctx, Pos pos);
// `needle in haystack`.
bool contains(const Value& haystack, const Value& needle, bool& found, Ctx& ctx, Pos pos);

// The storage a place (a variable, `m.a`, `a[i]`) names, ready to be changed (copied first
// when shared). With `insert`, a missing last map member is added; without, a missing member
// gives null without failing. Null after failing too: check ctx.failed().
Value* resolve_place(const Node& place, Ctx& ctx, bool insert, const std::vector<Value>& keys,
                     std::vector<Value*>* containers);
// Evaluates the index keys of a place, in order.
bool place_keys(const Node& place, Ctx& ctx, std::vector<Value>& keys);

std::string type_list(const Value* const* args, std::size_t count);

}  // namespace respondo::script::detail
