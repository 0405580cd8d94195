// respondo: the mock server engine without the desktop console. Log lines go to standard
// output; a fatal failure goes to standard error and ends the process with status 1, an unknown
// option with the usage and status 2.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/lib/app.hpp"
#include "engine/lib/options.hpp"
#include "engine/lib/runtime.hpp"
#include "engine/lib/version.hpp"
#include "manual.hpp"

namespace {

// The manual page and the bash completion are parsed out of this text, so its layout counts.
// Section titles start in the first column, entries stand two spaces in or begin with a dash, and
// at least two spaces part an entry from its description. A value's name is written in capitals
// after a space, as in `--config FILE`; the completion relies on that to see that the option takes
// a value.
constexpr const char* usage =
    "Usage: respondo [-c FILE] [-p PORT] [--middleware FILE] [--init] [--watch]\n"
    "\n"
    "Runs the Respondo mock HTTP server (HTTP/1.1 and HTTP/2 cleartext) in the current\n"
    "directory until interrupted.\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE    configuration file (default: ./respondo.toml when it exists)\n"
    "  -p, --port PORT      listen on this port instead of the configured one\n"
    "      --middleware FILE\n"
    "                       middleware script (default: ./respondo-middleware.mws when it\n"
    "                       exists)\n"
    "      --init           write ./respondo.toml and ./respondo-middleware.mws when they\n"
    "                       are missing, then start with them\n"
    "      --watch          reload the configuration and the middleware when their files\n"
    "                       change, without closing the listener (a failed reload keeps\n"
    "                       the running ones)\n"
    "  -h, --help           show this help\n"
    "      --version        print the version and the commit it was built from\n"
    "\n"
    "Without a configuration file the server answers from ./respondo-dyn-data when it\n"
    "exists, and with a greeting otherwise.\n"
    "\n"
    "Configuration file (TOML):\n"
    "  [listener]      ip_address (default \"127.0.0.1\"), port (default 3001)\n"
    "                  timeouts = { header, body, idle, send }: seconds, 0 for none\n"
    "                  max_body: the largest request body in bytes (default 1048576)\n"
    "                  tls = { cert = \"cert.pem\", key = \"key.pem\" } or \"self-signed\":\n"
    "                  HTTPS on the same port\n"
    "  [general]       dyn_data_dir: answer URL paths from the files of this directory\n"
    "                  always: answer every request with this text\n"
    "                  response_wait: milliseconds before every answer\n"
    "                  verbose = { header = true, body = true }: show requests in the log\n"
    "                  cors = \"browser\": CORS for pages on other origins (credentials,\n"
    "                  every method, exposed headers, preflights answered 204 at once)\n"
    "                  form_bodies = true: read form bodies (urlencoded, multipart) as\n"
    "                  JSON objects\n"
    "                  admin_path = \"/__respondo\": the request journal (PATH/requests)\n"
    "                  and the rules (PATH/rules)\n"
    "  [url]           data_dir: where rule files are; path_prefix: put before [url.paths]\n"
    "                  data_dir_query_path: /PATH shows data_dir, /PATH/DIR switches it\n"
    "  [url.headers]   name = { key = \"Header-Name\", value = \"...\" }\n"
    "  [url.paths]     \"path\" = \"file.json\", or a table of src (a file), text, code,\n"
    "                  headers (names from [url.headers]) and wait_more (milliseconds)\n"
    "  [url.raw_paths] the same, for paths from the root without path_prefix\n"
    "  [url.paths_patterns.\"path\".\"json.path\"]  \"=value\" = \"file.json\": a body whose\n"
    "                  json.path holds value is answered with that file\n"
    "  [url.query_patterns.\"path\".param]  \"=value\" = \"file.json\": the same for a\n"
    "                  query parameter (tried first; a matching body pattern wins)\n"
    "  rules also:     { GET = ..., POST = ..., \"*\" = ... }: one rule per method;\n"
    "                  \"users/{id}\", \"files/*\": templates, {id} and {*} usable in src,\n"
    "                  text and pattern files; wait_jitter (0..N ms more); fault =\n"
    "                  \"reset\" | \"close\" | \"partial\" with fault_rate (0.0..1.0)\n"
    "  streams:        events = \"file.jsonl\" or [ { data, event, id, after_ms } ]:\n"
    "                  server-sent events, with repeat (N | \"forever\"), retry, keep_open,\n"
    "                  drop_after; throttle = { bytes, every_ms }: a slow body; websocket =\n"
    "                  { on_open, replies = [ { match | match_json, send | send_file } ],\n"
    "                  echo, close_after }; POST ADMIN/push?path=/p sends to every client\n"
    "  [proxy]         upstream = \"http(s)://host\": what no rule answers goes there;\n"
    "                  record (a directory to record into), timeout (ms), insecure\n"
    "\n"
    "Middleware scripts: the script sees uri_path and, when the request has a body, body\n"
    "(test with is_def_var(\"body\")); a string result names the answer file, anything else\n"
    "leaves the request to the rules. Statements: let x = ...; if c { } else { };\n"
    "switch v { \"a\" if cond => expr, _ => () }; fn name(args) { }; return x; exit(x);\n"
    "print(x). Values: strings, integers, floats, booleans, (), arrays [..], maps #{..}\n"
    "with property access (body.user?.name).\n";

// The executable's own options, beside the engine's: anything else stops the start.
const std::vector<std::string> own_options = {"-h", "--help", "--version"};

// Ends the process while the workers and the signal thread may still be running. _Exit runs no
// destructors and no atexit handlers, so nothing is torn down under those threads. It need not
// flush stdio either, which is why the log is drained first and both streams are flushed here by
// hand.
[[noreturn]] void finish(int status) {
  respondo::drain_engine_log();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Every file answer allocates buffers of the file's size: keep freed memory in the process
  // instead of returning it to the kernel and faulting it back in at the next request.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Blocks below 32 MiB now come from the heap instead of a mapping of their own, and free memory
  // at its top goes back to the kernel only beyond 256 MiB. Setting these values also stops glibc
  // from adjusting the mmap threshold by itself.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::vector<std::string> args(argv, argv + argc);
  // The whole list is searched before unknown arguments are reported, so `respondo --bogus --help`
  // prints the help and ends with status 0. The first of these options to appear wins.
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "respondo " << respondo::version_text() << '\n';
      return 0;
    }
    // For the build: the manual page and the completion come from the usage above.
    if (arg == "--manpage") {
      std::cout << respondo::cli::manual_page(usage, respondo::version_text());
      return 0;
    }
    // Neither this option nor --manpage is listed in own_options or in the usage. They work
    // because the loop returns before unknown_argument sees the list.
    if (arg == "--bash-completion") {
      std::cout << respondo::cli::bash_completion(usage);
      return 0;
    }
  }
  // No thread runs yet, so a plain return is enough here. `-x` is reported as an unknown option
  // and `foo` as an unexpected argument.
  if (auto unknown = respondo::EngineArgs::unknown_argument(args, own_options)) {
    std::cerr << "respondo: "
              << (unknown->starts_with('-') ? "unknown option" : "unexpected argument") << " `"
              << *unknown << "`\n\n"
              << usage;
    return 2;
  }

  // Signals are taken by one waiting thread, never by the workers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of the thread that starts it, so this must come before the
  // signal thread and runtime.start(). A worker with these signals unblocked could receive SIGINT
  // with its default action, which would end the process without draining the log. sigwait needs
  // them blocked as well.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection or pipe whose reader has gone then fails with EPIPE instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  auto engine_args = respondo::EngineArgs::from_args(args);
  if (!engine_args) {
    std::cerr << engine_args.error() << std::endl;
    return 1;
  }

  // The exit status travels from whichever side ends first, the signal thread or the engine task,
  // to the main thread waiting at the end. A promise takes one value and throws on a second
  // set_value, so call_once lets the first status win: a SIGTERM arriving just after a failed
  // start leaves the status at 1.
  std::promise<int> exit_status;
  auto exit_future = exit_status.get_future();
  std::once_flag exit_once;
  auto exit_with = [&](int status) {
    std::call_once(exit_once, [&] { exit_status.set_value(status); });
  };

  // The thread uses locals of main by reference although it is detached. That holds because main
  // leaves through finish() from here on and never returns, so its frame stays in place. SIGINT
  // and SIGTERM both count as a normal end with status 0.
  std::thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    exit_with(0);
  }).detach();

  auto& runtime = respondo::Runtime::shared();
  runtime.start(respondo::Runtime::default_workers(2));
  // The engine runs on the runtime's workers while main waits for the status. co_spawn keeps the
  // lambda object until the coroutine ends, so the captured args stay valid across suspensions;
  // exit_with is a reference into main's frame.
  boost::asio::co_spawn(
      runtime.context(),
      [args = std::move(*engine_args), &exit_with]() -> boost::asio::awaitable<void> {
        auto app = co_await respondo::App::create(args, std::nullopt, false);
        if (!app) {
          // Draining before writing the error puts log lines that are still queued ahead of the
          // reason for the failure.
          respondo::drain_engine_log();
          std::cerr << app.error() << std::endl;
          exit_with(1);
          co_return;
        }
        // Only a failure sets a status here. If start() returns without an error, the process goes
        // on waiting for a signal.
        auto served = co_await app->start();
        if (!served) {
          respondo::drain_engine_log();
          std::cerr << served.error() << std::endl;
          exit_with(1);
        }
      },
      boost::asio::detached);

  finish(exit_future.get());
}
