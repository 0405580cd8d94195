// The engine at its descriptor limit: a burst of connections beyond it is logged once, the
// connections it already has are still answered, and once the burst is over it accepts and
// answers again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  BIN,
  Engine,
  GREETING_RE,
  START_TIMEOUT_MS,
  freePort,
  parseH1Responses,
  tempDir,
} from '../e2e/lib.mjs';
import {
  END_HEADERS,
  END_STREAM,
  H2_START,
  HEADERS,
  expectFdsAtMost,
  fdCount,
  frame,
  openSockets,
  requestHeaders,
  sleep,
  waitFor,
} from './support.mjs';

const LIMIT = 64;
const ACCEPT_ERROR = /tcp listener failed to accept: [^\n]+/g;

// respondo with a descriptor limit of its own, through the shell's ulimit.
async function startLimited(t) {
  const dir = await tempDir(t, { 'data.json': '{"b": 1, "a": 2}' });
  await fs.writeFile(
    path.join(dir, 'respondo.toml'),
    '[url.raw_paths]\n"/echo" = { text = "ok" }\n"/data" = "data.json"\n',
  );
  const port = await freePort();
  const child = spawn(
    'sh',
    ['-c', `ulimit -n ${LIMIT} && exec "$0" "$@"`, BIN, '-p', String(port)],
    { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, NO_COLOR: '1' } },
  );
  const engine = new Engine(child, dir, port);
  t.after(() => engine.stop('SIGKILL').catch(() => {}));
  const ok = await engine.until(() => GREETING_RE.test(engine.stdout), START_TIMEOUT_MS);
  assert.ok(ok, `respondo did not start under ulimit -n ${LIMIT}\n${engine.describe()}`);
  return engine;
}

const acceptErrors = (engine) => engine.stdout.match(ACCEPT_ERROR) || [];

// HTTP/1.1 requests in one write on a socket that is already connected; their answers (fewer
// when they do not come within 5 s).
async function exchange(socket, ...targets) {
  let data = Buffer.alloc(0);
  const onData = (chunk) => (data = Buffer.concat([data, chunk]));
  socket.on('data', onData);
  socket.write(targets.map((target) => `GET ${target} HTTP/1.1\r\nHost: a\r\n\r\n`).join(''));
  await waitFor(() => parseH1Responses(data).responses.length >= targets.length, 5000);
  socket.off('data', onData);
  return parseH1Responses(data).responses;
}

async function expectAnswers(engine, what) {
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('GET', '/data');
    assert.equal(res.status, 200, `${what}: ${proto}\n${engine.describe()}`);
    assert.equal(res.body.toString(), '{"a":2,"b":1}', `${what}: ${proto}`);
  }
}

// Two bursts of 100 connections, with a quiet moment between them. During the second one the
// engine finishes with some of its connections, one at a time: each close lets one waiting
// connection in, and the burst goes on. Still one line per burst, not one per descriptor freed.
test('bursts beyond the descriptor limit are logged once each and do not stop the engine', async (t) => {
  const engine = await startLimited(t);
  await expectAnswers(engine, 'before any burst');
  await sleep(100);
  const baseline = fdCount(engine);

  for (let burst = 1; burst <= 2; burst += 1) {
    const sockets = await openSockets(engine.port, 100);
    const logged = await waitFor(() => acceptErrors(engine).length >= burst, 5000);
    assert.ok(logged, `burst ${burst} is logged\n${engine.describe()}`);
    assert.match(acceptErrors(engine)[burst - 1], /Too many open files/);

    // The first connections were accepted before the limit and are served meanwhile; a file
    // answer needs a descriptor, so it may be the 500 that names the file. (Both requests in
    // one write: idle between them, the connection could be closed to let a new one in.)
    const [text, file] = await exchange(sockets[0], '/echo', '/data');
    assert.ok(text, `an accepted connection is answered during burst ${burst}`);
    assert.equal(text.body.toString(), 'ok');
    assert.ok(file, `a file answer during burst ${burst}`);
    if (file.statusLine.includes(' 500 ')) {
      assert.equal(file.body.toString(), 'data.json: failed to read file - Too many open files');
    } else {
      assert.equal(file.body.toString(), '{"a":2,"b":1}');
    }

    if (burst === 2) {
      for (const socket of sockets.slice(1, 11)) {
        socket.destroy();
        await sleep(100);
      }
    } else {
      await sleep(600); // the engine retries meanwhile
    }
    assert.equal(acceptErrors(engine).length, burst, `one line per burst\n${engine.describe()}`);

    sockets.forEach((socket) => socket.destroy());
    // Generous: under a sanitizer on a busy machine the engine takes a while to see them all go.
    await expectFdsAtMost(engine, baseline, `after burst ${burst}`, 30000);
    await expectAnswers(engine, `after burst ${burst}`);
    await expectFdsAtMost(engine, baseline, `after the answers that followed burst ${burst}`);
    await sleep(1500); // quiet: the next burst is a new one
  }
  assert.ok(engine.running, engine.describe());
  assert.equal(engine.stderr, '', engine.describe());
});

// Connections that had their answer and wait for nothing fill every descriptor: the longest
// waiting are closed so that each new client still gets in and is answered.
test('idle keep-alive connections give way to new clients at the descriptor limit', async (t) => {
  const engine = await startLimited(t);
  await expectAnswers(engine, 'before');
  const sockets = [];
  let closedByEngine = 0;
  t.after(() => sockets.forEach((socket) => socket.destroy()));
  for (let i = 0; i < 2 * LIMIT; i += 1) {
    const [socket] = await openSockets(engine.port, 1);
    socket.once('close', () => (closedByEngine += 1));
    sockets.push(socket);
    const [answer] = await exchange(socket, '/echo');
    assert.ok(answer, `client ${i} is answered\n${engine.describe()}`);
    assert.equal(answer.body.toString(), 'ok');
  }
  assert.ok(closedByEngine >= LIMIT, `${closedByEngine} idle connections closed`);
  assert.ok(engine.running, engine.describe());
});

// The same over HTTP/2: connections with no stream open after their answer get GOAWAY and close,
// the longest waiting first, so that each new client still gets in and is answered.
test('idle HTTP/2 connections give way to new clients at the descriptor limit', async (t) => {
  const engine = await startLimited(t);
  await expectAnswers(engine, 'before');
  const sockets = [];
  let closedByEngine = 0;
  let goaways = 0;
  t.after(() => sockets.forEach((socket) => socket.destroy()));
  const request = frame(HEADERS, END_HEADERS | END_STREAM, 1, requestHeaders('GET', '/echo'));
  for (let i = 0; i < 2 * LIMIT; i += 1) {
    const [socket] = await openSockets(engine.port, 1);
    sockets.push(socket);
    let data = Buffer.alloc(0);
    let body = '';
    let answered = false;
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      while (data.length >= 9 && data.length >= 9 + data.readUIntBE(0, 3)) {
        const length = data.readUIntBE(0, 3);
        const [type, flags] = [data[3], data[4]];
        const stream = data.readUInt32BE(5) & 0x7fffffff;
        if (type === 0 && stream === 1) body += data.subarray(9, 9 + length).toString();
        if ((type === 0 || type === HEADERS) && stream === 1 && flags & END_STREAM) answered = true;
        if (type === 7 && data.readUInt32BE(13) === 0) goaways += 1; // GOAWAY, NO_ERROR
        data = data.subarray(9 + length);
      }
    });
    socket.once('close', () => (closedByEngine += 1));
    socket.write(Buffer.concat([H2_START, request]));
    assert.ok(await waitFor(() => answered, 5000), `client ${i} is answered\n${engine.describe()}`);
    assert.equal(body, 'ok');
  }
  assert.ok(closedByEngine >= LIMIT, `${closedByEngine} idle connections closed`);
  assert.ok(goaways >= LIMIT, `${goaways} of them with GOAWAY`);
  assert.ok(engine.running, engine.describe());
});

// Connections that began a request head and never finish it fill every descriptor and the
// listen queue: those that have waited a second or more for the rest of their head are closed
// (without an answer), the longest waiting first, so that a new client gets in and is answered.
test('connections that dribble a request head give way to new clients at the descriptor limit', async (t) => {
  const engine = await startLimited(t);
  await expectAnswers(engine, 'before');
  // One head in two pieces while descriptors are plenty: under UndefinedBehaviorSanitizer the
  // first check of the parser's error type needs a pipe, which it cannot get at the limit, and
  // it would report that check as a fault.
  const [warm] = await openSockets(engine.port, 1);
  let warmData = Buffer.alloc(0);
  warm.on('data', (chunk) => (warmData = Buffer.concat([warmData, chunk])));
  warm.write('GET /echo HTTP/1.1\r\nHost: a\r\n');
  await sleep(100);
  warm.write('\r\n');
  assert.ok(await waitFor(() => parseH1Responses(warmData).responses.length === 1, 5000));
  assert.equal(parseH1Responses(warmData).responses[0].body.toString(), 'ok');
  warm.destroy();
  const slow = await openSockets(engine.port, LIMIT + 20);
  t.after(() => slow.forEach((socket) => socket.destroy()));
  let closedByEngine = 0;
  for (const socket of slow) {
    socket.once('close', () => (closedByEngine += 1));
    socket.write('GET /echo HTTP/1.1\r\nHost: a\r\n');
  }
  assert.ok(await waitFor(() => acceptErrors(engine).length >= 1, 5000), engine.describe());

  const [client] = await openSockets(engine.port, 1);
  let data = Buffer.alloc(0);
  client.on('data', (chunk) => (data = Buffer.concat([data, chunk])));
  client.write('GET /echo HTTP/1.1\r\nHost: a\r\n\r\n');
  const answered = await waitFor(() => parseH1Responses(data).responses.length >= 1, 15000);
  assert.ok(answered, `the new client is answered\n${engine.describe()}`);
  assert.equal(parseH1Responses(data).responses[0].body.toString(), 'ok');
  assert.ok(closedByEngine >= 1, `${closedByEngine} slow heads closed`);
  client.destroy();
  assert.ok(engine.running, engine.describe());
});
