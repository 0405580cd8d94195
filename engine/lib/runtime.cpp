#include "engine/lib/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace respondo {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// The shared context runs short tasks only (starting engines, console jobs, accept loops); a
// few threads keep one blocked task from stalling the others.
constexpr unsigned max_context_threads = 4;

}  // namespace

struct Runtime::Impl {
  std::mutex mutex;
  std::optional<WorkGuard> work;
  std::vector<std::thread> workers;
  // Created once and never freed: connections may still hold their executors at exit.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<WorkGuard> loop_work;
  std::atomic<std::size_t> loop_count{0};
  std::atomic<std::size_t> next_loop{0};
};

unsigned Runtime::default_workers(unsigned minimum) {
  unsigned count = 0;
  if (const char* env = std::getenv("RESPONDO_WORKERS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && n > 0 && n <= 1024) count = static_cast<unsigned>(n);
  }
  if (count == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  }
  return std::max(count, minimum);
}

Runtime& Runtime::shared() {
  // Never destroyed: worker threads and detached tasks may still refer to it at exit.
  static Runtime* runtime = [] {
    auto* r = new Runtime();
    r->impl_ = new Impl();
    return r;
  }();
  return *runtime;
}

boost::asio::io_context* Runtime::connection_loop() {
  const std::size_t count = impl_->loop_count.load(std::memory_order_acquire);
  if (count == 0) return nullptr;
  const std::size_t index = impl_->next_loop.fetch_add(1, std::memory_order_relaxed) % count;
  return impl_->loops[index].get();
}

void Runtime::start(unsigned workers) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->work || !impl_->loops.empty()) return;
  workers = std::max(workers, 1u);
  impl_->work.emplace(context_.get_executor());
  const unsigned context_threads = std::min(workers, max_context_threads);
  for (unsigned i = 0; i < context_threads; ++i) {
    impl_->workers.emplace_back([this] { context_.run(); });
  }
  impl_->loops.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    // One thread per loop: the hint lets the loop skip the hand-offs a shared queue needs.
    auto& loop = impl_->loops.emplace_back(std::make_unique<boost::asio::io_context>(1));
    impl_->loop_work.emplace_back(loop->get_executor());
    // A loop opens its descriptors (epoll, timer, wake-up) with its first socket or timer:
    // open them now, so that the first connections do not look like a descriptor leak.
    boost::asio::steady_timer{*loop};
    impl_->workers.emplace_back([context = loop.get()] { context->run(); });
  }
  impl_->loop_count.store(impl_->loops.size(), std::memory_order_release);
}

void Runtime::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->work.reset();
    context_.stop();
    impl_->loop_work.clear();
    for (auto& loop : impl_->loops) loop->stop();
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

void Runtime::join() {
  context_.run();
}

}  // namespace respondo
