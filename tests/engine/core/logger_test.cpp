#include "engine/core/logger.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace respondo {
namespace {

// Each test is meant to run in a process of its own (the logger is installed once per process).
class SinkLogger : public ::testing::Test {
 protected:
  void TearDown() override {
    // The delivery thread must be done with the channel before its executor goes.
    EngineLogger::release_sink();
    work.reset();
    context.stop();
    if (runner.joinable()) runner.join();
  }
  // False when another test of this process installed the logger first (a run of the whole
  // binary in one process): such a test is skipped.
  bool install(bool keep_ansi_colors, std::size_t capacity = 255) {
    sink = std::make_shared<LogChannel>(context, capacity);
    runner = std::thread([this] { context.run(); });
    return EngineLogger::install(sink, keep_ansi_colors);
  }
  std::string receive() { return sink->async_receive(boost::asio::use_future).get(); }
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      context.get_executor()};
  std::thread runner;
  LogSink sink;
};

TEST_F(SinkLogger, LinesCarryLevelInitialInOrder) {
  if (!install(true)) GTEST_SKIP() << "logger installed by an earlier test";
  log_info(target::app, "\nMiddleware is activated: m.txt");
  log_error(target::app, "boom");
  log_warn(target::config, "careful\n");
  EngineLogger::log(Level::debug, target::app, "dropped");
  log_info(target::app, "\x1b[36mcyan\x1b[0m");
  EXPECT_EQ(receive(), "[I] \nMiddleware is activated: m.txt");
  EXPECT_EQ(receive(), "[E] boom");
  EXPECT_EQ(receive(), "[W] careful\n");
  EXPECT_EQ(receive(), "[I] \x1b[36mcyan\x1b[0m");
}

TEST_F(SinkLogger, StripsColoursUnlessKept) {
  if (!install(false)) GTEST_SKIP() << "logger installed by an earlier test";
  log_info(target::app, "\x1b[36mcyan\x1b[0m");
  EXPECT_EQ(receive(), "[I] cyan");
}

TEST_F(SinkLogger, SecondInstallKeepsTheFirstSink) {
  if (!install(true)) GTEST_SKIP() << "logger installed by an earlier test";
  auto other = std::make_shared<LogChannel>(context, 8);
  EXPECT_FALSE(EngineLogger::install(other, false));
  log_info(target::app, "\x1b[33mstill first\x1b[0m");
  EXPECT_EQ(receive(), "[I] \x1b[33mstill first\x1b[0m");
  EXPECT_FALSE(other->ready());
}

TEST_F(SinkLogger, FullChannelNeverBlocksTheCaller) {
  if (!install(true, 1)) GTEST_SKIP() << "logger installed by an earlier test";
  for (int i = 0; i < 100; ++i) log_info(target::app, std::to_string(i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(receive(), "[I] " + std::to_string(i));
}

// Far more than the queue holds while nobody reads: the callers go on, the oldest waiting
// lines give way, one line says how many, and the newest lines all arrive in order.
TEST_F(SinkLogger, UnreadSinkLosesTheOldestLinesAndSaysHowMany) {
  if (!install(true, 1)) GTEST_SKIP() << "logger installed by an earlier test";
  const std::string padding(200, 'x');
  constexpr int total = 60000;  // about 12 MB
  std::thread producer([&] {
    for (int i = 0; i < total; ++i) log_info(target::server, std::to_string(i) + padding);
  });
  producer.join();  // a blocked caller would hang here
  // Lines already on their way when the gap began come before the notice.
  std::vector<std::string> before, after;
  std::string notice;
  for (;;) {
    std::string line = receive();
    if (line.find("left out") != std::string::npos) {
      EXPECT_TRUE(notice.empty()) << "a second notice: " << line;
      notice = line;
      continue;
    }
    (notice.empty() ? before : after).push_back(line);
    if (line == "[I] " + std::to_string(total - 1) + padding) break;
  }
  ASSERT_FALSE(notice.empty());
  EXPECT_TRUE(notice.starts_with("[W] ")) << notice;
  const long left_out = std::stol(notice.substr(4));
  // Every line is either shown or counted, and those after the gap are the newest, in order.
  EXPECT_EQ(static_cast<long>(before.size()) + left_out + static_cast<long>(after.size()), total);
  ASSERT_FALSE(after.empty());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i], "[I] " + std::to_string(i) + padding);
  }
  const int first = total - static_cast<int>(after.size());
  for (std::size_t i = 0; i < after.size(); i += 997) {
    EXPECT_EQ(after[i], "[I] " + std::to_string(first + static_cast<int>(i)) + padding);
  }
}

// Sinks come and go while other threads log without pause, each sink's executor destroyed
// right after its release, some with a full channel that nobody reads: the delivery thread must
// never touch a channel or executor that is gone (AddressSanitizer and ThreadSanitizer watch).
TEST(SinkLoggerRelease, SinksTornDownWithLinesInFlight) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  auto produce = [&] {
    for (int i = 0; !stop.load(); ++i) log_info(target::server, "line " + std::to_string(i));
  };
  for (int round = 0; round < 300; ++round) {
    auto context = std::make_unique<boost::asio::io_context>();
    auto sink = std::make_shared<LogChannel>(*context, round % 3 == 0 ? 1 : 64);
    if (!EngineLogger::install(sink, false)) {
      ASSERT_EQ(round, 0) << "a released sink was not replaced";
      GTEST_SKIP() << "logger installed by an earlier test";
    }
    if (round == 0) {
      for (int p = 0; p < 3; ++p) producers.emplace_back(produce);
    }
    std::thread runner;
    if (round % 3 != 0) {
      // A reader that takes a few lines and stops: the rest stay in flight.
      runner = std::thread([&context, &sink, take = round % 7] {
        for (int i = 0; i < take; ++i) {
          sink->async_receive([](boost::system::error_code, std::string) {});
        }
        context->run_for(std::chrono::milliseconds(2));
      });
      runner.join();
    }
    EngineLogger::release_sink();
    sink.reset();
    context.reset();
  }
  stop = true;
  for (auto& producer : producers) producer.join();
  // After the last release, lines are dropped rather than waited on.
  log_info(target::server, "after the last sink");
  EngineLogger::drain();
}

TEST(Logger, NothingBeforeInstall) {
  if (EngineLogger::enabled(Level::error)) GTEST_SKIP() << "logger installed by an earlier test";
  EXPECT_FALSE(EngineLogger::enabled(Level::error));
}

}  // namespace
}  // namespace respondo
