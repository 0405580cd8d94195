/*
 * Checks transaction layering on plain maps first, then the behaviour of a store opened through
 * open_store: atomic failure, concurrent updates, completion order, coroutine use and durability.
 * An update body works on a Transaction, and its result or error travels to a completion callback;
 * the helpers turn that into plain return values. The Stores tests run once in memory and once on
 * a file, while the SqliteStore tests open their own files because they reopen, corrupt or kill
 * them.
 */
#include "engine/state/store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace respondo::state {
namespace {

namespace fs = std::filesystem;

std::string temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "respondo-store.XXXXXX").string();
  // mkdtemp fills in the X characters inside pattern, so it needs a writable buffer; the pointer
  // it returns is into that buffer and is copied into the result.
  return mkdtemp(pattern.data());
}

// Blocks until the completion has delivered the result, so a body may capture the caller's locals
// by reference.
Result<std::string> run_update(Store& store, UpdateBody body) {
  std::promise<Result<std::string>> promise;
  auto future = promise.get_future();
  store.update(std::move(body),
               [&promise](Result<std::string> result) { promise.set_value(std::move(result)); });
  return future.get();
}

// Hands the entries out through a captured local, so it relies on read having run the body by the
// time it returns. The string the body returns is only there to satisfy the signature.
Entries scan(Store& store, std::string_view space) {
  Entries out;
  store.read(
      [&](const Transaction& t) -> Result<std::string> {
        out = t.scan(space);
        return std::string();
      },
      [](Result<std::string>) {});
  return out;
}

// A missing key counts as 0, so the first call stores and returns "1". Reading and writing in one
// body makes a lost update visible as a repeated number.
Result<std::string> increment(Transaction& t, std::string_view key) {
  const auto now = t.get("counters", key);
  const long next = (now ? std::stol(std::string(*now)) : 0) + 1;
  t.put("counters", std::string(key), std::to_string(next));
  return std::to_string(next);
}

TEST(Transaction, LayersSeeTheirOwnChangesOverTheOnesBelow) {
  Spaces committed{{"users", {{"1", "ann"}, {"2", "bob"}}}, {"other", {{"x", "1"}}}};
  Transaction group(committed);
  group.put("users", "3", "cid");
  group.erase("users", "1");
  // Lookups in own fall through to group and then to committed: "3" comes from group's put, and
  // "1" is hidden by group's erase although committed still has it.
  Transaction own(committed, &group);
  EXPECT_EQ(own.get("users", "3"), "cid");
  EXPECT_FALSE(own.get("users", "1"));
  own.put("users", "1", "ann again");
  // The clear hides "x" from the layer below, but the put after it survives, leaving just "y".
  own.clear("other");
  own.put("other", "y", "2");
  EXPECT_EQ(own.scan("users"), (Entries{{"1", "ann again"}, {"2", "bob"}, {"3", "cid"}}));
  EXPECT_EQ(own.scan("other"), (Entries{{"y", "2"}}));
  EXPECT_EQ(own.size("users"), 3u);
  // The layer below does not see a child's changes until they are merged.
  EXPECT_FALSE(group.get("users", "1"));
  EXPECT_EQ(group.scan("other"), (Entries{{"x", "1"}}));
  group.merge(own);
  Spaces after = committed;
  apply_changes(after, group);
  EXPECT_EQ(after["users"], (Space{{"1", "ann again"}, {"2", "bob"}, {"3", "cid"}}));
  EXPECT_EQ(after["other"], (Space{{"y", "2"}}));
  EXPECT_EQ(committed["users"].size(), 2u) << "the committed state is never changed in place";
}

class Stores : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    // Parameter true puts the store in a file under dir_; false is the run named Memory.
    auto store = open_store({GetParam() ? dir_ + "/state.sqlite3" : ""});
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
  }
  void TearDown() override {
    // The fixture lets go of the store before its directory is deleted.
    store_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::shared_ptr<Store> store_;
};

TEST_P(Stores, FailedUpdatesChangeNothingAndOthersGoOn) {
  ASSERT_TRUE(run_update(*store_, [](Transaction& t) { return increment(t, "a"); }).ok());
  // The body writes before it fails, so "a" staying at "1" shows that its changes were dropped
  // with the error.
  auto failed = run_update(*store_, [](Transaction& t) -> Result<std::string> {
    t.put("counters", "a", "99");
    t.clear("users");
    return make_error("no such user");
  });
  EXPECT_EQ(failed.error(), "no such user");
  EXPECT_EQ(scan(*store_, "counters"), (Entries{{"a", "1"}}));
}

// Many threads counting at once: every value is handed out exactly once.
TEST_P(Stores, ConcurrentUpdatesLoseNothing) {
  constexpr int threads = 8, each = 300;
  std::vector<std::thread> workers;
  std::vector<std::vector<long>> seen(threads);
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      std::vector<std::future<Result<std::string>>> futures;
      for (int i = 0; i < each; ++i) {
        // Shared ownership keeps the promise alive after this iteration ends, until its completion
        // has run. The futures are awaited only after all 300 updates are queued, so many are
        // pending together.
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        futures.push_back(promise->get_future());
        store_->update([](Transaction& t) { return increment(t, "n"); },
                       [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
      }
      // Every worker appends to its own slot of a vector sized beforehand, so no lock is needed.
      for (auto& f : futures) seen[w].push_back(std::stol(*f.get()));
    });
  }
  for (auto& worker : workers) worker.join();
  std::vector<long> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * each));
  // Sorted, the values must be exactly 1 to 2400; two updates reading the same count would give a
  // duplicate here.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<long>(i + 1));
  EXPECT_EQ(scan(*store_, "counters"), (Entries{{"n", std::to_string(threads * each)}}));
}

// Completions come in the order the bodies ran, from whichever thread: what a caller keeps
// beside the store (a parsed copy) can follow the updates one by one.
TEST_P(Stores, CompletionsComeInTheOrderOfTheUpdates) {
  constexpr int threads = 8, each = 300;
  std::mutex mutex;
  std::vector<long> completed;
  std::atomic<int> left{threads * each};
  std::promise<void> all_done;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        store_->update([](Transaction& t) { return increment(t, "n"); },
                       [&](Result<std::string> r) {
                         {
                           std::lock_guard lock(mutex);
                           completed.push_back(std::stol(*r));
                         }
                         // Counted down after the push, so the last completion releases the waiter
                         // when all 2400 values are in. Joining the workers is not enough, since a
                         // completion may run after update has returned.
                         if (--left == 0) all_done.set_value();
                       });
      }
    });
  }
  for (auto& worker : workers) worker.join();
  all_done.get_future().wait();
  ASSERT_EQ(completed.size(), static_cast<std::size_t>(threads * each));
  // Not sorted first: the value is the order in which the bodies ran, so position i must hold i +
  // 1.
  for (std::size_t i = 0; i < completed.size(); ++i)
    ASSERT_EQ(completed[i], static_cast<long>(i + 1));
}

TEST_P(Stores, AwaitedFromACoroutineResumesOnItsExecutor) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<std::string> {
        auto first = co_await update(
            *store_, [](Transaction& t) { return increment(t, "c"); }, boost::asio::use_awaitable);
        // Taken right after the first co_await, before another suspension can move the coroutine;
        // a wrong thread shows up as a suffix on the result.
        const bool here = context.get_executor().running_in_this_thread();
        auto seen = co_await read(
            *store_,
            [](const Transaction& t) -> Result<std::string> {
              return std::string(t.get("counters", "c").value_or("none"));
            },
            boost::asio::use_awaitable);
        co_return *first + "/" + *seen + (here ? "" : " (elsewhere)");
      },
      boost::asio::use_future);
  context.run();
  EXPECT_EQ(done.get(), "1/1");
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, Stores, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

TEST(SqliteStore, ReopenedStoreHasEveryCommittedWrite) {
  const auto dir = temp_dir();
  const auto path = dir + "/s.sqlite3";
  {
    auto store = open_store({path});
    ASSERT_TRUE(store.ok()) << store.error();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(run_update(**store, [i](Transaction& t) -> Result<std::string> {
                    t.put("items", std::to_string(100 + i), "value " + std::to_string(i));
                    // Keys run from 100 to 119 and this erases one already committed, so 19 remain
                    // after reopening.
                    if (i == 10) t.erase("items", "105");
                    return std::string();
                  }).ok());
    }
  }
  auto again = open_store({path});
  ASSERT_TRUE(again.ok()) << again.error();
  const auto items = scan(**again, "items");
  EXPECT_EQ(items.size(), 19u);
  EXPECT_EQ(items.front(), (std::pair<std::string, std::string>{"100", "value 0"}));
  fs::remove_all(dir);
}

TEST(SqliteStore, AFileThatIsNoStoreIsAnErrorNamingIt) {
  const auto dir = temp_dir();
  const auto path = dir + "/junk.sqlite3";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is opened.
  std::ofstream(path) << std::string(4096, 'x');
  auto store = open_store({path});
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().starts_with("state store " + path + ": ")) << store.error();
  auto missing = open_store({dir + "/no/such/dir/s.sqlite3"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("state store " + dir + "/no/such/dir/s.sqlite3: "))
      << missing.error();
  fs::remove_all(dir);
}

// A process killed with SIGKILL in the middle of writing: every write whose completion it saw
// is in the file afterwards, and the file opens.
TEST(SqliteStore, KilledWriterLosesNoAcknowledgedWrite) {
  const auto dir = temp_dir();
  const auto path = dir + "/k.sqlite3";
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  // Forked before either process opens the store, because an SQLite connection must not be carried
  // across a fork. The child leaves only by _exit or the signal, so it never returns into the test
  // runner.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(acks[0]);
    auto store = open_store({path});
    if (!store.ok()) _exit(3);
    for (long i = 0;; ++i) {
      auto done = run_update(**store, [i](Transaction& t) -> Result<std::string> {
        t.put("writes", std::to_string(1000000 + i), std::string(200, 'w'));
        return std::string();
      });
      if (!done.ok()) _exit(4);
      // Sent only after the completion reported success, so a number in the pipe stands for an
      // acknowledged write.
      if (::write(acks[1], &i, sizeof i) != sizeof i) _exit(5);
    }
  }
  // With the parent's copy of the write end closed, read sees end of file if the child dies early
  // instead of waiting forever.
  close(acks[1]);
  // Reading stops at 300, while the child keeps writing until the kill lands.
  long last = -1, got;
  while (last < 300 && ::read(acks[0], &got, sizeof got) == sizeof got) last = got;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(acks[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
  auto store = open_store({path});
  ASSERT_TRUE(store.ok()) << store.error();
  const auto writes = scan(**store, "writes");
  // More rows than last + 1 are fine: the child may have committed writes whose numbers were not
  // read.
  ASSERT_GE(writes.size(), static_cast<std::size_t>(last + 1));
  for (long i = 0; i <= last; ++i) {
    // The offset keeps all keys seven digits long, so text order matches write order; bare numbers
    // would put "10" before "2".
    ASSERT_EQ(writes[static_cast<std::size_t>(i)].first, std::to_string(1000000 + i));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace respondo::state
