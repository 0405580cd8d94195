// Bytes as JSON5 text. What the reader accepts, the canonical writer writes, and reading that
// again gives the same value (non-finite numbers become null). The one-pass converter gives the
// same text and the same errors, the writer matches nlohmann's dump(), and every text that
// nlohmann's strict JSON reader accepts reads as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/json/canonical.hpp"
#include "engine/json/json5.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using nlohmann::json;

// JSON has no NaN or infinities: the writer prints them as null.
json finite_only(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(finite_only(item));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) out[key] = finite_only(item);
    return out;
  }
  return value;
}

std::size_t depth(const json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

std::string show(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = respondo::json::parse_json5(text);
  auto direct = respondo::json::json5_to_canonical(text);

  if (parsed.ok() != direct.ok()) {
    respondo::fuzz::fail(
        "parse_json5 and json5_to_canonical disagree on validity",
        parsed ? "json5_to_canonical: " + direct.error() : "parse_json5: " + parsed.error());
  }
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == direct.error(), "the two readers give different errors",
               parsed.error() + "\n" + direct.error());
    FUZZ_CHECK(parsed.error().starts_with("line "), "an error that does not say where",
               parsed.error());
  }

  if (parsed) {
    const std::string canonical = respondo::json::write_canonical(*parsed);
    FUZZ_CHECK(canonical == *direct, "json5_to_canonical differs from write_canonical(parse_json5)",
               canonical + "\n" + *direct);
    FUZZ_CHECK(canonical == respondo::fuzz::js_exponents(show(*parsed)),
               "write_canonical differs from nlohmann's dump", canonical + "\n" + show(*parsed));
    auto again = respondo::json::parse_json5(canonical);
    FUZZ_CHECK(again.ok(), "the canonical text does not read back", canonical);
    FUZZ_CHECK(*again == finite_only(*parsed), "the canonical text reads back as another value",
               canonical + "\n" + show(*again));
    FUZZ_CHECK(respondo::json::write_canonical(*again) == canonical, "writing is not stable",
               canonical);
    // the canonical text is canonical to the converter too, and handed back as it is
    auto same = respondo::json::json5_to_canonical(canonical);
    FUZZ_CHECK(same.ok() && *same == canonical, "the canonical text converts to another text",
               canonical + "\n" + (same ? *same : same.error()));
  }

  // Strict JSON is JSON5: whatever nlohmann reads, the JSON5 reader reads alike. (nlohmann
  // takes a NUL byte for the end of the text, so those texts are left out.)
  if (text.find('\0') != std::string_view::npos) return 0;
  const json strict = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!strict.is_discarded() && depth(strict) <= respondo::json::kMaxJson5Depth) {
    if (!parsed) respondo::fuzz::fail("strict JSON rejected", parsed.error());
    FUZZ_CHECK(finite_only(*parsed) == finite_only(strict), "strict JSON read as another value",
               show(*parsed) + "\n" + show(strict));
  }
  return 0;
}
