// The interpreter's view of a value's storage: copy-on-write access and the program's literals.
#pragma once

#include <string>

#include "engine/script/script.hpp"

namespace respondo::script::detail {

struct StringRep : Rep {
  StringRep(std::string t, bool is_immortal) : Rep(is_immortal), text(std::move(t)) {}
  std::string text;
};

struct ArrayRep : Rep {
  explicit ArrayRep(Array a, bool is_immortal = false) : Rep(is_immortal), items(std::move(a)) {}
  Array items;
};

struct MapRep : Rep {
  explicit MapRep(Map m, bool is_immortal = false) : Rep(is_immortal), members(std::move(m)) {}
  Map members;
};

std::uint32_t depth_of(const Array& items);
std::uint32_t depth_of(const Map& members);

struct ValueAccess {
  // A value that refers to immortal storage (owned by a program, or static); never reference
  // counted, never changed in place.
  static Value literal(Type type, const Rep* rep) {
    Value v;
    v.type_ = type;
    v.rep_ = const_cast<Rep*>(rep);
    return v;
  }
  static Value literal(const StringRep* rep) { return literal(Type::string, rep); }
  static bool is_immortal(const Value& v) { return v.is_container() && v.rep_->immortal; }
  static bool is_shared(const Value& v) {
    return v.rep_->immortal || v.rep_->refs.load(std::memory_order_acquire) != 1;
  }

  // Storage the caller may change: shared storage is copied first. The caller keeps the depth
  // up to date (`update_depth`) after putting values in.
  static Array& mutable_array(Value& v) {
    if (is_shared(v)) v = Value::array(v.as_array());
    return static_cast<ArrayRep*>(v.rep_)->items;
  }
  static Map& mutable_map(Value& v) {
    if (is_shared(v)) v = Value::map(v.as_map());
    return static_cast<MapRep*>(v.rep_)->members;
  }
  static std::string& mutable_string(Value& v) {
    if (is_shared(v)) v = Value::string(v.as_string());
    return static_cast<StringRep*>(v.rep_)->text;
  }
  // After `child` was put into the container `v` (array or map).
  static void update_depth(Value& v, const Value& child) { raise_depth(v, child.depth() + 1); }
  static void raise_depth(Value& v, std::uint32_t depth) {
    if (depth > v.rep_->depth) v.rep_->depth = depth;
  }
};

}  // namespace respondo::script::detail
