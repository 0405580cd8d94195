// The request journal and the admin endpoints under general.admin_path: what a test reads to
// check which calls its application made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, run, h2many, RawClient } from './lib.mjs';

const CONFIG = `
[general]
admin_path = "/__respondo"

[url.raw_paths]
"users" = { text = '{"users": []}' }
"users/1" = { code = 201 }
"orders" = { text = "[]" }
`;

async function journal(engine, query = '') {
  const res = await engine.h1('GET', `/__respondo/requests${query}`);
  assert.equal(res.status, 200, res.body.toString());
  return JSON.parse(res.body.toString());
}

test('each request is journaled once with what it sent and how it was answered', async (t) => {
  const engine = await start(t, { config: CONFIG });
  await engine.h1('POST', '/users?sort=name&x=%20', {
    headers: { 'content-type': 'application/json', 'x-trace': 't1' },
    body: '{"name":"ann"}',
  });
  await engine.h1('PUT', '/users/1', { body: Buffer.from([0xff, 0x00, 0x41]) });
  await engine.h1('GET', '/usres');
  await h2many(engine.port, [{ method: 'DELETE', target: '/orders' }]);

  const entries = await journal(engine);
  assert.equal(entries.length, 4, JSON.stringify(entries));
  const [post, put, miss, h2] = entries;
  assert.equal(post.method, 'POST');
  assert.equal(post.path, '/users');
  assert.equal(post.query, 'sort=name&x=%20');
  assert.equal(post.protocol, 'HTTP/1.1');
  assert.equal(post.headers['x-trace'], 't1');
  assert.equal(post.body, '{"name":"ann"}');
  assert.equal(post.body_encoding, 'utf-8');
  assert.equal(post.status, 200);
  assert.equal(post.source, 'rule');
  assert.match(post.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/);
  assert.ok(Math.abs(Date.parse(post.time) - Date.now()) < 60000);

  assert.equal(put.body, Buffer.from([0xff, 0x00, 0x41]).toString('base64'));
  assert.equal(put.body_encoding, 'base64');
  assert.equal(put.status, 400, 'a body that is not JSON is refused, and still journaled');
  assert.equal(put.source, 'bad_request');

  assert.equal(miss.source, 'not_found');
  assert.equal(miss.status, 404);
  assert.deepEqual(miss.suggestions, ['/users', '/orders', '/users/1']);

  assert.equal(h2.protocol, 'HTTP/2.0');
  assert.equal(h2.method, 'DELETE');
  assert.equal(h2.source, 'rule');
  assert.equal(post.suggestions, undefined);
});

test('filters combine; DELETE empties the journal; admin requests are not journaled', async (t) => {
  const engine = await start(t, { config: CONFIG });
  await engine.h1('GET', '/users');
  await engine.h1('POST', '/users');
  // Clear of the millisecond the last request came in, which `since` would round into.
  await new Promise((r) => setTimeout(r, 5));
  const since = new Date().toISOString();
  await new Promise((r) => setTimeout(r, 5));
  await engine.h1('GET', '/orders');
  await engine.h1('GET', '/users');

  const cases = [
    ['', 4],
    ['?method=GET', 3],
    ['?path=/users', 3],
    ['?path=%2Fusers&method=POST', 1],
    [`?since=${encodeURIComponent(since)}`, 2],
    [`?since=${Date.parse(since)}&path=/orders`, 1],
    ['?method=PATCH', 0],
  ];
  for (const [query, count] of cases) {
    assert.equal((await journal(engine, query)).length, count, query);
  }
  // None of those reads were journaled.
  assert.equal((await journal(engine)).length, 4);

  for (const [query, message] of [
    ['?since=yesterday', /`since` must be a time/],
    ['?colour=red', /unknown filter `colour` \(method, path, since, limit or offset\)/],
  ]) {
    const res = await engine.h1('GET', `/__respondo/requests${query}`);
    assert.equal(res.status, 400);
    assert.match(res.body.toString(), message);
  }

  const cleared = await engine.h1('DELETE', '/__respondo/requests');
  assert.equal(cleared.status, 204);
  assert.deepEqual(cleared.headers.filter(([name]) => name.startsWith('access-control-')), []);
  assert.deepEqual(await journal(engine), []);

  const other = await engine.h1('GET', '/__respondo/nothing');
  assert.equal(other.status, 404);
  const wrong = await engine.h1('PUT', '/__respondo/requests');
  assert.equal(wrong.status, 405);
  assert.deepEqual(
    wrong.headers.find(([name]) => name === 'allow'),
    ['allow', 'GET, DELETE, OPTIONS'],
  );
  assert.deepEqual(await journal(engine), []);
});

test('the rules endpoint lists the loaded rules, a method table one item per method', async (t) => {
  const engine = await start(t, {
    config: `${CONFIG}"login" = { POST = { code = 201, text = "in" }, GET = { text = "form" }, "*" = { code = 405 } }\n`,
  });
  const res = await engine.h1('GET', '/__respondo/rules');
  assert.equal(res.status, 200);
  assert.deepEqual(res.headers.filter(([name]) => name.startsWith('access-control-')), []);
  assert.deepEqual(JSON.parse(res.body.toString()), [
    { path: '/login', method: '*', code: 405, wait_more: 0 },
    { path: '/login', method: 'GET', code: 200, text: 'form', wait_more: 0 },
    { path: '/login', method: 'POST', code: 201, text: 'in', wait_more: 0 },
    { path: '/orders', code: 200, text: '[]', wait_more: 0 },
    { path: '/users', code: 200, text: '{"users": []}', wait_more: 0 },
    { path: '/users/1', code: 201, wait_more: 0 },
  ]);
});

test('under concurrent load the journal holds exactly the requests sent, up to its bound', async (t) => {
  const engine = await start(t, { config: CONFIG });
  // HTTP/2 streams and HTTP/1.1 connections at once, each request named by its query.
  const h2Requests = Array.from({ length: 300 }, (_, i) => ({ method: 'GET', target: `/users?n=h2-${i}` }));
  const h1 = Array.from({ length: 100 }, (_, i) => engine.h1('POST', `/orders?n=h1-${i}`, { body: 'x' }));
  await Promise.all([h2many(engine.port, h2Requests), ...h1]);
  const names = (await journal(engine)).map((e) => e.query);
  assert.equal(names.length, 400);
  const expected = [
    ...h2Requests.map((r) => r.target.split('?')[1]),
    ...Array.from({ length: 100 }, (_, i) => `n=h1-${i}`),
  ];
  assert.deepEqual([...names].sort(), expected.sort());

  // Past the bound the oldest go first.
  const more = 10_000;
  for (let sent = 0; sent < more; sent += 500) {
    await h2many(
      engine.port,
      Array.from({ length: 500 }, (_, i) => ({ method: 'GET', target: `/users?m=${sent + i}` })),
    );
  }
  const last = await journal(engine, '?limit=10000');
  assert.equal(last.length, 10_000);
  assert.equal(last[0].query, 'm=0');
  assert.equal(last.at(-1).query, `m=${more - 1}`);
  // Without a limit, the first 1,000 of them.
  const res = await engine.h1('GET', '/__respondo/requests');
  const page = JSON.parse(res.body.toString());
  assert.equal(page.length, 1000);
  assert.equal(page.at(-1).query, 'm=999');
  assert.deepEqual(res.headers.find(([name]) => name === 'x-total-count'), ['x-total-count', '10000']);
});

test('an admin path that clashes with a rule ends the load naming both', async (t) => {
  const cases = [
    ['"/api"', '"api/users" = { text = "x" }', /`general.admin_path` \/api clashes with the rule for \/api\/users/],
    ['"/api/"', '"api" = { text = "x" }', /`general.admin_path` \/api clashes with the rule for \/api/],
    ['"admin"', '"x" = { text = "x" }', /`general.admin_path` must be a path beginning with "\/"/],
    ['3', '"x" = { text = "x" }', /`general.admin_path` must be a string/],
  ];
  for (const [admin, rule, message] of cases) {
    const result = await run(t, {
      config: `[general]\nadmin_path = ${admin}\n[url.raw_paths]\n${rule}\n`,
    });
    assert.equal(result.started, false, admin);
    assert.match(result.stderr + result.stdout, message, admin);
  }
  // A rule that merely shares the first letters is no clash.
  await start(t, { config: `[general]\nadmin_path = "/api"\n[url.raw_paths]\n"apis" = { text = "x" }\n` });
});

test('limit and offset page the matching entries; X-Total-Count counts them all', async (t) => {
  const engine = await start(t, { config: CONFIG });
  for (let i = 0; i < 25; i++) await engine.h1(i % 5 === 0 ? 'POST' : 'GET', `/users?n=${i}`);
  const numbers = (entries) => entries.map((e) => Number(e.query.slice(2)));
  const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
  const cases = [
    ['', range(0, 25), 25],
    ['?limit=10', range(0, 10), 25],
    ['?limit=10&offset=20', range(20, 25), 25],
    ['?offset=24', [24], 25],
    ['?offset=25', [], 25],
    ['?offset=1000', [], 25],
    ['?limit=0', [], 25],
    ['?method=POST&limit=2&offset=1', [5, 10], 5],
    ['?path=/orders&limit=3', [], 0],
  ];
  for (const [query, expected, total] of cases) {
    const res = await engine.h1('GET', `/__respondo/requests${query}`);
    assert.equal(res.status, 200, query);
    assert.deepEqual(numbers(JSON.parse(res.body.toString())), expected, query);
    assert.deepEqual(res.headers.find(([name]) => name === 'x-total-count'), ['x-total-count', String(total)], query);
  }
  for (const query of ['?limit=-1', '?limit=ten', '?offset=', '?limit=1e3', '?offset=99999999999999999999']) {
    const res = await engine.h1('GET', `/__respondo/requests${query}`);
    assert.equal(res.status, 400, query);
    assert.match(res.body.toString(), /`(limit|offset)` must be a whole number/, query);
  }
});

test('headers count toward the journal budget, and a page of large entries stops at about 16 MiB', async (t) => {
  // A budget of 4 MiB instead of 256, so that a test fills it quickly.
  const budget = 4 << 20;
  const engine = await start(t, { config: CONFIG, env: { RESPONDO_JOURNAL_BUDGET: String(budget) } });
  const big = 'h'.repeat(50_000);
  const sent = 200;
  await h2many(
    engine.port,
    Array.from({ length: sent }, (_, i) => ({ method: 'GET', target: `/users?n=${i}`, headers: { 'x-big': big } })),
  );
  const kept = await journal(engine, '?limit=10000');
  assert.ok(kept.length < budget / big.length, `${kept.length} entries of 50 KB kept in a budget of 4 MiB`);
  assert.ok(kept.length > budget / big.length / 2, `only ${kept.length} kept`);
  assert.equal(kept.at(-1).query, `n=${sent - 1}`, 'the newest stay');
  assert.equal(kept[0].headers['x-big'], big);

  // Bodies of 1 MiB: 20 of them (with the real budget) would make a page of 20 MiB.
  const large = await start(t, { config: CONFIG });
  const body = JSON.stringify({ text: 'b'.repeat((1 << 20) - 20) });
  for (let i = 0; i < 20; i++) await large.h1('POST', `/users?n=${i}`, { body });
  const res = await large.h1('GET', '/__respondo/requests');
  const first = JSON.parse(res.body.toString());
  assert.ok(first.length >= 15 && first.length < 20, `${first.length} entries in the page`);
  assert.ok(res.body.length < 18 << 20, `a page of ${res.body.length} bytes`);
  assert.deepEqual(res.headers.find(([name]) => name === 'x-total-count'), ['x-total-count', '20']);
  const rest = await journal(large, `?offset=${first.length}`);
  assert.deepEqual(
    [...first, ...rest].map((e) => e.query),
    Array.from({ length: 20 }, (_, i) => `n=${i}`),
  );
});

test('a reset or close fault is journaled without a status; a partial one with its status', async (t) => {
  const engine = await start(t, {
    config: `${CONFIG}"reset" = { text = "x", fault = "reset" }\n"close" = { text = "x", fault = "close" }\n"partial" = { text = "xxxxxxxx", fault = "partial" }\n`,
  });
  for (const path of ['/reset', '/close', '/partial']) {
    const client = await RawClient.connect(engine.port);
    await client.write(`GET ${path} HTTP/1.1\r\nhost: localhost\r\n\r\n`);
    assert.ok(await client.waitClosed(), path);
    client.destroy();
  }
  await h2many(engine.port, [{ target: '/reset' }]).catch(() => {});
  const entries = await journal(engine);
  assert.deepEqual(
    entries.map((e) => [e.path, e.protocol, e.status]),
    [
      ['/reset', 'HTTP/1.1', null],
      ['/close', 'HTTP/1.1', null],
      ['/partial', 'HTTP/1.1', 200],
      ['/reset', 'HTTP/2.0', null],
    ],
  );
});

test('a name the dynamic directory does not hold is journaled as not_found, with suggestions', async (t) => {
  const engine = await start(t, {
    config: `[general]\nadmin_path = "/__respondo"\ndyn_data_dir = "dyn"\n[url.raw_paths]\n"users" = { text = "[]" }\n"orders" = { text = "[]" }\n`,
    files: { 'dyn/report.json': '{"ok":true}' },
  });
  assert.equal((await engine.h1('GET', '/report.json')).status, 200);
  assert.equal((await engine.h1('GET', '/usres')).status, 404);
  const [found, missing] = await journal(engine);
  assert.deepEqual([found.source, found.status, found.suggestions], ['dyn', 200, undefined]);
  assert.deepEqual([missing.source, missing.status, missing.suggestions], ['not_found', 404, ['/users', '/orders']]);
});
