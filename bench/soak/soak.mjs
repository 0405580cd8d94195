#!/usr/bin/env node
// Soak test: the engine under mixed HTTP/1.1 and h2c load for a long stretch, with the data
// directory switched back and forth and half-sent connections dropped on the side. Watches the
// engine's memory and descriptors, reads its whole log, checks every answer, prints a summary.
// Usually started through ./run, which installs and builds what this needs.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import tls from 'node:tls';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { allowedCpus, freePort, run, sleep, stopAll } from '../lib/procs.mjs';
import { DIRS, HOSTILE_TIMEOUT_S, ROUTES, SWITCH, writeWorkDir } from './workdir.mjs';
import { startWrk, writeWrkScript } from './wrk.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.dirname(path.dirname(here));

const USAGE = `Usage: bench/soak/run [options]   (or: node bench/soak/soak.mjs [options] after ./run has set up)
  --duration S        seconds of load (default 600; at least 10)
  --engine PATH       the respondo executable (default: build-bench/respondo)
  --report FILE       also write the summary as Markdown to FILE
  --engine-cores L    cores for the engine (taskset list; default: the 4 below the top 3,
                      8-11 on 15 cores; the first half on fewer than 7)
  --load-cores L      cores for the load generators (default: the top 3, 12-14 on 15 cores)
  --keep              keep the generated work directory
  --save-every MS     start the engine with --watch and save its configuration (renamed over,
                      same rules) every MS milliseconds under the load; the data-directory
                      switch then stays put, since every reload resets it
`;

// Thresholds of the growth check.
const RSS_SLACK = 0.10;
const RSS_SLACK_KIB = 4 * 1024;
const FD_SLACK = 4;
const FD_SETTLED_SLACK = 2;

// Causes with which the engine reports a client that left in the middle of a request; only the
// deliberately dropped connections may produce them.
const CLIENT_GONE = /^(connection closed before message completed|connection closed during the TLS handshake|connection closed in the middle of an HTTP\/2 frame|Connection reset by peer|Broken pipe)$/;
// Causes with which the engine ends a hostile client; only those clients may produce them.
const CLIENT_ENDED = /^(no complete request head within \d+ s|the client took no answer bytes for \d+ s)$/;

function parseOptions(argv) {
  const o = { duration: 600, engine: path.join(root, 'build-bench/respondo'), report: null, engineCores: null, loadCores: null, keep: false, saveEvery: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => { if (i + 1 >= argv.length) throw new Error(`${a} needs a value`); return argv[++i]; };
    switch (a) {
      case '--duration': o.duration = Number(next()); break;
      case '--engine': o.engine = path.resolve(next()); break;
      case '--report': o.report = path.resolve(next()); break;
      case '--engine-cores': o.engineCores = next(); break;
      case '--load-cores': o.loadCores = next(); break;
      case '--keep': o.keep = true; break;
      case '--save-every': o.saveEvery = Number(next()); break;
      case '-h': case '--help': process.stdout.write(USAGE); process.exit(0); break;
      default: throw new Error(`unknown option ${a}\n${USAGE}`);
    }
  }
  if (!(o.duration >= 10)) throw new Error('--duration must be at least 10 seconds');
  if (o.saveEvery !== null && !(o.saveEvery >= 20)) throw new Error('--save-every must be at least 20 ms');
  return o;
}

// The engine on 4 cores, the load generators on 3 others, at the top end of the machine (the
// side-by-side benchmark uses the bottom end); halves on a small machine.
function planCores(o) {
  const cpus = allowedCpus();
  const n = cpus.length;
  let engine, load;
  if (n >= 7) {
    engine = cpus.slice(n - 7, n - 3);
    load = cpus.slice(n - 3);
  } else if (n >= 2) {
    engine = cpus.slice(0, Math.floor(n / 2));
    load = cpus.slice(Math.floor(n / 2));
  } else {
    engine = load = cpus;
  }
  const count = (list) => list.split(',').reduce((s, p) => { const [a, b] = p.split('-').map(Number); return s + (b ?? a) - a + 1; }, 0);
  const engineList = o.engineCores ?? engine.join(',');
  const loadList = o.loadCores ?? load.join(',');
  return { total: n, engineList, loadList, workers: count(engineList), loadCount: count(loadList) };
}

const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  if (!v.length) return NaN;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};
const fmt = (x, d = 0) => (Number.isFinite(x) ? x.toLocaleString('en-US', { minimumFractionDigits: d, maximumFractionDigits: d }) : '—');
const mib = (kib) => fmt(kib / 1024, 1);

// ---------------------------------------------------------------------------------------------
// The engine and its log.

// Reads the engine's standard output as it comes: counts lines and request records, keeps
// ERROR records (by their messages: without a log sink the engine writes no level mark).
class LogReader {
  constructor() {
    this.lines = 0;
    this.records = 0;
    this.errors = new Map();  // message -> count
    this.errorCount = 0;
    this.switchLines = 0;
    this.reloads = 0;
    this.reloadLines = 0;
    this.inReload = false;
    this.other = [];
    this.carry = '';
  }

  feed(chunk) {
    const text = this.carry + chunk;
    let start = 0;
    for (;;) {
      const nl = text.indexOf('\n', start);
      if (nl < 0) break;
      this.line(text.slice(start, nl));
      start = nl + 1;
    }
    this.carry = text.slice(start);
  }

  line(l) {
    this.lines++;
    if (l.startsWith('<- ')) { this.records++; this.inReload = false; return; }
    // A reload logs the summary of its load, as a start does.
    if (l.startsWith('configuration reloaded: ')) { this.reloads++; this.reloadLines++; this.inReload = true; return; }
    if (this.inReload && /^(\[config\]|\[response wait\]|\[verbose\]|------|\[data_dir\]|\[data_dir_query_url\]|\[path_prefix\]|\[header\]|\[path\]|\[dyn_data_dir\]|Middleware is activated: | jsonpath |\s+(case|=>) |$)/.test(l)) {
      this.reloadLines++;
      return;
    }
    if (/^(error serving connection|tcp listener failed to accept|failed to evaluate middleware)/.test(l)) {
      this.errors.set(l, (this.errors.get(l) ?? 0) + 1);
      this.errorCount++;
      return;
    }
    if (l === ' * [url.data_dir] updated.' || l === '' || /^\s*(\[path\]|jsonpath case|=>)/.test(l)) {
      this.switchLines++;
      return;
    }
    if (this.other.length < 50) this.other.push(l);
  }

  end() {
    if (this.carry) this.line(this.carry);
    this.carry = '';
  }
}

async function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => { sock.destroy(); resolve(false); });
  });
}

async function startEngine({ engine, cores, workers, work, config, middleware, port, watch }) {
  const child = spawn('taskset', ['-c', cores, engine, '-c', config, '--middleware', middleware, ...(watch ? ['--watch'] : [])], {
    cwd: work,
    env: { ...process.env, RESPONDO_WORKERS: String(workers), NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = new LogReader();
  const stderr = [];
  let stderrCarry = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => log.feed(d));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    const parts = (stderrCarry + d).split('\n');
    stderrCarry = parts.pop();
    // Bounded: a flood of messages is a finding, not a reason to run out of memory here.
    for (const p of parts) if (stderr.length < 100000) stderr.push(p);
  });
  const closed = new Promise((resolve) => child.once('close', (code, signal) => {
    log.end();
    if (stderrCarry) stderr.push(stderrCarry);
    resolve({ code, signal });
  }));
  let exited = null;
  closed.then((e) => { exited = e; });
  const t0 = Date.now();
  for (;;) {
    if (exited) throw new Error(`the engine exited (${exited.code ?? exited.signal}) before listening:\n${stderr.join('\n')}`);
    if (await canConnect(port)) break;
    if (Date.now() - t0 > 30000) {
      child.kill('SIGKILL');
      throw new Error(`the engine did not listen on port ${port} within 30 s`);
    }
    await sleep(10);
  }
  return { child, pid: child.pid, log, stderr, closed, isRunning: () => !exited };
}

// Descriptors of the process, and its connections on the port (server side) by TCP state.
function sample(pid, port) {
  let rss = NaN, threads = NaN;
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    rss = Number(status.match(/^VmRSS:\s+(\d+) kB/m)?.[1]);
    threads = Number(status.match(/^Threads:\s+(\d+)/m)?.[1]);
  } catch { /* gone */ }
  let fds = NaN;
  try { fds = fs.readdirSync(`/proc/${pid}/fd`).length; } catch { /* gone */ }
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  let established = 0, closeWait = 0;
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4 || !f[1].endsWith(`:${hex}`)) continue;
      if (f[3] === '01') established++;
      else if (f[3] === '08') closeWait++;
    }
  }
  return { rss, fds, threads, established, closeWait };
}

// ---------------------------------------------------------------------------------------------
// Clients of our own: answer checks on both protocols, the data-directory switch, dropped
// connections.

function h1Request(agent, port, method, urlPath, body) {
  return new Promise((resolve) => {
    const headers = body ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } : {};
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, method, agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      res.on('error', (e) => resolve({ status: 0, body: '', error: e.message }));
    });
    req.setTimeout(10000, () => req.destroy(new Error('no answer within 10 s')));
    req.on('error', (e) => resolve({ status: 0, body: '', error: e.message }));
    req.end(body ?? undefined);
  });
}

function h2Request(session, method, urlPath, body) {
  return new Promise((resolve) => {
    const headers = { ':method': method, ':path': urlPath };
    if (body) headers['content-type'] = 'application/json';
    let req;
    try { req = session.request(headers, { endStream: !body }); } catch (e) { resolve({ status: 0, body: '', error: e.message }); return; }
    let status = 0;
    const chunks = [];
    req.on('response', (h) => { status = h[':status']; });
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
    req.on('error', (e) => resolve({ status: 0, body: '', error: e.message }));
    req.setTimeout(10000, () => req.close(http2.constants.NGHTTP2_CANCEL));
    if (body) req.end(body);
  });
}

class Clients {
  constructor(port) {
    this.port = port;
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
    this.session = null;
    this.checks = { h1: { ok: 0, bad: 0 }, h2: { ok: 0, bad: 0 } };
    this.bad = [];
    this.answers = 0;
    this.switch = { changes: 0, shows: 0, bad: 0, current: DIRS[0] };
    this.drops = {};
    this.dropFailures = 0;
    this.dropLingering = 0;
    this.hostile = {};
    this.hostileLingering = 0;
  }

  h2() {
    if (!this.session || this.session.closed || this.session.destroyed) {
      this.session = http2.connect(`http://127.0.0.1:${this.port}`);
      this.session.on('error', () => {});
    }
    return this.session;
  }

  async request(proto, method, urlPath, body) {
    const res = proto === 'h1' ? await h1Request(this.agent, this.port, method, urlPath, body) : await h2Request(this.h2(), method, urlPath, body);
    if (!res.error) this.answers++;
    return res;
  }

  note(what) {
    if (this.bad.length < 20) this.bad.push(what);
  }

  async check(proto, route) {
    const res = await this.request(proto, route.method, route.path, route.body);
    const good = !res.error && res.status === route.status && route.accept.includes(res.body);
    this.checks[proto][good ? 'ok' : 'bad']++;
    if (!good) this.note(`${proto} ${route.method} ${route.path}: ${res.error ?? `${res.status} ${res.body.slice(0, 80)}`}`);
    return good;
  }

  // Changes the data directory over HTTP/1.1 and reads it back over h2c.
  async flip() {
    const next = this.switch.current === DIRS[0] ? DIRS[1] : DIRS[0];
    const changed = await this.request('h1', 'GET', `/${SWITCH}/${next}`);
    this.switch.changes++;
    if (changed.status !== 200 || changed.body !== next) {
      this.switch.bad++;
      this.note(`switch to ${next}: ${changed.error ?? `${changed.status} ${changed.body.slice(0, 80)}`}`);
      return;
    }
    this.switch.current = next;
    const shown = await this.request('h2', 'GET', `/${SWITCH}`);
    this.switch.shows++;
    if (shown.status !== 200 || shown.body !== next) {
      this.switch.bad++;
      this.note(`switch shows ${shown.error ?? `${shown.status} ${shown.body.slice(0, 80)}`} instead of ${next}`);
    }
  }

  // One connection that leaves early, in one of several ways. The engine must close its side
  // soon after; one it keeps open for 5 s counts as lingering.
  drop(kind) {
    const { bytes, leave = 'end', after = 0, tls: overTls = false } = DROPS[kind];
    this.drops[kind] = (this.drops[kind] ?? 0) + 1;
    return new Promise((resolve) => {
      const sock = overTls
        ? tls.connect({ host: '127.0.0.1', port: this.port, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
        : net.connect({ host: '127.0.0.1', port: this.port });
      const timer = setTimeout(() => {
        this.dropLingering++;
        this.note(`dropped connection (${kind}) still open on the engine's side after 5 s`);
        sock.destroy();
        resolve();
      }, 5000);
      const finish = () => { clearTimeout(timer); resolve(); };
      sock.on('error', (e) => {
        if (!sock.connecting) return;
        this.dropFailures++;
        this.note(`dropped connection (${kind}) could not connect: ${e.message}`);
        finish();
      });
      sock.on('close', finish);
      sock.on('data', () => {});
      const leaveNow = () => (leave === 'reset' ? sock.resetAndDestroy() : sock.end());
      sock.once(overTls ? 'secureConnect' : 'connect', () => {
        if (!bytes) return leaveNow();
        sock.write(bytes, () => setTimeout(leaveNow, after));
      });
    });
  }

  // One hostile connection: it stays (or floods) until the engine ends it. Those that hold on must
  // be ended within the engine's time-out and 5 s more; one still open then counts as lingering.
  hostileClient(kind) {
    this.hostile[kind] = (this.hostile[kind] ?? 0) + 1;
    return new Promise((resolve) => {
      const sock = net.connect({ host: '127.0.0.1', port: this.port });
      let drip = null;
      const finish = () => { clearTimeout(timer); clearInterval(drip); resolve(); };
      const timer = setTimeout(() => {
        this.hostileLingering++;
        this.note(`hostile connection (${kind}) still open after ${HOSTILE_TIMEOUT_S + 5} s`);
        sock.destroy();
        finish();
      }, (HOSTILE_TIMEOUT_S + 5) * 1000);
      sock.on('error', () => {});
      sock.on('close', finish);
      sock.on('data', () => {});
      sock.once('connect', () => {
        if (kind === 'zero-window') {
          // The 200 KB answer with a stream window of 0 that is never opened (what comes is read).
          sock.write(Buffer.concat([H2_START, h2Frame(4, 0, 0, Buffer.from([0, 4, 0, 0, 0, 0])),
            h2Frame(1, 5, 1, Buffer.concat([Buffer.from([0x82, 0x86]), hpackLiteral(4, '/api/large'), AUTHORITY]))]));
        } else if (kind === 'slowloris') {
          sock.write('GET /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
          drip = setInterval(() => sock.write('a'), 1000);
        } else {
          // Pipelined requests to an answer that waits 3 s, and gone at once.
          sock.end(`GET /api/stall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`.repeat(ABANDONED), () => sock.destroy());
        }
      });
    });
  }

  close() {
    this.agent.destroy();
    if (this.session) this.session.close();
  }
}

const H2_START = Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0])]);
// HPACK: :method GET / POST, :scheme http and :path / from the static table; literal :path and
// :authority values (name index 4 and 1, without indexing).
const hpackLiteral = (index, value) => Buffer.concat([Buffer.from([index, value.length]), Buffer.from(value)]);
const h2Frame = (type, flags, stream, payload) =>
  Buffer.concat([Buffer.from([0, 0, payload.length, type, flags, 0, 0, 0, stream]), payload]);
const AUTHORITY = hpackLiteral(1, '127.0.0.1');

// How the dropped connections leave: what they send (nothing, or a request cut short), how they
// go (FIN or RST) and after how many milliseconds. `complete`: the request reaches the handler,
// so it may have a log record without an answer anyone counts.
const DROPS = {
  'idle': { bytes: null },
  'h1 half head': { bytes: 'GET /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc' },
  'h1 half body': { bytes: 'POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{"user":' },
  'h1 reset': { bytes: 'GET /api/text HTTP/1.1\r\nHost: 127.0.0.1\r\n', leave: 'reset' },
  'h1 unread answer': { bytes: 'GET /api/large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', leave: 'reset', after: 2, complete: true },
  'h2 half frame': { bytes: Buffer.concat([H2_START, Buffer.from([0, 0, 8, 1])]) },
  // Over TLS on the same port: a ClientHello cut short, a handshake and nothing more, and half a
  // request head after the handshake.
  'tls half hello': { bytes: Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0x5a, 0x5a]) },
  'tls idle': { tls: true, bytes: null },
  'tls half head': { tls: true, bytes: 'GET /api/small HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc' },
  // A POST whose body never comes.
  'h2 no body': { bytes: Buffer.concat([H2_START, h2Frame(1, 4, 1, Buffer.concat([Buffer.from([0x83, 0x86, 0x84]), AUTHORITY]))]) },
  // The 200 KB answer against a stream window of 1 KiB that is never opened further.
  'h2 unread answer': {
    bytes: Buffer.concat([H2_START, h2Frame(4, 0, 0, Buffer.from([0, 4, 0, 0, 4, 0])),
      h2Frame(1, 5, 1, Buffer.concat([Buffer.from([0x82, 0x86]), hpackLiteral(4, '/api/large'), AUTHORITY]))]),
    after: 100, complete: true,
  },
};
const DROP_KINDS = Object.keys(DROPS);
// Hostile clients beside them: an h2c client that never opens its window, a slowloris, and a
// client that leaves its pipelined requests at once.
const HOSTILE_KINDS = ['zero-window', 'slowloris', 'abandon'];
const ABANDONED = 20;

// ---------------------------------------------------------------------------------------------
// h2load in slices of a fixed number of requests: each slice ends when all its answers are in,
// so no stream is cut off. Slices are sized from the previous one's rate to last about 10 s.

function parseH2load(text) {
  const req = text.match(/requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout/);
  const codes = text.match(/status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx/);
  const fin = text.match(/finished in ([\d.]+)(s|ms),/);
  if (!req || !codes) return null;
  const [total, started, done, succeeded, failed, errored, timeout] = req.slice(1).map(Number);
  const [s2, s3, s4, s5] = codes.slice(1).map(Number);
  const seconds = fin ? Number(fin[1]) / (fin[2] === 'ms' ? 1000 : 1) : NaN;
  return { total, started, done, succeeded, failed, errored, timeout, s2, s3, s4, s5, seconds };
}

async function h2loadLoop(group, { port, cores, deadline, work }) {
  const urls = group.uris.map((u) => `http://127.0.0.1:${port}${u}`);
  const extra = [];
  if (group.body) {
    const file = path.join(work, `h2-body-${group.id}.json`);
    fs.writeFileSync(file, group.body);
    extra.push('-d', file, '-H', 'content-type: application/json');
  }
  const res = { slices: 0, total: 0, done: 0, s2: 0, s3: 0, s4: 0, s5: 0, transport: 0, failures: [], seconds: 0 };
  let n = group.first;
  for (;;) {
    const left = (deadline - Date.now()) / 1000;
    if (left < 1) break;
    const rate = res.seconds > 0 ? res.done / res.seconds : NaN;
    if (Number.isFinite(rate)) n = Math.max(100, Math.round(rate * Math.min(10, left * 0.9)));
    const args = ['-c', cores, 'h2load', '-n', String(n), `-c${group.clients}`, `-m${group.streams}`, '-t1', ...extra, ...urls];
    const out = await run('taskset', args, { timeoutMs: 120000 });
    const p = parseH2load(out.stdout);
    res.slices++;
    if (!p || out.code !== 0) {
      res.transport++;
      res.failures.push(`slice ${res.slices}: h2load ${out.signal ? `killed (${out.signal}) after 120 s` : `exited ${out.code}`}: ${(out.stderr || out.stdout).trim().split('\n').slice(-3).join(' / ')}`);
      break;
    }
    res.total += p.total;
    res.done += p.done;
    res.s2 += p.s2; res.s3 += p.s3; res.s4 += p.s4; res.s5 += p.s5;
    res.seconds += p.seconds;
    // h2load counts answers of 400 and above as failed; the rest of "failed", "errored",
    // "timeout" and requests not done are transport failures.
    const transport = (p.failed - p.s4 - p.s5) + p.errored + p.timeout + (p.total - p.done);
    if (transport > 0) {
      res.transport += transport;
      if (res.failures.length < 5) res.failures.push(`slice ${res.slices}: ${out.stdout.match(/requests: .*/)?.[0]}`);
    }
  }
  return res;
}

// ---------------------------------------------------------------------------------------------
// Summary.

function fifths(samples, t0, t1) {
  const span = (t1 - t0) / 5;
  return [0, 1, 2, 3, 4].map((k) => {
    const from = t0 + k * span, to = t0 + (k + 1) * span;
    const s = samples.filter((x) => x.t >= from && (k === 4 ? x.t <= to : x.t < to) && Number.isFinite(x.rss));
    const stat = (f) => { const v = s.map(f); return { min: Math.min(...v), med: median(v), max: Math.max(...v) }; };
    return { k: k + 1, from: (from - t0) / 1000, to: (to - t0) / 1000, n: s.length, rss: stat((x) => x.rss), fds: stat((x) => x.fds), base: stat((x) => x.fds - x.established), conns: stat((x) => x.established), lines: s.length ? s.reduce((a, x) => a + x.lineRate, 0) / s.length : NaN };
  });
}

function table(head, rows, align) {
  const a = align ?? head.map((_, i) => (i === 0 ? 'l' : 'r'));
  return [
    `| ${head.join(' | ')} |`,
    `|${a.map((x) => (x === 'l' ? '---' : '---:')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`),
  ].join('\n');
}

function render(r) {
  const out = [];
  out.push(`## Soak test: ${r.pass ? 'PASS' : 'FAIL'}`);
  out.push('');
  out.push(`Run ${r.startedAt} for ${fmt(r.seconds, 0)} s on ${r.cores.total} cores: engine \`${r.engine}\` on cores ${r.cores.engineList} ` +
    `(RESPONDO_WORKERS=${r.cores.workers}, \`--middleware\` of ${r.middlewareLines} lines), load generators on cores ${r.cores.loadList}. ` +
    `Load average before the run: ${r.loadavg}.`);
  out.push('');
  out.push(`Load at the same time: wrk ${r.wrkConnections} keep-alive connections (one per thread, every answer checked), ` +
    `h2load in slices of about 10 s (${r.h2Groups.map((g) => `${g.clients}×${g.streams} ${g.title}`).join(', ')}), ` +
    `answer checks on both protocols every ${r.checkEveryMs} ms, ` +
    (r.saveEvery !== null
      ? `the configuration saved every ${r.saveEvery} ms under \`--watch\` (${fmt(r.saves.count)} saves, ${fmt(r.log.reloads)} reloads), `
      : `the data directory switched every ${r.flipEveryMs} ms, `) +
    `a connection dropped half-way every ${r.dropEveryMs} ms, a hostile client (${HOSTILE_KINDS.join(', ')} in turn) every ${r.hostileEveryMs} ms ` +
    `against time-outs of ${HOSTILE_TIMEOUT_S} s.`);
  out.push('');
  out.push('### Requests');
  out.push('');
  const rows = [];
  for (const w of r.wrkRoutes) rows.push(['HTTP/1.1 (wrk)', w.name, `${w.method} ${w.path}`, w.status, fmt(w.count), fmt(w.count / r.seconds, 1), fmt(w.bad)]);
  rows.push(['HTTP/1.1 (wrk)', '**all**', '', '', fmt(r.wrk.count), fmt(r.wrk.count / r.seconds, 0), fmt(r.wrk.bad)]);
  const uris = (list) => [...new Set(list)].map((u) => { const n = list.filter((x) => x === u).length; return n > 1 ? `${u} ×${n}` : u; }).join(', ');
  for (const g of r.h2) rows.push(['h2c (h2load)', g.title, `${g.body ? 'POST' : 'GET'} ${uris(g.uris)}`, g.expect, fmt(g.done), fmt(g.done / r.seconds, 1), fmt(g.bad)]);
  for (const p of ['h1', 'h2']) rows.push([p === 'h1' ? 'HTTP/1.1 (checker)' : 'h2c (checker)', 'every route in turn', '', 'per route', fmt(r.checks[p].ok + r.checks[p].bad), fmt((r.checks[p].ok + r.checks[p].bad) / r.seconds, 1), fmt(r.checks[p].bad)]);
  rows.push(['both (switch)', 'change + show', `/${SWITCH}/<dir>, /${SWITCH}`, 200, fmt(r.switch.changes + r.switch.shows), fmt((r.switch.changes + r.switch.shows) / r.seconds, 1), fmt(r.switch.bad)]);
  for (const k of DROP_KINDS) rows.push(['dropped', k, '', '—', fmt(r.drops[k] ?? 0), fmt((r.drops[k] ?? 0) / r.seconds, 1), '']);
  for (const k of HOSTILE_KINDS) rows.push(['hostile', k, '', '—', fmt(r.hostile[k] ?? 0), fmt((r.hostile[k] ?? 0) / r.seconds, 1), '']);
  out.push(table(['protocol', 'route', 'request', 'status', 'requests', 'req/s', 'wrong'], rows, ['l', 'l', 'l', 'r', 'r', 'r', 'r']));
  out.push('');
  out.push(`Total ${fmt(r.answers)} answers (${fmt(r.answers / r.seconds, 0)} req/s); wrk latency p50 ${fmt(r.wrk.p50 / 1000, 2)} ms, p99 ${fmt(r.wrk.p99 / 1000, 2)} ms, max ${fmt(r.wrk.max / 1000, 1)} ms. ` +
    `The engine wrote ${fmt(r.log.lines)} log lines, ${fmt(r.log.records)} of them request records.`);
  out.push('');
  out.push('### Errors');
  out.push('');
  out.push(table(['check', 'count', 'allowed'], [
    ['wrk socket errors (connect / read / write / timeout)', `${r.wrk.errors.connect} / ${r.wrk.errors.read} / ${r.wrk.errors.write} / ${r.wrk.errors.timeout}`, '0'],
    ['h2load transport failures (failed beyond 4xx/5xx, errored, timeout, not done)', fmt(r.h2.reduce((s, g) => s + g.transport, 0)), '0'],
    ['unexpected status or body (wrk, h2load, checker, switch)', fmt(r.wrongAnswers), '0'],
    ['ERROR records, client left half-way or ended', fmt(r.clientGone), `≤ ${fmt(r.dropsThatLog)} (dropped and hostile connections)`],
    ['ERROR records, other', fmt(r.otherErrorCount), '0'],
    ['standard error lines, body never completed', fmt(r.bodyLost), `≤ ${fmt(r.dropsBody)} (dropped in the body)`],
    ['standard error lines, other', fmt(r.otherStderr.length), '0'],
    ['request records in the log less answers', fmt(r.log.records - r.answers), `0 … ${fmt(r.dropsComplete)} (whole requests dropped)`],
    ['dropped connections the engine kept open for 5 s', fmt(r.dropLingering), '0'],
    [`hostile connections still open after their time-out + 5 s`, fmt(r.hostileLingering), '0'],
  ], ['l', 'r', 'r']));
  out.push('');
  const grouped = (lines) => {
    const counts = new Map();
    for (const l of lines) counts.set(l, (counts.get(l) ?? 0) + 1);
    return [...counts].sort((a, b) => b[1] - a[1]).slice(0, 15);
  };
  const messages = [...[...r.log.errors].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([m, n]) => ['ERROR record', `\`${m}\``, fmt(n)]),
    ...grouped(r.stderr.filter((l) => l !== '')).map(([m, n]) => ['standard error', `\`${m}\``, fmt(n)])];
  if (messages.length) {
    out.push(table(['where', 'message', 'count'], messages, ['l', 'l', 'r']));
    out.push('');
  }
  out.push('### Memory and descriptors');
  out.push('');
  out.push(table(['fifth', 'seconds', 'samples', 'RSS MiB min / median / max', 'fds min / median / max', 'connections median', 'fds − connections max', 'log lines/s'],
    r.fifths.map((f) => [f.k, `${fmt(f.from)}–${fmt(f.to)}`, f.n, `${mib(f.rss.min)} / ${mib(f.rss.med)} / ${mib(f.rss.max)}`,
      `${fmt(f.fds.min)} / ${fmt(f.fds.med)} / ${fmt(f.fds.max)}`, fmt(f.conns.med), fmt(f.base.max), fmt(f.lines, 0)])));
  out.push('');
  out.push(`Before the load: ${r.before.fds} descriptors, ${mib(r.before.rss)} MiB RSS, ${r.before.threads} threads. ` +
    `After the load, with every client gone: ${r.after.fds} descriptors, ${r.after.established} connections, ${r.after.closeWait} in CLOSE_WAIT, ${mib(r.after.rss)} MiB RSS, ${r.after.threads} threads. ` +
    `Growth limits: RSS of the last fifth ≤ max of the second + max(${RSS_SLACK * 100} %, ${RSS_SLACK_KIB / 1024} MiB) = ${mib(r.rssLimit)} MiB; ` +
    `descriptors less connections ≤ max of the second fifth + ${FD_SLACK} = ${r.fdLimit}; after the load ≤ ${r.before.fds} + ${FD_SETTLED_SLACK}.`);
  out.push('');
  out.push('### Verdict');
  out.push('');
  if (r.pass) out.push('PASS: no transport error, every answer as expected and from one of the two data directories, no ERROR record beyond the dropped connections, no growth.');
  else for (const f of r.failures) out.push(`- ${f}`);
  const details = [...r.samples.map((s) => `answer: ${s}`), ...r.otherErrors.slice(0, 10).map((e) => `ERROR record: ${e}`), ...r.otherStderr.slice(0, 10).map((e) => `standard error: ${e}`), ...r.h2.flatMap((g) => g.failures.map((f) => `h2load ${g.title}: ${f}`))];
  if (details.length) {
    out.push('');
    out.push('Details (first few):');
    out.push('');
    for (const d of details) out.push(`- \`${d.replaceAll('`', "'")}\``);
  }
  return out.join('\n') + '\n';
}

// ---------------------------------------------------------------------------------------------

async function main() {
  const opt = parseOptions(process.argv.slice(2));
  if (!fs.existsSync(opt.engine)) throw new Error(`no engine at ${opt.engine}: run bench/soak/run, which builds it`);
  const cores = planCores(opt);
  const say = (...a) => console.error('[soak]', ...a);
  // This process is a load generator too: the checker, the switch, the dropped connections.
  spawnSync('taskset', ['-a', '-p', '-c', cores.loadList, String(process.pid)], { stdio: 'ignore' });

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'respondo-soak-'));
  const children = new Set();
  let engine = null;
  const cleanup = () => {
    for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
    if (engine?.isRunning()) { try { engine.child.kill('SIGKILL'); } catch { /* gone */ } }
    if (!opt.keep) fs.rmSync(work, { recursive: true, force: true });
  };
  // Interrupted: every process started here ends, each by its own id (h2load slices through
  // stopAll, which knows them).
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { stopAll().finally(() => { cleanup(); process.exit(130); }); });

  const loadavg = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const failures = [];
  try {
    const port = await freePort();
    const gen = writeWorkDir(work, port);
    say(`work directory ${work}; engine on cores ${cores.engineList}, load on ${cores.loadList}; port ${port}`);
    engine = await startEngine({ engine: opt.engine, cores: cores.engineList, workers: cores.workers, work, config: gen.config, middleware: gen.middleware, port, watch: opt.saveEvery !== null });
    const clients = new Clients(port);

    // Every route once on each protocol from each data directory before the load: a wrong
    // answer here is a plain fault, not a soak finding.
    for (const dir of [DIRS[0], DIRS[1]]) {
      if (dir !== clients.switch.current) await clients.flip();
      for (const route of ROUTES) for (const proto of ['h1', 'h2']) await clients.check(proto, route);
    }
    await clients.flip();
    if (clients.bad.length) throw new Error(`wrong answers before the load:\n  ${clients.bad.join('\n  ')}`);
    clients.close();
    await sleep(500);
    const before = sample(engine.pid, port);

    const seconds = opt.duration;
    const t0 = Date.now();
    const deadline = t0 + seconds * 1000;
    const startedAt = new Date(t0).toISOString().replace('T', ' ').slice(0, 19) + ' UTC';
    say(`load for ${seconds} s from ${startedAt}`);

    // HTTP/1.1: wrk, every answer checked.
    const wrkConnections = 16;
    const script = path.join(work, 'soak.lua');
    writeWrkScript(script, ROUTES);
    const wrk = startWrk({ url: `http://127.0.0.1:${port}`, script, connections: wrkConnections, cores: cores.loadList, deadline: Math.ceil(deadline / 1000), seconds });
    children.add(wrk.child);

    // h2c: h2load, three groups with their expected status classes.
    const weighted = (pred) => ROUTES.filter(pred).flatMap((r) => Array(r.weight).fill(r.path));
    const h2Groups = [
      { id: 'get', title: 'GET, 2xx routes', uris: weighted((r) => r.method === 'GET' && r.status < 300), expect: '2xx', clients: 8, streams: 10, first: 5000 },
      { id: 'miss', title: 'GET, 404/410 routes', uris: weighted((r) => r.method === 'GET' && r.status >= 400), expect: '4xx', clients: 2, streams: 4, first: 2000 },
      { id: 'post', title: 'POST, body pattern and middleware', uris: ['/api/login', '/api/login', '/mw/profile'], body: '{"user":{"name":"admin","role":"admin"}}', expect: '2xx', clients: 2, streams: 4, first: 2000 },
    ];
    const h2Runs = h2Groups.map((g) => h2loadLoop(g, { port, cores: cores.loadList, deadline, work }));

    // The checker, the switch and the dropped connections, each on its own timer.
    const checkEveryMs = 25, flipEveryMs = 1000, dropEveryMs = 200;
    const loops = [];
    const every = (ms, fn) => loops.push((async () => {
      for (let i = 0; Date.now() < deadline; i++) {
        const next = t0 + (i + 1) * ms;
        await fn(i);
        await sleep(Math.max(0, next - Date.now()));
      }
    })());
    every(checkEveryMs, (i) => clients.check(i % 2 ? 'h2' : 'h1', ROUTES[Math.floor(i / 2) % ROUTES.length]));
    // Saves of the same rules: every answer stays as it was, while each save swaps the state.
    const saves = { count: 0, failed: 0 };
    if (opt.saveEvery !== null) {
      const original = fs.readFileSync(gen.config, 'utf8');
      every(opt.saveEvery, (i) => {
        const temp = `${gen.config}.saving`;
        try {
          fs.writeFileSync(temp, `${original}\n# save ${i}\n`);
          fs.renameSync(temp, gen.config);
          saves.count++;
        } catch (e) {
          saves.failed++;
          clients.note(`save ${i}: ${e.message}`);
        }
      });
    } else {
      every(flipEveryMs, () => clients.flip());
    }
    every(dropEveryMs, (i) => clients.drop(DROP_KINDS[i % DROP_KINDS.length]));
    // Not awaited one by one: each holds on for seconds.
    const hostile = [];
    const hostileEveryMs = 1000;
    every(hostileEveryMs, (i) => { hostile.push(clients.hostileClient(HOSTILE_KINDS[i % HOSTILE_KINDS.length])); });

    // Once a second: memory, descriptors, connections, log rate.
    const samples = [];
    let lastLines = engine.log.lines, lastT = Date.now();
    const sampler = setInterval(() => {
      const now = Date.now();
      const s = sample(engine.pid, port);
      s.t = now;
      s.lineRate = (engine.log.lines - lastLines) / ((now - lastT) / 1000);
      lastLines = engine.log.lines; lastT = now;
      samples.push(s);
      const elapsed = Math.round((now - t0) / 1000);
      if (elapsed % 10 === 0 && elapsed <= seconds) {
        say(`${elapsed} s: RSS ${mib(s.rss)} MiB, ${s.fds} fds, ${s.established} connections, ${fmt(s.lineRate)} log lines/s, ${engine.log.errorCount} ERROR records`);
      }
      if (!engine.isRunning()) clearInterval(sampler);
    }, 1000);

    await Promise.all(loops);
    await Promise.all(hostile);
    const h2 = await Promise.all(h2Runs);
    // wrk's threads stop by themselves at the deadline; then it is told to end and report.
    await sleep(Math.max(0, deadline + 2000 - Date.now()));
    try { process.kill(wrk.child.pid, 'SIGINT'); } catch { /* gone */ }
    const wrkKill = setTimeout(() => { try { process.kill(wrk.child.pid, 'SIGKILL'); } catch { /* gone */ } }, 30000);
    const wrkOut = await wrk.done;
    clearTimeout(wrkKill);
    children.delete(wrk.child);
    clearInterval(sampler);
    clients.close();

    // With every client gone the engine must be back to its descriptors from before the load.
    let after = sample(engine.pid, port);
    for (let i = 0; i < 50 && (after.fds > before.fds + FD_SETTLED_SLACK || after.established || after.closeWait); i++) {
      await sleep(200);
      after = sample(engine.pid, port);
    }
    const engineAlive = engine.isRunning();
    if (engineAlive) engine.child.kill('SIGTERM');
    const stopTimer = setTimeout(() => engine.child.kill('SIGKILL'), 10000);
    const exit = await engine.closed;
    clearTimeout(stopTimer);

    // Results.
    const wp = wrkOut.parsed;
    if (!wp) failures.push(`wrk gave no result (exit ${wrkOut.code ?? wrkOut.signal}): ${(wrkOut.stderr || wrkOut.raw).trim().slice(-300)}`);
    const stats = wp?.stats ?? {};
    const wrkRoutes = ROUTES.map((route, i) => {
      const ok = stats[`${i + 1}|ok`] ?? 0, st = stats[`${i + 1}|status`] ?? 0, body = stats[`${i + 1}|body`] ?? 0;
      return { ...route, count: ok + st + body, bad: st + body };
    });
    const wrkSum = { count: wrkRoutes.reduce((s, w) => s + w.count, 0) + (stats.unmatched ?? 0), bad: wrkRoutes.reduce((s, w) => s + w.bad, 0) + (stats.unmatched ?? 0),
      errors: wp?.errors ?? { connect: 0, read: 0, write: 0, timeout: 0 }, p50: wp?.p50 ?? NaN, p99: wp?.p99 ?? NaN, max: wp?.max ?? NaN };
    const wrkSamples = Object.entries(stats).filter(([k]) => k.startsWith('sample')).map(([, v]) => `HTTP/1.1 ${v}`);
    h2Groups.forEach((g, i) => {
      const r = h2[i];
      const wrongClass = g.expect === '2xx' ? r.s3 + r.s4 + r.s5 : r.s2 + r.s3 + r.s5;
      Object.assign(g, r, { bad: wrongClass });
    });

    const hostileCount = Object.values(clients.hostile).reduce((a, v) => a + v, 0);
    const dropsThatLog = Object.entries(clients.drops).filter(([k]) => k !== 'idle').reduce((s, [, v]) => s + v, 0) + hostileCount;
    const dropsBody = (clients.drops['h1 half body'] ?? 0) + (clients.drops['h2 no body'] ?? 0);
    const gone = (m) => m.startsWith('error serving connection: ') && (CLIENT_GONE.test(m.slice(26)) || CLIENT_ENDED.test(m.slice(26)));
    const causes = [...engine.log.errors];
    const clientGone = causes.filter(([m]) => gone(m)).reduce((a, [, n]) => a + n, 0);
    const otherErrors = causes.filter(([m]) => !gone(m)).map(([m, n]) => `${m} (×${n})`);
    const otherErrorCount = causes.filter(([m]) => !gone(m)).reduce((a, [, n]) => a + n, 0);
    const bodyLost = engine.stderr.filter((l) => /^failed to collect request incoming body: /.test(l)).length;
    const otherStderr = engine.stderr.filter((l) => l !== '' && !/^failed to collect request incoming body: /.test(l));
    const answers = clients.answers + wrkSum.count + h2Groups.reduce((s, g) => s + g.done, 0);
    const wrongAnswers = wrkSum.bad + h2Groups.reduce((s, g) => s + g.bad, 0) + clients.checks.h1.bad + clients.checks.h2.bad + clients.switch.bad;

    const inRun = samples.filter((s) => s.t <= deadline);
    const parts = fifths(inRun, t0, deadline);
    const second = parts[1], last = parts[4];
    const rssLimit = second.rss.max + Math.max(second.rss.max * RSS_SLACK, RSS_SLACK_KIB);
    const fdLimit = second.base.max + FD_SLACK;

    if (!engineAlive) failures.push(`the engine ended during the run (${exit.code ?? exit.signal})`);
    else if (exit.code !== 0) failures.push(`the engine exited with ${exit.code ?? exit.signal} on SIGTERM`);
    const e = wrkSum.errors;
    if (e.connect + e.read + e.write + e.timeout) failures.push(`wrk socket errors: connect ${e.connect}, read ${e.read}, write ${e.write}, timeout ${e.timeout}`);
    for (const g of h2Groups) if (g.transport) failures.push(`h2load (${g.title}): ${g.transport} transport failures`);
    if (wrongAnswers) failures.push(`${wrongAnswers} answers with an unexpected status or body`);
    if (clients.dropFailures) failures.push(`${clients.dropFailures} dropped connections could not even connect`);
    if (clients.dropLingering) failures.push(`${clients.dropLingering} dropped connections were still open on the engine's side after 5 s`);
    if (clients.hostileLingering) failures.push(`${clients.hostileLingering} hostile connections were still open ${HOSTILE_TIMEOUT_S + 5} s after they began`);
    if (otherErrorCount) failures.push(`${otherErrorCount} ERROR records not caused by a dropped connection`);
    if (clientGone > dropsThatLog) failures.push(`${clientGone} ERROR records for clients that left, but only ${dropsThatLog} connections were dropped`);
    if (bodyLost > dropsBody) failures.push(`${bodyLost} lost-body messages, but only ${dropsBody} connections were dropped in the body`);
    if (otherStderr.length) failures.push(`${otherStderr.length} unexpected lines on the engine's standard error`);
    // Dropped connections that sent a whole request may have a record without a counted answer.
    const dropsComplete = DROP_KINDS.filter((k) => DROPS[k].complete).reduce((a, k) => a + (clients.drops[k] ?? 0), 0) +
      (clients.hostile['zero-window'] ?? 0) + ABANDONED * (clients.hostile.abandon ?? 0);
    if (engine.log.records < answers || engine.log.records > answers + dropsComplete) {
      failures.push(`${fmt(engine.log.records)} request records in the log for ${fmt(answers)} answers and ${fmt(dropsComplete)} whole requests on dropped connections`);
    }
    if (opt.saveEvery !== null) {
      if (saves.failed) failures.push(`${saves.failed} saves of the configuration failed`);
      // Saves closer together than the watcher's quiet time may be taken as one.
      if (engine.log.reloads < Math.min(saves.count, 1) || engine.log.reloads > saves.count) {
        failures.push(`${fmt(engine.log.reloads)} reloads for ${fmt(saves.count)} saves`);
      }
      if (opt.saveEvery >= 200 && engine.log.reloads < saves.count * 0.9) {
        failures.push(`only ${fmt(engine.log.reloads)} reloads for ${fmt(saves.count)} saves ${opt.saveEvery} ms apart`);
      }
    }
    if (!(last.n && second.n)) failures.push('too few samples to compare the second and the last fifth');
    if (last.rss.max > rssLimit) failures.push(`RSS grew: ${mib(last.rss.max)} MiB in the last fifth, limit ${mib(rssLimit)} MiB (second fifth max ${mib(second.rss.max)} MiB)`);
    if (last.base.max > fdLimit) failures.push(`descriptors grew: ${last.base.max} beyond the connections in the last fifth, limit ${fdLimit}`);
    if (after.fds > before.fds + FD_SETTLED_SLACK) failures.push(`after the load the engine holds ${after.fds} descriptors, ${before.fds} before it`);
    if (after.established || after.closeWait) failures.push(`after the load the engine still has ${after.established} connections, ${after.closeWait} in CLOSE_WAIT`);

    const report = {
      pass: failures.length === 0, failures, startedAt, seconds, cores, engine: path.relative(root, opt.engine) || opt.engine, loadavg,
      middlewareLines: gen.middlewareLines, saveEvery: opt.saveEvery, saves, wrkConnections, h2Groups, checkEveryMs, flipEveryMs, dropEveryMs,
      wrkRoutes, wrk: wrkSum, h2: h2Groups, checks: clients.checks, switch: clients.switch, drops: clients.drops,
      answers, log: engine.log, stderr: engine.stderr, wrongAnswers, clientGone, otherErrors, otherErrorCount, dropsThatLog, bodyLost, dropsBody, otherStderr, dropsComplete, dropLingering: clients.dropLingering,
      hostile: clients.hostile, hostileLingering: clients.hostileLingering, hostileEveryMs,
      fifths: parts, before, after, rssLimit, fdLimit, samples: [...wrkSamples, ...clients.bad],
    };
    const text = render(report);
    process.stdout.write(text);
    if (opt.report) {
      fs.mkdirSync(path.dirname(opt.report), { recursive: true });
      fs.writeFileSync(opt.report, text);
      say(`report written to ${opt.report}`);
    }
    cleanup();
    return report.pass ? 0 : 1;
  } catch (err) {
    console.error(`[soak] FAIL: ${err.message}`);
    cleanup();
    return 1;
  }
}

main().then((code) => process.exit(code), (err) => { console.error(err); process.exit(1); });
