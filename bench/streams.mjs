// Streams under load: N server-sent-event clients each receiving one event a second for D
// seconds (engine RSS, CPU, p50/p99 event delay against each stream's schedule), then a push
// to N WebSocket clients (time until the last one has it). Traffic goes to 127.0.0.1 only; every
// wait is bounded and the engine is stopped by its process id at the end.
//
//   node --experimental-websocket bench/streams.mjs [--bin build/respondo] [--clients 10000]
//        [--seconds 60] [--websockets 10000]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? args[at + 1] : fallback;
};
const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const BIN = option('bin', path.join(root, 'build', 'respondo'));
const CLIENTS = Number(option('clients', 10000));
const SECONDS = Number(option('seconds', 60));
const WEBSOCKETS = Number(option('websockets', 10000));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime, in clock ticks (100 a second)
}
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// One SSE client on a raw socket: cheap enough that 10,000 fit in this process.
function sseClient(port, delays) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let opened = 0;
    let events = 0;
    let head = true;
    let text = '';
    socket.setNoDelay(true);
    socket.on('connect', () => socket.write('GET /tick HTTP/1.1\r\nHost: bench\r\n\r\n'));
    socket.on('data', (chunk) => {
      const now = performance.now();
      text += chunk.toString('latin1');
      if (head) {
        const end = text.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = false;
        opened = now;
        text = text.slice(end + 4);
        resolve(socket);
      }
      // Each event is due a second after the one before, on the stream's schedule: its delay is
      // measured against the first one's arrival (which the client cannot tell from the open).
      let at;
      while ((at = text.indexOf('\n\n')) >= 0) {
        text = text.slice(at + 2);
        if (events === 0) opened = now;
        else delays.push(now - opened - events * 1000);
        events += 1;
      }
    });
    socket.on('error', reject);
  });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'respondo-streams-bench-'));
  fs.writeFileSync(
    path.join(dir, 'respondo.toml'),
    `[listener]\ntimeouts = { idle = 0 }\n[general]\nadmin_path = "/__admin"\n[url.paths]\n` +
      `"tick" = { events = [ { data = "t", after_ms = 1000 } ], repeat = "forever" }\n` +
      `"ws" = { websocket = {} }\n`,
  );
  const port = await freePort();
  const engine = spawn(BIN, ['-c', 'respondo.toml', '-p', String(port)], { cwd: dir, stdio: 'ignore' });
  const stop = () => {
    engine.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.on('exit', stop);
  await sleep(500);
  const baseRss = rssMiB(engine.pid);

  const delays = [];
  const sockets = [];
  for (let i = 0; i < CLIENTS; i += 200) {
    const batch = [];
    for (let j = i; j < Math.min(CLIENTS, i + 200); j++) batch.push(sseClient(port, delays));
    sockets.push(...(await Promise.all(batch)));
  }
  // Delays count from the moment all are open.
  await sleep(2000);
  delays.length = 0;
  const ticks0 = cpuTicks(engine.pid);
  const began = performance.now();
  let peakRss = 0;
  while (performance.now() - began < SECONDS * 1000) {
    await sleep(1000);
    peakRss = Math.max(peakRss, rssMiB(engine.pid));
  }
  const cores = (cpuTicks(engine.pid) - ticks0) / 100 / ((performance.now() - began) / 1000);
  console.log(
    `${CLIENTS} SSE clients, one event a second for ${SECONDS} s: engine RSS ${peakRss.toFixed(0)} MiB ` +
      `(${baseRss.toFixed(0)} MiB before), ${cores.toFixed(2)} cores, ${delays.length} events, ` +
      `delay p50 ${percentile(delays, 50).toFixed(1)} ms, p99 ${percentile(delays, 99).toFixed(1)} ms, ` +
      `max ${delays.reduce((a, b) => Math.max(a, b), -Infinity).toFixed(1)} ms`,
  );
  for (const socket of sockets) socket.destroy();
  await sleep(1000);

  if (typeof WebSocket !== 'function') {
    console.log('push to WebSockets: skipped (run node with --experimental-websocket)');
    return;
  }
  const clients = [];
  let received = 0;
  let last = 0;
  for (let i = 0; i < WEBSOCKETS; i += 200) {
    const batch = [];
    for (let j = i; j < Math.min(WEBSOCKETS, i + 200); j++) {
      batch.push(
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
          ws.onopen = () => resolve(ws);
          ws.onerror = () => reject(new Error('websocket failed'));
          ws.onmessage = () => {
            received += 1;
            last = performance.now();
          };
        }),
      );
    }
    clients.push(...(await Promise.all(batch)));
  }
  await sleep(1000);
  const sent = performance.now();
  const answer = await fetch(`http://127.0.0.1:${port}/__admin/push?path=/ws`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: '{"to":"all"}',
  }).then((r) => r.json());
  for (let i = 0; i < 100 && received < WEBSOCKETS; i++) await sleep(50);
  console.log(
    `push to ${answer.clients} WebSocket clients: ${received} received, the last ` +
      `${(last - sent).toFixed(0)} ms after the push was sent`,
  );
  for (const ws of clients) ws.close();
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
