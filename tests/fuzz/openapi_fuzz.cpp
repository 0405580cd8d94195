// Bytes as an API description's text (YAML or JSON). Whatever it holds, reading it ends with a
// value or a message that says where; the value, taken as a schema, checks itself and the
// values made from it without a crash or a hang, and a made-up value is the same every time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/openapi/answer.hpp"
#include "engine/openapi/document.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = respondo::openapi::parse_document("fuzz.yaml", text);
  if (!doc) {
    if (!doc.error().starts_with("fuzz.yaml")) {
      respondo::fuzz::fail("a fault that does not name the file", doc.error());
    }
    return 0;
  }
  respondo::openapi::Description d;
  d.doc = std::move(doc->value);
  for (const bool openapi30 : {true, false}) {
    d.validator = std::make_unique<respondo::jsonschema::Validator>(
        d.doc, respondo::jsonschema::Options{.openapi30 = openapi30});
    (void)d.validator->validate(d.doc, d.doc);
    const auto made = respondo::openapi::generate_value(d, d.doc, 7);
    if (made != respondo::openapi::generate_value(d, d.doc, 7)) {
      respondo::fuzz::fail("the same seed made two values", made.dump());
    }
    (void)d.validator->validate(d.doc, made);
  }
  return 0;
}
