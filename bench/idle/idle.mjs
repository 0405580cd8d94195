// Idle keep-alive connections beside the load (started by bench/idle/run, which raises the
// descriptor limit first). For each server, in turn and in alternating order per round: the
// 64-connection wrk load alone, then the same load while this process holds N connections that
// made one request each and then wait; the server's RSS with the idle connections held and its
// peak under the load. Traffic goes to 127.0.0.1 only; every run is bounded in time.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { canonical, document } from '../lib/data.mjs';
import { wrk } from '../lib/load.mjs';
import { allowedCpus, currentRss, freePort, peakRss, resetPeak, sleep, startServer, stopAll, stopServer } from '../lib/procs.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const USAGE = `bench/idle/run [options]
  --idle N          idle connections held during the load (default 10000)
  --duration S      seconds per measured run (default 10)
  --rounds N        rounds, servers alternating their order (default 2)
  --engine PATH     the engine executable (default build-bench/respondo)
  --report FILE     also write the table to FILE
`;

function parseOptions(argv) {
  const o = { idle: 10000, duration: 10, rounds: 2, engine: path.join(root, 'build-bench/respondo'), report: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => { if (i + 1 >= argv.length) throw new Error(`${a} needs a value`); return argv[++i]; };
    switch (a) {
      case '--idle': o.idle = Number(next()); break;
      case '--duration': o.duration = Number(next()); break;
      case '--rounds': o.rounds = Number(next()); break;
      case '--engine': o.engine = path.resolve(next()); break;
      case '--report': o.report = path.resolve(next()); break;
      case '-h': case '--help': process.stdout.write(USAGE); process.exit(0); break;
      default: throw new Error(`unknown option ${a}\n${USAGE}`);
    }
  }
  if (!(o.idle >= 0 && o.idle <= 30000)) throw new Error('--idle must be between 0 and 30000');
  if (!(o.duration >= 1 && o.duration <= 60)) throw new Error('--duration must be between 1 and 60');
  if (!(o.rounds >= 1 && o.rounds <= 10)) throw new Error('--rounds must be between 1 and 10');
  return o;
}

// As bench.mjs: servers on up to 4 cores, the load (wrk and this process) on up to 4 others.
function planCores() {
  const cpus = allowedCpus();
  const n = cpus.length;
  const s = n >= 8 ? 4 : Math.max(1, Math.floor(n / 2));
  const server = cpus.slice(0, s);
  const load = n >= 2 ? cpus.slice(s, s + 4) : cpus;
  return { server: server.join(','), load: load.join(','), workers: server.length, threads: Math.min(4, load.length) };
}

function nginxConf(work, { port, workers, idle }) {
  return `worker_processes ${workers};
daemon off;
master_process on;
pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log warn;
# Room for every idle connection in any one worker (accepts need not spread evenly).
worker_rlimit_nofile ${idle + 4096};
events { worker_connections ${idle + 2048}; }
http {
  include /etc/nginx/mime.types;
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path ${work}/tmp/body;
  proxy_temp_path ${work}/tmp/proxy;
  fastcgi_temp_path ${work}/tmp/fastcgi;
  uwsgi_temp_path ${work}/tmp/uwsgi;
  scgi_temp_path ${work}/tmp/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${work};
    add_header access-control-allow-origin "*" always;
    add_header access-control-allow-headers "*" always;
    add_header access-control-allow-methods "GET, POST, OPTIONS" always;
  }
}
`;
}

// One connection that has had its answer and now waits; resolves with the socket.
function idleConnection(port, urlPath, held) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    let got = Buffer.alloc(0);
    const fail = (e) => { socket.destroy(); reject(e); };
    socket.setTimeout(10000, () => fail(new Error('no answer within 10 s')));
    socket.once('error', fail);
    socket.once('connect', () => socket.write(`GET ${urlPath} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`));
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = got.subarray(0, end).toString('latin1');
      const length = Number(head.match(/^content-length:\s*(\d+)/im)?.[1] ?? NaN);
      if (!/^HTTP\/1\.1 200 /.test(head) || !Number.isFinite(length)) return fail(new Error(`unexpected answer: ${head.split('\r\n')[0]}`));
      if (got.length < end + 4 + length) return;
      socket.setTimeout(0);
      socket.removeAllListeners('data');
      socket.removeListener('error', fail);
      socket.on('error', () => {});
      socket.once('close', () => { held.closed++; });
      resolve(socket);
    });
  });
}

async function openIdle(port, urlPath, count) {
  const held = { sockets: [], closed: 0 };
  for (let at = 0; at < count; at += 250) {
    const batch = [];
    for (let i = at; i < Math.min(count, at + 250); i++) batch.push(idleConnection(port, urlPath, held));
    held.sockets.push(...(await Promise.all(batch)));
  }
  return held;
}

function closeIdle(held) {
  for (const s of held.sockets) s.destroy();
}

const median = (xs) => {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return NaN;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

const mib = (kib) => (kib / 1024).toFixed(1);
const int = (x) => Math.round(x).toLocaleString('en');

async function measureServer(def, opt, cores) {
  const server = await startServer({ ...def, cores: cores.server });
  try {
    const load = (seconds) => wrk({ url: `http://127.0.0.1:${def.port}${def.urlPath}`, seconds, threads: cores.threads, connections: 64, cores: cores.load });
    await load(1);
    const alone = await load(opt.duration);
    const before = currentRss(server.pid);
    const t0 = Date.now();
    const held = await openIdle(def.port, def.urlPath, opt.idle);
    const openMs = Date.now() - t0;
    await sleep(500);
    const idleRss = currentRss(server.pid);
    resetPeak(server.pid);
    const loaded = await load(opt.duration);
    const peak = peakRss(server.pid);
    await sleep(200);
    const open = held.sockets.length - held.closed;
    closeIdle(held);
    const failed = alone.failed || loaded.failed || alone.socketErrors > 0 || loaded.socketErrors > 0;
    return { alone, loaded, before, idleRss, peak, open, openMs, failed };
  } finally {
    await stopServer(server.child);
  }
}

async function main() {
  const opt = parseOptions(process.argv.slice(2));
  if (!fs.existsSync(opt.engine)) throw new Error(`no engine at ${opt.engine}: bench/idle/run builds it`);
  const cores = planCores();
  const log = (...a) => console.error('[idle]', ...a);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'respondo-idle-'));
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { stopAll().finally(() => process.exit(130)); });
  try {
    fs.chmodSync(work, 0o755);  // nginx workers run as another user
    fs.mkdirSync(path.join(work, "data"));
    fs.mkdirSync(path.join(work, 'tmp'));
    fs.writeFileSync(path.join(work, 'data/small.json'), canonical(document(1, 1024, { kind: 'small' })));
    fs.writeFileSync(path.join(work, 'engine.toml'), '[url.paths]\n"small" = "data/small.json"\n');
    const enginePort = await freePort();
    const nginxPort = await freePort();
    fs.writeFileSync(path.join(work, 'nginx.conf'), nginxConf(work, { port: nginxPort, workers: cores.workers, idle: opt.idle }));
    const defs = [
      { name: 'engine', cmd: opt.engine, args: ['-c', 'engine.toml', '-p', String(enginePort)], cwd: work, port: enginePort, urlPath: '/small',
        env: { RESPONDO_WORKERS: String(cores.workers), NO_COLOR: '1' }, log: path.join(work, 'engine.stderr') },
      { name: 'nginx', cmd: 'nginx', args: ['-p', work + '/', '-e', path.join(work, 'nginx-startup.log'), '-c', path.join(work, 'nginx.conf')], cwd: work,
        port: nginxPort, urlPath: '/data/small.json', log: path.join(work, 'nginx.stderr') },
    ];
    log(`servers on cores ${cores.server} (${cores.workers} workers each), wrk and the idle connections on ${cores.load}; ${opt.idle} idle connections, ${opt.duration} s per run, ${opt.rounds} round(s)`);
    const runs = Object.fromEntries(defs.map((d) => [d.name, []]));
    for (let round = 0; round < opt.rounds; round++) {
      for (const def of round % 2 ? [...defs].reverse() : defs) {
        const r = await measureServer(def, opt, cores);
        runs[def.name].push(r);
        log(`${def.name}: ${int(r.alone.rps)} req/s alone, ${int(r.loaded.rps)} with ${r.open}/${opt.idle} idle open (opened in ${r.openMs} ms); RSS ${mib(r.before)} → ${mib(r.idleRss)} MiB idle held, peak ${mib(r.peak)} MiB under load${r.failed ? ' FAILED' : ''}`);
      }
    }
    const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    const rows = defs.map((d) => {
      const rs = runs[d.name];
      const m = (f) => median(rs.map(f));
      return { name: d.name, alone: m((r) => r.alone.rps), loaded: m((r) => r.loaded.rps), kept: m((r) => r.loaded.rps / r.alone.rps),
        p99a: m((r) => r.alone.p99), p99l: m((r) => r.loaded.p99), before: m((r) => r.before), idleRss: m((r) => r.idleRss),
        peak: m((r) => r.peak), open: Math.min(...rs.map((r) => r.open)), failed: rs.some((r) => r.failed) };
    });
    const nginx = rows.find((r) => r.name === 'nginx');
    const lines = [
      `${opt.idle.toLocaleString('en')} idle keep-alive HTTP/1.1 connections beside \`wrk -t${cores.threads} -c64 -d${opt.duration}s\` on the 1 KB file; servers on cores ${cores.server} (${cores.workers} workers each), load on ${cores.load}; ${opt.rounds} round(s), medians; load average after the run ${load}.`,
      '',
      '| server | req/s, load alone | req/s, idle held | kept | × nginx (idle held) | p99 ms alone / idle held | idle still open | RSS MiB before / idle held / peak under load |',
      '|---|---:|---:|---:|---:|---:|---:|---:|',
      ...rows.map((r) => `| ${r.name} | ${int(r.alone)} | ${int(r.loaded)} | ${(r.kept * 100).toFixed(0)} % | ${(r.loaded / nginx.loaded).toFixed(2)}× | ${r.p99a.toFixed(2)} / ${r.p99l.toFixed(2)} | ${int(r.open)} | ${mib(r.before)} / ${mib(r.idleRss)} / ${mib(r.peak)} |${r.failed ? ' errors' : ''}`),
    ];
    const text = lines.join('\n') + '\n';
    process.stdout.write(text);
    if (opt.report) fs.writeFileSync(opt.report, text);
    if (rows.some((r) => r.failed)) process.exitCode = 1;
  } finally {
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e.stack || String(e)); stopAll().finally(() => process.exit(1)); });
