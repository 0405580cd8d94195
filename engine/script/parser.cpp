// Tokens to the immutable tree: the script, its functions, statements and blocks. Expressions are
// in parser_expressions.cpp.
#include "engine/script/parser.hpp"

#include "engine/script/analysis.hpp"

namespace respondo::script {

namespace detail {

// Builds the program tree by recursive descent over the token list. `compile` tokenizes the
// source, runs the parser and turns whatever is thrown into an error value, so the parsing methods
// simply throw at the first mistake. Top-level statements gather in the main block and functions
// go to the program's list, each with its own scope for slots and loop depth. Every construct that
// declares names brackets them with `enter` and `leave`, which frees their slots for later
// siblings. The analysis step must come last, since it needs the complete program.
void Parser::parse_script() {
  FunctionScope top;
  scope_ = &top;
  auto main = std::make_unique<Block>(peek().pos);
  main->value_from_last = true;  // the script's value is its last statement's, `;` or not
  while (!check(Tok::end)) {
    if (accept(Tok::semicolon)) continue;
    // Functions are taken here, before `statement`, which rejects `fn` wherever else it turns up.
    if (check(Tok::kw_fn)) {
      function();
      continue;
    }
    if (check(Tok::rbrace)) fail(peek().pos, "unexpected `}`: no block is open here");
    bool block_like = false;
    main->statements.push_back(statement(block_like));
    // A statement may end without `;` before the end of the script, before a function, or when it
    // closed its own block.
    if (accept(Tok::semicolon) || check(Tok::end) || check(Tok::kw_fn) || block_like) continue;
    fail(peek().pos, "expected `;` after the statement, found " + describe(peek()));
  }
  main->first_slot = 0;
  // There is no `leave` for the main block, so `next_slot` still counts the variables declared
  // directly at the top level.
  main->end_slot = top.next_slot;
  program_.main = std::move(main);
  // The frame needs the peak, not the final count. With `let a; { let b; let c; } { let d; }` the
  // slots are 0, 1, 2 and 1 again, so `next_slot` ends at 1 but `max_slots` is 3.
  program_.main_frame_size = top.max_slots;
  analyse(program_);
}

// Statements.
NodePtr Parser::statement(bool& block_like) {
  // The reference stays valid while parsing goes on, because the token list is not changed after
  // construction.
  const Token& t = peek();
  block_like = false;
  switch (t.kind) {
    case Tok::kw_let:
    case Tok::kw_const:
      return let_statement();
    case Tok::kw_return:
    case Tok::kw_break:
    case Tok::kw_continue:
    case Tok::kw_throw:
      return jump();
    case Tok::kw_fn:
      fail(t.pos, "functions can only be defined at the top level of the script");
    case Tok::kw_if:
    case Tok::kw_switch:
    case Tok::kw_while:
    case Tok::kw_loop:
    case Tok::kw_for:
    case Tok::kw_try:
    case Tok::lbrace:
      // Tells the caller that the statement ends in its own block and needs no `;` after it.
      block_like = true;
      return construct();
    default:
      return expression_or_assignment();
  }
}

NodePtr Parser::let_statement() {
  const Token& keyword = next();
  const bool is_const = keyword.kind == Tok::kw_const;
  auto let = std::make_unique<Let>(keyword.pos);
  std::string name = name_after(is_const ? "`const`" : "`let`");
  if (accept(Tok::assign)) {
    // The value is parsed before the name is declared, so in `let x = x + 1` the right-hand `x` is
    // an earlier variable. A `let` without `=` leaves the value null.
    let->value = expression();
  } else if (is_const) {
    fail(peek().pos, "the constant `" + name + "` needs a value: `const " + name + " = ...;`");
  }
  let->slot = declare(std::move(name), is_const);
  return let;
}

// Tells whether `return` or `break` stands without a value. The comma is included because these
// may be the body of a `switch` case, as in `1 => return, 2 => ...`.
bool Parser::ends_expression() const {
  switch (peek().kind) {
    case Tok::semicolon:
    case Tok::rbrace:
    case Tok::comma:
    case Tok::end:
      return true;
    default:
      return false;
  }
}

NodePtr Parser::jump() {
  const Token& keyword = next();
  NodePtr value;
  switch (keyword.kind) {
    case Tok::kw_return:
      if (!ends_expression()) value = expression();
      return std::make_unique<Jump>(Kind::return_stmt, keyword.pos, std::move(value));
    case Tok::kw_break:
      // The count belongs to the current function scope and is above zero only while a loop body
      // is being parsed.
      if (scope_->loops == 0) fail(keyword.pos, "`break` outside a loop");
      if (!ends_expression()) value = expression();
      return std::make_unique<Jump>(Kind::break_stmt, keyword.pos, std::move(value));
    case Tok::kw_continue:
      if (scope_->loops == 0) fail(keyword.pos, "`continue` outside a loop");
      return std::make_unique<Jump>(Kind::continue_stmt, keyword.pos, nullptr);
    default:
      // Unlike `return` and `break`, `throw` needs a value, so an expression is parsed
      // unconditionally.
      value = expression();
      return std::make_unique<Jump>(Kind::throw_stmt, keyword.pos, std::move(value));
  }
}
NodePtr Parser::expression_or_assignment() {
  NodePtr target = expression();
  // The left side is parsed as an ordinary expression first; only the token after it shows whether
  // this is an assignment.
  if (!is_assignment(peek().kind)) return target;
  const Token& op = next();
  // Checked after the fact because the expression parser also accepts things such as `1 + 2` that
  // cannot be stored to.
  if (!is_place(*target)) {
    fail(target->pos,
         "only a variable, a property (`m.a`) or an element (`a[0]`) can be assigned to");
  }
  auto assign = std::make_unique<Assign>(op.pos);
  switch (op.kind) {
    case Tok::plus_assign:
      assign->op = BinaryOp::add;
      break;
    case Tok::minus_assign:
      assign->op = BinaryOp::subtract;
      break;
    case Tok::star_assign:
      assign->op = BinaryOp::multiply;
      break;
    case Tok::slash_assign:
      assign->op = BinaryOp::divide;
      break;
    case Tok::percent_assign:
      assign->op = BinaryOp::remainder;
      break;
    // A plain `=` leaves `op` as the node was created.
    default:
      break;
  }
  assign->target = std::move(target);
  assign->value = expression();
  return assign;
}

std::unique_ptr<Block> Parser::block(const std::string& what) {
  const Token& open = expect(Tok::lbrace, " to begin the " + what);
  // Counts this block toward the nesting limit until the method returns, so deep input ends in an
  // error message before the recursion exhausts the stack.
  Nest nest(*this, open.pos);
  auto b = std::make_unique<Block>(open.pos);
  const Mark mark = enter();
  bool last_has_semicolon = true;
  while (!check(Tok::rbrace)) {
    if (accept(Tok::semicolon)) {
      last_has_semicolon = true;
      continue;
    }
    if (check(Tok::end) || check(Tok::rparen) || check(Tok::rbracket) || check(Tok::interp_end)) {
      // The current token is not `}`, so this call always throws. Stopping at a foreign closer
      // lets the message name the block that was left open and where it began.
      expect_closing(Tok::rbrace, open.pos, "block");
    }
    bool block_like = false;
    b->statements.push_back(statement(block_like));
    if (accept(Tok::semicolon)) {
      last_has_semicolon = true;
    } else if (check(Tok::rbrace) || block_like) {
      // Without a `;` this may be the block's value. If another statement follows, the flag is set
      // again by that one.
      last_has_semicolon = false;
    } else if (check(Tok::end) || check(Tok::rparen) || check(Tok::rbracket) ||
               check(Tok::interp_end)) {
      expect_closing(Tok::rbrace, open.pos, "block");
    } else {
      fail(peek().pos, "expected `;` after the statement, found " + describe(peek()));
    }
  }
  next();
  // `{ a; b }` yields the value of `b`, while `{ a; b; }` and `{}` yield none from a last
  // statement.
  b->value_from_last = !b->statements.empty() && !last_has_semicolon;
  b->first_slot = mark.slot;
  // Must be read before `leave` resets `next_slot`. The range from `first_slot` up to but not
  // including `end_slot` covers the variables declared directly in this block; nested blocks have
  // already given theirs back.
  b->end_slot = scope_->next_slot;
  leave(mark);
  return b;
}

// if, switch, while, loop, for, try or a block.
NodePtr Parser::construct() {
  const Token& t = peek();
  switch (t.kind) {
    case Tok::kw_if:
      return if_chain();
    case Tok::kw_switch:
      return switch_expression();
    case Tok::kw_while: {
      next();
      auto w = std::make_unique<While>(t.pos);
      w->condition = expression();
      // Raised after the condition is parsed, so a `break` or `continue` is accepted on account of
      // this loop only inside its body.
      ++scope_->loops;
      w->body = block("body of `while`");
      --scope_->loops;
      return w;
    }
    case Tok::kw_loop: {
      next();
      auto l = std::make_unique<Loop>(t.pos);
      ++scope_->loops;
      l->body = block("body of `loop`");
      --scope_->loops;
      return l;
    }
    case Tok::kw_for:
      return for_loop();
    case Tok::kw_try:
      return try_catch();
    default:
      return block("block");
  }
}

NodePtr Parser::if_chain() {
  auto chain = std::make_unique<IfChain>(peek().pos);
  do {
    next();  // `if`
    chain->conditions.push_back(expression());
    chain->blocks.push_back(block("body of `if`"));
    // Loops over `else if` instead of recursing, so a long chain does not add nesting. Conditions
    // and blocks stay paired by index, and `otherwise` stays null without a final `else`.
    if (!accept(Tok::kw_else)) return chain;
  } while (check(Tok::kw_if));
  chain->otherwise = block("body of `else`");
  return chain;
}

// Cases are values fixed at compile time, so only literals are accepted here, not expressions.
Value Parser::case_literal() {
  const Token& t = peek();
  switch (t.kind) {
    case Tok::integer:
      next();
      return integer_value(t, false);
    case Tok::floating:
      next();
      return Value::floating(t.floating);
    case Tok::minus:
      // The minus is a token of its own, so the number after it is looked at before anything is
      // consumed. Passing the sign along lets -9223372036854775808 be written as a case.
      if (peek(1).kind == Tok::integer) {
        next();
        return integer_value(next(), true);
      }
      if (peek(1).kind == Tok::floating) {
        next();
        return Value::floating(-next().floating);
      }
      break;
    case Tok::string: {
      next();
      return program_.constant(t.text);
    }
    case Tok::character:
      next();
      return Value::character(t.character);
    case Tok::kw_true:
      next();
      return Value::boolean(true);
    case Tok::kw_false:
      next();
      return Value::boolean(false);
    case Tok::lparen:
      // `()` arrives as two tokens and stands for the default-constructed value.
      if (peek(1).kind == Tok::rparen) {
        next();
        next();
        return Value();
      }
      break;
    default:
      break;
  }
  fail(t.pos,
       "a `switch` case is a literal (number, string, character, `true`, `false`, `()`) or `_`; "
       "found " +
           describe(t));
}

NodePtr Parser::switch_expression() {
  const Token& keyword = next();
  auto s = std::make_unique<Switch>(keyword.pos, expression());
  const Token& open = expect(Tok::lbrace, " to begin the cases of `switch`");
  Nest nest(*this, open.pos);
  bool after_wildcard = false;
  while (!check(Tok::rbrace)) {
    if (check(Tok::end)) expect_closing(Tok::rbrace, open.pos, "`switch`");
    SwitchCase c;
    c.pos = peek().pos;
    if (after_wildcard) fail(c.pos, "`_` must be the last case of a `switch`");
    // `_` reaches the parser as an ordinary identifier, so it is recognized by its text. A
    // wildcard case leaves `values` empty.
    if (check(Tok::identifier) && peek().text == "_") {
      next();
      c.wildcard = true;
    } else {
      c.values.push_back(case_literal());
      while (accept(Tok::pipe)) c.values.push_back(case_literal());
    }
    if (accept(Tok::kw_if)) c.guard = expression();
    // Cases after a `_` without guard could never match.
    after_wildcard = c.wildcard && !c.guard;
    expect(Tok::fat_arrow, " after the case");
    c.body = arm();
    s->cases.push_back(std::move(c));
    if (accept(Tok::comma) || check(Tok::rbrace)) continue;
    // Looks at the last token consumed, so every body that ended in `}` may be followed directly
    // by the next case.
    if (previous_ == Tok::rbrace) continue;  // a case ending in a block needs no comma
    fail(peek().pos, "expected `,` between the cases of `switch`, found " + describe(peek()));
  }
  next();
  return s;
}

// A switch case's expression: an expression, an assignment, or return/break/continue/throw.
NodePtr Parser::arm() {
  switch (peek().kind) {
    case Tok::kw_return:
    case Tok::kw_break:
    case Tok::kw_continue:
    case Tok::kw_throw:
      return jump();
    default:
      return expression_or_assignment();
  }
}

NodePtr Parser::for_loop() {
  const Token& keyword = next();
  auto f = std::make_unique<For>(keyword.pos);
  std::string name;
  std::string index_name;
  if (accept(Tok::lparen)) {
    name = name_after("`for (`");
    expect(Tok::comma, " between the element and the index");
    index_name = name_after("`,`");
    expect(Tok::rparen, " after the index");
    f->has_index = true;
  } else {
    name = name_after("`for`");
  }
  expect(Tok::kw_in, " after the loop variable");
  // Parsed before the loop variables exist, so in `for x in x` the second `x` is an outer one.
  f->iterable = expression();
  // The loop variables sit in a scope around the body: the body can see them, and they are gone
  // after `leave`.
  const Mark mark = enter();
  f->slot = declare(std::move(name), false);
  if (f->has_index) f->index_slot = declare(std::move(index_name), false);
  ++scope_->loops;
  f->body = block("body of `for`");
  --scope_->loops;
  leave(mark);
  return f;
}

NodePtr Parser::try_catch() {
  const Token& keyword = next();
  auto t = std::make_unique<Try>(keyword.pos);
  t->body = block("body of `try`");
  expect(Tok::kw_catch, " after the body of `try`");
  // Taken after the `try` body has given up its slots, so the error variable may reuse one of them
  // and is visible in the handler only.
  const Mark mark = enter();
  if (accept(Tok::lparen)) {
    t->has_var = true;
    t->slot = declare(name_after("`catch (`"), false);
    expect(Tok::rparen, " after the error variable");
  }
  t->handler = block("body of `catch`");
  leave(mark);
  return t;
}

void Parser::function() {
  const Token& keyword = next();
  const std::string name = name_after("`fn`");
  if (find_builtin(name) != nullptr) {
    fail(keyword.pos, "`" + name + "` is a built-in function and cannot be defined again");
  }
  // A fresh scope numbers slots from 0 and hides the script's own variables from the function. Its
  // loop count also starts at 0.
  FunctionScope scope;
  scope.is_function = true;
  FunctionScope* outer = scope_;
  scope_ = &scope;
  const Token& open = expect(Tok::lparen, " after the function name");
  std::vector<std::string> params;
  while (!check(Tok::rparen)) {
    std::string param = name_after("`(`");
    if (std::find(params.begin(), params.end(), param) != params.end()) {
      // `name_after` has just consumed the name, so the token before the current position is the
      // repeated parameter.
      fail(tokens_[pos_ - 1].pos, "the parameter `" + param + "` appears twice");
    }
    params.push_back(param);
    // A comma may be followed directly by `)`, so a trailing comma is accepted.
    if (!accept(Tok::comma)) break;
  }
  expect_closing(Tok::rparen, open.pos, "parameter list");
  for (const auto& f : program_.functions) {
    // Functions are told apart by name and parameter count, so `f(a)` and `f(a, b)` can exist side
    // by side.
    if (f.name == name && f.params == params.size()) {
      fail(keyword.pos, "the function `" + name + "` with " + std::to_string(params.size()) +
                            " parameter" + (params.size() == 1 ? "" : "s") +
                            " is already defined at " + at(f.pos));
    }
  }
  // Parameters take slots 0, 1, 2 and so on in order, ahead of the locals of the body. Only the
  // strings are moved out; the size of `params` still holds below.
  for (auto& p : params) declare(std::move(p), false);
  Function f;
  f.name = name;
  f.params = static_cast<std::uint32_t>(params.size());
  f.pos = keyword.pos;
  f.body = block("body of the function");
  // Read after the body, because `max_slots` keeps growing while its blocks are parsed.
  f.frame_size = scope.max_slots;
  scope_ = outer;
  program_.functions.push_back(std::move(f));
}

}  // namespace detail

Result<std::shared_ptr<const Program>> compile(std::string_view source, std::string source_name) {
  auto program = std::make_shared<Program>();
  program->source_name = source_name;
  try {
    detail::Parser parser(detail::tokenize(source), *program);
    parser.parse_script();
  } catch (const detail::CompileError& e) {
    // `CompileError` does not derive from `std::exception`, so it needs its own handler, which
    // adds the position to the message.
    return make_error(detail::format_error(source_name, e.pos, e.message));
  } catch (const std::exception& e) {
    return make_error(source_name + ": " + e.what());
  }
  return std::shared_ptr<const Program>(std::move(program));
}

}  // namespace respondo::script
