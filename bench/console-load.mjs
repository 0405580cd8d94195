// The engine under a burst, headless and inside the console window: requests per second from
// wrk, and how long a single probe request waits during and after the burst. The window runs
// under a private Xvfb at 1600 x 1000 on the Server page, where every request adds a log line.
//   node bench/console-load.mjs [--build DIR] [--duration S] [--rounds N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { allowedCpus, freePort, sleep } from './lib/procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.dirname(here);

function options(argv) {
  const o = { build: path.join(root, 'build'), duration: 3, rounds: 1 };
  for (let i = 0; i < argv.length; i++) {
    const next = () => argv[++i];
    switch (argv[i]) {
      case '--build': o.build = path.resolve(next()); break;
      case '--duration': o.duration = Number(next()); break;
      case '--rounds': o.rounds = Number(next()); break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  return o;
}

const children = new Set();
// `prefix` is a command that runs the rest (taskset), or empty.
const pinned = (prefix, cmd, args) => (prefix.length ? [prefix[0], [...prefix.slice(1), cmd, ...args]] : [cmd, args]);
function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  children.add(child);
  child.once('exit', () => children.delete(child));
  child.out = '';
  child.stdout?.setEncoding('utf8');
  child.stdout?.on('data', (d) => { child.out += d; if (child.out.length > 1 << 20) child.out = child.out.slice(-4096); });
  child.stderr?.setEncoding('utf8');
  child.stderr?.on('data', () => {});
  return child;
}
function stopAll() {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
}
process.on('SIGINT', () => { stopAll(); process.exit(130); });

function run(cmd, args, opts = {}) {
  return new Promise((resolve) => {
    const child = start(cmd, args, opts);
    child.once('exit', (code) => resolve({ code, out: child.out }));
  });
}

// One request as a user's tool sends it; the time until the whole answer, or null (no answer).
async function probe(port) {
  const begin = process.hrtime.bigint();
  const r = await run('curl', ['-s', '-o', '/dev/null', '-m', '5', '-w', '%{http_code}', `http://127.0.0.1:${port}/`]);
  const ms = Number(process.hrtime.bigint() - begin) / 1e6;
  return r.out === '200' ? ms : null;
}

async function waitForPort(port, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if ((await probe(port)) !== null) return;
    await sleep(100);
  }
  throw new Error(`nothing answered on port ${port}`);
}

// wrk for the duration while a probe goes out every 100 ms; then ten probes after it.
async function burst(port, o, cpus) {
  const wrk = run(...pinned(cpus.load, 'wrk', ['-t2', '-c32', `-d${o.duration}s`, `http://127.0.0.1:${port}/`]));
  const during = [];
  let done = false;
  wrk.then(() => { done = true; });
  while (!done) {
    during.push(probe(port));
    await sleep(100);
  }
  const { out } = await wrk;
  const after = [];
  for (let i = 0; i < 10; i++) {
    after.push(await probe(port));
    await sleep(100);
  }
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? NaN);
  const timeouts = Number(/timeout (\d+)/.exec(out)?.[1] ?? 0);
  const all = [...(await Promise.all(during)), ...after];
  const worst = all.includes(null) ? Infinity : Math.max(...all);
  return { rps, timeouts, probes: all.length, worst };
}

function cpuSplit() {
  const cpus = allowedCpus();
  const wrap = (list) => (list.length ? ['taskset', '-c', list.join(',')] : []);
  if (cpus.length >= 8) return { server: wrap(cpus.slice(0, 4)), load: wrap(cpus.slice(4, 8)), note: 'server on 4 cores, wrk on 4 others' };
  return { server: [], load: [], note: 'server and wrk share the cores' };
}

async function startXvfb() {
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let number = '';
  xvfb.stdio[3].setEncoding('utf8');
  xvfb.stdio[3].on('data', (d) => { number += d; });
  for (let i = 0; i < 100 && !number.includes('\n'); i++) await sleep(100);
  if (!number.includes('\n')) throw new Error('Xvfb did not start');
  return `:${number.trim()}`;
}

async function main() {
  const o = options(process.argv.slice(2));
  const respondo = path.join(o.build, 'respondo');
  const module = path.join(o.build, 'respondesk.node');
  for (const file of [respondo, module]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build first (scripts/setup build)`);
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'respondesk-console-load-'));
  const cpus = cpuSplit();
  const results = { headless: [], console: [] };
  try {
    const port = await freePort();
    fs.writeFileSync(path.join(work, 'respondo.toml'), [
      '[listener]', 'ip_address = "127.0.0.1"', `port = ${port}`, '',
      '[general]', 'response_wait = 0', 'verbose = { header = true, body = true }', '',
      '[url.raw_paths]', '"/" = { code = 200, text = "{\\"hello\\":\\"world\\"}" }', '',
    ].join('\n'));
    fs.writeFileSync(path.join(work, 'window.cjs'),
      `require(${JSON.stringify(module)}).napiRun().then(() => process.exit(0), (e) => { console.error(e.message); process.exit(1); });\n`);
    const display = await startXvfb();
    const env = { ...process.env, DISPLAY: display };
    delete env.RESPONDO_WORKERS;
    for (let round = 0; round < o.rounds; round++) {
      {
        const server = start(...pinned(cpus.server, respondo, ['-c', 'respondo.toml']), { cwd: work, env, stdio: ['ignore', 'ignore', 'ignore'] });
        await waitForPort(port, 10000);
        results.headless.push(await burst(port, o, cpus));
        server.kill('SIGTERM');
        await new Promise((r) => server.once('exit', r));
      }
      {
        const window = start(...pinned(cpus.server, process.execPath, ['window.cjs', '-c', 'respondo.toml']), { cwd: work, env });
        await waitForPort(port, 20000);
        const xdotool = (...args) => run('xdotool', args, { env });
        let id = '';
        for (let i = 0; i < 50 && !id; i++) {
          id = (await xdotool('search', '--onlyvisible', '--pid', String(window.pid))).out.split('\n')[0];
          if (!id) await sleep(100);
        }
        if (!id) throw new Error('the console window did not show');
        await xdotool('windowsize', '--sync', id, '1600', '1000');
        await sleep(500);
        results.console.push(await burst(port, o, cpus));
        window.kill('SIGKILL');
        await new Promise((r) => window.once('exit', r));
      }
    }
  } finally {
    stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
  const best = (list) => list.reduce((a, b) => (b.rps > a.rps ? b : a));
  const worst = (list) => Math.max(...list.map((r) => r.worst));
  const h = best(results.headless);
  const c = best(results.console);
  const fmt = (ms) => (Number.isFinite(ms) ? `${ms.toFixed(0)} ms` : 'no answer');
  console.log(`wrk -t2 -c32 -d${o.duration}s, verbose log, response_wait = 0; ${cpus.note}; ${os.cpus().length} cores (${os.cpus()[0].model}); ${o.rounds} round(s)`);
  console.log('| run | requests/s | wrk time-outs | slowest probe (during and after) |');
  console.log('|---|---:|---:|---:|');
  console.log(`| headless respondo | ${h.rps.toFixed(0)} | ${h.timeouts} | ${fmt(worst(results.headless))} |`);
  console.log(`| console window, 1600 x 1000, Server page | ${c.rps.toFixed(0)} | ${c.timeouts} | ${fmt(worst(results.console))} |`);
  console.log(`console / headless: ${(c.rps / h.rps).toFixed(2)}`);
}

main().catch((e) => {
  stopAll();
  console.error(e.stack ?? String(e));
  process.exit(1);
});
