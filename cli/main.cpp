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

constexpr const char* usage_start =
    "Usage: respondo [-c FILE] [-p PORT] [--middleware FILE] [--init] [--watch]\n"
    "                [--openapi FILE]\n"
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
    "      --openapi FILE   answer the operations of this OpenAPI description (YAML or\n"
    "                       JSON), with or without a configuration file\n"
    "  -h, --help           show this help\n"
    "      --version        print the version and the commit it was built from\n"
    "\n"
    "Without a configuration file the server answers from ./respondo-dyn-data when it\n"
    "exists, and with a greeting otherwise.\n"
    "\n"
    "Configuration file (TOML):\n";

constexpr const char* usage_end =
    "\n"
    "Middleware scripts: the script sees uri_path and, when the request has a body, body\n"
    "(test with is_def_var(\"body\")); a string result names the answer file, anything else\n"
    "leaves the request to the rules. Statements: let x = ...; if c { } else { };\n"
    "switch v { \"a\" if cond => expr, _ => () }; fn name(args) { }; return x; exit(x);\n"
    "print(x). Values: strings, integers, floats, booleans, (), arrays [..], maps #{..}\n"
    "with property access (body.user?.name).\n";

// The whole usage: the options, the keys each part of the engine reads, the middleware basics.
std::string usage() {
  return usage_start + respondo::configuration_help() + usage_end;
}

// The executable's own options, beside the engine's: anything else stops the start.
const std::vector<std::string> own_options = {"-h", "--help", "--version"};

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
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << usage();
      return 0;
    }
    if (arg == "--version") {
      std::cout << "respondo " << respondo::version_text() << '\n';
      return 0;
    }
    // For the build: the manual page and the completion come from the usage above.
    if (arg == "--manpage") {
      std::cout << respondo::cli::manual_page(usage(), respondo::version_text());
      return 0;
    }
    if (arg == "--bash-completion") {
      std::cout << respondo::cli::bash_completion(usage());
      return 0;
    }
  }
  if (auto unknown = respondo::EngineArgs::unknown_argument(args, own_options)) {
    std::cerr << "respondo: "
              << (unknown->starts_with('-') ? "unknown option" : "unexpected argument") << " `"
              << *unknown << "`\n\n"
              << usage();
    return 2;
  }

  // Signals are taken by one waiting thread, never by the workers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto engine_args = respondo::EngineArgs::from_args(args);
  if (!engine_args) {
    std::cerr << engine_args.error() << std::endl;
    return 1;
  }

  std::promise<int> exit_status;
  auto exit_future = exit_status.get_future();
  std::once_flag exit_once;
  auto exit_with = [&](int status) {
    std::call_once(exit_once, [&] { exit_status.set_value(status); });
  };

  std::thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    exit_with(0);
  }).detach();

  auto& runtime = respondo::Runtime::shared();
  runtime.start(respondo::Runtime::default_workers(2));
  boost::asio::co_spawn(
      runtime.context(),
      [args = std::move(*engine_args), &exit_with]() -> boost::asio::awaitable<void> {
        auto app = co_await respondo::App::create(args, std::nullopt, false);
        if (!app) {
          respondo::drain_engine_log();
          std::cerr << app.error() << std::endl;
          exit_with(1);
          co_return;
        }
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
