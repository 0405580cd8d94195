// [proxy] record: proxied answers written as files and a configuration that a fresh engine
// answers the same calls from, with the upstream gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { start, run, rawExchange } from './lib.mjs';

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
    const expected = live[i].headers.filter(([n]) => /^(x-|set-cookie|location)/.test(n));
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
