// CSV text to the records document, in bytes of CSV per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/micro/documents.hpp"
#include "engine/json/csv.hpp"

namespace {

void BM_CsvToRecords(benchmark::State& state) {
  const std::string text = respondo::bench::csv_document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto converted = respondo::json::csv_to_records_json(text);
    if (!converted.ok) {
      std::fprintf(stderr, "%s\n", converted.message.c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(converted.json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// Rows: 50 (the load benchmark's file) and 5,000.
BENCHMARK(BM_CsvToRecords)->Arg(50)->Arg(5000);

}  // namespace
