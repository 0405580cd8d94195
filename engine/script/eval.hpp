// The evaluator's pieces, one function per node kind, shared by its files: interpreter.cpp (the
// dispatch and `evaluate`), eval_expressions.cpp, eval_statements.cpp and eval_places.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "engine/script/interpreter.hpp"
#include "engine/script/text.hpp"
#include "engine/script/value_ops.hpp"

namespace respondo::script::detail {

// Internal to the engine: calls between the evaluator's files stay direct calls when the engine
// is linked into a shared object.
#pragma GCC visibility push(hidden)

inline std::string quoted_type(const Value& v) {
  return ticked(v.type_name());
}

// `r`, moved out of the scratch `tmp` when it is `tmp`, copied otherwise.
inline Value take(const Value& r, Value& tmp) {
  if (&r == &tmp) return std::move(tmp);
  return r;
}

// Moves `r` into `out` when it is the scratch `tmp`, copies it otherwise.
inline const Value& keep(const Value& r, Value& tmp, Value& out) {
  if (&r == &tmp) {
    out = std::move(tmp);
  } else {
    out = r;
  }
  return out;
}

inline bool need_bool(const Value& v, Ctx& c, Pos p, const char* what) {
  if (v.type() == Type::boolean) return true;
  c.fail(p, std::string(what) + " must be a `bool`, not " + quoted_type(v));
  return false;
}

// The position `index` (negative: from the end) names in `size` elements, or -1.
inline std::int64_t element_index(std::int64_t index, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  if (index < 0) index += n;
  if (index < 0 || index >= n) return -1;
  return index;
}

inline std::string out_of_range(std::int64_t index, std::size_t size, const char* what,
                                const char* things) {
  return "index " + std::to_string(index) + " is out of range: the " + what + " has " +
         std::to_string(size) + " " + things;
}

// Expressions (eval_expressions.cpp).
const Value& eval_template(const TemplateString& t, Ctx& c, Value& out);
const Value& eval_array(const ArrayLiteral& a, Ctx& c, Value& out);
const Value& eval_map(const MapLiteral& m, Ctx& c, Value& out);
const Value& eval_unary(const Unary& u, Ctx& c, Value& out);
const Value& eval_range(const Range& r, Ctx& c, Value& out);
const Value& eval_chain(const Chain& ch, Ctx& c, Value& out);
const Value& eval_power(const Binary& b, Ctx& c, Value& out);
const Value& eval_path(const Path& p, Ctx& c, Value& out);
const Value& eval_call(const Call& call, Ctx& c, Value& out);
const Value& eval_is_def_var(const IsDefVar& d, Ctx& c);

// The two bounds of a range, checked to be integers.
bool range_bounds(const Range& r, Ctx& c, std::int64_t& low, std::int64_t& high);

// Elements of a range: [low, end) with `end` exclusive, computed without overflow.
inline bool range_span(const Range& r, std::int64_t low, std::int64_t high, __int128& end) {
  end = static_cast<__int128>(high) + (r.inclusive ? 1 : 0);
  return end > low;
}

// Statements and control flow (eval_statements.cpp).
const Value& eval_if(const IfChain& i, Ctx& c, Value& out);
const Value& eval_switch(const Switch& s, Ctx& c, Value& out);
const Value& eval_block(const Block& b, Ctx& c, Value& out);
const Value& eval_while(const While& w, Ctx& c, Value& out);
const Value& eval_loop(const Loop& l, Ctx& c, Value& out);
const Value& eval_for(const For& f, Ctx& c, Value& out);
const Value& eval_try(const Try& t, Ctx& c, Value& out);
const Value& eval_let(const Let& l, Ctx& c);
const Value& eval_jump(const Jump& j, Ctx& c);

// Assignment (eval_places.cpp).
const Value& eval_assign(const Assign& a, Ctx& c);

#pragma GCC visibility pop

}  // namespace respondo::script::detail
