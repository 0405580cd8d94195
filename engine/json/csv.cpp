// libcsv does the quoting; we count fields, track lines for messages, and write the records
// document directly as canonical JSON (no intermediate JSON value).
#include "engine/json/csv.hpp"

#include <csv.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <vector>

#include "engine/json/canonical.hpp"
#include "engine/json/json_out.hpp"
#include "engine/lib/utf8.hpp"

namespace respondo::json {

namespace {

std::size_t count_chars(const char* begin, const char* end) {
  std::size_t n = 0;
  while (begin < end) {
    const std::size_t len = utf8_sequence_length(begin, end);
    begin += len ? len : 1;
    ++n;
  }
  return n;
}

struct Conversion {
  // the current row's fields, back to back, with their end offsets
  std::string row;
  std::vector<std::size_t> field_ends;

  bool have_header = false;
  std::size_t columns = 0;
  std::vector<std::size_t> order;      // column index per output key, keys in byte order
  std::vector<std::string> key_texts;  // "\"name\":" per output key

  detail::JsonOut out;
  std::size_t records = 0;

  std::size_t line = 1;      // line of the chunk being fed
  std::size_t row_line = 1;  // line where the current row began
  bool row_open = false;

  bool failed = false;
  CsvFailure failure{};
  std::string message;

  std::string_view field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : field_ends[i - 1];
    return std::string_view(row).substr(begin, field_ends[i] - begin);
  }

  void fail(CsvFailure kind, std::string text) {
    failed = true;
    failure = kind;
    message = std::move(text);
  }

  void take_header() {
    columns = field_ends.size();
    order.resize(columns);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return field(a) < field(b); });
    // Of equal names the later column wins: keep the last of each run.
    std::vector<std::size_t> unique;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && field(order[i]) == field(order[i + 1])) continue;
      unique.push_back(order[i]);
    }
    order = std::move(unique);
    for (const std::size_t column : order) {
      std::string key;
      append_json_string(key, field(column));
      key += ':';
      key_texts.push_back(std::move(key));
    }
    have_header = true;
  }

  void end_row() {
    row_open = false;
    if (failed) return;
    if (!have_header) {
      take_header();
    } else if (field_ends.size() != columns) {
      fail(CsvFailure::records,
           "record " + std::to_string(records + 1) + " (line " + std::to_string(row_line) +
               ") has " + std::to_string(field_ends.size()) +
               (field_ends.size() == 1 ? " field, expected " : " fields, expected ") +
               std::to_string(columns));
    } else {
      if (records) out.put(',');
      out.put('{');
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k) out.put(',');
        out.append(key_texts[k]);
        out.string(field(order[k]));
      }
      out.put('}');
      ++records;
    }
    row.clear();
    field_ends.clear();
  }
};

extern "C" void on_field(void* data, std::size_t size, void* state) {
  auto& c = *static_cast<Conversion*>(state);
  if (c.failed) return;
  if (data && size) c.row.append(static_cast<const char*>(data), size);
  c.field_ends.push_back(c.row.size());
}

extern "C" void on_row(int, void* state) {
  static_cast<Conversion*>(state)->end_row();
}

// libcsv trims spaces and tabs around unquoted fields unless told that nothing is a space.
extern "C" int no_space(unsigned char) {
  return 0;
}

struct CsvReader {
  csv_parser p;
  bool ready = false;
  CsvReader() { ready = csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) == 0; }
  ~CsvReader() {
    if (ready) csv_free(&p);
  }
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
};

CsvResult convert(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  CsvReader parser;
  if (!parser.ready) return {false, {}, CsvFailure::headers, "cannot set up the csv reader"};
  csv_set_space_func(&parser.p, no_space);

  Conversion c;
  c.out.reserve(text.size() + text.size() / 2 + 16);
  c.out.append("{\"records\":[");

  // Fed one physical line at a time, so that every row end and every error has its line.
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && !c.failed) {
    const char* e = p;
    while (e < end && *e != '\n' && *e != '\r') ++e;
    const bool blank = e == p;
    if (e < end) e += (*e == '\r' && e + 1 < end && e[1] == '\n') ? 2 : 1;
    if (!c.row_open && !blank) {
      c.row_line = c.line;
      c.row_open = true;
    }
    const auto size = static_cast<std::size_t>(e - p);
    const std::size_t used = csv_parse(&parser.p, p, size, on_field, on_row, &c);
    if (used != size && !c.failed) {
      c.fail(c.have_header ? CsvFailure::records : CsvFailure::headers,
             "line " + std::to_string(c.line) + ", column " +
                 std::to_string(count_chars(p, p + used) + 1) + ": " +
                 csv_strerror(csv_error(&parser.p)));
    }
    ++c.line;
    p = e;
  }
  if (!c.failed && csv_fini(&parser.p, on_field, on_row, &c) != 0 && !c.failed) {
    c.fail(c.have_header ? CsvFailure::records : CsvFailure::headers,
           "line " + std::to_string(c.row_line) + ": quoted field not closed at the end of data (" +
               csv_strerror(csv_error(&parser.p)) + ")");
  }
  if (c.failed) return {false, {}, c.failure, std::move(c.message)};

  // The writer would have to replace bytes that are not UTF-8: refuse rather than alter data.
  if (const std::size_t valid = valid_utf8_prefix(text); valid != text.size()) {
    std::size_t line = 1;
    const char* line_start = text.data();
    for (const char* q = text.data(); q < text.data() + valid; ++q) {
      if (*q == '\n' || (*q == '\r' && (q + 1 == end || q[1] != '\n'))) {
        ++line;
        line_start = q + 1;
      }
    }
    return {false,
            {},
            CsvFailure::convert,
            "invalid UTF-8 at line " + std::to_string(line) + ", column " +
                std::to_string(count_chars(line_start, text.data() + valid) + 1)};
  }
  c.out.append("]}");
  return {true, std::move(c.out).take(), {}, {}};
}

}  // namespace

CsvResult csv_to_records_json(std::string_view text) {
  try {
    return convert(text);
  } catch (const std::exception& e) {
    return {false, {}, CsvFailure::convert, e.what()};
  }
}

}  // namespace respondo::json
