// The listener: binding, the greeting address, both protocols on one port, keep-alive, bad
// bytes on a connection, and the process ending on signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import http2 from 'node:http2';
import {
  start,
  run,
  freePort,
  h1,
  h2,
  h2many,
  curl,
  RawClient,
  rawExchange,
  parseH1Responses,
  record,
  TIMED_OUT,
} from './lib.mjs';

const RULES = `
[url.raw_paths]
"/x" = { text = "x" }
"/y" = { text = "yy" }
"/none" = { code = 204, text = "dropped" }
"/same" = { code = 304 }
"/info" = { code = 100 }
`;

const withAddress = (address) => `[listener]\nip_address = "${address}"\n${RULES}`;

test('a port in use fails the start before any greeting', async (t) => {
  const blocker = net.createServer();
  const port = await new Promise((resolve) => {
    blocker.listen(0, '127.0.0.1', () => resolve(blocker.address().port));
  });
  t.after(() => blocker.close());
  const result = await run(t, { config: RULES, port });
  const where = result.engine.describe();
  assert.equal(result.started, false, where);
  assert.equal(result.code, 1, where);
  assert.ok(result.firstErrLine.startsWith('tcp listener failed to bind address: '), where);
  assert.ok(result.firstErrLine.length > 'tcp listener failed to bind address: '.length, where);
  assert.doesNotMatch(result.stdout, /Greetings/, where);
});

test('an address that is not local fails the start', async (t) => {
  const result = await run(t, { config: withAddress('10.255.255.1') });
  assert.equal(result.code, 1, result.engine.describe());
  assert.ok(result.firstErrLine.startsWith('tcp listener failed to bind address: '), result.engine.describe());
});

test('an address that is not an address fails the start', async (t) => {
  const result = await run(t, { config: withAddress('not an address!') });
  assert.equal(result.started, false, result.engine.describe());
  assert.equal(result.code, 1, result.engine.describe());
  assert.ok(
    result.firstErrLine.startsWith('invalid listend address or port') ||
      result.firstErrLine === 'failed to resolve address',
    result.engine.describe(),
  );
});

// The resolver would take an empty host for the loopback address and listen on [::1].
test('an empty address fails the start instead of listening somewhere', async (t) => {
  for (const address of ['', '[]']) {
    const result = await run(t, { config: withAddress(address) });
    assert.equal(result.started, false, result.engine.describe());
    assert.equal(result.code, 1, result.engine.describe());
    assert.match(result.firstErrLine, /^invalid listend address or port: /, result.engine.describe());
  }
});

test('a host name binds its resolved address, shown in the greeting', async (t) => {
  const engine = await start(t, { config: withAddress('localhost') });
  // /etc/hosts here maps localhost to 127.0.0.1 only
  assert.equal(engine.greetingUrl(), `http://127.0.0.1:${engine.port}`);
  assert.equal((await engine.h1('GET', '/x')).body.toString(), 'x');
});

test('an IPv6 listener is shown in brackets and serves both protocols', async (t) => {
  const engine = await start(t, { config: withAddress('::1') });
  assert.equal(engine.greetingUrl(), `http://[::1]:${engine.port}`);
  assert.equal((await h1(engine.port, 'GET', '/x', { host: '::1' })).body.toString(), 'x');
  assert.equal((await h2(engine.port, 'GET', '/y', { host: '::1' })).body.toString(), 'yy');
  const viaCurl = await curl(['--http2-prior-knowledge', `http://[::1]:${engine.port}/x`]);
  assert.equal(viaCurl.stdout.toString(), 'x', viaCurl.stderr);
});

test('HTTP/1.1 and HTTP/2 with prior knowledge on the same port', async (t) => {
  const engine = await start(t, { config: RULES });
  const results = await Promise.all([
    engine.h1('GET', '/x'),
    engine.h2('GET', '/y'),
    curl([engine.url('/x')]),
    curl(['--http2-prior-knowledge', engine.url('/y')]),
    curl(['--http2-prior-knowledge', '-w', '%{http_version}', '-o', '/dev/null', engine.url('/y')]),
    curl(['--http1.1', '-w', '%{http_version}', '-o', '/dev/null', engine.url('/y')]),
  ]);
  assert.deepEqual(
    results.map((r) => (r.body ?? r.stdout).toString()),
    ['x', 'yy', 'x', 'yy', '2', '1.1'],
  );
  // many streams on one HTTP/2 connection
  const answers = await h2many(
    engine.port,
    Array.from({ length: 20 }, (_, i) => ({ target: i % 2 ? '/x' : '/y' })),
  );
  assert.deepEqual(
    answers.map((a) => a.body.toString()),
    Array.from({ length: 20 }, (_, i) => (i % 2 ? 'x' : 'yy')),
  );
  await engine.waitRecords(26);
  assert.doesNotMatch(engine.afterGreeting(), /error serving connection/, engine.describe());
});

test('HTTP/1.1 keeps the connection for further requests', async (t) => {
  const engine = await start(t, { config: RULES });
  const client = await engine.raw();
  t.after(() => client.destroy());
  const get = (target) => `GET ${target} HTTP/1.1\r\nHost: a\r\n\r\n`;
  await client.write(get('/x'));
  assert.ok(await client.until((d) => parseH1Responses(d).responses.length === 1), 'first answer');
  await client.write(get('/y'));
  assert.ok(await client.until((d) => parseH1Responses(d).responses.length === 2), 'second answer');
  // pipelined: two requests in one write
  await client.write(get('/missing') + get('/x'));
  assert.ok(await client.until((d) => parseH1Responses(d).responses.length === 4), 'pipelined answers');
  const { responses, rest } = parseH1Responses(client.data);
  assert.deepEqual(
    responses.map((r) => [r.statusLine, r.body.toString()]),
    [
      ['HTTP/1.1 200 OK', 'x'],
      ['HTTP/1.1 200 OK', 'yy'],
      ['HTTP/1.1 404 Not Found', ''],
      ['HTTP/1.1 200 OK', 'x'],
    ],
  );
  assert.equal(rest.length, 0);
  assert.equal(client.closed, false, 'the connection stays open');
  await engine.expectLog(['/x', '/y', '/missing', '/x'].map((p) => `${record(p)}\n`).join(''));
});

test('short requests and requests in pieces are answered', async (t) => {
  const engine = await start(t, { config: RULES });
  // shorter than the HTTP/2 preface
  const short = await rawExchange(engine.port, 'GET /x HTTP/1.0\r\n\r\n');
  assert.match(short.statusLine, /^HTTP\/1\.[01] 200 OK$/);
  assert.equal(short.body.toString(), 'x');

  // bytes that start like the preface, then turn into HTTP/1.1, sent in pieces
  for (const pieces of [
    ['P', 'OST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n', '{}'],
    ['PRI', ' /x HTTP/1.1\r\nHost: a\r\n\r\n'],
    ['G', 'E', 'T /y HTTP/1.1\r', '\nHost: a\r\n\r\n'],
  ]) {
    const client = await engine.raw();
    for (const piece of pieces) {
      await client.write(piece);
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    const ok = await client.until((d) => parseH1Responses(d).responses.length === 1);
    client.destroy();
    assert.ok(ok, `answer to ${JSON.stringify(pieces.join(''))}: ${client.data.toString()}`);
  }
});

test('configured time-outs end stalled requests and idle connections', async (t) => {
  const engine = await start(t, {
    config: `[listener]\ntimeouts = { header = 1, idle = 1 }\n${RULES}`,
  });
  const stalled = await engine.raw();
  await stalled.write('GET /x HTTP/1.1\r\nHost: a\r\n');
  assert.ok(await stalled.waitClosed(), 'a head that stops coming is closed');
  assert.match(stalled.data.toString(), /^HTTP\/1\.1 408 Request Timeout\r\naccess-control-allow-origin: \*\r\n/);
  stalled.destroy();
  const logged = await engine.until(() =>
    engine.afterGreeting().includes('error serving connection: no complete request head within 1 s\n'),
  );
  assert.ok(logged, engine.describe());

  const kept = await engine.raw();
  await kept.write('GET /x HTTP/1.1\r\nHost: a\r\n\r\n');
  assert.ok(await kept.waitClosed(), 'an idle keep-alive connection is closed');
  assert.equal(parseH1Responses(kept.data).responses.length, 1);
  kept.destroy();
});

test('bytes that are not HTTP close that connection only', async (t) => {
  const engine = await start(t, { config: RULES });
  const cases = [
    Buffer.from('\x00\x01\x02 not http at all\r\n\r\n'),
    Buffer.from('GET /x HTTP/9.9 junk\r\n\r\n'),
    Buffer.from('GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n'),
    // the preface followed by something that is no HTTP/2 frame
    Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\ngarbage-that-is-not-a-frame-at-all'),
  ];
  let errors = 0;
  for (const bytes of cases) {
    const client = await engine.raw();
    await client.write(bytes);
    const closed = await client.waitClosed();
    client.destroy();
    assert.ok(closed, `connection closed after ${JSON.stringify(bytes.toString('latin1'))}`);
    errors++;
    const logged = await engine.until(
      () => (engine.afterGreeting().match(/^error serving connection: .+$/gm) || []).length >= errors,
    );
    assert.ok(logged, `error line for ${JSON.stringify(bytes.toString('latin1'))}\n${engine.describe()}`);
    // other clients are served as before
    assert.equal((await engine.h1('GET', '/x')).body.toString(), 'x');
    assert.equal((await engine.h2('GET', '/y')).body.toString(), 'yy');
  }
  // nothing but the error lines and the request records
  for (const line of engine.afterGreeting().split('\n').filter(Boolean)) {
    assert.match(line, /^(error serving connection: .+|<- \/[xy] \(request got at \d\d:\d\d:\d\d UTC\))$/);
  }
});

test('SIGTERM and SIGINT end the process with exit code 0', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await t.test(signal, async (t) => {
      const engine = await start(t, { config: RULES });
      // an open idle connection does not hold the exit up
      const idle = await engine.raw();
      t.after(() => idle.destroy());
      await engine.h1('GET', '/x');
      const exit = await engine.stop(signal);
      assert.deepEqual(exit, { code: 0, signal: null }, engine.describe());
      const port = engine.port;
      // the port is free again
      const again = await start(t, { config: RULES, port });
      assert.equal((await again.h1('GET', '/x')).status, 200);
    });
  }
});

test('records of answered requests are all written before the exit', async (t) => {
  const engine = await start(t, { config: RULES });
  const count = 50;
  for (let i = 0; i < count; i++) await engine.h1('GET', '/x');
  assert.deepEqual(await engine.stop('SIGTERM'), { code: 0, signal: null });
  assert.equal(engine.afterGreeting().match(/^<- \/x /gm)?.length, count, engine.describe());
});

test('the -p port replaces the configured one', async (t) => {
  const configured = await freePort();
  const engine = await start(t, { config: `[listener]\nport = ${configured}\n${RULES}` });
  assert.notEqual(engine.port, configured);
  assert.equal(engine.greetingUrl(), `http://127.0.0.1:${engine.port}`);
  await assert.rejects(h1(configured, 'GET', '/x'));
});

test('a waiting request holds up neither other streams nor other connections', async (t) => {
  const engine = await start(t, {
    config: '[url.raw_paths]\n"/slow" = { text = "slow", wait_more = 1500 }\n"/fast" = { text = "fast" }\n',
  });
  const order = [];
  const track = (name, promise) => promise.then((res) => order.push(`${name} ${res.body}`));
  const session = http2.connect(`http://127.0.0.1:${engine.port}`);
  t.after(() => session.destroy());
  const stream = (target) =>
    new Promise((resolve, reject) => {
      const req = session.request({ ':path': target });
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve({ body: Buffer.concat(chunks).toString() }));
      req.on('error', reject);
      req.end();
    });
  const slowH2 = track('h2', stream('/slow'));
  const slowH1 = track('h1', engine.h1('GET', '/slow'));
  // the slow requests are logged before their delay
  await engine.waitRecords(2);
  await Promise.all([track('h2', stream('/fast')), track('h1', engine.h1('GET', '/fast'))]);
  assert.deepEqual(order.slice(0, 2).sort(), ['h1 fast', 'h2 fast']);
  await Promise.all([slowH2, slowH1]);
  assert.deepEqual(order.slice(2).sort(), ['h1 slow', 'h2 slow']);
});

test('HTTP/1.1 HEAD and Connection: close keep the framing right', async (t) => {
  const engine = await start(t, { config: RULES });
  const client = await engine.raw();
  t.after(() => client.destroy());
  await client.write('HEAD /y HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n');
  // the HEAD answer announces the length but carries no body
  const complete = (d) => d.toString().includes('\r\n\r\nyy');
  assert.ok(await client.until(complete), client.data.toString());
  const text = client.data.toString();
  assert.equal(text.match(/HTTP\/1\.1 200 OK\r\n/g).length, 2, text);
  assert.ok(text.endsWith('\r\n\r\nyy'), text);
  assert.equal(text.indexOf('yy'), text.lastIndexOf('yy'), text);

  // statuses without a body never send one, so the next answer is read correctly
  client.data = Buffer.alloc(0);
  const get = (target) => `GET ${target} HTTP/1.1\r\nHost: a\r\n\r\n`;
  await client.write(get('/none') + get('/same') + get('/y'));
  assert.ok(await client.until(complete), client.data.toString());
  const statuses = client.data.toString().match(/^HTTP\/1\.1 \d+/gm);
  assert.deepEqual(statuses, ['HTTP/1.1 204', 'HTTP/1.1 304', 'HTTP/1.1 200']);
  assert.ok(!client.data.toString().includes('dropped'), client.data.toString());

  await client.write('GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n');
  assert.ok(await client.waitClosed(), 'the engine closes after Connection: close');
  assert.ok(client.data.toString().endsWith('\r\n\r\nx'), client.data.toString());
});

test('an informational status code is answered 500, never left hanging', async (t) => {
  // A 1xx cannot end an exchange, so the rule's answer is an error that says why.
  const engine = await start(t, { config: RULES });
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('GET', '/info');
    assert.equal(res.status, 500);
    assert.match(res.body.toString(), /^path \/info: code 1\d\d is informational and cannot answer a request$/);
  }
  assert.equal((await engine.h1('GET', '/x')).body.toString(), 'x');
});

test('listener.max_body sets the largest request body; the 413 names the limit and the key', async (t) => {
  // A JSON string body of `n` bytes.
  const body = (n) => `"${'a'.repeat(n - 2)}"`;
  const refusal = (limit) => `request body larger than ${limit} bytes (listener.max_body)`;
  const small = await start(t, { config: `[listener]\nmax_body = 1000\n${RULES}` });
  const large = await start(t, { config: `[listener]\nmax_body = 3145728\n${RULES}` });
  const plain = await start(t, { config: RULES });
  const cases = [
    [small, 1000, 200],
    [small, 1001, 413, refusal(1000)],
    [large, 2 * 1048576, 200],
    [large, 3145729, 413, refusal(3145728)],
    [plain, 1048576, 200],
    [plain, 1048577, 413, refusal(1048576)],
  ];
  for (const [engine, size, status, text] of cases) {
    for (const send of [h1, h2]) {
      const res = await send(engine.port, 'POST', '/x', { body: body(size) });
      const what = `${send.name} ${size} bytes`;
      assert.equal(res.status, status, what);
      if (text !== undefined) {
        assert.equal(res.body.toString(), text, what);
        assert.ok(res.headers.some(([name, value]) => name === 'content-type' && value.startsWith('text/plain')), what);
      }
    }
  }
  // Chunked, without a length to refuse at once.
  const chunked = await rawExchange(small.port,
    `POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n${body(1001)}\r\n0\r\n\r\n`);
  assert.match(chunked.statusLine, /^HTTP\/1\.1 413 /);
  assert.equal(chunked.body.toString(), refusal(1000));
});
