// The evaluator's entry: `evaluate`, and the dispatch over the node kinds, whose evaluation is in
// eval_expressions.cpp, eval_statements.cpp and eval_places.cpp.
#include "engine/script/interpreter.hpp"

#include <pthread.h>

#include <new>

#include "engine/script/error.hpp"
#include "engine/script/eval.hpp"

namespace respondo::script {

namespace detail {

namespace {

std::string undefined(const Variable& v) {
  std::string message = "variable `" + v.name + "` is not defined";
  if (v.in_function) message += "; a function sees only its parameters and its own variables";
  return message;
}

// The failures of `eval`, out of line and cold: taken into it, their text formatting would give
// every level of the tree a larger frame.
[[gnu::noinline, gnu::cold]] const Value& fail_undefined(const Variable& v, Ctx& c) {
  c.fail(v.pos, undefined(v));
  return unit_value;
}

[[gnu::noinline, gnu::cold]] const Value& fail_operations(const Node& n, Ctx& c) {
  c.fail(n.pos,
         "the script ran more than " + std::to_string(c.limits.max_operations) + " operations");
  return unit_value;
}

[[gnu::noinline, gnu::cold]] const Value& fail_stack(const Node& n, Ctx& c) {
  c.fail(n.pos, "the script needs more stack than this thread has");
  return unit_value;
}

const Value& eval_variable(const Variable& v, Ctx& c) {
  switch (v.where) {
    case Where::local:
      return c.frame[v.index];
    case Where::external:
      if (Value* p = c.externals[v.index]) return *p;
      break;
    case Where::missing:
      break;
  }
  return fail_undefined(v, c);
}

}  // namespace

// Kept small, the node kinds in functions of their own: every level of the tree costs one
// short frame here, which keeps both the time per node and the stack per nesting level down.
const Value& eval(const Node& n, Ctx& c, Value& out) {
  if (++c.ops > c.limits.max_operations) return fail_operations(n, c);
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < c.stack_limit) {
    return fail_stack(n, c);
  }
  switch (n.kind) {
    case Kind::literal:
      return static_cast<const Literal&>(n).value;
    case Kind::variable:
      return eval_variable(static_cast<const Variable&>(n), c);
    case Kind::template_string:
      return eval_template(static_cast<const TemplateString&>(n), c, out);
    case Kind::array_literal:
      return eval_array(static_cast<const ArrayLiteral&>(n), c, out);
    case Kind::map_literal:
      return eval_map(static_cast<const MapLiteral&>(n), c, out);
    case Kind::unary:
      return eval_unary(static_cast<const Unary&>(n), c, out);
    case Kind::chain:
      return eval_chain(static_cast<const Chain&>(n), c, out);
    case Kind::binary:
      return eval_power(static_cast<const Binary&>(n), c, out);
    case Kind::range:
      return eval_range(static_cast<const Range&>(n), c, out);
    case Kind::path:
      return eval_path(static_cast<const Path&>(n), c, out);
    case Kind::call:
      return eval_call(static_cast<const Call&>(n), c, out);
    case Kind::is_def_var:
      return eval_is_def_var(static_cast<const IsDefVar&>(n), c);
    case Kind::if_chain:
      return eval_if(static_cast<const IfChain&>(n), c, out);
    case Kind::switch_case:
      return eval_switch(static_cast<const Switch&>(n), c, out);
    case Kind::block:
      return eval_block(static_cast<const Block&>(n), c, out);
    case Kind::while_loop:
      return eval_while(static_cast<const While&>(n), c, out);
    case Kind::loop:
      return eval_loop(static_cast<const Loop&>(n), c, out);
    case Kind::for_loop:
      return eval_for(static_cast<const For&>(n), c, out);
    case Kind::try_catch:
      return eval_try(static_cast<const Try&>(n), c, out);
    case Kind::let:
      return eval_let(static_cast<const Let&>(n), c);
    case Kind::assign:
      return eval_assign(static_cast<const Assign&>(n), c);
    case Kind::return_stmt:
    case Kind::break_stmt:
    case Kind::continue_stmt:
    case Kind::throw_stmt:
      return eval_jump(static_cast<const Jump&>(n), c);
  }
  return unit_value;
}

namespace {

// The lowest stack address evaluation may reach on this thread: the thread's stack bottom plus
// room for the deepest work done between two checks (walks over values, error texts).
std::uintptr_t stack_limit() {
  constexpr std::uintptr_t margin = 256 * 1024;
  constexpr std::uintptr_t fallback = 1024 * 1024;  // when the stack's size is unknown
  thread_local const std::uintptr_t bottom = [] {
    pthread_attr_t attr;
    std::uintptr_t low = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* address = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &address, &size) == 0) {
        low = reinterpret_cast<std::uintptr_t>(address);
      }
      pthread_attr_destroy(&attr);
    }
    return low;
  }();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (bottom != 0 && here > bottom) return bottom + std::min(margin, (here - bottom) / 2);
  return here > fallback ? here - fallback : 0;
}

bool needs_detach(const Value& v) {
  switch (v.type()) {
    case Type::string:
      return ValueAccess::is_immortal(v);
    case Type::array:
      if (ValueAccess::is_immortal(v)) return true;
      for (const Value& item : v.as_array()) {
        if (needs_detach(item)) return true;
      }
      return false;
    case Type::map:
      if (ValueAccess::is_immortal(v)) return true;
      for (const auto& [key, item] : v.as_map()) {
        if (needs_detach(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

// The result may outlive the program: its literal strings get storage of their own.
void detach(Value& v) {
  if (!needs_detach(v)) return;
  switch (v.type()) {
    case Type::string:
      v = Value::string(v.as_string());
      break;
    case Type::array:
      for (Value& item : ValueAccess::mutable_array(v)) detach(item);
      break;
    case Type::map:
      for (auto& [key, item] : ValueAccess::mutable_map(v)) detach(item);
      break;
    default:
      break;
  }
}

}  // namespace

}  // namespace detail

Result<Value> evaluate(const Program& program, std::vector<std::pair<std::string, Value>> variables,
                       const Limits& limits, std::span<const HostFunction> functions) {
  using namespace detail;
  for (const auto& [name, value] : variables) {
    if (value.depth() > limits.max_value_depth) {
      return make_error(program.source_name + ": the variable `" + name +
                        "` holds arrays and maps nested more than " +
                        std::to_string(limits.max_value_depth) + " deep");
    }
  }
  // Frames and the table of given variables, kept per thread between evaluations so that an
  // evaluation usually allocates nothing for them.
  struct Spare {
    std::vector<std::vector<Value>> frames;
    std::vector<Value*> externals;
  };
  thread_local Spare spare;
  try {
    Ctx c(program, limits);
    struct GiveBack {
      Ctx& c;
      ~GiveBack() {
        for (auto& frame : c.frames) frame.clear();
        spare.frames.swap(c.frames);
        spare.externals.swap(c.externals);
      }
    } give_back{c};
    c.frames.swap(spare.frames);
    c.externals.swap(spare.externals);
    c.variables = &variables;
    c.host = functions;
    c.externals.assign(program.externals.size(), nullptr);
    for (std::size_t i = 0; i < program.externals.size(); ++i) {
      for (auto v = variables.rbegin(); v != variables.rend(); ++v) {
        if (v->first == program.externals[i]) {
          c.externals[i] = &v->second;
          break;
        }
      }
    }
    if (c.frames.empty()) c.frames.resize(1);
    c.frames[0].resize(program.main_frame_size);
    c.frame = c.frames[0].data();
    c.stack_limit = stack_limit();

    Value out;
    const Value& r = eval(*program.main, c, out);
    Value result;
    switch (c.flow) {
      case Flow::normal:
        result = &r == &out ? std::move(out) : r;
        break;
      case Flow::return_fn:
      case Flow::exit_script:
        result = std::move(c.flow_value);
        break;
      default:
        return make_error(format_error(program.source_name, c.error_pos, c.error_message));
    }
    detach(result);
    return result;
  } catch (const std::bad_alloc&) {
    return make_error(program.source_name + ": out of memory");
  } catch (const std::exception& e) {
    return make_error(program.source_name + ": " + e.what());
  }
}

}  // namespace respondo::script
