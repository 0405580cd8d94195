// Places, what assignments and push/pop/remove change: a variable, `m.a`, `a[i]`.
#include "engine/script/eval.hpp"

namespace respondo::script::detail {

namespace {

// Carries out assignments and finds the slot they write to. An assignment evaluates its value
// first, then the index keys through `place_keys`, and only then lets `resolve_place` walk from
// the root variable to the slot, so evaluating a key cannot invalidate pointers into containers.
// Compound operators walk twice, to read the old value and to store the new one, unless an append
// in place does the job. Afterwards the depth of the containers on the way is refreshed. A path's
// base must be a variable node, which `place_root` relies on.
const Variable& place_root(const Node& place) {
  if (place.kind == Kind::variable) return static_cast<const Variable&>(place);
  return static_cast<const Variable&>(*static_cast<const Path&>(place).base);
}

// `+=` on a string or array the variable alone holds appends in place, so that building a
// text piece by piece in a loop costs the pieces, not the whole text each time.
bool append_in_place(Value& target, const Value& v, Ctx& c, Pos p) {
  // False means either that appending in place does not apply or that a limit was hit; the caller
  // tells them apart with `c.failed()`.
  if (target.type() == Type::string && !ValueAccess::is_shared(target)) {
    std::string& text = ValueAccess::mutable_string(target);
    const std::size_t before = text.size();
    if (!append_text(text, v, c.limits.max_string_bytes)) {
      // Drops whatever part was appended before the limit, so the variable keeps its old text.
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

}  // namespace

[[gnu::noinline]] const Value& eval_assign(const Assign& a, Ctx& c) {
  Value tmp;
  const Value& r = eval(*a.value, c, tmp);
  if (c.failed()) return unit_value;
  // The value must be held apart from its source: in `a[0] = a` the store changes the very
  // variable `r` may refer to.
  Value v = take(r, tmp);

  std::vector<Value> keys;
  if (!place_keys(*a.target, c, keys)) return unit_value;
  std::vector<Value*> containers;
  if (a.op) {
    // Without `insert`, an absent last map member gives null and no error, and the operator then
    // sees `()` as the left value.
    Value* current = resolve_place(*a.target, c, false, keys, &containers);
    if (c.failed()) return unit_value;
    if (*a.op == BinaryOp::add && current != nullptr && append_in_place(*current, v, c, a.pos)) {
      // For `m.a[i]` the list holds `m` and `m.a`: first `m.a` is updated from the element, then
      // `m` from `m.a`. The other order would pass on a stale depth.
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
  // Checked before the storing walk, so a refusal inserts nothing. A value of depth 2 stored at
  // `m.a[i]`, two steps down, counts as 4.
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

// Collects the values of index steps only, in path order: `m.a[i].b[j]` gives i and j.
// `resolve_place` counts through the list in the same way, so both must skip property steps alike.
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

// Returns the slot a place names, or null. Null comes with an error, except when `insert` is false
// and the last map member is absent.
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
      // Storage shared with other values has to be copied before it may change, so only then is
      // the whole map charged.
      if (ValueAccess::is_shared(*cur) && !c.charge(s.pos, cur->as_map().size() * 64)) {
        return nullptr;
      }
      Map& members = ValueAccess::mutable_map(*cur);
      auto found = members.find(name);
      if (found == members.end()) {
        // Only the last step may create a member: with no `a` in `m`, `m.a.b = 1` fails at the
        // step `.b`.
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
    // Here the step did not fit the value. A map arrives only with a non-string index, so `k` is
    // not null.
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

}  // namespace respondo::script::detail
