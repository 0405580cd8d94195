// File names and paths with shell syntax in them, from the configuration, the command line, a
// middleware script and the request: each is looked up literally, and nothing runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { start, run, rawExchange } from '../e2e/lib.mjs';

// Names that would run `touch pwnedN` if they ever reached a shell unquoted.
const NAMES = {
  dollar: 'a$(touch pwned1).json',
  semicolon: 'b;touch pwned2;.json',
  quotes: `c'"q$(touch pwned3)'.json`,
  backtick: 'd`touch pwned4`.txt',
  pipe: 'e|touch pwned5&.csv',
  blank: 'f $HOME >pwned6.txt',
};

async function pwnedFiles(dir) {
  const found = [];
  for (const root of [dir, process.cwd()]) {
    for (const entry of await fs.readdir(root, { recursive: true })) {
      if (path.basename(entry).startsWith('pwned')) found.push(path.join(root, entry));
    }
  }
  return found;
}

// A dynamic data file named with characters a URL path may carry as they are.
const DYN_NAME = "g$(touch${IFS}pwned7);'x'&.json";

// A TOML basic string.
const toml = (text) => JSON.stringify(text);

test('shell syntax in file names, paths and scripts is never run', async (t) => {
  const files = {};
  const rules = [];
  for (const [key, name] of Object.entries(NAMES)) {
    files[`data/${name}`] = name.endsWith('.csv') ? 'id\n1\n' : `{"file": ${toml(key)}}`;
    rules.push(`"/${key}" = ${toml(name)}`);
  }
  files[`dyn/${DYN_NAME}`] = '{"dyn": true}';
  const middleware = 'm$(touch pwned8);.mws';
  files[middleware] =
    'if uri_path == "/from-script" { return "data/b;touch pwned2;.json"; }\n' +
    'if uri_path == "/missing" { return "data/$(touch pwned9)"; }\n' +
    '()\n';
  const config = 'c$(touch pwned10).toml';
  files[config] =
    `[general]\ndyn_data_dir = "dyn"\n[url]\ndata_dir = "data"\n[url.raw_paths]\n${rules.join('\n')}\n`;

  const engine = await start(t, { files, args: ['-c', config, '--middleware', middleware] });
  for (const [key, name] of Object.entries(NAMES)) {
    const res = await engine.h1('GET', `/${key}`);
    let expected = `{"file":"${key}"}`; // compact, as JSON answers are
    if (name.endsWith('.csv')) expected = '{"records":[{"id":"1"}]}';
    if (name.endsWith('.txt')) expected = files[`data/${name}`];
    assert.equal(res.status, 200, `${key}\n${engine.describe()}`);
    assert.equal(res.body.toString(), expected, key);
  }
  const fromDyn = await rawExchange(engine.port, `GET /${DYN_NAME} HTTP/1.1\r\nHost: a\r\n\r\n`);
  assert.equal(fromDyn.statusLine, 'HTTP/1.1 200 OK');
  assert.equal(fromDyn.body.toString(), '{"dyn":true}');
  const h2 = await engine.h2('GET', `/${DYN_NAME}`);
  assert.equal(h2.body.toString(), '{"dyn":true}');
  const encoded = await engine.h1('GET', '/g$(touch%20pwned7).json');
  assert.equal(encoded.status, 404, 'percent escapes are not decoded');

  const fromScript = await engine.h2('GET', '/from-script');
  assert.equal(fromScript.body.toString(), '{"file":"semicolon"}');
  const missing = await engine.h1('GET', '/missing');
  assert.equal(missing.status, 500);
  assert.equal(
    missing.body.toString(),
    'data/$(touch pwned9): failed to read file - No such file or directory',
  );
  assert.match(engine.stdout, /Middleware is activated: m\$\(touch pwned8\);\.mws/);
  await engine.stop();
  assert.deepEqual(await pwnedFiles(engine.dir), []);
});

test('a missing data file with shell syntax in its name is reported by its literal name', async (t) => {
  const result = await run(t, {
    config: '[url]\ndata_dir = "da;ta"\n[url.paths]\nx = "$(touch pwned11)`touch pwned12`.json"\n',
  });
  assert.equal(result.code, 1, result.engine.describe());
  assert.equal(
    result.firstErrLine,
    '`da;ta/$(touch pwned11)`touch pwned12`.json` is missing: No such file or directory',
  );
  assert.deepEqual(await pwnedFiles(result.engine.dir), []);
});
