/*
 * Checks csv_to_records_json from outside: CSV text goes in, and a CsvResult comes back with
 * either JSON text or a failure kind and a message. One test compares exact output for good input,
 * one compares exact failures for bad input, and the last feeds in random bytes and checks only
 * properties that must hold whatever comes out. The tests look at ok first, because it decides
 * which of the other fields mean something.
 */
#include "engine/json/csv.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace respondo::json {
namespace {

struct CsvCase {
  std::string text;
  std::string json;
};

TEST(Csv, ConvertsRowsToRecords) {
  const CsvCase cases[] = {
      {"id,name\n1,Ann\n", R"({"records":[{"id":"1","name":"Ann"}]})"},
      {"id,name\n1,Ann", R"({"records":[{"id":"1","name":"Ann"}]})"},  // no final line break
      {"id,name\r\n1,Ann\r\n2,Bob\r\n",
       R"({"records":[{"id":"1","name":"Ann"},{"id":"2","name":"Bob"}]})"},
      {"a\r1\r2", R"({"records":[{"a":"1"},{"a":"2"}]})"},  // CR alone ends lines too
      {"a,b\n\"x,y\",\"he said \"\"hi\"\"\"\n",
       R"({"records":[{"a":"x,y","b":"he said \"hi\""}]})"},
      {"a,b\n\"line1\nline2\",\"crlf\r\nkept\"\n",
       R"({"records":[{"a":"line1\nline2","b":"crlf\r\nkept"}]})"},
      {"a, b\n 1 ,\t2 \n", R"({"records":[{" b":"\t2 ","a":" 1 "}]})"},  // never trimmed
      {"a\n\n1\n\r\n\n2\n\n", R"({"records":[{"a":"1"},{"a":"2"}]})"},   // blank lines give no row
      {"a\n \n", R"({"records":[{"a":" "}]})"},                          // a space is a field
      {"a,b\n,\n\"\",\"\"\n", R"({"records":[{"a":"","b":""},{"a":"","b":""}]})"},
      {"b,B,a,\xC3\xA9\n1,2,3,4\n",
       "{\"records\":[{\"B\":\"2\",\"a\":\"3\",\"b\":\"1\",\"\xC3\xA9\":\"4\"}]}"},
      {"a,b,a\n1,2,3\n", R"({"records":[{"a":"3","b":"2"}]})"},  // the later column wins
      {"x,\"q\"\"k\"\n\"\t\x01\\\",/\n", R"({"records":[{"q\"k":"/","x":"\t\u0001\\"}]})"},
      {"\xEF\xBB\xBFid\n1\n", R"({"records":[{"id":"1"}]})"},  // byte order mark skipped
      {"a,b\n", R"({"records":[]})"},
      {"a,b", R"({"records":[]})"},
      {"", R"({"records":[]})"},
      {"\n\r\n", R"({"records":[]})"},
      {"\xEF\xBB\xBF", R"({"records":[]})"},
  };
  for (const auto& c : cases) {
    const CsvResult got = csv_to_records_json(c.text);
    ASSERT_TRUE(got.ok) << testing::PrintToString(c.text) << " -> " << got.message;
    EXPECT_EQ(got.json, c.json) << testing::PrintToString(c.text);
    // Parsing and dumping again sorts the keys and drops optional spaces and escapes, so equality
    // shows the text was in that form already. The header b,B,a, for example, has to come out in
    // byte order as B, a, b.
    EXPECT_EQ(got.json, nlohmann::json::parse(got.json).dump());  // canonical form
  }
}

struct CsvErrorCase {
  std::string text;
  CsvFailure failure;
  std::string message;
};

TEST(Csv, ReportsTheFirstBadRowAndWhereItIs) {
  const std::string strict = "error parsing data while strict checking enabled";
  const CsvErrorCase cases[] = {
      {"a,b\n1,2\n3,4,5\n6\n", CsvFailure::records, "record 2 (line 3) has 3 fields, expected 2"},
      {"a,b\n\n1\n", CsvFailure::records, "record 1 (line 3) has 1 field, expected 2"},
      {"a,b\r\n1,2,\r\n", CsvFailure::records, "record 1 (line 2) has 3 fields, expected 2"},
      {"a,b\n\"x\ny\"\n", CsvFailure::records, "record 1 (line 2) has 1 field, expected 2"},
      {"a,b\n1,2\n\"x\"y,2\n", CsvFailure::records, "line 3, column 4: " + strict},
      {"a,b\n1,x\"y\n", CsvFailure::records, "line 2, column 4: " + strict},
      {"a,b\n1,\"open\n2,3\n", CsvFailure::records,
       "line 2: quoted field not closed at the end of data (" + strict + ")"},
      {"\"a\"x,b\n1,2\n", CsvFailure::headers, "line 1, column 4: " + strict},
      {"\"a,b\n1,2\n", CsvFailure::headers,
       "line 1: quoted field not closed at the end of data (" + strict + ")"},
      {"a\n\xC3\xA9\xFF\n", CsvFailure::convert, "invalid UTF-8 at line 2, column 2"},
  };
  for (const auto& c : cases) {
    const CsvResult got = csv_to_records_json(c.text);
    ASSERT_FALSE(got.ok) << testing::PrintToString(c.text) << " -> " << got.json;
    EXPECT_EQ(got.failure, c.failure) << testing::PrintToString(c.text);
    EXPECT_EQ(got.message, c.message) << testing::PrintToString(c.text);
  }
}

TEST(Csv, RandomTextNeverCrashesAndGivesRecordsOfTheHeaderWidth) {
  std::mt19937_64 rng(5);
  // The two bytes of \xC3\xA9 are drawn singly, so broken UTF-8 turns up along with stray quotes
  // and mixed line ends. The fixed seed makes a failing text come back on the next run.
  const std::string alphabet = "a,,\"\n\r \xC3\xA9";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 40); n > 0; --n)
      text += alphabet[rng() % alphabet.size()];
    const CsvResult got = csv_to_records_json(text);
    if (!got.ok) {
      EXPECT_FALSE(got.message.empty()) << testing::PrintToString(text);
      continue;
    }
    const auto document = nlohmann::json::parse(got.json);
    EXPECT_EQ(document.dump(), got.json);
    // 0 means no record has been seen yet. The first record sets the width for the rest; it is the
    // number of distinct column names, so the header a,b,a gives 2, not 3.
    std::size_t width = 0;
    for (const auto& record : document["records"]) {
      if (width == 0) width = record.size();
      EXPECT_EQ(record.size(), width) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace respondo::json
