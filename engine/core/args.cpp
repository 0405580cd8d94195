// The engine's command-line options, the default files and the templates written by --init.
#include "engine/core/args.hpp"

#include "engine/lib/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace respondo {

// Turns the engine's command line into an EngineArgs, or an error message when a port or file path
// is unusable. from_process splits the process's own arguments and passes them to from_args, which
// looks up options through argument_value and falls back to the default files. Order matters
// there: given paths come first, then default files that already exist, then templates written by
// --init for whatever is still unset, and last the check that the chosen files exist.
const char* const config_template =
    "# Configure:\n"
    "# Every key, in short: respondo --help\n"
    "\n"
    "[listener]\n"
    "ip_address = \"127.0.0.1\"\n"
    "port = 3001\n"
    "\n"
    "[general]\n"
    "dyn_data_dir = \".\"\n"
    "# response_wait = 100\n"
    "# verbose = { header = true, body = true }\n"
    "\n"
    "# [url]\n"
    "# data_dir = \"respondo-data\"\n"
    "# path_prefix = \"api/v1\"\n"
    "# \n"
    "# [url.headers]\n"
    "# cookie_1 = { key = \"Set-Cookie\", value = \"a=b; c=d\" }\n"
    "# \n"
    "# [url.paths]    # under `data_dir`\n"
    "# \"home\" = \"home.json\"\n"
    "# \"another-path-with-cookie\" = { src = \"another.json\", headers = [\"cookie_1\"] }\n"
    "# \n"
    "# [url.raw_paths] # path from root\n"
    "# \"/\" = { code = 200, text = \"{\\\"hello\\\":\\\"world\\\"}\" }\n";

// Every line is a script comment, so a freshly written file returns nothing and leaves each
// request to the configured rules.
const char* const middleware_template =
    "// Respondo middleware: runs for every request, before the rules of the configuration.\n"
    "//\n"
    "// Every run gets these variables:\n"
    "//   uri_path  the request URI path, such as \"/users\" (no query, no trailing \"/\")\n"
    "//   body      the request body as a JSON value; defined only when the request has one,\n"
    "//             so ask `is_def_var(\"body\")` before reading it\n"
    "// A string result is the path of the file that answers the request; any other result\n"
    "// (nothing, a number, a map...) leaves the request to the configured rules.\n"
    "// The script language, in short: respondo --help\n"
    "//\n"
    "// Example: remove the leading \"// \" of the lines below to try it.\n"
    "//\n"
    "// let file = \"respondo-data/middleware-test.json\";\n"
    "// // let file = \"examples/respondo-data/middleware-test.json\"; // from the source tree\n"
    "//\n"
    "// if uri_path == \"/middleware-test\" {\n"
    "//     return file;\n"
    "// }\n"
    "//\n"
    "// if is_def_var(\"body\") {\n"
    "//     switch uri_path {\n"
    "//         // `exit` ends the whole script, also inside a function; here it equals `return`\n"
    "//         \"/middleware-test/dummy\" if body.middleware == \"isHere\" => exit(file),\n"
    "//         _ => ()\n"
    "//     }\n"
    "// }\n"
    "//\n"
    "// return;\n";

namespace {

// Every option of the engine; each takes the next argument as its value unless that begins
// with "-" (--init and --watch ignore theirs).
constexpr std::string_view kOptions[] = {"-c",           "--config", "-p",      "--port",
                                         "--middleware", "--init",   "--watch", "--openapi"};

// Any stat failure counts as absent, including an empty path, a dangling symbolic link or a
// directory that may not be searched. A directory at the path counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Digits only, one optional leading "+", 0 to 65535.
Result<std::uint16_t> parse_port(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Catches a lone "+" as well as the empty text that argument_value gives for an option without a
  // value.
  if (digits.empty()) return make_error("no digits");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return make_error(std::string("invalid character `") + c +
                        "` (only decimal digits are allowed)");
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and a
    // long input cannot overflow 32 bits. "65536" passes at 6553 and fails on its last digit;
    // "00080" gives 80.
    if (value > 65535) return make_error("out of range (0..65535)");
  }
  return static_cast<std::uint16_t>(value);
}

// Creates the file only when nothing is at the path; a failed write leaves no partial file.
void write_new_file(const char* path, std::string_view text) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears after the
  // caller's own check is not overwritten.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool failed = !write_all(fd, text);
  // Closing can report a write error that came late, so it counts as a failure too. The unlink is
  // reached only when this call created the file.
  if (::close(fd) != 0) failed = true;
  if (failed) ::unlink(path);
}

}  // namespace

std::optional<std::string> argument_value(const std::vector<std::string>& argv,
                                          std::initializer_list<const char*> names) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    bool match = false;
    for (const char* name : names) match = match || argv[i] == name;
    if (!match) continue;
    // The first match decides, and later repeats are ignored. With "-p -c x", the port gets the
    // empty text because "-c" begins with "-".
    if (i + 1 < argv.size() && !argv[i + 1].starts_with('-')) return argv[i + 1];
    return std::string();
  }
  return std::nullopt;
}

Result<EngineArgs> EngineArgs::from_args(const std::vector<std::string>& argv) {
  EngineArgs args;
  if (auto value = argument_value(argv, {"-p", "--port"})) {
    auto port = parse_port(*value);
    if (!port) {
      return make_error("env arg `port` is " + *value +
                        " - specified but not number: " + port.error());
    }
    args.port = *port;
  }
  args.config_path = argument_value(argv, {"-c", "--config"});
  args.middleware_path = argument_value(argv, {"--middleware"});
  args.watch = argument_value(argv, {"--watch"}).has_value();
  args.openapi_path = argument_value(argv, {"--openapi"});
  if (!args.config_path && exists(default_config_file)) args.config_path = default_config_file;
  if (!args.middleware_path && exists(default_middleware_file)) {
    args.middleware_path = default_middleware_file;
  }
  if (argument_value(argv, {"--init"})) {
    if (!args.config_path) {
      write_new_file(default_config_file, config_template);
      args.config_path = default_config_file;
    }
    if (!args.middleware_path) {
      write_new_file(default_middleware_file, middleware_template);
      args.middleware_path = default_middleware_file;
    }
  }
  if (args.config_path && !exists(*args.config_path)) {
    return make_error("config file was specified but didn't exist: " + *args.config_path);
  }
  if (args.openapi_path && (args.openapi_path->empty() || !exists(*args.openapi_path))) {
    return make_error("--openapi names no file: " + *args.openapi_path);
  }
  if (args.middleware_path && !exists(*args.middleware_path)) {
    return make_error("middleware file was specified but didn't exist: " + *args.middleware_path);
  }
  return args;
}

std::optional<std::string> EngineArgs::unknown_argument(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& own) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const bool known =
        std::find(std::begin(kOptions), std::end(kOptions), arg) != std::end(kOptions) ||
        std::find(own.begin(), own.end(), arg) != own.end();
    if (!known) return arg;
    if (i + 1 < argv.size() && !argv[i + 1].starts_with('-')) ++i;  // its value
  }
  return std::nullopt;
}

Result<EngineArgs> EngineArgs::from_process() {
  auto cmdline = read_whole_file("/proc/self/cmdline");
  if (!cmdline) {
    return make_error("/proc/self/cmdline: failed to read file - " + cmdline.error());
  }
  const std::string& text = *cmdline;
  // Every argument ends with a NUL, so empty arguments keep their place.
  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    // A last argument without its NUL runs to the end of the text; start then passes the size and
    // the loop stops. For "a\0\0b\0" the pieces are "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    argv.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return from_args(argv);
}

}  // namespace respondo
