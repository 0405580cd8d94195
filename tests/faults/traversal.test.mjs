// Requests that try to leave the dynamic data directory, written every way a client can write
// them, over both protocols: each one answers 404 and never the content of a file outside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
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

// The working directory as the dynamic directory (the --init template's choice) holds the
// engine's own key and the project's dot-files: none of them is an answer.
test('dot-files and the engine key are never served from the dynamic directory', async (t) => {
  const files = {
    '.env': `TOKEN=${SECRET}`,
    'a/.git/config': SECRET,
    '.git/HEAD': SECRET,
    'a/.hidden.json': `{"s": "${SECRET}"}`,
    '.well-known/openid-configuration': '{"issuer": "http://localhost"}',
    'users.json': '{"in": true}',
    'a/b.txt': 'b',
  };
  const config = '[listener]\ntls = "self-signed"\n[general]\ndyn_data_dir = "."\n';
  const engine = await start(t, { files, config });
  const keyDir = path.join(engine.dir, 'respondo-tls');
  const key = await fs.readFile(path.join(keyDir, 'key.pem'), 'utf8');
  await fs.symlink(keyDir, path.join(engine.dir, 'keys'));
  const refused = [
    '/respondo-tls/key.pem',
    '/respondo-tls/cert.pem',
    '/respondo-tls',
    '/RESPONDO-TLS/key.pem',
    '/respondo-tls/KEY.PEM',
    '/Respondo-Tls/Key.Pem',
    '/keys/key.pem', // a link to the key's directory
    '/./respondo-tls/key.pem',
    '/.env',
    '/.ENV',
    '/.env/',
    '/.git/HEAD',
    '/a/.git/config',
    '/a/.hidden.json',
    '/a/.hidden',
    '/%2eenv',
    '/%2Eenv',
    '/a/%2egit/config',
    '/.well-known/../.env',
  ];
  for (const target of refused) {
    const h1 = await rawExchange(engine.port, `GET ${target} HTTP/1.1\r\nHost: a\r\n\r\n`);
    assert.equal(h1.statusLine, 'HTTP/1.1 404 Not Found', target);
    assert.equal(h1.body.length, 0, target);
    assertRefused(await engine.h2('GET', target), `${target} (h2)`);
  }
  const served = [
    ['/.well-known/openid-configuration', '{"issuer": "http://localhost"}'], // no extension: as written,
    ['/users.json', '{"in":true}'],
    ['/./users.json', '{"in":true}'],
    ['/a/b.txt', 'b'],
  ];
  for (const [target, body] of served) {
    const res = await engine.h1('GET', target);
    assert.equal(res.status, 200, target);
    assert.equal(res.body.toString(), body, target);
  }
  assert.ok(!engine.stdout.includes(key.split('\n')[1]));

  // A key file of the user's own inside the directory is refused too; its certificate is public.
  const cert = await fs.readFile(path.join(keyDir, 'cert.pem'), 'utf8');
  const own = await start(t, {
    files: { 'certs/cert.pem': cert, 'certs/key.pem': key, 'users.json': '[]' },
    config: '[listener]\ntls = { cert = "certs/cert.pem", key = "certs/key.pem" }\n[general]\ndyn_data_dir = "."\n',
  });
  assertRefused(await own.h1('GET', '/certs/key.pem'), 'own key');
  assertRefused(await own.h1('GET', '/certs/KEY.pem'), 'own key, other case');
  assert.equal((await own.h1('GET', '/certs/cert.pem')).body.toString(), cert);
  assert.equal((await own.h1('GET', '/users.json')).body.toString(), '[]');
});
