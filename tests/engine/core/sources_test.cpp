// Which source claims a request, and the log and wait decisions its answer carries.
#include "engine/core/sources/sources.hpp"

#include <gtest/gtest.h>

namespace respondo {
namespace {

using Log = Answer::Log;

struct Claimed {
  std::size_t source = 0;  // its place in sources::in_order
  Answer answer;
};

// Asks the sources in their fixed order and stops at the first claim, so an earlier source hides
// the later ones. Request, view and context end with this call; the tests read the answer's fields
// and check that a builder is set, but do not run it.
Claimed first_claim(SharedState& shared, const std::string& uri_path,
                    const nlohmann::json* body = nullptr) {
  // Held until the return because the context refers to this state while the sources are asked.
  const auto state = shared.load();
  const http::Request request{"GET", "HTTP/1.1", uri_path, {}, ""};
  const http::RequestView view(request);
  RequestContext context{request, view, shared, *state, uri_path, body};
  for (std::size_t i = 0; i < std::size(sources::in_order); ++i) {
    if (Claim claim = sources::in_order[i]->answer(context)) return {i, std::move(*claim)};
  }
  // ASSERT macros need a function returning void, so the failure is recorded here and an empty
  // Claimed is returned.
  ADD_FAILURE() << "nothing claimed " << uri_path;
  return {};
}

std::shared_ptr<SharedState> shared_with(void (*change)(Config&)) {
  auto state = std::make_shared<AppState>();
  Config& config = state->config;
  config.general.response_wait = 30;
  config.url.data_dir_query_path = "data";
  config.url.paths.emplace();
  (*config.url.paths)["/a"].wait_more = 5;
  (*config.url.paths)["/a"].src = "a.json";
  config.url.paths_patterns.emplace();
  (*config.url.paths_patterns)["/a"]["k"] = {{"b", "b.json"}};
  // Runs after the defaults are set, so a test can override them. As a plain function pointer it
  // accepts lambdas without captures.
  change(config);
  return std::make_shared<SharedState>(std::move(state));
}

TEST(Sources, FirstClaimAndItsDecisions) {
  // collections (5) claims nothing without a running collection: see the end-to-end tests; the
  // OpenAPI description (6) answers between them and the dynamic directory.
  constexpr std::size_t admin = 0, always = 2, data_dir_switch = 3, path_rules = 4, dyn = 7,
                        proxy = 8, not_found = 9;
  const auto with_admin = [](Config& c) { c.general.admin_path = "/__r"; };
  const auto with_proxy = [](Config& c) {
    c.proxy.emplace();
    c.proxy->upstream = "http://127.0.0.1:1";
  };
  const auto plain = [](Config&) {};
  // `/a` has a path rule, `/b` has none. The waits 30 and 5 differ so that a mix-up shows: the
  // rule's extra 5 disappears when `always` claims `/a`, and the admin and data directory answers
  // wait 0. Prefixes end at a segment border, so `/database` and `/__rules` fall through to
  // not_found.
  struct Case {
    void (*change)(Config&);
    const char* uri_path;
    std::size_t source;
    Log log;
    std::uint64_t wait, wait_more;
  } cases[] = {
      {plain, "/a", path_rules, Log::with_body, 30, 5},
      {plain, "/b", not_found, Log::with_body, 30, 0},
      {plain, "/data", data_dir_switch, Log::without_body, 0, 0},
      {plain, "/data/x", data_dir_switch, Log::without_body, 0, 0},
      {plain, "/database", not_found, Log::with_body, 30, 0},
      {[](Config& c) { c.general.dyn_data_dir = "dyn"; }, "/b", dyn, Log::with_body, 30, 0},
      {[](Config& c) { c.general.dyn_data_dir = "dyn"; }, "/a", path_rules, Log::with_body, 30, 5},
      {[](Config& c) { c.general.always = "{}"; }, "/a", always, Log::without_body, 30, 0},
      {[](Config& c) { c.general.always = "{}"; }, "/data", always, Log::without_body, 30, 0},
      {with_admin, "/__r/requests", admin, Log::with_body, 0, 0},
      {with_admin, "/__r", admin, Log::with_body, 0, 0},
      {with_admin, "/__rules", not_found, Log::with_body, 30, 0},
      {with_proxy, "/b", proxy, Log::with_body, 30, 0},
      {with_proxy, "/a", path_rules, Log::with_body, 30, 5},
      // A dynamic directory without the file leaves the name to the upstream.
      {[](Config& c) {
         c.general.dyn_data_dir = "no-such-dir";
         c.proxy.emplace();
       },
       "/b", proxy, Log::with_body, 30, 0},
  };
  for (const auto& c : cases) {
    // Each row needs a state of its own, since claiming `/data/x` changes the shared one.
    auto shared = shared_with(c.change);
    const Claimed claimed = first_claim(*shared, c.uri_path);
    SCOPED_TRACE(c.uri_path);
    EXPECT_EQ(claimed.source, c.source);
    EXPECT_EQ(claimed.answer.log, c.log);
    EXPECT_EQ(claimed.answer.wait, c.wait);
    EXPECT_EQ(claimed.answer.wait_more, c.wait_more);
    EXPECT_TRUE(claimed.answer.build || claimed.answer.async_build);
    EXPECT_STRNE(claimed.answer.origin, "");
  }
}

TEST(Sources, DataDirSwitchLogsWithTheStateItMade) {
  auto shared = shared_with([](Config&) {});
  const Claimed claimed = first_claim(*shared, "/data/new");
  // Loaded again after the claim, because the switch takes effect while the source answers, before
  // any response is built.
  EXPECT_EQ(shared->load()->config.url.data_dir, "new");
  ASSERT_NE(claimed.answer.state, nullptr);
  // Compares addresses, not values: the flag must lie in the state the answer itself holds, which
  // keeps it alive for as long as the answer.
  EXPECT_EQ(claimed.answer.verbose, &claimed.answer.state->config.general.verbose);
  EXPECT_EQ(claimed.answer.text, "new");
}

TEST(Sources, BodyPatternChangesOnlyTheRequestsCopyOfTheRule) {
  auto shared = shared_with([](Config&) {});
  // The value `b` under `k` selects `b.json` from the pattern set up for `/a`.
  const auto matching = nlohmann::json::parse(R"({"k":"b"})");
  const Claimed claimed = first_claim(*shared, "/a", &matching);
  ASSERT_TRUE(claimed.answer.own_rule);
  EXPECT_EQ(claimed.answer.own_rule->src, "b.json");
  // The shared rule must still name `a.json`, or one request's body would change the answers to
  // later requests.
  EXPECT_EQ(shared->load()->config.url.paths->at("/a").src, "a.json");
  EXPECT_FALSE(first_claim(*shared, "/a").answer.own_rule);  // no body, no copy
}

}  // namespace
}  // namespace respondo
