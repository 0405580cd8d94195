/*
 * Builds JSON, JSON5 and CSV texts from a fixed-seed generator, so equal size arguments give equal
 * texts in each run. Both JSON forms share one loop that appends person records, with a flag for
 * the layout. Every call starts a fresh generator, so no state passes between calls.
 */
#include "bench/micro/documents.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace respondo::bench {
namespace {

constexpr std::array<const char*, 8> words = {"alpha", "bravo", "charlie", "delta",
                                              "echo",  "golf",  "hotel",   "kilo"};

struct Lcg {
  std::uint32_t s = 12345;
  // Unsigned arithmetic wraps at 2^32, which serves as the modulus.
  std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
  const char* word() { return words[next() % words.size()]; }
};

std::string person(Lcg& r, int id, bool pretty) {
  const std::string nl = pretty ? "\n    " : "";
  const std::string sp = pretty ? " " : "";
  std::string p = "{" + nl;
  // The line break must follow the comment, or the name field would become part of it.
  if (pretty) p += "// one record" + nl;
  p += "\"name\":" + sp + "\"" + r.word() + " " + r.word() + "\"," + nl;
  p += "\"id\":" + sp + std::to_string(id) + "," + nl;
  p += "\"email\":" + sp + "\"" + r.word() + "." + std::to_string(id) + "@example.test\"," + nl;
  p += "\"active\":" + sp + (r.next() % 3 ? "true" : "false") + "," + nl;
  p += "\"score\":" + sp + std::to_string(r.next() % 10000) + "." + std::to_string(r.next() % 100) +
       "," + nl;
  p += "\"tags\":" + sp + "[\"" + r.word() + "\",\"" + r.word() + "\"]," + nl;
  p += "\"address\":" + sp + "{\"zip\":\"" + std::to_string(10000 + id) + "\",\"city\":\"" +
       r.word() + "\",\"street\":\"" + r.word() + " street\"}";
  p += pretty ? ",\n  }" : "}";  // JSON5 allows the trailing comma
  return p;
}

std::string document(std::size_t bytes, bool pretty) {
  Lcg r;
  std::string items;
  int id = 1;
  // Whole records only: the text ends up longer than `bytes` by the rest of the last record and
  // the wrapper. Zero gives an empty list with total 0.
  while (items.size() < bytes) {
    if (!items.empty()) items += pretty ? ",\n  " : ",";
    items += person(r, id++, pretty);
  }
  const std::string nl = pretty ? "\n" : "";
  // id is already one ahead: after three records it is 4, so total is 3.
  return "{" + nl + "\"page\":1,\"total\":" + std::to_string(id - 1) + ",\"items\":[" + nl + "  " +
         items + nl + "]}";
}

}  // namespace

std::string json_document(std::size_t bytes) {
  return document(bytes, false);
}
std::string json5_document(std::size_t bytes) {
  return document(bytes, true);
}

std::string csv_document(std::size_t rows) {
  Lcg r;
  std::string text = "id,name,email,city,score,note\n";
  for (std::size_t i = 1; i <= rows; ++i) {
    // The last field reads as: said "hi", left. Its comma and doubled quotes make the reader take
    // the quoted path.
    text += std::to_string(i) + "," + r.word() + " " + r.word() + "," + r.word() + "." +
            std::to_string(i) + "@example.test," + r.word() + "," + std::to_string(r.next() % 100) +
            ",\"said \"\"hi\"\", left\"\n";
  }
  return text;
}

}  // namespace respondo::bench
