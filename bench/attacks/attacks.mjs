// Hostile clients against the engine and nginx, one attack at a time, each server started fresh
// for each attack with 2 workers on the same two cores and at most 1,024 descriptors (a common
// default). Meanwhile a checker sends one HTTP/1.1 request (new connection) and one h2c request
// every 100 ms. Per attack and server: whether the server survived, how many checker requests were
// answered during the attack, their p99, the peak RSS, the server's CPU time, and whether the server recovered: within
// 10 s of the attacker leaving, the checker is answered again and the server holds no more than
// 10 descriptors above what it held before. Traffic goes only to 127.0.0.1; every attack stops by
// itself after its duration.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { canonical, document } from '../lib/data.mjs';
import {
  allowedCpus, cpuSeconds, freePort, peakRss, processTree, resetPeak, sleep, startServer, stopAll, stopServer,
} from '../lib/procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

const HELP = `usage: bench/attacks/run [options]
  --seconds N        length of each attack (default 15)
  --only A,B         these attacks only: ${'{attacks}'}
  --servers A,B      engine, nginx (default both)
  --engine FILE      the respondo executable (default build-bench/respondo)
  --update-readme    put the table into bench/README.md
  --help             this text`;

function options(argv) {
  const opt = { seconds: 15, only: null, servers: ['engine', 'nginx'], engine: null, readme: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--seconds') opt.seconds = Number(value());
    else if (a === '--only') opt.only = value().split(',');
    else if (a === '--servers') opt.servers = value().split(',');
    else if (a === '--engine') opt.engine = path.resolve(value());
    else if (a === '--update-readme') opt.readme = true;
    else if (a === '--help' || a === '-h') opt.help = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (!(opt.seconds > 0)) throw new Error('--seconds needs a positive number');
  return opt;
}

// ---- HTTP/2 frames, written by hand so that a client can misbehave as it likes ----

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const T = { DATA: 0, HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, CONTINUATION: 9 };
const END_STREAM = 1;
const END_HEADERS = 4;
const ACK = 1;

function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(stream & 0x7fffffff, 5);
  return Buffer.concat([head, payload]);
}

function settings(pairs) {
  const payload = Buffer.alloc(6 * pairs.length);
  pairs.forEach(([id, value], i) => {
    payload.writeUInt16BE(id, 6 * i);
    payload.writeUInt32BE(value, 6 * i + 2);
  });
  return frame(T.SETTINGS, 0, 0, payload);
}

// HPACK integer with a 7-bit prefix (string lengths without Huffman coding).
function int7(n) {
  if (n < 127) return Buffer.from([n]);
  const bytes = [127];
  n -= 127;
  while (n >= 128) {
    bytes.push((n % 128) + 128);
    n = Math.floor(n / 128);
  }
  bytes.push(n);
  return Buffer.from(bytes);
}

// A literal field without indexing and with a literal name: no decoder state is involved.
function field(name, value) {
  const n = Buffer.from(name);
  const v = Buffer.from(value);
  return Buffer.concat([Buffer.from([0]), int7(n.length), n, int7(v.length), v]);
}

function requestBlock(target, extra = []) {
  return Buffer.concat([
    field(':method', 'GET'), field(':scheme', 'http'), field(':path', target),
    field(':authority', '127.0.0.1'), ...extra.map(([n, v]) => field(n, v)),
  ]);
}

// A header block in HEADERS and as many CONTINUATION frames as 16 KiB frames need.
function headerFrames(stream, block, endStream = true) {
  const parts = [];
  for (let at = 0; at < block.length || parts.length === 0; at += 16384) {
    parts.push(block.subarray(at, at + 16384));
  }
  return Buffer.concat(parts.map((part, i) => {
    const last = i === parts.length - 1;
    const flags = (last ? END_HEADERS : 0) | (i === 0 && endStream ? END_STREAM : 0);
    return frame(i === 0 ? T.HEADERS : T.CONTINUATION, flags, stream, part);
  }));
}

// An h2c connection that answers the server's SETTINGS and otherwise only reads and drops.
function h2Raw(port, { initialWindow } = {}) {
  const socket = net.connect(port, '127.0.0.1');
  socket.on('error', () => {});
  const own = initialWindow === undefined ? [] : [[4, initialWindow]];
  socket.write(Buffer.concat([PREFACE, settings(own)]));
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 9) {
      const length = pending.readUIntBE(0, 3);
      if (pending.length < 9 + length) break;
      if (pending[3] === T.SETTINGS && !(pending[4] & ACK) && !socket.destroyed) {
        socket.write(frame(T.SETTINGS, ACK, 0));
      }
      pending = pending.subarray(9 + length);
    }
  });
  return socket;
}

// ---- the attacks: each runs until `until` (a time from Date.now()), then leaves ----

const connected = (socket) => new Promise((resolve) => {
  socket.once('connect', () => resolve(true));
  socket.once('error', () => resolve(false));
  socket.once('close', () => resolve(false));
});

const ATTACKS = {
  // 20 connections x 100 streams of a 190 KB answer with the peer's window at 0, never opened.
  'zero-window': async (s, until) => {
    const sockets = [];
    for (let c = 0; c < 20; c++) {
      const socket = h2Raw(s.h2port, { initialWindow: 0 });
      sockets.push(socket);
      let streams = Buffer.alloc(0);
      for (let i = 0; i < 100; i++) {
        streams = Buffer.concat([streams, headerFrames(1 + 2 * i, requestBlock(s.paths.large))]);
      }
      socket.write(streams);
    }
    await sleep(Math.max(0, until - Date.now()));
    for (const socket of sockets) socket.destroy();
  },
  // Connections of 100 pipelined requests to an answer that waits 3 s, each closed at once; two
  // such clients in a loop.
  abandon: async (s, until) => {
    const batch = `GET ${s.paths.slow} HTTP/1.1\r\nHost: x\r\n\r\n`.repeat(100);
    const client = async () => {
      while (Date.now() < until) {
        const socket = net.connect(s.port, '127.0.0.1');
        socket.on('error', () => {});
        if (await connected(socket)) socket.end(batch);
        socket.destroy();
        await sleep(1);
      }
    };
    await Promise.all([client(), client()]);
  },
  // 3,000 connections that send a header byte every 5 s.
  slowloris: async (s, until) => {
    const sockets = [];
    for (let i = 0; i < 3000 && Date.now() < until; i++) {
      const socket = net.connect(s.port, '127.0.0.1');
      socket.on('error', () => {});
      socket.write('GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ');
      sockets.push(socket);
      if (i % 100 === 99) await sleep(10);
    }
    while (Date.now() < until) {
      await sleep(Math.min(5000, Math.max(0, until - Date.now())));
      for (const socket of sockets) if (!socket.destroyed && socket.writable) socket.write('a');
    }
    for (const socket of sockets) socket.destroy();
  },
  // Six connections sending header lists of about 100 KiB, again on each new connection.
  'hpack-bomb': async (s, until) => {
    const big = [['x-big', 'b'.repeat(100 * 1024)]];
    const client = async () => {
      while (Date.now() < until) {
        const socket = h2Raw(s.h2port);
        if (!(await connected(socket))) continue;
        for (let stream = 1; stream < 2000 && !socket.destroyed && Date.now() < until; stream += 2) {
          if (!socket.write(headerFrames(stream, requestBlock('/', big)))) {
            await new Promise((resolve) => {
              socket.once('drain', resolve);
              socket.once('close', resolve);
            });
          }
        }
        socket.destroy();
      }
    };
    await Promise.all(Array.from({ length: 6 }, client));
  },
  // Four connections opening streams and resetting them at once, 100 at a time.
  'rapid-reset': async (s, until) => {
    const rst = (stream) => frame(T.RST_STREAM, 0, stream, Buffer.from([0, 0, 0, 8]));
    const client = async () => {
      while (Date.now() < until) {
        const socket = h2Raw(s.h2port);
        if (!(await connected(socket))) continue;
        for (let stream = 1; stream < 2 ** 30 && !socket.destroyed && Date.now() < until;) {
          const parts = [];
          for (let i = 0; i < 100; i++, stream += 2) {
            parts.push(headerFrames(stream, requestBlock(s.paths.large)), rst(stream));
          }
          if (!socket.write(Buffer.concat(parts))) {
            await new Promise((resolve) => {
              socket.once('drain', resolve);
              socket.once('close', resolve);
            });
          }
          await sleep(0);
        }
        socket.destroy();
      }
    };
    await Promise.all(Array.from({ length: 4 }, client));
  },
  // 101 streams on one connection, again and again: the 101st must not cost the other 100.
  'stream-limit': async (s, until) => {
    while (Date.now() < until) {
      const socket = h2Raw(s.h2port);
      if (!(await connected(socket))) continue;
      await sleep(20);  // the server's SETTINGS arrive and are acknowledged
      const parts = [];
      for (let i = 0; i < 101; i++) parts.push(headerFrames(1 + 2 * i, requestBlock(s.paths.slow)));
      socket.write(Buffer.concat(parts));
      await sleep(200);
      socket.destroy();
    }
  },
  // Four connections sending PING after PING without reading the answers.
  'ping-flood': async (s, until) => {
    const ping = frame(T.PING, 0, 0, Buffer.alloc(8));
    const pings = Buffer.concat(Array.from({ length: 1000 }, () => ping));
    const client = async () => {
      while (Date.now() < until) {
        const socket = h2Raw(s.h2port);
        if (!(await connected(socket))) continue;
        socket.pause();
        while (!socket.destroyed && Date.now() < until) {
          if (!socket.write(pings)) {
            await Promise.race([
              new Promise((resolve) => socket.once('drain', resolve)), sleep(1000),
            ]);
            if (socket.writableLength > 64 << 20) break;  // the server stopped reading
          }
          await sleep(0);
        }
        socket.destroy();
      }
    };
    await Promise.all(Array.from({ length: 4 }, client));
  },
  // Connections opened and closed as fast as four clients can.
  churn: async (s, until) => {
    const client = async () => {
      while (Date.now() < until) {
        const socket = net.connect(s.port, '127.0.0.1');
        socket.on('error', () => {});
        await connected(socket);
        socket.destroy();
      }
    };
    await Promise.all(Array.from({ length: 4 }, client));
  },
};

// ---- the checker ----

function h1Check(port, target) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false, timeout: 2000 },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode === 200 ? performance.now() - t0 : null));
        res.on('error', () => resolve(null));
      });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

class H2Checker {
  constructor(port) { this.port = port; }
  check(target) {
    return new Promise((resolve) => {
      if (!this.session || this.session.destroyed || this.session.closed) {
        this.session = http2.connect(`http://127.0.0.1:${this.port}`);
        this.session.on('error', () => {});
      }
      const t0 = performance.now();
      let req;
      try {
        req = this.session.request({ ':path': target });
      } catch {
        this.session.destroy();
        return resolve(null);
      }
      const timer = setTimeout(() => {
        req.close();
        this.session.destroy();
        resolve(null);
      }, 2000);
      let status = 0;
      req.on('response', (h) => { status = h[':status']; });
      req.on('data', () => {});
      req.on('end', () => {
        clearTimeout(timer);
        resolve(status === 200 ? performance.now() - t0 : null);
      });
      req.on('error', () => {
        clearTimeout(timer);
        resolve(null);
      });
    });
  }
  close() { this.session?.destroy(); }
}

// The checker runs on a thread of its own, so that a busy attacker does not delay it.
function checkerThread() {
  const { port, h2port } = workerData;
  const h2 = new H2Checker(h2port);
  const results = [];
  let running = true;
  parentPort.once('message', () => { running = false; });
  (async () => {
    while (running) {
      const tick = sleep(100);
      const [a, b] = await Promise.all([h1Check(port, '/'), h2.check('/')]);
      results.push(a, b);
      await tick;
    }
    h2.close();
    parentPort.postMessage(results);
  })();
}

function startChecker(s) {
  const worker = new Worker(fileURLToPath(import.meta.url), {
    workerData: { port: s.port, h2port: s.h2port },
  });
  const done = new Promise((resolve) => worker.once('message', resolve));
  return {
    async stop() {
      worker.postMessage('stop');
      const results = await done;
      await worker.terminate();
      return results;
    },
  };
}

async function answered(s) {
  const h2 = new H2Checker(s.h2port);
  const [a, b] = await Promise.all([h1Check(s.port, '/'), h2.check('/')]);
  h2.close();
  return a !== null && b !== null;
}

const descriptors = (pid) => {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return 0;
  }
};
// nginx's descriptors are its workers'.
const serverDescriptors = (s) => s.workers().reduce((sum, pid) => sum + descriptors(pid), 0);

function percentile(values, p) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// ---- servers ----

function writeData(work) {
  const data = path.join(work, 'data');
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'large.json'), canonical(document(7, 190 * 1024)));
  fs.writeFileSync(path.join(data, 'ok.txt'), 'ok');
  fs.writeFileSync(path.join(data, 'slow.txt'), 'slow');
}

async function serverDef(name, work, opt) {
  const port = await freePort();
  if (name === 'engine') {
    const config = path.join(work, `engine-${port}.toml`);
    fs.writeFileSync(config, `[listener]
ip_address = "127.0.0.1"
port = ${port}

[url]
data_dir = "data"

[url.raw_paths]
"/" = { text = "ok" }
"/large" = "large.json"
"/slow" = { text = "slow", wait_more = 3000 }
`);
    const cmd = opt.engine ?? path.join(root, 'build-bench', 'respondo');
    return {
      name, port, h2port: port, cmd, args: ['-c', config], env: { RESPONDO_WORKERS: '2' },
      paths: { large: '/large', slow: '/slow' },
    };
  }
  const h2port = await freePort();
  const prefix = path.join(work, `nginx-${port}`);
  fs.mkdirSync(path.join(prefix, 'logs'), { recursive: true });
  const conf = path.join(prefix, 'nginx.conf');
  // nginx has no answer that waits: its "slow" answer is a small file.
  fs.writeFileSync(conf, `worker_processes 2;
daemon off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/logs/error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  server {
    listen 127.0.0.1:${port};
    listen 127.0.0.1:${h2port} http2;
    root ${path.join(work, 'data')};
    location = / { return 200 "ok"; }
    location = /large { default_type application/json; try_files /large.json =404; }
    location = /slow { try_files /slow.txt =404; }
  }
}
`);
  return {
    name, port, h2port, cmd: 'nginx', args: ['-p', `${prefix}/`, '-e', `${prefix}/logs/error.log`, '-c', conf],
    env: {}, paths: { large: '/large', slow: '/slow' },
  };
}

async function runOne(def, attack, opt, cores, work) {
  const started = await startServer({
    name: def.name, cmd: 'prlimit', args: ['--nofile=1024:1024', def.cmd, ...def.args],
    env: def.env, port: def.port, cores: cores.server, cwd: work,
    log: path.join(work, `${def.name}-${attack}.log`),
  });
  // For nginx, the h2c port listens a moment after the first.
  for (let i = 0; i < 100 && !(await answered(def)); i++) await sleep(50);
  const pid = started.pid;
  const s = { ...def, workers: () => processTree(pid) };
  await sleep(300);
  const fdsBefore = serverDescriptors(s);
  resetPeak(pid);
  const cpuBefore = cpuSeconds(pid);
  const checker = startChecker(s);
  const until = Date.now() + opt.seconds * 1000;
  await Promise.race([ATTACKS[attack](s, until), sleep(opt.seconds * 1000 + 20000)]);
  const results = await checker.stop();
  const survived = started.child.exitCode === null && started.child.signalCode === null;
  const rss = peakRss(pid);
  const cpu = cpuSeconds(pid) - cpuBefore;
  let recovered = false;
  const left = Date.now();
  while (survived && Date.now() - left < 10000) {
    if ((await answered(s)) && serverDescriptors(s) <= fdsBefore + 10) {
      recovered = true;
      break;
    }
    await sleep(200);
  }
  await stopServer(started.child);
  const times = results.filter((v) => v !== null);
  return {
    server: def.name, attack, survived, answered: times.length, sent: results.length,
    p99: percentile(times, 99), rssMiB: rss / 1024, cpu, recovered,
    recoveredIn: recovered ? (Date.now() - left) / 1000 : null,
  };
}

function table(rows, opt, meta) {
  const lines = [
    `Attacks of ${opt.seconds} s each, ${meta.date}, ${meta.cores} cores; servers: 2 workers on cores ` +
      `${meta.serverCores}, at most 1,024 descriptors; attackers and checker on the other cores ` +
      `(\`bench/attacks/run\`).`,
    '',
    '| attack | server | survived | checker answered | checker p99 | peak RSS | server CPU | recovered |',
    '|---|---|---|---|---|---|---|---|',
  ];
  for (const r of rows) {
    lines.push(`| ${r.attack} | ${r.server} | ${r.survived ? 'yes' : '**no**'} | ` +
      `${r.answered}/${r.sent} | ${r.p99 === null ? '–' : `${r.p99.toFixed(1)} ms`} | ` +
      `${r.rssMiB.toFixed(1)} MiB | ${r.cpu.toFixed(1)} s | ${r.recovered ? `yes, ${r.recoveredIn.toFixed(1)} s` : '**no**'} |`);
  }
  return lines.join('\n');
}

async function main() {
  const opt = options(process.argv.slice(2));
  if (opt.help) {
    console.log(HELP.replace('{attacks}', Object.keys(ATTACKS).join(', ')));
    return;
  }
  const attacks = opt.only ?? Object.keys(ATTACKS);
  for (const a of attacks) if (!ATTACKS[a]) throw new Error(`no attack named ${a}`);
  const cpus = allowedCpus();
  const cores = { server: cpus.length >= 4 ? `${cpus[0]},${cpus[1]}` : null };
  if (cores.server) {
    // Attackers and checker keep off the servers' cores.
    spawnSync('taskset', ['-apc', cpus.slice(2).join(','), String(process.pid)]);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'respondo-attacks-'));
  writeData(work);
  const rows = [];
  try {
    for (const attack of attacks) {
      for (const name of opt.servers) {
        const def = await serverDef(name, work, opt);
        const row = await runOne(def, attack, opt, cores, work);
        console.error(`${attack} / ${name}: ${JSON.stringify(row)}`);
        rows.push(row);
      }
    }
  } finally {
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
  const meta = { date: new Date().toISOString().slice(0, 10), cores: cpus.length, serverCores: cores.server ?? 'all (shared)' };
  const text = table(rows, opt, meta);
  console.log(text);
  const results = path.join(here, '..', 'results');
  fs.mkdirSync(results, { recursive: true });
  fs.writeFileSync(path.join(results, 'attacks.md'), `${text}\n`);
  if (opt.readme) {
    const readme = path.join(here, '..', 'README.md');
    const begin = '<!-- attacks:begin -->';
    const end = '<!-- attacks:end -->';
    const old = fs.readFileSync(readme, 'utf8');
    const block = `${begin}\n${text}\n${end}`;
    const next = old.includes(begin)
      ? old.replace(new RegExp(`${begin}[\\s\\S]*${end}`), block)
      : `${old.trimEnd()}\n\n## Hostile clients\n\n${block}\n`;
    fs.writeFileSync(readme, next);
  }
}

if (isMainThread) {
  main().catch(async (error) => {
    console.error(`attacks: ${error.message}`);
    await stopAll();
    process.exit(1);
  });
} else {
  checkerThread();
}
