#include "engine/lib/stats.hpp"

#include <atomic>

namespace respondo {

namespace {

// One counter per slot, each on a cache line of its own: the connection loops count without
// taking a shared line from each other at every request.
constexpr unsigned slot_count = 64;
struct alignas(64) Slot {
  std::atomic<std::uint64_t> count{0};
};
Slot slots[slot_count];
std::atomic<unsigned> next_slot{0};

}  // namespace

void count_request() {
  thread_local const unsigned slot = next_slot.fetch_add(1, std::memory_order_relaxed) % slot_count;
  slots[slot].count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t requests_answered() {
  std::uint64_t total = 0;
  for (const auto& s : slots) total += s.count.load(std::memory_order_relaxed);
  return total;
}

}  // namespace respondo
