/*
 * Turns a JSON value into compact text. Scalars are written at once, while objects and arrays are
 * walked with a stack of frames, each remembering how far its container has been written. The walk
 * keeps pointers and iterators into the value, so the value must not change until it ends.
 */
#include "engine/json/canonical.hpp"

#include <vector>

#include "engine/json/json_out.hpp"

namespace respondo::json {

namespace {

using Json = nlohmann::json;
using detail::JsonOut;

void write_scalar(JsonOut& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return out.append("null", 4);
    case Json::value_t::boolean:
      return v.get_ref<const Json::boolean_t&>() ? out.append("true", 4) : out.append("false", 5);
    case Json::value_t::number_integer:
      return out.integer(v.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_unsigned:
      return out.integer(v.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_float:
      return out.number(v.get_ref<const Json::number_float_t&>());
    case Json::value_t::string:
      return out.string(v.get_ref<const Json::string_t&>());
    default:
      // binary and discarded values never come from our readers; let the library print them
      return out.append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Once opened, a frame has exactly one of `object` and `array` set; the walk tests `object` to
// tell them apart.
struct Frame {
  const Json::object_t* object = nullptr;
  Json::object_t::const_iterator member;
  const Json::array_t* array = nullptr;
  std::size_t index = 0;
  bool first = true;
};

void write_value(JsonOut& out, const Json& value) {
  if (!value.is_object() && !value.is_array()) return write_scalar(out, value);
  // An explicit stack: values built elsewhere may nest deeper than the call stack allows.
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    Frame f;
    if (v.is_object()) {
      f.object = &v.get_ref<const Json::object_t&>();
      // object_t is a std::map, so plain iteration already gives the keys in order.
      f.member = f.object->begin();
      out.put('{');
    } else {
      f.array = &v.get_ref<const Json::array_t&>();
      out.put('[');
    }
    stack.push_back(f);
  };
  open(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Json* child;
    if (f.object) {
      if (f.member == f.object->end()) {
        out.put('}');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.put(',');
      out.string(f.member->first);
      out.put(':');
      child = &f.member->second;
      ++f.member;
    } else {
      if (f.index == f.array->size()) {
        out.put(']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.put(',');
      // The index moves on before the child is opened: for [1,{}] it is 2 when the inner '}' is
      // written, which equals the size, so ']' follows.
      child = &(*f.array)[f.index++];
    }
    // Must precede open(), whose push_back may move the frames; `child` survives because it points
    // into the value.
    f.first = false;
    if (child->is_object() || child->is_array()) {
      open(*child);  // invalidates f
    } else {
      write_scalar(out, *child);
    }
  }
}

}  // namespace

std::string write_canonical(const Json& value) {
  JsonOut out(256);
  write_value(out, value);
  return std::move(out).take();
}

// The text is complete before `out` is touched, so an exception while writing leaves `out` as it
// was.
void append_canonical(std::string& out, const Json& value) {
  out += write_canonical(value);
}

void append_json_string(std::string& out, std::string_view text) {
  // Two more for the quotes: ab becomes 4 bytes, and escapes add to that.
  JsonOut o(text.size() + 2);
  o.string(text);
  out += std::string_view(o.data(), o.size());
}

void append_json_double(std::string& out, double value) {
  JsonOut o;
  o.number(value);
  out += std::string_view(o.data(), o.size());
}

}  // namespace respondo::json
