#include "engine/lib/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace respondo {

struct Runtime::Impl {
  std::mutex mutex;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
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

void Runtime::start(unsigned workers) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->work) return;
  impl_->work.emplace(context_.get_executor());
  for (unsigned i = 0; i < workers; ++i) impl_->workers.emplace_back([this] { context_.run(); });
}

void Runtime::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->work.reset();
    context_.stop();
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
