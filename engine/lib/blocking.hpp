// Work that may block on the disk (recording files, writing a store file) runs on a few threads
// of its own, never on a connection loop: the loop awaits it and goes on serving meanwhile.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/lib/result.hpp"

namespace respondo {

boost::asio::any_io_executor blocking_executor();

// Runs `work` (returning a Result) on the blocking threads; the caller resumes on its own
// executor. Not cancelled with the caller: work that started ends, so a file is never left half
// written. An exception becomes an error.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
  using R = std::invoke_result_t<Work&>;
  // co_spawn wants a result it can default-construct.
  std::optional<R> done = co_await boost::asio::co_spawn(
      blocking_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<R>> {
        try {
          co_return work();
        } catch (const std::exception& e) {
          co_return R(make_error(e.what()));
        }
      },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
  co_return std::move(*done);
}

}  // namespace respondo
