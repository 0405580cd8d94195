// Clients that break off: resets in the middle of a request body, partial HTTP/2 frames, answers
// left unread, and a thousand idle connections. Every time the engine goes on serving the others
// and, once the clients are gone, holds no more descriptors than before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start } from '../e2e/lib.mjs';
import {
  DATA,
  END_HEADERS,
  END_STREAM,
  H2_START,
  HEADERS,
  PREFACE,
  expectFdsAtMost,
  fdCount,
  frame,
  inheritedFdLimit,
  openSockets,
  requestHeaders,
  sendAndLeave,
  sleep,
  waitFor,
} from './support.mjs';

const CONFIG = `
[general]
dyn_data_dir = "dyn"
[url.raw_paths]
"/echo" = { text = "ok" }
"/slow" = { text = "late", wait_more = 20000 }
`;
const BIG = 'x'.repeat(300 * 1024);
const FILES = { 'dyn/big.txt': BIG, 'dyn/small.json': '{"b": 1, "a": 2}' };

// Both protocols still answer, and answer right.
async function expectServing(engine, what) {
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('GET', '/echo');
    assert.equal(res.status, 200, `${what}: ${proto}`);
    assert.equal(res.body.toString(), 'ok', `${what}: ${proto}`);
  }
  const big = await engine.h2('GET', '/big.txt');
  assert.equal(big.body.length, BIG.length, `${what}: a large answer over HTTP/2`);
}

async function startWarm(t) {
  const engine = await start(t, { config: CONFIG, files: FILES });
  await expectServing(engine, 'before');
  await sleep(100);
  return { engine, baseline: fdCount(engine) };
}

test('clients that leave in the middle of a request body', async (t) => {
  const { engine, baseline } = await startWarm(t);
  const h1Head =
    'POST /echo HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n' +
    'Content-Length: 100000\r\n\r\n';
  const h1Bytes = Buffer.from(h1Head + '{"a":"' + 'y'.repeat(5000));
  const h2Bytes = Buffer.concat([
    H2_START,
    frame(HEADERS, END_HEADERS, 1, requestHeaders('POST', '/echo', [['content-length', '100000']])),
    frame(DATA, 0, 1, Buffer.from('{"a":"' + 'y'.repeat(5000))),
  ]);
  const sockets = await openSockets(engine.port, 40);
  await Promise.all(
    sockets.map((socket, i) =>
      sendAndLeave(socket, i % 2 ? h1Bytes : h2Bytes, i % 4 < 2 ? 'rst' : 'fin'),
    ),
  );
  await expectServing(engine, 'after 40 broken uploads');
  await expectFdsAtMost(engine, baseline, 'after 40 broken uploads');
  assert.ok(engine.running, engine.describe());
  assert.ok(
    await engine.until(() => engine.stdout.includes('failed to collect request incoming body: ')),
    `the lost bodies are reported\n${engine.describe()}`,
  );
});

// Their requests' waits end with them: the connection and its descriptor go at once, not when
// the wait would have ended; the request record stays.
test('clients that leave while their answers wait', async (t) => {
  const { engine, baseline } = await startWarm(t);
  const request = frame(HEADERS, END_HEADERS | END_STREAM, 1, requestHeaders('GET', '/slow'));
  const RST_STREAM = 3;
  const cases = [
    ['leaves', Buffer.concat([H2_START, request])],
    ['resets the stream', Buffer.concat([H2_START, request])],
    ['leaves', Buffer.from('GET /slow HTTP/1.1\r\nHost: a\r\n\r\n'.repeat(100))],
  ];
  for (const [what, bytes] of cases) {
    const [socket] = await openSockets(engine.port, 1);
    socket.resume();
    await new Promise((resolve) => socket.write(bytes, resolve));
    await sleep(200);
    if (what === 'leaves') {
      socket.destroy();
    } else {
      socket.write(frame(RST_STREAM, 0, 1, Buffer.from([0, 0, 0, 8])));
      await sleep(200);
      await expectServing(engine, `after a client ${what}`);
      socket.destroy();
    }
    await expectFdsAtMost(engine, baseline, `a client that ${what}`, 3000);
  }
  const records = engine.afterGreeting().match(/^<- \/slow \(request got at /gm) || [];
  // One for each client: the 99 HTTP/1.1 requests left behind were never read as requests.
  assert.equal(records.length, cases.length, engine.describe());
});

test('a partial HTTP/2 frame, then the client is gone', async (t) => {
  const { engine, baseline } = await startWarm(t);
  const headers = frame(HEADERS, END_HEADERS, 1, requestHeaders('POST', '/echo'));
  const cuts = [
    PREFACE.subarray(0, 10), // a preface cut short
    Buffer.concat([PREFACE, frame(4, 0, 0).subarray(0, 5)]), // half a frame header
    Buffer.concat([H2_START, headers.subarray(0, 20)]), // half a HEADERS frame
    Buffer.concat([H2_START, headers, frame(DATA, END_STREAM, 1, Buffer.from('{}')).subarray(0, 10)]),
  ];
  for (const how of ['fin', 'rst']) {
    const sockets = await openSockets(engine.port, cuts.length);
    await Promise.all(sockets.map((socket, i) => sendAndLeave(socket, cuts[i], how)));
  }
  await expectServing(engine, 'after partial frames');
  await expectFdsAtMost(engine, baseline, 'after partial frames');
  const errors = engine.afterGreeting().match(/error serving connection: [^\n]*/g) || [];
  assert.ok(errors.length >= cuts.length, `each cut is logged\n${engine.describe()}`);
  assert.ok(
    errors.some((line) => line.includes('in the middle of an HTTP/2 frame')),
    `a frame cut in two is named\n${errors.join('\n')}`,
  );
});

test('a body that is JSON only up to a NUL byte is refused', async (t) => {
  const { engine } = await startWarm(t);
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('POST', '/echo', { body: Buffer.from('{"a":1}\0{"b":2}') });
    assert.equal(res.status, 400, `${proto}\n${engine.describe()}`);
    assert.match(res.body.toString(), /^failed to get json value from request body: /, proto);
  }
  await expectServing(engine, 'after the refused bodies');
});

// An answer larger than the HTTP/2 window waits for the client to read; a client that leaves
// instead must not leave the connection waiting for good.
test('HTTP/2 clients that leave before reading a large answer', async (t) => {
  const { engine, baseline } = await startWarm(t);
  const request = Buffer.concat([
    H2_START,
    frame(HEADERS, END_HEADERS | END_STREAM, 1, requestHeaders('GET', '/big.txt')),
  ]);
  for (const how of ['fin', 'rst']) {
    const sockets = await openSockets(engine.port, 5);
    await Promise.all(
      sockets.map(async (socket) => {
        let received = 0;
        socket.on('data', (chunk) => (received += chunk.length));
        await sendAndLeave(socket, request, how);
        return received;
      }),
    );
    await expectServing(engine, `after clients left (${how})`);
    await expectFdsAtMost(engine, baseline, `5 clients left a large answer unread (${how})`);
  }
});

test('a thousand idle connections while other clients are served', async (t) => {
  const needed = 2300; // the idle ones, twice (both ends live here), and room for the rest
  const limit = inheritedFdLimit();
  if (limit < needed) {
    t.skip(`needs ${needed} descriptors per process, the limit here is ${limit} (ulimit -n)`);
    return;
  }
  const { engine, baseline } = await startWarm(t);
  const idle = await openSockets(engine.port, 1000);
  t.after(() => idle.forEach((socket) => socket.destroy()));
  // Some say nothing, some stop inside an HTTP/1.1 head, some open HTTP/2 and wait.
  idle.forEach((socket, i) => {
    socket.resume();
    if (i % 3 === 1) socket.write('GET /echo HTTP/1.1\r\nHost: a\r\nX-Slow: ');
    if (i % 3 === 2) socket.write(H2_START);
  });
  const accepted = await waitFor(() => fdCount(engine) >= baseline + 1000);
  assert.ok(accepted, `the engine holds the idle connections (${fdCount(engine)} descriptors)`);

  const answers = await Promise.all(
    Array.from({ length: 40 }, (_, i) => engine[i % 2 ? 'h1' : 'h2']('GET', '/small.json')),
  );
  for (const res of answers) {
    assert.equal(res.status, 200);
    assert.equal(res.body.toString(), '{"a":2,"b":1}');
  }
  await expectServing(engine, 'with 1000 idle connections');
  assert.ok(idle.every((socket) => !socket.destroyed), 'the idle connections stay open');

  idle.forEach((socket) => socket.destroy());
  await expectFdsAtMost(engine, baseline, 'after the idle connections closed');
  assert.doesNotMatch(engine.stdout, /failed to accept/, engine.describe());
});
