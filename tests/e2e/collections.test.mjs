// [collections]: REST resources that keep what clients write. Each request kind over HTTP/1.1
// and HTTP/2, the list's filters, order and pages, relations, the errors, and the admin
// endpoints that export, replace and reset them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { start, run, CORS, JSON_TYPE } from './lib.mjs';

const USERS = [
  { id: 1, name: 'ann', age: 30, active: true, address: { city: 'Oslo' }, tags: ['a', 'b'] },
  { id: 2, name: 'bob', age: 25, active: false, address: { city: 'Rome' }, nick: null },
  { id: 3, name: 'Cid', age: 41, active: true, address: { city: 'Lisbon' } },
  { id: 4, name: 'dora', age: 25, active: true, address: { city: 'oslo' }, motto: 'Carpe diem' },
];
const POSTS = [
  { id: 1, title: 'hello', userId: 1 },
  { id: 2, title: 'again', userId: 1 },
  { id: 3, title: "bob's", userId: 2 },
];

const CONFIG = `
[general]
admin_path = "/__respondo"

[url]
data_dir = "data"
path_prefix = "api/v1"

[url.paths]
"users/4" = { text = '{"from":"rule"}' }

[collections]
"users" = "users.json"
"posts" = { seed = "posts.json5", belongs_to = { user = "users" } }
"profile" = { seed = "profile.json", singular = true }
"tokens" = { id = "key", id_kind = "uuid" }
`;

const FILES = {
  'data/users.json': JSON.stringify(USERS),
  'data/posts.json5': `// the posts\n[${POSTS.map((p) => JSON.stringify(p)).join(',\n')},]\n`,
  'data/profile.json': '{"theme":"dark","lang":"en"}',
};

const startEngine = (t, config = CONFIG, files = FILES) => start(t, { config, files });

// One request over either protocol, the body read as JSON when there is one.
async function call(engine, proto, method, target, body) {
  const options = body === undefined ? {} : { body: typeof body === 'string' ? body : JSON.stringify(body) };
  const res = await (proto === 'h1' ? engine.h1(method, target, options) : engine.h2(method, target, options));
  const text = res.body.toString();
  let json;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {
    json = undefined;  // the transport's own refusals are text
  }
  const header = (name) => res.headers.find(([n]) => n === name)?.[1];
  return { ...res, text, json, header };
}

const ids = (items) => items.map((item) => item.id);

for (const proto of ['h1', 'h2']) {
  test(`each request kind over ${proto}`, async (t) => {
    const engine = await startEngine(t);
    const c = (method, target, body) => call(engine, proto, method, target, body);

    let res = await c('GET', '/api/v1/users');
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, USERS, 'the seed in its order');
    assert.equal(res.text, JSON.stringify(USERS.map(sortKeys)), 'compact JSON with sorted keys');
    const head = res.headers.filter(([n]) => n !== 'content-length');
    assert.deepEqual(head, [...CORS, JSON_TYPE]);

    res = await c('GET', '/api/v1/users/2');
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, USERS[1]);

    res = await c('GET', '/api/v1/users/4');
    assert.deepEqual(res.json, { from: 'rule' }, 'a rule for the same path wins');

    res = await c('POST', '/api/v1/users', { name: 'eve', age: 22 });
    assert.equal(res.status, 201);
    assert.deepEqual(res.json, { id: 5, name: 'eve', age: 22 });
    assert.equal(res.header('location'), '/api/v1/users/5');
    res = await c('POST', '/api/v1/users', { id: 10, name: 'fay' });
    assert.equal(res.status, 201);
    res = await c('POST', '/api/v1/users', { name: 'gil', id: null });
    assert.equal(res.json.id, 11, 'the next id is one more than the largest; a null id is none');
    res = await c('POST', '/api/v1/users', { id: 2, name: 'again' });
    assert.equal(res.status, 409);
    assert.match(res.json.error, /already has an item with id 2/);

    res = await c('PUT', '/api/v1/users/5', { id: 99, name: 'eve2' });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { id: 5, name: 'eve2' }, 'PUT replaces; the id stays');

    res = await c('PATCH', '/api/v1/users/1', { age: null, address: { zip: '0150' }, name: 'Ann' });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, {
      id: 1, name: 'Ann', active: true, address: { city: 'Oslo', zip: '0150' }, tags: ['a', 'b'],
    }, 'a JSON merge patch: null removes, objects merge');
    assert.deepEqual((await c('GET', '/api/v1/users/1')).json, res.json);

    res = await c('DELETE', '/api/v1/users/5');
    assert.equal(res.status, 204);
    assert.equal(res.text, '');
    assert.equal((await c('GET', '/api/v1/users/5')).status, 404);

    for (const [method, body] of [['GET'], ['PUT', {}], ['PATCH', {}], ['DELETE']]) {
      res = await c(method, '/api/v1/users/77', body);
      assert.equal(res.status, 404, `${method} of a missing item`);
      assert.deepEqual(res.json, { error: 'users has no item with id 77' });
    }
    for (const [method, target, body, why] of [
      ['POST', '/api/v1/users', [1, 2], 'found array'],
      ['POST', '/api/v1/users', undefined, 'found no body'],
      ['PUT', '/api/v1/users/1', '"text"', 'found string'],
      ['PATCH', '/api/v1/users/1', '3', 'found number'],
      ['POST', '/api/v1/users', { id: 1.5 }, 'an id is a non-empty string or a whole number'],
    ]) {
      res = await c(method, target, body);
      assert.equal(res.status, 400, `${method} ${JSON.stringify(body)}`);
      assert.ok(res.json.error.includes(why), res.text);
    }
    res = await c('POST', '/api/v1/users', '{"name":');
    assert.equal(res.status, 400, 'a body that is not JSON');
    assert.match(res.text, /failed to get json value from request body/);
    res = await c('DELETE', '/api/v1/users');
    assert.equal(res.status, 405);
    assert.equal(res.header('allow'), 'GET, POST, OPTIONS');

    // A singular collection: one object.
    assert.deepEqual((await c('GET', '/api/v1/profile')).json, { theme: 'dark', lang: 'en' });
    res = await c('PATCH', '/api/v1/profile', { lang: null, size: 2 });
    assert.deepEqual(res.json, { theme: 'dark', size: 2 });
    res = await c('PUT', '/api/v1/profile', { theme: 'light' });
    assert.deepEqual((await c('GET', '/api/v1/profile')).json, { theme: 'light' });
    assert.equal((await c('POST', '/api/v1/profile', {})).status, 405);
    assert.equal((await c('GET', '/api/v1/profile/1')).status, 404);

    // uuid ids under a field of its own.
    res = await c('POST', '/api/v1/tokens', { owner: 'ann' });
    assert.equal(res.status, 201);
    assert.match(res.json.key, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual((await c('GET', `/api/v1/tokens/${res.json.key}`)).json, res.json);

    // The journal names the source; every request has its log record.
    const journal = JSON.parse((await engine.h1('GET', '/__respondo/requests')).body.toString());
    assert.equal(journal[0].source, 'collection');
    assert.equal(journal.find((e) => e.path === '/api/v1/users/4').source, 'rule');
    await engine.waitRecords(journal.length);
    assert.match(engine.afterGreeting(), /<- \/api\/v1\/users\/2 \(request got at /);
  });
}

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, sortKeys(value[k])]));
  }
  return value;
}

test('filters, operators, search and sorting', async (t) => {
  const engine = await startEngine(t);
  const cases = [
    ['name=ann', [1]],
    ['name=Ann', [], 'equality is case-sensitive'],
    ['name=ann&name=bob', [1, 2], 'repeated: any of them'],
    ['age=25', [2, 4], 'numbers compare as numbers'],
    ['age=25.0', [2, 4]],
    ['age=abc', []],
    ['active=false', [2], 'booleans'],
    ['nick=null', [2], 'null'],
    ['tags=b', [1], 'an array holds the value'],
    ['name_ne=ann', [2, 3, 4]],
    ['name_ne=ann&name_ne=bob', [3, 4]],
    ['age_gte=30', [1, 3]],
    ['age_lte=25', [2, 4]],
    ['age_gte=25&age_lte=30', [1, 2, 4]],
    ['name_gte=c', [4], 'strings compare as strings (byte order)'],
    ['name_like=^[ab]', [1, 2], 'a regular expression'],
    ['name_like=CID', [3], 'case-insensitive'],
    ['address.city=Oslo', [1], 'nested fields'],
    ['address.city_like=^oslo$', [1, 4]],
    ['missing=1', []],
    ['missing_ne=1', [1, 2, 3, 4]],
    ['q=OSL', [1, 4], 'q: any string field contains, case-insensitive'],
    ['q=diem', [4]],
    ['q=o&age_lte=25', [2, 4]],
    ['_sort=age', [2, 4, 1, 3], 'ties keep their order'],
    ['_sort=age&_order=desc', [3, 1, 2, 4]],
    ['_sort=age,name&_order=asc,desc', [4, 2, 1, 3]],
    ['_sort=address.city', [3, 1, 2, 4]],
    ['_sort=nick', [1, 3, 4, 2], 'missing first, then null'],
    ['unknown_param_of_the_app=&_other=1', [], 'an empty value matches no field'],
    ['_other=1', [1, 2, 3, 4], 'other "_" parameters are left alone'],
  ];
  for (const [query, expected, why] of cases) {
    const res = await call(engine, 'h1', 'GET', `/api/v1/users?${query}`);
    assert.equal(res.status, 200, `${query}: ${res.text}`);
    assert.deepEqual(ids(res.json), expected, `${query}${why ? ` (${why})` : ''}`);
  }
  for (const [query, message] of [
    ['name_like=(', /`name_like` is not a regular expression/],
    ['_page=0', /`_page` is "0", expected a whole number from 1/],
    ['_limit=x', /`_limit` is "x"/],
    ['_sort=age&_order=up', /`_order` is "up", expected asc or desc/],
  ]) {
    const res = await call(engine, 'h1', 'GET', `/api/v1/users?${encodeURI(query)}`);
    assert.equal(res.status, 400, query);
    assert.match(res.json.error, message);
  }
});

test('pages and slices carry X-Total-Count, pages a Link header', async (t) => {
  const many = Array.from({ length: 23 }, (_, i) => ({ id: i + 1, even: i % 2 === 1 }));
  const engine = await startEngine(t, '[collections]\n"items" = "items.json"\n', {
    'items.json': JSON.stringify(many),
  });
  for (const proto of ['h1', 'h2']) {
    let res = await call(engine, proto, 'GET', '/items?_page=2&_limit=5&even=true');
    assert.deepEqual(ids(res.json), [12, 14, 16, 18, 20]);
    assert.equal(res.header('x-total-count'), '11');
    const base = `http://127.0.0.1:${engine.port}/items?even=true&`;
    const link = res.header('link');
    assert.equal(
      link.replace(/<http:\/\/[^/]+/g, `<http://127.0.0.1:${engine.port}`),
      `<${base}_page=1&_limit=5>; rel="first", <${base}_page=1&_limit=5>; rel="prev", ` +
        `<${base}_page=3&_limit=5>; rel="next", <${base}_page=3&_limit=5>; rel="last"`,
    );
    res = await call(engine, proto, 'GET', '/items?_page=1');
    assert.equal(res.json.length, 10, '_limit is 10 by default');
    assert.doesNotMatch(res.header('link'), /rel="prev"/);
    res = await call(engine, proto, 'GET', '/items?_page=3');
    assert.deepEqual(ids(res.json), [21, 22, 23]);
    assert.doesNotMatch(res.header('link'), /rel="next"/);
    res = await call(engine, proto, 'GET', '/items?_page=9');
    assert.deepEqual(res.json, [], 'past the last page');
    res = await call(engine, proto, 'GET', '/items?_start=20&_end=22');
    assert.deepEqual(ids(res.json), [21, 22]);
    assert.equal(res.header('x-total-count'), '23');
    assert.equal(res.header('link'), undefined);
    res = await call(engine, proto, 'GET', '/items?_start=21&_limit=5');
    assert.deepEqual(ids(res.json), [22, 23]);
    res = await call(engine, proto, 'GET', '/items?_limit=2&_sort=id&_order=desc');
    assert.deepEqual(ids(res.json), [23, 22]);
    res = await call(engine, proto, 'GET', '/items');
    assert.equal(res.header('x-total-count'), undefined, 'a whole list says nothing more');
  }
});

test('relations: embed, expand, nested paths and dependent deletes', async (t) => {
  const engine = await startEngine(t);
  for (const proto of ['h1', 'h2']) {
    const c = (method, target, body) => call(engine, proto, method, target, body);
    let res = await c('GET', '/api/v1/users/1?_embed=posts');
    assert.deepEqual(res.json.posts, POSTS.slice(0, 2));
    res = await c('GET', '/api/v1/users?_embed=posts&_sort=id&_limit=3');
    assert.deepEqual(res.json.map((u) => u.posts.length), [2, 1, 0]);
    res = await c('GET', '/api/v1/posts?_expand=user');
    assert.deepEqual(res.json.map((p) => p.user.name), ['ann', 'ann', 'bob']);
    res = await c('GET', '/api/v1/posts/3?_expand=user');
    assert.deepEqual(res.json.user, USERS[1]);
    res = await c('GET', '/api/v1/users/1/posts?title_like=^a');
    assert.deepEqual(res.json, [POSTS[1]]);
    assert.equal((await c('GET', '/api/v1/users/99/posts')).status, 404);
    assert.equal((await c('GET', '/api/v1/posts/1/users')).status, 404, 'not a child');
    for (const query of ['_embed=tokens', '_expand=owner']) {
      res = await c('GET', `/api/v1/users?${query}`);
      assert.equal(res.status, 400, query);
    }
  }
  let res = await call(engine, 'h1', 'POST', '/api/v1/users/3/posts', { title: 'mine', userId: 1 });
  assert.equal(res.status, 201);
  assert.deepEqual(res.json, { id: 4, title: 'mine', userId: 3 }, 'the parent is set');
  assert.equal((await call(engine, 'h1', 'POST', '/api/v1/users/99/posts', {})).status, 404);

  res = await call(engine, 'h2', 'DELETE', '/api/v1/users/1?_dependent=posts');
  assert.equal(res.status, 204);
  res = await call(engine, 'h1', 'GET', '/api/v1/posts');
  assert.deepEqual(ids(res.json), [3, 4], 'the children went with their parent');
  res = await call(engine, 'h1', 'DELETE', '/api/v1/users/2?_dependent=tokens');
  assert.equal(res.status, 400);
  res = await call(engine, 'h1', 'DELETE', '/api/v1/users/2');
  assert.deepEqual(ids((await call(engine, 'h1', 'GET', '/api/v1/posts')).json), [3, 4]);
});

test('admin: export, replace and reset', async (t) => {
  const engine = await startEngine(t);
  const admin = (method, target, body) => call(engine, 'h1', method, `/__respondo${target}`, body);
  await call(engine, 'h1', 'POST', '/api/v1/users', { name: 'new' });
  await call(engine, 'h1', 'DELETE', '/api/v1/posts/1');

  let res = await admin('GET', '/state');
  assert.equal(res.status, 200);
  assert.deepEqual(Object.keys(res.json), ['posts', 'profile', 'tokens', 'users']);
  assert.equal(res.json.users.length, 5);
  assert.deepEqual(res.json.profile, { theme: 'dark', lang: 'en' });
  assert.deepEqual(res.json.tokens, []);

  res = await admin('PUT', '/state/users', [{ name: 'x' }, { id: 7, name: 'y' }]);
  assert.equal(res.status, 200);
  res = await call(engine, 'h1', 'GET', '/api/v1/users');
  assert.deepEqual(res.json, [{ id: 8, name: 'x' }, { id: 7, name: 'y' }]);
  for (const [target, body] of [['/state/users', { a: 1 }], ['/state/users', [1]], ['/state/users', [{ id: 1 }, { id: 1 }]], ['/state/profile', []]]) {
    res = await admin('PUT', target, body);
    assert.equal(res.status, 400, `${target} ${JSON.stringify(body)}`);
  }
  assert.equal((await admin('PUT', '/state/nothing', [])).status, 404);

  res = await admin('POST', '/state/reset?collection=users');
  assert.deepEqual(res.json, { reset: ['users'] });
  assert.deepEqual((await call(engine, 'h1', 'GET', '/api/v1/users')).json, USERS);
  assert.equal((await call(engine, 'h1', 'GET', '/api/v1/posts')).json.length, 2, 'only users');
  res = await call(engine, 'h1', 'POST', '/api/v1/users', {});
  assert.equal(res.json.id, 5, 'ids start again from the seed');

  res = await admin('POST', '/state/reset');
  assert.deepEqual(res.json, { reset: ['posts', 'profile', 'tokens', 'users'] });
  assert.deepEqual((await call(engine, 'h1', 'GET', '/api/v1/posts')).json, POSTS);
  assert.equal((await admin('POST', '/state/reset?collection=nope')).status, 404);
  assert.equal((await admin('GET', '/state/reset')).status, 405);
  const journal = JSON.parse((await engine.h1('GET', '/__respondo/requests')).body.toString());
  assert.ok(journal.every((e) => !e.path.startsWith('/__respondo')), 'admin calls are not journaled');
});

test('the summary shows one line per collection', async (t) => {
  const engine = await startEngine(t);
  for (const line of [
    '[collection] /api/v1/posts (3 items from data/posts.json5)',
    '[collection] /api/v1/profile (one object from data/profile.json)',
    '[collection] /api/v1/tokens (0 items)',
    '[collection] /api/v1/users (4 items from data/users.json)',
    '[state] in memory',
  ]) {
    assert.ok(engine.stdout.includes(`${line}\n`), `${line}\n${engine.stdout}`);
  }
});

test('an unknown key in [state] is named, and the start goes on', async (t) => {
  const engine = await start(t, {
    config: '[state]\npth = "x.sqlite3"\n\n[collections]\n"items" = "items.json"\n',
    files: { 'items.json': '[]' },
  });
  assert.match(engine.stdout + engine.stderr, /unknown key state\.pth, did you mean state\.path\?/);
  assert.match(engine.stdout, /\[state\] in memory\n/);
});

test('a CSV seed gives its records', async (t) => {
  const engine = await startEngine(t, '[collections]\n"people" = "people.csv"\n', {
    'people.csv': 'id,name\n1,ann\n2,bob\n',
  });
  let res = await call(engine, 'h1', 'GET', '/people/2');
  assert.deepEqual(res.json, { id: '2', name: 'bob' });
  res = await call(engine, 'h1', 'POST', '/people', { name: 'cid' });
  assert.equal(res.json.id, 3);
});

test('a seed or collection that does not load ends the start with its message', async (t) => {
  const cases = [
    ['"users" = "users.json"', { 'users.json': '[{"id":1},' }, /\[collections\] users: users\.json: Invalid json content: line 1/],
    ['"users" = "gone.json"', {}, /\[collections\] users: gone\.json: /],
    ['"users" = "users.json"', { 'users.json': '{"a":1}' }, /a seed is a JSON array of objects, found object/],
    ['"users" = "users.json"', { 'users.json': '[1]' }, /item 1 is not an object/],
    ['"users" = "users.json"', { 'users.json': '[{"id":1},{"id":1}]' }, /item 2 repeats the id 1/],
    ['"users" = "users.json"', { 'users.json': '[{"id":[1]}]' }, /item 1 has the id \[1\]/],
    ['"users" = { seed = "u.json", singular = true }', { 'u.json': '[]' }, /one JSON object, found array/],
    ['"users" = { seed = "u.json", id_kind = "guid" }', { 'u.json': '[]' }, /`id_kind` is "guid", expected "number" or "uuid"/],
    ['"users" = { seed = "u.json", key = "id" }', { 'u.json': '[]' }, /unknown key `key`/],
    ['"posts" = { belongs_to = { user = "users" } }', {}, /`belongs_to.user` names users, which is not a collection here/],
    ['"a/b" = "x.json"', {}, /a collection's name is letters/],
    ['"users" = 3', {}, /expected a seed file name or a table/],
  ];
  for (const [line, files, message] of [
    ...cases.map((c) => [`[collections]\n${c[0]}`, c[1], c[2]]),
    ['[general]\nadmin_path = "/users"\n[collections]\n"users" = "u.json"', { 'u.json': '[]' }, /`general.admin_path` \/users clashes with the collection at \/users/],
    ['[state]\npath = "no/such/dir/s.sqlite3"\n[collections]\n"users" = "u.json"', { 'u.json': '[]' }, /state store .*no\/such\/dir\/s\.sqlite3: cannot open/],
    ['[state]\npath = 3\n[collections]\n"users" = "u.json"', { 'u.json': '[]' }, /`state.path` must be a file name, found 3/],
  ]) {
    const result = await run(t, { config: `${line}\n`, files });
    assert.equal(result.started, false, line);
    assert.notEqual(result.code, 0);
    assert.match(result.stderr, message, line);
  }
});

test("the README's Collections example runs as written", async (t) => {
  const readme = await fs.readFile(new URL('../../README.md', import.meta.url), 'utf8');
  const section = readme.slice(readme.indexOf('## Collections'));
  const config = /```toml\n([\s\S]*?)```/.exec(section)[1];
  const seeds = {};
  for (const [, text, file] of /```sh\n([\s\S]*?)```/.exec(section)[1].matchAll(/echo '(.*)' > (\S+)/g)) {
    seeds[file] = text;
  }
  assert.deepEqual(Object.keys(seeds), ['data/users.json', 'data/posts.json', 'data/profile.json']);
  const engine = await start(t, { config, files: seeds });
  let res = await call(engine, 'h1', 'POST', '/api/v1/users', { name: 'bob', age: 25 });
  assert.equal(res.header('location'), '/api/v1/users/2');
  res = await call(engine, 'h1', 'GET', '/api/v1/users?_page=1&_limit=10');
  assert.equal(res.header('x-total-count'), '2');
  res = await call(engine, 'h1', 'POST', '/__respondo/state/reset');
  assert.deepEqual(res.json, { reset: ['posts', 'profile', 'sessions', 'users'] });
});

test('the browser mode lets a page read the paging headers', async (t) => {
  const engine = await start(t, {
    config: '[general]\ncors = "browser"\n\n[collections]\n"items" = "items.json"\n',
    files: { 'items.json': '[{"id":1},{"id":2},{"id":3}]' },
  });
  const res = await engine.h1('GET', '/items?_page=1&_limit=2', { headers: { origin: 'http://app.test' } });
  const headers = Object.fromEntries(res.headers);
  assert.equal(headers['access-control-allow-origin'], 'http://app.test');
  assert.equal(headers['access-control-expose-headers'], 'x-total-count, link');
  assert.equal(headers['x-total-count'], '3');
  const preflight = await engine.h1('OPTIONS', '/items/1', {
    headers: { origin: 'http://app.test', 'access-control-request-method': 'PATCH' },
  });
  assert.equal(preflight.status, 204);
  assert.match(Object.fromEntries(preflight.headers)['access-control-allow-methods'], /PATCH/);
});
