// The command line: -p/--port, -c/--config, --middleware, --init and --help.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { run, start, freePort, portIsFree, tempDir } from './lib.mjs';

const CONFIG = '[url.raw_paths]\n"/which" = { text = "default" }\n';

const CONFIG_TEMPLATE_LINES = [
  '# Configure:',
  null, // a link to the documentation, "# " first
  '',
  '[listener]',
  'ip_address = "127.0.0.1"',
  'port = 3001',
  '',
  '[general]',
  'dyn_data_dir = "."',
  '# response_wait = 100',
  '# verbose = { header = true, body = true }',
  '',
  '# [url]',
  '# data_dir = "respondo-data"',
  '# path_prefix = "api/v1"',
  '# ',
  '# [url.headers]',
  '# cookie_1 = { key = "Set-Cookie", value = "a=b; c=d" }',
  '# ',
  '# [url.paths]    # under `data_dir`',
  '# "home" = "home.json"',
  '# "another-path-with-cookie" = { src = "another.json", headers = ["cookie_1"] }',
  '# ',
  '# [url.raw_paths] # path from root',
  '# "/" = { code = 200, text = "{\\"hello\\":\\"world\\"}" }',
];

const PORT_FAULT = 'env arg `port` is ';

// argument list (PORT stands for a free port), the expected first stderr line or { prefix }.
const FAULTS = [
  ['-c as the last argument', ['-c'], "config file was specified but didn't exist: "],
  ['-c followed by an option', ['-c', '-p', 'PORT'], "config file was specified but didn't exist: "],
  [
    '--config missing file',
    ['--config', 'nope.toml'],
    "config file was specified but didn't exist: nope.toml",
  ],
  [
    '-c missing file in a directory',
    ['-c', 'sub/nope.toml'],
    "config file was specified but didn't exist: sub/nope.toml",
  ],
  ['-p as the last argument', ['-p'], { prefix: `${PORT_FAULT} - specified but not number: ` }],
  ['-p 65536', ['-p', '65536'], { prefix: `${PORT_FAULT}65536 - specified but not number: ` }],
  ['-p abc', ['-p', 'abc'], { prefix: `${PORT_FAULT}abc - specified but not number: ` }],
  ['-p 12a', ['-p', '12a'], { prefix: `${PORT_FAULT}12a - specified but not number: ` }],
  ['--port 1.5', ['--port', '1.5'], { prefix: `${PORT_FAULT}1.5 - specified but not number: ` }],
  ['-p ++80', ['-p', '++80'], { prefix: `${PORT_FAULT}++80 - specified but not number: ` }],
  ['-p with blanks', ['-p', ' 80'], { prefix: `${PORT_FAULT} 80 - specified but not number: ` }],
  [
    '-p 99999999999',
    ['-p', '99999999999'],
    { prefix: `${PORT_FAULT}99999999999 - specified but not number: ` },
  ],
  [
    'port checked before the config file',
    ['-p', 'abc', '-c', 'nope.toml'],
    { prefix: `${PORT_FAULT}abc - ` },
  ],
  [
    '--middleware missing file',
    ['--middleware', 'nope.mws'],
    "middleware file was specified but didn't exist: nope.mws",
  ],
  ['--middleware as the last argument', ['--middleware'], "middleware file was specified but didn't exist: "],
  [
    'config checked before middleware',
    ['--middleware', 'nope.mws', '-c', 'nope.toml'],
    "config file was specified but didn't exist: nope.toml",
  ],
];

test('argument faults end the start with their message', async (t) => {
  for (const [name, argv, expected] of FAULTS) {
    await t.test(name, async (t) => {
      const port = String(await freePort());
      const args = argv.map((a) => (a === 'PORT' ? port : a));
      const result = await run(t, { files: { 'respondo.toml': CONFIG }, args, port: false });
      const where = result.engine.describe();
      assert.equal(result.started, false, `started serving\n${where}`);
      assert.equal(result.code, 1, where);
      if (typeof expected === 'string') assert.equal(result.firstErrLine, expected, where);
      else assert.ok(result.firstErrLine.startsWith(expected.prefix), where);
      assert.doesNotMatch(result.stdout, /Greetings/, where);
    });
  }
});

test('options are found wherever they stand; the first occurrence counts', async (t) => {
  const files = {
    'respondo.toml': CONFIG,
    'a.toml': '[url.raw_paths]\n"/which" = { text = "a" }\n',
    'b.toml': '[url.raw_paths]\n"/which" = { text = "b" }\n',
  };
  const cases = [
    ['-p with a plus sign', (p) => ['-p', `+${p}`], 'default', './respondo.toml'],
    ['--port', (p) => ['--port', p], 'default', './respondo.toml'],
    ['-p with leading zeros', (p) => ['-p', `00${p}`], 'default', './respondo.toml'],
    ['-p twice', (p, q) => ['-p', p, '-p', q], 'default', './respondo.toml'],
    ['--port then -p', (p, q) => ['--port', p, '-p', q], 'default', './respondo.toml'],
    ['-c wins over ./respondo.toml', (p) => ['-c', 'a.toml', '-p', p], 'a', 'a.toml'],
    ['-c twice', (p) => ['-c', 'a.toml', '-p', p, '-c', 'b.toml'], 'a', 'a.toml'],
    ['--config after -p', (p) => ['-p', p, '--config', 'b.toml'], 'b', 'b.toml'],
    ['--config then -c', (p) => ['--config', 'b.toml', '-c', 'a.toml', '-p', p], 'b', 'b.toml'],
    ['--watch and --init ignore the value after them', (p) => ['--watch', 'x', '-p', p], 'default', './respondo.toml'],
    [
      '--init with both defaults present',
      (p) => ['--init', '-p', p],
      'default',
      './respondo.toml',
      { 'respondo-middleware.mws': '// nothing to do\n' },
    ],
  ];
  for (const [name, argsFor, body, configShown, extra = {}] of cases) {
    await t.test(name, async (t) => {
      const port = await freePort();
      const other = await freePort();
      const engine = await start(t, {
        files: { ...files, ...extra },
        args: argsFor(String(port), String(other)),
        port: false,
      });
      engine.port = port;
      assert.equal(engine.greetingUrl(), `http://127.0.0.1:${port}`);
      assert.ok(engine.stdout.startsWith(`[config] ${configShown}\n`), engine.describe());
      assert.equal((await engine.h1('GET', '/which')).body.toString(), body);
      // no default file was written or changed
      const names = (await fs.readdir(engine.dir)).sort();
      assert.deepEqual(names, Object.keys({ ...files, ...extra }).sort());
      for (const [name, content] of Object.entries({ ...files, ...extra })) {
        assert.equal(await fs.readFile(path.join(engine.dir, name), 'utf8'), content, name);
      }
    });
  }
});

test('an unknown option or a stray argument prints the usage to stderr and exits 2', async (t) => {
  const cases = [
    [['--bogus'], 'unknown option `--bogus`'],
    [['-p', 'PORT', '-z'], 'unknown option `-z`'],
    // a value never begins with "-"
    [['-p', '-1'], 'unknown option `-1`'],
    [['--verbose', 'x', '-p', 'PORT'], 'unknown option `--verbose`'],
    // written with =, an option is not recognised
    [['--port=1', '-c=x.toml'], 'unknown option `--port=1`'],
    [['stray', '-p', 'PORT'], 'unexpected argument `stray`'],
    [['--init', 'value', 'stray', '-p', 'PORT'], 'unexpected argument `stray`'],
  ];
  for (const [argv, message] of cases) {
    const port = String(await freePort());
    const args = argv.map((a) => (a === 'PORT' ? port : a));
    const result = await run(t, { files: { 'respondo.toml': CONFIG }, args, port: false });
    const where = `${args.join(' ')}\n${result.engine.describe()}`;
    assert.equal(result.started, false, where);
    assert.equal(result.code, 2, where);
    assert.equal(result.firstErrLine, `respondo: ${message}`, where);
    assert.match(result.stderr, /\nUsage: respondo \[-c FILE\] \[-p PORT\]/, where);
    assert.equal(result.stdout, '', where);
  }
});

test('the summary\'s admin line names the port listened on: -p, and -p 0 the one the system chose', async (t) => {
  const configured = await freePort();
  const config = `[listener]\nport = ${configured}\n[general]\nadmin_path = "/__respondo"\n${CONFIG}`;
  const given = await start(t, { config });
  assert.match(given.stdout, new RegExp(`\\n\\[admin\\] http://127\\.0\\.0\\.1:${given.port}/__respondo/requests\\n`), given.describe());
  const chosen = await start(t, { config, port: 0 });
  const url = chosen.greetingUrl();
  const port = Number(url.split(':').pop());
  assert.ok(port > 0 && port !== configured, chosen.describe());
  assert.ok(chosen.stdout.includes(`\n[admin] ${url}/__respondo/requests\n`), chosen.describe());
  chosen.port = port;
  assert.equal((await chosen.h1('GET', '/which')).body.toString(), 'default');
});

// Removes // line comments and nested /* */ block comments outside strings.
function withoutComments(source) {
  let out = '';
  let depth = 0;
  for (let i = 0; i < source.length; i++) {
    if (depth === 0 && source.startsWith('//', i)) {
      while (i < source.length && source[i] !== '\n') i++;
      out += '\n';
    } else if (source.startsWith('/*', i)) {
      depth++;
      i++;
    } else if (depth > 0 && source.startsWith('*/', i)) {
      depth--;
      i++;
    } else if (depth === 0) out += source[i];
  }
  return out;
}

test('--init in an empty directory writes both default files and starts', async (t) => {
  const engine = await start(t, { args: ['--init'] });
  const configText = await fs.readFile(path.join(engine.dir, 'respondo.toml'), 'utf8');
  assert.ok(configText.endsWith('\n'), 'the template ends with a line break');
  const lines = configText.slice(0, -1).split('\n');
  assert.equal(lines.length, CONFIG_TEMPLATE_LINES.length, configText);
  CONFIG_TEMPLATE_LINES.forEach((line, i) => {
    if (line === null) assert.match(lines[i], /^# \S/, `line ${i + 1}`);
    else assert.equal(lines[i], line, `line ${i + 1}`);
  });

  const script = await fs.readFile(path.join(engine.dir, 'respondo-middleware.mws'), 'utf8');
  assert.equal(withoutComments(script).trim(), '', 'the middleware template is comments only');
  for (const word of ['uri_path', 'body', 'respondo-data/middleware-test.json', '/middleware-test/dummy', 'isHere']) {
    assert.ok(script.includes(word), `the middleware template mentions ${word}`);
  }

  assert.ok(
    engine.stdout.startsWith(
      '[config] ./respondo.toml\n[response wait] -\n[verbose] header = No, body = No\n------\n[dyn_data_dir] .\n',
    ),
    engine.describe(),
  );
  assert.equal(engine.greetingUrl(), `http://127.0.0.1:${engine.port}`);
});

test('--init keeps a given config and writes only the missing middleware file', async (t) => {
  const engine = await start(t, {
    files: { 'my.toml': CONFIG },
    args: ['--init', 'ignored-value', '-c', 'my.toml'],
  });
  assert.ok(engine.stdout.startsWith('[config] my.toml\n'), engine.describe());
  const names = (await fs.readdir(engine.dir)).sort();
  assert.deepEqual(names, ['my.toml', 'respondo-middleware.mws']);
  assert.equal(await fs.readFile(path.join(engine.dir, 'my.toml'), 'utf8'), CONFIG);
});

test('--init with only respondo.toml present writes the middleware file', async (t) => {
  const engine = await start(t, { config: CONFIG, args: ['--init'] });
  assert.equal(await fs.readFile(path.join(engine.dir, 'respondo.toml'), 'utf8'), CONFIG);
  const stat = await fs.stat(path.join(engine.dir, 'respondo-middleware.mws'));
  assert.ok(stat.size > 0);
  assert.equal((await engine.h1('GET', '/which')).body.toString(), 'default');
});

test('an empty directory without options starts', async (t) => {
  // The default port is used when it is free; otherwise the port is the only option given.
  const free = await portIsFree(3001);
  const engine = await start(t, free ? { port: false } : {});
  if (free) engine.port = 3001;
  assert.equal(engine.greetingUrl(), `http://127.0.0.1:${engine.port}`);
  // a config-less start writes nothing
  assert.deepEqual(await fs.readdir(engine.dir), []);
});

test('--help prints the options and exits 0', async (t) => {
  const result = await run(t, { args: ['--help'], port: false });
  assert.equal(result.started, false, result.engine.describe());
  assert.equal(result.code, 0, result.engine.describe());
  for (const option of ['-p', '--port', '-c', '--config', '--middleware', '--init']) {
    assert.ok(result.stdout.includes(option), `help mentions ${option}\n${result.stdout}`);
  }
  // The --init templates send their readers here: every key they show must be explained.
  const keys = ['[listener]', 'ip_address', 'port', '[general]', 'dyn_data_dir', 'response_wait',
    'verbose', '[url]', 'data_dir', 'path_prefix', '[url.headers]', '[url.paths]', 'src',
    'headers', '[url.raw_paths]', 'uri_path', 'is_def_var("body")', 'exit(', 'switch'];
  for (const key of keys) {
    assert.ok(result.stdout.includes(key), `help explains ${key}\n${result.stdout}`);
  }
  const initDir = await tempDir(t);
  await run(t, { dir: initDir, args: ['--init'] });
  const toml = await fs.readFile(path.join(initDir, 'respondo.toml'), 'utf8');
  const mws = await fs.readFile(path.join(initDir, 'respondo-middleware.mws'), 'utf8');
  assert.match(toml.split('\n')[1], /respondo --help/);
  assert.match(mws, /The script language.*respondo --help/);
});
