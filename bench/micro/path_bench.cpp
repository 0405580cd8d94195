// Per-request path work: target to URL path, rule lookup among 10 or 10,000 rules, the request
// log message, and the whole file answer of a path rule (read, parse, write, headers).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/micro/documents.hpp"
#include "engine/core/config.hpp"
#include "engine/core/conversion_memo.hpp"
#include "engine/core/file_response.hpp"
#include "engine/core/request_log.hpp"
#include "engine/core/server.hpp"
#include "engine/core/sources/path_templates.hpp"

namespace {

std::string rule_name(long i) {
  std::string n = std::to_string(i);
  return "/r" + std::string(5 - n.size(), '0') + n;
}

void BM_NormalizeUriPath(benchmark::State& state) {
  const std::string target = "/api/v1/users/42/?fields=name,email&page=2";
  for (auto _ : state) {
    std::string path = respondo::normalize_uri_path(respondo::target_path(target));
    benchmark::DoNotOptimize(path.data());
  }
}
BENCHMARK(BM_NormalizeUriPath);

// Arguments: the number of rules; the lookup hits the middle one.
void BM_PathLookup(benchmark::State& state) {
  respondo::PathMap paths;
  for (long i = 0; i < state.range(0); ++i) {
    respondo::PathConfig rule;
    rule.src = "data/small.json";
    paths.emplace(rule_name(i), rule);
  }
  const std::string wanted = rule_name(state.range(0) / 2);
  for (auto _ : state) {
    auto it = paths.find(respondo::normalize_uri_path(wanted));
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_PathLookup)->Arg(10)->Arg(10000);

// Arguments: the number of templates, half with a capture in front; the match finds the middle
// one and decodes its capture.
void BM_TemplateMatch(benchmark::State& state) {
  respondo::PathTemplates templates;
  for (long i = 0; i < state.range(0); ++i) {
    templates.add(i % 2 ? "/{tenant}" + rule_name(i) + "/{id}" : rule_name(i) + "/{id}");
  }
  const std::string wanted = rule_name(state.range(0) / 2) + "/42";
  for (auto _ : state) {
    auto match = templates.match(respondo::normalize_uri_path(wanted));
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_TemplateMatch)->Arg(10)->Arg(10000);

void BM_RequestLogMessage(benchmark::State& state) {
  respondo::http::Request head;
  head.method = "GET";
  head.version = "HTTP/1.1";
  head.target = "/small";
  head.headers = {{"host", "127.0.0.1:3001"}, {"user-agent", "bench"}, {"accept", "*/*"}};
  for (auto _ : state) {
    auto message = respondo::request_log_message("/small", head, nullptr, false, false, 1700000000);
    benchmark::DoNotOptimize(message.data());
  }
}
BENCHMARK(BM_RequestLogMessage);

// A path rule's file answer, file read included (from the page cache), in bytes per second.
// `memo`: how conversions are kept between requests.
enum class Memo { first, none, kept };

void file_answer(benchmark::State& state, Memo memo) {
  char dir[] = "/tmp/respondo-micro-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  const std::string file = std::string(dir) + "/doc.json";
  const std::string text = respondo::bench::json_document(static_cast<std::size_t>(state.range(0)));
  std::ofstream(file) << text;
  respondo::PathConfig rule;
  rule.src = file;
  respondo::ConversionMemo kept;
  for (auto _ : state) {
    // first: the memo is empty at every request, so each one converts and keeps its result.
    if (memo == Memo::first) kept.clear();
    auto response =
        respondo::file_response(file, &rule, nullptr, memo == Memo::none ? nullptr : &kept);
    if (!response || response->status != 200) std::abort();
    benchmark::DoNotOptimize(response->body_view().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  ::unlink(file.c_str());
  ::rmdir(dir);
}

void BM_FileResponse(benchmark::State& state) {
  file_answer(state, Memo::first);
}
void BM_FileResponseNoMemo(benchmark::State& state) {
  file_answer(state, Memo::none);
}
void BM_FileResponseKept(benchmark::State& state) {
  file_answer(state, Memo::kept);
}
BENCHMARK(BM_FileResponse)->Arg(1024)->Arg(200 * 1024);
BENCHMARK(BM_FileResponseNoMemo)->Arg(1024)->Arg(200 * 1024);
BENCHMARK(BM_FileResponseKept)->Arg(1024)->Arg(200 * 1024);

// The memo's lookup of a kept 1 KB conversion (the lock, the age list, the comparison) from one
// thread and from four at once, as the engine's workers share it.
void BM_MemoLookup(benchmark::State& state) {
  static const std::string text = respondo::bench::json_document(1024);
  static respondo::ConversionMemo memo;
  static const bool kept = [] {
    respondo::FileBytes bytes;
    bytes.data = std::make_unique<char[]>(text.size());
    std::memcpy(bytes.data.get(), text.data(), text.size());
    bytes.size = bytes.capacity = text.size();
    memo.keep("doc.json", std::move(bytes), respondo::MemoEntry::Kind::output_is_input);
    return true;
  }();
  (void)kept;
  const std::string key = "doc.json";
  for (auto _ : state) {
    auto entry = memo.find(key, text);
    if (!entry) std::abort();
    benchmark::DoNotOptimize(entry.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoLookup)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
