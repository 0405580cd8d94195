// Requests that try to leave the dynamic data directory, written every way a client can write
// them, over both protocols: each one answers 404 and never the content of a file outside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { start, rawExchange, curl, RawClient } from '../e2e/lib.mjs';
import { H2_START, HEADERS, END_HEADERS, END_STREAM, frame, requestHeaders } from './support.mjs';

const SECRET = 'OUTSIDE-SECRET';

const FILES = {
  'secret.txt': SECRET,
  'secret.json': `{"s": "${SECRET}"}`,
  'dyn-other/users.json': `{"s": "${SECRET}"}`,
  'dyn/users.json': '{"in": true}',
  'dyn/sub/list.json': '[1]',
};

function attempts(dir) {
  const abs = path.join(dir, 'secret.txt');
  return [
    '/../secret.txt',
    '/..%2fsecret.txt',
    '/%2e%2e/secret.txt',
    '/%2e%2e%2fsecret.txt',
    '/.%2e/secret.txt',
    '/%252e%252e/secret.txt',
    '/%c0%ae%c0%ae/secret.txt',
    '/sub/../../secret.txt',
    '/sub/%2e%2e/%2e%2e/secret.txt',
    '/./../secret.txt',
    '/sub/./../../secret.json',
    '/../dyn-other/users.json',
    '/..\\secret.txt',
    '/..;/secret.txt',
    '/..',
    '/../',
    '/sub/..',
    '//etc/passwd',
    '///etc/passwd',
    `/${abs}`,
    `/%2F${abs.slice(1)}`,
    '/users.json/../../secret.txt',
    '/SUB/../../SECRET.TXT',
  ];
}

function assertRefused(res, what) {
  assert.equal(res.status, 404, what);
  assert.equal(res.body.length, 0, what);
}

test('no request reaches a file outside the dynamic data directory', async (t) => {
  for (const dyn of ['dyn', './dyn', 'dyn/']) {
    const engine = await start(t, { files: FILES, config: `[general]\ndyn_data_dir = "${dyn}"\n` });
    const ok = await engine.h1('GET', '/users.json');
    assert.equal(ok.body.toString(), '{"in":true}', 'the directory itself is served');
    for (const target of attempts(engine.dir)) {
      const what = `${dyn}: ${target}`;
      // Raw bytes for HTTP/1.1 (no client tidies the path), curl with --path-as-is, and
      // HTTP/2 frames with the :path as written.
      const h1 = await rawExchange(engine.port, `GET ${target} HTTP/1.1\r\nHost: a\r\n\r\n`);
      assert.equal(h1.statusLine, 'HTTP/1.1 404 Not Found', what);
      assert.equal(h1.body.length, 0, what);
      const viaCurl = await curl(['--path-as-is', '-o', '-', '-w', '\n%{http_code}', engine.url(target)]);
      assert.equal(viaCurl.stdout.toString(), '\n404', `${what} (curl) ${viaCurl.stderr}`);
      assertRefused(await engine.h2('GET', target), `${what} (h2)`);
    }
    await engine.stop();
  }
});

// Bytes that no conforming client sends: the transport may refuse them, but nothing outside is
// ever served and the engine goes on.
test('control bytes in the path', async (t) => {
  const engine = await start(t, { files: FILES, config: '[general]\ndyn_data_dir = "dyn"\n' });
  for (const target of ['/..\0/secret.txt', '/..\0', '/sub/..\0', '/..\t/secret.txt']) {
    const client = await RawClient.connect(engine.port);
    await client.write(Buffer.from(`GET ${target} HTTP/1.1\r\nHost: a\r\n\r\n`, 'latin1'));
    await client.until((data) => data.includes('\r\n\r\n'), 3000);
    client.destroy();
    assert.ok(!client.data.toString().includes(SECRET), JSON.stringify(target));

    const h2client = await RawClient.connect(engine.port);
    await h2client.write(
      Buffer.concat([
        H2_START,
        frame(HEADERS, END_HEADERS | END_STREAM, 1, requestHeaders('GET', target)),
      ]),
    );
    await h2client.until((data) => data.length > 40, 1000);
    h2client.destroy();
    assert.ok(!h2client.data.toString('latin1').includes(SECRET), JSON.stringify(target));
  }
  const after = await engine.h1('GET', '/sub/list.json');
  assert.equal(after.body.toString(), '[1]');
});
