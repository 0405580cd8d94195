// CSV text to the records document {"records":[{column: field, ...}, ...]}, written compactly.
//
// The first row names the columns; every later row must have as many fields. Fields are not
// trimmed and stay strings; keys are in byte order and of repeated column names the later column
// wins. Blank lines give no row; a leading UTF-8 byte order mark is skipped; lines may end in
// LF, CRLF or CR. Empty input, or only the column names, gives {"records":[]}.
#pragma once

#include <string>
#include <string_view>

namespace respondo::json {

enum class CsvFailure { headers, records, convert };

struct CsvResult {
  bool ok = false;
  std::string json;      // the document, when ok
  CsvFailure failure{};  // what failed, when not ok
  std::string message;   // the reader's or writer's description, saying where; also filled for
                         // headers, although the caller's text for that case leaves it out
};

CsvResult csv_to_records_json(std::string_view text);

}  // namespace respondo::json
