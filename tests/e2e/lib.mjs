// Shared helpers for the end-to-end tests: a fresh working directory per test, the respondo
// executable started in it on a free port, and real HTTP/1.1, HTTP/2, curl and raw-socket clients.
// Every wait is bounded and every started process is killed when its test ends.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import http from 'node:http';
import http2 from 'node:http2';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

// The build next to this checkout, wherever it lives, unless ctest names another.
export const BIN =
  process.env.RESPONDO_BIN || fileURLToPath(new URL('../../build/respondo', import.meta.url));

export const START_TIMEOUT_MS = 15000;
export const EXIT_TIMEOUT_MS = 10000;
export const REQUEST_TIMEOUT_MS = 10000;
export const OUTPUT_TIMEOUT_MS = 5000;

export const CORS = [
  ['access-control-allow-origin', '*'],
  ['access-control-allow-headers', '*'],
  ['access-control-allow-methods', 'GET, POST, OPTIONS'],
];
export const JSON_TYPE = ['content-type', 'application/json'];

// The message of a client error that means "no answer in time" rather than "refused".
export const TIMED_OUT = /within \d+ ms$/;

export const GREETING_RE = /\nGreetings from Respondo !!\nListening on (\S+)(?: and (\S+))? \.\.\.\n\n/;

// Safety net: whatever happens to a test, no engine outlives this test process.
const living = new Set();
process.on('exit', () => {
  for (const child of living) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fresh directory, removed when the test ends. `files` maps relative paths to contents
// (string or Buffer); a null content makes a directory.
export async function tempDir(t, files = {}) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'respondo-e2e-'));
  t.after(() => fs.rm(dir, { recursive: true, force: true }));
  await writeFiles(dir, files);
  return dir;
}

export async function writeFiles(dir, files) {
  for (const [name, content] of Object.entries(files)) {
    const full = path.join(dir, name);
    if (content === null) {
      await fs.mkdir(full, { recursive: true });
    } else {
      await fs.mkdir(path.dirname(full), { recursive: true });
      await fs.writeFile(full, content);
    }
  }
}

// A port that is free now, taken below the kernel's ephemeral range: a port the kernel handed out
// with listen(0) may be given to some other test's outgoing connection in the moment before the
// engine binds it ("Address already in use"). Ports handed out here are not handed out again by
// this process.
const handedOut = new Set();
function ephemeralLow() {
  try {
    const [low] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/);
    return Number(low) || 32768;
  } catch {
    return 32768;
  }
}
export async function freePort(host = '127.0.0.1') {
  const low = 10000;
  const high = ephemeralLow();
  for (let attempt = 0; high - low > 1000 && attempt < 100; attempt++) {
    const port = low + Math.floor(Math.random() * (high - low));
    if (handedOut.has(port) || !(await portIsFree(port, host))) continue;
    handedOut.add(port);
    return port;
  }
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether a fixed port can be bound right now (tests on fixed ports skip when it cannot).
export function portIsFree(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.on('error', () => resolve(false));
    server.listen(port, host, () => server.close(() => resolve(true)));
  });
}

function childEnv(env) {
  const merged = { ...process.env };
  // Colour is decided by the tests that care; everything else runs on a plain pipe.
  delete merged.CLICOLOR_FORCE;
  delete merged.NO_COLOR;
  delete merged.CLICOLOR;
  // A zone far from UTC, so that a record showing local time instead of UTC is caught.
  merged.TZ = 'IST-5:30';
  for (const [key, value] of Object.entries(env)) {
    if (value === undefined) delete merged[key];
    else merged[key] = value;
  }
  return merged;
}

// Resolves with the `ok` of `verdict()` once it gives { ok } instead of null, or false after
// `timeout` ms. `listeners` (a Set) is run again whenever new output arrives.
function untilSettled(listeners, timeout, verdict) {
  return new Promise((resolve) => {
    const check = () => {
      const settled = verdict();
      if (!settled) return;
      listeners.delete(check);
      clearTimeout(timer);
      resolve(settled.ok);
    };
    const timer = setTimeout(() => {
      listeners.delete(check);
      resolve(false);
    }, timeout);
    listeners.add(check);
    check();
  });
}

// A running (or finished) respondo process with its captured output.
export class Engine {
  constructor(child, dir, port) {
    this.child = child;
    this.dir = dir;
    this.port = port;
    this.outChunks = [];
    this.errChunks = [];
    this.listeners = new Set();
    this.exit = null;
    living.add(child);
    child.stdout.on('data', (chunk) => {
      this.outChunks.push(chunk);
      this.notify();
    });
    child.stderr.on('data', (chunk) => {
      this.errChunks.push(chunk);
      this.notify();
    });
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        living.delete(child);
        this.exit = { code, signal };
        this.notify();
        resolve(this.exit);
      });
    });
  }

  get stdout() {
    return Buffer.concat(this.outChunks).toString('utf8');
  }

  get stderr() {
    return Buffer.concat(this.errChunks).toString('utf8');
  }

  get running() {
    return this.exit === null;
  }

  notify() {
    for (const listener of [...this.listeners]) listener();
  }

  describe() {
    return (
      `exit: ${JSON.stringify(this.exit)}\n--- stdout ---\n${this.stdout}` +
      `\n--- stderr ---\n${this.stderr}`
    );
  }

  // Resolves true once `predicate()` holds, false after the time-out or when the process has
  // ended without it holding.
  until(predicate, timeout = OUTPUT_TIMEOUT_MS) {
    return untilSettled(this.listeners, timeout, () => {
      let ok = false;
      try {
        ok = predicate();
      } catch {
        ok = false;
      }
      return ok || !this.running ? { ok } : null;
    });
  }

  // The stdout text after the greeting block (request records, connection errors).
  afterGreeting() {
    const out = this.stdout;
    const match = GREETING_RE.exec(out);
    assert.ok(match, `no greeting on stdout\n${this.describe()}`);
    return out.slice(match.index + match[0].length);
  }

  // The URL the greeting announces.
  greetingUrl() {
    const match = GREETING_RE.exec(this.stdout);
    assert.ok(match, `no greeting on stdout\n${this.describe()}`);
    return match[1];
  }

  // Waits until the masked text after the greeting is at least as long as `expected`, then
  // compares it exactly.
  async expectLog(expected, timeout = OUTPUT_TIMEOUT_MS) {
    await this.until(() => maskTimes(this.afterGreeting()).length >= expected.length, timeout);
    assert.equal(maskTimes(this.afterGreeting()), expected, this.describe());
  }

  // Waits for `count` request records after the greeting.
  async waitRecords(count, timeout = OUTPUT_TIMEOUT_MS) {
    const ok = await this.until(
      () => (this.afterGreeting().match(/\(request got at /g) || []).length >= count,
      timeout,
    );
    assert.ok(ok, `expected ${count} request records\n${this.describe()}`);
  }

  kill(signal = 'SIGTERM') {
    if (this.running) this.child.kill(signal);
  }

  // Sends the signal and waits for the end; a process that ignores it is killed for good and
  // the test fails.
  async stop(signal = 'SIGTERM') {
    if (!this.running) return this.exit;
    this.child.kill(signal);
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), EXIT_TIMEOUT_MS);
    });
    const result = await Promise.race([this.exited, timeout]);
    // A pending timer would keep the test process alive for the whole time-out.
    clearTimeout(timer);
    if (result === null) {
      this.child.kill('SIGKILL');
      await this.exited;
      assert.fail(`respondo did not exit on ${signal}\n${this.describe()}`);
    }
    return result;
  }

  h1(method, target, options = {}) {
    return h1(this.port, method, target, options);
  }

  h2(method, target, options = {}) {
    return h2(this.port, method, target, options);
  }

  raw(options = {}) {
    return RawClient.connect(this.port, options.host);
  }

  url(target = '/') {
    return `http://127.0.0.1:${this.port}${target}`;
  }
}

// Spawns respondo in `dir` (a fresh temp directory unless given). `config` is written to
// ./respondo.toml; `files` are written first. Unless `port: false`, a free port is chosen and
// passed as "-p PORT" after `args`. The process is stopped when the test ends.
export async function spawnEngine(t, options = {}) {
  const { files = {}, config, args = [], env = {} } = options;
  const dir = options.dir ?? (await tempDir(t));
  await writeFiles(dir, files);
  if (config !== undefined) await fs.writeFile(path.join(dir, 'respondo.toml'), config);
  let port = null;
  const argv = [...args];
  if (options.port !== false) {
    port = options.port ?? (await freePort());
    argv.push('-p', String(port));
  }
  const child = spawn(BIN, argv, {
    cwd: dir,
    env: childEnv(env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const engine = new Engine(child, dir, port);
  child.on('error', (error) => {
    engine.errChunks.push(Buffer.from(`spawn failed: ${error.message}\n`));
    engine.notify();
  });
  t.after(() => engine.stop('SIGKILL').catch(() => {}));
  return engine;
}

// Starts respondo and waits for its greeting; fails the test with the captured output when it
// exits first or stays silent.
export async function start(t, options = {}) {
  let engine = await spawnEngine(t, options);
  let ok = await engine.until(() => GREETING_RE.test(engine.stdout), START_TIMEOUT_MS);
  // A port picked here can still be taken by another test in the moment before the bind.
  for (let retry = 0; !ok && retry < 3 && options.port === undefined && !options.args?.includes('-p'); retry++) {
    if (!/Address already in use/.test(engine.stderr)) break;
    engine = await spawnEngine(t, options);
    ok = await engine.until(() => GREETING_RE.test(engine.stdout), START_TIMEOUT_MS);
  }
  assert.ok(ok, `respondo did not start serving\n${engine.describe()}`);
  return engine;
}

// Runs respondo expecting it to end by itself (a fatal failure, --help). If it starts serving
// instead, it is stopped at once and `started` is true.
export async function run(t, options = {}) {
  const engine = await spawnEngine(t, options);
  await engine.until(() => GREETING_RE.test(engine.stdout) || !engine.running, EXIT_TIMEOUT_MS);
  const started = engine.running;
  if (started) await engine.stop('SIGKILL');
  return {
    started,
    code: engine.exit.code,
    signal: engine.exit.signal,
    stdout: engine.stdout,
    stderr: engine.stderr,
    firstErrLine: engine.stderr.split('\n')[0],
    engine,
  };
}

// Replaces the time of every request record by hh:mm:ss after checking its form and that it is
// the current UTC time of day (within two minutes; the clock may pass midnight).
export function maskTimes(text) {
  return text.replace(/\(request got at ([^ ]*) UTC\)/g, (_, time) => {
    const match = /^(\d\d):(\d\d):(\d\d)$/.exec(time);
    assert.ok(match, `request time "${time}" is not HH:MM:SS`);
    const [h, m, s] = match.slice(1).map(Number);
    assert.ok(h < 24 && m < 60 && s < 60, `request time "${time}" out of range`);
    const now = Math.floor(Date.now() / 1000) % 86400;
    const diff = Math.abs(now - (h * 3600 + m * 60 + s));
    assert.ok(Math.min(diff, 86400 - diff) <= 120, `request time ${time} is not the UTC time now`);
    return '(request got at hh:mm:ss UTC)';
  });
}

export const record = (uriPath) => `<- ${uriPath} (request got at hh:mm:ss UTC)`;

function pairs(flat) {
  const out = [];
  for (let i = 0; i < flat.length; i += 2) out.push([flat[i], flat[i + 1]]);
  return out;
}

// One HTTP/1.1 request on a connection of its own (kept alive until the answer is in, then
// closed by the client). Returns { status, headers: [[name, value]...] in wire order, body }.
export function h1(port, method, target, { headers = {}, body, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const sendHeaders = { ...headers };
    let payload;
    if (body !== undefined) {
      payload = Buffer.isBuffer(body) ? body : Buffer.from(body);
      const hasLength = Object.keys(sendHeaders).some((k) => k.toLowerCase() === 'content-length');
      if (!hasLength) sendHeaders['content-length'] = String(payload.length);
    }
    const req = http.request({ host, port, method, path: target, headers: sendHeaders, agent });
    const timer = setTimeout(() => {
      req.destroy(new Error(`no HTTP/1.1 answer to ${method} ${target} within ${REQUEST_TIMEOUT_MS} ms`));
    }, REQUEST_TIMEOUT_MS);
    const finish = (fn) => {
      clearTimeout(timer);
      agent.destroy();
      fn();
    };
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () =>
        finish(() =>
          resolve({
            status: res.statusCode,
            version: res.httpVersion,
            headers: pairs(res.rawHeaders),
            body: Buffer.concat(chunks),
          }),
        ),
      );
      res.on('error', (error) => finish(() => reject(error)));
    });
    req.on('error', (error) => finish(() => reject(error)));
    req.end(payload);
  });
}

// Requests over one HTTP/2 cleartext session with prior knowledge, all at once. Each request is
// { method, target, headers, body }; returns the answers in request order.
export function h2many(port, requests, { host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const authority = host.includes(':') ? `[${host}]` : host;
    const session = http2.connect(`http://${authority}:${port}`);
    let done = false;
    const timer = setTimeout(() => {
      fail(new Error(`no HTTP/2 answers within ${REQUEST_TIMEOUT_MS} ms`));
    }, REQUEST_TIMEOUT_MS);
    const fail = (error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      session.destroy();
      reject(error);
    };
    session.on('error', fail);
    const answers = requests.map(
      ({ method = 'GET', target, headers = {}, body }) =>
        new Promise((res, rej) => {
          const stream = session.request({ ':method': method, ':path': target, ...headers });
          let status;
          let responseHeaders = [];
          const chunks = [];
          stream.on('response', (hdrs, _flags, rawHeaders) => {
            status = hdrs[':status'];
            responseHeaders = pairs(rawHeaders).filter(([name]) => !name.startsWith(':'));
          });
          stream.on('data', (chunk) => chunks.push(chunk));
          stream.on('end', () =>
            res({ status, headers: responseHeaders, body: Buffer.concat(chunks) }),
          );
          stream.on('error', rej);
          stream.end(body === undefined ? undefined : Buffer.from(body));
        }),
    );
    Promise.all(answers).then(
      (results) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        session.close();
        resolve(results);
      },
      fail,
    );
  });
}

export async function h2(port, method, target, { headers = {}, body, host } = {}) {
  const [answer] = await h2many(port, [{ method, target, headers, body }], { host });
  return answer;
}

// The transport appends content-length after the engine's headers: over HTTP/1.1 always, over
// HTTP/2 when it sends one. Everything before it must be exactly `expected`.
export function assertHeaders(res, expected, proto = 'h1') {
  const headers = [...res.headers];
  const last = headers[headers.length - 1];
  if (proto === 'h1' || (last && last[0] === 'content-length')) {
    assert.deepEqual(last, ['content-length', String(res.body.length)], 'content-length comes last');
    headers.pop();
  }
  assert.deepEqual(headers, expected);
}

// Runs curl; resolves { code, stdout (Buffer), stderr }.
export function curl(args, { timeout = REQUEST_TIMEOUT_MS } = {}) {
  return new Promise((resolve) => {
    execFile(
      'curl',
      ['--silent', '--show-error', '--max-time', String(timeout / 1000), ...args],
      { encoding: 'buffer', timeout: timeout + 2000 },
      (error, stdout, stderr) => {
        resolve({ code: error ? (error.code ?? -1) : 0, stdout, stderr: stderr.toString() });
      },
    );
  });
}

// A plain TCP client for bytes that no HTTP client would send.
export class RawClient {
  static connect(port, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ port, host });
      socket.once('connect', () => resolve(new RawClient(socket)));
      socket.once('error', reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.data = Buffer.alloc(0);
    this.closed = false;
    this.listeners = new Set();
    const notify = () => {
      for (const listener of [...this.listeners]) listener();
    };
    socket.on('data', (chunk) => {
      this.data = Buffer.concat([this.data, chunk]);
      notify();
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      this.closed = true;
      notify();
    });
    this.ended = new Promise((resolve) => socket.once('close', resolve));
  }

  write(bytes) {
    return new Promise((resolve) => this.socket.write(bytes, () => resolve()));
  }

  // Resolves true once `predicate(data)` holds, false on time-out or close without it.
  until(predicate, timeout = REQUEST_TIMEOUT_MS) {
    return untilSettled(this.listeners, timeout, () => {
      const ok = predicate(this.data);
      return ok || this.closed ? { ok } : null;
    });
  }

  // Waits for the peer to close; true when it did within the time-out.
  async waitClosed(timeout = REQUEST_TIMEOUT_MS) {
    if (this.closed) return true;
    return Promise.race([this.ended.then(() => true), sleep(timeout).then(() => false)]);
  }

  destroy() {
    this.socket.destroy();
  }
}

// Splits HTTP/1.x responses with content-length bodies off the front of `buffer`. Returns the
// complete responses ({ statusLine, headers, body }) and the unparsed rest.
export function parseH1Responses(buffer) {
  const responses = [];
  let rest = buffer;
  for (;;) {
    const end = rest.indexOf('\r\n\r\n');
    if (end < 0) break;
    const lines = rest.subarray(0, end).toString('latin1').split('\r\n');
    const headers = lines.slice(1).map((line) => {
      const colon = line.indexOf(':');
      return [line.slice(0, colon), line.slice(colon + 1).trim()];
    });
    const lengthHeader = headers.find(([name]) => name.toLowerCase() === 'content-length');
    const length = lengthHeader ? Number(lengthHeader[1]) : 0;
    if (rest.length < end + 4 + length) break;
    responses.push({
      statusLine: lines[0],
      headers,
      body: rest.subarray(end + 4, end + 4 + length),
    });
    rest = rest.subarray(end + 4 + length);
  }
  return { responses, rest };
}

// One raw HTTP/1.x exchange on a connection of its own: writes `bytes`, waits for one complete
// answer and closes.
export async function rawExchange(port, bytes, host) {
  const client = await RawClient.connect(port, host);
  await client.write(typeof bytes === 'string' ? Buffer.from(bytes) : bytes);
  const ok = await client.until((data) => parseH1Responses(data).responses.length > 0);
  client.destroy();
  assert.ok(ok, `no complete answer; got ${JSON.stringify(client.data.toString('latin1'))}`);
  return parseH1Responses(client.data).responses[0];
}
