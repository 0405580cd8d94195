// Bytes as a form body. The first byte picks the content type (urlencoded, or multipart with
// one of a few boundaries). Whatever the bytes, the reader answers an object or an error with a
// message, and the object writes as JSON (every name and text is UTF-8).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/form_body.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* types[] = {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b",
                         "multipart/form-data; boundary=\"--x y\"",
                         "multipart/form-data; charset=utf-8; boundary=--"};
  const std::string type = types[data[0] % std::size(types)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto form = respondo::read_form_body(type, body);
  if (!form) {
    FUZZ_CHECK(!form.error().empty(), "an error without a message", std::string(body));
    return 0;
  }
  FUZZ_CHECK(form->is_object(), "a form that is not an object", form->dump());
  try {
    (void)form->dump();  // the strict writer throws on text that is not UTF-8
  } catch (const nlohmann::json::exception& e) {
    respondo::fuzz::fail("text that is not UTF-8 reached the object", e.what());
  }
  return 0;
}
