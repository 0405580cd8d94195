/*
 * Runs small scripts through the engine and compares what comes back as text. `run` chains
 * compiling and evaluating and folds a compile failure, a runtime failure or a result into one
 * string, so a table row needs just a source and an expected text. `check_cases` feeds such tables
 * to it, while tests that need variables, limits or captured output call `run` themselves. Tests
 * about sharing a program or outliving it call `compile` and `evaluate` directly. `run` compiles
 * afresh on every call, so no script state passes from one row to the next.
 */
#include "engine/script/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace respondo::script {
namespace {

using Variables = std::vector<std::pair<std::string, Value>>;

// The value in literal syntax (which tells 1, 1.0, "1" and '1' apart), or the error text.
std::string run(std::string_view source, Variables variables = {}, const Limits& limits = {}) {
  // The name given here opens the position in the error texts, which is why the expected strings
  // contain `t.mws: line ..., position ...`.
  auto program = compile(source, "t.mws");
  // The two prefixes differ so that a row also fixes the stage at which a script is refused:
  // `compile error: ` before anything has run, `error: ` during evaluation.
  if (!program) return "compile error: " + program.error();
  // The first `*` opens the result and the second the pointer it holds, so this must come after
  // the check above.
  auto value = evaluate(**program, std::move(variables), limits);
  if (!value) return "error: " + value.error();
  return value->to_literal();
}

// One table row for scripts that need neither variables nor special limits.
struct Case {
  const char* source;
  // The complete output of `run`: a string result includes its quotes, and an error includes its
  // prefix and position.
  const char* expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A failed expectation does not stop the loop, so the remaining rows still run. The source is
    // printed because rows have no names.
    EXPECT_EQ(run(c.source), c.expected) << "script: " << c.source;
  }
}

// Literals must print in a form that keeps their type: `1e3` gives `1000.0`, not `1000`. Maps
// print in key order, whatever order they were written in. `0x1F + 0o17 + 0b1010` is 31 + 15 + 10
// = 56. The smallest integer is accepted with its minus sign, although its digits alone are one
// too large and are refused in the compile error test.
TEST(ScriptLiterals, ValuesAndTextForms) {
  check_cases({
      {"42", "42"},
      {"1_000_000", "1000000"},
      {"0x1F + 0o17 + 0b1010", "56"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"2.5e-3", "0.0025"},
      {"1e300", "1e300"},
      {"1e-7", "1e-7"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"true", "true"},
      {"()", "()"},
      {"'a'", "'a'"},
      {"'\\n'", "'\\n'"},
      {"'\\u{1F600}'", "'\xF0\x9F\x98\x80'"},
      {R"("a\\b\"c\'d\te\r\0")", R"("a\\b\"c'd\te\r\0")"},
      {R"("\x41\u{e9}")", "\"A\xC3\xA9\""},
      {"\"one \\\n     two\"", R"("one two")"},
      {"`line\nnext`", R"("line\nnext")"},
      {"`a ${1 + 2} b ${\"x\"}${'c'}`", R"("a 3 b xc")"},
      {"`nested ${ `in ${ [1, 2][1] }` } and \\${no}`", R"("nested in 2 and ${no}")"},
      {"`${ #{a: 1}.a }`", R"("1")"},
      {"[1, \"a\", [2], ()]", R"([1, "a", [2], ()])"},
      {"#{ name: \"x\", \"odd key\": 1, b: [] }", R"(#{b: [], name: "x", "odd key": 1})"},
      {"/* a /* nested */ comment */ 1 // trailing", "1"},
      {"to_string(1.0)", R"("1.0")"},
      {"to_string([1.5, 'c', \"s\", #{k: ()}])", R"("[1.5, 'c', \"s\", #{k: ()}]")"},
      {"\"n=\" + 1 + \" f=\" + 2.0 + \" b=\" + true + \" u=\" + ()",
       R"x("n=1 f=2.0 b=true u=()")x"},
      {"1 + \"x\"", R"("1x")"},
      {"'c' + \"d\"", R"("cd")"},
  });
}

// `**` groups from the right, so `2 ** 3 ** 2` is 2 ** 9 = 512, but a leading minus binds tighter,
// so `-2 ** 2` is 4. Integer division and remainder go toward zero: `-7 / 2` is -3 and `-7 % 3` is
// -1. Comparing an integer with a float must be exact: turning 9007199254740993 into a double
// would round it to 9007199254740992 and make that row true.
TEST(ScriptExpressions, OperatorsAndPrecedence) {
  check_cases({
      {"1 + 2 * 3 - 4 / 2", "5"},
      {"(1 + 2) * 3", "9"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"7.0 / 2", "3.5"},
      {"7.5 % 2", "1.5"},
      {"2 ** 3 ** 2", "512"},
      {"-2 ** 2", "4"},
      {"2.0 ** -1", "0.5"},
      {"1 - 2 - 3", "-4"},
      {"1 == 1.0", "true"},
      {"1 == \"1\"", "false"},
      {"'a' == \"a\"", "false"},
      {"[1, [2]] == [1.0, [2]]", "true"},
      {"#{a: 1} != #{a: 2}", "true"},
      {"() == ()", "true"},
      {"9007199254740993 == 9007199254740992.0", "false"},
      {"\"abc\" < \"abd\"", "true"},
      {"\"Z\" < \"a\"", "true"},
      {"'a' < 'b'", "true"},
      {"2 < 2.5 && 3 >= 3", "true"},
      {"!true || false", "false"},
      {"false && undefined_name", "false"},
      {"true || undefined_name", "true"},
      {"() ?? 5", "5"},
      {"3 ?? undefined_name", "3"},
      {"() ?? () ?? \"x\"", R"("x")"},
      {"2 in [1, 2, 3]", "true"},
      {"2.0 in [1, 2]", "true"},
      {"\"k\" in #{k: 1}", "true"},
      {"\"ell\" in \"hello\"", "true"},
      {"'z' in \"hello\"", "false"},
      {"5 in 1..5", "false"},
      {"5 in 1..=5", "true"},
      {"1 + 1 in [2]", "true"},
      {"1..4", "[1, 2, 3]"},
      {"3..1", "[]"},
      {"[1] + [2, 3]", "[1, 2, 3]"},
      {"-(5)", "-5"},
      {"!(1 > 2)", "true"},
  });
}

// A missing key reads as `()`, and `?.` on `()` gives `()` again, where a plain `.` is a runtime
// error. Negative indexes count from the end: in `[1, 2, 3]`, `a[-1] + a[0]` is 3 + 1 = 4. String
// indexes count characters, not bytes, so index 1 of `héllo` is the whole two-byte `é`.
// Assignments reach through nested maps and arrays and change the outer variable.
TEST(ScriptExpressions, PropertiesAndIndexes) {
  check_cases({
      {"let m = #{a: #{b: [10, 20]}}; m.a.b[1]", "20"},
      {"let m = #{a: 1}; m.missing", "()"},
      {"let m = #{a: 1}; m[\"a\"]", "1"},
      {"let m = #{}; m.a?.b", "()"},
      {"let m = #{a: #{b: 2}}; m.a?.b", "2"},
      {"let a = [1, 2, 3]; a[-1] + a[0]", "4"},
      {"\"h\xC3\xA9llo\"[1]", "'\xC3\xA9'"},
      {"\"abc\"[-1]", "'c'"},
      {"let m = #{}; m.x = 1; m[\"y z\"] = 2; m", R"(#{x: 1, "y z": 2})"},
      {"let m = #{a: #{b: 1}}; m.a.b += 5; m.a.c = [0]; m.a.c[0] = 9; m", "#{a: #{b: 6, c: [9]}}"},
      {"let a = [[1, 2], [3]]; a[0][1] = 5; a[-1][0] *= 2; a", "[[1, 5], [6]]"},
      {"\"hello\".len()", "5"},
      {"\" x \".trim().to_upper()", R"("X")"},
      {"let m = #{}; m?.a", "()"},
  });
}

// The last expression is the value of a block, and a semicolon after it turns that value into
// `()`. The top level differs: `let x = 5; x;` still gives 5. A `let` inside a block hides the
// outer variable until the block ends, while a plain assignment changes the outer one. The
// compound assignments run 2, 5, 4, 16, 8 and end at 8 % 5 = 3.
TEST(ScriptStatements, BlocksAndScopes) {
  check_cases({
      {"", "()"},
      {"let x = 5; x", "5"},
      {"let x = 5; x;", "5"},
      {"\"data/a.json\";", R"("data/a.json")"},
      {"let x = 1; { let x = 2; x = 3; } x", "1"},
      {"let x = 1; { x = 2; } x", "2"},
      {"let x = { let y = 2; y * 10 }; x", "20"},
      {"let x = { 1; }; x", "()"},
      {"let x; x", "()"},
      {"let x = 1; let x = \"shadow\"; x", R"("shadow")"},
      {"let x = 2; x += 3; x -= 1; x *= 4; x /= 2; x %= 5; x", "3"},
      {"let s = \"a\"; s += 1; s += 'b'; s", R"("a1b")"},
      {"let a = [1]; a += [2]; a", "[1, 2]"},
      {"if 1 > 2 { \"a\" } else if 2 > 1 { \"b\" } else { \"c\" }", R"("b")"},
      {"if false { 1 }", "()"},
      {"let v = if true { 1 } else { 2 }; v", "1"},
      {"if true { 1 } 2", "2"},
      {"{ 1 } { 2 }", "2"},
  });
}

// Cases are tried from top to bottom, and a guard that is false passes the value on to later
// cases. The order inside the script therefore matters: the guarded `3` and `_` stand before their
// plain forms.
TEST(ScriptStatements, Switch) {
  const char* script = R"(
      switch x {
        1 | 2 => "small",
        3 if flag => "three and flag",
        3 => { let s = "three"; s }
        "s" | 'c' => "text",
        -1 => "minus one",
        () => "unit",
        true => "yes",
        _ if flag => "other and flag",
        _ => "other",
      })";
  // All of these run with `flag` false, so 3 skips `3 if flag` and lands on the plain `3`, and 99
  // ends at the last `_`. The float 2.0 matches the literal 2, as it would with `==`.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::integer(1), R"("small")"},
      {Value::floating(2.0), R"("small")"},
      {Value::integer(3), R"("three")"},
      {Value::string("s"), R"("text")"},
      {Value::character('c'), R"("text")"},
      {Value::integer(-1), R"("minus one")"},
      {Value(), R"("unit")"},
      {Value::boolean(true), R"("yes")"},
      {Value::integer(99), R"("other")"},
  };
  // The same script text is used for every value; `x` and `flag` reach it as given variables.
  for (const auto& [x, expected] : cases) {
    EXPECT_EQ(run(script, {{"x", x}, {"flag", Value::boolean(false)}}), expected) << x.to_literal();
  }
  // With `flag` true the guarded cases win over the plain ones below them, for the same values 3
  // and 99 as above.
  EXPECT_EQ(run(script, {{"x", Value::integer(3)}, {"flag", Value::boolean(true)}}),
            R"("three and flag")");
  EXPECT_EQ(run(script, {{"x", Value::integer(99)}, {"flag", Value::boolean(true)}}),
            R"("other and flag")");
  // Without a matching case the result is `()`. `continue` and `break` in a case act on the loop
  // around the `switch`: 0 is pushed, 1 skipped, 2 pushed, and 3 ends the loop, which leaves `[0,
  // 2]`.
  check_cases({
      {"switch 5 { 1 => 1 }", "()"},
      {"let x = 0; switch 1 { 1 => x = 7 } x", "7"},
      {"let r = []; for i in 0..4 { switch i { 1 => continue, 3 => break, _ => r.push(i) } } r",
       "[0, 2]"},
  });
}

// A `for` goes over the array as it was at the start, so pushing to it in the body ends with `[1,
// 2, 1, 2]` instead of running on. With two names the element comes first and the index second.
// `break` leaves the innermost loop, so the nested row counts once per outer round and gives 3.
// The loop variable hides an outer one of the same name without changing it.
TEST(ScriptStatements, Loops) {
  check_cases({
      {"let i = 0; while i < 5 { i += 1 } i", "5"},
      {"let i = 0; loop { i += 1; if i == 3 { break; } } i", "3"},
      {"let i = 0; loop { i += 1; if i == 4 { break i * 10 } }", "40"},
      {"let s = 0; for i in 0..=4 { if i == 2 { continue } s += i } s", "8"},
      {"let r = []; for x in [\"a\", \"b\"] { r.push(x + x) } r", R"(["aa", "bb"])"},
      {"let r = []; for (x, i) in [\"a\", \"b\"] { r.push(`${i}:${x}`) } r", R"(["0:a", "1:b"])"},
      {"let r = []; for c in \"h\xC3\xA9\" { r.push(c) } r", "['h', '\xC3\xA9']"},
      {"let a = [1, 2]; for x in a { a.push(x) } a", "[1, 2, 1, 2]"},
      {"let n = 0; for i in 0..3 { for j in 0..3 { if j == 1 { break } n += 1 } } n", "3"},
      {"let x = 1; for x in [5] { } x", "1"},
  });
}

// Functions may be called above their definition, and several may share a name if they take
// different numbers of parameters. Arguments are passed as values: `f` pushes to its own array and
// the caller's stays `[1]`. In a method call the receiver becomes the first argument, so
// `1.add(2)` is `add(1, 2)`. `return` leaves its function, whereas `exit` ends the whole script
// from any depth; `try` catches neither. `fact(20)` is the largest factorial that fits in 64 bits.
TEST(ScriptFunctions, CallsReturnAndExit) {
  check_cases({
      {"fn double(x) { x * 2 } double(21)", "42"},
      {"later(1) fn later(x) { x + 1 }", "2"},
      {"fn f() { 1 } fn f(a) { a } fn f(a, b) { a + b } [f(), f(5), f(2, 3)]", "[1, 5, 5]"},
      {"fn fact(n) { if n <= 1 { return 1; } n * fact(n - 1) } fact(20)", "2432902008176640000"},
      {"fn f() { return; } f()", "()"},
      {"fn f(a) { a.push(2); a } let a = [1]; [f(a), a]", "[[1, 2], [1]]"},
      {"fn first(a) { for x in a { if x > 1 { return x } } -1 } first([1, 5, 9])", "5"},
      {"[1, 2].len()", "2"},
      {"fn add(a, b) { a + b } 1.add(2)", "3"},
      {"fn secret() { let x = 1; x } let x = 5; secret(); x", "5"},
      {"return 5; 6", "5"},
      {"return; 6", "()"},
      {"exit(\"early\"); \"late\"", R"("early")"},
      {"exit(); 1", "()"},
      {"fn deep(n) { if n == 0 { exit(\"from deep\") } deep(n - 1) } deep(10); 1",
       R"("from deep")"},
      {"let i = 0; loop { i += 1; if i == 3 { exit(i) } }", "3"},
      {"try { exit(1) } catch { 2 }", "1"},
      {"fn f() { try { return 1 } catch { 2 } } f()", "1"},
  });
}

// `throw` hands over any value unchanged, so a map can be caught and its fields read. An error
// raised by the engine itself arrives as its bare message, `division by zero`; the position is
// added when nothing catches it. The name in `catch (e)` belongs to the handler, so an outer `e`
// keeps its value.
TEST(ScriptErrors, ThrowTryCatch) {
  check_cases({
      {"try { throw \"bad\" } catch (e) { \"caught \" + e }", R"("caught bad")"},
      {"try { throw #{code: 4} } catch (e) { e.code }", "4"},
      {"try { 1 / 0 } catch (e) { e }", R"("division by zero")"},
      {"try { undefined_fn() } catch { \"any\" }", R"("any")"},
      {"try { 5 } catch { 6 }", "5"},
      {"fn f() { throw \"inner\" } try { f() } catch (e) { e }", R"("inner")"},
      {"let e = 1; try { throw 2 } catch (e) { } e", "1"},
      {"throw \"unhandled\"", "error: t.mws: line 1, position 1: unhandled"},
  });
}

// Assigning, reading a property and pushing all behave as if they copied the value. For
// `a.push(a)` the argument is `a` as it was before the push: `[1]` becomes `[1, [1]]`, and the
// second push appends that whole array. A container stored in itself therefore holds its earlier
// state and no cycle arises.
TEST(ScriptValues, CopyOnAssign) {
  check_cases({
      {"let a = [1]; let b = a; b.push(2); [a, b]", "[[1], [1, 2]]"},
      {"let m = #{x: 1}; let n = m; n.x = 2; [m.x, n.x]", "[1, 2]"},
      {"let m = #{l: [1]}; let l = m.l; l.push(2); m", "#{l: [1]}"},
      {"let a = [[1]]; let b = a; b[0].push(2); a", "[[1]]"},
      {"let a = [1, 2]; let b = a; a.pop(); [a, b]", "[[1], [1, 2]]"},
      {"let m = #{k: 1}; let n = m; n.remove(\"k\"); [m, n]", "[#{k: 1}, #{}]"},
      {"let a = [1]; a.push(a); a.push(a); a", "[1, [1], [1, [1]]]"},
      {"let m = #{}; m.self = m; m", "#{self: #{}}"},
      {"[1, 2].pop()", "2"},
  });
}

// A value read before a later operand changes its variable keeps the value it had, wherever in
// that operand the change sits (values are read by reference until something may change them).
TEST(ScriptValues, ReadValuesSurviveLaterChanges) {
  // Each row hides the change in a different construct, so one that is overlooked fails on its own
  // row. In the first, the left side must be read as 1; reading it after the block would give 10.
  // `x ** { x = 10; 3 }` must be 2 ** 3 = 8. In the indexed assignment the index is 0 + 0, so the
  // 7 lands in element 0; a late read would make it 1. In the `switch` row the guard empties the
  // array, yet the value under test is still 7.
  check_cases({
      {"let x = 1; x + { x = 10; 0 }", "1"},
      {"let x = 1; x + if true { x = 10; 0 } else { 0 }", "1"},
      {"let x = 1; x + if false { 0 } else if { x = 10; true } { 0 } else { 0 }", "1"},
      {"let x = 1; x + switch 1 { 1 => { x = 10; 0 } }", "1"},
      {"let x = 1; x + loop { x = 10; break 0 }", "1"},
      {"let x = 1; x + loop { break { x = 10; 0 } }", "1"},
      {"let x = 1; x + { while x < 5 { x += 1 } 0 }", "1"},
      {"let x = 1; x + { while { x = 10; false } { } 0 }", "1"},
      {"let x = 1; x + { for i in 0..{ x = 10; 1 } { } 0 }", "1"},
      {"let x = 1; x + { for i in { x = 10; 0 }..1 { } 0 }", "1"},
      {"let x = 1; x + { for i in [0] { x = 10 } 0 }", "1"},
      {"let x = 1; x + try { x = 10; 0 } catch { 0 }", "1"},
      {"let x = 1; x + try { throw 0 } catch (e) { x = 10; e }", "1"},
      {"let x = 1; x + { let y = { x = 10; 0 }; y }", "1"},
      {"let x = 1; x + -{ x = 10; 0 }", "1"},
      {"let x = 2; x ** { x = 10; 3 }", "8"},
      {"let x = 1; x + { x = 10; 2 } ** 1", "3"},
      {"let x = 1; x + 0 * { x = 10; 0 }", "1"},
      {"let x = 1; x + [{ x = 10; 0 }][0]", "1"},
      {"let x = 1; x + #{k: { x = 10; 0 }}.k", "1"},
      {"let x = \"a\"; x + `${{ x = \"b\"; \"\" }}`", R"("a")"},
      {"fn id(v) { v } let x = 1; x + id({ x = 10; 0 })", "1"},
      {"let x = 1; x + [0, 0][{ x = 10; 0 }]", "1"},
      {"let x = 1; x + if is_def_var({ x = 10; \"x\" }) { 0 } else { 0 }", "1"},
      {"let x = 1; x = x + { x = 10; 0 }; x", "1"},
      {"let a = [0]; a.push(0); a[a[0] + { a[0] = 1; 0 }] = 7; a", "[7, 0]"},
      {"let a = [1]; a[0] + a.pop()", "2"},
      {"let a = [1]; a.push(2); a[{ a[0] = 5; 0 }]", "1"},
      {"let a = [7]; switch a[0] { 7 if a.pop() == 0 => \"no\", 7 => \"seven\", _ => \"other\" }",
       R"("seven")"},
      {"let m = #{k: 1}; m.k + m.remove(\"k\")", "2"},
  });
}

// Built-ins accept both call styles, and `push(a, 2)` changes the variable `a` just as `a.push(2)`
// does. Removing something that is not there gives `()` instead of an error.
TEST(ScriptBuiltins, Functions) {
  // Lengths and positions count characters: in `héllo` the first `l` is at 2, though it is byte 3.
  // `sub_string` takes a start and a length, lets a negative start count from the end and cuts a
  // length that is too long. `to_int` drops the fraction toward zero: 3 - 3 + 7 = 7. The expected
  // text for `to_upper` is split into two C++ literals because a `\x` escape would swallow the
  // following `abc` as hex digits.
  check_cases({
      {"type_of(()) + type_of(true) + type_of(1) + type_of(1.0)", R"("()booli64f64")"},
      {"[type_of('c'), type_of(\"s\"), type_of([]), type_of(#{})]",
       R"(["char", "string", "array", "map"])"},
      {"to_int(3.9) + to_int(-3.9) + to_int(7)", "7"},
      {"to_int('A')", "65"},
      {"to_float(2)", "2.0"},
      {"parse_int(\"-42\") + parse_int(\"+8\")", "-34"},
      {"parse_float(\"2.5e1\")", "25.0"},
      {"len(\"h\xC3\xA9\") + len([1, 2]) + len(#{a: 1})", "5"},
      {"contains([1, 2], 2) && contains(\"abc\", \"bc\") && contains(#{a: 1}, \"a\")", "true"},
      {"[starts_with(\"/users/1\", \"/users\"), ends_with(\"a.json\", \".json\"), "
       "starts_with(\"a\", \"abc\")]",
       "[true, true, false]"},
      {"[index_of(\"h\xC3\xA9llo\", \"l\"), index_of(\"abc\", 'z')]", "[2, -1]"},
      {"[sub_string(\"h\xC3\xA9llo\", 1, 3), sub_string(\"abc\", -2, 9), sub_string(\"abc\", 3, "
       "1)]",
       "[\"\xC3\xA9ll\", \"bc\", \"\"]"},
      {"to_upper(\"abc \xC3\xA9\") + to_lower(\"ABC \xC3\x89\")",
       "\"ABC \xC3\x89"
       "abc \xC3\xA9\""},
      {"trim(\"  a b \\n\")", R"("a b")"},
      {"split(\"a,b,,c\", \",\")", R"(["a", "b", "", "c"])"},
      {"split(\"ab\", \"\")", R"(["a", "b"])"},
      {"split(\"a b\", ' ')", R"(["a", "b"])"},
      {"replace(\"a-b-c\", \"-\", \"+\")", R"("a+b+c")"},
      {"join([1, \"a\", 'c'], \", \")", R"("1, a, c")"},
      {"keys(#{b: 1, a: 2})", R"(["a", "b"])"},
      {"values(#{b: 1, a: 2})", "[2, 1]"},
      {"let m = #{a: 1}; [m.remove(\"a\"), m.remove(\"zz\"), m]", "[1, (), #{}]"},
      {"let a = []; a.push(1); push(a, 2); [pop(a), a.pop(), a.pop()]", "[2, 1, ()]"},
      {"let m = #{l: []}; m.l.push(1); m.l.push(2); m.l.pop(); m", "#{l: [1]}"},
      {"to_string(\"s\") + to_string('c') + to_string(())", R"x("sc()")x"},
      {"print(\"hi\")", "()"},
  });
}

TEST(ScriptBuiltins, PrintWritesOneLine) {
  // Capturing takes over the standard output of the whole process, so it must begin before the
  // script runs. `GetCapturedStdout` below ends it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(run("print(`uri ${uri_path}`); print([1, \"a\"]); print(2.0)",
                {{"uri_path", Value::string("/users")}}),
            "()");
  // A string printed by itself has no quotes, but one inside an array keeps them. Floats keep
  // their decimal point.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "uri /users\n[1, \"a\"]\n2.0\n");
}

// Shows which names a script, a function and a block can see, both when they are read and when
// `is_def_var` asks for them.
TEST(ScriptVariables, GivenVariablesAndIsDefVar) {
  Map body;
  body["middleware"] = Value::string("isHere");
  const Variables with_body = {{"uri_path", Value::string("/users")}, {"body", Value::map(body)}};
  const Variables without_body = {{"uri_path", Value::string("/users")}};
  // The check on the left of `&&` must come first: without `body`, evaluating `body.middleware`
  // would be an error instead of false.
  const char* script = R"(
      if is_def_var("body") && body.middleware == "isHere" { return "here.json"; }
      `${uri_path} ${is_def_var("body")}`)";
  EXPECT_EQ(run(script, with_body), R"("here.json")");
  EXPECT_EQ(run(script, without_body), R"("/users false")");
  // Reading a missing variable is an error, while asking `is_def_var` about it is not.
  EXPECT_EQ(run("body", without_body),
            "error: t.mws: line 1, position 1: variable `body` is not defined");
  // The name may be computed while the script runs: `n` holds `"a"`, and `"uri_" + "path"` is
  // joined before the lookup.
  EXPECT_EQ(run("let a = 1; let n = \"a\"; [is_def_var(n), is_def_var(\"uri_\" + \"path\"), "
                "is_def_var(\"b\")]",
                without_body),
            "[true, true, false]");
  // A function does not see the given variables, so even `uri_path`, which exists at the top
  // level, counts as undefined here.
  EXPECT_EQ(run("fn f() { [is_def_var(\"uri_path\"), is_def_var(\"x\")] } f()", without_body),
            "[false, false]");
  // A parameter counts as defined inside its function.
  EXPECT_EQ(run("fn f(x) { is_def_var(\"x\") } f(1)"), "true");
  // A variable is gone once its block has ended.
  EXPECT_EQ(run("{ let inner = 1; } is_def_var(\"inner\")"), "false");
  // Given variables are ordinary ones: the script may change them.
  EXPECT_EQ(run("uri_path = uri_path + \"/x\"; uri_path", without_body), R"("/users/x")");
  // `with_body` is passed to `run` by value, so the caller's list of variables remains as it was.
  EXPECT_EQ(run("body.middleware = 1; body", with_body), "#{middleware: 1}");
}

// One compiled program is evaluated twice to show that neither its variables nor the values given
// to it carry anything from one run into the next.
TEST(ScriptVariables, EvaluationsAreIsolated) {
  // `seen` asks about `count` before it is declared, so it would turn true in the second round if
  // the first had left its variable behind.
  auto program = compile(R"(
      let seen = is_def_var("count");
      let count = 1;
      body.list.push(uri_path);
      [seen, count, body.list])",
                         "t.mws");
  ASSERT_TRUE(program) << program.error();
  Map body;
  body["list"] = Value::array({});
  // Both evaluations receive this same value, and the script pushes to the list inside it.
  const Value shared_body = Value::map(body);
  // If the first push reached the shared value, the second round would give `["/a", "/b"]` instead
  // of `["/b"]`.
  for (const char* path : {"/a", "/b"}) {
    auto result = evaluate(**program, {{"uri_path", Value::string(path)}, {"body", shared_body}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->to_literal(), std::string("[false, 1, [\"") + path + "\"]]");
  }
  EXPECT_EQ(shared_body.to_literal(), "#{list: []}");  // the caller's value is untouched
}

// A result must keep its own hold on its storage, since it can contain literals that came from the
// program.
TEST(ScriptVariables, ResultOutlivesTheProgram) {
  Value result;
  {
    auto program = compile(R"(["literal", #{k: "v"}])", "t.mws");
    ASSERT_TRUE(program);
    auto value = evaluate(**program, {});
    ASSERT_TRUE(value);
    // The copy is taken before the closing brace destroys both the evaluation result and the
    // program.
    result = *value;
  }
  // By now the program no longer exists, and the string, array and map must still be readable.
  EXPECT_EQ(result.to_literal(), R"(["literal", #{k: "v"}])");
}

// Lines and positions start at 1 and count characters: `nope` after `"héé" + ` is at 9, although
// it is the eleventh byte. An arithmetic error points at the operator, an index error at the `[`,
// a property error at the property's name and a condition of the wrong type at the condition
// itself. A method call counts its receiver, so `"x".to_upper(1)` has 2 arguments.
TEST(ScriptErrors, RuntimeErrorsNamePositions) {
  check_cases({
      {"1 +\n  2 / 0", "error: t.mws: line 2, position 5: division by zero"},
      {"9223372036854775807 + 1",
       "error: t.mws: line 1, position 21: integer overflow in 9223372036854775807 + 1"},
      {"let x = -9223372036854775808; -x",
       "error: t.mws: line 1, position 31: integer overflow in -(-9223372036854775808)"},
      {"2 ** -1",
       "error: t.mws: line 1, position 3: an integer power needs an exponent of 0 or more; use "
       "floats for 2 ** -1"},
      {"\"h\xC3\xA9\xC3\xA9\" + nope",
       "error: t.mws: line 1, position 9: variable `nope` is not defined"},
      {"fn f() { uri_path } f()",
       "error: t.mws: line 1, position 10: variable `uri_path` is not defined; a function sees "
       "only its parameters and its own variables"},
      {"missing(1)", "error: t.mws: line 1, position 1: function `missing` is not defined"},
      {"fn f(a) { a } f(1, 2)",
       "error: t.mws: line 1, position 15: function `f` takes 1 argument, not 2"},
      {"len()", "error: t.mws: line 1, position 1: `len` takes 1 argument, not 0"},
      {"sub_string(\"a\", \"b\", 1)",
       "error: t.mws: line 1, position 1: `sub_string` cannot take (string, string, i64)"},
      {"\"x\".to_upper(1)", "error: t.mws: line 1, position 5: `to_upper` takes 1 argument, not 2"},
      {"let a = [1]; a[1]",
       "error: t.mws: line 1, position 15: index 1 is out of range: the array has 1 elements"},
      {"let a = [1]; a[-2] = 0",
       "error: t.mws: line 1, position 15: index -2 is out of range: the array has 1 elements"},
      {"\"ab\"[2]",
       "error: t.mws: line 1, position 5: index 2 is out of range: the string has 2 characters"},
      {"let s = \"ab\"; s[0] = 'x'",
       "error: t.mws: line 1, position 16: strings cannot be changed in place; build a new one"},
      {"let n = 1; n.x",
       "error: t.mws: line 1, position 14: cannot read the property `x` of `i64`; only maps have "
       "properties"},
      {"let m = #{}; m.a.b",
       "error: t.mws: line 1, position 18: cannot read the property `b` of `()`; only maps have "
       "properties"},
      {"let m = #{}; m.a.b = 1",
       "error: t.mws: line 1, position 18: cannot set the property `b` of `()`"},
      {"const K = 1; K = 2", "error: t.mws: line 1, position 14: cannot change the constant `K`"},
      {"const K = [1]; K.push(2)",
       "error: t.mws: line 1, position 16: cannot change the constant `K`"},
      {"undeclared = 1",
       "error: t.mws: line 1, position 1: cannot change `undeclared`: no variable of that name is "
       "declared"},
      {"if 1 { }",
       "error: t.mws: line 1, position 4: the condition of `if` must be a `bool`, not `i64`"},
      {"1 && true",
       "error: t.mws: line 1, position 1: an operand of `&&` must be a `bool`, not `i64`"},
      {"switch 1 { 1 if 2 => 3 }",
       "error: t.mws: line 1, position 17: the guard of a `switch` case must be a `bool`, not "
       "`i64`"},
      {"1 < \"a\"", "error: t.mws: line 1, position 3: `<` cannot compare `i64` with `string`"},
      {"true + 1", "error: t.mws: line 1, position 6: `+` cannot add `bool` and `i64`"},
      {"\"a\" * 2", "error: t.mws: line 1, position 5: `*` needs numbers, not `string` and `i64`"},
      {"1 in 5",
       "error: t.mws: line 1, position 3: `in` needs an array, a map or a string on its right, not "
       "`i64`"},
      {"for x in #{} { }",
       "error: t.mws: line 1, position 10: `for` cannot go over a map; use keys(m) or values(m)"},
      {"parse_int(\"12a\")",
       "error: t.mws: line 1, position 1: `parse_int` cannot read \"12a\" as an integer"},
      {"to_int(1e300)",
       "error: t.mws: line 1, position 1: `to_int` cannot turn 1e300 into an `i64`: out of range"},
      {"1.5..3", "error: t.mws: line 1, position 4: a range needs integer bounds, not `f64`"},
      {"is_def_var(1)",
       "error: t.mws: line 1, position 1: `is_def_var` takes the variable's name as a string, not "
       "`i64`"},
  });
}

TEST(ScriptErrors, CompileErrorsNamePositions) {
  check_cases({
      {"if true {\n  let x = 1;\n  {\n",
       "compile error: t.mws: line 4, position 1: expected `}` to close the block opened at line "
       "3, position 3, found the end of the script"},
      {"let x = (1 + 2;",
       "compile error: t.mws: line 1, position 15: expected `)` to close the `(` opened at line 1, "
       "position 9, found `;`"},
      {"[1, 2",
       "compile error: t.mws: line 1, position 6: expected `]` to close the array opened at "
       "line 1, position 1, found the end of the script"},
      {"let x = 1 let y = 2",
       "compile error: t.mws: line 1, position 11: expected `;` after the statement, found `let`"},
      {"1 +",
       "compile error: t.mws: line 1, position 4: expected an expression, found the end of the "
       "script"},
      {"\"h\xC3\xA9\" + )",
       "compile error: t.mws: line 1, position 8: expected an expression, found `)`"},
      {"let = 1",
       "compile error: t.mws: line 1, position 5: expected a name after `let`, found `=`"},
      {"\"open",
       "compile error: t.mws: line 1, position 1: the string that begins here has no closing `\"`"},
      {"`open ${1}",
       "compile error: t.mws: line 1, position 1: the back-tick string that begins here "
       "has no closing back-tick"},
      {"/* open",
       "compile error: t.mws: line 1, position 1: the comment that begins here has no "
       "closing `*/`"},
      {"\"\\q\"", "compile error: t.mws: line 1, position 2: unknown escape `\\q`"},
      {"\"\\xFF\"",
       "compile error: t.mws: line 1, position 2: `\\x` escapes go up to `\\x7F`; write "
       "other characters as `\\u{...}`"},
      {"'ab'",
       "compile error: t.mws: line 1, position 1: a character literal holds one character; "
       "write strings in double quotes"},
      {"9223372036854775808",
       "compile error: t.mws: line 1, position 1: the integer literal does not fit in 64 bits (the "
       "largest is 9223372036854775807)"},
      {"0b102", "compile error: t.mws: line 1, position 5: `2` is not a binary digit"},
      {"1 @ 2", "compile error: t.mws: line 1, position 3: unexpected character `@`"},
      {"break", "compile error: t.mws: line 1, position 1: `break` outside a loop"},
      {"fn f() { continue }",
       "compile error: t.mws: line 1, position 10: `continue` outside a loop"},
      {"if true { fn g() {} }",
       "compile error: t.mws: line 1, position 11: functions can only be defined at the top level "
       "of the script"},
      {"fn f(a) { a }\nfn f(b) { b }",
       "compile error: t.mws: line 2, position 1: the function `f` with 1 parameter is already "
       "defined at line 1, position 1"},
      {"fn len(s) { 0 }",
       "compile error: t.mws: line 1, position 1: `len` is a built-in function and cannot be "
       "defined again"},
      {"fn f(a, a) { a }",
       "compile error: t.mws: line 1, position 9: the parameter `a` appears twice"},
      {"switch 1 { _ => 1, 2 => 2 }",
       "compile error: t.mws: line 1, position 20: `_` must be the last case of a `switch`"},
      {"switch 1 { x => 1 }",
       "compile error: t.mws: line 1, position 12: a `switch` case is a literal (number, string, "
       "character, `true`, `false`, `()`) or `_`; found `x`"},
      {"switch 1 { 1 => 1 2 => 2 }",
       "compile error: t.mws: line 1, position 19: expected `,` between the cases of `switch`, "
       "found the number 2"},
      {"#{a: 1, a: 2}",
       "compile error: t.mws: line 1, position 9: the key `a` appears twice in the map (first at "
       "line 1, position 3)"},
      {"const C;",
       "compile error: t.mws: line 1, position 8: the constant `C` needs a value: `const C "
       "= ...;`"},
      {"1 + 2 = 3",
       "compile error: t.mws: line 1, position 1: only a variable, a property (`m.a`) or an "
       "element (`a[0]`) can be assigned to"},
      {"let _ = 1",
       "compile error: t.mws: line 1, position 5: `_` is the wildcard of `switch` and "
       "cannot name anything"},
      {"}", "compile error: t.mws: line 1, position 1: unexpected `}`: no block is open here"},
      {"\xC3(", "compile error: t.mws: line 1, position 1: the script is not valid UTF-8 text"},
      {"let a = 1;\n\t\xC3\xA9\xFF",
       "compile error: t.mws: line 2, position 3: the script is not valid UTF-8 text"},
  });
}

// Most of these scripts would run or grow without end, so a limit that failed to work would show
// as a hang or exhausted memory rather than as a wrong text.
TEST(ScriptLimits, RunawayScriptsStopWithAnError) {
  // Doubling 16 bytes 20 times gives exactly 16777216, which is still allowed; the next doubling
  // fails. An array that doubles from 1 element passes 524288 and fails at 1048576. In the row on
  // the data budget the string has that full size, so at most eight calls of `len` fit into
  // 134217728 bytes. In the `try` row position 28 is the brace of the handler: the operations
  // already spent are not given back, so the handler stops at once.
  check_cases({
      {"loop { }", "error: t.mws: line 1, position 6: the script ran more than 1000000 operations"},
      {"let i = 0; while true { i += 1 }",
       "error: t.mws: line 1, position 18: the script ran more than 1000000 operations"},
      {"fn r(n) { r(n + 1) } r(0)",
       "error: t.mws: line 1, position 11: function calls are nested more than 64 deep (does a "
       "function call itself without end?)"},
      {"let s = \"0123456789abcdef\"; loop { s += s }",
       "error: t.mws: line 1, position 38: the string would be longer than 16777216 bytes"},
      {"let s = \"0123456789abcdef\"; loop { s = s + s }",
       "error: t.mws: line 1, position 42: the string would be longer than 16777216 bytes"},
      {"let a = [0]; loop { a += a }",
       "error: t.mws: line 1, position 23: the array or map would have more than 1000000 elements"},
      {"let a = [0]; loop { a.push(a[0]); a += a }",
       "error: t.mws: line 1, position 37: the array or map would have more than 1000000 elements"},
      {"0..2000000",
       "error: t.mws: line 1, position 2: the array or map would have more than 1000000 "
       "elements"},
      {"let a = []; loop { a = [a] }",
       "error: t.mws: line 1, position 24: arrays and maps would be nested more than 256 deep"},
      // Few operations on a big value: bounded by the data budget, not by the operation count.
      {"let s = \"0123456789abcdef\"; for i in 0..20 { s += s } let n = 0; loop { n += s.len() }",
       "error: t.mws: line 1, position 80: the script used more than 134217728 bytes of data (text "
       "and elements created, copied or scanned)"},
      {"try { loop { } } catch (e) { e }",
       "error: t.mws: line 1, position 28: the script ran more than 1000000 operations"},
  });
  // A limit reached inside a function ends the whole evaluation.
  EXPECT_EQ(run("fn spin() { loop { } } spin(); \"after\""),
            "error: t.mws: line 1, position 18: the script ran more than 1000000 operations");
}

// Limits come from the caller, and the error text names the configured number instead of the
// default.
TEST(ScriptLimits, CustomLimits) {
  Limits limits;
  // Three rounds of the loop fit into 50 operations, but a hundred do not.
  limits.max_operations = 50;
  EXPECT_EQ(run("let i = 0; while i < 3 { i += 1 } i", {}, limits), "3");
  EXPECT_EQ(run("let i = 0; while i < 100 { i += 1 } i", {}, limits),
            "error: t.mws: line 1, position 30: the script ran more than 50 operations");
  // Starting again from the defaults keeps the limit of 50 operations out of the checks on call
  // depth.
  limits = Limits{};
  limits.max_call_depth = 3;
  // `d(2)` calls `d(1)` and `d(0)`, which makes three nested calls, exactly the limit. `d(3)`
  // below needs a fourth.
  EXPECT_EQ(run("fn d(n) { if n == 0 { 0 } else { d(n - 1) } } d(2)", {}, limits), "0");
  EXPECT_NE(run("fn d(n) { if n == 0 { 0 } else { d(n - 1) } } d(3)", {}, limits)
                .find("function calls are nested more than 3 deep"),
            std::string::npos);
}

// Nesting is limited while compiling, before a deeply nested source can use up the stack of code
// that recurses through it.
TEST(ScriptLimits, DeepNestingIsACompileError) {
  // Repeats `open`, adds `inner` and repeats `close`: depth 2 with `(`, `1` and `)` gives `((1))`.
  const auto nested = [](int depth, const char* open, const char* inner, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // 60 levels lie just below the limit of 64 and must still compile and give the inner value.
  EXPECT_EQ(run(nested(60, "(", "1", ")")), "1");
  EXPECT_EQ(run(nested(60, "{", "1", "}")), "1");
  // The minus sign has nothing to close, yet a row of them nests like brackets do, as each applies
  // to the rest. `f` need not exist, because the depth is refused before any call is made.
  for (const auto& [open, close] : std::vector<std::pair<const char*, const char*>>{
           {"(", ")"}, {"{", "}"}, {"[", "]"}, {"if true { ", " }"}, {"-", ""}, {"f(", ")"}}) {
    const std::string result = run(nested(100'000, open, "1", close));
    // The position is left open, since it depends on how many characters each opening takes.
    EXPECT_NE(result.find("compile error: t.mws: line 1, position "), std::string::npos) << open;
    EXPECT_NE(result.find("nested more than 64 deep"), std::string::npos) << open;
  }
  std::string chain = "\"x\"";
  // Here the nesting is on the left: each call has the whole chain before it as its receiver.
  for (int i = 0; i < 100'000; ++i) chain += ".trim()";
  EXPECT_NE(run(chain).find("nested more than 64 deep"), std::string::npos);
  // Long flat chains are not nesting.
  std::string sum = "0";
  // The 10000 additions follow one another at one level, so the depth limit must not count them.
  for (int i = 0; i < 10'000; ++i) sum += " + 1";
  EXPECT_EQ(run(sum), "10000");
}

// Eight threads evaluate one program 300 times each, which works only if evaluating leaves the
// program unchanged.
TEST(ScriptConcurrency, ManyThreadsShareOneProgram) {
  // The three cases give results that are easy to tell apart: an element of a list built during
  // the run, text from the shared `body`, or the caller's own path.
  auto program = compile(R"(
      fn label(n) { `item-${n}` }
      let parts = [];
      for i in 0..20 { parts.push(label(i)) }
      switch uri_path {
        "/a" => parts[3],
        _ if is_def_var("body") => body.name + join(parts, ","),
        _ => uri_path
      })",
                         "t.mws");
  ASSERT_TRUE(program) << program.error();
  std::string expected_list;
  // Puts the comma before every item but the first, which gives `item-0,item-1,...`, the same text
  // as the script's `join`.
  for (int i = 0; i < 20; ++i) expected_list += (i ? ",item-" : "item-") + std::to_string(i);
  // One body value shared by all threads: its storage is counted from several at once.
  const Value shared_body = Value::map(Map{{"name", Value::string("shared:")}});
  std::vector<std::thread> threads;
  // One slot per thread, created before any thread starts. Each thread writes to its own element,
  // so no lock is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running; the
    // captured references stay valid until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // `i` stays below 300, so no two threads share a path and a result that leaked from
        // another thread would be noticed. Thread 2 in round 4 uses `/p2004`.
        const std::string path = "/p" + std::to_string(t * 1000 + i);
        Variables vars = {{"uri_path", Value::string(i % 3 == 0 ? "/a" : path)}};
        std::string expected = i % 3 == 0 ? "item-3" : path;
        // The rounds rotate through the script's cases: a remainder of 0 asks for `/a` and expects
        // `item-3`, 1 expects the path back, and 2 adds `body`. Round 5 leaves 2, so it takes the
        // `body` case.
        if (i % 3 == 2) {
          vars.emplace_back("body", shared_body);
          expected = "shared:" + expected_list;
        }
        auto result = evaluate(**program, std::move(vars));
        // The order matters: the value is looked at only after a failed evaluation is ruled out,
        // and read as a string only once its type is known.
        if (!result || result->type() != Type::string || result->as_string() != expected) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // All threads must have finished before the counters are read, and a thread that is destroyed
  // without being joined ends the process.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace respondo::script
