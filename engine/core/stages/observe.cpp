// Every answer as a record for whoever observes the engine (the console's Requests page).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "engine/core/stages/stages.hpp"
#include "engine/lib/request_events.hpp"

namespace respondo {
namespace {

// Read at every request, set rarely: the flag spares the lock while nobody observes.
std::atomic<bool> observed{false};
std::mutex observer_mutex;
std::shared_ptr<const RequestObserver> observer;

std::shared_ptr<const RequestObserver> current_observer() {
  if (!observed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(observer_mutex);
  return observer;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void observe_requests(RequestObserver next) {
  std::lock_guard lock(observer_mutex);
  observer = next ? std::make_shared<const RequestObserver>(std::move(next)) : nullptr;
  observed.store(observer != nullptr, std::memory_order_release);
}

namespace stages {

bool requests_observed() {
  return observed.load(std::memory_order_relaxed);
}

void observe(RequestContext& context, Result<Response>& answer) {
  const auto report = current_observer();
  if (!report) return;
  const http::Request& request = context.request;
  RequestRecord record;
  record.time_us = context.time_us;
  record.duration_us = now_us() - context.time_us;
  record.protocol = request.version;
  record.method = request.method;
  record.target = request.target;
  record.request_headers = request.headers;
  record.request_body_size = request.body.size();
  record.request_body = request.body.substr(0, request_record_body_limit);
  if (answer) {
    record.status = answer->status;
    record.response_headers = answer->headers;
    const std::string_view body = answer->body_view();
    record.response_body_size = body.size();
    record.response_body = std::string(body.substr(0, request_record_body_limit));
  }
  record.source = context.origin;
  const auto& paths = context.state.config.url.paths;
  if (record.source == "not_found" && paths) {
    std::vector<const std::string*> names;
    names.reserve(paths->size());
    for (const auto& [path, rule] : *paths) names.push_back(&path);
    record.suggestions = closest_paths(context.uri_path, names);
  }
  (*report)(std::move(record));
}

}  // namespace stages
}  // namespace respondo
