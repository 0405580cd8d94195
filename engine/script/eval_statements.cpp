// Statements and control flow: blocks, `if`, `switch`, loops, `try`, `let` and the jumps.
#include <algorithm>

#include "engine/script/eval.hpp"

namespace respondo::script::detail {

namespace {

// A thrown value as an error message, kept short.
std::string thrown_text(const Value& v) {
  std::string text;
  if (!append_text(text, v, 4096)) {
    // append_text may give up while the text is still under the limit, and resize to a larger size
    // would pad it with zero bytes, so the smaller of the two sizes is used.
    text.resize(std::min<std::size_t>(text.size(), 4096));
    text += "...";
  }
  return text;
}

// Resets the half-open range of slots from `first` up to `end`, dropping the values they held;
// equal bounds clear nothing.
void clear_slots(Ctx& c, std::uint32_t first, std::uint32_t end) {
  for (std::uint32_t s = first; s < end; ++s) c.frame[s] = Value();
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
      // Leaves no old break value behind for a later reader of `flow_value`.
      c.flow_value = Value();
      stop = true;
      return false;
    // Return, exit and errors belong to someone further out: `c.flow` stays as it is, so the loop
    // ends and its caller sees `failed()`.
    default:
      return false;
  }
}

}  // namespace

[[gnu::noinline]] const Value& eval_if(const IfChain& i, Ctx& c, Value& out) {
  Value tmp;
  for (std::size_t k = 0; k < i.conditions.size(); ++k) {
    // `cond` may refer to `tmp`, which the next condition overwrites, so it is tested before the
    // loop goes on.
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
  // The subject may be a reference into a variable's slot. A guard that assigns could change it
  // between two cases, so it is copied first; with guards that change nothing the copy is saved.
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
    // Comparison work adds up across cases and is charged in lumps: three cases of 2000 each are
    // charged together as 6000 after the third, while a small switch is never charged.
    if (work > 4096) {
      if (!c.charge(k.pos, work)) return unit_value;
      work = 0;
    }
    // A wildcard case skips the value comparison but still has to pass its guard; a false guard
    // moves on to the next case.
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
      // Jumps come through here as well as errors, so `break` or `return` out of a block also
      // empties its slots.
      clear_slots(c, b.first_slot, b.end_slot);
      return unit_value;
    }
  }
  if (!b.value_from_last) {
    clear_slots(c, b.first_slot, b.end_slot);
    return unit_value;
  }
  // With no slots to clear, a reference to outside storage stays good and is passed on without a
  // copy. `tmp` is excluded because it dies with this call.
  if (b.first_slot == b.end_slot && last != &tmp) return *last;
  // Must come before the clearing: `last` may refer to one of this block's own slots, as when the
  // block ends in the name of a local variable.
  keep(*last, tmp, out);
  clear_slots(c, b.first_slot, b.end_slot);
  return out;
}

[[gnu::noinline]] const Value& eval_while(const While& w, Ctx& c, Value& out) {
  Value result;
  Value tmp;
  bool stop = false;
  while (true) {
    const Value& cond = eval(*w.condition, c, tmp);
    if (c.failed()) return unit_value;
    if (!need_bool(cond, c, w.condition->pos, "the condition of `while`")) return unit_value;
    // An ordinary end leaves `result` as the empty value; `break` alone gives the loop another
    // one.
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
    // Each pass goes through `eval`, which counts operations, so even an empty endless loop ends
    // with an error at the limit.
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
  // One pass: the variable is set anew from the iteration's own state, so a body that assigns to
  // it does not change which element comes next.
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
    // Wider than the 64-bit bounds, so that an end one past the largest integer can be held and
    // `++i` cannot overflow.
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
        // decode_utf8 moves `i` past the character it reads, so passes and `index` count
        // characters, not bytes: in `é!` the `!` has index 1 though it starts at byte 2.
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
  // Done before the failure check, so the slots are emptied however the loop ended.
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
    // Break, continue, return and exit are not errors: they pass through without running the
    // handler.
    if (c.failed()) return unit_value;
    return &r == &tmp ? (out = std::move(tmp)) : r;
  }
  // A value from `throw` reaches the handler unchanged, with its own type; a failure of the
  // evaluator arrives as its message string.
  Value error = c.error_thrown ? std::move(c.flow_value) : Value::string(c.error_message);
  // The flow has to be normal again before the handler runs, or its first statement would be taken
  // for a failed one.
  c.flow = Flow::normal;
  c.flow_value = Value();
  c.error_thrown = false;
  if (!t.has_var) return eval(*t.handler, c, out);
  c.frame[t.slot] = std::move(error);
  const Value& h = eval(*t.handler, c, out);
  // The handler's value may be the error variable itself, so it is copied out before the slot is
  // cleared.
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
    // The reference may be another variable's slot or a literal of the program, which must keep
    // its value, so it is copied, not moved.
    c.frame[l.slot] = v;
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
      // Set after `fail`, which resets it to false; eval_try reads it to choose between the thrown
      // value and the message.
      c.error_thrown = true;
      break;
    }
  }
  c.flow_value = std::move(v);
  return unit_value;
}

}  // namespace respondo::script::detail
