// The engine runner against the real engine on 127.0.0.1: first start, restarts, failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/app/engine_runner.hpp"
#include "console/app/tabs/client_tab.hpp"
#include "engine/lib/request_events.hpp"

namespace respondo::console {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Runtime3 {
 public:
  Runtime3() : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime3() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Below the ephemeral range: a port from listen(0) can be taken by another test's outgoing
// connection before the engine binds it.
std::uint16_t free_port() {
  asio::io_context context;
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> below_ephemeral(10000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::uint16_t>(below_ephemeral(random));
    asio::ip::tcp::acceptor probe(context);
    boost::system::error_code error;
    probe.open(asio::ip::tcp::v4(), error);
    if (!error) probe.bind({asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) return port;
  }
  asio::ip::tcp::acceptor probe(context, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Standard error into a file that can be read while the engine still writes to it.
class StderrFile {
 public:
  StderrFile()
      : path_(fs::temp_directory_path() / ("respondesk-stderr-" + std::to_string(::getpid()))) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    fs::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
  int saved_;
};

template <class Check>
bool eventually(Check check, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The engine logger is installed once per process, with the first sink it is given: every
// test shares one run time and one log channel, kept until the process ends.
struct SharedLog {
  Runtime3 runtime;
  std::shared_ptr<LogChannel> channel = std::make_shared<LogChannel>(runtime.context(), 255);
  std::mutex mutex;
  std::vector<std::string> lines;

  SharedLog() {
    asio::co_spawn(
        runtime.context(),
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, line] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
          }
        },
        asio::detached);
  }
  int count(const std::string& part, const std::string& other_part) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& line : lines) {
      n += line.find(part) != std::string::npos && line.find(other_part) != std::string::npos;
    }
    return n;
  }
};

SharedLog& shared_log() {
  static auto* log = new SharedLog();
  return *log;
}

struct Engine {
  asio::io_context& context = shared_log().runtime.context();
  std::shared_ptr<LogChannel> log = shared_log().channel;
  fs::path dir = fs::temp_directory_path() / ("respondesk-runner-" + std::to_string(::getpid()));
  std::uint16_t port = free_port();
  std::shared_ptr<RestartChannel> restarts = std::make_shared<RestartChannel>(context, 1);
  std::optional<RestartSender> sender{std::in_place, restarts};

  Engine() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Engine() {
    sender.reset();
    fs::remove_all(dir);
  }

  std::string config(const std::string& text) {
    const auto path = dir / "c.toml";
    std::ofstream(path) << "[listener]\nip_address = \"127.0.0.1\"\nport = " << port
                        << "\n\n[url.raw_paths]\n\"/\" = { code = 200, text = \"" << text
                        << "\" }\n";
    return path.string();
  }
  bool accepting() {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }
  // Through a real curl. Never while a restart is under way: a child being started holds
  // copies of the process's descriptors, the old listener's among them, for a moment.
  std::string get() {
    return run_command("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/").text;
  }
  int greetings() {
    // The greeting's URL may carry colour codes.
    return shared_log().count("Greetings from Respondo", "127.0.0.1:" + std::to_string(port));
  }
  void request_restart() {
    asio::co_spawn(
        context,
        [this]() -> asio::awaitable<void> {
          co_await restarts->async_send(boost::system::error_code{},
                                        asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
  }
};

TEST(EngineRunner, FirstEngineReportsItsPathsAndServes) {
  Engine engine;
  EngineArgs args;
  args.config_path = engine.config("one");
  auto paths = start_engine_runner(engine.context, args, engine.log, engine.restarts);
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  const Routes routes = paths.get();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].url_path, "/");
  EXPECT_EQ(routes[0].text, "one");
  EXPECT_EQ(engine.get(), "one");
  EXPECT_TRUE(eventually([&] { return engine.greetings() == 1; }));
}

// The Routing page lists a collection's paths with their methods beside the rules.
TEST(EngineRunner, CollectionPathsAreReportedWithTheirMethods) {
  Engine engine;
  const auto seed = (engine.dir / "users.json").string();
  std::ofstream(seed) << "[{\"id\":1}]";
  const std::string path = engine.config("one");
  std::ofstream(path, std::ios::app) << "\n[collections]\n\"users\" = \"" << seed << "\"\n"
                                     << "\"posts\" = { belongs_to = { user = \"users\" } }\n";
  EngineArgs args;
  args.config_path = path;
  auto paths = start_engine_runner(engine.context, args, engine.log, engine.restarts);
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  std::vector<std::string> shown;
  for (const Route& route : paths.get()) {
    shown.push_back(route.url_path + " " + route.method + " " + route.collection + " " +
                    route.src.value_or("-"));
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "/   -",
                       "/posts GET, POST posts -",
                       "/posts/{id} GET, PUT, PATCH, DELETE posts -",
                       "/users GET, POST users " + seed,
                       "/users/{id} GET, PUT, PATCH, DELETE users " + seed,
                       "/users/{id}/posts GET, POST posts -",
                   }));
}

// Every answer reaches the observer as a record: what was asked, what was answered, by what.
TEST(EngineRunner, AnswersAreReportedAsRecords) {
  std::mutex mutex;
  std::vector<RequestRecord> records;
  observe_requests([&](RequestRecord record) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
  });
  Engine engine;
  EngineArgs args;
  args.config_path = engine.config("one");
  auto paths = start_engine_runner(engine.context, args, engine.log, engine.restarts);
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(engine.get(), "one");
  const std::string base = "http://127.0.0.1:" + std::to_string(engine.port);
  run_command(
      "curl -s --max-time 5 -H 'content-type: application/json' --data-binary '{\"a\":1}' " + base +
      "/nope?x=1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return records.size() >= 2;
  }));
  observe_requests(nullptr);
  std::lock_guard lock(mutex);
  const RequestRecord& hit = records[0];
  EXPECT_EQ(hit.method, "GET");
  EXPECT_EQ(hit.target, "/");
  EXPECT_EQ(hit.protocol, "HTTP/1.1");
  EXPECT_EQ(hit.status, 200u);
  EXPECT_EQ(hit.response_body, "one");
  EXPECT_EQ(hit.response_body_size, 3u);
  EXPECT_FALSE(hit.source.empty());
  EXPECT_GT(hit.time_us, 0);
  EXPECT_GE(hit.duration_us, 0);
  const RequestRecord& miss = records[1];
  EXPECT_EQ(miss.method, "POST");
  EXPECT_EQ(miss.target, "/nope?x=1");
  EXPECT_EQ(miss.request_body, "{\"a\":1}");
  EXPECT_EQ(miss.status, 404u);
  EXPECT_EQ(miss.source, "not_found");
  EXPECT_EQ(miss.suggestions, std::vector<std::string>{"/"});
}

TEST(EngineRunner, RestartsReplaceTheEngineOneAfterAnother) {
  Engine engine;
  EngineArgs args;
  args.config_path = engine.config("one");
  auto paths = start_engine_runner(engine.context, args, engine.log, engine.restarts);
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return engine.greetings() == 1; }));
  ASSERT_EQ(engine.get(), "one");
  const int greeted = 1;

  // The new engine reads the file again; its lines reach the same log channel.
  ::testing::internal::CaptureStderr();
  engine.config("two");
  engine.request_restart();
  const bool logged = eventually([&] { return engine.greetings() == greeted + 1; });
  const bool restarted = eventually([&] { return engine.get() == "two"; });

  // Two requests in quick succession: each replaces the engine of its moment.
  engine.config("three");
  engine.request_restart();
  engine.request_restart();
  const bool twice = eventually([&] { return engine.greetings() == greeted + 3; });
  const std::string answer = engine.get();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(restarted) << errors;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(twice);
  EXPECT_EQ(answer, "three");
  // No engine ever met another one's listener.
  EXPECT_EQ(errors, "");
}

// The states the window shows, in order, as the runner reports them.
struct Reports {
  std::mutex mutex;
  std::vector<EngineEvent> events;
  EngineReport report() {
    return [this](const EngineEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  std::vector<EngineState> states() {
    std::lock_guard lock(mutex);
    std::vector<EngineState> out;
    for (const auto& e : events) out.push_back(e.state);
    return out;
  }
  EngineEvent last() {
    std::lock_guard lock(mutex);
    return events.back();
  }
};

TEST(EngineRunner, RestartAfterARejectedConfigRecovers) {
  Engine engine;
  EngineArgs args;
  args.config_path = engine.config("one");
  Reports reports;
  auto paths =
      start_engine_runner(engine.context, args, engine.log, engine.restarts, reports.report());
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  // The greeting is logged once the engine serves, after it has reported its paths.
  ASSERT_TRUE(eventually([&] { return engine.greetings() == 1; }));
  const int greeted = 1;

  StderrFile errors;
  std::ofstream(*args.config_path) << "[listener\n";
  engine.request_restart();
  // The engine that rejected the file has ended with its message; nothing listens.
  EXPECT_TRUE(eventually([&] { return !errors.text().empty(); }));
  EXPECT_FALSE(engine.accepting());
  // The reason reaches the window too: in the report and as an ERROR line of the log.
  using S = EngineState;
  EXPECT_TRUE(eventually([&] { return reports.states().size() == 4; }));
  EXPECT_EQ(reports.states(),
            (std::vector<S>{S::starting, S::listening, S::restarting, S::stopped}));
  const std::string reason = reports.last().reason;
  EXPECT_NE(reason, "");
  EXPECT_NE(errors.text().find(reason), std::string::npos);
  EXPECT_TRUE(eventually([&] { return shared_log().count("[E] " + reason, "") == 1; }));

  engine.config("fixed");
  engine.request_restart();
  EXPECT_TRUE(eventually([&] { return engine.greetings() == greeted + 1; }));
  EXPECT_EQ(engine.get(), "fixed");
  const EngineEvent listening = reports.last();
  EXPECT_EQ(listening.state, EngineState::listening);
  EXPECT_EQ(listening.url, "http://127.0.0.1:" + std::to_string(engine.port));
  EXPECT_EQ(listening.port, engine.port);
  ASSERT_EQ(listening.routes.size(), 1u);
  EXPECT_EQ(listening.routes[0].text, "fixed");
}

// With --watch a save reloads the running engine: reported as listening with the time and the
// new routes; a broken save keeps the engine and reports why, once, in the log as well.
TEST(EngineRunner, WatchedEngineReportsEveryReload) {
  Engine engine;
  // The engine outlives the test and goes on watching: a directory of its own, which no later
  // test writes, and reports it may still give when the directory goes.
  fs::remove_all(engine.dir);
  engine.dir += "-watch";
  fs::create_directories(engine.dir);
  EngineArgs args;
  args.config_path = engine.config("one");
  args.watch = true;
  auto& reports = *new Reports;
  auto paths =
      start_engine_runner(engine.context, args, engine.log, engine.restarts, reports.report());
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return engine.greetings() == 1; }));
  ASSERT_EQ(engine.get(), "one");

  engine.config("two");
  ASSERT_TRUE(eventually([&] { return engine.get() == "two"; }));
  ASSERT_TRUE(eventually([&] { return !reports.last().reload_time.empty(); }));
  const EngineEvent reloaded = reports.last();
  EXPECT_EQ(reloaded.state, EngineState::listening);
  EXPECT_FALSE(reloaded.reload_failed);
  EXPECT_EQ(reloaded.url, "http://127.0.0.1:" + std::to_string(engine.port));
  EXPECT_EQ(reloaded.reload_time.size(), 12u) << reloaded.reload_time;
  EXPECT_TRUE(reloaded.reload_time.ends_with(" UTC")) << reloaded.reload_time;
  ASSERT_EQ(reloaded.routes.size(), 1u);
  EXPECT_EQ(reloaded.routes[0].text, "two");
  EXPECT_TRUE(eventually(
      [&] { return shared_log().count("[I] configuration reloaded: ", "c.toml") == 1; }));

  // Earlier tests of this process may have logged the same message.
  const int logged = shared_log().count("[E] ", "c.toml: Invalid toml content");
  std::ofstream(*args.config_path) << "[listener\n";
  ASSERT_TRUE(eventually([&] { return reports.last().reload_failed; }));
  const EngineEvent failed = reports.last();
  EXPECT_EQ(failed.state, EngineState::listening);
  EXPECT_NE(failed.reason.find("c.toml: Invalid toml content"), std::string::npos) << failed.reason;
  ASSERT_EQ(failed.routes.size(), 1u) << "the routes still served";
  EXPECT_EQ(failed.routes[0].text, "two");
  EXPECT_TRUE(eventually([&] { return shared_log().count("[E] " + failed.reason, "") == 1; }));
  EXPECT_EQ(shared_log().count("[E] ", "c.toml: Invalid toml content"), logged + 1);
  EXPECT_EQ(engine.get(), "two");
  EXPECT_EQ(engine.greetings(), 1) << "the listener stayed";
}

TEST(EngineRunner, FailedFirstStartBreaksTheHandover) {
  Engine engine;
  asio::io_context context;
  asio::ip::tcp::acceptor taken(context, {asio::ip::make_address("127.0.0.1"), 0});
  EngineArgs args;
  args.port = taken.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  auto paths = start_engine_runner(engine.context, args, engine.log, engine.restarts);
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(paths.get(), std::future_error);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("tcp listener failed to bind address: "),
            std::string::npos);
}

// A failed answer reaches the Server page as a WARN record that says why.
TEST(EngineRunner, FailedAnswersAreWarningsOfTheLog) {
  Engine engine;
  const auto data = engine.dir / "gone.json";
  std::ofstream(data) << "{}";
  std::ofstream(engine.dir / "c.toml")
      << "[listener]\nport = " << engine.port << "\n[url.raw_paths]\n\"/gone\" = \""
      << data.string() << "\"\n";
  EngineArgs args;
  args.config_path = (engine.dir / "c.toml").string();
  auto paths = start_engine_runner(engine.context, args, engine.log, engine.restarts);
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  fs::remove(data);
  const std::string url = "http://127.0.0.1:" + std::to_string(engine.port) + "/gone";
  run_command("curl -s --max-time 5 " + url + " -d 'not json'");
  run_command("curl -s --max-time 5 " + url);
  EXPECT_TRUE(eventually([&] {
    return shared_log().count("[W] answered 400 to POST /gone: ",
                              "failed to get json value from request body") == 1;
  }));
  EXPECT_TRUE(eventually([&] {
    return shared_log().count("[W] answered 500 to GET /gone: ",
                              "gone.json: failed to read file - No such file or directory") == 1;
  }));
}

TEST(EngineRunner, DroppingTheLastSenderLeavesTheEngineRunning) {
  Engine engine;
  EngineArgs args;
  args.config_path = engine.config("kept");
  auto paths = start_engine_runner(engine.context, args, engine.log, engine.restarts);
  ASSERT_EQ(paths.wait_for(20s), std::future_status::ready);
  engine.sender.reset();
  EXPECT_FALSE(engine.restarts->is_open());
  EXPECT_EQ(engine.get(), "kept");
}

}  // namespace
}  // namespace respondo::console
