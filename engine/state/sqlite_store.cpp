#include "engine/state/sqlite_store.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace respondo::state {
namespace {

// Updates waiting for the store thread; all that wait are committed together.
struct Pending {
  UpdateBody body;
  Completion done;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }
  void bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  // One step of a statement that returns no rows; resets it for the next use.
  bool run() {
    const int rc = sqlite3_step(statement_);
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, std::string path, Spaces spaces)
      : db_(db),
        path_(std::move(path)),
        spaces_(std::move(spaces)),
        put_(db_, "INSERT OR REPLACE INTO entries (space, key, value) VALUES (?, ?, ?)"),
        erase_(db_, "DELETE FROM entries WHERE space = ? AND key = ?"),
        clear_(db_, "DELETE FROM entries WHERE space = ?"),
        thread_([this] { run(); }) {}

  ~SqliteStore() override {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_close_v2(db_);
  }

  void read(ReadBody body, Completion done) override {
    auto result = [&] {
      std::shared_lock lock(spaces_mutex_);
      return body(Transaction(spaces_));
    }();
    done(std::move(result));
  }

  void update(UpdateBody body, Completion done) override {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back({std::move(body), std::move(done)});
    }
    wake_.notify_one();
  }

  std::string describe() const override { return path_; }

 private:
  void run() {
    std::deque<Pending> group;
    for (;;) {
      {
        std::unique_lock lock(queue_mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left to commit
        group.swap(queue_);
      }
      commit(group);
      group.clear();
    }
  }

  // Runs the bodies one after another, each over the ones before it, then writes what the
  // successful ones changed in one SQLite transaction: one sync of the log for the group.
  void commit(std::deque<Pending>& group) {
    // Only this thread changes spaces_, so reading it here needs no lock.
    Transaction combined(spaces_);
    std::vector<Result<std::string>> results;
    results.reserve(group.size());
    for (auto& pending : group) {
      Transaction own(spaces_, &combined);
      auto value = pending.body(own);
      if (value.ok()) combined.merge(own);
      results.push_back(std::move(value));
    }
    if (combined.changed()) {
      if (auto written = write(combined); !written) {
        for (auto& result : results) {
          if (result.ok()) result = make_error(written.error());
        }
      } else {
        std::unique_lock lock(spaces_mutex_);
        apply_changes(spaces_, combined);
      }
    }
    for (std::size_t i = 0; i < group.size(); ++i) group[i].done(std::move(results[i]));
  }

  Result<void> write(const Transaction& transaction) {
    if (!exec("BEGIN IMMEDIATE")) return failure("could not begin a write");
    bool ok = true;
    for (const auto& [space, change] : transaction.changes()) {
      if (change.cleared) {
        clear_.bind(1, space);
        ok = ok && clear_.run();
      }
      for (const auto& [key, value] : change.keys) {
        if (value) {
          put_.bind(1, space);
          put_.bind(2, key);
          put_.bind(3, *value);
          ok = ok && put_.run();
        } else {
          erase_.bind(1, space);
          erase_.bind(2, key);
          ok = ok && erase_.run();
        }
      }
    }
    if (!ok) {
      auto error = failure("could not write");
      exec("ROLLBACK");
      return error;
    }
    if (!exec("COMMIT")) {
      auto error = failure("could not commit");
      exec("ROLLBACK");
      return error;
    }
    return {};
  }

  bool exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  Error failure(std::string_view what) const {
    return make_error("state store " + path_ + ": " + std::string(what) + " - " +
                      sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  std::string path_;
  std::shared_mutex spaces_mutex_;
  Spaces spaces_;
  Statement put_;
  Statement erase_;
  Statement clear_;
  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is in place
};

Error open_failure(const std::string& path, sqlite3* db, std::string_view what) {
  std::string message = "state store " + path + ": " + std::string(what);
  if (db) message += std::string(" - ") + sqlite3_errmsg(db);
  return make_error(std::move(message));
}

}  // namespace

Result<std::shared_ptr<Store>> open_sqlite_store(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    auto error = open_failure(path, db, "cannot open");
    sqlite3_close_v2(db);
    return error;
  }
  auto fail = [&](std::string_view what) {
    auto error = open_failure(path, db, what);
    sqlite3_close_v2(db);
    return error;
  };
  // Another process writing the same file waits a moment instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // WAL: readers of the file never block the writer. FULL: a commit is on disk before its
  // answer goes out (WAL with NORMAL may lose the last commits on a power cut).
  const char* setup =
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = FULL;"
      "CREATE TABLE IF NOT EXISTS entries ("
      "  space TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
      "  PRIMARY KEY (space, key)) WITHOUT ROWID;";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("is not a state store");
  }
  Spaces spaces;
  {
    Statement all(db, "SELECT space, key, value FROM entries");
    if (!all.ok()) return fail("is not a state store");
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
      auto text = [&](int column) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(all.get(), column));
        return std::string(bytes ? bytes : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(all.get(), column)));
      };
      spaces[text(0)].insert_or_assign(text(1), text(2));
    }
    if (rc != SQLITE_DONE) return fail("cannot be read");
  }
  return std::shared_ptr<Store>(std::make_shared<SqliteStore>(db, path, std::move(spaces)));
}

}  // namespace respondo::state
