// A page on another origin in headless Chromium reads the engine's streams as a real-time front
// end does: an EventSource (with its reconnection after drop_after, resumed by Last-Event-ID) and
// a WebSocket, both driven step by step by pushes, with cors = "browser". Chromium is driven over
// the DevTools protocol on a pipe; the test skips when Debian's chromium is not installed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { start, h1 } from './lib.mjs';

const CHROMIUM = process.env.RESPONDO_CHROMIUM || '/usr/bin/chromium';
const installed = spawnSync(CHROMIUM, ['--version'], { encoding: 'utf8' }).status === 0;
const STEP_TIMEOUT_MS = 30000;

const CONFIG = `
[general]
cors = "browser"
admin_path = "/__admin"

[url.paths]
"feed" = { events = [ { data = "a", id = "1", after_ms = 0 }, { data = "b", id = "2", after_ms = 20 }, { data = "c", id = "3", after_ms = 20 } ], drop_after = 2, retry = 100 }
"news" = { events = [], keep_open = true }
"ws" = { websocket = { on_open = ["hello.json"], replies = [ { match_json = { type = "ping" }, send = "pong" } ] } }
`;

const PAGE = `<!doctype html><meta charset="utf-8"><title>streams</title><script>
window.seen = { feed: [], news: [], ws: [] };
function openFeed(base) {
  // drop_after = 2 cuts the stream after "b": the browser reconnects with Last-Event-ID 2
  // and gets "c", then the stream ends and it reconnects again: close it there.
  const source = new EventSource(base + '/feed');
  source.onmessage = (e) => {
    seen.feed.push(e.data + '#' + e.lastEventId);
    if (e.data === 'c') source.close();
  };
}
function openNews(base) {
  return new Promise((resolve) => {
    const source = new EventSource(base + '/news');
    source.onopen = () => resolve('open');
    source.onmessage = (e) => seen.news.push(e.data);
  });
}
function openSocket(base) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(base.replace('http', 'ws') + '/ws');
    window.socket = ws;
    ws.onmessage = (e) => seen.ws.push(e.data);
    ws.onopen = () => resolve('open');
    ws.onerror = () => reject(new Error('websocket failed'));
  });
}
function until(check) {
  return new Promise((resolve) => {
    const began = Date.now();
    const poll = () => (check() || Date.now() - began > 10000 ? resolve(check()) : setTimeout(poll, 20));
    poll();
  });
}
</script>`;

function withTimeout(promise, what, ms = STEP_TIMEOUT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The least of a DevTools client: commands on fd 3, replies and events on fd 4, NUL-separated.
async function launch(t) {
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'respondo-chromium-'));
  const args = [
    '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--remote-debugging-pipe',
  ];
  if (process.getuid() === 0) args.push('--no-sandbox');
  args.push('about:blank');
  const child = spawn(CHROMIUM, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    // Asked to close, Chromium ends its helper processes too; killed, they may live on and keep
    // the pipes (and this test process) open.
    if (child.exitCode === null && child.signalCode === null) {
      await send('Browser.close').catch(() => {});
      let timer;
      const late = new Promise((resolve) => {
        timer = setTimeout(() => resolve(false), 5000);
      });
      const ended = await Promise.race([exited.then(() => true), late]);
      clearTimeout(timer);
      if (!ended) {
        child.kill('SIGKILL');
        await exited;
      }
    }
    child.stdio[3].destroy();
    child.stdio[4].destroy();
    await fs.rm(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
  let nextId = 1;
  const pending = new Map();
  let waiters = [];
  let buffered = Buffer.alloc(0);
  child.stdio[4].on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      if (message.id !== undefined) {
        const call = pending.get(message.id);
        pending.delete(message.id);
        if (call && message.error) call.reject(new Error(message.error.message));
        else if (call) call.resolve(message.result);
      } else {
        waiters = waiters.filter((w) => !w(message));
      }
    }
  });
  child.stdio[3].on('error', () => {});
  const send = (method, params = {}, sessionId) => {
    const id = nextId++;
    const reply = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    return withTimeout(reply, method);
  };
  return async (url) => {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    await send('Page.enable', {}, sessionId);
    const loaded = withTimeout(
      new Promise((resolve) => waiters.push((m) => m.method === 'Page.loadEventFired' && m.sessionId === sessionId && (resolve(), true))),
      'page load',
    );
    await send('Page.navigate', { url }, sessionId);
    await loaded;
    return async (expression) => {
      const { result, exceptionDetails } = await send(
        'Runtime.evaluate',
        { expression, awaitPromise: true, returnByValue: true },
        sessionId,
      );
      assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
      return result.value;
    };
  };
}

function servePage(t) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
      res.end(PAGE);
    });
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}/`));
    t.after(() => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    });
  });
}

const push = (port, streamPath, body) =>
  h1(port, 'POST', `/__admin/push?path=${streamPath}`, { headers: { 'content-type': 'application/json' }, body });

test(
  'EventSource and WebSocket on a page of another origin: events, reconnection, pushes, replies',
  { skip: installed ? false : `chromium is not installed at ${CHROMIUM} (scripts/setup installs it)`, timeout: 120000 },
  async (t) => {
    const engine = await start(t, { config: CONFIG, files: { 'hello.json': '{"hello":"page"}' } });
    const base = `http://127.0.0.1:${engine.port}`;
    const open = await launch(t);
    const page = await open(await servePage(t));

    await page(`openFeed(${JSON.stringify(base)})`);
    assert.deepEqual(await page('until(() => seen.feed.length >= 3).then(() => seen.feed)'), ['a#1', 'b#2', 'c#3']);
    // The reconnection asked to resume after the last id it had.
    assert.ok(await engine.until(() => /stream GET \/feed was cut after 2 events/.test(engine.stdout), 5000));

    assert.equal(await page(`openNews(${JSON.stringify(base)})`), 'open');
    assert.equal(await page(`openSocket(${JSON.stringify(base)})`), 'open');
    assert.deepEqual(await page('until(() => seen.ws.length === 1).then(() => seen.ws)'), ['{"hello":"page"}']);

    // A test drives the page step by step.
    for (const step of [1, 2]) {
      const news = JSON.parse((await push(engine.port, '/news', `{"step":${step}}`)).body);
      assert.deepEqual(news, { path: '/news', clients: 1 });
      const socket = JSON.parse((await push(engine.port, '/ws', `{"step":${step}}`)).body);
      assert.deepEqual(socket, { path: '/ws', clients: 1 });
    }
    assert.deepEqual(await page('until(() => seen.news.length === 2).then(() => seen.news)'), ['{"step":1}', '{"step":2}']);
    await page(`socket.send(JSON.stringify({ type: 'ping' }))`);
    assert.deepEqual(await page('until(() => seen.ws.length === 4).then(() => seen.ws)'), [
      '{"hello":"page"}',
      '{"step":1}',
      '{"step":2}',
      'pong',
    ]);
  },
);
