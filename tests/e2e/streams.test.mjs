// Streams with real clients: server-sent events over curl -N, Node's HTTP/1.1 and HTTP/2
// clients; throttled bodies; WebSockets with Python's websockets package and raw frames; pushes
// from the admin endpoint to many clients; reloads and clients that leave. Timings are measured
// and reported; only generous bounds are asserted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { start, curl, h1, h2, REQUEST_TIMEOUT_MS } from './lib.mjs';

const PYTHON = '/usr/bin/python3';
const WS_CLIENT = fileURLToPath(new URL('./websocket_client.py', import.meta.url));
const hasWebsockets = spawnSync(PYTHON, ['-c', 'import websockets'], { stdio: 'ignore' }).status === 0;
const NO_WEBSOCKETS = hasWebsockets ? false : 'python3-websockets is not installed (scripts/setup installs it)';

const TICKS = [
  { data: { n: 1 }, id: '1', after_ms: 0 },
  { data: 'two\nlines', event: 'tick', id: '2', after_ms: 60 },
  { data: { n: 3 }, id: '3', after_ms: 60 },
].map((e) => JSON.stringify(e)).join('\n') + '\n';

const FILES = {
  'ticks.jsonl': TICKS,
  'hello.json': '{"hello":"world"}',
  'subscribed.json': '{"subscribed":true}',
  'big.txt': 'x'.repeat(50000),
};

const CONFIG = `
[general]
admin_path = "/__admin"

[url.headers]
tag = { key = "X-Stream", value = "ticks" }

[url.paths]
"events" = { events = "ticks.jsonl", repeat = 2, retry = 2000, headers = ["tag"] }
"chat" = { events = [ { data = { delta = "Hel" }, after_ms = 0 }, { data = { delta = "lo" }, after_ms = 40 }, { data = "[DONE]", after_ms = 40 } ] }
"live" = { events = [], keep_open = true }
"drop" = { events = "ticks.jsonl", drop_after = 2 }
"slow" = { src = "big.txt", throttle = { bytes = 10000, every_ms = 50 } }
"ws" = { websocket = { on_open = ["hello.json"], replies = [ { match = "ping", send = "pong" }, { match_json = { type = "subscribe", "user.id" = 7 }, send_file = "subscribed.json" } ] } }
"echo" = { websocket = { echo = true, close_after = 3 } }
`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls a condition on anything but the engine's output (engine.until wakes on that alone).
async function waitFor(predicate, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) {
    if (predicate()) return true;
  }
  return predicate();
}

// The events of a text/event-stream body, each as its fields.
function parseEvents(text) {
  return text
    .split('\n\n')
    .filter((block) => block.length > 0)
    .map((block) => {
      const event = {};
      for (const line of block.split('\n')) {
        const colon = line.indexOf(': ');
        const [name, value] = colon < 0 ? [line, ''] : [line.slice(0, colon), line.slice(colon + 2)];
        event[name] = event[name] === undefined ? value : `${event[name]}\n${value}`;
      }
      return event;
    });
}

// An SSE request over HTTP/1.1 that records when each piece came. Ends with the stream, or when
// `until(text)` holds (the client then leaves).
function sseH1(port, target, { headers = {}, until } = {}) {
  return new Promise((resolve, reject) => {
    const began = performance.now();
    const req = http.get({ host: '127.0.0.1', port, path: target, headers, agent: false });
    const timer = setTimeout(() => req.destroy(new Error(`no end of ${target} within ${REQUEST_TIMEOUT_MS} ms`)), REQUEST_TIMEOUT_MS);
    req.on('response', (res) => {
      let text = '';
      const arrivals = [];
      let ended = false;
      const done = (error) => {
        if (ended) return;
        ended = true;
        clearTimeout(timer);
        resolve({ status: res.statusCode, headers: res.headers, text, arrivals, error, ms: performance.now() - began });
      };
      res.on('data', (chunk) => {
        text += chunk;
        arrivals.push({ at: performance.now() - began, text: chunk.toString() });
        if (until && until(text)) {
          req.destroy();
          done();
        }
      });
      res.on('end', () => done());
      res.on('error', (error) => done(error));
      res.on('aborted', () => done(new Error('aborted')));
      req.on('error', (error) => done(error));
    });
    req.once('error', (error) => {
      if (req.res) return; // the answer has begun: its end says how it went
      clearTimeout(timer);
      reject(error);
    });
  });
}

function sseH2(port, target) {
  return new Promise((resolve, reject) => {
    const began = performance.now();
    const session = http2.connect(`http://127.0.0.1:${port}`);
    const timer = setTimeout(() => {
      session.destroy();
      reject(new Error(`no end of ${target} within ${REQUEST_TIMEOUT_MS} ms`));
    }, REQUEST_TIMEOUT_MS);
    session.on('error', () => {});
    const stream = session.request({ ':path': target });
    let headers;
    let text = '';
    const arrivals = [];
    stream.on('response', (h) => {
      headers = h;
    });
    stream.on('data', (chunk) => {
      text += chunk;
      arrivals.push({ at: performance.now() - began, text: chunk.toString() });
    });
    const done = (error) => {
      clearTimeout(timer);
      session.close();
      resolve({ headers, text, arrivals, error, rstCode: stream.rstCode, ms: performance.now() - began });
    };
    stream.on('end', () => done());
    stream.on('error', (error) => done(error));
  });
}

// How late each event came against its schedule (after_ms summed from the first).
function lateness(arrivals, offsets) {
  const firsts = [];
  let seen = '';
  for (const { at, text } of arrivals) {
    for (const block of text.split('\n\n').slice(0, -1)) {
      if (block.startsWith('retry:')) continue;
      firsts.push(at);
    }
    seen += text;
  }
  return offsets.map((offset, i) => firsts[i] - firsts[0] - offset);
}

function pushTo(port, streamPath, body) {
  return h1(port, 'POST', `/__admin/push?path=${encodeURIComponent(streamPath)}`, {
    headers: { 'content-type': 'application/json' },
    body,
  });
}

function wsDialog(port, target, steps) {
  return new Promise((resolve, reject) => {
    const child = spawn(PYTHON, [WS_CLIENT, `ws://127.0.0.1:${port}${target}`, 'dialog', JSON.stringify(steps)]);
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`websocket client failed (${code}):\n${err}`));
      resolve(out.trim().split('\n').map((line) => JSON.parse(line)));
    });
  });
}

// A WebSocket by hand, for frames no well-behaved client sends.
async function rawWebSocket(port, target) {
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  const key = crypto.randomBytes(16).toString('base64');
  socket.write(
    `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let received = Buffer.alloc(0);
  const closed = new Promise((resolve) => socket.on('close', resolve));
  socket.on('data', (chunk) => (received = Buffer.concat([received, chunk])));
  socket.on('error', () => {});
  const until = async (predicate) => {
    for (let i = 0; i < 200 && !predicate(received); i++) await sleep(25);
    return received;
  };
  await until((b) => b.includes('\r\n\r\n'));
  const head = received.subarray(0, received.indexOf('\r\n\r\n') + 4).toString();
  received = received.subarray(head.length);
  return { socket, head, key, closed, until, frames: () => received };
}

// A masked client frame; `length` may claim more than the payload holds.
function frame(opcode, payload, { length = payload.length, mask = true } = {}) {
  const header = [0x80 | opcode];
  const maskBit = mask ? 0x80 : 0;
  if (length < 126) header.push(maskBit | length);
  else if (length < 65536) header.push(maskBit | 126, length >> 8, length & 255);
  else {
    header.push(maskBit | 127);
    const big = Buffer.alloc(8);
    big.writeBigUInt64BE(BigInt(length));
    header.push(...big);
  }
  const key = Buffer.from([1, 2, 3, 4]);
  const body = Buffer.from(payload);
  if (mask) for (let i = 0; i < body.length; i++) body[i] ^= key[i % 4];
  return Buffer.concat([Buffer.from(header), mask ? key : Buffer.alloc(0), body]);
}

// The close code of the first close frame the server sent, if any.
function closeCode(bytes) {
  for (let at = 0; at + 2 <= bytes.length; ) {
    const opcode = bytes[at] & 15;
    let length = bytes[at + 1] & 127;
    let start = at + 2;
    if (length === 126) {
      length = bytes.readUInt16BE(at + 2);
      start += 2;
    } else if (length === 127) {
      length = Number(bytes.readBigUInt64BE(at + 2));
      start += 8;
    }
    if (opcode === 8) return length >= 2 ? bytes.readUInt16BE(start) : null;
    at = start + length;
  }
  return undefined;
}

test('server-sent events: format, retry, repeat, resume, and each event on its schedule', async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES });
  // The summary names each stream rule.
  for (const line of [
    '[path] /events => [200] {tag} (events ticks.jsonl, 3 events, repeat 2)',
    '[path] /chat => [200] (events inline, 3 events)',
    '[path] /live => [200] (events inline, 0 events, kept open)',
    '[path] /drop => [200] (events ticks.jsonl, 3 events, dropped after 2)',
    '[path] /slow => [200] big.txt (throttle 10000 bytes every 50 ms)',
    '[path] /ws => [200] (websocket, 2 replies)',
    '[path] /echo => [200] (websocket, 0 replies, echo, closes after 3)',
  ]) {
    assert.ok(engine.stdout.includes(`${line}\n`), `${line}\n${engine.stdout}`);
  }

  const viaCurl = await curl(['-sN', '-i', `http://127.0.0.1:${engine.port}/events`]);
  const [head, ...rest] = viaCurl.stdout.toString().split('\r\n\r\n');
  assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(head, /\r\nx-stream: ticks\r\ncontent-type: text\/event-stream\r\ncache-control: no-cache\r\ntransfer-encoding: chunked$/);
  assert.doesNotMatch(head, /content-length/);
  const events = parseEvents(rest.join('\r\n\r\n'));
  assert.deepEqual(events[0], { retry: '2000' });
  const play = [
    { id: '1', data: '{"n":1}' },
    { id: '2', event: 'tick', data: 'two\nlines' },
    { id: '3', data: '{"n":3}' },
  ];
  assert.deepEqual(events.slice(1), [...play, ...play]);

  // Resumed after id 2: the rest of the first play, then the second.
  const resumed = await sseH1(engine.port, '/events', { headers: { 'last-event-id': '2' } });
  assert.deepEqual(parseEvents(resumed.text).slice(1), [play[2], ...play]);

  // Over HTTP/2: DATA frames without a length, the same events.
  const over2 = await sseH2(engine.port, '/chat');
  assert.equal(over2.headers[':status'], 200);
  assert.equal(over2.headers['content-type'], 'text/event-stream');
  assert.equal(over2.headers['content-length'], undefined);
  assert.deepEqual(parseEvents(over2.text), [
    { data: '{"delta":"Hel"}' },
    { data: '{"delta":"lo"}' },
    { data: '[DONE]' },
  ]);

  // Timing: each event against its schedule, over both protocols.
  const report = [];
  for (const [name, get] of [['HTTP/1.1', () => sseH1(engine.port, '/chat')], ['HTTP/2', () => sseH2(engine.port, '/chat')]]) {
    for (let round = 0; round < 5; round++) {
      const { arrivals } = await get();
      const late = lateness(arrivals, [0, 40, 80]);
      report.push(...late.slice(1));
      // Generous: a loaded CI machine may be slow, but never early and never seconds late.
      for (const ms of late.slice(1)) assert.ok(ms > -5 && ms < 1000, `${name}: event ${ms} ms off its schedule`);
    }
  }
  t.diagnostic(`event delay against schedule (ms): max ${Math.max(...report).toFixed(1)}, ` +
    `mean ${(report.reduce((a, b) => a + b, 0) / report.length).toFixed(1)} over ${report.length} events`);

  await engine.until(() => /stream GET \/chat ended after 3 events in \d+ ms/.test(engine.stdout), 5000);
  assert.match(engine.stdout, /stream GET \/events ended after 6 events in \d+ ms/);
});

test('drop_after cuts the stream: a reset over HTTP/1.1, RST_STREAM over HTTP/2', async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES });
  const cut1 = await sseH1(engine.port, '/drop');
  assert.ok(cut1.error, 'the HTTP/1.1 body must not end as whole');
  assert.deepEqual(parseEvents(cut1.text).map((e) => e.id), ['1', '2']);

  const cut2 = await sseH2(engine.port, '/drop');
  assert.equal(cut2.rstCode, http2.constants.NGHTTP2_INTERNAL_ERROR);
  assert.deepEqual(parseEvents(cut2.text).map((e) => e.id), ['1', '2']);
  await engine.until(() => (engine.stdout.match(/stream GET \/drop was cut after 2 events \(drop_after\)/g) || []).length === 2, 5000);
});

test('throttle: the body goes out in pieces at its pace, with its length', async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES });
  const one = await sseH1(engine.port, '/slow');
  assert.equal(one.headers['content-length'], '50000');
  assert.equal(one.text, 'x'.repeat(50000));
  // Five pieces, 50 ms apart: the last leaves 200 ms after the first.
  assert.ok(one.ms >= 180, `HTTP/1.1 took ${one.ms} ms`);
  const two = await sseH2(engine.port, '/slow');
  assert.equal(two.headers['content-length'], '50000');
  assert.equal(two.text.length, 50000);
  assert.ok(two.ms >= 180, `HTTP/2 took ${two.ms} ms`);
  t.diagnostic(`throttled 50000 bytes at 10000 per 50 ms: HTTP/1.1 ${one.ms.toFixed(0)} ms, HTTP/2 ${two.ms.toFixed(0)} ms`);
  // HEAD learns the length, without waiting.
  const head = await h1(engine.port, 'HEAD', '/slow');
  assert.equal(head.headers.find(([n]) => n === 'content-length')[1], '50000');
});

test('push reaches every SSE and WebSocket client of its path; a client that leaves is let go at once', async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES });
  // 20 clients over HTTP/1.1, 10 streams on one HTTP/2 connection.
  const h1clients = Array.from({ length: 20 }, () =>
    sseH1(engine.port, '/live', { until: (text) => text.includes('data: ') }),
  );
  const session = http2.connect(`http://127.0.0.1:${engine.port}`);
  t.after(() => session.destroy());
  const h2clients = Array.from({ length: 10 }, () =>
    new Promise((resolve) => {
      const stream = session.request({ ':path': '/live' });
      let text = '';
      stream.on('data', (c) => {
        text += c;
        if (text.includes('data: ')) resolve(text);
      });
      stream.on('error', () => resolve(text));
    }),
  );
  // GET tells how many clients a push would reach now.
  let count;
  for (let i = 0; i < 200; i++) {
    count = JSON.parse((await h1(engine.port, 'GET', '/__admin/push?path=/live')).body);
    if (count.clients === 30) break;
    await sleep(25);
  }
  assert.deepEqual(count, { path: '/live', clients: 30 });

  const answer = await pushTo(engine.port, '/live', '{ "step" : 1 }');
  assert.equal(answer.status, 200);
  assert.deepEqual(JSON.parse(answer.body), { path: '/live', clients: 30 });
  for (const text of [...(await Promise.all(h1clients)).map((r) => r.text), ...(await Promise.all(h2clients))]) {
    assert.deepEqual(parseEvents(text), [{ data: '{"step":1}' }]);
  }
  session.destroy();
  // Every client has gone: the streams end now, not at their next event.
  const gone = () => (engine.stdout.match(/stream GET \/live ended: the client left after 1 event/g) || []).length === 30;
  assert.ok(await engine.until(gone, 5000), engine.stdout);
  assert.deepEqual(JSON.parse((await pushTo(engine.port, '/live', '"x"')).body), { path: '/live', clients: 0 });

  // Refusals: no path, no body, another method.
  assert.equal((await h1(engine.port, 'POST', '/__admin/push')).status, 400);
  assert.equal((await h1(engine.port, 'POST', '/__admin/push?path=/live')).status, 400);
  assert.equal((await h1(engine.port, 'PUT', '/__admin/push?path=/live')).status, 405);

  if (hasWebsockets) {
    const child = spawn(PYTHON, [WS_CLIENT, `ws://127.0.0.1:${engine.port}/echo`, 'many', '25']);
    t.after(() => child.kill('SIGKILL'));
    let out = '';
    child.stdout.on('data', (c) => (out += c));
    assert.ok(await waitFor(() => out.includes('ready'), 15000), 'the WebSocket clients did not open');
    // Open for the client means subscribed: no wait before the push.
    const pushed = await pushTo(engine.port, '/echo', '{"to":"all"}');
    assert.deepEqual(JSON.parse(pushed.body), { path: '/echo', clients: 25 });
    assert.ok(await waitFor(() => /ready\n25\n/.test(out), 15000), out);
  }
});

test('a keep_open stream survives a reload with its old rule; the journal lists the stream', async (t) => {
  const config = (events) => `
[general]
admin_path = "/__admin"
[url.paths]
"feed" = { events = [ ${events} ], keep_open = true }
`;
  const engine = await start(t, {
    config: config('{ data = "old 1", after_ms = 0 }, { data = "old 2", after_ms = 600 }'),
    args: ['--watch'],
  });
  const open = sseH1(engine.port, '/feed', { until: (text) => text.includes('old 2') });
  assert.ok(await engine.until(() => engine.stdout.includes('<- /feed'), 5000));
  await fs.writeFile(path.join(engine.dir, 'respondo.toml'), config('{ data = "new", after_ms = 0 }'));
  // Another client sees the new rule at once; the open one goes on with the old.
  let fresh;
  for (let i = 0; i < 100; i++) {
    fresh = await sseH1(engine.port, '/feed', { until: (text) => text.includes('data: ') });
    if (fresh.text.includes('new')) break;
    await sleep(50);
  }
  assert.deepEqual(parseEvents(fresh.text), [{ data: 'new' }]);
  assert.deepEqual(parseEvents((await open).text), [{ data: 'old 1' }, { data: 'old 2' }]);

  const journal = JSON.parse((await h1(engine.port, 'GET', '/__admin/requests?path=/feed')).body);
  assert.ok(journal.length >= 2);
  assert.ok(journal.every((entry) => entry.status === 200 && entry.source === 'rule'), JSON.stringify(journal));
});

test('WebSocket: on_open, match, match_json, echo, ping, close_after, closes of both sides', { skip: NO_WEBSOCKETS }, async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES });
  const steps = await wsDialog(engine.port, '/ws', [
    { recv: true },
    { send: 'ping' },
    { recv: true },
    { send: JSON.stringify({ type: 'subscribe', user: { id: 7 }, more: 1 }) },
    { recv: true },
    { send: JSON.stringify({ type: 'subscribe', user: { id: 8 } }) },
    { send: 'ping' },
    { recv: true },
    { ping: true },
    { close: 1000 },
  ]);
  assert.deepEqual(steps, [
    { text: '{"hello":"world"}' },
    { sent: true },
    { text: 'pong' },
    { sent: true },
    { text: '{"subscribed":true}' },
    { sent: true }, // user.id 8: no reply
    { sent: true },
    { text: 'pong' },
    { pong: true },
    { closed_by_us: 1000 },
    { end: 1000 },
  ]);
  assert.ok(await engine.until(() => /websocket \/ws ended after 4 messages received and 4 sent: closed by the client \(code 1000\)/.test(engine.stdout), 5000), engine.stdout);

  const echoed = await wsDialog(engine.port, '/echo', [
    { send: 'one' },
    { recv: true },
    { send_binary: '00ff10' },
    { recv: true },
    { send: 'three' },
    { recv: true },
    { recv: true },
  ]);
  assert.deepEqual(echoed, [
    { sent: true }, { text: 'one' },
    { sent: true }, { binary: '00ff10' },
    { sent: true }, { text: 'three' },
    { closed: 1000 }, // close_after = 3
    { end: 1000 },
  ]);
  assert.ok(await engine.until(() => /websocket \/echo ended after 3 messages received and 3 sent: closed by the engine \(code 1000\)/.test(engine.stdout), 5000), engine.stdout);

  // A plain request to a websocket path, over either protocol: 426.
  assert.equal((await h1(engine.port, 'GET', '/ws')).status, 426);
  assert.equal((await h2(engine.port, 'GET', '/ws')).status, 426);
});

test('WebSocket: frames over 16 MiB are refused with 1009, malformed ones with 1002', async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES });
  const big = await rawWebSocket(engine.port, '/echo');
  assert.match(big.head, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
  assert.doesNotMatch(big.head, /Beast/i);
  // Only the header claims 16 MiB + 1: the refusal comes before any payload.
  big.socket.write(frame(1, 'x', { length: 16 * 1024 * 1024 + 1 }).subarray(0, 14));
  await big.until((b) => closeCode(b) !== undefined);
  assert.equal(closeCode(big.frames()), 1009);
  big.socket.destroy();

  const unmasked = await rawWebSocket(engine.port, '/echo');
  unmasked.socket.write(frame(1, 'hi', { mask: false }));
  await unmasked.until((b) => closeCode(b) !== undefined);
  assert.equal(closeCode(unmasked.frames()), 1002);
  unmasked.socket.destroy();

  const opcode = await rawWebSocket(engine.port, '/echo');
  opcode.socket.write(frame(3, 'reserved opcode'));
  await opcode.until((b) => closeCode(b) !== undefined);
  assert.equal(closeCode(opcode.frames()), 1002);
  opcode.socket.destroy();

  // A handshake without its key is refused, and the engine goes on serving.
  const bad = await curl(['-s', '-i', '-H', 'Upgrade: websocket', '-H', 'Connection: Upgrade', `http://127.0.0.1:${engine.port}/echo`]);
  assert.match(bad.stdout.toString(), /^HTTP\/1\.1 400 /);
  assert.ok(await engine.until(() => /websocket \/echo ended after 0 messages received and 0 sent: message over 16 MiB refused \(code 1009\)/.test(engine.stdout), 5000), engine.stdout);
  assert.equal((await h1(engine.port, 'GET', '/chat')).status, 200);
});

test('stream keys that cannot work end the load with what and where', async (t) => {
  const { run } = await import('./lib.mjs');
  const cases = [
    ['{ events = "missing.jsonl" }', /`missing\.jsonl` is missing or unreadable/],
    ['{ events = [ { after_ms = 1 } ] }', /event 1: an event has no `data`/],
    ['{ events = [ { data = "a", colour = 1 } ] }', /unknown event key `colour`/],
    ['{ events = [ { data = "a", id = "x\\ny" } ] }', /`id` cannot hold a line break/],
    ['{ events = [ { data = "a" } ], repeat = "forever" }', /would send without pause/],
    ['{ events = [ { data = "a" } ], repeat = 0 }', /repeat \(or "forever"\) must be a whole number of at least 1/],
    ['{ text = "a", retry = 5 }', /retry goes with events/],
    ['{ text = "a", events = [] }', /events answers by itself/],
    ['{ websocket = { echo = 1 } }', /echo must be true or false/],
    ['{ websocket = { replies = [ { match = "a" } ] } }', /a reply needs send or send_file/],
    ['{ websocket = { replies = [ { match = "a", send = "b", send_file = "c" } ] } }', /one of send and send_file/],
    ['{ websocket = {}, throttle = { bytes = 1 } }', /one of events, websocket and throttle/],
    ['{ text = "a", throttle = { bytes = 0 } }', /throttle\.bytes must be a whole number of at least 1/],
    ['{ text = "a", throttle = { size = 1 } }', /throttle must be a table such as/],
    ['{ events = [], code = 201 }', /events cannot go with code/],
    ['{ events = [ { data = "a", after_ms = 9223372036854775807 } ] }', /`after_ms` must be a whole number from 0 to 86400000/],
    ['{ text = "a", throttle = { every_ms = 86400001 } }', /every_ms must be at most 86400000/],
    ['{ websocket = {}, fault = "reset" }', /websocket cannot go with fault/],
  ];
  for (const [rule, message] of cases) {
    const result = await run(t, { config: `[url.paths]\n"a" = ${rule}\n`, files: { 'bad.jsonl': 'not json\n' } });
    assert.equal(result.started, false, rule);
    assert.match(result.stderr, message, rule);
    assert.match(result.stderr, /\[paths\] a: /, rule);
  }
  const badLine = await run(t, { config: '[url.paths]\n"a" = { events = "bad.jsonl" }\n', files: { 'bad.jsonl': '{"data":1}\nnot json\n' } });
  assert.match(badLine.stderr, /bad\.jsonl:2: not a JSON object: not json/);
});

test('a quiet stream outlives the idle and send time-outs; streams go over TLS too', async (t) => {
  const engine = await start(t, {
    config: `
[listener]
timeouts = { header = 1, body = 1, idle = 1, send = 1 }
tls = "self-signed"
[url.paths]
"quiet" = { events = [ { data = "first", after_ms = 0 }, { data = "late", after_ms = 2500 } ] }
`,
  });
  const [plain1, plain2, tls1, tls2] = await Promise.all([
    sseH1(engine.port, '/quiet'),
    sseH2(engine.port, '/quiet'),
    curl(['-sNk', '--http1.1', `https://127.0.0.1:${engine.port}/quiet`]),
    curl(['-sNk', '--http2', `https://127.0.0.1:${engine.port}/quiet`]),
  ]);
  for (const text of [plain1.text, plain2.text, tls1.stdout.toString(), tls2.stdout.toString()]) {
    assert.deepEqual(parseEvents(text), [{ data: 'first' }, { data: 'late' }]);
  }
  assert.ok(plain1.ms >= 2400 && plain2.ms >= 2400);
});

test('a client that reads nothing loses its stream after the send time-out: nothing grows', async (t) => {
  const big = 'y'.repeat(8000);
  const engine = await start(t, {
    config: `
[listener]
timeouts = { send = 1 }
[url.paths]
"flood" = { events = [ { data = "${big}", after_ms = 1 } ], repeat = "forever" }
`,
  });
  // HTTP/1.1: the socket's buffers fill up; HTTP/2: the stream's window shuts.
  const raw = net.connect(engine.port, '127.0.0.1');
  raw.on('error', () => {});
  raw.write('GET /flood HTTP/1.1\r\nHost: x\r\n\r\n');
  raw.pause();
  const session = http2.connect(`http://127.0.0.1:${engine.port}`);
  session.on('error', () => {});
  const stream = session.request({ ':path': '/flood' });
  stream.on('error', () => {});
  stream.pause();
  t.after(() => {
    raw.destroy();
    session.destroy();
  });
  const ended = () => (engine.stdout.match(/stream GET \/flood ended: the client left after \d+ events/g) || []).length === 2;
  assert.ok(await engine.until(ended, 10000), engine.stdout);
  const said = () => (`${engine.stdout}${engine.stderr}`.match(/the client took no answer bytes for 1 s/g) || []).length === 2;
  assert.ok(await engine.until(said, 5000), engine.describe());
});
