/*
 * Checks how the command line becomes engine arguments and what --init writes to disk.
 * argument_value finds one option's text, and EngineArgs::from_args builds on the same rules to
 * give a port, a config path and a middleware path, or a single error message. Most tests run in a
 * temporary working directory, because from_args looks for default files there and checks that
 * named files exist. The two templates are compared by content, and the written config is loaded
 * again to show that it works unedited.
 */
#include "engine/core/args.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/config.hpp"
#include "tests/engine/core/temp_dir.hpp"

namespace respondo {
namespace {

namespace fs = std::filesystem;

using ArgsInTempDir = test_support::InTempDir;

// Puts a program name in front, so the options under test start at index 1 as in a real command
// line.
std::vector<std::string> argv_of(std::initializer_list<const char*> args) {
  std::vector<std::string> argv = {"node"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Three outcomes are kept apart: absent when no name occurs, "" when the option is there without a
// usable value, and otherwise the next argument. An argument that begins with a dash is not taken
// as a value, so "-c -p 4000" gives "". The first occurrence of any listed name decides, so
// "--config a.toml -c b.toml" gives a.toml. The --config=a.toml form is not recognised, and case
// matters.
TEST(ArgumentValue, FirstOccurrenceAndSuccessor) {
  const std::optional<std::string> absent;
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> value;
  } cases[] = {
      {argv_of({}), absent},
      {argv_of({"-c", "a.toml"}), "a.toml"},
      {argv_of({"--config", "a.toml", "-c", "b.toml"}), "a.toml"},
      {argv_of({"-c"}), ""},
      {argv_of({"-c", "-p", "4000"}), ""},
      {argv_of({"-c", ""}), ""},
      {argv_of({"--config=a.toml"}), absent},
      {argv_of({"-C", "a.toml"}), absent},
      {argv_of({"script.js", "x", "-c", "a b.toml", "-c"}), "a b.toml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argument_value(c.argv, {"-c", "--config"}), c.value)
        << ::testing::PrintToString(c.argv);
  }
}

using EngineArgsTable = ArgsInTempDir;

TEST_F(EngineArgsTable, ArgumentsToArgsOrMessage) {
  // These names exist on disk, so rows that use them pass the existence check. A directory passes
  // as well, since the type of the entry is not asked for.
  write("my.toml", "");
  write("m.mws", "");
  fs::create_directory("dir");
  const std::optional<std::string> none;
  const std::optional<std::uint16_t> no_port;
  // Rows with several faults fix the order of the checks: port first, then config, then
  // middleware. Just the first occurrence of an option is examined, so "-p 65535 -p x" succeeds.
  // "-p -1" counts as an option without a value, so its message shows an empty port and "no
  // digits" instead of a range error. A single leading plus is accepted, and 65536 is the first
  // number out of range.
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> config, middleware;
    std::optional<std::uint16_t> port;
    std::string error;  // empty: success expected
  } cases[] = {
      {argv_of({}), none, none, no_port, ""},
      {argv_of({"-p", "4000"}), none, none, 4000, ""},
      {argv_of({"--port", "+8080"}), none, none, 8080, ""},
      {argv_of({"-p", "0"}), none, none, 0, ""},
      {argv_of({"-p", "65535", "-p", "x"}), none, none, 65535, ""},
      {argv_of({"--port=3000"}), none, none, no_port, ""},
      {argv_of({"-p", "-1"}), none, none, no_port,
       "env arg `port` is  - specified but not number: no digits"},
      {argv_of({"-p"}), none, none, no_port,
       "env arg `port` is  - specified but not number: no digits"},
      {argv_of({"-p", "+"}), none, none, no_port,
       "env arg `port` is + - specified but not number: no digits"},
      {argv_of({"-p", "65536"}), none, none, no_port,
       "env arg `port` is 65536 - specified but not number: out of range (0..65535)"},
      {argv_of({"-p", "99999999999999999999"}), none, none, no_port,
       "env arg `port` is 99999999999999999999 - specified but not number: out of range "
       "(0..65535)"},
      {argv_of({"-p", "80a"}), none, none, no_port,
       "env arg `port` is 80a - specified but not number: invalid character `a` (only decimal "
       "digits are allowed)"},
      {argv_of({"-p", "x", "-c", "nope.toml"}), none, none, no_port,
       "env arg `port` is x - specified but not number: invalid character `x` (only decimal "
       "digits are allowed)"},
      {argv_of({"-c", "my.toml", "--middleware", "m.mws"}), "my.toml", "m.mws", no_port, ""},
      {argv_of({"--middleware", "m.mws", "--config", "dir"}), "dir", "m.mws", no_port, ""},
      {argv_of({"-c", "my.toml", "--config", "nope.toml"}), "my.toml", none, no_port, ""},
      {argv_of({"-c"}), none, none, no_port, "config file was specified but didn't exist: "},
      {argv_of({"-c", "-p", "4000"}), none, none, no_port,
       "config file was specified but didn't exist: "},
      {argv_of({"--middleware", "nope.mws", "-c", "nope.toml"}), none, none, no_port,
       "config file was specified but didn't exist: nope.toml"},
      {argv_of({"--middleware", "nope.mws"}), none, none, no_port,
       "middleware file was specified but didn't exist: nope.mws"},
  };
  for (const auto& c : cases) {
    const auto what = ::testing::PrintToString(c.argv);
    auto args = EngineArgs::from_args(c.argv);
    if (!c.error.empty()) {
      ASSERT_FALSE(args.ok()) << what;
      EXPECT_EQ(args.error(), c.error) << what;
      // On a fault there are no arguments to compare, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(args.ok()) << what << ": " << args.error();
    EXPECT_EQ(args->config_path, c.config) << what;
    EXPECT_EQ(args->middleware_path, c.middleware) << what;
    EXPECT_EQ(args->port, c.port) << what;
  }
  // Nothing was written without --init.
  EXPECT_FALSE(fs::exists(default_config_file));
  EXPECT_FALSE(fs::exists(default_middleware_file));
}

// Like --init: recognised as a whole argument anywhere, whatever follows it.
TEST_F(EngineArgsTable, WatchIsAWholeArgument) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {argv_of({}), false},
      {argv_of({"--watch"}), true},
      {argv_of({"--watch", "later"}), true},
      {argv_of({"-p", "4000", "--watch"}), true},
      {argv_of({"--watch=1"}), false},
      {argv_of({"-watch"}), false},
  };
  for (const auto& [argv, watch] : cases) {
    auto args = EngineArgs::from_args(argv);
    ASSERT_TRUE(args.ok()) << args.error();
    EXPECT_EQ(args->watch, watch) << ::testing::PrintToString(argv);
  }
  // --watch takes no value, so the option that follows it must still be read.
  auto args = EngineArgs::from_args(argv_of({"--watch", "-p", "4000"}));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->port, 4000);
}

TEST_F(EngineArgsTable, DefaultFilesWhenPresent) {
  write("respondo.toml", "");
  fs::create_directory("respondo-middleware.mws");  // existence is all that is asked
  write("my.toml", "");
  auto args = EngineArgs::from_args(argv_of({}));
  ASSERT_TRUE(args.ok()) << args.error();
  // Default paths are reported with a leading "./", whereas a path given by the user is kept
  // exactly as typed.
  EXPECT_EQ(args->config_path, "./respondo.toml");
  EXPECT_EQ(args->middleware_path, "./respondo-middleware.mws");

  // Naming a config replaces the config default alone; the middleware default is still looked up
  // by itself.
  args = EngineArgs::from_args(argv_of({"-c", "my.toml"}));
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->config_path, "my.toml");
  EXPECT_EQ(args->middleware_path, "./respondo-middleware.mws");
}

using InitTemplates = ArgsInTempDir;

TEST_F(InitTemplates, WritesBothInAnEmptyDirectoryAndTheConfigLoads) {
  // The extra word shows that --init takes no value and that unknown arguments are ignored.
  auto args = EngineArgs::from_args(argv_of({"--init", "whatever"}));
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->config_path, "./respondo.toml");
  EXPECT_EQ(args->middleware_path, "./respondo-middleware.mws");
  EXPECT_EQ(read("respondo.toml"), config_template);
  EXPECT_EQ(read("respondo-middleware.mws"), middleware_template);

  // Loading the written file proves that the template is valid as it stands. Its [url] part is
  // commented out, so there are no paths, and the dyn_data_dir line gives the server something to
  // serve.
  auto config = Config::load(args->config_path);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->general.dyn_data_dir, ".");
  EXPECT_EQ(config->listener_address(), "127.0.0.1:3001");
  EXPECT_FALSE(config->url.paths);
}

TEST_F(InitTemplates, NeverOverwrites) {
  write("respondo.toml", "mine");
  write("respondo-middleware.mws", "mine too");
  // Both files already exist, so --init must leave their content alone and still succeed.
  auto args = EngineArgs::from_args(argv_of({"--init"}));
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(read("respondo.toml"), "mine");
  EXPECT_EQ(read("respondo-middleware.mws"), "mine too");

  fs::remove("respondo.toml");
  fs::remove("respondo-middleware.mws");
  write("my.toml", "");
  // With -c the config default is not in use, so --init writes no respondo.toml. The middleware
  // default still applies, and its template is created.
  args = EngineArgs::from_args(argv_of({"--init", "-c", "my.toml"}));
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(args->config_path, "my.toml");
  EXPECT_EQ(args->middleware_path, "./respondo-middleware.mws");
  EXPECT_FALSE(fs::exists("respondo.toml"));
  EXPECT_EQ(read("respondo-middleware.mws"), middleware_template);

  // A dangling link is not followed: nothing is written through it, and the start ends.
  fs::remove("respondo-middleware.mws");
  // The link exists but its target does not. Creating the file through the link would put it at a
  // place the user never named, and an existence check that follows the link reports it as
  // missing.
  fs::create_symlink(dir_ / "elsewhere.mws", "respondo-middleware.mws");
  args = EngineArgs::from_args(argv_of({"--init", "-c", "my.toml"}));
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error(),
            "middleware file was specified but didn't exist: ./respondo-middleware.mws");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.mws"));
}

TEST(ConfigTemplate, ExactLines) {
  // Trailing blanks count: the "# " lines end in a space, and an editor that trims line ends would
  // break this comparison.
  const std::vector<std::string> lines = {
      "# Configure:",
      "# Every key, in short: respondo --help",
      "",
      "[listener]",
      "ip_address = \"127.0.0.1\"",
      "port = 3001",
      "",
      "[general]",
      "dyn_data_dir = \".\"",
      "# response_wait = 100",
      "# verbose = { header = true, body = true }",
      "",
      "# [url]",
      "# data_dir = \"respondo-data\"",
      "# path_prefix = \"api/v1\"",
      "# ",
      "# [url.headers]",
      "# cookie_1 = { key = \"Set-Cookie\", value = \"a=b; c=d\" }",
      "# ",
      "# [url.paths]    # under `data_dir`",
      "# \"home\" = \"home.json\"",
      "# \"another-path-with-cookie\" = { src = \"another.json\", headers = [\"cookie_1\"] }",
      "# ",
      "# [url.raw_paths] # path from root",
      "# \"/\" = { code = 200, text = \"{\\\"hello\\\":\\\"world\\\"}\" }",
  };
  std::string expected;
  // Every line ends with a line feed, the last one included.
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_EQ(std::string(config_template), expected);
}

// Uncommenting the example lines gives a script; the template itself is comments only.
TEST(MiddlewareTemplate, CommentsOnlyWithTheExample) {
  std::istringstream in(middleware_template);
  std::string line;
  std::string uncommented;
  while (std::getline(in, line)) {
    EXPECT_TRUE(line.starts_with("//")) << line;
    EXPECT_LE(line.size(), 100u) << line;
    // One comment level is removed, so a line that starts with "// // " is still a comment
    // afterwards. Lines with no blank after the slashes are left out of the result.
    if (line.starts_with("// ")) uncommented += line.substr(3) + "\n";
  }
  // Parts that contain line feeds also check that their lines follow each other directly once
  // uncommented.
  for (const char* part : {"uri_path", "is_def_var(\"body\")", "respondo --help",
                           "let file = \"respondo-data/middleware-test.json\";",
                           "// let file = \"examples/respondo-data/middleware-test.json\";",
                           "if uri_path == \"/middleware-test\" {\n    return file;\n}",
                           "\"/middleware-test/dummy\" if body.middleware == \"isHere\" => "
                           "exit(file),",
                           "_ => ()", "\nreturn;\n"}) {
    EXPECT_NE(uncommented.find(part), std::string::npos) << part;
  }
}

TEST_F(ArgsInTempDir, FromProcessReadsOwnArguments) {
  // The test runner's own command line names none of the options.
  auto args = EngineArgs::from_process();
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_FALSE(args->config_path);
  EXPECT_FALSE(args->middleware_path);
  EXPECT_FALSE(args->port);
}

}  // namespace
}  // namespace respondo
