// Loading the configuration file: every fault ends the start with one message on stderr and
// exit code 1; the accepted forms are checked through what the engine then serves and prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, start, portIsFree, h1, writeFiles, GREETING_RE } from './lib.mjs';

const RULE = '\n[url.raw_paths]\n"/ok" = { text = "ok" }\n';

// config text of c.toml, the expected first line of stderr ({ prefix } when the tail is a
// reader's or the system's own words, { any: true } when the wording is free), extra files.
const FAULTS = [
  ['not TOML', 'x = \n', { prefix: 'c.toml: Invalid toml content: ' }],
  ['unclosed table header', '[listener\n', { prefix: 'c.toml: Invalid toml content: ' }],
  ['invalid UTF-8', Buffer.from([0x61, 0x20, 0x3d, 0x20, 0x22, 0xff, 0x22, 0x0a]), { any: true }],
  ['listener not a table', 'listener = 1\n', 'c.toml: Invalid [listener] section'],
  ['general not a table', 'general = "x"\n', 'c.toml: Invalid [general] section'],
  ['always not JSON5', '[general]\nalways = "{"\n', { prefix: 'c.toml: Invalid `always` value: ' }],
  [
    'always plain words',
    '[general]\nalways = "hello there"\n',
    { prefix: 'c.toml: Invalid `always` value: ' },
  ],
  [
    'response_wait negative',
    '[general]\nalways = "1"\nresponse_wait = -1\n',
    'response_wait must be positive',
  ],
  [
    'listener checked before general',
    'listener = 1\n[general]\nresponse_wait = -1\n',
    'c.toml: Invalid [listener] section',
  ],
  ['url not a table', 'url = 1\n', 'c.toml: Invalid [url] section'],
  ['url.headers not a table', '[url]\nheaders = "x"\n', 'c.toml: Invalid [headers] section'],
  ['header without key', `[url.headers]\nh = { value = "v" }\n${RULE}`, { any: true }],
  ['header key not a string', `[url.headers]\nh = { key = 1 }\n${RULE}`, { any: true }],
  ['header value not a string', `[url.headers]\nh = { key = "K", value = 2 }\n${RULE}`, { any: true }],
  ['header entry not a table', `[url.headers]\nh = "K"\n${RULE}`, { any: true }],
  ['paths not a table', '[url]\npaths = 1\n', '[paths] Invalid entries'],
  ['raw_paths not a table', '[url]\nraw_paths = "x"\n', '[raw_paths] Invalid entries'],
  ['rule an integer', '[url.paths]\na = 5\n', '5 is invalid'],
  ['rule a boolean', '[url.raw_paths]\na = true\n', 'true is invalid'],
  ['rule with unknown key', '[url.paths]\na = { foo = 1 }\n', '{ foo = 1 } is invalid'],
  [
    'unknown key after src',
    '[url.paths]\na = { src = "a.json", x = 1 }\n',
    '{ src = "a.json", x = 1 } is invalid',
    { 'a.json': '{}' },
  ],
  ['code not an integer', '[url.paths]\na = { code = "200" }\n', { any: true }],
  ['code 99', '[url.paths]\na = { code = 99 }\n', { any: true }],
  ['code 1000', '[url.paths]\na = { code = 1000 }\n', { any: true }],
  ['code 65535 (low bits 65535)', '[url.paths]\na = { code = 65535 }\n', { any: true }],
  ['code 65736 (low bits 200)', '[url.paths]\na = { code = 65736 }\n', '[paths] a: 65736 is not a valid status code (100..999)'],
  ['port 70000', `[listener]\nport = 70000\n${RULE}`, 'c.toml: `listener.port` is 70000, expected 0..65535'],
  ['port -1', `[listener]\nport = -1\n${RULE}`, 'c.toml: `listener.port` is -1, expected 0..65535'],
  ['headers not an array', '[url.paths]\na = { text = "t", headers = "h" }\n', '`"h"` should be array'],
  ['headers an integer', '[url.paths]\na = { headers = 3 }\n', '`3` should be array'],
  ['header id without url.headers', '[url.paths]\na = { headers = ["h"] }\n', 'h is not found'],
  [
    'second header id unknown',
    '[url.headers]\ng = { key = "G" }\n[url.paths]\na = { headers = ["g", "h"] }\n',
    'h is not found',
  ],
  [
    'header id not a string',
    '[url.headers]\ng = { key = "G" }\n[url.paths]\na = { headers = [1] }\n',
    { any: true },
  ],
  ['src not a string', '[url.paths]\na = { src = 1 }\n', { any: true }],
  ['text not a string', '[url.paths]\na = { text = 1 }\n', { any: true }],
  ['wait_more a string', '[url.paths]\na = { wait_more = "x" }\n', '"x": wait_more must be integer'],
  ['wait_more a float', '[url.paths]\na = { wait_more = 1.5 }\n', '1.5: wait_more must be integer'],
  ['wait_more negative', '[url.paths]\na = { wait_more = -3 }\n', '-3: wait_more must be positive'],
  [
    'a time-out not a number',
    `[listener]\ntimeouts = { idle = "75" }\n${RULE}`,
    'c.toml: Invalid `listener.timeouts.idle`: must be a whole number of seconds (0 for none), found "75"',
  ],
  ...[['-1', '-1'], ['0', '0'], ['a float', '1.5'], ['a string', '"1m"'], ['over 1 GiB', '1073741825'],
    ['absurdly huge', '9223372036854775807']].map(([what, value]) => [
    `max_body ${what}`,
    `[listener]\nmax_body = ${value}\n${RULE}`,
    `c.toml: Invalid \`listener.max_body\`: must be a whole number of bytes from 1 to 1073741824, found ${value}`,
  ]),
  [
    'data file missing',
    '[url]\ndata_dir = "d"\n[url.paths]\na = "nope.json"\n',
    { prefix: '`d/nope.json` is missing: ' },
  ],
  [
    'data_dir with trailing slash',
    '[url]\ndata_dir = "d/"\n[url.paths]\na = "nope.json"\n',
    { prefix: '`d/nope.json` is missing: ' },
  ],
  [
    'absolute src missing',
    '[url.paths]\na = { src = "/no-such-dir-e2e/f.json" }\n',
    { prefix: '`/no-such-dir-e2e/f.json` is missing: ' },
  ],
  ['patterns not a table', '[url]\npaths_patterns = 1\n', '`paths_jsonpath_patterns` should be table'],
  [
    'pattern URL entry not a table',
    '[url.paths_patterns]\np = 1\n',
    'paths_jsonpath_patterns: must be table. key = p',
  ],
  [
    'jsonpath entry not a table',
    '[url.paths_patterns.p]\n"a.b" = 1\n',
    'paths_jsonpath_patterns: must be table as value to data_src. key = p.a.b',
  ],
  [
    'case key without =',
    '[url.paths_patterns.p."a.b"]\n2 = "x.json"\n',
    "paths_jsonpath_patterns: must start with '='. key = p.a.b.2",
  ],
  [
    'case value not a string',
    '[url.paths_patterns.p."a.b"]\n"=2" = 1\n',
    'paths_jsonpath_patterns: data_src must be string. key = p.a.b.2',
  ],
  [
    'pattern data file missing',
    '[url.paths_patterns.p."a.b"]\n"=2" = "nope.json"\n',
    { prefix: '`nope.json` is missing: ' },
  ],
  ['only a listener', '[listener]\nport = 8080\n', 'paths not defined'],
  ['empty file', '', 'paths not defined'],
  ['empty paths', '[url.paths]\n', 'paths not defined'],
  [
    'only patterns',
    '[url.paths_patterns.p."a.b"]\n"=1" = "x.json"\n',
    'paths not defined',
    { 'x.json': '{}' },
  ],
  ['integer always is ignored', '[general]\nalways = 5\n', 'paths not defined'],
  [
    'nothing to serve comes before the empty query path',
    '[url]\ndata_dir_query_path = ""\n',
    'paths not defined',
  ],
  ['empty query path', `[url]\ndata_dir_query_path = ""\n${RULE}`, 'data_dir_query_path is set but empty'],
  [
    'src and text',
    '[url.paths]\na = { src = "a.json", text = "t" }\n',
    "can't define src and text on path: /a",
    { 'a.json': '{}' },
  ],
  [
    'src and text under a prefix',
    '[url]\npath_prefix = "api"\n[url.paths]\na = { src = "a.json", text = "t" }\n',
    "can't define src and text on path: /api/a",
    { 'a.json': '{}' },
  ],
  [
    'src and text with src missing',
    '[url.paths]\na = { src = "gone.json", text = "t" }\n',
    { prefix: '`gone.json` is missing: ' },
  ],
  [
    'src and text is checked after all sections',
    '[url.paths]\na = { src = "a.json", text = "t" }\n[url.paths_patterns]\np = 1\n',
    'paths_jsonpath_patterns: must be table. key = p',
    { 'a.json': '{}' },
  ],
  ['first failing key in key order', '[url.paths]\nb = 5\na = 6\n', '6 is invalid'],
  ['paths read before patterns', '[url.paths]\na = 5\n[url.paths_patterns]\np = 1\n', '5 is invalid'],
  [
    'patterns read before raw_paths',
    '[url.raw_paths]\nr = 5\n[url.paths_patterns]\np = 1\n',
    'paths_jsonpath_patterns: must be table. key = p',
  ],
];

test('configuration faults end the start with their message', async (t) => {
  for (const [name, config, expected, files = {}] of FAULTS) {
    await t.test(name, async (t) => {
      const result = await run(t, { files: { ...files, 'c.toml': config }, args: ['-c', 'c.toml'] });
      const where = result.engine.describe();
      assert.equal(result.started, false, `started serving\n${where}`);
      assert.equal(result.code, 1, where);
      if (typeof expected === 'string') assert.equal(result.firstErrLine, expected, where);
      else if (expected.prefix) {
        assert.ok(result.firstErrLine.startsWith(expected.prefix), where);
        assert.ok(result.firstErrLine.length > expected.prefix.length, `nothing after the prefix\n${where}`);
      } else assert.ok(result.firstErrLine.trim().length > 0, `no message\n${where}`);
      // the load message opens stdout, and nothing is served
      assert.ok(result.stdout.startsWith('[config] c.toml\n'), where);
      assert.doesNotMatch(result.stdout, /Greetings/, where);
    });
  }
});

test('a message that ends the load says where in the file, on a line of its own', async (t) => {
  const cases = [
    [`[listener]\nport = 70000\n${RULE}`, 'c.toml: `listener.port` is 70000, expected 0..65535', '  at c.toml:2:8'],
    ['[url.paths]\n"a" = { code = 5 }\n', '[paths] a: 5 is not a valid status code (100..999)', '  at c.toml:2:7'],
    ['[url.paths]\n"a" = { scr = "a.json" }\n', '{ scr = "a.json" } is invalid', '  at c.toml:2:9: unknown key `scr`, did you mean `src`?'],
    ['[url.paths]\n"a" = { zzzzzz = 1 }\n', '{ zzzzzz = 1 } is invalid', '  at c.toml:2:9: unknown key `zzzzzz`'],
    ['[general]\ncors = "x"\n', 'c.toml: `general.cors` is "x", expected "fixed" or "browser"', '  at c.toml:2:8'],
    ['a = \n', null, '  at c.toml:1:5'],
  ];
  for (const [config, first, second] of cases) {
    const result = await run(t, { files: { 'c.toml': config }, args: ['-c', 'c.toml'] });
    const lines = result.stderr.split('\n');
    if (first) assert.equal(lines[0], first, result.engine.describe());
    assert.equal(lines[1], second, result.engine.describe());
  }
});

test('a configuration path that is a directory fails to load', async (t) => {
  const result = await run(t, { files: { confdir: null }, args: ['-c', 'confdir'] });
  assert.equal(result.started, false, result.engine.describe());
  assert.equal(result.code, 1, result.engine.describe());
  assert.ok(result.firstErrLine.length > 0, result.engine.describe());
});

// Started without -p, on the port read from the file, which the greeting and the summary's
// query URL show (a case whose port is taken meanwhile is skipped).
test('listener.port is read; other types keep the default', async (t) => {
  const cases = [
    ['8080', '8080'],
    ['"4000"', '3001'],
    ['1.5', '3001'],
  ];
  for (const [value, shown] of cases) {
    await t.test(`port = ${value}`, async (t) => {
      if (!(await portIsFree(Number(shown)))) return t.skip(`port ${shown} is in use`);
      const engine = await start(t, {
        port: false,
        config: `[listener]\nport = ${value}\n[url]\ndata_dir_query_path = "sw"\n${RULE}`,
      });
      assert.ok(
        engine.stdout.includes(`\n[data_dir_query_url] http://127.0.0.1:${shown}/sw\n`),
        engine.describe(),
      );
      assert.equal(engine.greetingUrl(), `http://127.0.0.1:${shown}`);
    });
  }
});

test('an unknown key of a section is named with the closest known one, and the load goes on', async (t) => {
  const engine = await start(t, {
    config: `[listener]\nprot = 1\n[general]\nrespnse_wait = 5\nzzzzzzzzzz = 1\n` +
      `[url]\ndata_dri = "d"\n[proxy]\nupstream = "http://127.0.0.1:9"\nupstreams = 1\n` +
      `[state]\npth = "s.sqlite3"\n${RULE}`,
  });
  const expected = [
    'unknown key listener.prot, did you mean listener.port?',
    'unknown key general.respnse_wait, did you mean general.response_wait?',
    'unknown key general.zzzzzzzzzz',
    'unknown key url.data_dri, did you mean url.data_dir?',
    'unknown key proxy.upstreams, did you mean proxy.upstream?',
    'unknown key state.pth, did you mean state.path?',
  ];
  const lines = engine.stdout.split('\n');
  for (const line of expected) assert.ok(lines.includes(line), `${line}\n${engine.describe()}`);
  assert.equal((await h1(engine.port, 'GET', '/ok')).body.toString(), 'ok');
});

test('without a port anywhere the engine listens on 3001', async (t) => {
  if (!(await portIsFree(3001))) return t.skip('port 3001 is in use');
  const engine = await start(t, { port: false, config: `[listener]\nport = "x"\n${RULE}` });
  assert.equal(engine.greetingUrl(), 'http://127.0.0.1:3001');
});

test('rule keys become URL paths; raw rules replace prefixed ones', async (t) => {
  const engine = await start(t, {
    config: `
[url]
path_prefix = "api/v1"

[url.paths]
"/home" = { text = "from /home" }
"home" = { text = "from home" }
"x" = { text = "prefixed x" }
"/y/" = { text = "y" }

[url.raw_paths]
"/api/v1/x" = { text = "raw x" }
"/" = { text = "raw root" }
"plain" = { text = "raw plain" }
`,
  });
  const cases = [
    // "home" sorts after "/home" and so wins the shared URL path
    ['/api/v1/home', 200, 'from home'],
    ['/api/v1/x', 200, 'raw x'],
    ['/api/v1/y', 200, 'y'],
    ['/', 200, 'raw root'],
    ['/plain', 200, 'raw plain'],
    ['/api/v1/plain', 404, ''],
    ['/home', 404, ''],
    ['/x', 404, ''],
  ];
  for (const [target, status, body] of cases) {
    const res = await engine.h1('GET', target);
    assert.deepEqual([target, res.status, res.body.toString()], [target, status, body]);
  }
  // one rule per URL path in the summary
  assert.equal(engine.stdout.match(/^\[path\] \/api\/v1\/home /gm)?.length, 1, engine.describe());
});

test('a prefix with slashes keeps a doubled slash in the URL path', async (t) => {
  const engine = await start(t, {
    config: '[url]\npath_prefix = "/api/"\n[url.paths]\n"/x" = { text = "x" }\n',
  });
  assert.ok(engine.stdout.includes('\n[path] /api//x => [200] (text)\n'), engine.describe());
  const res = await engine.h1('GET', '/api//x');
  assert.equal(res.body.toString(), 'x');
  assert.equal((await engine.h1('GET', '/api/x')).status, 404);
});

test('general.always is kept as written and dyn_data_dir alone is enough to load', async (t) => {
  await t.test('always object kept as written', async (t) => {
    const engine = await start(t, { config: `[general]\nalways = '{  "a" : [1,2] }'\n` });
    assert.ok(engine.stdout.includes('\n[always] {  "a" : [1,2] }\n'), engine.describe());
    const res = await engine.h1('GET', '/');
    assert.equal(res.body.toString(), '{  "a" : [1,2] }');
  });
  await t.test('JSON5 always accepted', async (t) => {
    const engine = await start(t, { config: `[general]\nalways = "{a: 'b',}"\n` });
    assert.equal((await engine.h1('GET', '/')).body.toString(), "{a: 'b',}");
  });
  await t.test('listener and dyn_data_dir only', async (t) => {
    const engine = await start(t, {
      config: '[listener]\nip_address = "127.0.0.1"\n[general]\ndyn_data_dir = "dyn"\n',
      files: { dyn: null },
    });
    assert.ok(engine.stdout.includes('\n[dyn_data_dir] dyn\n'), engine.describe());
  });
  await t.test('unknown keys and sections are ignored', async (t) => {
    const engine = await start(t, {
      config: `top = 1\n[extra]\nk = 2\n[listener]\nhost = "x"\n[general]\nnoise = true\n[url]\nmore = "y"\n${RULE}`,
    });
    assert.equal((await engine.h1('GET', '/ok')).body.toString(), 'ok');
  });
});

test('an edited configuration is read again at the next start', async (t) => {
  const first = await start(t, { config: RULE });
  assert.equal((await first.h1('GET', '/ok')).body.toString(), 'ok');
  assert.equal((await first.stop('SIGTERM')).code, 0);
  await writeFiles(first.dir, { 'respondo.toml': '[url.raw_paths]\n"/ok" = { text = "edited" }\n' });
  const second = await start(t, { dir: first.dir });
  assert.ok(GREETING_RE.test(second.stdout));
  assert.equal((await second.h1('GET', '/ok')).body.toString(), 'edited');
});
