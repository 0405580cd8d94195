// Bytes as a CSV data file. A conversion that succeeds gives the canonical records document:
// {"records": [...]} with one object of strings per row, all with the same keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/json/canonical.hpp"
#include "engine/json/csv.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = respondo::json::csv_to_records_json(text);
  if (!result.ok) {
    FUZZ_CHECK(result.failure == respondo::json::CsvFailure::headers || !result.message.empty(),
               "a failed row or conversion without a description");
    return 0;
  }
  const auto doc = nlohmann::json::parse(result.json, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!doc.is_discarded(), "the records document is not JSON", result.json);
  FUZZ_CHECK(respondo::json::write_canonical(doc) == result.json, "the document is not canonical",
             result.json);
  FUZZ_CHECK(
      doc.is_object() && doc.size() == 1 && doc.contains("records") && doc["records"].is_array(),
      "not a records document", result.json);
  const auto& records = doc["records"];
  for (const auto& row : records) {
    FUZZ_CHECK(row.is_object(), "a record that is not an object", result.json);
    FUZZ_CHECK(row.size() == records.front().size(), "records with different numbers of keys",
               result.json);
    for (const auto& [key, field] : row.items()) {
      FUZZ_CHECK(field.is_string(), "a field that is not a string", result.json);
      FUZZ_CHECK(records.front().contains(key), "records with different keys", result.json);
    }
  }
  // Every record comes from at least one byte of the text after the column names.
  FUZZ_CHECK(records.size() <= size, "more records than bytes", result.json);
  return 0;
}
