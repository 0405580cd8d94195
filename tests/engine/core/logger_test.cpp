#include "engine/core/logger.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace respondo {
namespace {

// Each test is meant to run in a process of its own (the logger is installed once per process).
class SinkLogger : public ::testing::Test {
 protected:
  void TearDown() override {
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

TEST(Logger, NothingBeforeInstall) {
  if (EngineLogger::enabled(Level::error)) GTEST_SKIP() << "logger installed by an earlier test";
  EXPECT_FALSE(EngineLogger::enabled(Level::error));
}

}  // namespace
}  // namespace respondo
