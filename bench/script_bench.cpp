// Cost of one middleware evaluation, as the request path pays it: build the variables, walk
// the compiled tree, read the result.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/core/server_middleware.hpp"
#include "engine/script/script.hpp"

namespace {

using respondo::script::Value;

// A typical middleware: a few lets, a function, body properties, a switch on the path.
constexpr const char* script = R"(
// Answers a few paths from files, one of them by the request body.
let base = "respondo-data";
let version = "v1";
let admins = ["root", "admin"];

fn user_file(dir, name) {
    if name == "" { return (); }
    `${dir}/users/${name}.json`
}

let role = if is_def_var("body") { body.user?.role ?? "guest" } else { "anonymous" };

switch uri_path {
    "/health" => (),
    "/users" | "/users/all" => base + "/users.json",
    "/login" if role in admins => user_file(base, body.user.name),
    "/login" => base + "/login-" + role + ".json",
    _ if uri_path.starts_with("/api/" + version) => base + "/api.json",
    _ => ()
}
)";

// The same data as body_value() builds by hand, here as text for the JSON parser.
const char* body_text =
    R"({"user": {"name": "alice", "role": "admin", "id": 42}, "remember": true})";

// Compiles at the first call and hands out the same program afterwards. Initialisation of a local
// static is thread-safe, so the eight-thread run compiles once too. A script that does not compile
// ends the process.
const std::shared_ptr<const respondo::script::Program>& program() {
  static const auto compiled = [] {
    auto p = respondo::script::compile(script, "bench.mws");
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().c_str());
      std::abort();
    }
    return *p;
  }();
  return compiled;
}

const Value& body_value() {
  static const Value body = [] {
    respondo::script::Map user;
    user["name"] = Value::string("alice");
    user["role"] = Value::string("admin");
    user["id"] = Value::integer(42);
    respondo::script::Map body;
    body["user"] = Value::map(std::move(user));
    body["remember"] = Value::boolean(true);
    return Value::map(std::move(body));
  }();
  return body;
}

// The variables are built inside the loop on purpose: evaluate takes the list by move, so each
// pass needs a new one, as each request would.
void evaluate_script(benchmark::State& state, const char* uri_path, bool with_body) {
  const auto& p = program();
  for (auto _ : state) {
    std::vector<std::pair<std::string, Value>> variables;
    variables.reserve(2);
    variables.emplace_back("uri_path", Value::string(uri_path));
    // Without this variable the script's is_def_var("body") is false and the role becomes
    // "anonymous".
    if (with_body) variables.emplace_back("body", body_value());
    auto result = respondo::script::evaluate(*p, std::move(variables));
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}

// The longest route: the body gives role "admin", which is in admins, so the guarded "/login" arm
// calls user_file and yields respondo-data/users/alice.json.
void BM_ScriptLoginWithBody(benchmark::State& state) {
  evaluate_script(state, "/login", true);
}
// Matches the second arm by its alternative and yields respondo-data/users.json, without a body.
void BM_ScriptUsers(benchmark::State& state) {
  evaluate_script(state, "/users/all", false);
}
// Tries every arm: "/api/v2/items" does not start with "/api/v1", so the last arm answers ().
void BM_ScriptNoMatch(benchmark::State& state) {
  evaluate_script(state, "/api/v2/items", true);
}
BENCHMARK(BM_ScriptLoginWithBody);
// Eight threads share one compiled program and one body value; wall-clock time shows what the
// sharing costs.
BENCHMARK(BM_ScriptLoginWithBody)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScriptUsers);
BENCHMARK(BM_ScriptNoMatch);

// Through Middleware::evaluate: includes turning the parsed JSON body into script values.
void BM_MiddlewareLogin(benchmark::State& state) {
  // A writable array, because mkstemps puts the chosen name into it. The 4 below is the length of
  // the ".mws" suffix after the six X's.
  char path[] = "/tmp/script-bench-XXXXXX.mws";
  const int fd = mkstemps(path, 4);
  if (fd < 0) {
    state.SkipWithError("cannot create the script file");
    return;
  }
  close(fd);
  // The temporary stream closes at the end of this statement, so the script is on disk before it
  // is compiled.
  std::ofstream(path) << script;
  auto middleware = respondo::Middleware::compile(path);
  // Removed before the result is checked, so a failed compile leaves no file behind either.
  std::remove(path);
  if (!middleware) {
    state.SkipWithError(middleware.error().c_str());
    return;
  }
  // Parsed outside the loop: only the conversion to script values is timed, not the JSON parsing.
  const nlohmann::json body = nlohmann::json::parse(body_text);
  const std::string uri_path = "/login";
  for (auto _ : state) {
    auto file = middleware->evaluate(uri_path, &body);
    // Alice is an admin, so a file must be chosen; an error and an empty choice both count as
    // failure.
    if (!file || !file->has_value()) state.SkipWithError("no file chosen");
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_MiddlewareLogin);

// Compiles from the source text on every pass, without the static that program() keeps.
void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto p = respondo::script::compile(script, "bench.mws");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Compile);

}  // namespace

BENCHMARK_MAIN();
