// [proxy] record: proxied answers written as files and a configuration that a fresh engine
// answers the same calls from, with the upstream gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { start, run, rawExchange, tempDir } from './lib.mjs';

// Answers that cover each way a recording is replayed: canonical JSON from a file, JSON that a
// file would re-format, text, HTML, a CSV body, bytes that are not text, statuses other than 200,
// an empty body and custom headers.
const ANSWERS = {
  '/users': [200, 'application/json', '{"users":[1,2]}', { 'x-total': '2', 'set-cookie': 's=1' }],
  '/pretty': [200, 'application/json; charset=utf-8', '{ "b": 1,\n  "a": 2 }\n', {}],
  '/missing': [404, 'application/json', '{"error":"nope"}', { 'x-reason': 'gone' }],
  '/note': [200, 'text/plain', 'plain words\n', {}],
  '/page': [200, 'text/html', '<p>hi</p>', {}],
  '/table': [200, 'text/csv', 'a,b\n1,2\n', {}],
  '/blob': [200, 'application/octet-stream', Buffer.from([0, 255, 1, 254]), {}],
  '/created': [201, 'application/json', '{"id":7}', { location: '/users/7' }],
  '/empty': [204, undefined, '', {}],
  '/teapot': [418, 'text/plain', "I'm a teapot", {}],
  '/moved': [302, undefined, '', { location: '/users' }],
  '/broken': [500, 'text/plain', 'down', {}],
};

async function upstream(t) {
  let calls = 0;
  const server = http.createServer((req, res) => {
    calls += 1;
    const pathname = req.url.split('?')[0];
    const answer = ANSWERS[pathname] ?? [200, 'application/json', JSON.stringify({ url: req.url }), {}];
    const [status, type, body, headers] = answer;
    const all = { ...headers, date: 'Mon, 21 Dec 2026 00:00:00 GMT', 'access-control-allow-origin': 'x' };
    if (type) all['content-type'] = type;
    res.writeHead(status, all);
    res.end(body);
  });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const stop = () => {
    for (const s of sockets) s.destroy();
    server.close();
  };
  t.after(stop);
  return { port: server.address().port, stop, calls: () => calls };
}

const CALLS = [
  ['GET', '/users'],
  ['GET', '/pretty'],
  ['GET', '/missing'],
  ['GET', '/note'],
  ['GET', '/page'],
  ['GET', '/table'],
  ['GET', '/blob'],
  ['POST', '/created'],
  ['GET', '/created'],
  ['DELETE', '/empty'],
  ['GET', '/teapot'],
  ['GET', '/moved'],
  ['GET', '/search?q=shoes&size=42'],
];

test('recorded calls answer the same from a fresh engine with the upstream stopped', async (t) => {
  const up = await upstream(t);
  const engine = await start(t, {
    config: `[proxy]\nupstream = "http://127.0.0.1:${up.port}"\nrecord = "recorded"\n`,
  });
  const live = [];
  for (const [method, target] of CALLS) live.push(await engine.h1(method, target));
  // A second identical call is proxied but not recorded again; 5xx answers are never recorded.
  await engine.h1('GET', '/users');
  await engine.h1('GET', '/broken');
  assert.equal(up.calls(), CALLS.length + 2);

  const dir = path.join(engine.dir, 'recorded');
  const index = JSON.parse(await fs.readFile(path.join(dir, 'respondo.recorded.index.json'), 'utf8'));
  assert.equal(index.length, CALLS.length);
  for (const [file, bytes] of [
    ['GET/users.json', '{"users":[1,2]}'],
    ['GET/pretty.json', '{ "b": 1,\n  "a": 2 }\n'],
    ['GET/note.txt', 'plain words\n'],
    ['GET/page.html', '<p>hi</p>'],
    ['GET/table.csv', 'a,b\n1,2\n'],
    ['GET/blob.bin', Buffer.from([0, 255, 1, 254])],
    ['POST/created.json', '{"id":7}'],
    ['GET/search%3Fq%3Dshoes%26size%3D42.json', '{"url":"/search?q=shoes&size=42"}'],
  ]) {
    assert.deepEqual(await fs.readFile(path.join(dir, file)), Buffer.from(bytes), file);
  }
  const toml = await fs.readFile(path.join(dir, 'respondo.recorded.toml'), 'utf8');
  assert.doesNotMatch(toml, /access-control|content-type|^date/im);
  assert.equal((await fs.readdir(dir)).filter((n) => n.includes('.tmp-')).length, 0);

  up.stop();
  await engine.stop();
  const replay = await start(t, { dir: engine.dir, args: ['-c', 'recorded/respondo.recorded.toml'] });
  for (const [i, [method, target]] of CALLS.entries()) {
    const res = await replay.h1(method, target);
    assert.equal(res.status, live[i].status, `${method} ${target}`);
    assert.deepEqual(res.body, live[i].body, `${method} ${target}`);
    // set-cookie is among the headers a recording leaves out unless `redact` says otherwise.
    const expected = live[i].headers.filter(([n]) => /^(x-|location)/.test(n));
    const got = res.headers.filter(([n]) => /^(x-|set-cookie|location)/.test(n));
    if (!['/blob'].includes(target)) assert.deepEqual(got, expected, `${method} ${target}`);
  }
});

test('a restarted recorder keeps what was recorded before', async (t) => {
  const up = await upstream(t);
  const config = `[proxy]\nupstream = "http://127.0.0.1:${up.port}"\nrecord = "rec"\n`;
  const first = await start(t, { config });
  await first.h1('GET', '/users');
  await first.stop();
  const second = await start(t, { dir: first.dir, config });
  await second.h1('GET', '/note');
  await second.h1('GET', '/users');
  const index = JSON.parse(await fs.readFile(path.join(first.dir, 'rec/respondo.recorded.index.json'), 'utf8'));
  assert.deepEqual(index.map((e) => e.path), ['/users', '/note']);
  const loaded = await run(t, { dir: first.dir, args: ['-c', 'rec/respondo.recorded.toml'] });
  assert.equal(loaded.started, true, loaded.stderr);
});

test('hostile paths are recorded under safe names inside the record directory', async (t) => {
  const up = await upstream(t);
  const engine = await start(t, {
    config: `[proxy]\nupstream = "http://127.0.0.1:${up.port}"\nrecord = "rec"\n`,
  });
  const long = 'x'.repeat(3000);
  for (const target of ['/../../escape', '/a/%2e%2e/b', `/${long}`, '/nul%00name', '/.hidden']) {
    const res = await rawExchange(engine.port, `GET ${target} HTTP/1.1\r\nhost: x\r\n\r\n`);
    assert.match(res.statusLine, /^HTTP\/1\.1 200/, target);
  }
  const files = [];
  const walk = async (dir) => {
    for (const entry of await fs.readdir(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) await walk(full);
      else files.push(path.relative(path.join(engine.dir, 'rec'), full));
    }
  };
  await walk(engine.dir);
  for (const file of files) {
    if (file.startsWith('..')) assert.ok(['../respondo.toml'].includes(file), `outside: ${file}`);
    for (const part of file.split('/')) assert.ok(part.length <= 255, file);
  }
  const inside = files.filter((f) => !f.startsWith('..'));
  assert.equal(inside.length, 5 + 2, inside.join('\n'));
  const replay = await run(t, { dir: engine.dir, args: ['-c', 'rec/respondo.recorded.toml'] });
  assert.equal(replay.started, true, replay.stderr);
});

// A node upstream answering with `handler`; `stop()` ends it and every connection to it.
async function serve(t, handler) {
  const server = http.createServer(handler);
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const stop = () => {
    for (const s of sockets) s.destroy();
    server.close();
  };
  t.after(stop);
  return { port: server.address().port, stop };
}

// Records `calls(engine)` through a proxy to `up`, stops the upstream and the engine, and starts
// the recording alone in the same directory.
async function recordThenReplay(t, up, calls, extra = '') {
  const engine = await start(t, {
    config: `[proxy]\nupstream = "http://127.0.0.1:${up.port}"\nrecord = "rec"\n${extra}`,
  });
  const live = await calls(engine);
  up.stop();
  await engine.stop();
  const replay = await start(t, { dir: engine.dir, args: ['-c', 'rec/respondo.recorded.toml'] });
  return { engine, live, replay, dir: path.join(engine.dir, 'rec') };
}

const header = (res, name) => res.headers.find(([n]) => n.toLowerCase() === name)?.[1];

test('calls that differ only in their query each replay their own answer', async (t) => {
  const up = await serve(t, (req, res) => {
    const boots = req.url.includes('boots');
    res.writeHead(boots ? 404 : 200, { 'content-type': 'application/json', 'x-url': req.url });
    res.end(JSON.stringify({ url: req.url }));
  });
  const targets = ['/search?q=shoes', '/search?q=boots&n=2', '/search', '/search?q=shoes&size=42'];
  const { live, replay } = await recordThenReplay(t, up, async (engine) => {
    const answers = [];
    for (const target of targets) answers.push(await engine.h1('GET', target));
    return answers;
  });
  for (const [i, target] of targets.entries()) {
    const res = await replay.h1('GET', target);
    assert.equal(res.status, live[i].status, target);
    assert.equal(res.body.toString(), live[i].body.toString(), target);
    assert.equal(header(res, 'x-url'), target);
  }
  // A query never recorded gets the answer of the call without one.
  const other = await replay.h1('GET', '/search?q=socks');
  assert.equal(other.body.toString(), '{"url":"/search"}');
});

test('a recorded path with braces or an ending star is exact on replay, never a template', async (t) => {
  const up = await serve(t, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(`path ${req.url} {id}`);
  });
  const { replay } = await recordThenReplay(t, up, async (engine) => {
    for (const target of ['/users/{id}', '/files/*']) {
      assert.equal((await engine.h1('GET', target)).status, 200, target);
    }
  });
  assert.equal((await replay.h1('GET', '/users/{id}')).body.toString(), 'path /users/{id} {id}');
  assert.equal((await replay.h1('GET', '/files/*')).body.toString(), 'path /files/* {id}');
  for (const target of ['/users/7', '/files/a/b', '/files']) {
    assert.equal((await replay.h1('GET', target)).status, 404, target);
  }
});

test('lower-case and hyphenated methods leave the recording loadable', async (t) => {
  const up = await serve(t, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(`${req.method} ${req.url}`);
  });
  const methods = ['M-SEARCH', 'PATCH', 'patch', 'GET'];
  const { engine, replay } = await recordThenReplay(t, up, async (e) => {
    for (const method of methods) {
      const res = await rawExchange(e.port, `${method} /thing HTTP/1.1\r\nhost: x\r\n\r\n`);
      assert.match(res.statusLine, / (200|400) /, method);
    }
  });
  assert.match(engine.stdout + engine.stderr, /not recorded: patch \/thing: a method a rule table cannot name/);
  for (const method of ['M-SEARCH', 'PATCH', 'GET']) {
    const res = await rawExchange(replay.port, `${method} /thing HTTP/1.1\r\nhost: x\r\n\r\n`);
    assert.equal(res.body.toString(), `${method} /thing`, method);
  }
});

test('compressed answers are recorded decoded and replay with their content type', async (t) => {
  const bodies = {
    '/gz': ['gzip', 'application/json', '{"a":1}', zlib.gzipSync],
    '/deflate': ['deflate', 'text/plain', 'plain words', zlib.deflateSync],
    '/raw-deflate': ['deflate', 'text/plain', 'raw words', zlib.deflateRawSync],
    '/br': ['br', 'text/html', '<p>hi</p>', zlib.brotliCompressSync],
    '/twice': ['gzip, br', 'text/plain', 'twice', (b) => zlib.brotliCompressSync(zlib.gzipSync(b))],
    '/odd': ['x-odd', 'text/plain', 'odd', (b) => b],
  };
  const up = await serve(t, (req, res) => {
    const [encoding, type, body, pack] = bodies[req.url];
    res.writeHead(200, { 'content-type': type, 'content-encoding': encoding });
    res.end(pack(Buffer.from(body)));
  });
  const { engine, replay } = await recordThenReplay(t, up, async (e) => {
    for (const [target, [encoding]] of Object.entries(bodies)) {
      const res = await e.h1('GET', target, { headers: { 'accept-encoding': 'gzip, deflate, br' } });
      assert.equal(header(res, 'content-encoding'), encoding, target);
    }
  });
  assert.match(engine.stdout + engine.stderr, /not recorded: GET \/odd: content-encoding x-odd cannot be decoded/);
  for (const [target, [, type, body]] of Object.entries(bodies)) {
    const res = await replay.h1('GET', target, { headers: { 'accept-encoding': 'gzip, deflate, br' } });
    if (target === '/odd') {
      assert.equal(res.status, 404);
      continue;
    }
    assert.equal(res.status, 200, target);
    assert.equal(header(res, 'content-encoding'), undefined, target);
    assert.equal(header(res, 'content-type'), type, target);
    assert.equal(res.body.toString(), body, target);
  }
});

test('a recording runs from any directory and after its folder is copied', async (t) => {
  const up = await serve(t, (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ url: req.url }));
  });
  const { dir, replay } = await recordThenReplay(t, up, async (engine) => {
    await engine.h1('GET', '/users/42');
  });
  await replay.stop();
  const elsewhere = await tempDir(t);
  await fs.cp(dir, path.join(elsewhere, 'copy', 'of-rec'), { recursive: true });
  await fs.rm(dir, { recursive: true });
  const cwd = await tempDir(t);
  const copied = await start(t, {
    dir: cwd,
    args: ['-c', path.join(elsewhere, 'copy', 'of-rec', 'respondo.recorded.toml')],
  });
  assert.equal((await copied.h1('GET', '/users/42')).body.toString(), '{"url":"/users/42"}');
});

test('HEAD through the proxy keeps the upstream length; a replay answers only what was recorded', async (t) => {
  const body = JSON.stringify({ id: 7, name: 'n'.repeat(18) });
  assert.equal(body.length, 36);
  const up = await serve(t, (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  const { replay } = await recordThenReplay(t, up, async (engine) => {
    const h1 = await engine.h1('HEAD', '/item');
    assert.equal(header(h1, 'content-length'), '36');
    assert.equal(h1.body.length, 0);
    const h2 = await engine.h2('HEAD', '/item');
    assert.equal(header(h2, 'content-length'), '36');
    assert.equal((await engine.h1('GET', '/item')).body.toString(), body);
  });
  const head = await replay.h1('HEAD', '/item');
  assert.equal(header(head, 'content-length'), '36');
  const del = await replay.h1('DELETE', '/item');
  assert.equal(del.status, 405);
  assert.equal(header(del, 'allow'), 'GET');
});

test('authorization, cookies and the headers of proxy.redact are never written into a recording', async (t) => {
  const up = await serve(t, (req, res) => {
    res.writeHead(200, {
      'content-type': 'text/plain',
      'set-cookie': 'sid=s3cret',
      'x-token': 's3cret-too',
      'x-kept': 'yes',
    });
    res.end('hello');
  });
  const send = { authorization: 'Bearer s3cret', cookie: 'sid=s3cret' };
  const { dir, replay } = await recordThenReplay(t, up, async (engine) => {
    const res = await engine.h1('GET', '/me', { headers: send });
    assert.equal(header(res, 'set-cookie'), 'sid=s3cret');
  });
  const res = await replay.h1('GET', '/me');
  assert.equal(res.body.toString(), 'hello');
  assert.equal(header(res, 'set-cookie'), undefined);
  assert.equal(header(res, 'x-token'), 's3cret-too');
  // Nothing of the secrets anywhere in the folder.
  for (const name of await fs.readdir(dir, { recursive: true })) {
    const full = path.join(dir, name);
    if ((await fs.stat(full)).isFile()) {
      assert.doesNotMatch(await fs.readFile(full, 'utf8'), /s3cret(?!-too)|sid=/, name);
    }
  }

  const up2 = await serve(t, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain', 'set-cookie': 'sid=1', 'x-token': 't' });
    res.end('again');
  });
  const own = await recordThenReplay(t, up2, (e) => e.h1('GET', '/me'), 'redact = ["X-Token"]\n');
  const again = await own.replay.h1('GET', '/me');
  assert.equal(header(again, 'set-cookie'), 'sid=1');
  assert.equal(header(again, 'x-token'), undefined);

  for (const [value, expected] of [
    ['"cookie"', /`proxy.redact` must be a list of header names/],
    ['[1]', /`proxy.redact` must be a list of header names/],
  ]) {
    const bad = await run(t, { config: `[proxy]\nupstream = "http://127.0.0.1:1"\nredact = ${value}\n` });
    assert.equal(bad.started, false);
    assert.match(bad.stderr, expected);
  }
});

test('a save under --watch while a call is proxied keeps one recorder: no recording is lost', async (t) => {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const up = await serve(t, async (req, res) => {
    if (req.url === '/slow') await held;
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ url: req.url }));
  });
  const config = `[proxy]\nupstream = "http://127.0.0.1:${up.port}"\nrecord = "rec"\n`;
  const engine = await start(t, { config, args: ['--watch'] });
  const slow = engine.h1('GET', '/slow');
  await engine.until(() => /GET \/slow|<- \/slow/.test(engine.stdout));
  await fs.writeFile(path.join(engine.dir, 'respondo.toml'), `${config}# saved again\n`);
  assert.ok(await engine.until(() => engine.stdout.includes('configuration reloaded: ')), engine.describe());
  await engine.h1('GET', '/a');
  release();
  await slow;
  await engine.h1('GET', '/b');
  const index = JSON.parse(await fs.readFile(path.join(engine.dir, 'rec/respondo.recorded.index.json'), 'utf8'));
  assert.deepEqual(index.map((e) => e.path).sort(), ['/a', '/b', '/slow']);
  up.stop();
  await engine.stop();
  const replay = await start(t, { dir: engine.dir, args: ['-c', 'rec/respondo.recorded.toml'] });
  for (const target of ['/a', '/b', '/slow']) {
    assert.equal((await replay.h1('GET', target)).body.toString(), `{"url":"${target}"}`);
  }
});
