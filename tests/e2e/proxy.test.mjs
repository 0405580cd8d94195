// [proxy]: requests no source answers go to an upstream (another engine, a node server, a TLS
// server with a throw-away certificate) and its answers come back after the CORS headers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import path from 'node:path';
import { promisify } from 'node:util';
import { start, run, CORS, h2many, freePort, tempDir, curl } from './lib.mjs';

const exec = promisify(execFile);

// A node server on 127.0.0.1 that answers every request with `answer(req, body)` and keeps what
// it received. Closed when the test ends.
async function nodeUpstream(t, answer, make = (handler) => http.createServer(handler)) {
  const received = [];
  const server = make((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      received.push({
        method: req.method,
        url: req.url,
        version: req.httpVersion,
        headers: req.headers,
        raw: req.rawHeaders,
        body,
      });
      if (answer) answer(req, res, body);
    });
  });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('secureConnection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const s of sockets) s.destroy();
    server.close();
  });
  return { port: server.address().port, received, server };
}

async function throwAwayCertificate(t) {
  const dir = await tempDir(t);
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  await exec('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ]);
  return { key: await fs.readFile(key), cert: await fs.readFile(cert) };
}

const proxyConfig = (upstream, extra = '') => `
[url.raw_paths]
"local" = { text = "mine" }

[proxy]
upstream = "${upstream}"
${extra}
`;

test('requests arrive at the upstream as sent and its answer comes back after the CORS headers', async (t) => {
  const up = await nodeUpstream(t, (req, res, body) => {
    res.writeHead(req.url.startsWith('/missing') ? 404 : 201, {
      'content-type': 'application/json',
      'access-control-allow-origin': 'https://evil.test',
      'x-up': 'yes',
      connection: 'close',
    });
    res.end(JSON.stringify({ got: body.toString() }));
  });
  const engine = await start(t, { config: proxyConfig(`http://127.0.0.1:${up.port}/`) });

  // The engine's own rules still answer first.
  const local = await engine.h1('GET', '/local');
  assert.equal(local.body.toString(), 'mine');
  assert.equal(up.received.length, 0);

  const cases = [
    { method: 'POST', target: '/api/items?a=1&b=%20x', body: '{"n":1}', type: 'application/json' },
    { method: 'PUT', target: '/api/items/7', body: 'plain text', type: 'text/plain' },
    { method: 'DELETE', target: '/api/items/7?hard=true' },
    { method: 'PATCH', target: '/p', body: Buffer.from([0, 1, 2, 255]), type: 'application/octet-stream' },
    { method: 'GET', target: '/missing/thing' },
  ];
  for (const [i, c] of cases.entries()) {
    const headers = { 'x-client': `c${i}`, 'x-forwarded-for': '10.0.0.1' };
    if (c.type) headers['content-type'] = c.type;
    const res = await engine.h1(c.method, c.target, { headers, body: c.body });
    assert.equal(res.status, c.target.startsWith('/missing') ? 404 : 201, c.target);
    assert.deepEqual(res.headers.slice(0, 3), CORS, 'the CORS headers come first');
    assert.equal(res.headers.filter(([n]) => n.startsWith('access-control-allow-origin')).length, 1);
    assert.ok(res.headers.some(([n, v]) => n === 'x-up' && v === 'yes'));
    assert.deepEqual(JSON.parse(res.body.toString()), {
      got: c.body === undefined ? '' : Buffer.from(c.body).toString(),
    });

    const got = up.received.at(-1);
    assert.equal(got.method, c.method);
    assert.equal(got.url, c.target);
    assert.deepEqual(got.body, c.body === undefined ? Buffer.alloc(0) : Buffer.from(c.body));
    assert.equal(got.headers['x-client'], `c${i}`);
    assert.equal(got.headers.host, `127.0.0.1:${up.port}`);
    assert.equal(got.headers['x-forwarded-for'], '10.0.0.1, 127.0.0.1');
    assert.equal(got.headers['x-forwarded-proto'], 'http');
    assert.equal(got.headers['content-type'], c.type);
    assert.equal(got.headers.accept, undefined, 'nothing added that the client did not send');
    assert.equal(got.headers.expect, undefined);
  }

  // One INFO record per proxied request, after the request log record.
  const ok = await engine.until(() => (engine.stdout.match(/\[proxy\] [A-Z]+ http/g) || []).length === 5);
  assert.ok(ok, engine.describe());
  assert.match(
    engine.stdout,
    new RegExp(`<- /api/items \\(request got at [^)]*\\)\\n\\[proxy\\] POST http://127\\.0\\.0\\.1:${up.port}/api/items\\?a=1&b=%20x => 201 \\(\\d+ ms\\)`),
  );
});

test('hop-by-hop headers go neither way', async (t) => {
  const up = await nodeUpstream(t, (req, res) => {
    res.writeHead(200, { 'x-drop': 'me', connection: 'x-drop', 'keep-alive': 'timeout=5' });
    res.end('ok');
  });
  const engine = await start(t, { config: proxyConfig(`http://127.0.0.1:${up.port}`) });
  const res = await curl([
    '-si', engine.url('/h'), '-H', 'Connection: keep-alive, x-secret', '-H', 'x-secret: s',
    '-H', 'TE: trailers', '-H', 'x-kept: k',
  ]);
  const text = res.stdout.toString();
  assert.match(text, /^HTTP\/1\.1 200/);
  assert.doesNotMatch(text, /x-drop/i);
  const got = up.received[0].headers;
  assert.equal(got['x-secret'], undefined);
  assert.equal(got.te, undefined);
  assert.equal(got['x-kept'], 'k');
});

test('another engine as the upstream, reached over HTTP/1.1 and HTTP/2 clients alike', async (t) => {
  const upstream = await start(t, {
    config: `
[general]
admin_path = "/__respondo"
[url.raw_paths]
"users" = { text = '{"users":[1,2]}' }
"created" = { code = 201, text = "made" }
`,
  });
  const engine = await start(t, {
    config: proxyConfig(`http://127.0.0.1:${upstream.port}`, '') + '[general]\nadmin_path = "/__front"\n',
  });
  const [viaH2, createdH2] = await h2many(engine.port, [
    { method: 'GET', target: '/users?page=2' },
    { method: 'POST', target: '/created', body: '{"a":1}' },
  ]);
  assert.equal(viaH2.status, 200);
  assert.equal(viaH2.body.toString(), '{"users":[1,2]}');
  assert.equal(createdH2.status, 201);
  assert.equal(createdH2.body.toString(), 'made');
  const nghttp = await exec('nghttp', ['-n', '-s', engine.url('/users')]).catch((e) => e);
  assert.equal(nghttp.code ?? 0, 0, String(nghttp.stderr));

  const seen = JSON.parse((await upstream.h1('GET', '/__respondo/requests')).body.toString());
  assert.deepEqual(
    seen.map((e) => [e.protocol, e.method, e.path, e.query, e.body]).sort(),
    [
      ['HTTP/1.1', 'GET', '/users', '', ''],
      ['HTTP/1.1', 'GET', '/users', 'page=2', ''],
      ['HTTP/1.1', 'POST', '/created', '', '{"a":1}'],
    ].sort(),
  );
  // The front's journal names the proxy as the source.
  const front = JSON.parse((await engine.h1('GET', '/__front/requests')).body.toString());
  assert.deepEqual(
    front.map((e) => [e.protocol, e.source, e.status]).sort(),
    [
      ['HTTP/2.0', 'proxy', 200],
      ['HTTP/2.0', 'proxy', 200],
      ['HTTP/2.0', 'proxy', 201],
    ],
  );
});

test('an upstream that cannot be reached or is too slow answers 502 with the reason', async (t) => {
  const closed = await freePort();
  const slow = await nodeUpstream(t, null);
  for (const [upstream, extra, reason] of [
    [`http://127.0.0.1:${closed}`, '', /Couldn't connect to server/],
    [`http://127.0.0.1:${slow.port}`, 'timeout = 300', /no answer within 300 ms/],
  ]) {
    const engine = await start(t, { config: proxyConfig(upstream, extra) });
    for (const res of [
      await engine.h1('GET', '/x'),
      (await h2many(engine.port, [{ method: 'GET', target: '/x' }]))[0],
    ]) {
      assert.equal(res.status, 502);
      assert.deepEqual(res.headers.slice(0, 3), CORS);
      assert.match(res.body.toString(), new RegExp(`^proxy: GET ${upstream.replace(/\./g, '\\.')}/x: `));
      assert.match(res.body.toString(), reason);
    }
    // The record comes on its own, after the answer.
    const logged = await engine.until(() => /\[proxy\] GET \S+ => 502 \(\d+ ms\): /.test(engine.stdout));
    assert.ok(logged, engine.describe());
  }
});

test('a TLS upstream: its certificate is checked unless insecure, HTTP/2 when it offers it', async (t) => {
  const { key, cert } = await throwAwayCertificate(t);
  const h1 = await nodeUpstream(
    t,
    (req, res) => res.end(`tls ${req.httpVersion}`),
    (handler) => https.createServer({ key, cert }, handler),
  );
  const h2 = await nodeUpstream(
    t,
    (req, res) => res.end(`tls ${req.httpVersion}`),
    (handler) => http2.createSecureServer({ key, cert }, handler),
  );

  const strict = await start(t, { config: proxyConfig(`https://127.0.0.1:${h1.port}`) });
  const refused = await strict.h1('GET', '/secure');
  assert.equal(refused.status, 502);
  assert.match(refused.body.toString(), /certificate/i);
  assert.equal(h1.received.length, 0);

  const loose = await start(t, { config: proxyConfig(`https://127.0.0.1:${h1.port}`, 'insecure = true') });
  assert.match(loose.stdout, /\[proxy\] insecure = true: the certificate of https:\/\/127\.0\.0\.1:\d+ is not checked/);
  const [viaH2Client] = await h2many(loose.port, [{ method: 'GET', target: '/secure' }]);
  assert.equal(viaH2Client.status, 200);
  assert.equal(viaH2Client.body.toString(), 'tls 1.1');

  // An HTTP/1.1 client of the engine, an HTTP/2 upstream.
  const toH2 = await start(t, { config: proxyConfig(`https://127.0.0.1:${h2.port}`, 'insecure = true') });
  const res = await toH2.h1('POST', '/two?x=1', { body: 'b' });
  assert.equal(res.status, 200);
  assert.equal(res.body.toString(), 'tls 2.0');
  assert.equal(h2.received[0].version, '2.0');
  assert.equal(h2.received[0].url, '/two?x=1');
  assert.equal(h2.received[0].body.toString(), 'b');
});

test('a client of the engine over HTTPS is forwarded with x-forwarded-proto https', async (t) => {
  const up = await nodeUpstream(t, (req, res) => res.end(req.headers['x-forwarded-proto']));
  const engine = await start(t, {
    config: `[listener]\ntls = "self-signed"\n${proxyConfig(`http://127.0.0.1:${up.port}`)}`,
  });
  const cert = path.join(engine.dir, 'respondo-tls', 'cert.pem');
  const secure = await curl(['--cacert', cert, `https://localhost:${engine.port}/away`]);
  assert.equal(secure.stdout.toString(), 'https', secure.stderr);
  assert.equal((await engine.h1('GET', '/away')).body.toString(), 'http');
});

test('with a dynamic data directory, only names it lacks go to the upstream', async (t) => {
  const up = await nodeUpstream(t, (req, res) => res.end('upstream'));
  const engine = await start(t, {
    files: { 'dyn/here.txt': 'dyn file' },
    config: `[general]\ndyn_data_dir = "dyn"\n[proxy]\nupstream = "http://127.0.0.1:${up.port}"\n`,
  });
  assert.equal((await engine.h1('GET', '/here.txt')).body.toString(), 'dyn file');
  assert.equal((await engine.h1('GET', '/elsewhere')).body.toString(), 'upstream');
  assert.equal(up.received.length, 1);
});

test('a [proxy] section with faults ends the load with a clear message', async (t) => {
  const cases = [
    ['upstream = "ftp://x"', /`proxy.upstream` must begin with http:\/\/ or https:\/\//],
    ['upstream = "http://"', /`proxy.upstream` has no host/],
    ['upstream = "http://a/?q"', /`proxy.upstream` must not hold a query/],
    ['record = "r"', /\[proxy\] needs `upstream`/],
    ['upstream = "http://a"\ntimeout = -1', /`proxy.timeout` must be a number of milliseconds/],
    ['upstream = "http://a"\ninsecure = "yes"', /`proxy.insecure` must be true or false/],
  ];
  for (const [body, message] of cases) {
    const result = await run(t, { config: `[proxy]\n${body}\n` });
    assert.equal(result.started, false, body);
    assert.match(result.stderr + result.stdout, message, body);
  }
});
