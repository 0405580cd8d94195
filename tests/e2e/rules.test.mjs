// Rules that real APIs need: per-method tables, path templates with captures, query patterns,
// jitter and faults, over HTTP/1.1 and HTTP/2 with real clients.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import { performance } from 'node:perf_hooks';
import {
  start,
  run,
  CORS,
  assertHeaders,
  curl,
  rawExchange,
  REQUEST_TIMEOUT_MS,
} from './lib.mjs';

const PROTOCOLS = ['h1', 'h2'];

const METHODS = `
[url]
data_dir = "data"

[url.paths]
"users" = { GET = "users.json", POST = { code = 201, text = "{\\"id\\":43}" } }
"users/{id}" = { GET = { src = "users/{id}.json" }, DELETE = { code = 204 }, "*" = { code = 405, text = "no" } }
"only-post" = { POST = { text = "posted" }, "*" = { code = 418 } }
"own-head" = { GET = { text = "get" }, HEAD = { code = 299 }, OPTIONS = { code = 204 } }
"plain" = { text = "plain" }

[url.raw_paths]
"/raw" = { PUT = { text = "raw put" } }
`;

const METHOD_FILES = {
  'data/users.json': '[{"id": 42}]',
  'data/users/42.json': '{"id": 42, "name": "Ann"}',
};

test('a table of methods answers each method with its own rule', async (t) => {
  const engine = await start(t, { config: METHODS, files: METHOD_FILES });
  const cases = [
    ['GET', '/users', 200, '[{"id":42}]'],
    ['POST', '/users', 201, '{"id":43}'],
    ['GET', '/users/42', 200, '{"id":42,"name":"Ann"}'],
    ['DELETE', '/users/42', 204, ''],
    ['PUT', '/users/42', 405, 'no'],   // "*" takes any other method
    ['PATCH', '/users/7', 405, 'no'],
    ['HEAD', '/users/42', 200, ''],    // as GET, without the body
    ['OPTIONS', '/users/42', 200, '{"id":42,"name":"Ann"}'],
    ['HEAD', '/only-post', 418, ''],   // no GET: HEAD and OPTIONS take "*"
    ['OPTIONS', '/only-post', 418, ''],
    ['POST', '/only-post', 200, 'posted'],
    ['HEAD', '/own-head', 299, ''],
    ['OPTIONS', '/own-head', 204, ''],
    ['DELETE', '/plain', 200, 'plain'], // a plain rule still answers every method
    ['PUT', '/raw', 200, 'raw put'],
    ['GET', '/raw', 405, ''],
    ['OPTIONS', '/raw', 204, ''], // neither GET nor "*": what a preflight needs
    ['HEAD', '/raw', 405, ''],
  ];
  for (const proto of PROTOCOLS) {
    for (const [method, target, status, body] of cases) {
      const res = await engine[proto](method, target);
      assert.equal(res.status, status, `${proto} ${method} ${target}`);
      assert.equal(res.body.toString(), body, `${proto} ${method} ${target}`);
    }
  }
  const head = await engine.h1('HEAD', '/users/42');
  assert.deepEqual(head.headers.at(-1), ['content-length', '22'], 'HEAD gives the length of GET');
});

test('a method outside a table without "*" is 405 with allow, after the CORS headers', async (t) => {
  const engine = await start(t, { config: METHODS, files: METHOD_FILES });
  for (const proto of PROTOCOLS) {
    for (const method of ['PUT', 'DELETE', 'PATCH']) {
      const res = await engine[proto](method, '/users');
      assert.equal(res.status, 405);
      assertHeaders(res, [...CORS, ['allow', 'GET, POST']], proto);
      assert.equal(res.body.length, 0);
    }
  }
  // HEAD and OPTIONS follow GET, so they are never refused where GET is allowed.
  assert.equal((await engine.h1('HEAD', '/users')).status, 200);
  assert.ok(await engine.until(() => (engine.stdout.match(/<- \/users \(/g) || []).length >= 7));
  // Without GET and "*", OPTIONS (a browser's preflight of a POST) is answered 204 with allow.
  const preflight = { origin: 'http://localhost:5173', 'access-control-request-method': 'PUT' };
  for (const proto of PROTOCOLS) {
    for (const headers of [{}, preflight]) {
      const res = await engine[proto]('OPTIONS', '/raw', { headers });
      assert.equal(res.status, 204);
      // A 204 carries no content-length.
      assert.deepEqual(res.headers, [...CORS, ['allow', 'PUT, OPTIONS']], proto);
      assert.equal(res.body.length, 0);
    }
  }
});

test('the summary prints one line per method', async (t) => {
  const engine = await start(t, { config: METHODS, files: METHOD_FILES });
  for (const line of [
    '[path] /users GET => [200] data/users.json',
    '[path] /users POST => [201] (text)',
    '[path] /users/{id} * => [405] (text)',
    '[path] /users/{id} DELETE => [204]',
    '[path] /users/{id} GET => [200] data/users/{id}.json',
    '[path] /plain => [200] (text)',
  ]) {
    assert.ok(engine.stdout.includes(line + '\n'), `${line}\n${engine.stdout}`);
  }
});

const TEMPLATES = `
[url]
data_dir = "data"

[url.paths]
"users/{id}" = "users/{id}.json"
"hello/{name}" = { text = "{\\"name\\":\\"{name}\\",\\"raw\\":\\"{other}\\"}" }
"files/*" = "static/{*}"
"p/x/y" = { text = "exact" }
"p/x/{b}" = { text = "pxb={b}" }
"p/{a}/y" = { text = "pay={a}" }
"p/{a}/{b}" = { text = "pab={a},{b}" }
"p/{a}" = { text = "pa={a}" }
"p/*" = { text = "p*={*}" }
"q/{a}/c" = { text = "qac" }
"q/b/{c}" = { text = "qbc" }
"s/{a}/{b}" = { text = "sab" }
"s/*" = { text = "s*" }
"orders/{id}" = { src = "orders/plain.json" }
"j/{n}" = { text = '{"s":"\\"{n}\\"","id":{n}}' }

[url.paths_patterns."orders/{id}".kind]
"=full" = "orders/{id}-full.json"
`;

const TEMPLATE_FILES = {
  'data/users/42.json': '{"id": 42}',
  'data/static/a.txt': 'top',
  'data/static/sub/b.txt': 'nested',
  'data/static/.hidden': 'secret',
  'data/orders/plain.json': '{"order": "plain"}',
  'data/orders/7-full.json': '{"order": 7, "full": true}',
  'secret.txt': 'outside',
};

test('templates answer with their captures in src, text and pattern files', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  const cases = [
    ['/users/42', 200, '{"id":42}'],
    ['/hello/Ann', 200, '{"name":"Ann","raw":"{other}"}'],
    ['/hello/J%C3%B6rg%20K', 200, '{"name":"Jörg K","raw":"{other}"}'],
    ['/hello/%7Bname%7D', 200, '{"name":"{name}","raw":"{other}"}'], // inserted once, as it stands
    ['/files/a.txt', 200, 'top'],
    ['/files/sub/b.txt', 200, 'nested'],
    ['/files/sub%2Fb.txt', 200, 'nested'], // the rest may hold "/"
    // An empty rest names the folder, no file: missing, without the data path.
    ['/files', 404, ''],
    ['/files/', 404, ''],
    ['/files//', 404, ''],
  ];
  for (const proto of PROTOCOLS) {
    for (const [target, status, body] of cases) {
      const res = await engine[proto]('GET', target);
      assert.equal(res.status, status, `${proto} ${target}`);
      assert.equal(res.body.toString(), body, `${proto} ${target}`);
    }
    const full = await engine[proto]('POST', '/orders/7', { body: '{"kind":"full"}' });
    assert.equal(full.body.toString(), '{"full":true,"order":7}');
    const plain = await engine[proto]('POST', '/orders/7', { body: '{"kind":"short"}' });
    assert.equal(plain.body.toString(), '{"order":"plain"}');
  }
  // A template whose file is missing answers as a missing file does, as plain text.
  const missing = await engine.h1('GET', '/users/9');
  assert.equal(missing.status, 500);
  assert.match(missing.body.toString(), /^data\/users\/9\.json: failed to read file - /);
  for (const proto of PROTOCOLS) {
    const page = await engine[proto]('GET', '/users/%3Cimg%20src=x%20onerror=alert(1)%3E');
    assert.equal(page.status, 500);
    assertHeaders(page, [...CORS, ['content-type', 'text/plain; charset=utf-8'], ['x-content-type-options', 'nosniff']], proto);
    assert.match(page.body.toString(), /^data\/users\/<img src=x onerror=alert\(1\)>\.json: failed/);
  }
});

test('a capture inside a JSON string of a text is JSON-escaped: it cannot add keys', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  const cases = [
    ['/hello/a%22,%22admin%22:true', 'a","admin":true'],
    ['/hello/%5C%22%0A%01%09', '\\"\n\u0001\t'],
    ['/hello/%FF%C3', '\ufffd\ufffd'], // not UTF-8
    ['/hello/%3Cb%3E%E2%9C%93', '<b>✓'],
  ];
  for (const proto of PROTOCOLS) {
    for (const [target, name] of cases) {
      const res = await engine[proto]('GET', target);
      assert.equal(res.status, 200, target);
      assert.deepEqual(JSON.parse(res.body.toString()), { name, raw: '{other}' }, `${proto} ${target}`);
    }
    // An escaped quote does not end the string; outside a string the value stands as it is.
    assert.equal((await engine[proto]('GET', '/j/7')).body.toString(), '{"s":"\\"7\\"","id":7}');
    assert.equal((await engine[proto]('GET', '/j/x%22')).body.toString(), '{"s":"\\"x\\"\\"","id":x"}');
  }
});

test('exact keys first, then more literal segments, fewer captures, then byte order', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  const cases = [
    ['/p/x/y', 'exact'],
    ['/p/x/z', 'pxb=z'],
    ['/p/w/y', 'pay=w'],
    ['/p/w/z', 'p*=w/z'], // one capture beats two
    ['/p/w', 'pa=w'], // a one-segment capture before the rest
    ['/p', 'p*='],
    ['/p/w/z/q', 'p*=w/z/q'],
    ['/q/b/c', 'qbc'], // equal ranks: "/q/b/{c}" sorts before "/q/{a}/c"
    ['/s/1/2', 's*'], // one capture beats two
  ];
  for (const proto of PROTOCOLS) {
    for (const [target, body] of cases) {
      const res = await engine[proto]('GET', target);
      assert.equal(res.body.toString(), body, `${proto} ${target}`);
    }
  }
});

test('a capture that could leave the data directory answers 404', async (t) => {
  const engine = await start(t, { config: TEMPLATES, files: TEMPLATE_FILES });
  const targets = [
    '/files/../../secret.txt',
    '/files/%2e%2e/%2e%2e/secret.txt',
    '/files/..%2F..%2Fsecret.txt',
    '/files/sub/../../../secret.txt',
    '/files/.hidden',
    '/files/%2Ehidden',
    '/files/a.txt%00.json',
    '/files//etc/passwd',
    '/users/..',
    '/users/%2E%2E',
    '/users/a%2Fb',
    '/users/%00',
    '/users/.42',
  ];
  for (const target of targets) {
    const res = await rawExchange(engine.port, `GET ${target} HTTP/1.1\r\nHost: x\r\n\r\n`);
    assert.equal(res.statusLine, 'HTTP/1.1 404 Not Found', target);
    assert.equal(res.body.length, 0, target);
  }
  const res = await curl(['--path-as-is', '-o', '/dev/null', '-w', '%{http_code}', engine.url('/files/../../secret.txt')]);
  assert.equal(res.stdout.toString(), '404');
});

const QUERIES = `
[url]
data_dir = "data"

[url.paths]
"search" = "all.json"

[url.query_patterns."search".q]
"=shoes" = "shoes.json"
"=red shoes" = "red.json"

[url.query_patterns."search"."size"]
"=42" = "big.json"

[url.paths_patterns."search".kind]
"=body" = "body.json"

[url.query_patterns."nowhere".q]
"=x" = "shoes.json"
`;

const QUERY_FILES = {
  'data/all.json': '"all"',
  'data/shoes.json': '"shoes"',
  'data/red.json': '"red"',
  'data/big.json': '"big"',
  'data/body.json': '"body"',
};

test('query patterns choose the file by a percent-decoded parameter; a body pattern wins', async (t) => {
  const engine = await start(t, { config: QUERIES, files: QUERY_FILES });
  const cases = [
    ['/search', '"all"'],
    ['/search?q=shoes', '"shoes"'],
    ['/search?x=1&q=shoes#frag', '"shoes"'],
    ['/search?q=red%20shoes', '"red"'],
    ['/search?q=red+shoes', '"red"'],
    ['/search?%71=shoes', '"shoes"'],
    ['/search?q=shoes&q=hats', '"shoes"'], // the first value counts
    ['/search?q=hats&q=shoes', '"all"'],
    ['/search?q=Shoes', '"all"'],
    ['/search?size=42', '"big"'],
    ['/search?q', '"all"'],
  ];
  for (const proto of PROTOCOLS) {
    for (const [target, body] of cases) {
      const res = await engine[proto]('GET', target);
      assert.equal(res.body.toString(), body, `${proto} ${target}`);
    }
    const both = await engine[proto]('POST', '/search?q=shoes', { body: '{"kind":"body"}' });
    assert.equal(both.body.toString(), '"body"');
  }
  // Patterns of a path without a rule are never consulted.
  assert.equal((await engine.h1('GET', '/nowhere?q=x')).status, 404);
  assert.ok(engine.stdout.includes(' query case q = "red shoes"\n            => data/red.json'));
});

test('loader errors name the path and the key', async (t) => {
  const cases = [
    ['"a" = { GET = "x.json", code = 200 }', /\[paths\] a: the method `GET` and the rule key `code` cannot share a table of \/a/],
    ['"a" = { fault = "explode" }', /\[paths\] a: fault must be "reset", "close" or "partial", found "explode"/],
    ['"a" = { fault = "reset", fault_rate = 1.5 }', /\[paths\] a: fault_rate must be a number from 0.0 to 1.0, found 1.5/],
    ['"a" = { wait_jitter = -1 }', /\[paths\] a: wait_jitter must be 0 or more, found -1/],
    ['"a" = { wait_jitter = "x" }', /\[paths\] a: wait_jitter must be an integer, found "x"/],
    ['"a" = { GET = { wait_jitter = -5 } }', /\[paths\] a: GET: wait_jitter must be 0 or more, found -5/],
    ['"a" = { GET = { GET = "x.json" } }', /is invalid/],
    ['"a" = { GET = "missing.json" }', /`missing.json` is missing: /],
    ['"a/{id}" = "static.json"', /`static.json` is missing: /], // without a capture, checked at load
    ['"a" = { GET = { src = "x.json", text = "t" } }', /can't define src and text on path: \/a GET/],
    ['"a" = { queries = "q=1" }', /\[paths\] a: queries must be a table of queries and rules/],
    ['"a" = { queries = { "q=1" = { queries = { "x" = "x.json" } } } }', /\[paths\] a: \?q=1: queries cannot hold queries/],
    ['"a" = { queries = { "q=1" = "gone.json" } }', /`gone.json` is missing: /],
    ['"a" = { queries = { "q=1" = { src = "x.json", text = "t" } } }', /can't define src and text on path: \/a\?q=1/],
  ];
  for (const [rule, expected] of cases) {
    const result = await run(t, { config: `[url.paths]\n${rule}\n`, files: { 'x.json': '{}' } });
    assert.equal(result.started, false, rule);
    assert.match(result.stderr, expected, rule);
  }
  const query = await run(t, { config: '[url.paths]\n"s" = { text = "x" }\n[url.query_patterns.s.q]\n"x" = "a.json"\n' });
  assert.match(query.stderr, /query_patterns: must start with '='\. key = s\.q\.x/);
});

// Over HTTP/1.1: the wait is the same for both transports.
test('wait_jitter waits up to its bound more, and says how long', async (t) => {
  const engine = await start(t, {
    config: '[url.paths]\n"slow" = { text = "ok", wait_more = 20, wait_jitter = 150 }\n',
  });
  for (let i = 0; i < 6; i += 1) {
    const begin = performance.now();
    const res = await engine.h1('GET', '/slow');
    const elapsed = performance.now() - begin;
    assert.equal(res.body.toString(), 'ok');
    const ok = await engine.until(() => (engine.stdout.match(/waited \d+ ms/g) || []).length > i);
    assert.ok(ok, engine.stdout);
    const ms = Number([...engine.stdout.matchAll(/waited (\d+) ms/g)][i][1]);
    assert.ok(ms >= 20 && ms <= 170, `waited ${ms}`);
    assert.ok(elapsed >= ms - 1, `answered after ${elapsed} ms, said ${ms}`);
  }
  assert.match(engine.stdout, /wait_jitter on rule \/slow: waited \d+ ms \(wait_more 20 \+ jitter \d+ of 0\.\.150\)/);
});

const FAULTS = `
[url.paths]
"reset" = { text = "never", fault = "reset" }
"close" = { text = "never", fault = "close" }
"partial" = { text = "0123456789abcdefghij", fault = "partial" }
"never" = { text = "fine", fault = "reset", fault_rate = 0.0 }
"both" = { GET = { text = "fine" }, DELETE = { fault = "close" } }
`;

test('faults seen by curl over HTTP/1.1, each with its WARN record', async (t) => {
  const engine = await start(t, { config: FAULTS });
  const reset = await curl([engine.url('/reset')]);
  assert.equal(reset.code, 56, reset.stderr); // receiving failed: connection reset
  const closed = await curl([engine.url('/close')]);
  assert.equal(closed.code, 52, closed.stderr); // empty reply
  const partial = await curl([engine.url('/partial')]);
  assert.equal(partial.code, 18, partial.stderr); // transfer closed with bytes remaining
  assert.equal(partial.stdout.toString(), '0123456789');
  const never = await curl([engine.url('/never')]);
  assert.equal(never.code, 0);
  assert.equal(never.stdout.toString(), 'fine');
  const deleted = await curl(['-X', 'DELETE', engine.url('/both')]);
  assert.equal(deleted.code, 52);
  assert.equal((await curl([engine.url('/both')])).stdout.toString(), 'fine');
  for (const line of [
    'fault reset on rule /reset',
    'fault close on rule /close',
    'fault partial on rule /partial',
    'fault close on rule /both (DELETE)',
  ]) {
    assert.ok(await engine.until(() => engine.stdout.includes(line + '\n')), line);
  }
  assert.ok(!engine.stdout.includes('rule /never'));
  for (const line of [
    '[path] /partial => [200] (text) (fault partial)',
    '[path] /never => [200] (text) (fault reset, rate 0)',
    '[path] /both DELETE => [200] (fault close)',
  ]) {
    assert.ok(engine.stdout.includes(line + '\n'), line);
  }
  // The engine goes on serving after every fault.
  assert.equal((await engine.h1('GET', '/never')).status, 200);
});

// One HTTP/2 session: `before` is answered, then the faulty request; what each stream saw.
function h2Fault(port, target) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`http://127.0.0.1:${port}`);
    const timer = setTimeout(() => reject(new Error('no end within the time-out')), REQUEST_TIMEOUT_MS);
    const seen = { goaway: null, data: '', headers: null };
    session.on('error', () => {});
    session.on('goaway', (code, lastStreamId) => {
      seen.goaway = { code, lastStreamId };
    });
    const first = session.request({ ':path': '/never' });
    let firstBody = '';
    first.on('data', (chunk) => (firstBody += chunk));
    first.on('end', () => {
      seen.first = firstBody;
      const stream = session.request({ ':path': target });
      stream.on('response', (headers) => (seen.headers = headers));
      stream.on('data', (chunk) => (seen.data += chunk));
      stream.on('error', () => {});
      stream.on('close', () => {
        seen.rstCode = stream.rstCode;
        clearTimeout(timer);
        setImmediate(() => {
          seen.sessionClosed = session.closed || session.destroyed;
          session.destroy();
          resolve(seen);
        });
      });
      stream.end();
    });
    first.end();
  });
}

test('faults over HTTP/2: a reset stream, a GOAWAY, half a body', async (t) => {
  const engine = await start(t, { config: FAULTS });
  const reset = await h2Fault(engine.port, '/reset');
  assert.equal(reset.first, 'fine');
  assert.equal(reset.rstCode, http2.constants.NGHTTP2_INTERNAL_ERROR);
  assert.equal(reset.goaway, null, 'the connection lives on');

  const closed = await h2Fault(engine.port, '/close');
  assert.equal(closed.first, 'fine');
  assert.equal(closed.headers, null);
  assert.deepEqual(closed.goaway, { code: 0, lastStreamId: 1 });

  const partial = await h2Fault(engine.port, '/partial');
  assert.equal(partial.headers[':status'], 200);
  assert.equal(partial.data, '0123456789');
  assert.equal(partial.rstCode, http2.constants.NGHTTP2_INTERNAL_ERROR);
  assert.equal(partial.goaway?.lastStreamId, 3);

  const res = await engine.h2('GET', '/never');
  assert.equal(res.body.toString(), 'fine');
});

test('queries answer exact queries; exact_paths keys are never templates; M-SEARCH is a method', async (t) => {
  const engine = await start(t, {
    config: `
[url.paths]
"search" = { text = "all", queries = { "q=shoes" = "shoes.json", "q=boots&n=2" = { code = 404, text = "no boots" } } }
"users/{uid}" = { text = "template {uid}" }
"ssdp" = { M-SEARCH = { text = "found" }, GET = { text = "get", queries = { "x=1" = { code = 201 } } } }

[url.exact_paths]
"/files/{name}/*" = { text = "literal" }
"/users/{id}" = { GET = { text = "exact {id}" } }
`,
    files: { 'shoes.json': '{"shoes": 2}' },
  });
  for (const [method, target, status, body] of [
    ['GET', '/search?q=shoes', 200, '{"shoes":2}'],
    ['GET', '/search?q=boots&n=2', 404, 'no boots'],
    ['GET', '/search?n=2&q=boots', 200, 'all'], // exact: another order is another query
    ['GET', '/search?q=shoes#frag', 200, '{"shoes":2}'],
    ['GET', '/search', 200, 'all'],
    ['GET', '/files/{name}/*', 200, 'literal'],
    ['GET', '/files/a/b', 404, ''],
    ['GET', '/users/{id}', 200, 'exact {id}'],
    ['GET', '/users/7', 200, 'template 7'],
    ['M-SEARCH', '/ssdp', 200, 'found'],
    ['GET', '/ssdp?x=1', 201, ''],
  ]) {
    const res = await rawExchange(engine.port, `${method} ${target} HTTP/1.1\r\nhost: x\r\n\r\n`);
    assert.equal(res.statusLine.split(' ')[1], String(status), `${method} ${target}`);
    assert.equal(res.body.toString(), body, `${method} ${target}`);
  }
  assert.match(engine.stdout, /\[path\] \/search\?q=shoes => \[200\] shoes\.json/);
  assert.match(engine.stdout, /\[path\] \/ssdp\?x=1 GET => \[201\]/);
});
