// Answers of path rules, general.always and the not-found case, over HTTP/1.1 and HTTP/2.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import {
  start,
  CORS,
  JSON_TYPE,
  assertHeaders,
  curl,
  rawExchange,
  RawClient,
  h2many,
  TIMED_OUT,
} from './lib.mjs';

const RULES = `
[url.headers]
cookie = { key = "Set-Cookie", value = "a=b; c=d" }
trace = { key = "X-Trace", value = "t-1" }
empty = { key = "X-Empty" }

[url.raw_paths]
"/" = { text = "root" }
"users" = { text = "users" }
"users//" = { text = "users-slash" }
"a/b" = { text = "ab" }
"created" = { code = 201, text = "not json at all" }
"bare" = { code = 202 }
"bare-headers" = { code = 418, headers = ["trace", "cookie"] }
"text-headers" = { text = '{"t": 1}', headers = ["cookie", "trace"] }
"empty-header" = { text = "e", headers = ["empty"] }
"no-headers" = { text = "x", headers = [] }
"file-404" = { src = "data/hello.json", code = 404 }
"" = { text = "no path" }
`;

const FILES = { 'data/hello.json': '{ "hello" : "world" }\n' };

const PROTOCOLS = ['h1', 'h2'];

test('the URL path is normalised before the rule lookup', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  const cases = [
    ['/', 'root'],
    ['//', 'root'],
    ['/?q=1', 'root'],
    ['/users', 'users'],
    ['/users/', 'users'],
    ['/users?id=1', 'users'],
    ['/users/?id=1&next=/x/', 'users'],
    ['/users?', 'users'],
    ['/users//', 'users-slash'],
    ['/a/b', 'ab'],
    ['/a/b/', 'ab'],
    ['/Users', null],
    ['/users///', null],
    ['/a//b', null],
    ['/%75sers', null],
    ['/./users', null],
    ['/x/../users', null],
  ];
  for (const proto of PROTOCOLS) {
    for (const [target, text] of cases) {
      await t.test(`${proto} ${target}`, async () => {
        const res = await engine[proto]('GET', target);
        if (text === null) {
          assert.equal(res.status, 404);
          assert.equal(res.body.length, 0);
        } else {
          assert.equal(res.status, 200);
          assert.equal(res.body.toString(), text);
        }
      });
    }
  }
});

test('rule answers: status, header order and body', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  const cookie = ['set-cookie', 'a=b; c=d'];
  const trace = ['x-trace', 't-1'];
  const cases = [
    // a text is sent unchanged as application/json with the rule's code
    ['/created', 201, [...CORS, JSON_TYPE], 'not json at all'],
    // neither src nor text: the code, an empty body and no content type
    ['/bare', 202, CORS, ''],
    ['/bare-headers', 418, [...CORS, trace, cookie], ''],
    // custom headers in the rule's order, content-type last
    ['/text-headers', 200, [...CORS, cookie, trace, JSON_TYPE], '{"t": 1}'],
    // a header without value goes out with an empty value
    ['/empty-header', 200, [...CORS, ['x-empty', ''], JSON_TYPE], 'e'],
    ['/no-headers', 200, [...CORS, JSON_TYPE], 'x'],
    // a file that was read answers with the rule's code
    ['/file-404', 404, [...CORS, JSON_TYPE], '{"hello":"world"}'],
    // only the low 16 bits of the code count
    // no rule: 404, empty body, only the CORS headers
    ['/nothing-here', 404, CORS, ''],
  ];
  for (const proto of PROTOCOLS) {
    for (const method of ['GET', 'OPTIONS', 'POST']) {
      for (const [target, status, headers, body] of cases) {
        await t.test(`${proto} ${method} ${target}`, async () => {
          const res = await engine[proto](method, target);
          assert.equal(res.status, status);
          assertHeaders(res, headers, proto);
          assert.equal(res.body.toString(), body);
        });
      }
    }
  }
});

test('a JSON request body leaves rule answers unchanged; null is no body', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  const bodies = ['null', ' null \n', '{"a": 1}', '[1, 2]', '"text"', '0', 'true'];
  for (const proto of PROTOCOLS) {
    for (const body of bodies) {
      await t.test(`${proto} POST ${JSON.stringify(body)}`, async () => {
        const res = await engine[proto]('POST', '/text-headers', {
          body,
          headers: { 'content-type': 'application/json' },
        });
        assert.equal(res.status, 200);
        assert.equal(res.body.toString(), '{"t": 1}');
      });
    }
  }
});

test('a body that is not JSON is answered 400 and reported on stderr', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  const prefix = 'failed to get json value from request body: ';
  const bodies = ['a=1&b=2', ' ', '\n', '{', "{'a': 1}", '[1,]', '{"a": 1} x'];
  for (const proto of PROTOCOLS) {
    for (const body of bodies) {
      await t.test(`${proto} ${JSON.stringify(body)}`, async () => {
        const res = await engine[proto]('POST', '/users', {
          body,
          headers: { 'content-type': 'application/x-www-form-urlencoded' },
        });
        assert.equal(res.status, 400);
        assert.deepEqual(res.headers.slice(0, 3), CORS);
        const text = res.body.toString();
        assert.ok(text.startsWith(prefix), text);
        assert.ok(text.length > prefix.length, 'the parse error follows');
        const seen = await engine.until(() => engine.stderr.includes(text));
        assert.ok(seen, `stderr should carry "${text}"\n${engine.describe()}`);
      });
    }
  }
  // such requests are not logged, and the engine goes on serving
  const res = await engine.h1('GET', '/users');
  assert.equal(res.body.toString(), 'users');
  await engine.waitRecords(1);
  assert.equal(engine.afterGreeting().match(/<- /g).length, 1, engine.describe());
});

test('general.always answers every path and method after response_wait', async (t) => {
  const engine = await start(t, {
    config: `
[general]
always = '{ "ok" : true }'
response_wait = 200

[url.raw_paths]
"/rule" = { text = "never" }
`,
  });
  for (const proto of PROTOCOLS) {
    for (const [method, target, body] of [
      ['GET', '/rule'],
      ['GET', '/'],
      ['OPTIONS', '/anything/else'],
      ['POST', '/rule', '{"a": 1}'],
      ['POST', '/x', 'null'],
    ]) {
      await t.test(`${proto} ${method} ${target}`, async () => {
        const began = performance.now();
        const res = await engine[proto](method, target, { body });
        const elapsed = performance.now() - began;
        assert.equal(res.status, 200);
        assertHeaders(res, [...CORS, JSON_TYPE], proto);
        assert.equal(res.body.toString(), '{ "ok" : true }');
        assert.ok(elapsed >= 200, `answered after ${elapsed} ms`);
      });
    }
  }
});

test('response_wait and wait_more delay answers by at least their sum', async (t) => {
  const engine = await start(t, {
    config: `
[general]
response_wait = 300

[url.raw_paths]
"/slow" = { text = "slow", wait_more = 250 }
"/plain" = { code = 204 }
`,
  });
  const cases = [
    ['/slow', 200, 550],
    ['/plain', 204, 300],
    ['/missing', 404, 300],
  ];
  for (const proto of PROTOCOLS) {
    for (const [target, status, atLeast] of cases) {
      await t.test(`${proto} ${target}`, async () => {
        const began = performance.now();
        const res = await engine[proto]('GET', target);
        const elapsed = performance.now() - began;
        assert.equal(res.status, status);
        assert.ok(elapsed >= atLeast, `answered after ${elapsed} ms, expected >= ${atLeast}`);
      });
    }
  }
});

test('a custom header that HTTP cannot carry loads with a warning and answers 500 where listed', async (t) => {
  const config = `
[url.headers]
broken_hdr = { key = "X Bad Name", value = "v" }
split_value = { key = "X-Ok", value = "a\\r\\nX-Injected: 1" }
unused = { key = "Bad Header", value = "x" }
good = { key = "X-Good", value = "g" }

[url.raw_paths]
"/ok" = { text = "ok", headers = ["good"] }
"/bad" = { text = "x", headers = ["good", "broken_hdr"] }
"/bad-file" = { src = "a.json", headers = ["split_value"] }
`;
  const engine = await start(t, { config, files: { 'a.json': '{}' } });
  for (const id of ['broken_hdr', 'split_value', 'unused']) {
    assert.match(engine.stdout, new RegExp(`^\\[headers\\] ${id}: .*\\(a rule that lists it answers 500\\)$`, 'm'));
  }
  for (const proto of PROTOCOLS) {
    for (const [target, message] of [
      ['/bad', 'header `broken_hdr`: header name `X Bad Name` is not a valid HTTP header name'],
      ['/bad-file', 'header `split_value`: value of header `X-Ok` contains a carriage return (CR)'],
    ]) {
      const res = await engine[proto]('GET', target);
      assert.equal(res.status, 500, `${proto} ${target}`);
      assert.equal(res.body.toString(), message);
      assertHeaders(res, CORS, proto);
    }
    const ok = await engine[proto]('GET', '/ok');
    assert.equal(ok.body.toString(), 'ok');
  }
});

test('curl sees the exact answer over HTTP/1.1 and HTTP/2', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  const h1 = await curl(['-i', engine.url('/text-headers')]);
  assert.equal(h1.code, 0, h1.stderr);
  assert.equal(
    h1.stdout.toString(),
    'HTTP/1.1 200 OK\r\n' +
      'access-control-allow-origin: *\r\n' +
      'access-control-allow-headers: *\r\n' +
      'access-control-allow-methods: GET, POST, OPTIONS\r\n' +
      'set-cookie: a=b; c=d\r\n' +
      'x-trace: t-1\r\n' +
      'content-type: application/json\r\n' +
      'content-length: 8\r\n' +
      '\r\n' +
      '{"t": 1}',
  );
  const h2 = await curl(['-i', '--http2-prior-knowledge', engine.url('/text-headers')]);
  assert.equal(h2.code, 0, h2.stderr);
  // HTTP/2 framing carries the length on its own; a content-length header is optional there
  const text = h2.stdout.toString().replace(/content-length: 8\r\n(?=\r\n)/, '');
  assert.equal(
    text,
    'HTTP/2 200 \r\n' +
      'access-control-allow-origin: *\r\n' +
      'access-control-allow-headers: *\r\n' +
      'access-control-allow-methods: GET, POST, OPTIONS\r\n' +
      'set-cookie: a=b; c=d\r\n' +
      'x-trace: t-1\r\n' +
      'content-type: application/json\r\n' +
      '\r\n' +
      '{"t": 1}',
  );
  const preflight = await curl(['-i', '-X', 'OPTIONS', engine.url('/nowhere')]);
  assert.equal(
    preflight.stdout.toString(),
    'HTTP/1.1 404 Not Found\r\n' +
      'access-control-allow-origin: *\r\n' +
      'access-control-allow-headers: *\r\n' +
      'access-control-allow-methods: GET, POST, OPTIONS\r\n' +
      'content-length: 0\r\n' +
      '\r\n',
  );
});

test('a target without any path is the empty URL path', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  const res = await rawExchange(engine.port, 'CONNECT example.org:80 HTTP/1.1\r\nHost: example.org:80\r\n\r\n');
  assert.equal(res.statusLine, 'HTTP/1.1 200 OK');
  assert.equal(res.body.toString(), 'no path');
  // an absolute-form target has the path "/"
  const absolute = await rawExchange(engine.port, 'GET http://example.org HTTP/1.1\r\nHost: a\r\n\r\n');
  assert.equal(absolute.body.toString(), 'root');
  const withPath = await rawExchange(engine.port, 'GET http://example.org/users/?a=b HTTP/1.1\r\nHost: a\r\n\r\n');
  assert.equal(withPath.body.toString(), 'users');
});

test('request bodies: chunked, large, cut off and over the limit', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  // chunked transfer coding is reassembled before parsing
  const chunked = await rawExchange(
    engine.port,
    'POST /users HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{"a\r\n4\r\n":1}\r\n0\r\n\r\n',
  );
  assert.equal(chunked.body.toString(), 'users');
  const badChunked = await rawExchange(
    engine.port,
    'POST /users HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab=\r\n0\r\n\r\n',
  );
  assert.match(badChunked.statusLine, / 400 /);

  // larger than the HTTP/2 flow-control window, within the body limit
  const big = JSON.stringify(Array.from({ length: 40000 }, (_, i) => i));
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('POST', '/users', { body: big });
    assert.equal(res.body.toString(), 'users', proto);
  }

  // a body cut off by the client: no answer, a WARN record in the log, the engine goes on
  const client = await RawClient.connect(engine.port);
  await client.write('POST /users HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{"a":');
  await new Promise((resolve) => setTimeout(resolve, 100));
  client.destroy();
  const reported = await engine.until(() =>
    /^failed to collect request incoming body: .+$/m.test(engine.stdout),
  );
  assert.ok(reported, engine.describe());
  assert.equal(client.data.length, 0, 'no answer to a cut-off body');

  // over the library's body limit: refused one way or another, and the engine goes on
  const huge = `[${'1,'.repeat(1024 * 1024)}1]`;
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('POST', '/users', { body: huge }).catch((error) => error);
    if (res instanceof Error) assert.doesNotMatch(res.message, TIMED_OUT, proto);
    else assert.notEqual(res.status, 200, proto);
    assert.equal((await engine[proto]('GET', '/users')).body.toString(), 'users', proto);
  }
});

test('many clients at once are all answered', async (t) => {
  const engine = await start(t, { config: RULES, files: FILES });
  const targets = ['/users', '/a/b', '/file-404', '/nothing'];
  const expected = ['users', 'ab', '{"hello":"world"}', ''];
  const h1s = Array.from({ length: 100 }, (_, i) => engine.h1('GET', targets[i % 4]));
  const h2s = Array.from({ length: 4 }, () =>
    h2many(engine.port, Array.from({ length: 50 }, (_, i) => ({ target: targets[i % 4] }))),
  );
  const [one, two] = await Promise.all([Promise.all(h1s), Promise.all(h2s)]);
  assert.deepEqual(
    one.map((r) => r.body.toString()),
    Array.from({ length: 100 }, (_, i) => expected[i % 4]),
  );
  for (const session of two) {
    assert.deepEqual(
      session.map((r) => r.body.toString()),
      Array.from({ length: 50 }, (_, i) => expected[i % 4]),
    );
  }
  await engine.waitRecords(300);
});
