// The request record on stdout: one per request, in request order, with the header block and
// the body shown as the verbose flags say.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { start, rawExchange, record, h1, h2 } from './lib.mjs';

const RULES = `
[url.raw_paths]
"/x" = { text = "x" }
`;

const config = (verbose) => `
[general]
verbose = ${verbose}
${RULES}`;

const post = (target, body) =>
  `POST ${target} HTTP/1.1\r\nHost: a\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;

const BODY = '{ "b": 1, "a": [1, 2], "c": {"z": null, "y": "é"} }';
const COMPACT = '{"a":[1,2],"b":1,"c":{"y":"é","z":null}}';
const BODY_LENGTH = Buffer.byteLength(BODY);

// Each case: the verbose setting, then the raw requests and the stdout text they must produce.
const CASES = [
  {
    name: 'both flags off: the first line alone',
    verbose: '{ header = false, body = false }',
    requests: [
      ['GET /x?q=1 HTTP/1.1\r\nHost: a\r\nX-Test: v\r\n\r\n', `${record('/x')}\n`],
      [post('/x/', BODY), `${record('/x')}\n`],
      ['GET /missing HTTP/1.1\r\nHost: a\r\n\r\n', `${record('/missing')}\n`],
    ],
  },
  {
    name: 'header flag: version, method and every header in arrival order',
    verbose: '{ header = true }',
    requests: [
      [
        'GET /x?q=1 HTTP/1.1\r\nHost: a\r\nX-Mixed-Case: Val ue\r\nAccept: a\r\nAccept: b\r\n\r\n',
        `${record('/x')}\n(HTTP/1.1, GET)\nhost: a\nx-mixed-case: Val ue\naccept: a\naccept: b\n\n`,
      ],
      [
        post('/x', BODY),
        `${record('/x')}\n(HTTP/1.1, POST)\nhost: a\ncontent-length: ${BODY_LENGTH}\n\n`,
      ],
      [
        'OPTIONS /none HTTP/1.1\r\nHost: a\r\nX-Empty:\r\n\r\n',
        `${record('/none')}\n(HTTP/1.1, OPTIONS)\nhost: a\nx-empty: \n\n`,
      ],
      ['GET /x HTTP/1.0\r\n\r\n', `${record('/x')}\n(HTTP/1.0, GET)\n\n`],
    ],
  },
  {
    name: 'body flag: the body as compact sorted JSON, nothing without a body',
    verbose: '{ body = true }',
    requests: [
      [post('/x', BODY), `${record('/x')}\n\n${COMPACT}\n\n`],
      ['GET /x HTTP/1.1\r\nHost: a\r\n\r\n', `${record('/x')}\n\n`],
      [post('/x', ' null '), `${record('/x')}\n\n`],
      [post('/x', '7'), `${record('/x')}\n\n7\n\n`],
      [post('/missing', '["s"]'), `${record('/missing')}\n\n["s"]\n\n`],
    ],
  },
  {
    name: 'both flags, given as one boolean',
    verbose: 'true',
    requests: [
      [
        post('/x', BODY),
        `${record('/x')}\n(HTTP/1.1, POST)\nhost: a\ncontent-length: ${BODY_LENGTH}\n${COMPACT}\n\n`,
      ],
      ['GET /x HTTP/1.1\r\nHost: a\r\n\r\n', `${record('/x')}\n(HTTP/1.1, GET)\nhost: a\n\n`],
    ],
  },
];

for (const { name, verbose, requests } of CASES) {
  test(`request record, ${name}`, async (t) => {
    const engine = await start(t, { config: config(verbose) });
    let expected = '';
    for (const [bytes, text] of requests) {
      const res = await rawExchange(engine.port, bytes);
      assert.match(res.statusLine, /^HTTP\/1\.[01] (200|404) /);
      expected += text;
      await engine.expectLog(expected);
    }
    assert.equal(engine.stderr, '');
  });
}

test('request record over HTTP/2 shows HTTP/2.0 and the request headers', async (t) => {
  const engine = await start(t, { config: config('true') });
  await engine.h2('GET', '/x?y=1', { headers: { 'x-test': 'v' } });
  let expected = `${record('/x')}\n(HTTP/2.0, GET)\nx-test: v\n\n`;
  await engine.expectLog(expected);
  await engine.h2('POST', '/x', { headers: { 'x-test': 'w' }, body: BODY });
  expected += `${record('/x')}\n(HTTP/2.0, POST)\nx-test: w\n${COMPACT}\n\n`;
  await engine.expectLog(expected);
});

test('the general.always record never shows the body', async (t) => {
  const engine = await start(t, {
    config: `
[general]
always = '{"a": 1}'
verbose = { header = true, body = true }
`,
  });
  await rawExchange(engine.port, post('/x', BODY));
  await engine.expectLog(
    `${record('/x')}\n(HTTP/1.1, POST)\nhost: a\ncontent-length: ${BODY_LENGTH}\n\n`,
  );
});

test('records come out in request order', async (t) => {
  const engine = await start(t, { config: RULES });
  const paths = Array.from({ length: 30 }, (_, i) => `/p${i}`);
  for (const target of paths) await engine.h1('GET', target);
  await engine.expectLog(paths.map((p) => `${record(p)}\n`).join(''));
});

test('a header value that is not visible ASCII is still answered and logged', async (t) => {
  const engine = await start(t, { config: config('{ header = true }') });
  const bytes = Buffer.concat([
    Buffer.from('GET /x HTTP/1.1\r\nHost: a\r\nX-Bin: caf'),
    Buffer.from([0xc3, 0xa9, 0xff, 0x80]),
    Buffer.from('\r\n\r\n'),
  ]);
  const res = await rawExchange(engine.port, bytes);
  assert.match(res.statusLine, / 200 /);
  assert.equal(res.body.toString(), 'x');
  await engine.waitRecords(1);
  assert.ok(engine.afterGreeting().startsWith(`<- /x `), engine.describe());
});

test('every failed answer writes one record saying why; ordinary answers and 404s write none', async (t) => {
  const engine = await start(t, {
    config: `[listener]\nmax_body = 100
[general]
admin_path = "/__respondo"
form_bodies = true
[url.raw_paths]
"/x" = { text = "x" }
"/gone" = "gone.json"
"/oops" = { code = 500, text = "{}" }
"/only-get" = { GET = { text = "1" } }
`,
    files: { 'gone.json': '{}' },
  });
  await fs.rm(path.join(engine.dir, 'gone.json'));
  const json = { 'content-type': 'application/json' };
  const cases = [
    [h1, 'POST', '/x', { body: 'not json', headers: json }, 400,
      'answered 400 to POST /x: failed to get json value from request body: '],
    [h2, 'POST', '/x', { body: 'a=1&', headers: { 'content-type': 'multipart/form-data' } }, 400,
      'answered 400 to POST /x: failed to read form request body: '],
    [h1, 'GET', '/gone', {}, 500, 'answered 500 to GET /gone: gone.json: failed to read file - No such file or directory'],
    [h2, 'DELETE', '/only-get', {}, 405, 'answered 405 to DELETE /only-get: no rule for this method (allow: GET)'],
    [h2, 'POST', '/x', { body: `"${'a'.repeat(200)}"` }, 413,
      'answered 413 to POST /x: request body larger than 100 bytes (listener.max_body)'],
    [h1, 'GET', '/__respondo/requests?since=yesterday', {}, 400, 'answered 400 to GET /__respondo/requests: '],
    [h1, 'GET', '/__respondo/nothing', {}, 404, 'answered 404 to GET /__respondo/nothing: no such admin endpoint'],
  ];
  for (const [send, method, target, options, status, line] of cases) {
    const res = await send(engine.port, method, target, options);
    assert.equal(res.status, status, `${method} ${target}`);
    const said = await engine.until(() => engine.afterGreeting().split('\n').filter((l) => l.startsWith(line)).length === 1);
    assert.ok(said, `${line}\n${engine.describe()}`);
  }
  // Answers as configured, and a 404 of no rule, have their request record only.
  for (const target of ['/oops', '/nowhere', '/x']) await h1(engine.port, 'GET', target);
  await engine.until(() => engine.afterGreeting().includes(`<- /x (`) && engine.afterGreeting().includes('<- /nowhere ('));
  assert.equal(engine.afterGreeting().split('\n').filter((l) => l.startsWith('answered ')).length, cases.length, engine.describe());
});
