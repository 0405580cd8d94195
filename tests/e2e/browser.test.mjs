// A page on another origin calls the engine from headless Chromium, as a front-end developer's
// app does: with cors = "browser" and form_bodies = true every case works; without them the
// browser refuses what the fixed headers do not allow. Chromium is driven over the DevTools
// protocol on a pipe; the test skips when Debian's chromium is not installed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { start } from './lib.mjs';

const CHROMIUM = process.env.RESPONDO_CHROMIUM || '/usr/bin/chromium';
const WAIT_MORE = 1500;
const STEP_TIMEOUT_MS = 30000;

const FILES = {
  'items.json': '[1, 2]',
  'ann.json': '{"who":"ann"}',
};

const config = (browserMode) => `
[general]
${browserMode ? 'cors = "browser"\nform_bodies = true\n' : ''}
[url.headers]
total = { key = "X-Total-Count", value = "42" }
cookie = { key = "Set-Cookie", value = "sid=1; Path=/" }

[url.raw_paths]
"/items" = { src = "items.json", headers = ["total"] }
"/users" = { text = "{\\"ok\\":true}" }
"/login" = { text = "{\\"who\\":\\"guest\\"}", headers = ["cookie"] }
"/gone" = { code = 410 }
"/slow" = { text = "{\\"slow\\":true}", wait_more = ${WAIT_MORE} }

[url.paths_patterns."/login".user]
"=ann" = "ann.json"
`;

// The page's own code: each case is one fetch as an app would write it.
const PAGE = `<!doctype html><meta charset="utf-8"><title>cases</title><script>
const json = { 'content-type': 'application/json' };
const CASES = {
  'GET JSON': (b) => fetch(b + '/items'),
  'POST JSON': (b) => fetch(b + '/users', { method: 'POST', headers: json, body: '{"a":1}' }),
  'PUT JSON': (b) => fetch(b + '/users', { method: 'PUT', headers: json, body: '{"a":1}' }),
  'PATCH JSON': (b) => fetch(b + '/users', { method: 'PATCH', headers: json, body: '{"a":1}' }),
  'DELETE': (b) => fetch(b + '/users', { method: 'DELETE' }),
  'custom request header': (b) => fetch(b + '/items', { headers: { 'x-requested-with': 'fetch' } }),
  'credentials include': (b) => fetch(b + '/login', { credentials: 'include' }),
  'read X-Total-Count': (b) => fetch(b + '/items'),
  'JSON POST without a rule': (b) => fetch(b + '/nothing', { method: 'POST', headers: json, body: '{}' }),
  'DELETE on a 410 rule': (b) => fetch(b + '/gone', { method: 'DELETE' }),
  'preflighted wait_more': (b) => fetch(b + '/slow', { method: 'POST', headers: json, body: '{}' }),
  'urlencoded form': (b) => fetch(b + '/login', { method: 'POST', body: new URLSearchParams({ user: 'ann' }) }),
  'FormData': (b) => {
    const form = new FormData();
    form.append('user', 'ann');
    form.append('avatar', new Blob(['png'], { type: 'image/png' }), 'me.png');
    return fetch(b + '/login', { method: 'POST', body: form });
  },
  'text/plain body': (b) => fetch(b + '/login', { method: 'POST', body: 'hello' }),
};
async function runCase(name, base) {
  const began = performance.now();
  try {
    const res = await CASES[name](base);
    const body = await res.text();
    return { ok: true, status: res.status, body, total: res.headers.get('x-total-count'),
             ms: performance.now() - began };
  } catch (error) {
    return { ok: false, error: String(error), ms: performance.now() - began };
  }
}
</script>`;

// A refused fetch rejects; why it was refused the browser says only in its console.
const refused = (why) => ({ ok: false, error: 'TypeError: Failed to fetch', blocked: why });
const METHOD_REFUSED = (m) => `Method ${m} is not allowed by Access-Control-Allow-Methods in preflight response.`;
const PREFLIGHT_STATUS = "Response to preflight request doesn't pass access control check: It does not have HTTP ok status.";
const WILDCARD =
  "The value of the 'Access-Control-Allow-Origin' header in the response must not be the wildcard '*' when the request's credentials mode is 'include'.";
const answered = (status, body, extra = {}) => ({ ok: true, status, body, ...extra });
const NOT_JSON = /^failed to get json value from request body: /;

// [case, with cors = "browser" and form_bodies, with neither (today's results)]
const CASES = [
  ['GET JSON', answered(200, '[1,2]'), answered(200, '[1,2]')],
  ['POST JSON', answered(200, '{"ok":true}'), answered(200, '{"ok":true}')],
  ['PUT JSON', answered(200, '{"ok":true}'), refused(METHOD_REFUSED('PUT'))],
  ['PATCH JSON', answered(200, '{"ok":true}'), refused(METHOD_REFUSED('PATCH'))],
  ['DELETE', answered(200, '{"ok":true}'), refused(METHOD_REFUSED('DELETE'))],
  ['custom request header', answered(200, '[1,2]'), answered(200, '[1,2]')],
  ['credentials include', answered(200, '{"who":"guest"}'), refused(WILDCARD)],
  ['read X-Total-Count', answered(200, '[1,2]', { total: '42' }), answered(200, '[1,2]', { total: null })],
  ['JSON POST without a rule', answered(404, ''), refused(PREFLIGHT_STATUS)],
  ['DELETE on a 410 rule', answered(410, ''), refused(PREFLIGHT_STATUS)],
  ['preflighted wait_more', answered(200, '{"slow":true}', { waits: 1 }), answered(200, '{"slow":true}', { waits: 2 })],
  ['urlencoded form', answered(200, '{"who":"ann"}'), answered(400, NOT_JSON)],
  ['FormData', answered(200, '{"who":"ann"}'), answered(400, NOT_JSON)],
  ['text/plain body', answered(200, '{"who":"guest"}'), answered(400, NOT_JSON)],
];

function withTimeout(promise, what, ms = STEP_TIMEOUT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Chromium with the DevTools protocol on fds 3 (commands in) and 4 (replies and events out),
// each message a JSON text ended by a NUL byte.
class Browser {
  static async launch(t, extraArgs = []) {
    const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'respondo-chromium-'));
    const args = [
      '--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, '--remote-debugging-pipe', ...extraArgs,
    ];
    // The sandbox cannot start as root; for everyone else it stays on.
    if (process.getuid() === 0) args.push('--no-sandbox');
    args.push('about:blank');
    const child = spawn(CHROMIUM, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    const browser = new Browser(child);
    t.after(async () => {
      await browser.close();
      await fs.rm(profile, { recursive: true, force: true });
    });
    return browser;
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.waiters = [];
    this.console = []; // the tab's console messages, in order
    this.stderr = '';
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    child.stderr.on('data', (chunk) => {
      this.stderr = (this.stderr + chunk.toString()).slice(-4000);
    });
    let buffered = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
        this.receive(JSON.parse(buffered.subarray(0, end).toString('utf8')));
        buffered = buffered.subarray(end + 1);
      }
    });
    child.stdio[3].on('error', () => {});
    child.on('exit', () => {
      for (const { reject } of this.pending.values()) reject(new Error(`chromium ended\n${this.stderr}`));
      this.pending.clear();
    });
  }

  receive(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!call) return;
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    if (message.method === 'Log.entryAdded') this.console.push(message.params.entry.text);
    this.waiters = this.waiters.filter((w) => !w(message));
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
    this.child.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    return withTimeout(reply, method);
  }

  event(method, sessionId) {
    return withTimeout(
      new Promise((resolve) => {
        this.waiters.push((m) => m.method === method && m.sessionId === sessionId && (resolve(m.params), true));
      }),
      method,
    );
  }

  // A new tab showing `url`; returns a function that evaluates an expression in it.
  async open(url) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    await this.send('Page.enable', {}, sessionId);
    await this.send('Log.enable', {}, sessionId);
    const loaded = this.event('Page.loadEventFired', sessionId);
    await this.send('Page.navigate', { url }, sessionId);
    await loaded;
    return async (expression) => {
      const { result, exceptionDetails } = await this.send(
        'Runtime.evaluate',
        { expression, awaitPromise: true, returnByValue: true },
        sessionId,
      );
      assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
      return result.value;
    };
  }

  async close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    await this.send('Browser.close').catch(() => this.child.kill('SIGTERM'));
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(false), 5000);
    });
    const ended = await Promise.race([this.exited.then(() => true), late]);
    clearTimeout(timer);
    if (!ended) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

function servePage(t) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
      res.end(PAGE);
    });
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}/`));
    t.after(() => {
      // close() alone would wait for the browser's idle keep-alive connections
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    });
  });
}

const installed = spawnSync(CHROMIUM, ['--version'], { encoding: 'utf8' }).status === 0;

test(
  'a page on another origin: every case works in the browser mode, the fixed mode refuses as it did',
  { skip: installed ? false : `chromium is not installed at ${CHROMIUM} (scripts/setup installs it)`, timeout: 240000 },
  async (t) => {
    const engines = {
      browser: await start(t, { config: config(true), files: FILES }),
      fixed: await start(t, { config: config(false), files: FILES }),
    };
    const pageUrl = await servePage(t);
    const browser = await Browser.launch(t);
    const evaluate = await browser.open(pageUrl);
    assert.equal(await evaluate('location.origin'), pageUrl.slice(0, -1));

    const failures = [];
    for (const [name, inBrowserMode, inFixedMode] of CASES) {
      for (const [mode, expected] of [['browser', inBrowserMode], ['fixed', inFixedMode]]) {
        const base = `http://127.0.0.1:${engines[mode].port}`;
        const seen = browser.console.length;
        const got = await evaluate(`runCase(${JSON.stringify(name)}, ${JSON.stringify(base)})`);
        const { waits, blocked, ...fields } = expected;
        const problems = [];
        for (const [key, want] of Object.entries(fields)) {
          const ok = want instanceof RegExp ? want.test(got[key]) : got[key] === want;
          if (!ok) problems.push(`${key}: ${JSON.stringify(got[key])}, expected ${want}`);
        }
        // A preflight answered like the request waits too: two waits instead of one.
        if (waits === 1 && got.ms >= 2 * WAIT_MORE) problems.push(`took ${got.ms} ms: waited twice`);
        if (waits === 2 && got.ms < 2 * WAIT_MORE) problems.push(`took ${got.ms} ms: expected two waits`);
        if (blocked) {
          // the console message may come just after the rejection
          const said = () => browser.console.slice(seen).some((text) => text.endsWith(blocked));
          for (let i = 0; i < 40 && !said(); i += 1) await new Promise((r) => setTimeout(r, 50));
          if (!said()) problems.push(`the console does not say "${blocked}"`);
        }
        if (problems.length) failures.push(`${mode} mode, ${name}: ${problems.join('; ')}`);
      }
    }
    assert.deepEqual(failures, []);
    // Each refusal of the fixed mode was said once; the browser mode caused none.
    const refusals = browser.console.filter((text) => text.includes('blocked by CORS policy'));
    const fixedBase = `http://127.0.0.1:${engines.fixed.port}/`;
    assert.equal(refusals.length, CASES.filter(([, , fixed]) => fixed.blocked).length, refusals.join('\n'));
    assert.ok(refusals.every((text) => text.includes(`'${fixedBase}`)), refusals.join('\n'));
  },
);

// What a page on another origin can do with crafted paths: a capture cannot add keys to a JSON
// answer, an error answer that echoes a capture is never a page, and the preflight of a POST to
// a POST-only rule lets the POST through.
const CRAFTED = `
[url.paths]
"hello/{name}" = { text = '{"hello":"{name}"}' }
"page/{x}" = "{x}.html"
"login" = { POST = { text = '{"ok":true}' } }
`;

test(
  'crafted paths in the browser: no injected keys, no error rendered as a page, a POST-only preflight',
  { skip: installed ? false : `chromium is not installed at ${CHROMIUM} (scripts/setup installs it)`, timeout: 120000 },
  async (t) => {
    const engine = await start(t, { config: CRAFTED });
    const base = `http://127.0.0.1:${engine.port}`;
    const browser = await Browser.launch(t);
    const evaluate = await browser.open(await servePage(t));

    const failures = [];
    const check = (what, got, want) => {
      if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`${what}: ${JSON.stringify(got)}`);
    };
    const injected = encodeURIComponent('a","admin":true,"x":"');
    const hello = await evaluate(`fetch(${JSON.stringify(`${base}/hello/${injected}`)}).then((r) => r.json())`);
    check('a capture in a JSON string', hello, { hello: 'a","admin":true,"x":"' });

    const login = await evaluate(`fetch(${JSON.stringify(`${base}/login`)}, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"user":"ann"}',
    }).then(async (r) => [r.status, await r.text()], (e) => String(e))`);
    check('a POST to a POST-only rule', login, [200, '{"ok":true}']);

    // The missing file's 500 names it, capture and all; a browser shows it as text.
    const markup = `<body onload="document.title='pwned'">`;
    const page = await browser.open(`${base}/page/${encodeURIComponent(markup)}`);
    check('a 500 echoing a capture', await page('[document.contentType, document.title, document.body.innerText]'), [
      'text/plain',
      '',
      `${markup}.html: failed to read file - No such file or directory`,
    ]);
    assert.deepEqual(failures, []);
  },
);

test(
  'the admin endpoints: a page on another origin can neither read nor empty the journal, a listed one can; a rebound host name is refused',
  { skip: installed ? false : `chromium is not installed at ${CHROMIUM} (scripts/setup installs it)`, timeout: 120000 },
  async (t) => {
    const pageUrl = await servePage(t);
    const pageOrigin = pageUrl.slice(0, -1);
    const files = { 'pages/rebind.html': '<!doctype html><title>rebind</title>' };
    const config = (general) =>
      `[general]\nadmin_path = "/__respondo"\ndyn_data_dir = "pages"\n${general}\n` +
      `[url.raw_paths]\n"/users" = { text = "[]" }\n`;
    const engines = {
      fixed: await start(t, { config: config(''), files }),
      browser: await start(t, { config: config('cors = "browser"'), files }),
      listed: await start(t, { config: config(`admin_origins = ["${pageOrigin}"]`), files }),
    };
    const journal = async (engine) =>
      JSON.parse((await engine.h1('GET', '/__respondo/requests')).body.toString());
    for (const engine of Object.values(engines)) {
      await engine.h1('GET', '/users', { headers: { authorization: 'Bearer s3cret' } });
    }
    // rebind.test stands for an attacker's name that resolves to the engine's address.
    const browser = await Browser.launch(t, ['--host-resolver-rules=MAP rebind.test 127.0.0.1']);
    const evaluate = await browser.open(pageUrl);
    const probe = (url, init = {}) =>
      `fetch(${JSON.stringify(url)}, ${JSON.stringify(init)}).then(` +
      `async (r) => ({ status: r.status, body: await r.text(), total: r.headers.get('x-total-count') }),` +
      ` (e) => ({ error: String(e) }))`;
    const failed = { error: 'TypeError: Failed to fetch' };

    for (const mode of ['fixed', 'browser']) {
      const base = `http://127.0.0.1:${engines[mode].port}/__respondo`;
      for (const url of [`${base}/requests`, `${base}/rules`]) {
        assert.deepEqual(await evaluate(probe(url)), failed, `${mode}: ${url}`);
      }
      assert.deepEqual(await evaluate(probe(`${base}/requests`, { method: 'DELETE' })), failed, mode);
      assert.equal((await journal(engines[mode])).length, 1, `${mode}: the journal was not emptied`);
    }

    const listed = `http://127.0.0.1:${engines.listed.port}/__respondo/requests`;
    const read = await evaluate(probe(listed));
    assert.equal(read.status, 200, JSON.stringify(read));
    assert.equal(read.total, '1');
    assert.equal(JSON.parse(read.body)[0].headers.authorization, '[redacted]');
    assert.ok(!read.body.includes('s3cret'));
    assert.deepEqual(await evaluate(probe(listed, { method: 'DELETE' })), { status: 204, body: '', total: null });
    assert.deepEqual(await journal(engines.listed), []);

    // DNS rebinding: the attacker's page, on the engine's own port under its own name, reads
    // the journal as a same-origin page would, without any Origin header.
    const port = engines.fixed.port;
    const rebound = await browser.open(`http://rebind.test:${port}/rebind.html`);
    assert.equal(await rebound('document.title'), 'rebind');
    const attempt = await rebound(probe('/__respondo/requests'));
    assert.equal(attempt.status, 403, JSON.stringify(attempt));
    assert.ok(!attempt.body.includes('s3cret'));
    assert.match(attempt.body, /not the host `rebind\.test:\d+`/);
  },
);
