// The configuration summary on stdout at start, and the colour codes when colour is forced.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { BIN, start, rawExchange } from './lib.mjs';

// With `verbose`, the summary names the version after the configuration file.
const VERSION_LINE = `[version] ${execFileSync(BIN, ['--version'], { encoding: 'utf8' }).trim().replace(/^respondo /, '')}`;

const POST = 'POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\n{"a":1}';

const greeting = (port) => `\nGreetings from Respondo !!\nListening on http://127.0.0.1:${port} ...\n\n`;

test('summary of the worked example', async (t) => {
  const engine = await start(t, {
    config: `
[general]
response_wait = 100

[url]
data_dir = "respondo-data"

[url.headers]
cookie_1 = { key = "Set-Cookie", value = "a=b; c=d" }

[url.paths]
home = { src = "home.json", headers = ["cookie_1"] }
`,
    files: { 'respondo-data/home.json': '{}' },
  });
  assert.equal(
    engine.stdout,
    [
      '[config] ./respondo.toml',
      '[response wait] 100 milliseconds',
      '[verbose] header = No, body = No',
      '------',
      '[data_dir] respondo-data',
      '------',
      '[header] cookie_1 = Set-Cookie: a=b; c=d',
      '------',
      '[path] /home => [200] respondo-data/home.json {cookie_1}',
      '------',
      '',
    ].join('\n') + greeting(engine.port),
  );
});

test('summary with every section', async (t) => {
  const engine = await start(t, {
    args: ['-c', 'full.toml'],
    files: {
      'full.toml': `
[listener]
port = 7001

[general]
always = '{"hi": 1}'
response_wait = 0
verbose = { header = true }
dyn_data_dir = "dyn"

[url]
data_dir = "d/"
path_prefix = "api"
data_dir_query_path = "/switch"

[url.headers]
zeta = { key = "X-Zeta", value = "z" }
alpha = { key = "X-Alpha" }

[url.paths]
b = { code = 202, headers = ["zeta", "alpha"] }
a = { text = "t", code = 201 }
c = { code = 204, headers = [] }
f = "f.json"

[url.raw_paths]
"/" = { text = "root" }

[url.paths_patterns.f]
"a.b" = { "=2" = "two.json", "=1" = "one.json" }
"$.x" = { "=y" = "y.json" }

[url.paths_patterns.nobody]
"k" = { "=v" = "y.json" }

[url.paths_patterns.dropped]
`,
      'd/f.json': '{}',
      'd/one.json': '{}',
      'd/two.json': '{}',
      'd/y.json': '{}',
    },
  });
  assert.equal(
    engine.stdout,
    [
      '[config] full.toml',
      VERSION_LINE,
      '[always] {"hi": 1}',
      '[response wait] -',
      '[verbose] header = Yes, body = No',
      '------',
      '[data_dir] d/',
      // the port listened on (-p), not the configured one
      `[data_dir_query_url] http://127.0.0.1:${engine.port}//switch`,
      '[path_prefix] api',
      '------',
      '[header] alpha = X-Alpha',
      '[header] zeta = X-Zeta: z',
      '------',
      '[path] / => [200] (text)',
      '[path] /api/a => [201] (text)',
      '[path] /api/b => [202] {zeta, alpha}',
      '[path] /api/c => [204] {}',
      '[path] /api/f => [200] d/f.json',
      ' jsonpath case $.x = "y"',
      '            => d/y.json',
      '          case a.b = "1"',
      '            => d/one.json',
      '          case a.b = "2"',
      '            => d/two.json',
      '------',
      '[dyn_data_dir] dyn',
      '',
    ].join('\n') + greeting(engine.port),
  );
});

test('summary edge cases', async (t) => {
  const head = (always) => ['[config] ./respondo.toml', `[always] ${always}`];
  const cases = [
    [
      'empty headers and paths print nothing of their own',
      '[general]\nalways = "1"\n[url]\n[url.headers]\n[url.paths]\n',
      [...head('1'), '[response wait] -', '[verbose] header = No, body = No', '------'],
    ],
    [
      'verbose true sets both flags',
      '[general]\nalways = "1"\nverbose = true\n',
      [head('1')[0], VERSION_LINE, head('1')[1], '[response wait] -', '[verbose] header = Yes, body = Yes', '------'],
    ],
    [
      'verbose body only',
      '[general]\nalways = "1"\nverbose = { body = true }\n',
      [head('1')[0], VERSION_LINE, head('1')[1], '[response wait] -', '[verbose] header = No, body = Yes', '------'],
    ],
    [
      'verbose of another type sets both false',
      '[general]\nalways = "1"\nverbose = "yes"\n',
      [...head('1'), '[response wait] -', '[verbose] header = No, body = No', '------'],
    ],
    [
      'verbose flags that are not booleans are false',
      '[general]\nalways = "1"\nverbose = { header = "yes", body = 1 }\n',
      [...head('1'), '[response wait] -', '[verbose] header = No, body = No', '------'],
    ],
    [
      'float response_wait is ignored',
      '[general]\nalways = "1"\nresponse_wait = 1.5\n',
      [...head('1'), '[response wait] -', '[verbose] header = No, body = No', '------'],
    ],
    [
      'response_wait 0 shows a dash',
      '[general]\nalways = "1"\nresponse_wait = 0\n',
      [...head('1'), '[response wait] -', '[verbose] header = No, body = No', '------'],
    ],
    [
      'multi-line always',
      "[general]\nalways = '''\n{\"a\":\n 1}'''\n",
      [...head('{"a":\n 1}'), '[response wait] -', '[verbose] header = No, body = No', '------'],
    ],
    [
      'paths sorted by byte order, prefix and headers list',
      `
[general]
response_wait = 250
[url]
path_prefix = "p"
[url.headers]
h = { key = "H", value = "" }
[url.paths]
b = { code = 500 }
B = { code = 201, headers = ["h"] }
"a/z" = { text = "x" }
`,
      [
        '[config] ./respondo.toml',
        '[response wait] 250 milliseconds',
        '[verbose] header = No, body = No',
        '------',
        '[path_prefix] p',
        '------',
        '[header] h = H: ',
        '------',
        '[path] /p/B => [201] {h}',
        '[path] /p/a/z => [200] (text)',
        '[path] /p/b => [500]',
        '------',
      ],
    ],
  ];
  for (const [name, config, lines] of cases) {
    await t.test(name, async (t) => {
      const engine = await start(t, { config });
      assert.equal(engine.stdout, [...lines, ''].join('\n') + greeting(engine.port));
    });
  }
});

test('colour codes when CLICOLOR_FORCE is set', async (t) => {
  const ESC = '\x1b';
  const config = `
[general]
verbose = true

[url.headers]
cookie_1 = { key = "Set-Cookie", value = "a=b; c=d" }

[url.raw_paths]
"/x" = { text = "x", headers = ["cookie_1"] }
`;
  for (const env of [{ CLICOLOR_FORCE: '1' }, { CLICOLOR_FORCE: 'yes', NO_COLOR: '1', TERM: 'dumb' }]) {
    await t.test(JSON.stringify(env), async (t) => {
      const engine = await start(t, { config, env });
      const out = engine.stdout;
      assert.ok(out.includes(`\n[header] ${ESC}[35mcookie_1${ESC}[0m = Set-Cookie: a=b; c=d\n`), out);
      assert.ok(
        out.includes(
          `\nGreetings from Respondo !!\nListening on ${ESC}[36mhttp://127.0.0.1:${engine.port}${ESC}[0m ...\n\n`,
        ),
        JSON.stringify(out),
      );
      await rawExchange(engine.port, POST);
      await engine.expectLog(
        `<- ${ESC}[33m/x${ESC}[0m (request got at hh:mm:ss UTC)\n` +
          `${ESC}[35m(HTTP/1.1, POST)\nhost: a\ncontent-length: 7${ESC}[0m\n` +
          `${ESC}[32m{"a":1}${ESC}[0m\n\n`,
      );
    });
  }
});

test('no colour codes on a pipe unless forced', async (t) => {
  const config = '[general]\nverbose = true\n[url.raw_paths]\n"/x" = { text = "x" }\n';
  for (const env of [{}, { CLICOLOR_FORCE: '0', TERM: 'xterm-256color' }, { CLICOLOR: '1', TERM: 'xterm' }]) {
    await t.test(JSON.stringify(env), async (t) => {
      const engine = await start(t, { config, env });
      await rawExchange(engine.port, POST);
      await engine.expectLog(
        '<- /x (request got at hh:mm:ss UTC)\n(HTTP/1.1, POST)\nhost: a\ncontent-length: 7\n{"a":1}\n\n',
      );
      assert.doesNotMatch(engine.stdout, /\x1b/);
    });
  }
});
