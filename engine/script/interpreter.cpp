#include "engine/script/interpreter.hpp"

#include <pthread.h>

#include <cmath>
#include <new>

#include "engine/script/error.hpp"
#include "engine/script/text.hpp"
#include "engine/script/value_ops.hpp"

namespace respondo::script {

namespace detail {

namespace {

const Value true_value = Value::boolean(true);
const Value false_value = Value::boolean(false);

const Value& boolean(bool b) {
  return b ? true_value : false_value;
}

std::string quoted_type(const Value& v) {
  return ticked(v.type_name());
}

// `r`, moved out of the scratch `tmp` when it is `tmp`, copied otherwise.
Value take(const Value& r, Value& tmp) {
  if (&r == &tmp) return std::move(tmp);
  return r;
}

// A thrown value as an error message, kept short.
std::string thrown_text(const Value& v) {
  std::string text;
  if (!append_text(text, v, 4096)) {
    text.resize(std::min<std::size_t>(text.size(), 4096));
    text += "...";
  }
  return text;
}

// Moves `r` into `out` when it is the scratch `tmp`, copies it otherwise.
const Value& keep(const Value& r, Value& tmp, Value& out) {
  if (&r == &tmp) {
    out = std::move(tmp);
  } else {
    out = r;
  }
  return out;
}

void clear_slots(Ctx& c, std::uint32_t first, std::uint32_t end) {
  for (std::uint32_t s = first; s < end; ++s) c.frame[s] = Value();
}

bool need_bool(const Value& v, Ctx& c, Pos p, const char* what) {
  if (v.type() == Type::boolean) return true;
  c.fail(p, std::string(what) + " must be a `bool`, not " + quoted_type(v));
  return false;
}

// The position `index` (negative: from the end) names in `size` elements, or -1.
std::int64_t element_index(std::int64_t index, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  if (index < 0) index += n;
  if (index < 0 || index >= n) return -1;
  return index;
}

std::string out_of_range(std::int64_t index, std::size_t size, const char* what,
                         const char* things) {
  return "index " + std::to_string(index) + " is out of range: the " + what + " has " +
         std::to_string(size) + " " + things;
}

std::string undefined(const Variable& v) {
  std::string message = "variable `" + v.name + "` is not defined";
  if (v.in_function) message += "; a function sees only its parameters and its own variables";
  return message;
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
  c.fail(v.pos, undefined(v));
  return unit_value;
}

[[gnu::noinline]] const Value& eval_template(const TemplateString& t, Ctx& c, Value& out) {
  std::string text;
  text.reserve(t.size_hint);
  Value tmp;
  for (const NodePtr& part : t.parts) {
    const Value& v = eval(*part, c, tmp);
    if (c.failed()) return unit_value;
    if (!append_text(text, v, c.limits.max_string_bytes)) {
      c.check_string(part->pos, c.limits.max_string_bytes + 1);
      return unit_value;
    }
  }
  if (!c.charge(t.pos, text.size())) return unit_value;
  out = Value::string(std::move(text));
  return out;
}

[[gnu::noinline]] const Value& eval_array(const ArrayLiteral& a, Ctx& c, Value& out) {
  if (!c.check_elements(a.pos, a.items.size()) ||
      !c.charge(a.pos, a.items.size() * sizeof(Value))) {
    return unit_value;
  }
  Array items;
  items.reserve(a.items.size());
  Value tmp;
  for (const NodePtr& item : a.items) {
    const Value& v = eval(*item, c, tmp);
    if (c.failed()) return unit_value;
    if (&v == &tmp) {
      items.push_back(std::move(tmp));
    } else {
      items.push_back(v);
    }
  }
  out = Value::array(std::move(items));
  if (!c.check_depth(a.pos, out.depth())) return unit_value;
  return out;
}

[[gnu::noinline]] const Value& eval_map(const MapLiteral& m, Ctx& c, Value& out) {
  if (!c.charge(m.pos, m.values.size() * 64)) return unit_value;
  Map members;
  Value tmp;
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    const Value& v = eval(*m.values[i], c, tmp);
    if (c.failed()) return unit_value;
    members.emplace_hint(members.end(), m.keys[i], take(v, tmp));
  }
  out = Value::map(std::move(members));
  if (!c.check_depth(m.pos, out.depth())) return unit_value;
  return out;
}

[[gnu::noinline]] const Value& eval_unary(const Unary& u, Ctx& c, Value& out) {
  Value tmp;
  const Value& v = eval(*u.operand, c, tmp);
  if (c.failed()) return unit_value;
  if (u.op == UnaryOp::logical_not) {
    if (!need_bool(v, c, u.pos, "the operand of `!`")) return unit_value;
    return boolean(!v.as_bool());
  }
  if (v.type() == Type::integer) {
    if (v.as_int() == INT64_MIN) {
      c.fail(u.pos, "integer overflow in -(" + std::to_string(v.as_int()) + ")");
      return unit_value;
    }
    out = Value::integer(-v.as_int());
    return out;
  }
  if (v.type() == Type::floating) {
    out = Value::floating(-v.as_float());
    return out;
  }
  c.fail(u.pos, "`-` needs a number, not " + quoted_type(v));
  return unit_value;
}

// The two bounds of a range, checked to be integers.
bool range_bounds(const Range& r, Ctx& c, std::int64_t& low, std::int64_t& high) {
  Value tmp;
  const Value& l = eval(*r.low, c, tmp);
  if (c.failed()) return false;
  if (l.type() != Type::integer) {
    c.fail(r.pos, "a range needs integer bounds, not " + quoted_type(l));
    return false;
  }
  low = l.as_int();
  const Value& h = eval(*r.high, c, tmp);
  if (c.failed()) return false;
  if (h.type() != Type::integer) {
    c.fail(r.pos, "a range needs integer bounds, not " + quoted_type(h));
    return false;
  }
  high = h.as_int();
  return true;
}

// Elements of a range: [low, end) with `end` exclusive, computed without overflow.
bool range_span(const Range& r, std::int64_t low, std::int64_t high, __int128& end) {
  end = static_cast<__int128>(high) + (r.inclusive ? 1 : 0);
  return end > low;
}

[[gnu::noinline]] const Value& eval_range(const Range& r, Ctx& c, Value& out) {
  std::int64_t low;
  std::int64_t high;
  if (!range_bounds(r, c, low, high)) return unit_value;
  __int128 end;
  Array items;
  if (range_span(r, low, high, end)) {
    const __int128 count = end - low;
    if (count > static_cast<__int128>(c.limits.max_elements)) {
      c.check_elements(r.pos, c.limits.max_elements + 1);
      return unit_value;
    }
    if (!c.charge(r.pos, static_cast<std::uint64_t>(count) * sizeof(Value))) return unit_value;
    items.reserve(static_cast<std::size_t>(count));
    for (__int128 i = low; i < end; ++i)
      items.push_back(Value::integer(static_cast<std::int64_t>(i)));
  }
  out = Value::array(std::move(items));
  return out;
}

const Value& eval_in_range(const Value& needle, const Range& r, Ctx& c) {
  std::int64_t low;
  std::int64_t high;
  if (!range_bounds(r, c, low, high)) return unit_value;
  __int128 end;
  if (!range_span(r, low, high, end)) return false_value;
  if (needle.type() == Type::integer) {
    return boolean(needle.as_int() >= low && needle.as_int() < end);
  }
  if (needle.type() == Type::floating) {
    const double f = needle.as_float();
    // Equal to one of the integers: whole, and inside.
    return boolean(std::trunc(f) == f && f >= static_cast<double>(low) &&
                   f < static_cast<double>(end));
  }
  return false_value;
}

[[gnu::noinline]] const Value& eval_chain(const Chain& ch, Ctx& c, Value& out) {
  const BinaryOp first = ch.ops[0];
  Value left_tmp;
  const Value* left = &eval(*ch.operands[0], c, left_tmp);
  if (c.failed()) return unit_value;

  if (first == BinaryOp::coalesce) {
    for (std::size_t i = 1; i < ch.operands.size() && left->is_unit(); ++i) {
      left = &eval(*ch.operands[i], c, left_tmp);
      if (c.failed()) return unit_value;
    }
    return left == &left_tmp ? (out = std::move(left_tmp)) : *left;
  }
  if (first == BinaryOp::logical_or || first == BinaryOp::logical_and) {
    const bool stop_at = first == BinaryOp::logical_or;
    for (std::size_t i = 0;; ++i) {
      if (!need_bool(*left, c, i == 0 ? ch.operands[0]->pos : ch.op_pos[i - 1],
                     first == BinaryOp::logical_or ? "an operand of `||`" : "an operand of `&&`")) {
        return unit_value;
      }
      if (left->as_bool() == stop_at || i + 1 == ch.operands.size()) {
        return boolean(left->as_bool());
      }
      left = &eval(*ch.operands[i + 1], c, left_tmp);
      if (c.failed()) return unit_value;
    }
  }

  Value right_tmp;
  for (std::size_t i = 0; i < ch.ops.size(); ++i) {
    const Node& right_node = *ch.operands[i + 1];
    if (right_node.mutates && left != &left_tmp) {
      left_tmp = *left;
      left = &left_tmp;
    }
    Value result;
    if (ch.ops[i] == BinaryOp::in && right_node.kind == Kind::range) {
      // Checked against the bounds: the range is never built.
      result = eval_in_range(*left, static_cast<const Range&>(right_node), c);
      if (c.failed()) return unit_value;
    } else {
      const Value& right = eval(right_node, c, right_tmp);
      if (c.failed()) return unit_value;
      if (!binary(ch.ops[i], *left, right, result, c, ch.op_pos[i])) return unit_value;
    }
    left_tmp = std::move(result);
    left = &left_tmp;
  }
  out = std::move(left_tmp);
  return out;
}

[[gnu::noinline]] const Value& eval_power(const Binary& b, Ctx& c, Value& out) {
  Value left_tmp;
  const Value* left = &eval(*b.left, c, left_tmp);
  if (c.failed()) return unit_value;
  if (b.right->mutates && left != &left_tmp) {
    left_tmp = *left;
    left = &left_tmp;
  }
  Value right_tmp;
  const Value& right = eval(*b.right, c, right_tmp);
  if (c.failed()) return unit_value;
  Value result;
  if (!binary(b.op, *left, right, result, c, b.pos)) return unit_value;
  out = std::move(result);
  return out;
}

// One index step on `cur`; points `cur` at the element (or `out` for a string's character).
bool index_step(const Value*& cur, const Value& key, const Step& s, Ctx& c, Value& out) {
  switch (cur->type()) {
    case Type::array: {
      if (key.type() != Type::integer) {
        c.fail(s.pos, "an array index must be an `i64`, not " + quoted_type(key));
        return false;
      }
      const Array& items = cur->as_array();
      const std::int64_t i = element_index(key.as_int(), items.size());
      if (i < 0) {
        c.fail(s.pos, out_of_range(key.as_int(), items.size(), "array", "elements"));
        return false;
      }
      cur = &items[static_cast<std::size_t>(i)];
      return true;
    }
    case Type::map: {
      if (key.type() != Type::string) {
        c.fail(s.pos, "a map index must be a string, not " + quoted_type(key));
        return false;
      }
      const Map& members = cur->as_map();
      const auto found = members.find(key.as_string());
      cur = found == members.end() ? &unit_value : &found->second;
      return true;
    }
    case Type::string: {
      if (key.type() != Type::integer) {
        c.fail(s.pos, "a string index must be an `i64`, not " + quoted_type(key));
        return false;
      }
      const std::string& text = cur->as_string();
      if (!c.charge(s.pos, text.size())) return false;
      const std::size_t count = count_chars(text);
      const std::int64_t i = element_index(key.as_int(), count);
      if (i < 0) {
        c.fail(s.pos, out_of_range(key.as_int(), count, "string", "characters"));
        return false;
      }
      std::size_t offset = char_offset(text, static_cast<std::size_t>(i));
      const char32_t ch = decode_utf8(text, offset);
      out = Value::character(ch);
      cur = &out;
      return true;
    }
    default:
      c.fail(s.pos, "cannot index " + quoted_type(*cur) + "; only arrays, maps and strings");
      return false;
  }
}

[[gnu::noinline]] const Value& eval_path(const Path& p, Ctx& c, Value& out) {
  const Value* cur = &eval(*p.base, c, out);
  if (c.failed()) return unit_value;
  // Set once `cur` may point into `out` or `hold`: the result must then be copied out.
  bool local = cur == &out;
  Value hold;
  Value key_tmp;
  for (const Step& s : p.steps) {
    if (s.kind == Step::Kind::property) {
      if (cur->type() == Type::map) {
        const Map& members = cur->as_map();
        const auto found = members.find(s.name);
        cur = found == members.end() ? &unit_value : &found->second;
        continue;
      }
      if (cur->is_unit() && s.optional) {
        cur = &unit_value;
        continue;
      }
      c.fail(s.pos, "cannot read the property `" + s.name + "` of " + quoted_type(*cur) +
                        "; only maps have properties");
      return unit_value;
    }
    if (s.index->mutates) {
      Value copy = *cur;
      hold = std::move(copy);
      cur = &hold;
      local = true;
    }
    const Value& key = eval(*s.index, c, key_tmp);
    if (c.failed()) return unit_value;
    if (cur->type() == Type::string) {
      Value ch;
      if (!index_step(cur, key, s, c, ch)) return unit_value;
      out = std::move(ch);
      cur = &out;
      local = true;
      continue;
    }
    if (!index_step(cur, key, s, c, out)) return unit_value;
  }
  if (local && cur != &out) {
    Value copy = *cur;
    out = std::move(copy);
    return out;
  }
  return *cur;
}

[[gnu::noinline]] const Value& call_function(const Call& call, Ctx& c, Value& out) {
  const Function& f = c.program.functions[call.function];
  if (c.call_depth >= c.limits.max_call_depth) {
    c.fail(call.pos, "function calls are nested more than " +
                         std::to_string(c.limits.max_call_depth) +
                         " deep (does a function call itself without end?)");
    return unit_value;
  }
  // Arguments first: they may call functions themselves, which use the next frame too.
  Value inline_args[4];
  std::vector<Value> heap_args;
  Value* args = inline_args;
  if (call.args.size() > 4) {
    heap_args.resize(call.args.size());
    args = heap_args.data();
  }
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    Value tmp;
    const Value& v = eval(*call.args[i], c, tmp);
    if (c.failed()) return unit_value;
    if (i == 0 && call.optional && v.is_unit()) return unit_value;
    args[i] = take(v, tmp);
  }
  const std::uint32_t depth = c.call_depth + 1;
  if (c.frames.size() <= depth) c.frames.resize(depth + 1);
  c.frames[depth].resize(f.frame_size);
  for (std::size_t i = 0; i < call.args.size(); ++i) c.frames[depth][i] = std::move(args[i]);

  Value* caller = c.frame;
  c.frame = c.frames[depth].data();
  c.call_depth = depth;
  Value body_out;
  const Value& r = eval(*f.body, c, body_out);
  if (c.flow == Flow::return_fn) {
    out = std::move(c.flow_value);
    c.flow_value = Value();
    c.flow = Flow::normal;
  } else if (!c.failed()) {
    keep(r, body_out, out);
  }
  c.frames[depth].clear();
  c.frame = caller;
  c.call_depth = depth - 1;
  return c.failed() ? unit_value : out;
}

[[gnu::noinline]] const Value& eval_call(const Call& call, Ctx& c, Value& out) {
  switch (call.callee) {
    case Callee::function:
      return call_function(call, c, out);
    case Callee::builtin:
      return call_builtin(call, c, out);
    case Callee::unknown:
      break;
  }
  if (call.arity_known) {
    c.fail(call.pos, "function `" + call.name + "` is not defined");
    return unit_value;
  }
  std::string arities;
  for (const Function& f : c.program.functions) {
    if (f.name != call.name) continue;
    if (!arities.empty()) arities += " or ";
    arities += std::to_string(f.params);
  }
  c.fail(call.pos, "function `" + call.name + "` takes " + arities + " argument" +
                       (arities == "1" ? "" : "s") + ", not " + std::to_string(call.args.size()));
  return unit_value;
}

[[gnu::noinline]] const Value& eval_is_def_var(const IsDefVar& d, Ctx& c) {
  Value tmp;
  const Value& name = eval(*d.arg, c, tmp);
  if (c.failed()) return unit_value;
  if (name.type() != Type::string) {
    c.fail(d.pos, "`is_def_var` takes the variable's name as a string, not " + quoted_type(name));
    return unit_value;
  }
  const std::string& n = name.as_string();
  for (const std::string& v : d.visible) {
    if (v == n) return true_value;
  }
  if (d.top_level) {
    for (const auto& [given, value] : *c.variables) {
      if (given == n) return true_value;
    }
  }
  return false_value;
}

[[gnu::noinline]] const Value& eval_if(const IfChain& i, Ctx& c, Value& out) {
  Value tmp;
  for (std::size_t k = 0; k < i.conditions.size(); ++k) {
    const Value& cond = eval(*i.conditions[k], c, tmp);
    if (c.failed()) return unit_value;
    if (!need_bool(cond, c, i.conditions[k]->pos, "the condition of `if`")) return unit_value;
    if (cond.as_bool()) return eval(*i.blocks[k], c, out);
  }
  if (i.otherwise) return eval(*i.otherwise, c, out);
  return unit_value;
}

[[gnu::noinline]] const Value& eval_switch(const Switch& s, Ctx& c, Value& out) {
  Value subject_tmp;
  const Value* subject = &eval(*s.subject, c, subject_tmp);
  if (c.failed()) return unit_value;
  if (s.guards_mutate && subject != &subject_tmp) {
    subject_tmp = *subject;
    subject = &subject_tmp;
  }
  std::uint64_t work = 0;
  Value guard_tmp;
  for (const SwitchCase& k : s.cases) {
    bool matched = k.wildcard;
    for (std::size_t v = 0; !matched && v < k.values.size(); ++v) {
      matched = equal(*subject, k.values[v], work);
    }
    if (work > 4096) {
      if (!c.charge(k.pos, work)) return unit_value;
      work = 0;
    }
    if (matched && k.guard) {
      const Value& g = eval(*k.guard, c, guard_tmp);
      if (c.failed()) return unit_value;
      if (!need_bool(g, c, k.guard->pos, "the guard of a `switch` case")) return unit_value;
      matched = g.as_bool();
    }
    if (matched) return eval(*k.body, c, out);
  }
  return unit_value;
}

[[gnu::noinline]] const Value& eval_block(const Block& b, Ctx& c, Value& out) {
  Value tmp;
  const Value* last = &unit_value;
  for (const NodePtr& statement : b.statements) {
    last = &eval(*statement, c, tmp);
    if (c.failed()) {
      clear_slots(c, b.first_slot, b.end_slot);
      return unit_value;
    }
  }
  if (!b.value_from_last) {
    clear_slots(c, b.first_slot, b.end_slot);
    return unit_value;
  }
  if (b.first_slot == b.end_slot && last != &tmp) return *last;
  keep(*last, tmp, out);
  clear_slots(c, b.first_slot, b.end_slot);
  return out;
}

// A loop body's outcome: true to go on; false to stop, with `result` set by `break`.
bool after_body(Ctx& c, Value& result, bool& stop) {
  switch (c.flow) {
    case Flow::normal:
      return true;
    case Flow::continue_loop:
      c.flow = Flow::normal;
      return true;
    case Flow::break_loop:
      c.flow = Flow::normal;
      result = std::move(c.flow_value);
      c.flow_value = Value();
      stop = true;
      return false;
    default:
      return false;
  }
}

[[gnu::noinline]] const Value& eval_while(const While& w, Ctx& c, Value& out) {
  Value result;
  Value tmp;
  bool stop = false;
  while (true) {
    const Value& cond = eval(*w.condition, c, tmp);
    if (c.failed()) return unit_value;
    if (!need_bool(cond, c, w.condition->pos, "the condition of `while`")) return unit_value;
    if (!cond.as_bool()) break;
    eval(*w.body, c, tmp);
    if (!after_body(c, result, stop)) break;
  }
  if (c.failed()) return unit_value;
  out = std::move(result);
  return out;
}

[[gnu::noinline]] const Value& eval_loop(const Loop& l, Ctx& c, Value& out) {
  Value result;
  Value tmp;
  bool stop = false;
  while (true) {
    eval(*l.body, c, tmp);
    if (!after_body(c, result, stop)) break;
  }
  if (c.failed()) return unit_value;
  out = std::move(result);
  return out;
}

[[gnu::noinline]] const Value& eval_for(const For& f, Ctx& c, Value& out) {
  Value result;
  Value tmp;
  bool stop = false;
  std::int64_t index = 0;
  auto run = [&](Value element) {
    c.frame[f.slot] = std::move(element);
    if (f.has_index) c.frame[f.index_slot] = Value::integer(index);
    ++index;
    eval(*f.body, c, tmp);
    return after_body(c, result, stop);
  };
  if (f.iterable->kind == Kind::range) {
    const auto& r = static_cast<const Range&>(*f.iterable);
    std::int64_t low;
    std::int64_t high;
    if (!range_bounds(r, c, low, high)) return unit_value;
    __int128 end;
    if (range_span(r, low, high, end)) {
      for (__int128 i = low; i < end; ++i) {
        if (!run(Value::integer(static_cast<std::int64_t>(i)))) break;
      }
    }
  } else {
    Value iterable_tmp;
    // A copy (shared, not duplicated): the loop goes over the value as it was at the start.
    const Value iterable = eval(*f.iterable, c, iterable_tmp);
    if (c.failed()) return unit_value;
    switch (iterable.type()) {
      case Type::array:
        for (const Value& item : iterable.as_array()) {
          if (!run(item)) break;
        }
        break;
      case Type::string: {
        const std::string& text = iterable.as_string();
        for (std::size_t i = 0; i < text.size();) {
          const char32_t ch = decode_utf8(text, i);
          if (!run(Value::character(ch))) break;
        }
        break;
      }
      case Type::map:
        c.fail(f.iterable->pos, "`for` cannot go over a map; use keys(m) or values(m)");
        return unit_value;
      default:
        c.fail(f.iterable->pos,
               "`for` goes over an array, a range or a string, not " + quoted_type(iterable));
        return unit_value;
    }
  }
  c.frame[f.slot] = Value();
  if (f.has_index) c.frame[f.index_slot] = Value();
  if (c.failed()) return unit_value;
  out = std::move(result);
  return out;
}

[[gnu::noinline]] const Value& eval_try(const Try& t, Ctx& c, Value& out) {
  Value tmp;
  const Value& r = eval(*t.body, c, tmp);
  if (c.flow != Flow::error) {
    if (c.failed()) return unit_value;
    return &r == &tmp ? (out = std::move(tmp)) : r;
  }
  Value error = c.error_thrown ? std::move(c.flow_value) : Value::string(c.error_message);
  c.flow = Flow::normal;
  c.flow_value = Value();
  c.error_thrown = false;
  if (!t.has_var) return eval(*t.handler, c, out);
  c.frame[t.slot] = std::move(error);
  const Value& h = eval(*t.handler, c, out);
  if (!c.failed() && &h != &out) out = h;
  c.frame[t.slot] = Value();
  return c.failed() ? unit_value : out;
}

[[gnu::noinline]] const Value& eval_let(const Let& l, Ctx& c) {
  if (!l.value) {
    c.frame[l.slot] = Value();
    return unit_value;
  }
  Value tmp;
  const Value& v = eval(*l.value, c, tmp);
  if (c.failed()) return unit_value;
  if (&v == &tmp) {
    c.frame[l.slot] = std::move(tmp);
  } else {
    c.frame[l.slot] = v;
  }
  return unit_value;
}

const Variable& place_root(const Node& place) {
  if (place.kind == Kind::variable) return static_cast<const Variable&>(place);
  return static_cast<const Variable&>(*static_cast<const Path&>(place).base);
}

// `+=` on a string or array the variable alone holds appends in place, so that building a
// text piece by piece in a loop costs the pieces, not the whole text each time.
bool append_in_place(Value& target, const Value& v, Ctx& c, Pos p) {
  if (target.type() == Type::string && !ValueAccess::is_shared(target)) {
    std::string& text = ValueAccess::mutable_string(target);
    const std::size_t before = text.size();
    if (!append_text(text, v, c.limits.max_string_bytes)) {
      text.resize(before);
      c.check_string(p, c.limits.max_string_bytes + 1);
      return false;
    }
    return c.charge(p, text.size() - before);
  }
  if (target.type() == Type::array && v.type() == Type::array && !ValueAccess::is_shared(target)) {
    // `v` is a copy of its own, so it never shares the storage changed here.
    const Array& extra = v.as_array();
    if (!c.check_elements(p, target.as_array().size() + extra.size()) ||
        !c.charge(p, extra.size() * sizeof(Value))) {
      return false;
    }
    Array& items = ValueAccess::mutable_array(target);
    items.insert(items.end(), extra.begin(), extra.end());
    ValueAccess::raise_depth(target, v.depth());
    return true;
  }
  return false;
}

[[gnu::noinline]] const Value& eval_assign(const Assign& a, Ctx& c) {
  Value tmp;
  const Value& r = eval(*a.value, c, tmp);
  if (c.failed()) return unit_value;
  Value v = take(r, tmp);

  std::vector<Value> keys;
  if (!place_keys(*a.target, c, keys)) return unit_value;
  std::vector<Value*> containers;
  if (a.op) {
    Value* current = resolve_place(*a.target, c, false, keys, &containers);
    if (c.failed()) return unit_value;
    if (*a.op == BinaryOp::add && current != nullptr && append_in_place(*current, v, c, a.pos)) {
      for (std::size_t k = containers.size(); k-- > 0;) {
        ValueAccess::update_depth(*containers[k],
                                  k + 1 < containers.size() ? *containers[k + 1] : *current);
      }
      return unit_value;
    }
    if (c.failed()) return unit_value;
    Value result;
    if (!binary(*a.op, current ? *current : unit_value, v, result, c, a.pos)) return unit_value;
    v = std::move(result);
  }
  const std::size_t steps =
      a.target->kind == Kind::path ? static_cast<const Path&>(*a.target).steps.size() : 0;
  if (!c.check_depth(a.pos, v.depth() + steps)) return unit_value;
  containers.clear();
  Value* target = resolve_place(*a.target, c, true, keys, &containers);
  if (target == nullptr) return unit_value;
  *target = std::move(v);
  for (std::size_t k = containers.size(); k-- > 0;) {
    ValueAccess::update_depth(*containers[k],
                              k + 1 < containers.size() ? *containers[k + 1] : *target);
  }
  return unit_value;
}

[[gnu::noinline]] const Value& eval_jump(const Jump& j, Ctx& c) {
  Value v;
  if (j.value) {
    Value tmp;
    const Value& r = eval(*j.value, c, tmp);
    if (c.failed()) return unit_value;
    v = take(r, tmp);
  }
  switch (j.kind) {
    case Kind::return_stmt:
      c.flow = Flow::return_fn;
      break;
    case Kind::break_stmt:
      c.flow = Flow::break_loop;
      break;
    case Kind::continue_stmt:
      c.flow = Flow::continue_loop;
      break;
    default: {
      c.fail(j.pos, thrown_text(v));
      c.error_thrown = true;
      break;
    }
  }
  c.flow_value = std::move(v);
  return unit_value;
}

}  // namespace

bool place_keys(const Node& place, Ctx& c, std::vector<Value>& keys) {
  if (place.kind != Kind::path) return true;
  for (const Step& s : static_cast<const Path&>(place).steps) {
    if (s.kind != Step::Kind::index) continue;
    Value tmp;
    const Value& k = eval(*s.index, c, tmp);
    if (c.failed()) return false;
    keys.push_back(take(k, tmp));
  }
  return true;
}

Value* resolve_place(const Node& place, Ctx& c, bool insert, const std::vector<Value>& keys,
                     std::vector<Value*>* containers) {
  const Variable& var = place_root(place);
  Value* cur = nullptr;
  switch (var.where) {
    case Where::local:
      if (var.is_const) {
        c.fail(var.pos, "cannot change the constant `" + var.name + "`");
        return nullptr;
      }
      cur = &c.frame[var.index];
      break;
    case Where::external:
      cur = c.externals[var.index];
      break;
    case Where::missing:
      break;
  }
  if (cur == nullptr) {
    c.fail(var.pos, "cannot change `" + var.name + "`: no variable of that name is declared" +
                        (var.in_function ? " in this function" : ""));
    return nullptr;
  }
  if (place.kind != Kind::path) return cur;
  const auto& steps = static_cast<const Path&>(place).steps;
  std::size_t key = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const bool last = i + 1 == steps.size();
    const Value* k = s.kind == Step::Kind::index ? &keys[key++] : nullptr;
    if (containers) containers->push_back(cur);
    if (cur->type() == Type::map && (k == nullptr || k->type() == Type::string)) {
      const std::string& name = k ? k->as_string() : s.name;
      if (ValueAccess::is_shared(*cur) && !c.charge(s.pos, cur->as_map().size() * 64)) {
        return nullptr;
      }
      Map& members = ValueAccess::mutable_map(*cur);
      auto found = members.find(name);
      if (found == members.end()) {
        if (!last) {
          const Step& n = steps[i + 1];
          c.fail(n.pos, n.kind == Step::Kind::property
                            ? "cannot set the property `" + n.name + "` of `()`"
                            : std::string("cannot set an element of `()`"));
          return nullptr;
        }
        if (!insert) return nullptr;
        if (!c.check_elements(s.pos, members.size() + 1)) return nullptr;
        found = members.emplace(name, Value()).first;
      }
      cur = &found->second;
      continue;
    }
    if (cur->type() == Type::array && k != nullptr) {
      if (k->type() != Type::integer) {
        c.fail(s.pos, "an array index must be an `i64`, not " + quoted_type(*k));
        return nullptr;
      }
      const std::size_t size = cur->as_array().size();
      const std::int64_t index = element_index(k->as_int(), size);
      if (index < 0) {
        c.fail(s.pos, out_of_range(k->as_int(), size, "array", "elements"));
        return nullptr;
      }
      if (ValueAccess::is_shared(*cur) && !c.charge(s.pos, size * sizeof(Value))) return nullptr;
      cur = &ValueAccess::mutable_array(*cur)[static_cast<std::size_t>(index)];
      continue;
    }
    if (cur->type() == Type::map) {
      c.fail(s.pos, "a map index must be a string, not " + quoted_type(*k));
    } else if (cur->type() == Type::string && k != nullptr) {
      c.fail(s.pos, "strings cannot be changed in place; build a new one");
    } else if (s.kind == Step::Kind::property) {
      c.fail(s.pos, "cannot set the property `" + s.name + "` of " + quoted_type(*cur));
    } else {
      c.fail(s.pos, "cannot set an element of " + quoted_type(*cur));
    }
    return nullptr;
  }
  return cur;
}

// Kept small, the node kinds in functions of their own: every level of the tree costs one
// short frame here, which keeps both the time per node and the stack per nesting level down.
const Value& eval(const Node& n, Ctx& c, Value& out) {
  if (++c.ops > c.limits.max_operations) {
    c.fail(n.pos,
           "the script ran more than " + std::to_string(c.limits.max_operations) + " operations");
    return unit_value;
  }
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < c.stack_limit) {
    c.fail(n.pos, "the script needs more stack than this thread has");
    return unit_value;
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
                       const Limits& limits) {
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
