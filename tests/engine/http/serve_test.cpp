// serve_connection through a real listener on 127.0.0.1 with real clients: curl, nghttp,
// h2load, and raw sockets for what those clients never send.
#include "engine/http/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "engine/lib/sealed_file.hpp"

namespace respondo::http {
namespace {

using respondo::SealedFile;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Handlers in progress, and the most seen at once.
std::atomic<int> g_in_flight{0};
std::atomic<int> g_max_in_flight{0};
// /wait handlers whose wait was cancelled.
std::atomic<int> g_cancelled{0};

std::string echo_text(const Request& request) {
  std::string text = request.method + " " + request.version + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
  return text + "\n" + request.body;
}

// Bytes that differ from their neighbours, so that a piece sent twice, skipped or taken from the
// wrong place shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 26 + seed) % 26);
  }
  return bytes;
}

// pattern(N, S) as bytes that only the answer holds, shared read-only; its `body` is other text.
// `sealed`: the bytes lie in a sealed file as well, for sendfile.
Response shared_pattern(std::size_t size, unsigned seed, bool sealed = false) {
  struct Held {
    std::string text;
    std::optional<SealedFile> file;
    BodyBytes body;
  };
  auto held = std::make_shared<Held>();
  held->text = pattern(size, seed);
  held->body.view = held->text;
  if (sealed) {
    held->file = SealedFile::make(held->text);
    if (held->file) held->body = {held->file->view(), held->file->fd()};
  }
  Response response{200, {}, "not these bytes"};
  response.shared_body = SharedBytes(held, &held->body);
  return response;
}

// /fail: an error; /bad-header: a header that would split the response; /delay/N: echo after
// N ms; /status/N: status N; /headers: fixed headers; /size: the body length; /pattern/N/S:
// pattern(N, S); /shared/N/S: the same as shared bytes; else echo.
asio::awaitable<Result<Response>> test_handler(Request request) {
  const std::string& target = request.target;
  if (target.starts_with("/shared/") || target.starts_with("/sealed/")) {
    const auto slash = target.find('/', 8);
    co_return shared_pattern(std::stoul(target.substr(8, slash - 8)),
                             static_cast<unsigned>(std::stoul(target.substr(slash + 1))),
                             target.starts_with("/sealed/"));
  }
  if (target == "/fail") co_return make_error("boom");
  if (target == "/bad-header") co_return Response{200, {{"x-a", "1\r\nx-b: 2"}}, "no"};
  if (target == "/headers") {
    co_return Response{200, {{"x-b", "1"}, {"x-a", "2"}, {"content-length", "999"}}, "hello"};
  }
  if (target.starts_with("/status/")) {
    co_return Response{
        static_cast<unsigned>(std::stoul(target.substr(8))), {{"x-kind", "status"}}, "body"};
  }
  if (target == "/size") co_return Response{200, {}, std::to_string(request.body.size())};
  if (target.starts_with("/pattern/")) {
    const auto slash = target.find('/', 9);
    co_return Response{200,
                       {},
                       pattern(std::stoul(target.substr(9, slash - 9)),
                               static_cast<unsigned>(std::stoul(target.substr(slash + 1))))};
  }
  if (target.starts_with("/wait/")) {
    handler_waits();
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::stoi(target.substr(6))));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) ++g_cancelled;
    co_return Response{200, {}, "waited"};
  }
  if (target.starts_with("/delay/")) {
    const int now = ++g_in_flight;
    int seen = g_max_in_flight.load();
    while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
    }
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(std::stoi(target.substr(7))));
    co_await timer.async_wait(asio::use_awaitable);
    --g_in_flight;
  }
  co_return Response{200, {{"content-type", "text/plain"}}, echo_text(request)};
}

// A listener on 127.0.0.1 (port 0) serving every connection with test_handler on an io_context
// run by four threads (or `threads`); records how each connection ended. A `send_buffer` size
// other than 0 is set on every accepted socket (instead of the system's, which grows to
// megabytes).
class Server {
 public:
  explicit Server(int send_buffer = 0, int threads = 4, ServeOptions options = {})
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        send_buffer_(send_buffer),
        options_(std::move(options)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  int accepted() const { return accepted_; }

  // The results of the first `count` connections to end (fewer if they do not end in time).
  std::vector<Result<void>> ended(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return ended_.size() >= count; });
    return ended_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Like the engine: each connection on a strand of its own.
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      ++accepted_;
      if (send_buffer_ > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer_));
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    auto result = co_await serve_connection(std::move(socket), &test_handler, options_);
    std::lock_guard lock(mutex_);
    ended_.push_back(std::move(result));
    changed_.notify_all();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int send_buffer_;
  ServeOptions options_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result<void>> ended_;
};

struct Run {
  int status;
  std::string output;  // standard output
  std::string errors;  // standard error (curl -v writes there)
};

Run run(const std::string& command) {
  Run result{-1, {}, {}};
  const auto errors_path =
      std::filesystem::temp_directory_path() / ("serve_test_stderr_" + std::to_string(::getpid()));
  FILE* pipe = popen((command + " 2>" + errors_path.string()).c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  result.status = pclose(pipe);
  std::ifstream errors(errors_path, std::ios::binary);
  result.errors.assign(std::istreambuf_iterator<char>(errors), {});
  std::filesystem::remove(errors_path);
  return result;
}

// A blocking TCP client for bytes no ordinary client sends; reads give up after 10 s.
class RawClient {
 public:
  // A `receive_buffer` size other than 0 makes the server's writes wait for the reader soon.
  explicit RawClient(unsigned short port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  // Whether a read saw the server close the connection (rather than give up waiting).
  bool saw_close() const { return saw_close_; }
  void set_read_timeout(std::chrono::milliseconds timeout) {
    timeval value{static_cast<time_t>(timeout.count() / 1000),
                  static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Takes in whatever has arrived, so that closing does not reset the connection.
  void drain() {
    char chunk[4096];
    while (::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string bytes = std::move(pending_);
    pending_.clear();
    while (fill(bytes)) {
    }
    return bytes;
  }
  // One response; its body is read by content-length (none when there is none).
  std::string read_response() {
    std::string bytes = std::move(pending_);
    pending_.clear();
    std::size_t end;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(bytes)) return bytes;
    }
    end += 4;
    std::size_t length = 0;
    if (auto at = bytes.find("content-length: "); at != std::string::npos && at < end) {
      length = std::stoul(bytes.substr(at + 16));
    }
    while (bytes.size() < end + length) {
      if (!fill(bytes)) return bytes;
    }
    pending_ = bytes.substr(end + length);
    bytes.resize(end + length);
    return bytes;
  }
  // Exactly `n` bytes, fewer only when the connection ends or nothing comes for 10 s.
  std::string read_exact(std::size_t n) {
    std::string bytes = std::move(pending_);
    pending_.clear();
    while (bytes.size() < n && fill(bytes)) {
    }
    if (bytes.size() > n) {
      pending_ = bytes.substr(n);
      bytes.resize(n);
    }
    return bytes;
  }

 private:
  bool fill(std::string& bytes) {
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) saw_close_ = true;
    if (n <= 0) return false;
    bytes.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool saw_close_ = false;
  std::string pending_;
};

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class TempFile {
 public:
  explicit TempFile(const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("serve_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count_))) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int count_ = 0;
  std::filesystem::path path_;
};

// --- HTTP/1.1 -----------------------------------------------------------------------------

TEST(Http1, KeepAliveServesBothUrlsOfOneCurlRunOnOneConnection) {
  Server server;
  const auto out = run("curl -sv -H 'X-Mixed-Case: Some Value' -H 'X-Second: 2' '" +
                       server.url("/a?x=1") + "' '" + server.url("/b") + "'");
  ASSERT_EQ(out.status, 0) << out.errors;
  EXPECT_NE(out.output.find("GET HTTP/1.1 /a?x=1\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("GET HTTP/1.1 /b\n"), std::string::npos) << out.output;
  // Names in lower case, values as sent, arrival order kept.
  EXPECT_NE(out.output.find("x-mixed-case: Some Value\nx-second: 2\n"), std::string::npos);
  EXPECT_NE(out.errors.find("Re-using existing connection"), std::string::npos) << out.errors;
  EXPECT_EQ(server.accepted(), 1);
  const auto ended = server.ended(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ok()) << ended[0].error();
}

TEST(Http1, RequestBodies) {
  Server server;
  const std::string large(300 * 1024, 'b');
  TempFile file(large);
  struct Case {
    const char* name;
    std::string args;
    std::string expected;        // the echoed body, or the size from /size
    const char* also = nullptr;  // in curl's verbose output
  };
  const std::vector<Case> cases = {
      {"content-length", "--data-binary 'hello body' " + server.url("/"), "\n\nhello body"},
      {"chunked upload",
       "-H 'Transfer-Encoding: chunked' --data-binary @" + file.path() + " " + server.url("/size"),
       std::to_string(large.size()), "> Transfer-Encoding: chunked"},
      {"expect 100-continue",
       "-H 'Expect: 100-continue' --data-binary 'after continue' " + server.url("/"),
       "\n\nafter continue", "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    const auto out = run("curl -sv " + c.args);
    ASSERT_EQ(out.status, 0) << c.name << "\n" << out.errors;
    EXPECT_TRUE(out.output.ends_with(c.expected)) << c.name << "\n" << out.output;
    if (c.also) {
      EXPECT_NE(out.errors.find(c.also), std::string::npos) << c.name << "\n" << out.errors;
    }
  }
  const auto ended = server.ended(cases.size());
  for (const auto& result : ended) EXPECT_TRUE(result.ok()) << result.error();
}

TEST(Http1, ResponseHeadIsWrittenAsGiven) {
  Server server;
  struct Case {
    std::string request;
    std::string expected;  // the whole response; HTTP/1.0 without keep-alive, so it ends there
  };
  const std::vector<Case> cases = {
      // Order kept; the handler's own content-length gives way to the real one.
      {"GET /headers HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nx-b: 1\r\nx-a: 2\r\ncontent-length: 5\r\n\r\nhello"},
      {"HEAD /headers HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nx-b: 1\r\nx-a: 2\r\ncontent-length: 5\r\n\r\n"},
      {"GET /status/204 HTTP/1.0\r\n\r\n", "HTTP/1.1 204 No Content\r\nx-kind: status\r\n\r\n"},
      {"GET /status/304 HTTP/1.0\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nx-kind: status\r\n\r\n"},
      {"GET /status/404 HTTP/1.0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nx-kind: status\r\ncontent-length: 4\r\n\r\nbody"},
      // No standard reason phrase: none.
      {"GET /status/599 HTTP/1.0\r\n\r\n",
       "HTTP/1.1 599 \r\nx-kind: status\r\ncontent-length: 4\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    EXPECT_EQ(client.read_all(), c.expected) << c.request;
  }
}

TEST(Http1, ConnectionPersistenceFollowsTheVersion) {
  Server server;
  {  // HTTP/1.0 asking to keep the connection: told so, and a second request is answered.
    RawClient client(server.port());
    client.send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(client.read_response().find("\r\nconnection: keep-alive\r\n"), std::string::npos);
    client.send("GET /two HTTP/1.0\r\n\r\n");
    const auto second = client.read_all();
    EXPECT_NE(second.find("GET HTTP/1.0 /two"), std::string::npos) << second;
  }
  {  // HTTP/1.1 asking to close: told so, then closed.
    RawClient client(server.port());
    client.send(
        "GET /one HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        "GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto all = client.read_all();
    EXPECT_NE(all.find("\r\nconnection: close\r\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("/two"), std::string::npos) << all;
  }
  for (const auto& result : server.ended(2)) EXPECT_TRUE(result.ok()) << result.error();
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  Server server;
  RawClient client(server.port());
  // The first is the slowest; the stray CRLF after the body is ignored.
  client.send(
      "GET /delay/100 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n"
      "GET /third HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(body_of(client.read_response()).starts_with("GET HTTP/1.1 /delay/100\n"));
  EXPECT_EQ(body_of(client.read_response()),
            "POST HTTP/1.1 /second\nhost: x\ncontent-length: 3\n\nabc");
  EXPECT_TRUE(body_of(client.read_response()).starts_with("GET HTTP/1.1 /third\n"));
  client.close();
  const auto ended = server.ended(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ok()) << ended[0].error();
}

// While a handler waits, the requests that follow still arrive and are answered in order, even
// past what the connection reads ahead; a client that leaves cancels the wait at once, whether
// it left its pipelined requests behind or had its earlier answers.
TEST(Http1, LeavingClientsCancelTheirHandlersAndOthersAreServed) {
  Server server;
  g_cancelled = 0;
  const auto cancelled_soon = [](int count) {
    for (int i = 0; i < 200 && g_cancelled < count; ++i) std::this_thread::sleep_for(10ms);
    return g_cancelled.load();
  };
  {  // The next request comes in during the wait; 3,000 more (120 KB) come after it.
    RawClient client(server.port());
    client.send("GET /wait/200 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    std::string more = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 3000; ++i) more += "GET /size HTTP/1.1\r\nHost: x\r\n\r\n";
    std::thread sender([&] { client.send(more); });
    EXPECT_EQ(body_of(client.read_response()), "waited");
    EXPECT_TRUE(body_of(client.read_response()).starts_with("GET HTTP/1.1 /second\n"));
    int sizes = 0;
    for (int i = 0; i < 3000; ++i) sizes += body_of(client.read_response()) == "0";
    sender.join();
    EXPECT_EQ(sizes, 3000);
  }
  EXPECT_EQ(g_cancelled.load(), 0);
  {  // 100 pipelined requests to a slow handler, then the client leaves.
    RawClient client(server.port());
    std::string requests;
    for (int i = 0; i < 100; ++i) requests += "GET /wait/20000 HTTP/1.1\r\nHost: x\r\n\r\n";
    client.send(requests);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cancelled_soon(1), 1);
  {  // An earlier answer was taken whole; the client leaves during the second wait.
    RawClient client(server.port());
    client.send("GET /wait/10 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body_of(client.read_response()), "waited");
    client.send("GET /wait/20000 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cancelled_soon(2), 2);
  // All three connections end well within the waits, none with an error.
  const auto ended = server.ended(3);
  ASSERT_EQ(ended.size(), 3u);
  for (const auto& result : ended) EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(g_cancelled.load(), 2);  // the 99 requests left behind never reached the handler
}

// What follows the status line of the transport's own refusals: the same CORS headers as every
// other answer, so that a browser sees the status.
const std::string kCorsHead =
    "\r\naccess-control-allow-origin: *\r\naccess-control-allow-headers: *\r\n"
    "access-control-allow-methods: GET, POST, OPTIONS\r\n";
const std::string kRefusalTail = kCorsHead + "content-length: 0\r\nconnection: close\r\n\r\n";

TEST(Http1, RequestsAfterAnIdleWaitArriveWholeWhateverTheirSizeAndPieces) {
  Server server;
  RawClient client(server.port());
  const std::string small = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string large = "GET /b HTTP/1.1\r\nHost: x\r\nx-long: " + std::string(3000, 'v') +
                            "\r\nContent-Length: 5\r\n\r\nhello";
  client.send(small);
  EXPECT_TRUE(body_of(client.read_response()).starts_with("GET HTTP/1.1 /a\n"));
  // After an answer the connection waits with a small buffer of its own: a request larger than
  // it, and one that comes in pieces, still arrive whole.
  client.send(large);
  EXPECT_EQ(body_of(client.read_response()),
            "GET HTTP/1.1 /b\nhost: x\nx-long: " + std::string(3000, 'v') +
                "\ncontent-length: 5\n\nhello");
  for (const std::size_t cut : {std::size_t{1}, std::size_t{600}, large.size() - 1}) {
    client.send(large.substr(0, cut));
    std::this_thread::sleep_for(50ms);
    client.send(large.substr(cut));
    EXPECT_TRUE(body_of(client.read_response()).ends_with("\n\nhello")) << cut;
  }
  client.close();
  const auto ended = server.ended(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ok()) << ended[0].error();
}

TEST(Http1, BadRequestsAreAnsweredAndEndTheConnectionWithAnError) {
  Server server;
  struct Case {
    std::string bytes;
    std::string status_line;  // of the answer before the close
    std::string error;
    std::string body = {};  // of the answer, when it says why
  };
  const std::vector<Case> cases = {
      {"\x16\x03\x01"
       "garbage\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "invalid HTTP request: bad method"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", "invalid HTTP request: bad version"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request head larger than 8192 bytes"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "request body larger than 1048576 bytes",
       "request body larger than 1048576 bytes"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", "invalid HTTP request body: bad chunk"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(70000, 'e'),
       "", "chunk header or trailer too long"},  // the answer may be lost: unread input
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RawClient client(server.port());
    client.send(cases[i].bytes);
    const auto answer = client.read_all();
    if (cases[i].body.empty() && !cases[i].status_line.empty()) {
      EXPECT_EQ(answer, cases[i].status_line + kRefusalTail) << i;
    } else if (!cases[i].body.empty()) {
      EXPECT_EQ(answer, cases[i].status_line + kCorsHead +
                            "content-type: text/plain; charset=utf-8\r\ncontent-length: " +
                            std::to_string(cases[i].body.size()) + "\r\nconnection: close\r\n\r\n" +
                            cases[i].body)
          << i;
    }
    const auto ended = server.ended(i + 1);
    ASSERT_EQ(ended.size(), i + 1);
    ASSERT_FALSE(ended[i].ok()) << i;
    EXPECT_NE(ended[i].error().find(cases[i].error), std::string::npos) << ended[i].error();
  }
  // Others are served as before.
  EXPECT_EQ(run("curl -s " + server.url("/size")).output, "0");
}

// Heads whose framing a proxy in front might read otherwise: a body read as a second request
// would be answered as one. Each gets one 400 and the close, never an answer to what follows.
TEST(Http1, AmbiguousFramingIsRefused) {
  Server server;
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_hidden = "23\r\n" + hidden + "\r\n0\r\n\r\n";
  const std::string last_not_chunked = "Transfer-Encoding whose last coding is not chunked";
  struct Case {
    std::string head;  // without the final CRLF; `hidden` follows as its body
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"
       "Content-Length: 4\r\n",
       last_not_chunked},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n", last_not_chunked},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", last_not_chunked},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n", last_not_chunked},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n",
       "bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n",
       "bad Content-Length"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
       "Transfer-Encoding in an HTTP/1.0 request"},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\n", "no Host header"},
      {"POST / HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 4\r\n",
       "more than one Host header"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RawClient client(server.port());
    client.send(cases[i].head + "\r\n" + chunked_hidden);
    EXPECT_EQ(client.read_all(), "HTTP/1.1 400 Bad Request" + kRefusalTail) << i;
    const auto ended = server.ended(i + 1);
    ASSERT_EQ(ended.size(), i + 1);
    ASSERT_FALSE(ended[i].ok()) << i;
    EXPECT_EQ(ended[i].error(), "invalid HTTP request: " + cases[i].error) << i;
  }
  // The same body under plain chunked framing is one request.
  RawClient client(server.port());
  client.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
              chunked_hidden);
  EXPECT_EQ(body_of(client.read_response()), std::to_string(hidden.size()));
}

TEST(Http1, ClientClosingMidRequestEndsTheConnectionWithAnError) {
  Server server;
  testing::internal::CaptureStderr();
  {
    RawClient client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  }
  {
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost:");
  }
  const auto ended = server.ended(2);
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& result : ended) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "connection closed before message completed");
  }
  // Only the request whose body was cut short is reported there.
  EXPECT_EQ(
      errors,
      "failed to collect request incoming body: connection closed before message completed\n");
}

TEST(Http1, HandlerErrorEndsTheConnectionWithoutAnswer) {
  Server server;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/fail", "request handler failed: boom"},
      {"/bad-header", "request handler failed: invalid value of response header x-a"},
      {"/status/100", "request handler failed: invalid response status 100"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RawClient client(server.port());
    client.send("GET " + cases[i].first + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read_all(), "");
    const auto ended = server.ended(i + 1);
    ASSERT_EQ(ended.size(), i + 1);
    ASSERT_FALSE(ended[i].ok());
    EXPECT_EQ(ended[i].error(), cases[i].second);
  }
}

// --- HTTP/2 -------------------------------------------------------------------------------

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  std::string bytes;
  const auto size = payload.size();
  bytes += static_cast<char>(size >> 16);
  bytes += static_cast<char>(size >> 8);
  bytes += static_cast<char>(size);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(stream >> shift);
  return bytes + payload;
}

const std::string kSettings = frame(0x4, 0, 0, "");
// HEADERS of "POST /" on stream 1 (HPACK: indexed :method POST, :path /, :scheme http, then
// :authority without indexing), END_HEADERS but not END_STREAM: a body is to follow.
const std::string kPostHeaders = frame(0x1, 0x4, 1, std::string("\x83\x84\x86\x01\x01x", 6));

TEST(Http2, PriorKnowledgeRequests) {
  Server server;
  const auto one =
      run("curl -sv --http2-prior-knowledge -H 'X-Test: Value' '" + server.url("/a?q=1") + "'");
  ASSERT_EQ(one.status, 0) << one.errors;
  EXPECT_EQ(one.output,
            "GET HTTP/2.0 /a?q=1\nuser-agent: curl/7.88.1\naccept: */*\nx-test: Value\n\n");
  EXPECT_NE(one.errors.find("< HTTP/2 200 \r\n< content-type: text/plain\r\n< content-length: 71"),
            std::string::npos)
      << one.errors;

  // Several requests on one connection (curl 7.88 cannot reuse a prior-knowledge connection).
  auto two = run("nghttp -v " + server.url("/b") + " " + server.url("/headers"));
  two.output += two.errors;
  EXPECT_NE(two.output.find("GET HTTP/2.0 /b\n"), std::string::npos) << two.output;
  const auto x_b = two.output.find(") x-b: 1\n");
  const auto x_a = two.output.find(") x-a: 2\n");
  const auto length = two.output.find(") content-length: 5\n");
  EXPECT_TRUE(x_b < x_a && x_a < length && length != std::string::npos) << two.output;
  EXPECT_EQ(server.accepted(), 2);

  const std::string large(300 * 1024, 'p');  // beyond the initial flow-control window
  TempFile file(large);
  EXPECT_EQ(
      run("curl -s --http2-prior-knowledge --data-binary 'h2 body' " + server.url("/")).output,
      "POST HTTP/2.0 /\nuser-agent: curl/7.88.1\naccept: */*\ncontent-length: 7\n"
      "content-type: application/x-www-form-urlencoded\n\nh2 body");
  EXPECT_EQ(run("curl -s --http2-prior-knowledge --data-binary @" + file.path() + " " +
                server.url("/size"))
                .output,
            std::to_string(large.size()));
  const auto continued =
      run("curl -sv --http2-prior-knowledge -H 'Expect: 100-continue' "
          "--data-binary 'waited' " +
          server.url("/size"));
  EXPECT_EQ(continued.output, "6");
  EXPECT_NE(continued.errors.find("< HTTP/2 100"), std::string::npos) << continued.errors;
  const auto status = run("curl -s -o /dev/null -w '%{http_code}' --http2-prior-knowledge " +
                          server.url("/status/204"));
  EXPECT_EQ(status.output, "204");
  for (const auto& result : server.ended(6)) EXPECT_TRUE(result.ok()) << result.error();

  // Over the body limit: answered at once (how the client then leaves is its business), with
  // the CORS headers of every answer.
  TempFile too_large(std::string(1024 * 1024 + 1, 't'));
  const auto refused = run("curl -s -D - -o /dev/null --http2-prior-knowledge --data-binary @" +
                           too_large.path() + " " + server.url("/size"));
  EXPECT_TRUE(refused.output.starts_with(
      "HTTP/2 413 \r\naccess-control-allow-origin: *\r\naccess-control-allow-headers: *\r\n"
      "access-control-allow-methods: GET, POST, OPTIONS\r\ncontent-type: text/plain; "
      "charset=utf-8\r\ncontent-length: 38\r\n"))
      << refused.output;
}

TEST(Http2, StreamsOfOneConnectionAreHandledConcurrently) {
  Server server;
  g_max_in_flight = 0;
  const auto out = run("h2load -n 20 -c 1 -m 10 " + server.url("/delay/200"));
  EXPECT_NE(out.output.find("20 succeeded"), std::string::npos) << out.output << out.errors;
  EXPECT_GT(g_max_in_flight.load(), 1);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Http2, HandlerErrorResetsOnlyItsStream) {
  Server server;
  auto out = run("nghttp -v " + server.url("/fail") + " " + server.url("/bad-header") + " " +
                 server.url("/echo"));
  out.output += out.errors;
  std::size_t resets = 0;
  for (auto at = out.output.find("recv RST_STREAM"); at != std::string::npos;
       at = out.output.find("recv RST_STREAM", at + 1)) {
    ++resets;
  }
  EXPECT_EQ(resets, 2u) << out.output;
  EXPECT_NE(out.output.find("(error_code=INTERNAL_ERROR(0x02))"), std::string::npos);
  EXPECT_NE(out.output.find("GET HTTP/2.0 /echo\n"), std::string::npos) << out.output;
  const auto ended = server.ended(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].ok()) << ended[0].error();
}

TEST(Http2, BrokenConnections) {
  Server server;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;  // none: a clean end
    std::string reported;              // on standard error
  };
  const std::string partial_body = kPostHeaders + frame(0x0, 0, 1, "abc");
  const std::vector<Case> cases = {
      {"leaves between frames", std::string(kPreface) + kSettings, std::nullopt, ""},
      // Not yet the preface, so HTTP/1.1 judges it.
      {"leaves inside the preface", std::string(kPreface.substr(0, 20)),
       "invalid HTTP request: bad version", ""},
      {"leaves inside a frame header", std::string(kPreface) + kSettings.substr(0, 4),
       "connection closed in the middle of an HTTP/2 frame", ""},
      {"leaves inside a frame payload",
       std::string(kPreface) + kSettings + partial_body.substr(0, partial_body.size() - 1),
       "connection closed in the middle of an HTTP/2 frame",
       "failed to collect request incoming body: connection closed in the middle of an HTTP/2 "
       "frame\n"},
      {"leaves before the end of a body", std::string(kPreface) + kSettings + partial_body,
       "connection closed before message completed",
       "failed to collect request incoming body: connection closed before message completed\n"},
      {"resets a stream before the end of its body, then leaves",
       std::string(kPreface) + kSettings + partial_body +
           frame(0x3, 0, 1, std::string("\0\0\0\x08", 4)),
       std::nullopt,
       "failed to collect request incoming body: stream closed before message completed "
       "(CANCEL)\n"},
      {"sends DATA on stream 0", std::string(kPreface) + kSettings + frame(0x0, 0, 0, "x"),
       "HTTP/2 protocol error (PROTOCOL_ERROR)", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    testing::internal::CaptureStderr();
    {
      RawClient client(server.port());
      client.send(c.bytes);
      if (c.error && c.error->starts_with("HTTP/2 protocol")) client.read_all();
      // Leave only once the server has taken in everything and its answers are read.
      std::this_thread::sleep_for(50ms);
      client.drain();
    }
    const auto ended = server.ended(i + 1);
    const std::string reported = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ended.size(), i + 1) << c.name;
    if (c.error) {
      ASSERT_FALSE(ended[i].ok()) << c.name;
      EXPECT_TRUE(ended[i].error().starts_with(*c.error)) << c.name << ": " << ended[i].error();
    } else {
      EXPECT_TRUE(ended[i].ok()) << c.name << ": " << ended[i].error();
    }
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

// Takes the server's frames apart per stream, with the client's flow control in the test's
// hands. Header blocks are not decoded; only bodies, their ends and resets are kept.
class H2Client {
 public:
  // `window`: the initial window of every stream; the connection's is raised to the maximum.
  H2Client(unsigned short port, std::uint32_t window, int receive_buffer = 0)
      : raw_(port, receive_buffer) {
    std::string settings(6, '\0');
    settings[1] = 0x4;  // SETTINGS_INITIAL_WINDOW_SIZE
    for (int i = 0; i < 4; ++i) settings[2 + i] = static_cast<char>(window >> (24 - 8 * i));
    raw_.send(std::string(kPreface) + frame(0x4, 0, 0, settings) +
              window_update(0, 0x7fffffff - 65535));
  }

  // GET `path` on `stream` (HPACK: :method GET, :scheme http, then :path and :authority as
  // literals without indexing).
  void get(std::uint32_t stream, const std::string& path) { raw_.send(get_frame(stream, path)); }
  void reset(std::uint32_t stream) { raw_.send(reset_frame(stream)); }
  static std::string get_frame(std::uint32_t stream, const std::string& path) {
    const std::string block = std::string("\x82\x86\x04", 3) + static_cast<char>(path.size()) +
                              path + std::string("\x01\x01x", 3);
    return frame(0x1, 0x5, stream, block);
  }
  static std::string reset_frame(std::uint32_t stream) {
    return frame(0x3, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  void send(const std::string& bytes) { raw_.send(bytes); }
  void set_read_timeout(std::chrono::milliseconds timeout) { raw_.set_read_timeout(timeout); }
  // Reads up to the server's SETTINGS and acknowledges them.
  bool acknowledge_settings() {
    while (!settings_acknowledged_) {
      if (!read_frame(false)) return false;
    }
    return true;
  }
  static std::string window_update(std::uint32_t stream, std::uint32_t increment) {
    std::string payload;
    for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(increment >> shift);
    return frame(0x8, 0, stream, payload);
  }

  // Reads frames until every stream of `streams` has ended or been reset; false when the
  // connection ends or stalls first. With `give_back`, each DATA frame's bytes are given back to
  // its stream's window at once.
  bool read_until_done(const std::vector<std::uint32_t>& streams, bool give_back) {
    auto all_done = [&] {
      return std::all_of(streams.begin(), streams.end(),
                         [&](std::uint32_t id) { return ended.count(id) || resets.count(id); });
    };
    while (!all_done()) {
      if (!read_frame(give_back)) return false;
    }
    return true;
  }

  std::map<std::uint32_t, std::string> bodies;
  std::set<std::uint32_t> ended;
  std::map<std::uint32_t, std::uint32_t> resets;  // stream -> error code
  std::optional<std::uint32_t> goaway;            // its error code
  std::size_t data_frames = 0;

 private:
  static std::uint32_t read32(std::string_view bytes) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(bytes[i]);
    return n;
  }

  // One frame; false when the connection ends or stalls, or at a GOAWAY.
  bool read_frame(bool give_back) {
    {
      const std::string head = raw_.read_exact(9);
      if (head.size() < 9) return false;
      const std::size_t length = std::size_t{static_cast<unsigned char>(head[0])} << 16 |
                                 std::size_t{static_cast<unsigned char>(head[1])} << 8 |
                                 static_cast<unsigned char>(head[2]);
      const auto type = static_cast<unsigned char>(head[3]);
      const auto flags = static_cast<unsigned char>(head[4]);
      std::uint32_t stream = 0;
      for (int i = 5; i < 9; ++i) stream = stream << 8 | static_cast<unsigned char>(head[i]);
      stream &= 0x7fffffff;
      const std::string payload = raw_.read_exact(length);
      if (payload.size() < length) return false;
      if (type == 0x0) {
        std::string_view data = payload;
        if (flags & 0x8) {  // PADDED
          const auto padding = static_cast<unsigned char>(data.front());
          data = data.substr(1, data.size() - 1 - padding);
        }
        bodies[stream] += data;
        ++data_frames;
        if (give_back && !data.empty()) raw_.send(window_update(stream, payload.size()));
        if (flags & 0x1) ended.insert(stream);
      } else if (type == 0x1 && (flags & 0x1)) {
        ended.insert(stream);  // an answer without a body
      } else if (type == 0x3) {
        resets[stream] = read32(payload);
      } else if (type == 0x4 && !(flags & 0x1)) {
        raw_.send(frame(0x4, 0x1, 0, ""));
        settings_acknowledged_ = true;
      } else if (type == 0x7) {
        goaway = read32(std::string_view(payload).substr(4));
        return false;
      }
    }
    return true;
  }

  RawClient raw_;
  bool settings_acknowledged_ = false;
};

TEST(Http2, LargeBodiesOfConcurrentStreamsArriveWhole) {
  Server server;
  // Sizes around the frame size, the socket write batch and the bound below which DATA frames
  // are copied; windows that let whole frames go, and one that cuts them into small pieces
  // refilled one frame at a time.
  const std::vector<std::pair<std::uint32_t, std::size_t>> streams = {
      {1, 300000}, {3, 4095}, {5, 16384}, {7, 70001}, {9, 1}, {11, 1000000}};
  for (const std::uint32_t window : {0x7fffffffu, 65535u, 5000u}) {
    H2Client client(server.port(), window);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, size] : streams) {
      client.get(id, "/pattern/" + std::to_string(size) + "/" + std::to_string(id));
      ids.push_back(id);
    }
    ASSERT_TRUE(client.read_until_done(ids, true)) << "window " << window;
    for (const auto& [id, size] : streams) {
      EXPECT_TRUE(client.ended.count(id)) << "window " << window << ", stream " << id;
      EXPECT_TRUE(client.bodies[id] == pattern(size, id))
          << "window " << window << ", stream " << id << ": " << client.bodies[id].size()
          << " bytes";
    }
    if (window == 5000u) {
      EXPECT_GT(client.data_frames, 1392000u / 5000u);
    }
  }
  // The curl client too, with the protocol's smallest frames and windows on its side.
  const auto out = run("curl -s --http2-prior-knowledge " + server.url("/pattern/500000/3"));
  EXPECT_TRUE(out.output == pattern(500000, 3)) << out.output.size() << " bytes";
  const auto small = run("nghttp -w 12 -W 14 " + server.url("/pattern/200000/4"));
  EXPECT_TRUE(small.output == pattern(200000, 4)) << small.output.size() << " bytes";
  for (const auto& result : server.ended(5)) EXPECT_TRUE(result.ok()) << result.error();
}

TEST(Http2, StreamResetWhileItsBodyWaitsForTheSocket) {
  // A body of the answer's own and one shared with nobody else: either must outlive the reset.
  for (const std::string kind : {"/pattern/", "/shared/"}) {
    // One thread, so that memory freed too early is what the next answer is built in.
    Server server(16 * 1024, 1);
    // Small socket buffers and nothing read for a while: the body is still being written when
    // the reset comes, and the next answer, of the same size, is made meanwhile.
    H2Client client(server.port(), 0x7fffffff, 4096);
    client.get(1, kind + "300000/1");
    std::this_thread::sleep_for(200ms);
    client.reset(1);
    client.get(3, kind + "300000/2");
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.read_until_done({3}, false)) << kind;
    const std::string& first = client.bodies[1];
    EXPECT_GT(first.size(), 0u) << kind << first.size();
    EXPECT_LT(first.size(), 300000u) << kind << first.size();
    EXPECT_TRUE(pattern(300000, 1).compare(0, first.size(), first) == 0)
        << kind << ": the reset stream's bytes changed while they were being sent";
    EXPECT_TRUE(client.bodies[3] == pattern(300000, 2))
        << kind << client.bodies[3].size() << " bytes";
  }
}

TEST(Serve, SharedBodiesAreSentInPlaceOfTheOwnBody) {
  Server server;
  // Kept in memory, and in a sealed file as well (sent from it over HTTP/1.1 when large).
  for (const std::string kind : {"/shared/", "/sealed/"}) {
    for (const std::size_t size : {std::size_t{5}, std::size_t{300000}}) {
      const std::string url = server.url(kind + std::to_string(size) + "/7");
      const std::string what = kind + std::to_string(size);
      const auto h1 = run("curl -s " + url);
      EXPECT_TRUE(h1.output == pattern(size, 7)) << what << ": " << h1.output.size() << " bytes";
      const auto h2 = run("curl -s --http2-prior-knowledge " + url);
      EXPECT_TRUE(h2.output == pattern(size, 7)) << what << ": " << h2.output.size() << " bytes";
      for (const std::string flags : {"", "--http2-prior-knowledge "}) {
        const auto head = run("curl -sI " + flags + url);
        EXPECT_NE(head.output.find("content-length: " + std::to_string(size) + "\r\n"),
                  std::string::npos)
            << what << head.output;
      }
    }
  }
}

TEST(Serve, BodiesSentFromAFileWaitForASlowReaderAndKeepTheConnection) {
  Server server;
  // Far more than the socket buffers hold, read slowly: the send waits for room many times. Two
  // on one connection: the second answer's head follows the first body exactly.
  const std::string url = server.url("/sealed/3000000/3");
  const auto out = run("curl -s --limit-rate 20M " + url + " " + url);
  EXPECT_TRUE(out.output == pattern(3000000, 3) + pattern(3000000, 3))
      << out.output.size() << " bytes";
}

// An HPACK string literal without Huffman coding.
std::string hpack_string(const std::string& text) {
  std::string bytes;
  std::size_t n = text.size();
  if (n < 127) {
    bytes += static_cast<char>(n);
  } else {
    bytes += '\x7f';
    for (n -= 127; n >= 128; n >>= 7) bytes += static_cast<char>(0x80 | (n & 0x7f));
    bytes += static_cast<char>(n);
  }
  return bytes + text;
}

// A GET request's header block (as H2Client::get) with extra literal fields.
std::string get_block(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string block =
      std::string("\x82\x86\x04", 3) + hpack_string(path) + "\x01" + hpack_string("x");
  for (const auto& [name, value] : extra) {
    block += '\0';
    block += hpack_string(name) + hpack_string(value);
  }
  return block;
}

TEST(Http2, StreamBeyondTheConcurrencyLimitIsRefusedAndTheOthersGoOn) {
  Server server;
  H2Client client(server.port(), 0x7fffffff);
  // Only once the limit is acknowledged may the client be held to it.
  ASSERT_TRUE(client.acknowledge_settings());
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 1; id <= 201; id += 2) {
    client.get(id, "/delay/300");
    ids.push_back(id);
  }
  ASSERT_TRUE(client.read_until_done(ids, true));
  EXPECT_EQ(client.resets, (std::map<std::uint32_t, std::uint32_t>{{201, 0x7}}));  // REFUSED
  EXPECT_EQ(client.ended.size(), 100u);
  EXPECT_TRUE(client.bodies[199].starts_with("GET HTTP/2.0 /delay/300\n")) << client.bodies[199];
}

TEST(Http2, ConnectionErrorsEndWithGoaway) {
  Server server;
  // Header fields of 17 x 4000 bytes: beyond 64 KiB, in a HEADERS frame and CONTINUATIONs.
  std::vector<std::pair<std::string, std::string>> large;
  for (int i = 0; i < 17; ++i)
    large.emplace_back("x-f" + std::to_string(i), std::string(4000, 'v'));
  const std::string block = get_block("/size", large);
  std::string oversized = frame(0x1, 0x1, 1, block.substr(0, 16000));
  for (std::size_t at = 16000; at < block.size(); at += 16000) {
    const bool last = at + 16000 >= block.size();
    oversized += frame(0x9, last ? 0x4 : 0, 1, block.substr(at, 16000));
  }
  struct Case {
    const char* name;
    std::string frames;
    std::uint32_t code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a request on a lower stream",
       frame(0x1, 0x5, 5, get_block("/delay/200")) + frame(0x1, 0x5, 3, get_block("/size")), 0x1,
       "HTTP/2 protocol error (PROTOCOL_ERROR): HEADERS on stream 3 after stream 5"},
      {"header fields over the limit", oversized + frame(0x1, 0x5, 3, get_block("/size")), 0xb,
       "HTTP/2 protocol error (ENHANCE_YOUR_CALM): request header fields larger than 65536 "
       "bytes"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    H2Client client(server.port(), 0x7fffffff);
    client.send(cases[i].frames);
    EXPECT_FALSE(client.read_until_done({1, 3, 5}, true)) << cases[i].name;
    EXPECT_EQ(client.goaway, cases[i].code) << cases[i].name;
    const auto ended = server.ended(i + 1);
    ASSERT_EQ(ended.size(), i + 1);
    ASSERT_FALSE(ended[i].ok()) << cases[i].name;
    EXPECT_EQ(ended[i].error(), cases[i].error);
  }
  // Trailers come on a stream lower than the last one opened: not a new request.
  H2Client client(server.port(), 0x7fffffff);
  client.send(frame(0x1, 0x4, 1, get_block("/size")) + frame(0x1, 0x5, 3, get_block("/size")) +
              frame(0x0, 0, 1, "abc") +
              frame(0x1, 0x5, 1, std::string("\0", 1) + hpack_string("x-t") + hpack_string("1")));
  ASSERT_TRUE(client.read_until_done({1, 3}, true));
  EXPECT_EQ(client.bodies[1], "3");
  EXPECT_EQ(client.bodies[3], "0");
}

// Answers the client does not take hold back its new requests, not the others': they go to their
// handlers once it has taken enough.
TEST(Http2, NewRequestsWaitWhileAnswersPileUp) {
  Server server;
  H2Client client(server.port(), 0);  // no stream may receive body bytes yet
  for (const std::uint32_t id : {1u, 3u, 5u}) {
    client.get(id, "/pattern/1000000/" + std::to_string(id));
  }
  std::this_thread::sleep_for(200ms);
  client.get(7, "/status/204");
  client.set_read_timeout(500ms);
  EXPECT_FALSE(client.read_until_done({7}, false)) << "answered while 3 MB wait";
  // Others are not held back.
  const auto other = run("curl -s --http2-prior-knowledge " + server.url("/size"));
  EXPECT_EQ(other.output, "0");
  client.set_read_timeout(10s);
  client.send(H2Client::window_update(1, 1000000));
  ASSERT_TRUE(client.read_until_done({1, 7}, false));
  EXPECT_TRUE(client.bodies[1] == pattern(1000000, 1));
}

// Handlers wait for nobody once their stream is reset or their client has left.
TEST(Http2, ResetStreamsAndLeavingClientsCancelTheirHandlers) {
  Server server;
  g_cancelled = 0;
  const auto cancelled_soon = [](int count) {
    for (int i = 0; i < 100 && g_cancelled < count; ++i) std::this_thread::sleep_for(10ms);
    return g_cancelled.load();
  };
  {
    H2Client client(server.port(), 0x7fffffff);
    client.get(1, "/wait/20000");
    client.get(3, "/wait/20000");
    client.get(5, "/wait/100");
    std::this_thread::sleep_for(100ms);
    client.reset(1);
    EXPECT_EQ(cancelled_soon(1), 1);
    ASSERT_TRUE(client.read_until_done({5}, true));
    EXPECT_EQ(client.bodies[5], "waited");
  }
  EXPECT_EQ(cancelled_soon(2), 2);  // stream 3, when the client closed the connection
  const auto ended = server.ended(1);
  ASSERT_EQ(ended.size(), 1u);
}

// A rapid reset: requests reset in the same read as their HEADERS never start a handler (whose
// answer would be held until the whole read is handled), and the request after them is served.
TEST(Http2, StreamsResetInTheReadOfTheirRequestNeverStart) {
  Server server;
  g_cancelled = 0;
  H2Client client(server.port(), 0x7fffffff);
  std::string burst;
  for (std::uint32_t id = 1; id < 200; id += 2) {
    burst += H2Client::get_frame(id, "/wait/20000") + H2Client::reset_frame(id);
  }
  client.send(burst + H2Client::get_frame(201, "/wait/10"));
  ASSERT_TRUE(client.read_until_done({201}, true));
  EXPECT_EQ(client.bodies[201], "waited");
  EXPECT_EQ(g_cancelled.load(), 0);
}

// --- Both ---------------------------------------------------------------------------------

// Every time-out at 1 s: each kind of stalled client loses its connection soon after, with a
// 408 where a request had begun, quietly where none had.
TEST(Serve, StalledClientsAreTimedOut) {
  const Timeouts one_second{1s, 1s, 1s, 1s};
  Server server(16 * 1024, 4, ServeOptions{one_second, nullptr, {}});
  const std::string head_message = "no complete request head within 1 s";
  const std::string body_message = "no request body bytes for 1 s";
  const std::string send_message = "the client took no answer bytes for 1 s";
  std::size_t ended = 0;
  const auto expect_end = [&](const char* name, const std::optional<std::string>& error) {
    const auto results = server.ended(++ended);
    ASSERT_EQ(results.size(), ended) << name;
    if (error) {
      ASSERT_FALSE(results.back().ok()) << name;
      EXPECT_EQ(results.back().error(), *error) << name;
    } else {
      EXPECT_TRUE(results.back().ok()) << name << ": " << results.back().error();
    }
  };

  testing::internal::CaptureStderr();
  {  // HTTP/1.1 heads and bodies that stop coming: 408.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"head", "GET / HTTP/1.1\r\nHost: x\r\n", head_message},
        {"body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", body_message},
    };
    for (const auto& [name, bytes, error] : cases) {
      RawClient client(server.port());
      client.send(bytes);
      EXPECT_EQ(client.read_all(), "HTTP/1.1 408 Request Timeout" + kRefusalTail) << name;
      expect_end(name, error);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to collect request incoming body: " + body_message + "\n");
  {  // A head that comes a byte at a time: its time runs from the first byte.
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(250ms);
      client.send("X");
    }
    expect_end("dribbled head", head_message);
  }
  {  // Nothing sent at all, and nothing more after an answer: closed without a word.
    RawClient silent(server.port());
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_TRUE(silent.saw_close());
    expect_end("silent", std::nullopt);
    RawClient kept(server.port());
    kept.send("GET /size HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(body_of(kept.read_response()), "0");
    EXPECT_EQ(kept.read_all(), "");
    EXPECT_TRUE(kept.saw_close());
    expect_end("idle keep-alive", std::nullopt);
  }
  {  // An answer nobody reads.
    RawClient client(server.port(), 4096);
    client.send("GET /pattern/4000000/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    expect_end("unread answer", send_message);
  }
  {  // HTTP/2: an idle connection gets GOAWAY (NO_ERROR) and the end.
    H2Client client(server.port(), 0x7fffffff);
    EXPECT_FALSE(client.read_until_done({1}, true));
    EXPECT_EQ(client.goaway, 0u);
    expect_end("idle HTTP/2", std::nullopt);
  }
  testing::internal::CaptureStderr();
  {  // HTTP/2: a body that stops coming.
    H2Client client(server.port(), 0x7fffffff);
    client.send(kPostHeaders);
    EXPECT_FALSE(client.read_until_done({1}, true));
    expect_end("HTTP/2 body", body_message);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to collect request incoming body: " + body_message + "\n");
  {  // HTTP/2: a window that never opens.
    H2Client client(server.port(), 0);
    client.get(1, "/pattern/100000/1");
    EXPECT_FALSE(client.read_until_done({1}, false));
    expect_end("HTTP/2 shut window", send_message);
  }
}

TEST(Serve, CancellingTheTaskClosesTheConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::thread> threads;
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"idle HTTP/1.1 keep-alive", "GET /size HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"waiting HTTP/1.1 request", "GET /delay/60000 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"idle HTTP/2", std::string(kPreface) + kSettings},
  };
  for (const auto& [name, bytes] : cases) {
    RawClient client(acceptor.local_endpoint().port());
    tcp::socket socket = acceptor.accept(asio::make_strand(io));
    auto strand = socket.get_executor();
    asio::cancellation_signal cancel;
    std::promise<bool> done;
    asio::co_spawn(
        strand, serve_connection(std::move(socket), &test_handler),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<void>) {
          done.set_value(e == nullptr);
        }));
    client.send(bytes);
    std::this_thread::sleep_for(100ms);
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready) << name;
    EXPECT_TRUE(finished.get()) << name;
    client.read_all();
    EXPECT_TRUE(client.saw_close()) << name;
  }
  guard.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace respondo::http
