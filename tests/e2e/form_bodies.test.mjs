// general.form_bodies: bodies that are not JSON are read by their content type, so forms reach
// body patterns, the middleware and the request log as JSON objects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, run, curl } from './lib.mjs';

const FILES = {
  'admin.json': '{"who":"admin"}',
  'echo.mws': `
if uri_path == "/echo" {
  if is_def_var("body") { return if body.user == "ann" { "admin.json" } else { "nobody.json" }; }
  return "missing-body.json";
}
`,
  'nobody.json': '{"who":"nobody"}',
  'missing-body.json': '{"who":"no body"}',
};

const config = (formBodies) => `
[general]
${formBodies === undefined ? '' : `form_bodies = ${formBodies}\n`}verbose = { body = true }
[url.raw_paths]
"/login" = { text = "{\\"who\\":\\"guest\\"}" }
[url.paths_patterns."/login"."user.name"]
"=admin" = "admin.json"
[url.paths_patterns."/login"."user"]
"=ann" = "admin.json"
`;

const FORM_ERROR = 'failed to read form request body: ';

const ask = async (engine, args) => {
  const res = await curl(['-s', '-o', '-', '-w', '\\n%{http_code}', ...args]);
  const out = res.stdout.toString();
  const cut = out.lastIndexOf('\n');
  return { body: out.slice(0, cut), status: Number(out.slice(cut + 1)) };
};

test('form bodies are read as JSON objects when form_bodies is on', async (t) => {
  const engine = await start(t, { config: config('true'), files: FILES });
  const url = engine.url('/login');
  const cases = [
    // [curl arguments, status, body]
    [['-d', 'user=ann&x=1', url], 200, '{"who":"admin"}'],
    [['--data-urlencode', 'user=ann', url], 200, '{"who":"admin"}'],
    [['-d', 'user=bob', url], 200, '{"who":"guest"}'],
    [['-F', 'user=ann', '-F', 'x=2', url], 200, '{"who":"admin"}'],
    // a body that is JSON stays JSON under a form content type
    [['-d', '{"user":{"name":"admin"}}', url], 200, '{"who":"admin"}'],
    // other content types: no body, so the rule's own answer
    [['-H', 'content-type: text/plain', '-d', 'user=ann', url], 200, '{"who":"guest"}'],
    [['-H', 'content-type: application/octet-stream', '--data-binary', 'a%zz\u00ff', url], 200, '{"who":"guest"}'],
    // without a content type or with a JSON one, a body that is not JSON is still refused
    [['-H', 'content-type:', '-d', 'user=ann', url], 400, /^failed to get json value from request body: /],
    [['-H', 'content-type: application/json', '-d', 'user=ann', url], 400, /^failed to get json value/],
    // a malformed form says what is wrong
    [['-d', 'user=%zz', url], 400, `${FORM_ERROR}"%" not followed by two hex digits at offset 5`],
    [
      ['-H', 'content-type: multipart/form-data', '-d', 'x', url],
      400,
      `${FORM_ERROR}multipart/form-data without a boundary`,
    ],
  ];
  for (const [args, status, body] of cases) {
    const res = await ask(engine, args);
    assert.equal(res.status, status, args.join(' '));
    if (body instanceof RegExp) assert.match(res.body, body, args.join(' '));
    else assert.equal(res.body, body, args.join(' '));
  }
  // the request log shows a form body as its JSON object
  await engine.waitRecords(7);
  const log = engine.afterGreeting();
  assert.ok(log.includes('\n{"user":"ann","x":"1"}\n'), log);
  assert.ok(log.includes('\n{"user":"ann","x":"2"}\n'), log);
});

test('the middleware sees a form as its body; without form_bodies a form is refused as today', async (t) => {
  const on = await start(t, { config: config('true'), files: FILES, args: ['--middleware', 'echo.mws'] });
  assert.equal((await ask(on, ['-F', 'user=ann', on.url('/echo')])).body, '{"who":"admin"}');
  assert.equal((await ask(on, ['-H', 'content-type: text/plain', '-d', 'x', on.url('/echo')])).body, '{"who":"no body"}');

  for (const value of [undefined, 'false']) {
    const off = await start(t, { config: config(value), files: FILES });
    for (const args of [['-d', 'user=ann'], ['-F', 'user=ann'], ['-H', 'content-type: text/plain', '-d', 'x']]) {
      const res = await ask(off, [...args, off.url('/login')]);
      assert.equal(res.status, 400, args.join(' '));
      assert.match(res.body, /^failed to get json value from request body: /);
    }
  }
});

test('a form_bodies value that is not a boolean ends the load', async (t) => {
  const result = await run(t, { config: config('"yes"') });
  assert.equal(result.code, 1, result.engine.describe());
  assert.equal(result.firstErrLine, './respondo.toml: `general.form_bodies` is "yes", expected true or false');
});
