// Tokens to the immutable tree. Variables are resolved to frame slots while parsing (scopes are
// lexical), calls to functions once the whole script is read (functions may be called before
// their definition).
#include <algorithm>
#include <map>

#include "engine/script/ast.hpp"
#include "engine/script/error.hpp"

namespace respondo::script {

namespace detail {

namespace {

std::string at(Pos p) {
  return "line " + std::to_string(p.line) + ", position " + std::to_string(p.column);
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, Program& program)
      : tokens_(std::move(tokens)), program_(program) {}

  void parse_script() {
    FunctionScope top;
    scope_ = &top;
    auto main = std::make_unique<Block>(peek().pos);
    main->value_from_last = true;  // the script's value is its last statement's, `;` or not
    while (!check(Tok::end)) {
      if (accept(Tok::semicolon)) continue;
      if (check(Tok::kw_fn)) {
        function();
        continue;
      }
      if (check(Tok::rbrace)) fail(peek().pos, "unexpected `}`: no block is open here");
      bool block_like = false;
      main->statements.push_back(statement(block_like));
      if (accept(Tok::semicolon) || check(Tok::end) || check(Tok::kw_fn) || block_like) continue;
      fail(peek().pos, "expected `;` after the statement, found " + describe(peek()));
    }
    main->first_slot = 0;
    main->end_slot = top.next_slot;
    program_.main = std::move(main);
    program_.main_frame_size = top.max_slots;
    resolve_calls();
    compute_mutates(*program_.main);
    for (Function& f : program_.functions) compute_mutates(*f.body);
  }

 private:
  struct Entry {
    std::string name;
    std::uint32_t slot;
    bool is_const;
  };
  struct FunctionScope {
    bool is_function = false;
    std::vector<Entry> entries;
    std::uint32_t next_slot = 0;
    std::uint32_t max_slots = 0;
    int loops = 0;
  };
  struct Mark {
    std::size_t entries;
    std::uint32_t slot;
  };

  // One level of nesting for as long as it lives.
  class Nest {
   public:
    Nest(Parser& parser, Pos p) : parser_(parser) {
      if (++parser_.depth_ > max_nesting) {
        parser_.fail(p, "expressions and blocks are nested more than " +
                            std::to_string(max_nesting) + " deep here");
      }
    }
    ~Nest() { --parser_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& parser_;
  };

  [[noreturn]] void fail(Pos p, std::string message) { throw CompileError{p, std::move(message)}; }

  // Tokens.
  const Token& peek(std::size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  bool check(Tok kind) const { return peek().kind == kind; }
  const Token& next() {
    const Token& t = tokens_[pos_];
    previous_ = t.kind;
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  bool accept(Tok kind) {
    if (!check(kind)) return false;
    next();
    return true;
  }
  const Token& expect(Tok kind, const std::string& context) {
    if (!check(kind)) {
      fail(peek().pos, "expected " + spelling(kind) + context + ", found " + describe(peek()));
    }
    return next();
  }
  const Token& expect_closing(Tok kind, Pos open, const std::string& what) {
    if (!check(kind)) {
      fail(peek().pos, "expected " + spelling(kind) + " to close the " + what + " opened at " +
                           at(open) + ", found " + describe(peek()));
    }
    return next();
  }
  std::string name_after(const std::string& what) {
    if (!check(Tok::identifier)) {
      fail(peek().pos, "expected a name after " + what + ", found " + describe(peek()));
    }
    if (peek().text == "_") {
      fail(peek().pos, "`_` is the wildcard of `switch` and cannot name anything");
    }
    return next().text;
  }

  // Scopes.
  Mark enter() const { return Mark{scope_->entries.size(), scope_->next_slot}; }
  void leave(Mark m) {
    scope_->entries.resize(m.entries);
    scope_->next_slot = m.slot;
  }
  std::uint32_t declare(std::string name, bool is_const) {
    const std::uint32_t slot = scope_->next_slot++;
    scope_->max_slots = std::max(scope_->max_slots, scope_->next_slot);
    scope_->entries.push_back(Entry{std::move(name), slot, is_const});
    return slot;
  }
  std::uint32_t external(const std::string& name) {
    auto& names = program_.externals;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) return static_cast<std::uint32_t>(found - names.begin());
    names.push_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
  }
  std::unique_ptr<Variable> variable(Pos p, const std::string& name) {
    auto v = std::make_unique<Variable>(p, name);
    v->in_function = scope_->is_function;
    for (auto e = scope_->entries.rbegin(); e != scope_->entries.rend(); ++e) {
      if (e->name == name) {
        v->where = Where::local;
        v->index = e->slot;
        v->is_const = e->is_const;
        return v;
      }
    }
    if (!scope_->is_function) {
      v->where = Where::external;
      v->index = external(name);
    }
    return v;
  }

  NodePtr literal(Pos p, Value v) { return std::make_unique<Literal>(p, std::move(v)); }
  static bool is_literal(const NodePtr& n) { return n->kind == Kind::literal; }
  NodePtr string_literal(Pos p, std::string text) {
    return literal(p, program_.constant(std::move(text)));
  }
  Value integer_value(const Token& t, bool negative) {
    constexpr std::uint64_t limit = 9223372036854775807ULL;
    if (t.integer > limit + (negative ? 1 : 0)) {
      fail(t.pos, "the integer literal does not fit in 64 bits (the largest is " +
                      std::to_string(limit) + ")");
    }
    if (negative) return Value::integer(static_cast<std::int64_t>(0 - t.integer));
    return Value::integer(static_cast<std::int64_t>(t.integer));
  }

  // Statements.
  NodePtr statement(bool& block_like) {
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
        block_like = true;
        return construct();
      default:
        return expression_or_assignment();
    }
  }

  NodePtr let_statement() {
    const Token& keyword = next();
    const bool is_const = keyword.kind == Tok::kw_const;
    auto let = std::make_unique<Let>(keyword.pos);
    std::string name = name_after(is_const ? "`const`" : "`let`");
    if (accept(Tok::assign)) {
      let->value = expression();
    } else if (is_const) {
      fail(peek().pos, "the constant `" + name + "` needs a value: `const " + name + " = ...;`");
    }
    let->slot = declare(std::move(name), is_const);
    return let;
  }

  bool ends_expression() const {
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

  NodePtr jump() {
    const Token& keyword = next();
    NodePtr value;
    switch (keyword.kind) {
      case Tok::kw_return:
        if (!ends_expression()) value = expression();
        return std::make_unique<Jump>(Kind::return_stmt, keyword.pos, std::move(value));
      case Tok::kw_break:
        if (scope_->loops == 0) fail(keyword.pos, "`break` outside a loop");
        if (!ends_expression()) value = expression();
        return std::make_unique<Jump>(Kind::break_stmt, keyword.pos, std::move(value));
      case Tok::kw_continue:
        if (scope_->loops == 0) fail(keyword.pos, "`continue` outside a loop");
        return std::make_unique<Jump>(Kind::continue_stmt, keyword.pos, nullptr);
      default:
        value = expression();
        return std::make_unique<Jump>(Kind::throw_stmt, keyword.pos, std::move(value));
    }
  }

  // Names and keywords: what may follow `.` or key a map literal.
  static bool is_word(Tok kind) {
    return kind == Tok::identifier || (kind >= Tok::kw_let && kind <= Tok::kw_false);
  }

  static bool is_assignment(Tok kind) {
    switch (kind) {
      case Tok::assign:
      case Tok::plus_assign:
      case Tok::minus_assign:
      case Tok::star_assign:
      case Tok::slash_assign:
      case Tok::percent_assign:
        return true;
      default:
        return false;
    }
  }

  static bool is_place(const Node& n) {
    if (n.kind == Kind::variable) return true;
    if (n.kind != Kind::path) return false;
    const auto& path = static_cast<const Path&>(n);
    if (path.base->kind != Kind::variable) return false;
    return std::none_of(path.steps.begin(), path.steps.end(),
                        [](const Step& s) { return s.optional; });
  }

  NodePtr expression_or_assignment() {
    NodePtr target = expression();
    if (!is_assignment(peek().kind)) return target;
    const Token& op = next();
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
      default:
        break;
    }
    assign->target = std::move(target);
    assign->value = expression();
    return assign;
  }

  std::unique_ptr<Block> block(const std::string& what) {
    const Token& open = expect(Tok::lbrace, " to begin the " + what);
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
        expect_closing(Tok::rbrace, open.pos, "block");
      }
      bool block_like = false;
      b->statements.push_back(statement(block_like));
      if (accept(Tok::semicolon)) {
        last_has_semicolon = true;
      } else if (check(Tok::rbrace) || block_like) {
        last_has_semicolon = false;
      } else if (check(Tok::end) || check(Tok::rparen) || check(Tok::rbracket) ||
                 check(Tok::interp_end)) {
        expect_closing(Tok::rbrace, open.pos, "block");
      } else {
        fail(peek().pos, "expected `;` after the statement, found " + describe(peek()));
      }
    }
    next();
    b->value_from_last = !b->statements.empty() && !last_has_semicolon;
    b->first_slot = mark.slot;
    b->end_slot = scope_->next_slot;
    leave(mark);
    return b;
  }

  // if, switch, while, loop, for, try or a block.
  NodePtr construct() {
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

  NodePtr if_chain() {
    auto chain = std::make_unique<IfChain>(peek().pos);
    do {
      next();  // `if`
      chain->conditions.push_back(expression());
      chain->blocks.push_back(block("body of `if`"));
      if (!accept(Tok::kw_else)) return chain;
    } while (check(Tok::kw_if));
    chain->otherwise = block("body of `else`");
    return chain;
  }

  Value case_literal() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::integer:
        next();
        return integer_value(t, false);
      case Tok::floating:
        next();
        return Value::floating(t.floating);
      case Tok::minus:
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

  NodePtr switch_expression() {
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
      if (previous_ == Tok::rbrace) continue;  // a case ending in a block needs no comma
      fail(peek().pos, "expected `,` between the cases of `switch`, found " + describe(peek()));
    }
    next();
    return s;
  }

  // A switch case's expression: an expression, an assignment, or return/break/continue/throw.
  NodePtr arm() {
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

  NodePtr for_loop() {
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
    f->iterable = expression();
    const Mark mark = enter();
    f->slot = declare(std::move(name), false);
    if (f->has_index) f->index_slot = declare(std::move(index_name), false);
    ++scope_->loops;
    f->body = block("body of `for`");
    --scope_->loops;
    leave(mark);
    return f;
  }

  NodePtr try_catch() {
    const Token& keyword = next();
    auto t = std::make_unique<Try>(keyword.pos);
    t->body = block("body of `try`");
    expect(Tok::kw_catch, " after the body of `try`");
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

  void function() {
    const Token& keyword = next();
    const std::string name = name_after("`fn`");
    if (find_builtin(name) != nullptr) {
      fail(keyword.pos, "`" + name + "` is a built-in function and cannot be defined again");
    }
    FunctionScope scope;
    scope.is_function = true;
    FunctionScope* outer = scope_;
    scope_ = &scope;
    const Token& open = expect(Tok::lparen, " after the function name");
    std::vector<std::string> params;
    while (!check(Tok::rparen)) {
      std::string param = name_after("`(`");
      if (std::find(params.begin(), params.end(), param) != params.end()) {
        fail(tokens_[pos_ - 1].pos, "the parameter `" + param + "` appears twice");
      }
      params.push_back(param);
      if (!accept(Tok::comma)) break;
    }
    expect_closing(Tok::rparen, open.pos, "parameter list");
    for (const auto& f : program_.functions) {
      if (f.name == name && f.params == params.size()) {
        fail(keyword.pos, "the function `" + name + "` with " + std::to_string(params.size()) +
                              " parameter" + (params.size() == 1 ? "" : "s") +
                              " is already defined at " + at(f.pos));
      }
    }
    for (auto& p : params) declare(std::move(p), false);
    Function f;
    f.name = name;
    f.params = static_cast<std::uint32_t>(params.size());
    f.pos = keyword.pos;
    f.body = block("body of the function");
    f.frame_size = scope.max_slots;
    scope_ = outer;
    program_.functions.push_back(std::move(f));
  }

  // Expressions, from the lowest precedence up.
  NodePtr expression() {
    Nest nest(*this, peek().pos);
    return chain(0);
  }

  static int level_of(Tok kind, BinaryOp& op) {
    switch (kind) {
      case Tok::coalesce:
        op = BinaryOp::coalesce;
        return 0;
      case Tok::or_or:
        op = BinaryOp::logical_or;
        return 1;
      case Tok::and_and:
        op = BinaryOp::logical_and;
        return 2;
      case Tok::equal:
        op = BinaryOp::equal;
        return 3;
      case Tok::not_equal:
        op = BinaryOp::not_equal;
        return 3;
      case Tok::less:
        op = BinaryOp::less;
        return 4;
      case Tok::less_equal:
        op = BinaryOp::less_equal;
        return 4;
      case Tok::greater:
        op = BinaryOp::greater;
        return 4;
      case Tok::greater_equal:
        op = BinaryOp::greater_equal;
        return 4;
      case Tok::kw_in:
        op = BinaryOp::in;
        return 5;
      case Tok::plus:
        op = BinaryOp::add;
        return 7;
      case Tok::minus:
        op = BinaryOp::subtract;
        return 7;
      case Tok::star:
        op = BinaryOp::multiply;
        return 8;
      case Tok::slash:
        op = BinaryOp::divide;
        return 8;
      case Tok::percent:
        op = BinaryOp::remainder;
        return 8;
      default:
        return -1;
    }
  }

  static constexpr int range_level = 6;
  static constexpr int power_level = 9;

  NodePtr operand(int level) {
    if (level == range_level) return range();
    if (level == power_level) return power();
    return chain(level);
  }

  NodePtr chain(int level) {
    NodePtr first = operand(level + 1);
    BinaryOp op{};
    if (level_of(peek().kind, op) != level) return first;
    auto c = std::make_unique<Chain>(first->pos);
    c->operands.push_back(std::move(first));
    while (level_of(peek().kind, op) == level) {
      c->ops.push_back(op);
      c->op_pos.push_back(next().pos);
      c->operands.push_back(operand(level + 1));
    }
    return c;
  }

  NodePtr range() {
    NodePtr low = operand(range_level + 1);
    if (!check(Tok::range) && !check(Tok::range_inclusive)) return low;
    const Token& op = next();
    NodePtr high = operand(range_level + 1);
    if (check(Tok::range) || check(Tok::range_inclusive)) {
      fail(peek().pos, "ranges cannot be chained; put one in parentheses");
    }
    return std::make_unique<Range>(op.pos, std::move(low), std::move(high),
                                   op.kind == Tok::range_inclusive);
  }

  NodePtr power() {
    NodePtr base = unary();
    if (!check(Tok::star_star)) return base;
    const Token& op = next();
    Nest nest(*this, op.pos);  // right-associative: each `**` nests the next one
    return std::make_unique<Binary>(op.pos, BinaryOp::power, std::move(base), power());
  }

  NodePtr unary() {
    const Token& t = peek();
    if (t.kind == Tok::minus) {
      if (peek(1).kind == Tok::integer) {
        next();
        const Token& number = next();
        return postfix(literal(t.pos, integer_value(number, true)));
      }
      if (peek(1).kind == Tok::floating) {
        next();
        return postfix(literal(t.pos, Value::floating(-next().floating)));
      }
    }
    if (t.kind == Tok::minus || t.kind == Tok::bang) {
      next();
      Nest nest(*this, t.pos);
      return std::make_unique<Unary>(
          t.pos, t.kind == Tok::minus ? UnaryOp::negate : UnaryOp::logical_not, unary());
    }
    return postfix(primary());
  }

  std::vector<NodePtr> arguments(Pos open) {
    std::vector<NodePtr> args;
    while (!check(Tok::rparen)) {
      if (check(Tok::end)) break;
      args.push_back(expression());
      if (!accept(Tok::comma)) break;
    }
    expect_closing(Tok::rparen, open, "argument list");
    return args;
  }

  NodePtr postfix(NodePtr e) {
    const int depth = depth_;
    while (true) {
      const Token& t = peek();
      if (t.kind == Tok::dot || t.kind == Tok::question_dot) {
        const bool optional = t.kind == Tok::question_dot;
        next();
        const Token& name = peek();
        if (!is_word(name.kind)) {
          fail(name.pos, "expected a property or method name after " + spelling(t.kind) +
                             ", found " + describe(name));
        }
        next();
        if (check(Tok::lparen)) {
          // A method call is a call with the receiver as its first argument; it nests like one.
          Nest nest(*this, name.pos);
          ++depth_;
          const Pos open = next().pos;
          std::vector<NodePtr> args = arguments(open);
          args.insert(args.begin(), std::move(e));
          e = make_call(name.pos, name.text, std::move(args), optional);
          continue;
        }
        Path& path = as_path(e);
        Step step;
        step.kind = Step::Kind::property;
        step.optional = optional;
        step.pos = name.pos;
        step.name = name.text;
        path.steps.push_back(std::move(step));
        continue;
      }
      if (t.kind == Tok::lbracket) {
        next();
        Step step;
        step.kind = Step::Kind::index;
        step.pos = t.pos;
        step.index = expression();
        expect_closing(Tok::rbracket, t.pos, "index");
        as_path(e).steps.push_back(std::move(step));
        continue;
      }
      break;
    }
    depth_ = depth;
    return e;
  }

  Path& as_path(NodePtr& e) {
    if (e->kind != Kind::path) {
      const Pos p = e->pos;
      e = std::make_unique<Path>(p, std::move(e));
    }
    return static_cast<Path&>(*e);
  }

  NodePtr make_call(Pos p, const std::string& name, std::vector<NodePtr> args, bool optional) {
    if (name == "is_def_var" && args.size() == 1) {
      auto d = std::make_unique<IsDefVar>(p, std::move(args[0]));
      d->top_level = !scope_->is_function;
      for (const Entry& e : scope_->entries) d->visible.push_back(e.name);
      return d;
    }
    auto call = std::make_unique<Call>(p, name);
    call->args = std::move(args);
    call->optional = optional;
    if (const BuiltinInfo* b = find_builtin(name)) {
      call->callee = Callee::builtin;
      call->builtin = b->id;
      const int n = static_cast<int>(call->args.size());
      call->arity_known = n >= b->min_args && n <= b->max_args;
    } else {
      calls_.push_back(call.get());
    }
    return call;
  }

  NodePtr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::integer:
        next();
        return literal(t.pos, integer_value(t, false));
      case Tok::floating:
        next();
        return literal(t.pos, Value::floating(t.floating));
      case Tok::string:
        next();
        return string_literal(t.pos, t.text);
      case Tok::character:
        next();
        return literal(t.pos, Value::character(t.character));
      case Tok::kw_true:
      case Tok::kw_false:
        next();
        return literal(t.pos, Value::boolean(t.kind == Tok::kw_true));
      case Tok::template_begin:
        return template_string();
      case Tok::identifier: {
        if (t.text == "_") {
          fail(t.pos, "`_` is the wildcard of `switch` and cannot be used as a value");
        }
        next();
        if (check(Tok::lparen)) {
          const Pos open = next().pos;
          return make_call(t.pos, t.text, arguments(open), false);
        }
        return variable(t.pos, t.text);
      }
      case Tok::lparen: {
        next();
        if (accept(Tok::rparen)) return literal(t.pos, Value());
        NodePtr inner = expression();
        expect_closing(Tok::rparen, t.pos, "`(`");
        return inner;
      }
      case Tok::lbracket:
        return array_literal();
      case Tok::map_open:
        return map_literal();
      case Tok::kw_if:
      case Tok::kw_switch:
      case Tok::kw_while:
      case Tok::kw_loop:
      case Tok::kw_for:
      case Tok::kw_try:
      case Tok::lbrace:
        return construct();
      default:
        break;
    }
    if (is_assignment(t.kind)) {
      fail(t.pos, "an assignment is a statement of its own; compare with `==`");
    }
    fail(t.pos, "expected an expression, found " + describe(t));
  }

  NodePtr template_string() {
    const Token& begin = next();
    auto s = std::make_unique<TemplateString>(begin.pos);
    while (!check(Tok::template_end)) {
      const Token& t = next();
      if (t.kind == Tok::template_text) {
        s->size_hint += t.text.size();
        s->parts.push_back(string_literal(t.pos, t.text));
      } else {  // interp_begin
        s->size_hint += 16;
        s->parts.push_back(expression());
        expect_closing(Tok::interp_end, t.pos, "`${`");
      }
    }
    next();
    return s;
  }

  NodePtr array_literal() {
    const Token& open = next();
    Nest nest(*this, open.pos);
    auto a = std::make_unique<ArrayLiteral>(open.pos);
    while (!check(Tok::rbracket)) {
      if (check(Tok::end)) break;
      a->items.push_back(expression());
      if (!accept(Tok::comma)) break;
    }
    expect_closing(Tok::rbracket, open.pos, "array");
    // Made only of literals: built once, here, instead of at every evaluation.
    if (std::all_of(a->items.begin(), a->items.end(), is_literal)) {
      Array items;
      for (const NodePtr& item : a->items) items.push_back(static_cast<Literal&>(*item).value);
      return literal(open.pos, program_.constant(std::move(items)));
    }
    return a;
  }

  NodePtr map_literal() {
    const Token& open = next();
    Nest nest(*this, open.pos);
    std::map<std::string, std::pair<Pos, NodePtr>> members;
    while (!check(Tok::rbrace)) {
      const Token& key = peek();
      if (key.kind == Tok::end) break;
      if (key.kind != Tok::string && !is_word(key.kind)) {
        fail(key.pos, "expected a key (a name or a string) in the map, found " + describe(key));
      }
      next();
      expect(Tok::colon, " after the key");
      NodePtr value = expression();
      if (members.count(key.text) != 0) {
        fail(key.pos, "the key `" + key.text + "` appears twice in the map (first at " +
                          at(members[key.text].first) + ")");
      }
      members.emplace(key.text, std::make_pair(key.pos, std::move(value)));
      if (!accept(Tok::comma)) break;
    }
    expect_closing(Tok::rbrace, open.pos, "map");
    if (std::all_of(members.begin(), members.end(),
                    [](const auto& m) { return is_literal(m.second.second); })) {
      Map values;
      for (auto& [key, entry] : members) {
        values.emplace_hint(values.end(), key, static_cast<Literal&>(*entry.second).value);
      }
      return literal(open.pos, program_.constant(std::move(values)));
    }
    auto m = std::make_unique<MapLiteral>(open.pos);
    for (auto& [key, entry] : members) {
      m->keys.push_back(key);
      m->values.push_back(std::move(entry.second));
    }
    return m;
  }

  void resolve_calls() {
    for (Call* call : calls_) {
      bool name_exists = false;
      for (std::size_t i = 0; i < program_.functions.size(); ++i) {
        const Function& f = program_.functions[i];
        if (f.name != call->name) continue;
        name_exists = true;
        if (f.params == call->args.size()) {
          call->callee = Callee::function;
          call->function = static_cast<std::uint32_t>(i);
        }
      }
      if (call->callee != Callee::function) call->arity_known = !name_exists;
    }
  }

  // Which nodes may change variables; see Node::mutates.
  static bool compute_mutates(Node& n) {
    bool m = false;
    auto visit = [&m](NodePtr& child) {
      if (child && compute_mutates(*child)) m = true;
    };
    switch (n.kind) {
      case Kind::literal:
      case Kind::variable:
        break;
      case Kind::template_string:
        for (auto& p : static_cast<TemplateString&>(n).parts) visit(p);
        break;
      case Kind::array_literal:
        for (auto& p : static_cast<ArrayLiteral&>(n).items) visit(p);
        break;
      case Kind::map_literal:
        for (auto& p : static_cast<MapLiteral&>(n).values) visit(p);
        break;
      case Kind::unary:
        visit(static_cast<Unary&>(n).operand);
        break;
      case Kind::chain:
        for (auto& p : static_cast<Chain&>(n).operands) visit(p);
        break;
      case Kind::binary:
        visit(static_cast<Binary&>(n).left);
        visit(static_cast<Binary&>(n).right);
        break;
      case Kind::range:
        visit(static_cast<Range&>(n).low);
        visit(static_cast<Range&>(n).high);
        break;
      case Kind::path: {
        auto& p = static_cast<Path&>(n);
        visit(p.base);
        for (Step& s : p.steps) visit(s.index);
        break;
      }
      case Kind::call: {
        auto& c = static_cast<Call&>(n);
        for (auto& a : c.args) visit(a);
        if (c.callee == Callee::builtin && changes_first_argument(c.builtin) && !c.args.empty() &&
            is_place(*c.args[0])) {
          c.first_is_place = true;
          m = true;
        }
        break;
      }
      case Kind::is_def_var:
        visit(static_cast<IsDefVar&>(n).arg);
        break;
      case Kind::if_chain: {
        auto& i = static_cast<IfChain&>(n);
        for (auto& c : i.conditions) visit(c);
        for (auto& b : i.blocks) visit(b);
        visit(i.otherwise);
        break;
      }
      case Kind::switch_case: {
        auto& s = static_cast<Switch&>(n);
        visit(s.subject);
        for (SwitchCase& c : s.cases) {
          if (c.guard && compute_mutates(*c.guard)) {
            s.guards_mutate = true;
            m = true;
          }
          visit(c.body);
        }
        break;
      }
      case Kind::block:
        for (auto& s : static_cast<Block&>(n).statements) visit(s);
        break;
      case Kind::while_loop:
        visit(static_cast<While&>(n).condition);
        visit(static_cast<While&>(n).body);
        break;
      case Kind::loop:
        visit(static_cast<Loop&>(n).body);
        break;
      case Kind::for_loop:
        visit(static_cast<For&>(n).iterable);
        visit(static_cast<For&>(n).body);
        break;
      case Kind::try_catch:
        visit(static_cast<Try&>(n).body);
        visit(static_cast<Try&>(n).handler);
        break;
      case Kind::let:
        visit(static_cast<Let&>(n).value);
        break;
      case Kind::assign:
        visit(static_cast<Assign&>(n).target);
        visit(static_cast<Assign&>(n).value);
        m = true;
        break;
      case Kind::return_stmt:
      case Kind::break_stmt:
      case Kind::continue_stmt:
      case Kind::throw_stmt:
        visit(static_cast<Jump&>(n).value);
        break;
    }
    n.mutates = m;
    return m;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  Tok previous_ = Tok::end;
  Program& program_;
  FunctionScope* scope_ = nullptr;
  int depth_ = 0;
  std::vector<Call*> calls_;
};

}  // namespace

}  // namespace detail

Result<std::shared_ptr<const Program>> compile(std::string_view source, std::string source_name) {
  auto program = std::make_shared<Program>();
  program->source_name = source_name;
  try {
    detail::Parser parser(detail::tokenize(source), *program);
    parser.parse_script();
  } catch (const detail::CompileError& e) {
    return make_error(detail::format_error(source_name, e.pos, e.message));
  } catch (const std::exception& e) {
    return make_error(source_name + ": " + e.what());
  }
  return std::shared_ptr<const Program>(std::move(program));
}

}  // namespace respondo::script
