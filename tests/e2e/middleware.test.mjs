// Middleware scripts choosing the answer file for a request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, run } from './lib.mjs';

const SCRIPT = `
let file = "data/users.json";
fn pick(name) {
    if name == "root" { exit("data/root.json"); }
    "data/admin.json"
}
if uri_path == "/counter" {
    // A variable from an earlier request must not survive.
    return if is_def_var("seen") { "data/root.json" } else { "data/users.json" };
}
switch uri_path {
    "/users" => file,
    "/login" if is_def_var("body") && body.user?.role == "admin" => pick(body.user.name),
    "/has-body" => if is_def_var("body") { "data/admin.json" } else { 42 },
    "/missing" => "data/nothing.json",
    "/boom" => undefined_function(),
    _ => ()
}
`;

const FILES = {
  'data/users.json': '{"users":[]}',
  'data/admin.json': '{"admin":true}',
  'data/root.json': '{"root":true}',
  'app.mws': SCRIPT,
};

const CONFIG = `[general]\nresponse_wait = 300\n[url.raw_paths]\n"/users" = { text = "rule" }\n"/other" = { text = "other" }\n`;

test('the script chooses files before every rule, without the response wait', async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES, args: ['--middleware', 'app.mws'] });
  assert.ok(engine.stdout.includes('\nMiddleware is activated: app.mws\n'), engine.describe());
  const cases = [
    ['GET', '/users/', undefined, 200, '{"users":[]}'],
    ['POST', '/login', '{"user":{"role":"admin","name":"ann"}}', 200, '{"admin":true}'],
    ['POST', '/login', '{"user":{"role":"admin","name":"root"}}', 200, '{"root":true}'],
    ['POST', '/login', '{"user":{"role":"guest"}}', 404, ''],
    ['POST', '/has-body', 'null', 404, ''],
    ['POST', '/has-body', '{}', 200, '{"admin":true}'],
    ['GET', '/other', undefined, 200, 'other'],
    ['GET', '/counter', undefined, 200, '{"users":[]}'],
  ];
  for (const proto of ['h1', 'h2']) {
    for (const [method, target, body, status, expected] of cases) {
      const res = await engine[proto](method, target, { body });
      assert.equal(res.status, status, `${proto} ${method} ${target} ${body}`);
      assert.equal(res.body.toString(), expected, `${proto} ${method} ${target} ${body}`);
    }
  }
  const missing = await engine.h1('GET', '/missing');
  assert.equal(missing.status, 500);
  assert.match(missing.body.toString(), /^data\/nothing\.json: failed to read file - No such file or directory/);
});

// A NUL would end the name for the system call: "d/notes\0.json" must not serve d/notes.
test('a file name holding a NUL byte names no file', async (t) => {
  const engine = await start(t, {
    config: CONFIG,
    files: {
      'd/notes': 'the file without the suffix',
      'd/notes.json': '{}',
      'nul.mws': 'if is_def_var("body") { return "d/" + body.f + ".json"; }',
    },
    args: ['--middleware', 'nul.mws'],
  });
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('POST', '/n', { body: '{"f":"notes\\u0000"}' });
    assert.equal(res.status, 500, proto);
    assert.equal(res.body.toString(), 'd/notes\0.json: failed to read file - Invalid argument', proto);
    const ok = await engine[proto]('POST', '/n', { body: '{"f":"notes"}' });
    assert.equal(ok.body.toString(), '{}', proto);
  }
});

test('a failing evaluation is answered 500 and logged', async (t) => {
  const engine = await start(t, { config: CONFIG, files: FILES, args: ['--middleware', 'app.mws'] });
  const res = await engine.h1('GET', '/boom');
  assert.equal(res.status, 500);
  const text = res.body.toString();
  assert.match(text, /^failed to evaluate middleware: app\.mws: line \d+, position \d+: /);
  assert.ok(await engine.until(() => engine.stdout.includes(text) && engine.stderr.includes(text)), engine.describe());
  // The engine keeps serving.
  assert.equal((await engine.h1('GET', '/users')).status, 200);
});

test('a script with a syntax error stops the start and names the file', async (t) => {
  const result = await run(t, { config: CONFIG, files: { 'bad.mws': 'let x = ;' }, args: ['--middleware', 'bad.mws'] });
  assert.equal(result.code, 1);
  assert.match(result.firstErrLine, /^failed to compile middleware file to get ast: bad\.mws: line 1, position 9: /);
});

test('the init template, once its example is uncommented, is a working script', async (t) => {
  const init = await start(t, { args: ['--init'] });
  await init.stop();
  const file = `${init.dir}/respondo-middleware.mws`;
  const { readFile, writeFile, mkdir } = await import('node:fs/promises');
  const lines = (await readFile(file, 'utf8')).split('\n');
  const from = lines.findIndex((line) => line.startsWith('// Example:')) + 1;
  assert.ok(from > 0, 'the template has an example');
  const uncommented = lines.map((line, i) => (i > from && line.startsWith('// ') ? line.slice(3) : line));
  await writeFile(file, uncommented.join('\n'));
  await mkdir(`${init.dir}/respondo-data`);
  await writeFile(`${init.dir}/respondo-data/middleware-test.json`, '{"middleware" : "test"}');

  const engine = await start(t, { dir: init.dir });
  assert.equal((await engine.h1('GET', '/middleware-test')).body.toString(), '{"middleware":"test"}');
  const dummy = await engine.h1('POST', '/middleware-test/dummy', { body: '{"middleware":"isHere"}' });
  assert.equal(dummy.body.toString(), '{"middleware":"test"}');
  // Other requests go on to the configuration, which serves the directory itself.
  assert.equal((await engine.h1('GET', '/respondo-data/middleware-test.json')).status, 200);
  assert.equal((await engine.h1('POST', '/middleware-test/dummy', { body: '{"middleware":"no"}' })).status, 404);
});
