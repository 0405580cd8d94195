// Values, operators, property and index steps, calls.
#include <cmath>

#include "engine/script/eval.hpp"

namespace respondo::script::detail {

namespace {

// Shared results let logical operators and membership tests return a reference without writing to
// the caller's `out`.
const Value true_value = Value::boolean(true);
const Value false_value = Value::boolean(false);

const Value& boolean(bool b) {
  return b ? true_value : false_value;
}

// Tests membership by comparing with the bounds, so the cost does not grow with the range. With
// bounds 1 and 3, `end` is 3 for an exclusive range and 4 for an inclusive one, so 3 is inside
// only the inclusive one. After a failure in the bounds it returns unit, and the caller has to
// look at `c.failed()`.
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
  // Any other type is simply not in the range; that is an answer, not an error.
  return false_value;
}

// One index step on `cur`; points `cur` at the element (or `out` for a string's character).
bool index_step(const Value*& cur, const Value& key, const Step& s, Ctx& c, Value& out) {
  // A false return means that `c` already holds the error. For arrays and maps `cur` ends up
  // pointing into the container, so it is valid only while that container stays alive and
  // unchanged.
  switch (cur->type()) {
    case Type::array: {
      if (key.type() != Type::integer) {
        c.fail(s.pos, "an array index must be an `i64`, not " + quoted_type(key));
        return false;
      }
      const Array& items = cur->as_array();
      // With 3 elements, -1 becomes 2 and -4 becomes -1, which means out of range. The error
      // quotes the index as the script gave it, not the adjusted one.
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
      // A missing key yields unit, unlike an array index out of range, which fails.
      cur = found == members.end() ? &unit_value : &found->second;
      return true;
    }
    case Type::string: {
      if (key.type() != Type::integer) {
        c.fail(s.pos, "a string index must be an `i64`, not " + quoted_type(key));
        return false;
      }
      const std::string& text = cur->as_string();
      // Finding a character by its number means walking the UTF-8 text, so its length in bytes is
      // charged before the walk starts.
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

// Evaluates the arguments in the caller's frame, moves them into the frame one level deeper and
// runs the body there. The frame, `c.frame` and `c.call_depth` are put back whether or not the
// body failed.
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
    // For `x?.f(a)` with x being unit, the result is unit: `a` is not evaluated and the body does
    // not run.
    if (i == 0 && call.optional && v.is_unit()) return unit_value;
    // A value that belongs to a variable is copied here, because a later argument may change that
    // variable.
    args[i] = take(v, tmp);
  }
  const std::uint32_t depth = c.call_depth + 1;
  // Growing the outer vector moves the frames but not their element buffers, so the caller's
  // `c.frame` stays valid.
  if (c.frames.size() <= depth) c.frames.resize(depth + 1);
  // The frame was cleared after its last use, so the resize fills it with fresh values and nothing
  // leaks in from an earlier call. The parameters take the first slots, in order.
  c.frames[depth].resize(f.frame_size);
  for (std::size_t i = 0; i < call.args.size(); ++i) c.frames[depth][i] = std::move(args[i]);

  Value* caller = c.frame;
  c.frame = c.frames[depth].data();
  c.call_depth = depth;
  Value body_out;
  const Value& r = eval(*f.body, c, body_out);
  // A `return` ends here: the flow goes back to normal so that the caller carries on after the
  // call instead of returning too.
  if (c.flow == Flow::return_fn) {
    out = std::move(c.flow_value);
    c.flow_value = Value();
    c.flow = Flow::normal;
  } else if (!c.failed()) {
    // `r` may refer to a slot of this function's frame, so the value must reach `out` before the
    // frame is cleared below.
    keep(r, body_out, out);
  }
  c.frames[depth].clear();
  c.frame = caller;
  c.call_depth = depth - 1;
  return c.failed() ? unit_value : out;
}

}  // namespace

[[gnu::noinline]] const Value& eval_template(const TemplateString& t, Ctx& c, Value& out) {
  std::string text;
  text.reserve(t.size_hint);
  // One scratch value serves all the parts, since each is appended to the text before the next is
  // evaluated.
  Value tmp;
  for (const NodePtr& part : t.parts) {
    const Value& v = eval(*part, c, tmp);
    if (c.failed()) return unit_value;
    if (!append_text(text, v, c.limits.max_string_bytes)) {
      // The full length is unknown because the text was not completed, so one byte more than the
      // limit stands for it in the error.
      c.check_string(part->pos, c.limits.max_string_bytes + 1);
      return unit_value;
    }
  }
  if (!c.charge(t.pos, text.size())) return unit_value;
  out = Value::string(std::move(text));
  return out;
}

[[gnu::noinline]] const Value& eval_array(const ArrayLiteral& a, Ctx& c, Value& out) {
  // Size and cost are checked before any item is evaluated, so a literal that is too large has no
  // side effects.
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
  // The nesting depth depends on the items' values, so it can be checked only once the array
  // exists.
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
    // The keys are stored in ascending order, so each one belongs at the end and the hint saves
    // the search. Reordering `keys` without `values` would pair them wrongly.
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
    // The lowest integer has no positive counterpart: negating -9223372036854775808 would give one
    // more than the largest `i64`, which is undefined behaviour in C++.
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
  // The lower bound is read out before the upper one is evaluated, because that evaluation may
  // overwrite `tmp` or change the variable `l` refers to.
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

[[gnu::noinline]] const Value& eval_range(const Range& r, Ctx& c, Value& out) {
  std::int64_t low;
  std::int64_t high;
  if (!range_bounds(r, c, low, high)) return unit_value;
  __int128 end;
  Array items;
  if (range_span(r, low, high, end)) {
    // Bounds 2 and 5 give 3 elements when exclusive and 4 when inclusive. The 128-bit type holds
    // the count even for bounds at both ends of the `i64` range.
    const __int128 count = end - low;
    // Compared before the count is narrowed or memory reserved, so a huge range fails without
    // allocating.
    if (count > static_cast<__int128>(c.limits.max_elements)) {
      c.check_elements(r.pos, c.limits.max_elements + 1);
      return unit_value;
    }
    if (!c.charge(r.pos, static_cast<std::uint64_t>(count) * sizeof(Value))) return unit_value;
    items.reserve(static_cast<std::size_t>(count));
    // The counter is 128 bits wide because an inclusive range up to the largest `i64` has an `end`
    // that no `i64` can reach.
    for (__int128 i = low; i < end; ++i)
      items.push_back(Value::integer(static_cast<std::int64_t>(i)));
  }
  out = Value::array(std::move(items));
  return out;
}

[[gnu::noinline]] const Value& eval_chain(const Chain& ch, Ctx& c, Value& out) {
  const BinaryOp first = ch.ops[0];
  Value left_tmp;
  const Value* left = &eval(*ch.operands[0], c, left_tmp);
  if (c.failed()) return unit_value;

  if (first == BinaryOp::coalesce) {
    // Stops at the first value that is not unit and leaves the later operands unevaluated. If all
    // are unit, so is the result.
    for (std::size_t i = 1; i < ch.operands.size() && left->is_unit(); ++i) {
      left = &eval(*ch.operands[i], c, left_tmp);
      if (c.failed()) return unit_value;
    }
    // A value in `left_tmp` has to move to `out`, as the scratch ends with this call; a reference
    // to anything else is passed on without a copy.
    return left == &left_tmp ? (out = std::move(left_tmp)) : *left;
  }
  if (first == BinaryOp::logical_or || first == BinaryOp::logical_and) {
    // `||` is decided by the first true and `&&` by the first false. For false, true, x under
    // `||`, the loop ends at the second operand and x is not evaluated.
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
  // Folds from the left: `10 - 4 - 3` makes `left` 6, then 3.
  for (std::size_t i = 0; i < ch.ops.size(); ++i) {
    const Node& right_node = *ch.operands[i + 1];
    // Without the copy, `x + e` with x at 1 and an `e` that sets x to 5 would add to 5 instead of
    // 1. This matters only for the first operand, since later rounds have their result in
    // `left_tmp`.
    if (right_node.mutates && left != &left_tmp) {
      left_tmp = *left;
      left = &left_tmp;
    }
    // Kept apart from `left_tmp`, which `left` may point to while the operator still reads it.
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
  // The same precaution as in `eval_chain`: the left value is saved before a right side that may
  // change its variable.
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

// Follows the steps by moving a pointer through the containers, so reading a deep element of a
// variable copies neither the containers nor the element.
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
      // `?.` covers its own step only: with `a` being unit, `a?.b` is unit, but the `.c` in
      // `a?.b.c` still fails.
      if (cur->is_unit() && s.optional) {
        cur = &unit_value;
        continue;
      }
      c.fail(s.pos, "cannot read the property `" + s.name + "` of " + quoted_type(*cur) +
                        "; only maps have properties");
      return unit_value;
    }
    // The index may change the variable that `cur` points into. The copy goes through `copy`
    // because `cur` may already lie inside `hold`, which the assignment replaces.
    if (s.index->mutates) {
      Value copy = *cur;
      hold = std::move(copy);
      cur = &hold;
      local = true;
    }
    const Value& key = eval(*s.index, c, key_tmp);
    if (c.failed()) return unit_value;
    // The text may itself live in `out`, so the character is made in `ch` first. `cur` must then
    // be pointed at `out`, since `ch` ends with this round.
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
  // For `[[1, 2], [3]][0]`, `out` holds the outer array and `cur` points to its first element.
  // Copying that element first keeps it alive while `out` lets go of the array around it.
  if (local && cur != &out) {
    Value copy = *cur;
    out = std::move(copy);
    return out;
  }
  return *cur;
}

// A function the host added: its arguments evaluated in order, then its own code.
[[gnu::noinline]] const Value& call_host(const HostFunction& f, const Call& call, Ctx& c,
                                         Value& out) {
  const std::size_t n = call.args.size();
  // Host functions are handed to `evaluate`, so their argument count is checked on each call,
  // before any argument is evaluated.
  if (n < f.min_args || n > f.max_args) {
    const std::string takes =
        f.min_args == f.max_args ? std::to_string(f.min_args)
                                 : std::to_string(f.min_args) + " to " + std::to_string(f.max_args);
    c.fail(call.pos, "function `" + call.name + "` takes " + takes + " argument" +
                         (takes == "1" ? "" : "s") + ", not " + std::to_string(n));
    return unit_value;
  }
  std::vector<Value> args(n);
  for (std::size_t i = 0; i < n; ++i) {
    Value tmp;
    const Value& v = eval(*call.args[i], c, tmp);
    if (c.failed()) return unit_value;
    if (i == 0 && call.optional && v.is_unit()) return unit_value;
    args[i] = take(v, tmp);
  }
  Result<Value> r = f.call(args);
  if (!r) {
    c.fail(call.pos, std::string(call.name) + ": " + std::move(r).take_error().message);
    return unit_value;
  }
  // The host can build a value of any shape, so the depth limit is applied to its result before
  // the script sees it.
  if (!c.check_depth(call.pos, r->depth())) return unit_value;
  out = std::move(*r);
  return out;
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
  // No script function has this name, so the host's functions are searched; the first with a
  // matching name is used, whatever its argument count.
  if (call.arity_known) {
    for (const HostFunction& f : c.host) {
      if (f.name == call.name) return call_host(f, call, c, out);
    }
    c.fail(call.pos, "function `" + call.name + "` is not defined");
    return unit_value;
  }
  // Collects the parameter counts of the script functions with this name: versions with 1 and 3
  // parameters give "takes 1 or 3 arguments".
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
  // The name may be computed while the script runs, so it is compared with the list of local names
  // stored in the node.
  for (const std::string& v : d.visible) {
    if (v == n) return true_value;
  }
  if (d.top_level) {
    // Searches everything given to `evaluate`, not `c.externals`, which covers only names the top
    // level reads.
    for (const auto& [given, value] : *c.variables) {
      if (given == n) return true_value;
    }
  }
  return false_value;
}

}  // namespace respondo::script::detail
