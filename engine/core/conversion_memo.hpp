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

#include "engine/http/serve.hpp"
#include "engine/lib/fd_io.hpp"
#include "engine/lib/sealed_file.hpp"

namespace respondo {

// One kept conversion, or bytes seen once. Immutable once kept, so readers compare and copy it
// without the lock.
struct MemoEntry {
  enum class Kind {
    seen,             // these bytes were converted once; their output was not kept
    output,           // `output` is their conversion
    output_is_input,  // their conversion is the bytes themselves
  };
  FileBytes input;
  std::string output;
  // A large text to send, kept here in place of `output` (or of `input` when they are the same).
  std::optional<SealedFile> sealed;
  Kind kind = Kind::seen;
  http::BodyBytes body;  // text(), held here so that answers can share it

  bool has_output() const { return kind != Kind::seen; }
  std::string_view text() const { return body.view; }
  // The bytes these were converted from.
  std::string_view kept_input() const {
    return kind == Kind::output_is_input ? body.view : input.view();
  }
};

// The entry's text as an answer body, keeping the entry alive while an answer sends it.
inline http::SharedBytes shared_text(std::shared_ptr<const MemoEntry> entry) {
  const http::BodyBytes* body = &entry->body;
  return {std::move(entry), body};
}

class ConversionMemo {
 public:
  static constexpr std::size_t default_total_limit = std::size_t{64} << 20;
  static constexpr std::size_t default_file_limit = std::size_t{8} << 20;
  // Texts to send from this size on are kept in a sealed file, so that they can be sent from it.
  static constexpr std::size_t sealed_output_size = std::size_t{64} << 10;

  explicit ConversionMemo(std::size_t total_limit = default_total_limit,
                          std::size_t file_limit = default_file_limit);

  // What is kept under `key` when its input equals `bytes` exactly, otherwise null.
  std::shared_ptr<const MemoEntry> find(const std::string& key, std::string_view bytes);

  // Whether an entry of `input_size` bytes with `output_size` bytes of output would be kept.
  bool fits(std::size_t input_size, std::size_t output_size) const;

  // Keeps an entry under `key` in place of the one kept before, dropping the least recently
  // used others until the memo is within its limit. `output` counts only for Kind::output.
  // Beyond the file limit nothing is kept, and the key's earlier entry is dropped. The entry
  // kept, or null.
  std::shared_ptr<const MemoEntry> keep(const std::string& key, FileBytes input,
                                        MemoEntry::Kind kind, std::string output = {});

  void clear();
  // Bytes held by the kept conversions, as counted against the limit.
  std::size_t used() const;

 private:
  struct Slot {
    std::shared_ptr<const MemoEntry> entry;
    std::size_t cost = 0;
    std::list<const std::string*>::iterator age;  // in `ages_`, the most recently used first
  };

  // Removes the slot and hands back its entry.
  std::shared_ptr<const MemoEntry> drop(std::unordered_map<std::string, Slot>::iterator it);

  const std::size_t total_limit_;
  const std::size_t file_limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::list<const std::string*> ages_;  // the keys in `slots_` (stable across rehashing)
  std::size_t used_ = 0;
};

// The memo that file answers share across the engine's worker threads.
ConversionMemo& file_conversion_memo();

}  // namespace respondo
