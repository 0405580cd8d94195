// general.cors: "fixed" (the default) sends the three permissive headers; "browser" sends what
// a page on another origin needs and answers preflights at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, run, rawExchange, CORS, JSON_TYPE, assertHeaders } from './lib.mjs';

const PROTOCOLS = ['h1', 'h2'];
const ORIGIN = 'http://localhost:5173';
const METHODS = ['access-control-allow-methods', 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS'];

const RULES = `
[url.headers]
total = { key = "X-Total-Count", value = "42" }
cookie = { key = "Set-Cookie", value = "sid=1; Path=/" }

[url.raw_paths]
"/items" = { text = "[1]", headers = ["total", "cookie"] }
"/plain" = { text = "{}" }
"/gone" = { code = 410 }
"/slow" = { text = "{}", wait_more = 4000 }
`;

const config = (cors) => `[general]\n${cors === undefined ? '' : `cors = ${cors}\n`}${RULES}`;

test('cors values other than "fixed" and "browser" end the load, naming the key and both', async (t) => {
  for (const value of ['"Browser"', '""', 'true', '["browser"]']) {
    const result = await run(t, { config: config(value) });
    assert.equal(result.started, false, result.engine.describe());
    assert.equal(result.code, 1);
    assert.equal(
      result.firstErrLine,
      `./respondo.toml: \`general.cors\` is ${value.replace('["browser"]', '[ "browser" ]')}, expected "fixed" or "browser"`,
    );
  }
});

test('"fixed" answers exactly as without the key, preflights included', async (t) => {
  const fixed = await start(t, { config: config('"fixed"') });
  const absent = await start(t, { config: config(undefined) });
  const preflight = { origin: ORIGIN, 'access-control-request-method': 'PUT' };
  for (const proto of PROTOCOLS) {
    for (const [method, target, headers] of [
      ['GET', '/items', { origin: ORIGIN }],
      ['OPTIONS', '/gone', preflight],
      ['OPTIONS', '/nothing', preflight],
    ]) {
      const a = await fixed[proto](method, target, { headers });
      const b = await absent[proto](method, target, { headers });
      assert.deepEqual([a.status, a.headers, a.body], [b.status, b.headers, b.body]);
      assert.deepEqual(a.headers.slice(0, 3), CORS);
    }
  }
  assert.doesNotMatch(fixed.stdout, /\[cors\]/);
});

test('"browser": origin echoed with credentials, requested headers allowed, custom headers exposed', async (t) => {
  const engine = await start(t, { config: config('"browser"') });
  assert.match(engine.stdout, /^\[cors\] browser: .*\n------\n/m);
  const echo = [
    ['access-control-allow-origin', ORIGIN],
    ['access-control-allow-credentials', 'true'],
    ['vary', 'Origin'],
  ];
  const cases = [
    // [method, target, request headers, status, expected headers]
    ['GET', '/plain', {}, 200, [['access-control-allow-origin', '*'], ['access-control-allow-headers', '*'], METHODS, JSON_TYPE]],
    ['GET', '/plain', { origin: ORIGIN }, 200, [...echo, ['access-control-allow-headers', '*'], METHODS, JSON_TYPE]],
    [
      'GET', '/items', { origin: ORIGIN }, 200,
      [...echo, ['access-control-allow-headers', '*'], METHODS,
        ['access-control-expose-headers', 'x-total-count, set-cookie'],
        ['x-total-count', '42'], ['set-cookie', 'sid=1; Path=/'], JSON_TYPE],
    ],
    // a request that is not a preflight goes through the rules as before
    ['OPTIONS', '/gone', { origin: ORIGIN }, 410, [...echo, ['access-control-allow-headers', '*'], METHODS]],
    [
      'DELETE', '/nothing', { origin: ORIGIN, 'access-control-request-headers': 'x-a' }, 404,
      [...echo, ['access-control-allow-headers', 'x-a'], METHODS],
    ],
  ];
  for (const proto of PROTOCOLS) {
    for (const [method, target, headers, status, expected] of cases) {
      const res = await engine[proto](method, target, { headers });
      assert.equal(res.status, status, `${proto} ${method} ${target}`);
      assertHeaders(res, expected, proto);
    }
    // a body that is not JSON: still readable by the page
    const bad = await engine[proto]('POST', '/plain', { headers: { origin: ORIGIN }, body: '{' });
    assert.equal(bad.status, 400);
    assert.deepEqual(bad.headers.slice(0, 3), echo);
  }
});

test('"browser": a preflight is answered 204 at once, whatever the path, and logged', async (t) => {
  const engine = await start(t, { config: config('"browser"') });
  const preflightHeaders = {
    origin: ORIGIN,
    'access-control-request-method': 'PUT',
    'access-control-request-headers': 'content-type, x-requested-with',
  };
  const expected = [
    ['access-control-allow-origin', ORIGIN],
    ['access-control-allow-credentials', 'true'],
    ['vary', 'Origin'],
    ['access-control-allow-headers', 'content-type, x-requested-with'],
    METHODS,
    ['access-control-max-age', '600'],
  ];
  let count = 0;
  for (const proto of PROTOCOLS) {
    for (const target of ['/nothing', '/gone', '/slow', '/items']) {
      const began = Date.now();
      const res = await engine[proto]('OPTIONS', target, { headers: preflightHeaders });
      count += 1;
      assert.equal(res.status, 204, `${proto} ${target}`);
      assert.equal(res.body.length, 0);
      // the rule's wait_more of 4 s is not waited for
      assert.ok(Date.now() - began < 3000, `${proto} ${target} waited`);
      const headers = res.headers.filter(([name]) => name !== 'content-length');
      assert.deepEqual(headers, expected, `${proto} ${target}`);
    }
  }
  await engine.waitRecords(count);
  assert.equal(engine.afterGreeting().split('\n').filter((l) => l.startsWith('<- /')).length, count);
  assert.ok(engine.afterGreeting().includes('<- /slow '));
});

test("the transport's own refusals start with the mode's headers too", async (t) => {
  const browser = await start(t, { config: config('"browser"') });
  const fixed = await start(t, { config: config(undefined) });
  const echo = [
    ['access-control-allow-origin', ORIGIN],
    ['access-control-allow-credentials', 'true'],
    ['vary', 'Origin'],
    ['access-control-allow-headers', '*'],
    METHODS,
  ];
  const smuggling = `POST /plain HTTP/1.1\r\nHost: x\r\nOrigin: ${ORIGIN}\r\n` +
    'Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n';
  const huge = `GET /plain HTTP/1.1\r\nHost: x\r\nOrigin: ${ORIGIN}\r\nX-Big: ${'b'.repeat(9000)}\r\n\r\n`;
  for (const [engine, expected] of [[browser, echo], [fixed, CORS]]) {
    for (const [bytes, status] of [[smuggling, 400], [huge, 431]]) {
      const res = await rawExchange(engine.port, bytes);
      assert.equal(res.statusLine.split(' ')[1], String(status));
      assert.deepEqual(res.headers.slice(0, expected.length), expected, res.statusLine);
    }
    const large = await engine.h2('POST', '/plain', {
      headers: { origin: ORIGIN, 'content-type': 'application/json' },
      body: `"${'a'.repeat(1048576)}"`,
    });
    assert.equal(large.status, 413);
    assert.deepEqual(large.headers.slice(0, expected.length), expected);
  }
});
