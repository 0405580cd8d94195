// Dynamic answers: templates of the request, sequences, scenarios and seeded random draws, over
// HTTP/1.1 and HTTP/2 with real clients.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { start, run } from './lib.mjs';

const PROTOCOLS = ['h1', 'h2'];

const TEMPLATES = `
[general]
form_bodies = true

[url]
data_dir = "data"

[url.headers]
who = { key = "x-who", value = "user {{ request.params.id }} via {{ request.method }}", template = true }
plain = { key = "x-plain", value = "{{ not a template }}" }

[url.paths]
"users/{id}" = { src = "user.json", template = true, headers = ["who", "plain"] }
"echo/{v}" = { GET = { src = "echo.json", template = true }, POST = { src = "echo.json5", template = true } }
"page/{v}" = { src = "page.html", template = true }
"note/{v}" = { src = "note.txt", template = true }
"text/{v}" = { text = "{\\"v\\": \\"{{ request.params.v }}\\", \\"as_value\\": {{ request.params.v }}}", template = true }
"untemplated" = { text = "{{ request.method }} {x}" }
"helpers" = { src = "helpers.json", template = true }
"blocks" = { src = "blocks.json", template = true }
"broken" = { src = "broken.json", template = true }
"created" = { POST = { code = 201, src = "created.json", template = true } }
"files/{id}" = { src = "files/{id}.json", template = true }
"hdr/{id}" = { text = "{}", headers = ["who"] }
"search" = { src = "all.json", template = true }

[url.query_patterns."search".q]
"=shoes" = "shoes.json"
`;

const TEMPLATE_FILES = {
  'data/user.json': `{
  "id": {{ parse_int(request.params.id) }},
  "method": "{{ request.method }}",
  "path": "{{ request.path }}",
  "page": {{ request.query.page }},
  "tags": {{ request.query_all.tag }},
  "user": {{ request.headers["x-user"] }},
  "session": "{{ request.cookies.session }}",
  "missing": {{ request.query.nothing }}
}`,
  'data/echo.json': '{"in_string": "<{{ request.params.v }}>", "as_value": {{ request.params.v }}}',
  'data/echo.json5': "{in_single: '{{ request.params.v }}', name: {{ request.body?.user?.name }}, // {{ request.params.v }}\n}",
  'data/page.html': '<p title="{{ request.params.v }}">{{ request.params.v }}</p>\n',
  'data/note.txt': 'note: {{ request.params.v }}|',
  'data/helpers.json': `{
  "now": "{{ now() }}",
  "year": "{{ now("%Y") }}",
  "uuid": "{{ uuid() }}",
  "dice": {{ random_int(1, 6) }},
  "pick": {{ random_pick(["a", "b"]) }},
  "counter": [{{ counter("orders") }}, {{ counter("orders") }}],
  "name": "{{ fake("name") }}", "email": "{{ fake("email") }}", "city": "{{ fake("city") }}",
  "sentence": "{{ fake("sentence") }}", "company": "{{ fake("company") }}",
  "json": {{ json(#{a: [1, "x"]}) }},
  "base64": "{{ base64("hello?") }}"
}`,
  'data/blocks.json': `{
  "admin": {{#if request.query.admin == "1"}}true{{else}}false{{/if}},
  "items": [{{#each request.query_all.i as item}}{"n": "{{ item }}", "at": {{ index }}},{{/each}}],
  "squares": [{{#repeat 4 as i}}{{ i * i }}{{#if !last}},{{/if}}{{/repeat}}]
}`,
  'data/broken.json': '{\n  "a": {{ request.query.v }} {{ request.query.v }}\n}',
  'data/created.json': '{"id": {{ counter("created") }}, "name": {{ request.body.name }}}',
  'data/files/7.json': '{"file": 7, "id": "{{ request.params.id }}"}',
  'data/all.json': '{"all": "{{ request.query.q }}"}',
  'data/shoes.json': '{"shoes": {{ request.query_all.q }}}',
};

// A capture holding a quote, a "<" and a line break.
const TRICKY = '%22%3Cb%0A';
const TRICKY_TEXT = '"<b\n';

test('templates read the request: method, path, params, query, headers, cookies', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  for (const proto of PROTOCOLS) {
    const res = await engine[proto]('GET', '/users/42?page=3&tag=a&tag=b+c', {
      headers: { 'x-user': 'ann', cookie: 'theme=dark; session=s1' },
    });
    assert.equal(res.status, 200, proto);
    assert.deepEqual(JSON.parse(res.body), {
      id: 42, method: 'GET', path: '/users/42', page: '3', tags: ['a', 'b c'], user: 'ann',
      session: 's1', missing: null,
    });
    // Canonical, like a data file: keys sorted, no spaces.
    assert.equal(
      res.body.toString(),
      '{"id":42,"method":"GET","missing":null,"page":"3","path":"/users/42","session":"s1","tags":["a","b c"],"user":"ann"}',
    );
    const headers = Object.fromEntries(res.headers);
    assert.equal(headers['x-who'], 'user 42 via GET', proto);
    assert.equal(headers['x-plain'], '{{ not a template }}', proto);
    assert.equal(headers['content-type'], 'application/json');
  }
});

test('a templated header goes out with its value, or the answer is 500 when it cannot be sent', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  for (const proto of PROTOCOLS) {
    const res = await engine[proto]('DELETE', '/hdr/7');
    assert.equal(Object.fromEntries(res.headers)['x-who'], 'user 7 via DELETE', proto);
    assert.equal(res.body.toString(), '{}');
    // A line break from the request never splits the header.
    const tricky = await engine[proto]('GET', `/hdr/${TRICKY}`);
    assert.equal(tricky.status, 500, proto);
    assert.equal(tricky.body.toString(), 'header `who`: value of header `x-who` contains a line feed (LF)');
    assert.ok(!tricky.headers.some(([name]) => name === 'x-who'));
  }
});

test('the body of a request, JSON or form, as request.body', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  for (const proto of PROTOCOLS) {
    const json = await engine[proto]('POST', '/echo/x', {
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ user: { name: 'Ann "A" <a>' } }),
    });
    assert.equal(json.body.toString(), '{"in_single":"x","name":"Ann \\"A\\" <a>"}', proto);
    const form = await engine[proto]('POST', '/created', {
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: 'name=Bo+B',
    });
    assert.equal(form.status, 201, proto);
    assert.deepEqual(JSON.parse(form.body), { id: proto === 'h1' ? 1 : 2, name: 'Bo B' });
  }
});

test('a file named by captures and the file of a pattern are templates of their rule', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  for (const proto of PROTOCOLS) {
    assert.equal((await engine[proto]('GET', '/files/7')).body.toString(), '{"file":7,"id":"7"}');
    const missing = await engine[proto]('GET', '/files/8');
    assert.equal(`${missing.status} ${missing.body}`, '500 data/files/8.json: failed to read file - No such file or directory');
    assert.equal((await engine[proto]('GET', '/search?q=x')).body.toString(), '{"all":"x"}');
    assert.equal((await engine[proto]('GET', '/search?q=shoes')).body.toString(), '{"shoes":["shoes"]}');
  }
});

test('values are escaped by where they stand', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  for (const proto of PROTOCOLS) {
    const json = await engine[proto]('GET', `/echo/${TRICKY}`);
    assert.equal(json.status, 200, proto);
    assert.deepEqual(JSON.parse(json.body), { in_string: `<${TRICKY_TEXT}>`, as_value: TRICKY_TEXT });
    const json5 = await engine[proto]('POST', `/echo/${TRICKY}`);
    // In a single-quoted string and in a comment; a body of none reads as null.
    assert.equal(json5.body.toString(), '{"in_single":"\\"<b\\n","name":null}', proto);
    const text = await engine[proto]('GET', `/text/${TRICKY}`);
    assert.deepEqual(JSON.parse(text.body), { v: TRICKY_TEXT, as_value: TRICKY_TEXT }, proto);
    const html = await engine[proto]('GET', `/page/${TRICKY}`);
    assert.equal(html.body.toString(), '<p title="&quot;&lt;b\n">&quot;&lt;b\n</p>\n', proto);
    assert.equal(Object.fromEntries(html.headers)['content-type'], 'text/html');
    const note = await engine[proto]('GET', `/note/${TRICKY}`);
    assert.equal(note.body.toString(), `note: ${TRICKY_TEXT}|`, proto);
  }
  // Without `template = true` the text is sent as written.
  const plain = await engine.h1('GET', '/untemplated');
  assert.equal(plain.body.toString(), '{{ request.method }} {x}');
});

test('helpers: times, ids, draws, counters, made-up data, encodings', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  const seen = [];
  for (const proto of PROTOCOLS) {
    const res = await engine[proto]('GET', '/helpers');
    assert.equal(res.status, 200, proto);
    const v = JSON.parse(res.body);
    assert.match(v.now, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(Math.abs(Date.parse(v.now) - Date.now()) < 120000, v.now);
    assert.equal(v.year, String(new Date().getUTCFullYear()));
    assert.match(v.uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.ok(Number.isInteger(v.dice) && v.dice >= 1 && v.dice <= 6, String(v.dice));
    assert.ok(['a', 'b'].includes(v.pick));
    assert.match(v.name, /^[A-Z][a-z]+ [A-Z][a-z]+$/);
    assert.match(v.email, /^[a-z]+\.[a-z]+\d+@example\.com$/);
    assert.match(v.city, /^[A-Z][a-z]+$/);
    assert.match(v.sentence, /^[A-Z][a-z]+( [a-z]+){3,8}\.$/);
    assert.match(v.company, /^[A-Z][a-z]+ [A-Z][a-z]+$/);
    assert.equal(v.json, '{"a":[1,"x"]}');
    assert.equal(v.base64, 'aGVsbG8/');
    seen.push(v.counter, v.uuid);
  }
  // One counter for the engine, whichever protocol asks.
  assert.deepEqual(seen[0], [1, 2]);
  assert.deepEqual(seen[2], [3, 4]);
  assert.notEqual(seen[1], seen[3]);
});

test('counters count every request once, however many come at once', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  const answers = await Promise.all(
    Array.from({ length: 60 }, (_, i) =>
      engine[PROTOCOLS[i % 2]]('GET', '/helpers').then((r) => JSON.parse(r.body).counter)),
  );
  const seen = answers.flat().sort((a, b) => a - b);
  assert.deepEqual(seen, Array.from({ length: 120 }, (_, i) => i + 1));
  // Each answer's two calls are one after the other.
  for (const [a, b] of answers) assert.equal(b, a + 1);
});

test('an answer that counts is built once: its jitter is logged once', async (t) => {
  const engine = await start(t, {
    config: '[url.paths]\n"c" = { text = "{\\"n\\": {{ counter(\\"c\\") }}}", template = true, wait_jitter = 5 }\n',
  });
  for (const n of [1, 2, 3]) assert.equal((await engine.h1('GET', '/c')).body.toString(), `{"n":${n}}`);
  await engine.waitRecords(3);
  assert.ok(await engine.until(() => (engine.stdout.match(/wait_jitter on rule \/c:/g) || []).length >= 3));
  assert.equal(engine.stdout.match(/wait_jitter on rule \/c:/g).length, 3, engine.stdout);
});

test('blocks: if and else, each, repeat', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  for (const proto of PROTOCOLS) {
    const res = await engine[proto]('GET', '/blocks?admin=1&i=x&i=%22y');
    assert.equal(
      res.body.toString(),
      '{"admin":true,"items":[{"at":0,"n":"x"},{"at":1,"n":"\\"y"}],"squares":[0,1,4,9]}',
      proto,
    );
    const none = await engine[proto]('GET', '/blocks');
    assert.equal(none.body.toString(), '{"admin":false,"items":[],"squares":[0,1,4,9]}', proto);
  }
});

test('a result that is not JSON answers 500 naming the file and the place', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  for (const proto of PROTOCOLS) {
    const res = await engine[proto]('GET', '/broken?v=1');
    assert.equal(res.status, 500, proto);
    assert.match(
      res.body.toString(),
      /^data\/broken\.json: the template's result is not valid JSON: line 2, column 12: /,
    );
    // A runtime error names the template's own line and position.
    const runtime = await engine[proto]('GET', '/users/x');
    assert.equal(runtime.status, 500);
    assert.match(runtime.body.toString(), /^data\/user\.json: line 2, position 12: `parse_int` cannot read "x" as an integer/);
  }
});

test('a template that does not compile ends the start, naming file, line and position', async (t) => {
  const cases = [
    [{ 'data/t.json': '{\n  "a": {{ 1 + }}\n}' }, '"t" = { src = "t.json", template = true }',
      /^data\/t\.json: line 2, position 14: expected an expression/m],
    [{ 'data/t.json': '[\n{{#each request.query_all.x as v}}1,\n]' }, '"t" = { src = "t.json", template = true }',
      /^data\/t\.json: line 2, position 1: `\{\{#each\}\}` is not closed by `\{\{\/each\}\}`/m],
    [{}, '"t" = { text = "{{#if}}", template = true }',
      /^\[paths\] t: text: line 1, position 3: `\{\{#if\}\}` needs a condition/m],
    [{}, '"t" = { GET = { text = "x {{ ( }}", template = true } }',
      /^\[paths\] t: GET: text: line 1, position 7: /m],
  ];
  for (const [files, rule, message] of cases) {
    const result = await run(t, {
      config: `[url]\ndata_dir = "data"\n[url.paths]\n${rule}\n`,
      files: { 'data/keep': '', ...files },
    });
    assert.equal(result.started, false, rule);
    assert.notEqual(result.code, 0);
    assert.match(result.stderr, message, result.stderr);
  }
  const header = await run(t, {
    config: '[url.headers]\nh = { key = "x-h", value = "{{#repeat}}", template = true }\n[url.paths]\n"a" = "a.json"\n',
    files: { 'a.json': '{}' },
  });
  assert.equal(header.started, false);
  assert.match(header.stderr, /^\[headers\] h: value: line 1, position 3: `\{\{#repeat\}\}` needs a count/m);
});

const SEQUENCES = `
[general]
admin_path = "/_admin"

[url.paths]
"counted" = { sequence = ["n.json", { code = 202, src = "n.json" }], template = true }
"flaky" = { sequence = ["first.json", { code = 503, text = "{\\"retry\\":true}" }, "ok.json"] }
"turns" = { GET = { sequence = ["first.json", "ok.json"], sequence_end = "cycle" } }
"stamped" = { sequence = [{ text = "{\\"n\\": {{ counter(\\"s\\") }}}", template = true }, "ok.json"], sequence_end = "cycle" }
`;
const SEQUENCE_FILES = {
  'first.json': '{"try": 1}',
  'ok.json': '{"ok": true}',
  'n.json': '{"n": {{ counter("n") }}}',
};

test('sequences answer their entries in turn, then the last or from the start', async (t) => {
  const engine = await start(t, { config: SEQUENCES, files: SEQUENCE_FILES });
  const answers = async (proto, path, n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const res = await engine[proto]('GET', path);
      out.push(`${res.status} ${res.body}`);
    }
    return out;
  };
  assert.deepEqual(await answers('h1', '/flaky', 2), ['200 {"try":1}', '503 {"retry":true}']);
  // Positions are per rule and engine, whichever protocol asks.
  assert.deepEqual(await answers('h2', '/flaky', 3), ['200 {"ok":true}', '200 {"ok":true}', '200 {"ok":true}']);
  assert.deepEqual(await answers('h2', '/turns', 3), ['200 {"try":1}', '200 {"ok":true}', '200 {"try":1}']);
  assert.deepEqual(await answers('h1', '/stamped', 4), ['200 {"n":1}', '200 {"ok":true}', '200 {"n":2}', '200 {"ok":true}']);
  // The answers of a templated rule's sequence are templates too.
  assert.deepEqual(await answers('h2', '/counted', 3), ['200 {"n":1}', '202 {"n":2}', '202 {"n":3}']);
  for (const line of ['[path] /flaky => [200] (sequence of 3)', '[path] /turns GET => [200] (sequence of 2, cycle)']) {
    assert.ok(engine.stdout.includes(line + '\n'), `${line}\n${engine.stdout}`);
  }
  const reset = await engine.h1('POST', '/_admin/state/reset');
  assert.equal(reset.status, 200);
  assert.equal(reset.body.toString(), '{"reset":[]}');
  assert.deepEqual(await answers('h1', '/flaky', 1), ['200 {"try":1}']);
  assert.deepEqual(await answers('h2', '/turns', 1), ['200 {"try":1}']);
  assert.deepEqual(await answers('h1', '/stamped', 1), ['200 {"n":1}']);
});

const SCENARIOS = `
[general]
admin_path = "/_admin"

[scenarios]
checkout = ["cart", "paid", "shipped"]

[url.paths]
"cart" = { src = "cart.json", scenario = "checkout", states = { paid = "cart-paid.json", shipped = { code = 410, text = "{\\"gone\\":true}" } } }
"pay" = { POST = { code = 204, scenario = "checkout", to_state = "paid" } }
"ship" = { POST = { code = 202, text = "{}", scenario = "checkout", to_state = "shipped" } }
`;
const SCENARIO_FILES = {
  'cart.json': '{"items": 1}',
  'cart-paid.json': '{"items": 1, "paid": true}',
};

test('scenarios move from state to state, and the admin path shows and sets them', async (t) => {
  const engine = await start(t, { config: SCENARIOS, files: SCENARIO_FILES });
  const state = async (proto) => JSON.parse((await engine[proto]('GET', '/_admin/scenarios')).body);
  for (const line of ['[path] /cart => [200] cart.json (scenario checkout, answers for paid, shipped)',
    '[path] /pay POST => [204] (scenario checkout -> paid)']) {
    assert.ok(engine.stdout.includes(line + '\n'), `${line}\n${engine.stdout}`);
  }
  for (const proto of PROTOCOLS) {
    assert.deepEqual(await state(proto), { checkout: { state: 'cart', states: ['cart', 'paid', 'shipped'] } });
    assert.equal((await engine[proto]('GET', '/cart')).body.toString(), '{"items":1}');
    assert.equal((await engine[proto]('POST', '/pay')).status, 204);
    assert.equal((await engine[proto]('GET', '/cart')).body.toString(), '{"items":1,"paid":true}');
    assert.equal((await state(proto)).checkout.state, 'paid');
    // The answer is that of the state before the move.
    const ship = await engine[proto]('POST', '/ship');
    assert.equal(ship.status, 202);
    const gone = await engine[proto]('GET', '/cart');
    assert.equal(`${gone.status} ${gone.body}`, '410 {"gone":true}');
    const set = await engine[proto]('PUT', '/_admin/scenarios/checkout', { body: '{"state":"paid"}' });
    assert.equal(set.status, 200);
    assert.deepEqual(JSON.parse(set.body), { state: 'paid', states: ['cart', 'paid', 'shipped'] });
    assert.equal((await engine[proto]('GET', '/cart')).body.toString(), '{"items":1,"paid":true}');
    assert.equal((await engine[proto]('POST', '/_admin/state/reset')).status, 200);
    assert.equal((await state(proto)).checkout.state, 'cart');
  }
  const bad = [
    ['PUT', '/_admin/scenarios/checkout', '{"state":"lost"}', 400, /has no state `lost` \(its states: cart, paid, shipped\)/],
    ['PUT', '/_admin/scenarios/checkout', '{"s":1}', 400, /expected a body such as \{"state":"cart"\}/],
    ['PUT', '/_admin/scenarios/other', '{"state":"cart"}', 404, /no such scenario: other/],
    ['DELETE', '/_admin/scenarios', undefined, 405, /method not allowed/],
  ];
  for (const [method, target, body, status, message] of bad) {
    const res = await engine.h1(method, target, { body });
    assert.equal(res.status, status, `${method} ${target}`);
    assert.match(res.body.toString(), message);
  }
});

test('an unknown scenario or state ends the load naming the rule', async (t) => {
  const cases = [
    ['"cart" = { src = "c.json", scenario = "checkout", states = { payed = "c.json" } }',
      /\[paths\] cart: the scenario `checkout` has no state `payed` \(its states: cart, paid\)/],
    ['"pay" = { POST = { scenario = "checkout", to_state = "done" } }',
      /\[paths\] pay: POST: the scenario `checkout` has no state `done`/],
    ['"x" = { src = "c.json", scenario = "nope" }', /\[paths\] x: the scenario `nope` is not in \[scenarios\]/],
    ['"x" = { src = "c.json", to_state = "paid" }', /\[paths\] x: states and to_state need a scenario/],
    ['"x" = { sequence = [] }', /\[paths\] x: sequence must be a list of answers/],
    ['"x" = { sequence = ["c.json"], sequence_end = "first" }', /sequence_end must be "last" or "cycle", found "first"/],
    ['"x" = { src = "c.json", sequence = ["c.json"] }', /\[paths\] x: a sequence answers instead of src and text/],
  ];
  for (const [rule, message] of cases) {
    const result = await run(t, {
      config: `[scenarios]\ncheckout = ["cart", "paid"]\n[url.paths]\n${rule}\n`,
      files: { 'c.json': '{}' },
    });
    assert.equal(result.started, false, rule);
    assert.match(result.stderr, message, rule);
  }
});

const SEEDED = (seed) => `
[general]
${seed === undefined ? '' : `seed = ${seed}`}

[url.paths]
"draws" = { src = "draws.json", template = true }
"more/{id}" = { src = "draws.json", template = true, wait_jitter = 40 }
"faulty" = { text = "{\\"ok\\":true}", fault = "close", fault_rate = 0.5 }
`;
const DRAW_FILES = {
  'draws.json': `{"u": "{{ uuid() }}", "d": {{ random_int(1, 1000000) }}, "p": {{ random_pick([1, 2, 3, 4, 5, 6, 7, 8]) }},
    "f": ["{{ fake("name") }}", "{{ fake("email") }}", "{{ fake("sentence") }}"]}`,
};

// Every answer of a fixed list of requests, with faults and the waits the log reports.
async function answerStream(t, seed) {
  const engine = await start(t, { config: SEEDED(seed), files: DRAW_FILES });
  const out = [];
  // Requests to different rules at once: each rule's draws follow its own requests only.
  for (let round = 0; round < 4; round++) {
    const batch = await Promise.all([
      engine.h1('GET', '/draws'),
      engine.h2('GET', `/more/${round}`),
      ...[0, 1, 2].map(() => engine.h1('GET', '/faulty').then((r) => r, () => ({ fault: true }))),
    ]);
    out.push(batch[0].body.toString(), batch[1].body.toString());
    // The faulty answers of one round come in any order; their count is what is drawn.
    out.push(`faults ${batch.slice(2).filter((r) => r.fault).length}`);
  }
  await engine.waitRecords(20);
  const waits = engine.stdout.match(/waited \d+ ms/g);
  await engine.stop();
  return { out, waits };
}

test('general.seed: two runs with the same requests answer byte for byte alike', async (t) => {
  const first = await answerStream(t, 42);
  const second = await answerStream(t, 42);
  assert.deepEqual(second.out, first.out);
  assert.deepEqual(second.waits, first.waits);
  assert.equal(first.waits.length, 4);
  // Draws differ between requests, rules and seeds.
  assert.notEqual(first.out[0], first.out[3]);
  assert.notEqual(JSON.parse(first.out[0]).u, JSON.parse(first.out[1]).u);
  const other = await answerStream(t, 7);
  assert.notDeepEqual(other.out, first.out);
  // Without a seed, as before: fresh draws every run.
  const unseeded = [await answerStream(t), await answerStream(t)];
  assert.notEqual(JSON.parse(unseeded[0].out[0]).u, JSON.parse(unseeded[1].out[0]).u);
});

test('general.seed must be a whole number', async (t) => {
  const result = await run(t, { config: SEEDED('"x"'), files: DRAW_FILES });
  assert.equal(result.started, false);
  assert.match(result.stderr, /`general\.seed` is "x", expected a whole number \(0 or more\)/);
});

test('a reload keeps sequence positions and scenario states; a broken template keeps the running rules', async (t) => {
  const config = `[general]\nadmin_path = "/_admin"\n[scenarios]\nflow = ["a", "b"]\n[url.paths]\n` +
    '"seq" = { sequence = ["first.json", "ok.json"] }\n' +
    '"move" = { POST = { code = 204, scenario = "flow", to_state = "b" } }\n' +
    '"t" = { src = "t.json", template = true }\n';
  const engine = await start(t, {
    config,
    files: { ...SEQUENCE_FILES, 't.json': '{"v": 1}' },
    args: ['--watch'],
  });
  const file = path.join(engine.dir, 'respondo.toml');
  assert.equal((await engine.h1('GET', '/seq')).body.toString(), '{"try":1}');
  assert.equal((await engine.h1('POST', '/move')).status, 204);
  await fs.writeFile(file, config + '"other" = "ok.json"\n');
  assert.ok(await engine.until(() => engine.stdout.includes('configuration reloaded: ')), engine.describe());
  assert.equal((await engine.h2('GET', '/seq')).body.toString(), '{"ok":true}');
  const states = JSON.parse((await engine.h1('GET', '/_admin/scenarios')).body);
  assert.equal(states.flow.state, 'b');
  // A template that no longer compiles: the reload is refused with its place.
  await fs.writeFile(path.join(engine.dir, 't.json'), '{"v": {{ ) }}}');
  await fs.writeFile(file, config + '"other" = "first.json"\n');
  assert.ok(await engine.until(() => /t\.json: line 1, position 10: /.test(engine.stdout + engine.stderr)), engine.describe());
  assert.equal((await engine.h1('GET', '/other')).body.toString(), '{"ok":true}');
  // Edited since it was compiled: compiled again at its request, and its fault answered there.
  const edited = await engine.h1('GET', '/t');
  assert.equal(edited.status, 500);
  assert.match(edited.body.toString(), /^t\.json: line 1, position 10: /);
});

test('collection() reads a collection as it is now, read-only', async (t) => {
  const engine = await start(t, {
    config: `[collections]\n"users" = "users.json"\n"me" = { seed = "me.json", singular = true }\n` +
      `[url.paths]\n"count" = { text = "{\\"n\\": {{ len(collection(\\"users\\")) }}, \\"names\\": {{ collection(\\"users\\") }}, \\"me\\": \\"{{ collection(\\"me\\").name }}\\"}", template = true }\n` +
      `"nothing" = { text = "{{ collection(\\"nobody\\") }}", template = true }\n`,
    files: { 'users.json': '[{"id":1,"name":"ann"}]', 'me.json': '{"name":"zoe"}' },
  });
  const first = await engine.h1('GET', '/count');
  assert.deepEqual(JSON.parse(first.body), { n: 1, names: [{ id: 1, name: 'ann' }], me: 'zoe' });
  const created = await engine.h2('POST', '/users', { body: '{"name":"bob"}', headers: { 'content-type': 'application/json' } });
  assert.equal(created.status, 201);
  const after = await engine.h2('GET', '/count');
  assert.equal(JSON.parse(after.body).n, 2);
  const missing = await engine.h1('GET', '/nothing');
  assert.equal(missing.status, 500);
  assert.match(missing.body.toString(), /collection `nobody`/);
});
