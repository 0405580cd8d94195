// Functions a host adds for one evaluation: called like built-ins, as methods too, with their
// errors placed at the call; the script's own functions and the built-ins keep their names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/script/script.hpp"

namespace respondo::script {
namespace {

std::string run(std::string_view source, std::span<const HostFunction> functions) {
  auto program = compile(source, "t.mws");
  if (!program) return "compile error: " + program.error();
  auto value = evaluate(**program, {}, {}, functions);
  if (!value) return "error: " + value.error();
  return value->to_literal();
}

TEST(HostFunctions, CalledWithEvaluatedArgumentsAndAsMethods) {
  int calls = 0;
  const std::vector<HostFunction> functions = {
      {"twice", 1, 1,
       [&](std::span<const Value> args) -> Result<Value> {
         ++calls;
         if (args[0].type() != Type::integer) return make_error("takes an integer");
         return Value::integer(args[0].as_int() * 2);
       }},
      {"greet", 0, 1,
       [](std::span<const Value> args) -> Result<Value> {
         return Value::string(args.empty() ? "hi" : "hi " + args[0].as_string());
       }},
      // Shadowed: the built-in of that name answers.
      {"len", 1, 1, [](std::span<const Value>) -> Result<Value> { return Value::integer(-1); }},
  };
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"twice(1 + 2)", "6"},
      {"21.twice()", "42"},
      {"greet() + \"/\" + greet(\"ann\")", R"("hi/hi ann")"},
      {"let a = [twice(1), twice(2)]; a", "[2, 4]"},
      {"fn twice(x) { x * 3 } twice(2)", "6"},  // the script's own function comes first
      {"len(\"abc\")", "3"},
      {"twice(\"x\")", "error: t.mws: line 1, position 1: twice: takes an integer"},
      {"\n  twice(1, 2)",
       "error: t.mws: line 2, position 3: function `twice` takes 1 argument, not 2"},
      {"greet(1, 2)",
       "error: t.mws: line 1, position 1: function `greet` takes 0 to 1 arguments, not 2"},
      {"try { twice(\"x\") } catch (e) { \"caught\" }", R"("caught")"},
      {"nothing()", "error: t.mws: line 1, position 1: function `nothing` is not defined"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.source, functions), c.expected) << c.source;
  EXPECT_GT(calls, 0);
  // Without them, the names are unknown again.
  EXPECT_EQ(run("twice(1)", {}),
            "error: t.mws: line 1, position 1: function `twice` is not defined");
}

}  // namespace
}  // namespace respondo::script
