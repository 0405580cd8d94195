// Tokens to the immutable tree: expressions, literals, calls and property and index steps.
#include <map>

#include "engine/script/parser.hpp"

namespace respondo::script::detail {

namespace {

// Guards the downcast to Literal in array_literal and map_literal, which is valid only for nodes
// that pass this test.
bool is_literal(const NodePtr& n) {
  return n->kind == Kind::literal;
}

// Returns how tightly a binary operator binds, from 0 (loosest) to 8, and stores the operator in
// `op`. Any other token gives -1 and leaves `op` as it was, which ends the loop in chain. Levels 6
// and 9 are absent on purpose: ranges and `**` are not parsed as chains.
int level_of(Tok kind, BinaryOp& op) {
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

// These fill the two gaps in level_of and must stay in step with it. operand() uses them to leave
// the chain scheme: chain(5) asks for level 6 and gets range(), while chain(8) asks for level 9
// and gets power(), which ends the climb.
constexpr int range_level = 6;
constexpr int power_level = 9;

}  // namespace

// Expressions, from the lowest precedence up.
NodePtr Parser::expression() {
  // Parentheses, arguments, indexes, interpolations and literal members all come back through
  // expression(), so one Nest here covers their nesting.
  Nest nest(*this, peek().pos);
  return chain(0);
}

NodePtr Parser::operand(int level) {
  if (level == range_level) return range();
  if (level == power_level) return power();
  return chain(level);
}

// Collects a run of operators of one level into a single flat node instead of a tree that leans
// left. `a - b + c` gives operands a, b, c and ops -, +, so ops[i] stands between operands[i] and
// operands[i + 1]. With no operator of this level the operand is returned unwrapped, so a lone
// number leaves no trace of the levels it passed through.
NodePtr Parser::chain(int level) {
  NodePtr first = operand(level + 1);
  BinaryOp op{};
  if (level_of(peek().kind, op) != level) return first;
  auto c = std::make_unique<Chain>(first->pos);
  c->operands.push_back(std::move(first));
  // The condition refills `op` for each round, so the push below stores the operator just seen and
  // not the one before it.
  while (level_of(peek().kind, op) == level) {
    c->ops.push_back(op);
    c->op_pos.push_back(next().pos);
    c->operands.push_back(operand(level + 1));
  }
  return c;
}

// Both bounds are read one level tighter, so `0..n + 1` runs up to `n + 1`.
NodePtr Parser::range() {
  NodePtr low = operand(range_level + 1);
  if (!check(Tok::range) && !check(Tok::range_inclusive)) return low;
  // This reference is read again after operand() has consumed more tokens, so it relies on tokens
  // staying in place while parsing goes on.
  const Token& op = next();
  NodePtr high = operand(range_level + 1);
  // Without this test `1..2..3` would leave the second range operator to the caller, which could
  // only report it as a stray token.
  if (check(Tok::range) || check(Tok::range_inclusive)) {
    fail(peek().pos, "ranges cannot be chained; put one in parentheses");
  }
  return std::make_unique<Range>(op.pos, std::move(low), std::move(high),
                                 op.kind == Tok::range_inclusive);
}

// The base is a whole unary expression, so `-x ** 2` is `(-x) ** 2`. The right side calls power()
// again, which makes `2 ** 3 ** 2` equal to `2 ** 9`, and also lets the exponent carry a sign.
NodePtr Parser::power() {
  NodePtr base = unary();
  if (!check(Tok::star_star)) return base;
  const Token& op = next();
  Nest nest(*this, op.pos);  // right-associative: each `**` nests the next one
  return std::make_unique<Binary>(op.pos, BinaryOp::power, std::move(base), power());
}

NodePtr Parser::unary() {
  const Token& t = peek();
  if (t.kind == Tok::minus) {
    // A minus directly before a number becomes part of the literal, so `-5.f()` calls f on -5,
    // whereas `-x.f()` negates the result of the call. The sign goes in together with the digits
    // because 9223372036854775808, the magnitude of the smallest i64, has no positive i64 that
    // could be negated later.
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
    // A run such as `!!!!x` recurses here without passing through expression(), so it has to be
    // counted separately.
    Nest nest(*this, t.pos);
    return std::make_unique<Unary>(
        t.pos, t.kind == Tok::minus ? UnaryOp::negate : UnaryOp::logical_not, unary());
  }
  return postfix(primary());
}

// Expects `(` to be consumed already; `open` is its position, for the message about a missing `)`.
// A trailing comma is accepted, since the loop tests for `)` again after each comma. At the end of
// input it stops, so the unclosed list is reported and not a missing expression.
std::vector<NodePtr> Parser::arguments(Pos open) {
  std::vector<NodePtr> args;
  while (!check(Tok::rparen)) {
    if (check(Tok::end)) break;
    args.push_back(expression());
    if (!accept(Tok::comma)) break;
  }
  expect_closing(Tok::rparen, open, "argument list");
  return args;
}

// Wraps `e` from the inside out, one step per round. Property and index steps gather in one Path
// until a method call takes everything so far as its receiver: `a.b[0].f(x).c` becomes a path of
// one step over the call f(a.b[0], x).
NodePtr Parser::postfix(NodePtr e) {
  // The value `depth_` goes back to once the whole run is read. Each method call adds to it,
  // because in `a.f().g().h()` every call holds the one before as its first argument: the tree
  // deepens although this loop does not recurse.
  const int depth = depth_;
  while (true) {
    const Token& t = peek();
    if (t.kind == Tok::dot || t.kind == Tok::question_dot) {
      const bool optional = t.kind == Tok::question_dot;
      next();
      const Token& name = peek();
      if (!is_word(name.kind)) {
        fail(name.pos, "expected a property or method name after " + spelling(t.kind) + ", found " +
                           describe(name));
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

// Makes `e` a Path if it is not one yet, with the old node as its root, and returns it for another
// step. Later steps extend the same node, so `a.b.c` is one Path with two steps. The reference is
// good only until `e` is assigned again.
Path& Parser::as_path(NodePtr& e) {
  if (e->kind != Kind::path) {
    const Pos p = e->pos;
    e = std::make_unique<Path>(p, std::move(e));
  }
  return static_cast<Path&>(*e);
}

NodePtr Parser::make_call(Pos p, const std::string& name, std::vector<NodePtr> args,
                          bool optional) {
  if (name == "is_def_var" && args.size() == 1) {
    auto d = std::make_unique<IsDefVar>(p, std::move(args[0]));
    d->top_level = !scope_->is_function;
    // Copies the names in scope at this point of the parse, so variables declared further down are
    // not among them.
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
    // For a method call the receiver is counted too: `s.f(1)` has n = 2. A count outside the
    // builtin's range is no parse error here; it only leaves this flag false.
    call->arity_known = n >= b->min_args && n <= b->max_args;
  }
  return call;
}

NodePtr Parser::primary() {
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
      // `()` is the unit value, not an empty group.
      if (accept(Tok::rparen)) return literal(t.pos, Value());
      // Parentheses add no node, so in `(a.b).c` the last step joins the path made inside them.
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
  // fail() must not return, as no value follows it here.
  fail(t.pos, "expected an expression, found " + describe(t));
}

// Relies on the tokens holding a template_end for every template_begin, with only text pieces and
// interpolations between them.
NodePtr Parser::template_string() {
  const Token& begin = next();
  auto s = std::make_unique<TemplateString>(begin.pos);
  while (!check(Tok::template_end)) {
    const Token& t = next();
    if (t.kind == Tok::template_text) {
      s->size_hint += t.text.size();
      s->parts.push_back(string_literal(t.pos, t.text));
    } else {  // interp_begin
      // The length of an interpolated value is unknown while parsing, so each counts as a flat 16:
      // `Hi ${name}!` gives 3 + 16 + 1 = 20.
      s->size_hint += 16;
      s->parts.push_back(expression());
      expect_closing(Tok::interp_end, t.pos, "`${`");
    }
  }
  next();
  return s;
}

NodePtr Parser::array_literal() {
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

NodePtr Parser::map_literal() {
  const Token& open = next();
  Nest nest(*this, open.pos);
  // Being sorted, this lists the members by key and not in source order: `#{b: 1, a: 2}` yields a,
  // then b, in the constant and in the MapLiteral alike.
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
    // Compares the text of the keys, so `a` and `"a"` are the same key. The value has been parsed
    // by now, so an error inside it is reported before the duplicate.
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
      // The members arrive already sorted, so hinting at the end spares a search for each
      // insertion.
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

}  // namespace respondo::script::detail
