// The dynamic data directory, the data-directory switch, body patterns and the config-less modes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { start, run, tempDir, CORS, JSON_TYPE, assertHeaders } from './lib.mjs';

const GREETING =
  'Hello, world from Respondo.\n(Responses can be modified with either config toml file or dynamic data directory.)';

test('config-less start in an empty directory answers the greeting for every path', async (t) => {
  const engine = await start(t);
  assert.equal(
    engine.stdout.slice(0, engine.stdout.indexOf('\nGreetings')),
    'config-less mode: `always` option is activated, because\n' +
      'both `./respondo.toml` file and `respondo-dyn-data/` directory are missing\n\n' +
      `[always] ${GREETING}\n[response wait] -\n[verbose] header = No, body = No\n------\n`,
  );
  for (const proto of ['h1', 'h2']) {
    for (const target of ['/', '/any/path?x=1']) {
      const res = await engine[proto]('GET', target);
      assert.equal(res.status, 200);
      assert.equal(res.body.toString(), GREETING);
      assertHeaders(res, [...CORS, JSON_TYPE]);
    }
  }
});

test('config-less start with respondo-dyn-data serves its files', async (t) => {
  for (const entry of [{ 'respondo-dyn-data/users.json': '{b: 1, a: 2}' }, { 'respondo-dyn-data': 'plain file' }]) {
    const engine = await start(t, { files: entry });
    assert.ok(
      engine.stdout.startsWith(
        'config-less mode: `dyn_data_dir` is activated with `respondo-dyn-data/`\n' +
          '`./respondo.toml` file is missing\n\n' +
          '[response wait] -\n[verbose] header = No, body = No\n------\n[dyn_data_dir] respondo-dyn-data\n',
      ),
      engine.describe(),
    );
    const res = await engine.h1('GET', '/Users.JSON');
    if (typeof entry['respondo-dyn-data'] === 'string') {
      assert.equal(res.status, 404);
    } else {
      assert.equal(res.status, 200);
      assert.equal(res.body.toString(), '{"a":2,"b":1}');
    }
    await engine.stop();
  }
});

test('the dynamic data directory answers after the path rules, and nothing outside it', async (t) => {
  const engine = await start(t, {
    config: `[general]\ndyn_data_dir = "dyn"\n[url.raw_paths]\n"/users.json" = { text = "rule" }\n`,
    files: {
      'dyn/users.json': '{"from":"dir"}',
      'dyn/items.json5': "{list: [1,2,],}",
      'dyn/sub/page.html': '<p>',
      'secret.txt': 'secret',
    },
  });
  const cases = [
    ['/users.json', 200, 'rule'],
    ['/ITEMS.JSON5', 200, '{"list":[1,2]}'],
    ['/items.json', 200, '{"list":[1,2]}'],
    ['/sub/page.html', 200, '<p>'],
    ['/sub', 400, 'dyn/sub is directory'],
    ['/../secret.txt', 404, ''],
    ['/%2e%2e/secret.txt', 404, ''],
    ['//etc/passwd', 404, ''],
    ['/sub/../../secret.txt', 404, ''],
    ['/missing/x.json', 404, ''],
  ];
  for (const proto of ['h1', 'h2']) {
    for (const [target, status, body] of cases) {
      const res = await engine[proto]('GET', target);
      assert.equal(res.status, status, `${proto} ${target}`);
      assert.equal(res.body.toString(), body, `${proto} ${target}`);
    }
  }
});

test('the switch shows and changes the data directory, rebasing every file', async (t) => {
  const config = `[url]
data_dir = "data"
data_dir_query_path = "switch"
[url.paths]
a = "a.json"
[url.paths_patterns."a"."user.name"]
"=admin" = "admin.json"
`;
  const files = {
    'data/a.json': '{"dir":"data"}',
    'data/admin.json': '{"admin":"data"}',
    'mock2/a.json': '{"dir":"mock2"}',
    'mock2/admin.json': '{"admin":"mock2"}',
    'mock2/mock3/a.json': '{"dir":"mock3"}',
  };
  const engine = await start(t, { config, files });
  const text = async (target, body) => (await engine.h1(body ? 'POST' : 'GET', target, { body })).body.toString();

  const shown = await engine.h1('GET', '/switch');
  assert.equal(shown.status, 200);
  assertHeaders(shown, [...CORS, ['content-type', 'text/plain']]);
  assert.equal(shown.body.toString(), 'data');
  assert.equal(await text('/switch/'), 'data');
  assert.equal(await text('/a'), '{"dir":"data"}');

  assert.equal(await text('/switch/mock2'), 'mock2');
  assert.equal(await text('/a'), '{"dir":"mock2"}');
  assert.equal(await text('/a', '{"user":{"name":"admin"}}'), '{"admin":"mock2"}');
  assert.equal(await text('/switch'), 'mock2');

  // The second change rebases from what the first left.
  assert.equal(await text('/switch/mock2/mock3'), 'mock2/mock3');
  assert.equal(await text('/a'), '{"dir":"mock3"}');
  // A path that only begins with the switch's name is an ordinary request.
  assert.equal((await engine.h1('GET', '/switchboard')).status, 404);

  await engine.waitRecords(10);
  const log = engine.afterGreeting();
  assert.ok(
    log.includes(
      ' * [url.data_dir] updated.\n\n[path] /a => [200] mock2/a.json\n' +
        ' jsonpath case user.name = "admin"\n            => mock2/admin.json\n\n',
    ),
    log,
  );
});

test('body patterns choose the file by values in the JSON body', async (t) => {
  const config = `[url.headers]
c = { key = "X-C", value = "1" }
[url.paths]
login = { text = '{"who":"rule"}', headers = ["c"] }
[url.paths_patterns."login"."user.name"]
"=admin" = "admin.json"
"=7" = "seven.csv"
[url.paths_patterns."orphan"."x"]
"=1" = "admin.json"
`;
  const engine = await start(t, {
    config,
    files: { 'admin.json': '{"who" : "admin"}', 'seven.csv': 'n\n7\n' },
  });
  const cases = [
    ['{"user":{"name":"admin"}}', 200, '{"who":"admin"}'],
    ['{"user":{"name":"guest"}}', 200, '{"who":"rule"}'],
    ['{"user":{"name":7}}', 200, '{"records":[{"n":"7"}]}'],
    ['{"user":{"name":"7"}}', 200, '{"records":[{"n":"7"}]}'],
    ['{"user":{"name":7.0}}', 200, '{"who":"rule"}'],
    ['{"user":{"name":true}}', 200, '{"who":"rule"}'],
    ['null', 200, '{"who":"rule"}'],
    ['', 200, '{"who":"rule"}'],
  ];
  for (const proto of ['h1', 'h2']) {
    for (const [body, status, expected] of cases) {
      const res = await engine[proto]('POST', '/login', { body });
      assert.equal(res.status, status, body);
      assert.equal(res.body.toString(), expected, body);
      assertHeaders(res, [...CORS, ['x-c', '1'], JSON_TYPE]);
    }
  }
  // Patterns without a rule are never consulted.
  assert.equal((await engine.h1('POST', '/orphan', { body: '{"x":1}' })).status, 404);
});

test('url.data_dir_base = "config" takes the data directories from the configuration file\'s folder', async (t) => {
  const dir = await tempDir(t, {
    'conf/respondo.toml':
      '[general]\ndyn_data_dir = "dyn"\n[url]\ndata_dir = "data"\ndata_dir_base = "config"\n[url.paths]\n"a" = "a.json"\n',
    'conf/data/a.json': '{"a": 1}',
    'conf/dyn/b.json': '{"b": 2}',
  });
  const cwd = await tempDir(t);
  const engine = await start(t, { dir: cwd, args: ['-c', path.join(dir, 'conf/respondo.toml')] });
  assert.equal((await engine.h1('GET', '/a')).body.toString(), '{"a":1}');
  assert.equal((await engine.h1('GET', '/b.json')).body.toString(), '{"b":2}');
  // "cwd", the default, keeps them relative to the working directory.
  const files = { 'respondo.toml': '[url]\ndata_dir = "data"\ndata_dir_base = "cwd"\n[url.paths]\n"a" = "a.json"\n' };
  const here = await run(t, { files, args: ['-c', 'respondo.toml'] });
  assert.match(here.stderr, /`data\/a\.json` is missing/);
  const bad = await run(t, { config: '[url]\ndata_dir_base = "home"\n[url.paths]\n"a" = { text = "x" }\n' });
  assert.match(bad.stderr, /`url.data_dir_base` is "home", expected "config" or "cwd"/);
});
