#include "engine/lib/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace respondo {

boost::asio::any_io_executor blocking_executor() {
  // Never destroyed: work may still be under way while the process exits.
  static auto* pool = new boost::asio::thread_pool(2);
  return pool->get_executor();
}

}  // namespace respondo
