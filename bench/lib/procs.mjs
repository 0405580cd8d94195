// Starting, watching and stopping server processes; every process is ended by its own id.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';

const started = new Set();
export const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK']).stdout?.toString().trim()) || 100;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The CPUs this process may run on (taskset and cgroups limit them), in ascending order.
export function allowedCpus() {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s+(\S+)/m);
  const cpus = [];
  for (const part of (m ? m[1] : `0-${os.cpus().length - 1}`).split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let c = a; c <= (b ?? a); c++) cpus.push(c);
  }
  return cpus;
}

const handedOut = new Set();

// A port free now and not handed out before (servers are started only after all are chosen).
export async function freePort() {
  for (;;) {
    const port = await anyFreePort();
    if (!handedOut.has(port)) {
      handedOut.add(port);
      return port;
    }
  }
}

function anyFreePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => { sock.destroy(); resolve(false); });
  });
}

// Children and grandchildren of a process, from /proc (nginx's workers, node's helpers).
export function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of children.get(p) ?? []) walk(c); };
  walk(pid);
  return out;
}

function statusField(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// Resets the peak RSS of the whole tree, so that the next reading is the peak of one run.
export function resetPeak(pid) {
  for (const p of processTree(pid)) {
    try { fs.writeFileSync(`/proc/${p}/clear_refs`, '5'); } catch { /* not ours or gone */ }
  }
}

// Peak RSS (VmHWM) summed over the tree, in KiB. Shared pages of nginx's workers count per worker.
export const peakRss = (pid) => processTree(pid).reduce((s, p) => s + statusField(p, 'VmHWM'), 0);
export const currentRss = (pid) => processTree(pid).reduce((s, p) => s + statusField(p, 'VmRSS'), 0);

// CPU time (user + system, all threads) of the tree, in seconds.
export function cpuSeconds(pid) {
  let ticks = 0;
  for (const p of processTree(pid)) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch { /* gone */ }
  }
  return ticks / CLK_TCK;
}

// Time the given CPUs spent running processes (user, nice, system; not interrupts, which the
// kernel accounts apart from the process they ran for), in seconds, from /proc/stat.
export function busySeconds(cpus) {
  const want = new Set(cpus.map((c) => `cpu${c}`));
  let ticks = 0;
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const f = line.split(/\s+/);
    if (!want.has(f[0])) continue;
    const v = f.slice(1, 4).map(Number);  // user nice system
    ticks += v[0] + v[1] + v[2];
  }
  return ticks / CLK_TCK;
}

// Starts a server and waits until its port accepts connections. Returns the process and the time
// from spawn to listening, in milliseconds.
export async function startServer({ name, cmd, args, cwd, env, port, cores, log, timeoutMs = 60000 }) {
  const argv = cores ? ['taskset', ['-c', cores, cmd, ...args]] : [cmd, args];
  const out = log ? fs.openSync(log, 'w') : 'ignore';
  const t0 = process.hrtime.bigint();
  const child = spawn(argv[0], argv[1], { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', out] });
  started.add(child);
  let exited = null;
  child.once('exit', (code, signal) => { exited = { code, signal }; started.delete(child); });
  if (typeof out === 'number') fs.closeSync(out);
  for (;;) {
    if (exited) {
      const tail = log && fs.existsSync(log) ? fs.readFileSync(log, 'utf8').slice(-2000) : '';
      throw new Error(`${name} exited (${exited.code ?? exited.signal}) before listening\n${tail}`);
    }
    if (await canConnect(port)) break;
    if (Number(process.hrtime.bigint() - t0) / 1e6 > timeoutMs) {
      await stopServer(child);
      throw new Error(`${name} did not listen on port ${port} within ${timeoutMs} ms`);
    }
    await sleep(2);
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { child, pid: child.pid, ms };
}

export async function stopServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const tree = processTree(child.pid);
  const done = new Promise((r) => child.once('exit', r));
  try { process.kill(child.pid, 'SIGTERM'); } catch { /* gone */ }
  const timer = sleep(3000).then(() => 'timeout');
  if ((await Promise.race([done, timer])) === 'timeout') {
    for (const p of tree) { try { process.kill(p, 'SIGKILL'); } catch { /* gone */ } }
    await done;
  }
  // Helpers the server left behind (none expected) go too, each by its id.
  for (const p of tree.slice(1)) { try { process.kill(p, 'SIGKILL'); } catch { /* gone */ } }
}

export async function stopAll() {
  await Promise.all([...started].map(stopServer));
}

// Runs a command to completion with a hard time limit; resolves with its output.
export function run(cmd, args, { timeoutMs, cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    started.add(child);
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = timeoutMs ? setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, timeoutMs) : null;
    child.once('close', (code, signal) => {
      if (timer) clearTimeout(timer);
      started.delete(child);
      resolve({ code, signal, stdout, stderr });
    });
  });
}
