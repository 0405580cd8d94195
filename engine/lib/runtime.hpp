// The process-wide asynchronous run time: one io_context run by a pool of worker threads.
#pragma once

#include <boost/asio/io_context.hpp>

namespace respondo {

class Runtime {
 public:
  // Worker count: RESPONDO_WORKERS when set, else the CPUs this process may use, at least
  // `minimum`.
  static unsigned default_workers(unsigned minimum);

  static Runtime& shared();

  boost::asio::io_context& context() { return context_; }
  // Starts the workers once; later calls do nothing.
  void start(unsigned workers);
  // Stops the io_context and joins the workers.
  void stop();
  // Runs the io_context on the calling thread as well, until stop().
  void join();

 private:
  Runtime() = default;
  struct Impl;
  boost::asio::io_context context_;
  Impl* impl_ = nullptr;
};

}  // namespace respondo
