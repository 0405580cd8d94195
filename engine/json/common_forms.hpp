// The fast path of the JSON5 to canonical conversion. Internal to engine/json.
#pragma once

#include <string>
#include <string_view>

namespace respondo::json::detail {

enum class CommonForms {
  other,      // not done: the full reader starts over and decides what the text means and how
              // its errors read
  written,    // the canonical form is in `out`
  unchanged,  // the text is in canonical form already; `out` is left alone
};

// Converts a document made only of the common forms (JSON, white space and comments, trailing
// commas, identifier and single-quoted keys, single-quoted strings, the JSON escapes).
CommonForms convert_common_forms(std::string_view text, std::string& out);

}  // namespace respondo::json::detail
