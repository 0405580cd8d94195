// One single-pass reader with two sinks: one builds the nlohmann value in place, the other
// writes the canonical text directly. In front of the latter, the common-forms converter
// handles most documents and hands anything else back to the reader. Containers are tracked on
// an explicit stack, so deep nesting costs heap, not call stack, and is capped at
// kMaxJson5Depth. The reader checks the text as UTF-8 up front, so its scanners can trust it.
#include "engine/json/json5.hpp"

#include <string>
#include <vector>

#include "engine/json/json5_parser.hpp"

namespace respondo::json {

namespace {

using Json = nlohmann::json;
using namespace json5_reader;  // NOLINT: the reader and its text outputs

// Builds the nlohmann value in place: every value is written straight into its slot.
class ValueSink {
 public:
  Json root;

  void begin_container(bool object) {
    *slot_ = object ? Json::value_t::object : Json::value_t::array;
    open_.push_back(slot_);
  }
  void end_container(bool) { open_.pop_back(); }
  void element() { slot_ = &open_.back()->get_ref<Json::array_t&>().emplace_back(); }
  void key(std::string_view key, bool) {
    auto& object = open_.back()->get_ref<Json::object_t&>();
    // A repeated key keeps its node and gets the new value. Keys often arrive sorted, so the
    // end hint makes most insertions constant time.
    slot_ = &object.try_emplace(object.end(), std::string(key))->second;
  }
  RawText string_begin() {
    *slot_ = Json::value_t::string;
    return RawText{slot_->get_ref<Json::string_t&>()};
  }
  void string_end() {}
  void plain_string(std::string_view text) {
    *slot_ = Json::value_t::string;
    slot_->get_ref<Json::string_t&>().assign(text);
  }
  template <class Number>
  void number(std::string_view, Number value) {
    *slot_ = value;
  }
  void boolean(bool b) { *slot_ = b; }
  void null() { *slot_ = nullptr; }
  void unsigned_number(std::uint64_t u) { *slot_ = u; }
  void signed_number(std::int64_t i) { *slot_ = i; }
  void double_number(double d) { *slot_ = d; }

 private:
  Json* slot_ = &root;
  std::vector<Json*> open_;
};

// Writes the canonical form while reading. Members are written in document order; an object
// whose keys did not arrive strictly ascending is rearranged when it closes (its members are
// whole texts by then, nested objects already canonical), keeping the last of repeated keys.
// Sorted input, the common case, is never copied twice; unsorted nesting copies each level once.
class CanonicalSink {
 public:
  explicit CanonicalSink(std::size_t expected) : out_(expected) {}

  std::string take() && { return std::move(out_).take(); }

  void begin_container(bool object) {
    out_.put(object ? '{' : '[');
    frames_.push_back({out_.size(), members_.size(), decoded_count_, true, true});
  }
  void end_container(bool object) {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (object) {
      if (members_.size() > f.member_base) members_.back().end = out_.size();
      if (!f.sorted) rearrange(f);
      members_.resize(f.member_base);
      for (; decoded_count_ > f.decoded_base; --decoded_count_) decoded_keys_.pop_back();
    }
    out_.put(object ? '}' : ']');
  }
  void element() {
    Frame& f = frames_.back();
    if (!f.first) out_.put(',');
    f.first = false;
  }
  [[gnu::always_inline]] void key(std::string_view key, bool plain) {
    Frame& f = frames_.back();
    if (!plain) {
      key = decoded_keys_.emplace_back(key);
      ++decoded_count_;
    }
    if (!f.first) {
      members_.back().end = out_.size();
      out_.put(',');
      if (!key_less(members_.back().key, key)) f.sorted = false;
    }
    f.first = false;
    members_.push_back({key, out_.size(), 0});
    if (plain) {
      char* d = out_.claim(key.size() + 3);
      d[0] = '"';
      detail::JsonOut::copy(d + 1, key.data(), key.size());
      d[key.size() + 1] = '"';
      d[key.size() + 2] = ':';
      out_.commit(d + key.size() + 3);
    } else {
      out_.string(key);
      out_.put(':');
    }
  }
  EscapedText string_begin() {
    out_.put('"');
    return EscapedText{out_};
  }
  void string_end() { out_.put('"'); }
  void plain_string(std::string_view text) { out_.quoted(text.data(), text.size()); }
  template <class Number>
  void number(std::string_view written, Number) {
    out_.append(written);
  }
  void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void null() { out_.append("null", 4); }
  void unsigned_number(std::uint64_t u) { out_.integer(u); }
  void signed_number(std::int64_t i) { out_.integer(i); }
  void double_number(double d) { out_.number(d); }

 private:
  struct Frame {
    std::size_t body;          // offset in out_ just after the opening bracket
    std::size_t member_base;   // this object's first entry in members_
    std::size_t decoded_base;  // and in decoded_keys_
    bool first;
    bool sorted;
  };
  void rearrange(const Frame& f) {
    sort_members(out_, f.body, members_.data() + f.member_base, members_.data() + members_.size(),
                 scratch_);
  }

  detail::JsonOut out_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;           // of all open objects, innermost last
  std::deque<std::string> decoded_keys_;  // their keys that are not plain (stable addresses)
  std::size_t decoded_count_ = 0;         // its size, without the deque's arithmetic
  std::vector<char> scratch_;             // members on their way to their place
};

Result<std::string> full_reader_to_canonical(std::string_view text) {
  CanonicalSink sink(text.size() + 16);
  Parser<CanonicalSink> parser(text, sink);
  if (!parser.run()) return parser.failure();
  return std::move(sink).take();
}

}  // namespace

Result<std::string> json5_to_canonical(std::string_view text) {
  try {
    std::string out;
    switch (convert_common_forms(text, out)) {
      case CommonForms::written:
        return out;
      case CommonForms::unchanged:
        return std::string(text);
      case CommonForms::other:
        break;
    }
    return full_reader_to_canonical(text);
  } catch (const std::exception& e) {
    return make_error(std::string("cannot read JSON5: ") + e.what());
  }
}

Result<Value> parse_json5(std::string_view text) {
  try {
    ValueSink sink;
    Parser<ValueSink> parser(text, sink);
    if (!parser.run()) return parser.failure();
    return std::move(sink.root);
  } catch (const std::exception& e) {
    // only allocation failure can get here
    return make_error(std::string("cannot read JSON5: ") + e.what());
  }
}

}  // namespace respondo::json
