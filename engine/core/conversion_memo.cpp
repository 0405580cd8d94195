/*
 * Holds finished conversions in memory under a key and drops the least recently used when space
 * runs out. A caller asks `find` with the bytes it has just read and, on null, converts them and
 * hands the result to `keep`. One mutex guards the map of slots, the age list and the byte count,
 * which must change together. Entries are shared pointers, so one that is dropped lives on while
 * an answer still uses it.
 */
#include "engine/core/conversion_memo.hpp"

#include <cstring>
#include <vector>

namespace respondo {
namespace {

// Bookkeeping per kept conversion besides its bytes: the map node, the age list's node, the
// entry and its control block.
constexpr std::size_t kSlotOverhead = 256;

}  // namespace

ConversionMemo::ConversionMemo(std::size_t total_limit, std::size_t file_limit)
    : total_limit_(total_limit), file_limit_(file_limit) {}

std::shared_ptr<const MemoEntry> ConversionMemo::find(const std::string& key,
                                                      std::string_view bytes) {
  std::shared_ptr<const MemoEntry> entry;
  {
    const std::lock_guard lock(mutex_);
    const auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    // This copy keeps the entry alive for the comparison below, even if another thread drops its
    // slot meanwhile.
    entry = it->second.entry;
    // Moves the node to the front without allocating, so the slot's iterator stays valid. The key
    // counts as used even if its bytes turn out to differ.
    ages_.splice(ages_.begin(), ages_, it->second.age);
  }
  // Compared outside the lock: the entry never changes, and the other workers need not wait
  // for a comparison of a large file.
  const std::string_view kept = entry->kept_input();
  // Sizes are compared first, so memcmp cannot read past the shorter of the two.
  if (kept.size() != bytes.size() || std::memcmp(kept.data(), bytes.data(), bytes.size()) != 0) {
    return nullptr;
  }
  return entry;
}

bool ConversionMemo::fits(std::size_t input_size, std::size_t output_size) const {
  const std::size_t cost = input_size + output_size;
  // The first test catches a sum that wrapped around. With the default file limit, 5 MiB of input
  // and 3 MiB of output just fit, and one byte more does not.
  return cost >= input_size && cost <= file_limit_ && cost + kSlotOverhead <= total_limit_;
}

std::shared_ptr<const MemoEntry> ConversionMemo::keep(const std::string& key, FileBytes input,
                                                      MemoEntry::Kind kind, std::string output) {
  // Releases output that does not count for this kind, so it adds nothing to the cost.
  if (kind != MemoEntry::Kind::output) std::string().swap(output);
  auto entry = fits(input.capacity, output.size()) ? std::make_shared<MemoEntry>() : nullptr;
  // Taken before the moves below empty `input` and `output`. Capacity is counted instead of size
  // because that is the memory held.
  const std::size_t cost = input.capacity + output.size() + key.size() + kSlotOverhead;
  if (entry) {
    entry->input = std::move(input);
    entry->kind = kind;
    if (kind == MemoEntry::Kind::output_is_input && entry->input.size >= sealed_output_size &&
        (entry->sealed = SealedFile::make(entry->input.view()))) {
      entry->body = {entry->sealed->view(), entry->sealed->fd()};
      // The sealed copy now serves as kept input too, so the buffer can go. If sealing fails, the
      // next branch keeps the bytes in memory.
      entry->input = FileBytes{};
    } else if (kind != MemoEntry::Kind::output) {
      entry->body.view = entry->input.view();
    } else if (output.size() >= sealed_output_size && (entry->sealed = SealedFile::make(output))) {
      entry->body = {entry->sealed->view(), entry->sealed->fd()};
      std::string().swap(output);
    } else {
      entry->output = std::move(output);
      // Set after the move, since a short string's characters change address with it. The entry
      // itself stays put on the heap, so the view remains valid.
      entry->body.view = entry->output;
    }
  }

  // Dropped entries are freed after the lock is released.
  std::shared_ptr<const MemoEntry> replaced;
  std::vector<std::shared_ptr<const MemoEntry>> evicted;
  const std::lock_guard lock(mutex_);
  // Must come before the insertion, as emplace would leave an existing slot unchanged.
  if (const auto it = slots_.find(key); it != slots_.end()) replaced = drop(it);
  if (!entry) return nullptr;
  while (!ages_.empty() && used_ + cost > total_limit_) {
    evicted.push_back(drop(slots_.find(*ages_.back())));
  }
  const auto slot = slots_.emplace(key, Slot{std::move(entry), cost, {}}).first;
  ages_.push_front(&slot->first);
  // The list needs the address of the key inside the map, so the slot is inserted first and gets
  // its age afterwards.
  slot->second.age = ages_.begin();
  used_ += cost;
  return slot->second.entry;
}

// The caller must hold `mutex_`. The slot is erased last because its cost and list position are
// read through `it`.
std::shared_ptr<const MemoEntry> ConversionMemo::drop(
    std::unordered_map<std::string, Slot>::iterator it) {
  auto entry = std::move(it->second.entry);
  used_ -= it->second.cost;
  ages_.erase(it->second.age);
  slots_.erase(it);
  return entry;
}

void ConversionMemo::clear() {
  const std::lock_guard lock(mutex_);
  slots_.clear();
  ages_.clear();
  used_ = 0;
}

std::size_t ConversionMemo::used() const {
  const std::lock_guard lock(mutex_);
  return used_;
}

ConversionMemo& file_conversion_memo() {
  // Never destroyed: a worker thread may still answer while the process exits.
  static ConversionMemo& memo = *new ConversionMemo;
  return memo;
}

}  // namespace respondo
