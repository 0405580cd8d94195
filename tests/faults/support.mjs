// Helpers of the fault tests, on top of the end-to-end helpers: the engine's open descriptors,
// raw HTTP/2 frames for clients that misbehave on purpose, and many sockets at once.
import fs from 'node:fs';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until `predicate()` holds; resolves whether it did within the time-out.
export async function waitFor(predicate, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (Date.now() >= end) return false;
    await sleep(50);
  }
}

// Descriptors the engine process holds right now.
export function fdCount(engine) {
  return fs.readdirSync(`/proc/${engine.child.pid}/fd`).length;
}

// Waits until the engine holds at most `limit` descriptors; fails with the count otherwise.
export async function expectFdsAtMost(engine, limit, what, timeout = 10000) {
  await waitFor(() => fdCount(engine) <= limit, timeout);
  const count = fdCount(engine);
  assert.ok(
    count <= limit,
    `${what}: the engine still holds ${count} descriptors, ${limit} before\n${fdList(engine)}`,
  );
}

// What each descriptor of the engine is, and for sockets their TCP ends, for a failure message.
function fdList(engine) {
  const pid = engine.child.pid;
  const lines = [];
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      lines.push(`${fd} -> ${fs.readlinkSync(`/proc/${pid}/fd/${fd}`)}`);
    } catch {
      // closed meanwhile
    }
  }
  try {
    const tcp = fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').trim().split('\n').slice(1);
    lines.push(...tcp.map((line) => `tcp ${line.trim().split(/\s+/).slice(1, 4).join(' ')}`));
  } catch {
    // not readable here
  }
  return lines.join('\n');
}

// The descriptor limit that processes started from this one inherit.
export function inheritedFdLimit() {
  return Number(execFileSync('sh', ['-c', 'ulimit -n']).toString().trim());
}

export const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');

export function frame(type, flags, streamId, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(streamId, 5);
  return Buffer.concat([head, payload]);
}

export const DATA = 0;
export const HEADERS = 1;
export const SETTINGS = 4;
export const END_STREAM = 1;
export const END_HEADERS = 4;

// An HPACK block of literal fields without indexing or Huffman coding (names and values below
// 127 bytes).
export function headerBlock(fields) {
  const parts = [];
  for (const [name, value] of fields) {
    parts.push(Buffer.from([0, name.length]), Buffer.from(name), Buffer.from([value.length]));
    parts.push(Buffer.from(value));
  }
  return Buffer.concat(parts);
}

export function requestHeaders(method, path, extra = []) {
  return headerBlock([
    [':method', method],
    [':scheme', 'http'],
    [':authority', '127.0.0.1'],
    [':path', path],
    ...extra,
  ]);
}

// The start of an HTTP/2 connection: preface and an empty SETTINGS frame.
export const H2_START = Buffer.concat([PREFACE, frame(SETTINGS, 0, 0)]);

// Opens `count` TCP connections to the port, `batch` at a time; resolves the sockets.
export async function openSockets(port, count, batch = 100) {
  const sockets = [];
  for (let i = 0; i < count; i += batch) {
    const opened = await Promise.all(
      Array.from({ length: Math.min(batch, count - i) }, () =>
        new Promise((resolve, reject) => {
          const socket = net.connect({ port, host: '127.0.0.1' });
          socket.on('error', () => {});
          socket.once('connect', () => resolve(socket));
          socket.once('error', reject);
        }),
      ),
    );
    sockets.push(...opened);
  }
  return sockets;
}

// Writes the bytes, waits until they are sent, then leaves: `how` is 'fin' (an orderly close;
// what arrived is read first, since closing with unread bytes would reset) or 'rst' (a reset).
export async function sendAndLeave(socket, bytes, how) {
  socket.resume();
  await new Promise((resolve) => socket.write(bytes, resolve));
  await sleep(20);
  if (how === 'rst') socket.resetAndDestroy();
  else socket.destroy();
}
