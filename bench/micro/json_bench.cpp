// JSON5 read + canonical write, the work of every JSON file answer, in bytes of input per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/micro/documents.hpp"
#include "engine/json/canonical.hpp"
#include "engine/json/json5.hpp"

namespace {

// All four texts are built at the first call, whichever is asked for, and live until the process
// ends, so the returned reference stays valid. Callers fetch it before their timed loop, which
// keeps the building out of the measurement. Only two sizes exist: 1024 falls under the 10000
// limit and gets the small text, 204800 gets the large one.
const std::string& input(bool json5, std::size_t bytes) {
  static const std::string compact_small = respondo::bench::json_document(1024);
  static const std::string compact_large = respondo::bench::json_document(200 * 1024);
  static const std::string json5_small = respondo::bench::json5_document(1024);
  static const std::string json5_large = respondo::bench::json5_document(200 * 1024);
  if (json5) return bytes < 10000 ? json5_small : json5_large;
  return bytes < 10000 ? compact_small : compact_large;
}

// Ends the whole run, so that a document that does not parse cannot show up as a very fast result.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The value route: parse into a value, then write it (what a file answer did first).
void read_write(benchmark::State& state, bool json5) {
  const std::string& text = input(json5, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = respondo::json::parse_json5(text);
    if (!value) fail(value.error());
    std::string out = respondo::json::write_canonical(*value);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the real text length, not the argument, because the generated document runs past the
  // size asked for.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The direct route: JSON5 text to canonical text without building a value.
void to_canonical(benchmark::State& state, bool json5) {
  const std::string& text = input(json5, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = respondo::json::json5_to_canonical(text);
    if (!out) fail(out.error());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The parsing half of the value route, on compact input. The value is destroyed at the end of each
// pass, so freeing it is part of the measured time.
void read_only(benchmark::State& state) {
  const std::string& text = input(false, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = respondo::json::parse_json5(text);
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The writing half: the text is parsed once before the loop, so only write_canonical and the
// freeing of its result are timed.
void write_only(benchmark::State& state) {
  const std::string& text = input(false, static_cast<std::size_t>(state.range(0)));
  const auto value = respondo::json::parse_json5(text);
  if (!value) fail(value.error());
  for (auto _ : state) {
    std::string out = respondo::json::write_canonical(*value);
    benchmark::DoNotOptimize(out.data());
  }
  // Input bytes rather than output bytes, so the rate compares directly with those of read_only
  // and read_write.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The registration macro takes a function of the state alone, so these wrappers fix the layout
// flag and give each case its name.
void BM_Json5ReadWrite(benchmark::State& s) {
  read_write(s, false);
}
void BM_Json5ReadWritePretty(benchmark::State& s) {
  read_write(s, true);
}
void BM_Json5ToCanonical(benchmark::State& s) {
  to_canonical(s, false);
}
void BM_Json5ToCanonicalPretty(benchmark::State& s) {
  to_canonical(s, true);
}

// A document already in canonical form, as the load benchmark's data files are.
void BM_Json5ToCanonicalSorted(benchmark::State& state) {
  // Parsing and writing once before the loop yields the canonical text that is then the input.
  const auto value = respondo::json::parse_json5(respondo::bench::json_document(200 * 1024));
  if (!value) fail(value.error());
  const std::string text = respondo::json::write_canonical(*value);
  for (auto _ : state) {
    auto out = respondo::json::json5_to_canonical(text);
    if (!out) fail(out.error());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Arguments: input size in bytes; the names end in /1024 and /204800.
BENCHMARK(BM_Json5ReadWrite)->Arg(1024)->Arg(200 * 1024);
BENCHMARK(BM_Json5ReadWritePretty)->Arg(1024)->Arg(200 * 1024);
BENCHMARK(BM_Json5ToCanonical)->Arg(1024)->Arg(200 * 1024);
BENCHMARK(BM_Json5ToCanonicalPretty)->Arg(1024)->Arg(200 * 1024);
// No size argument: the function builds its one 200 KB document itself.
BENCHMARK(BM_Json5ToCanonicalSorted);
// Name() replaces the function's own name in the report.
BENCHMARK(read_only)->Name("BM_Json5ReadOnly")->Arg(200 * 1024);
BENCHMARK(write_only)->Name("BM_CanonicalWriteOnly")->Arg(200 * 1024);

}  // namespace
