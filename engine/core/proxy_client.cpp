/*
 * Carries upstream requests from coroutines to one curl thread and their outcomes back.
 * ProxyClient::send() packs the request with the coroutine's handler and executor into a Transfer
 * and queues it under the mutex. The thread's loop takes queued transfers, sets up an easy handle
 * for each and drives them together through the multi handle, while the callbacks fill each
 * response. complete() then frees the transfer and posts the outcome to the coroutine's executor.
 * Submitters touch only the queue and curl_multi_wakeup(); the easy handles belong to the curl
 * thread.
 */
#include "engine/core/proxy_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace respondo {

namespace asio = boost::asio;

namespace {

using Outcome = Result<UpstreamResponse>;
// The awaiting coroutine's handler, whatever its type.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(Outcome outcome) = 0;
};

// The handler's type is known only inside send(), so it is stored behind a virtual call. It is
// invoked as an rvalue, hence at most once.
template <class Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler&& handler) : handler(std::move(handler)) {}
  void complete(Outcome outcome) override { std::move(handler)(std::move(outcome)); }
  Handler handler;
};

// An upstream that never stops sending would otherwise take all memory.
constexpr std::size_t kMaxUpstreamBody = std::size_t{512} << 20;

// ASCII only and independent of the locale, as header names need; other bytes pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Line ends are stripped at the back only, since curl hands over header lines with their "\r\n".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The awaiting coroutine's executor, as the curl thread holds it. An any_io_executor around an
// executor too large for its inline room (a strand of an any_io_executor) keeps it on the heap
// with a reference count whose release the curl thread would take part in; that count orders
// its memory with a fence that ThreadSanitizer cannot see (it reports the delete as a race).
// Such a strand is held itself (it counts with a std::shared_ptr); anything else, the engine's
// own loops and strands included, is small enough to be held by value without a count.
struct Home {
  explicit Home(const asio::any_io_executor& executor) {
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
      strand.emplace(*s);
    } else {
      plain = executor;
    }
  }
  // asio::post never runs the function inside the call, so the curl thread goes straight on with
  // its other transfers.
  template <class Function>
  void post(Function&& function) const {
    if (strand) {
      asio::post(*strand, std::forward<Function>(function));
    } else {
      asio::post(plain, std::forward<Function>(function));
    }
  }
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::any_io_executor plain;
};

// One request from submission to outcome. It stays at one heap address, because curl holds
// pointers to it, to the error buffer and to the request body; only the owning unique_ptr moves.
struct Transfer {
  UpstreamRequest request;
  UpstreamResponse response;
  std::unique_ptr<Completion> completion;
  std::optional<Home> home;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  bool too_large = false;

  // A handle that was added to the multi handle must be removed from it before this runs.
  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past the limit; a body of exactly the limit
  // still passes. The flag lets failure_text() tell this case from other write errors.
  if (transfer->response.body.size() + n > kMaxUpstreamBody) {
    transfer->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  auto& headers = transfer->response.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new head: after a 100 Continue, only the final one counts
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A folded line continues the value before it: "a: 1" followed by " 2" gives "1 2".
    if (!headers.empty()) headers.back().second += " " + std::string(trim(line));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(lower(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

// The comparison is exact: a lower-case name finds only headers stored in lower case.
bool has_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.first == name) return true;
  }
  return false;
}

void set_up(Transfer& t) {
  CURL* easy = t.easy;
  const UpstreamRequest& r = t.request;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  // Timeouts must not use signals, which would act on the whole multithreaded process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes as the client wrote it; the upstream decides what "/../" means.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // The first limit covers the whole transfer, connecting included. For curl, 0 means no overall
  // limit.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout_ms));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeout_ms));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (r.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);

  // These three methods send a body even when it is empty, so that a length of 0 is still
  // announced.
  const bool with_body =
      !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    // Without this curl would wait for the body that a HEAD answer announces but never carries.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    // The explicit size lets the body hold zero bytes. curl does not copy POSTFIELDS, so the
    // string must stay in the Transfer, unchanged, until the end.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    // POSTFIELDS makes the request a POST; this replaces only the method word, for example with
    // PUT.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  // What the client sent, and nothing curl would add on its own.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) {
    // curl reads "name:" as an order to leave the header out; "name;" sends it with an empty
    // value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // A name with nothing after the colon suppresses curl's own header: Expect, the default Accept,
  // and the form Content-Type that POSTFIELDS brings.
  list = curl_slist_append(list, "Expect:");
  if (!has_header(r.headers, "accept")) list = curl_slist_append(list, "Accept:");
  if (with_body && !has_header(r.headers, "content-type")) {
    list = curl_slist_append(list, "Content-Type:");
  }
  // curl keeps using this list during the transfer, so the Transfer owns it and frees it at its
  // end.
  t.header_list = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
}

std::string failure_text(const Transfer& t, CURLcode code) {
  if (t.too_large) {
    return "the answer is larger than " + std::to_string(kMaxUpstreamBody >> 20) + " MiB";
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return "no answer within " + std::to_string(t.request.timeout_ms) + " ms";
  }
  // The buffer says more than the code's text, when curl filled it.
  return t.error[0] != '\0' ? std::string(t.error) : std::string(curl_easy_strerror(code));
}

// The handler and executor are moved out first, so the transfer and its curl handle are freed here
// on the curl thread, before the coroutine can resume. The outcome must therefore hold nothing
// that points into the transfer.
void complete(std::unique_ptr<Transfer> t, Outcome outcome) {
  std::unique_ptr<Completion> completion = std::move(t->completion);
  const Home home = std::move(*t->home);
  t.reset();
  // Back to the awaiting coroutine's own executor.
  home.post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
    completion->complete(std::move(outcome));
  });
}

}  // namespace

struct ProxyClient::Impl {
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::atomic<bool> stopping{false};
  CURLM* multi = nullptr;
  std::thread thread;

  Impl() {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    // Started last, because run() uses the multi handle at once.
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    stopping = true;
    // Ends a poll in progress, so the join need not wait out its timeout. The multi handle is
    // cleaned up only after the join, when run() has removed every transfer.
    curl_multi_wakeup(multi);
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // cannot happen by design; never join oneself
    } else {
      thread.join();
    }
    curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(t));
    }
    // A wake-up sent while the thread is not polling makes its next poll return at once, so a
    // transfer queued just after the batch was taken is not left waiting.
    curl_multi_wakeup(multi);
  }

  void run() {
    // Owning raw pointers: a transfer enters by release() and is wrapped in a unique_ptr again
    // when it finishes or the loop stops.
    std::unordered_set<Transfer*> active;
    while (!stopping) {
      std::vector<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lock(mutex);
        // Swapped out so the lock is not held during set-up and submitters barely wait.
        batch.swap(incoming);
      }
      for (auto& t : batch) {
        t->easy = curl_easy_init();
        if (!t->easy) {
          complete(std::move(t), make_error("cannot start a transfer"));
          continue;
        }
        set_up(*t);
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          complete(std::move(t), make_error("cannot start a transfer"));
          continue;
        }
        active.insert(t.release());
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        // Copied now, since removing the handle invalidates the message.
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi, message->easy_handle);
        active.erase(raw);
        std::unique_ptr<Transfer> t(raw);
        if (code != CURLE_OK) {
          // Built before the transfer is given away, as the error buffer lives inside it.
          const std::string why = failure_text(*t, code);
          complete(std::move(t), make_error(why));
          continue;
        }
        // Any HTTP status counts as success here, 404 or 500 included; errors are only transfers
        // that failed.
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = static_cast<unsigned>(status);
        UpstreamResponse response = std::move(t->response);
        complete(std::move(t), std::move(response));
      }
      // Sleeps until there is socket activity, a curl timer, a wake-up or one second has passed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Running transfers and those still queued get an error, so their coroutines are not left
    // suspended.
    for (Transfer* raw : active) {
      curl_multi_remove_handle(multi, raw->easy);
      complete(std::unique_ptr<Transfer>(raw), make_error("the engine is stopping"));
    }
    std::lock_guard lock(mutex);
    for (auto& t : incoming) complete(std::move(t), make_error("the engine is stopping"));
    incoming.clear();
  }
};

ProxyClient::ProxyClient() = default;

ProxyClient::~ProxyClient() = default;

asio::awaitable<Result<UpstreamResponse>> ProxyClient::send(UpstreamRequest request) {
  // Started at the first request, so loading a configuration starts no thread.
  std::call_once(started_, [this] { impl_ = std::make_unique<Impl>(); });
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->home.emplace(co_await asio::this_coro::executor);
  // Taken before ownership moves to the queue. The lambda's reference to the unique_ptr stays
  // valid because the local lives in the coroutine frame.
  Transfer* pending = transfer.get();
  Impl* impl = impl_.get();
  const auto initiate = [impl, pending, &transfer](auto handler) {
    // The handler must be in place before submit(): from then on the curl thread may finish and
    // free the transfer at any moment.
    pending->completion = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
    impl->submit(std::move(transfer));
  };
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      initiate, asio::use_awaitable);
  co_return outcome;
}

}  // namespace respondo
