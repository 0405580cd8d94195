// Deterministic test documents, shaped like the load benchmark's data files.
#pragma once

#include <cstddef>
#include <string>

namespace respondo::bench {

// A JSON object of about `bytes` bytes: a page of person records. Compact, keys unsorted.
std::string json_document(std::size_t bytes);
// The same document indented and with JSON5 comments, as people write data files by hand.
std::string json5_document(std::size_t bytes);
// A CSV text with a header row and `rows` records, some fields quoted.
std::string csv_document(std::size_t rows);

}  // namespace respondo::bench
