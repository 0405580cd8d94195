// Conversions of data files kept by the exact bytes they came from. A file is still read whole at
// every request; when the bytes read equal, byte for byte, the bytes of its last conversion, the
// kept output is that conversion's result, so it is sent without converting again. Any other
// bytes convert anew. Nothing about the file but its contents decides.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/core/read_file.hpp"

namespace respondo {

// One kept conversion. Immutable once kept, so readers compare and copy it without the lock.
struct MemoEntry {
  FileBytes input;
  std::string output;  // empty when the output is the input itself
  bool output_is_input = false;

  std::string_view text() const { return output_is_input ? input.view() : output; }
};

class ConversionMemo {
 public:
  static constexpr std::size_t default_total_limit = std::size_t{64} << 20;
  static constexpr std::size_t default_file_limit = std::size_t{8} << 20;

  explicit ConversionMemo(std::size_t total_limit = default_total_limit,
                          std::size_t file_limit = default_file_limit);

  // The conversion kept under `key` when its input equals `bytes` exactly, otherwise null.
  std::shared_ptr<const MemoEntry> find(const std::string& key, std::string_view bytes);

  // Whether a conversion of `input_size` bytes with `output_size` bytes of output would be kept.
  bool fits(std::size_t input_size, std::size_t output_size) const;

  // Keeps a conversion under `key` in place of the one kept before, dropping the least recently
  // used others until the memo is within its limit. No `output` means that the output is the
  // input itself. Beyond the file limit nothing is kept, and the key's earlier one is dropped.
  void keep(const std::string& key, FileBytes input, std::optional<std::string> output);

  void clear();
  // Bytes held by the kept conversions, as counted against the limit.
  std::size_t used() const;

 private:
  struct Slot {
    std::shared_ptr<const MemoEntry> entry;
    std::size_t cost = 0;
    std::list<std::string>::iterator age;  // in `ages_`, the most recently used first
  };

  // Removes the slot and hands back its entry.
  std::shared_ptr<const MemoEntry> drop(std::unordered_map<std::string, Slot>::iterator it);

  const std::size_t total_limit_;
  const std::size_t file_limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<std::string> ages_;
  std::size_t used_ = 0;
};

// The memo that file answers share across the engine's worker threads.
ConversionMemo& file_conversion_memo();

}  // namespace respondo
