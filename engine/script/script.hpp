// The middleware script language: source text is compiled once into an immutable program, which
// is then evaluated any number of times, from any number of threads at once, each evaluation with
// its own variables. Errors, at compile time and at run time, read
// "{source_name}: line L, position C: {what}".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lib/result.hpp"

namespace respondo::script {

class Value;
using Array = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

enum class Type : std::uint8_t { unit, boolean, integer, floating, character, string, array, map };

namespace detail {

// Shared storage of strings, arrays and maps. The count is atomic because copies of one value may
// live on several threads; literals of a program are immortal and never counted, so evaluations
// running side by side never write to the program.
struct Rep {
  explicit Rep(bool is_immortal) : immortal(is_immortal) {}
  std::atomic<std::size_t> refs{1};
  const bool immortal;
  std::uint32_t depth = 0;  // nesting of arrays and maps below and including this one
};

struct StringRep;
struct ArrayRep;
struct MapRep;
struct ValueAccess;
void destroy(Type type, Rep* rep) noexcept;

}  // namespace detail

// A script value: 16 bytes. Strings, arrays and maps are shared between copies and copied only
// when a shared one is changed, so copying any value is cheap and assignment has value semantics.
class Value {
 public:
  Value() noexcept = default;
  static Value boolean(bool b) noexcept;
  static Value integer(std::int64_t i) noexcept;
  static Value floating(double f) noexcept;
  static Value character(char32_t c) noexcept;
  static Value string(std::string text);
  static Value array(Array items);
  static Value map(Map members);

  Value(const Value& other) noexcept : type_(other.type_), bits_(other.bits_) { retain(); }
  Value(Value&& other) noexcept : type_(other.type_), bits_(other.bits_) {
    other.type_ = Type::unit;
  }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    Value moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Value() { release(); }

  void swap(Value& other) noexcept {
    std::swap(type_, other.type_);
    std::swap(bits_, other.bits_);
  }

  Type type() const { return type_; }
  // The name `type_of` gives: "()", "bool", "i64", "f64", "char", "string", "array", "map".
  std::string_view type_name() const;
  bool is_unit() const { return type_ == Type::unit; }

  // Each requires the matching type.
  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }
  double as_float() const { return f_; }
  char32_t as_char() const { return c_; }
  const std::string& as_string() const;
  const Array& as_array() const;
  const Map& as_map() const;

  // The text form: strings and characters as they are, `()`, `true`, numbers in decimal, floats
  // always with a `.` or an exponent, arrays and maps in literal syntax with strings quoted.
  std::string to_text() const;
  // The literal syntax of the value, strings and characters quoted too.
  std::string to_literal() const;
  // 0 for a scalar, 1 for an array or map of scalars, and so on.
  std::uint32_t depth() const { return is_container() ? rep_->depth : 0; }

  // Script equality: numbers compare numerically (1 == 1.0), other values only equal values of
  // their own type; arrays and maps element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueAccess;

  bool is_container() const { return type_ >= Type::string; }
  void retain() const noexcept {
    if (is_container() && !rep_->immortal) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (is_container() && !rep_->immortal &&
        rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      detail::destroy(type_, rep_);
    }
  }

  Type type_ = Type::unit;
  union {
    std::uint64_t bits_ = 0;
    bool b_;
    std::int64_t i_;
    double f_;
    char32_t c_;
    detail::Rep* rep_;
  };
};

// A compiled script: immutable, shared by any number of concurrent evaluations.
class Program;

// Expressions and blocks nested deeper than this are a compile error.
inline constexpr int max_nesting = 64;

Result<std::shared_ptr<const Program>> compile(std::string_view source, std::string source_name);

struct Limits {
  std::uint64_t max_operations = 1'000'000;  // statements executed plus expressions evaluated
  std::uint32_t max_call_depth = 64;
  std::size_t max_string_bytes = 16 * 1024 * 1024;
  std::size_t max_elements = 1'000'000;  // of one array or map
  // Arrays and maps inside each other; keeps every recursive walk over a value shallow.
  std::uint32_t max_value_depth = 256;
  // Bytes of text and elements one evaluation may create, copy or scan: bounds both the memory
  // and the time of scripts that work on big values with few operations.
  std::uint64_t max_data_bytes = 128 * 1024 * 1024;
};

// A function the host adds for one evaluation, called like a built-in (also as a method on its
// first argument). The script's own functions and the built-ins come first when names clash.
// It gets its arguments evaluated; an error becomes a runtime error at the call. The arguments
// may share storage with the program, so it keeps no copy of them beyond its call.
struct HostFunction {
  std::string_view name;
  std::size_t min_args = 0;
  std::size_t max_args = 0;
  std::function<Result<Value>(std::span<const Value> args)> call;
};

// The value of the script: that of its last statement, of a top-level `return`, or of `exit`.
// `variables` are visible to the script's top level under their names; `functions` may be
// called from anywhere in it.
Result<Value> evaluate(const Program& program, std::vector<std::pair<std::string, Value>> variables,
                       const Limits& limits = {}, std::span<const HostFunction> functions = {});

}  // namespace respondo::script
