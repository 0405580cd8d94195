// The process-wide asynchronous run time: a shared io_context for the engine's and the console's
// own tasks, and one single-threaded event loop per worker for connections.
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
  // The loop for the next accepted connection, taking the loops in turn; null before start().
  // A connection stays on its loop, so serving it never hands work between threads.
  boost::asio::io_context* connection_loop();
  // Starts the workers once; later calls do nothing.
  void start(unsigned workers);
  // Stops the io_context and the loops and joins their threads.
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
