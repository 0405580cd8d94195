/*
 * Keeps a list of subscribers per path and hands them messages without holding the mutex while
 * they run. Ids start at 1 and count up, so a caller can keep 0 for "not subscribed", and
 * unsubscribing needs both the path and the id. A push copies the path's list under the lock, then
 * posts to the executor of each client.
 */
#include "engine/core/streams/hub.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace respondo {

std::uint64_t StreamHub::subscribe(const std::string& path, boost::asio::any_io_executor executor,
                                   std::weak_ptr<StreamClient> client) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  paths_[path].push_back(Entry{id, std::move(executor), std::move(client)});
  return id;
}

void StreamHub::unsubscribe(const std::string& path, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = paths_.find(path);
  if (it == paths_.end()) return;
  auto& entries = it->second;
  // Swap with the last: order does not matter, and 10,000 clients leave in linear time.
  const auto at = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& entry) { return entry.id == id; });
  if (at != entries.end()) {
    *at = std::move(entries.back());
    entries.pop_back();
  }
  if (entries.empty()) paths_.erase(it);
}

std::size_t StreamHub::push(const std::string& path, const std::string& data) {
  // One shared copy of the message for all; the posts go out after the lock.
  auto shared = std::make_shared<const std::string>(data);
  std::vector<Entry> targets;
  {
    std::lock_guard lock(mutex_);
    const auto it = paths_.find(path);
    if (it != paths_.end()) targets = it->second;
  }
  for (Entry& entry : targets) {
    boost::asio::post(entry.executor, [client = std::move(entry.client), shared] {
      if (auto alive = client.lock()) alive->deliver(*shared);
    });
  }
  // Counts entries, not deliveries: a client that has died but not yet unsubscribed is included,
  // and its post then finds nothing to lock.
  return targets.size();
}

std::size_t StreamHub::clients(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = paths_.find(path);
  return it == paths_.end() ? 0 : it->second.size();
}

}  // namespace respondo
