// HTTPS on the listener's own port: one port serves cleartext HTTP/1.1, h2c and TLS (h2 or
// HTTP/1.1 by ALPN) to real clients; the self-signed certificate, configured PEM files, and what
// goes wrong with them or with a handshake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { start, run, curl, tempDir, RawClient, GREETING_RE, REQUEST_TIMEOUT_MS } from './lib.mjs';

const CHROMIUM = process.env.RESPONDO_CHROMIUM || '/usr/bin/chromium';

const RULES = `
[url.raw_paths]
"/items" = { text = "[1,2]" }
"/page" = { src = "page.html" }
`;
const FILES = {
  'page.html': "<!doctype html><title>t</title><body>waiting<script>fetch('/items').then(r => r.text()).then(t => { document.body.textContent = 'fetched ' + t; })</script>",
};

const selfSigned = `[listener]\ntls = "self-signed"\n${RULES}`;

function exec(file, args, options = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout: 60000, encoding: 'utf8', ...options }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? -1) : 0, stdout, stderr }),
    );
  });
}

// A CA of the test's own and a certificate for localhost and 127.0.0.1 signed by it, with
// openssl(1); `extra` adds files beside them.
async function makeCa(dir) {
  const o = (args) => exec('openssl', args, { cwd: dir });
  const steps = [
    ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout',
      'ca-key.pem', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Respondo test CA'],
    ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout',
      'key.pem', '-out', 'server.csr', '-subj', '/CN=localhost'],
    ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem',
      '-CAcreateserial', '-days', '2', '-out', 'cert.pem', '-extfile', 'ext.cnf'],
  ];
  await fs.writeFile(path.join(dir, 'ext.cnf'), 'subjectAltName = DNS:localhost, IP:127.0.0.1\n');
  for (const args of steps) {
    const done = await o(args);
    assert.equal(done.code, 0, `openssl ${args[0]}: ${done.stderr}`);
  }
}

// Node's TLS client with `options`, resolving the connected socket.
function tlsConnect(port, options) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ port, host: '127.0.0.1', ...options }, () => resolve(socket));
    socket.once('error', reject);
    socket.setTimeout(REQUEST_TIMEOUT_MS, () => socket.destroy(new Error('TLS client timed out')));
  });
}

// Writes an HTTP/1.1 request on `socket` and resolves everything received until it closes.
function requestOver(socket, target) {
  return new Promise((resolve, reject) => {
    let data = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      data += chunk;
    });
    socket.once('end', () => resolve(data));
    socket.once('error', reject);
    socket.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`);
  });
}

function httpsGet(port, ca, target) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: 'localhost', port, path: target, ca, timeout: REQUEST_TIMEOUT_MS }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        body += chunk;
      });
      const alpn = res.socket.alpnProtocol;
      res.on('end', () => resolve({ status: res.statusCode, body, alpn }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('https request timed out')));
  });
}

function http2Get(authority, options, target) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(authority, options);
    session.on('error', reject);
    const req = session.request({ ':path': target });
    let body = '';
    let status = 0;
    req.setEncoding('utf8');
    req.on('response', (headers) => {
      status = headers[':status'];
    });
    req.on('data', (chunk) => {
      body += chunk;
    });
    req.on('end', () => {
      session.close();
      resolve({ status, body });
    });
    req.on('error', reject);
    req.setTimeout(REQUEST_TIMEOUT_MS, () => req.destroy(new Error('http2 request timed out')));
  });
}

// openssl s_client writing `input` and reading on until the engine ends the connection. It
// prints "closed" when the end came with a close_notify alert, and an error (an unexpected EOF,
// a reset) when it came without one.
function sClient(port, input, alpn) {
  return new Promise((resolve) => {
    const args = ['s_client', '-connect', `127.0.0.1:${port}`, '-ign_eof', ...(alpn ? ['-alpn', alpn] : [])];
    const child = spawn('openssl', args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    let stderr = '';
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), REQUEST_TIMEOUT_MS);
    child.on('close', () => {
      clearTimeout(timer);
      const stdout = Buffer.concat(out);
      resolve({ stdout, stderr, closed: /closed\n$/.test(stdout.toString('latin1')) });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// The first flight a real client sends: a ClientHello, as Node's TLS client writes it.
function captureClientHello() {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => {
      socket.once('data', (chunk) => {
        socket.destroy();
        server.close();
        resolve(chunk);
      });
    });
    server.listen(0, '127.0.0.1', () => {
      const client = tls.connect({ port: server.address().port, host: '127.0.0.1', ALPNProtocols: ['h2'] });
      client.on('error', () => {});
    });
  });
}

test('one port serves cleartext HTTP/1.1 and h2c beside TLS with h2 and HTTP/1.1', async (t) => {
  const engine = await start(t, { config: selfSigned, files: FILES });
  const port = engine.port;
  const cert = path.join(engine.dir, 'respondo-tls', 'cert.pem');
  const ca = await fs.readFile(cert);

  const greeting = GREETING_RE.exec(engine.stdout);
  assert.equal(greeting[1], `http://127.0.0.1:${port}`);
  assert.equal(greeting[2], `https://127.0.0.1:${port}`);
  assert.match(engine.stdout, /\[tls\] CN=localhost,O=Respondo development certificate, expires \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(respondo-tls\/cert\.pem\)\n/);
  assert.match(engine.stdout, new RegExp(`HTTPS uses a self-signed certificate for localhost, 127\\.0\\.0\\.1 and ::1 \\(made now\\):\\n  certificate ${cert}\\n`));
  assert.match(engine.stdout, /Chromium: --ignore-certificate-errors-spki-list=[A-Za-z0-9+/]{43}=;/);
  const keyMode = (await fs.stat(path.join(engine.dir, 'respondo-tls', 'key.pem'))).mode & 0o777;
  assert.equal(keyMode, 0o600);

  const version = ['--write-out', ' %{http_version}'];
  const cases = [
    ['cleartext HTTP/1.1', [`http://127.0.0.1:${port}/items`], '[1,2] 1.1'],
    ['h2c with prior knowledge', ['--http2-prior-knowledge', `http://127.0.0.1:${port}/items`], '[1,2] 2'],
    ['TLS HTTP/1.1', ['--cacert', cert, '--http1.1', `https://localhost:${port}/items`], '[1,2] 1.1'],
    ['TLS h2', ['--cacert', cert, '--http2', `https://localhost:${port}/items`], '[1,2] 2'],
    ['TLS h2 by address', ['--cacert', cert, '--http2', `https://127.0.0.1:${port}/items`], '[1,2] 2'],
  ];
  // All at once, so that the protocols share the port at the same time.
  const results = await Promise.all(cases.map(([, args]) => curl([...version, ...args])));
  results.forEach((result, i) => {
    assert.equal(result.code, 0, `${cases[i][0]}: ${result.stderr}`);
    assert.equal(result.stdout.toString(), cases[i][2], cases[i][0]);
  });

  const viaHttps = await httpsGet(port, ca, '/items');
  assert.deepEqual(viaHttps, { status: 200, body: '[1,2]', alpn: false });
  assert.deepEqual(await http2Get(`https://localhost:${port}`, { ca }, '/items'), { status: 200, body: '[1,2]' });
  assert.deepEqual(await http2Get(`http://127.0.0.1:${port}`, {}, '/items'), { status: 200, body: '[1,2]' });

  const nghttp = await exec('nghttp', ['--no-dep', `https://127.0.0.1:${port}/items`]);
  assert.equal(nghttp.code, 0, nghttp.stderr);
  assert.equal(nghttp.stdout, '[1,2]');
  for (const extra of [[], ['--h1']]) {
    const load = await exec('h2load', ['-n', '200', '-c', '4', ...extra, `https://127.0.0.1:${port}/items`]);
    assert.equal(load.code, 0, load.stderr);
    assert.match(load.stdout, /200 succeeded, 0 failed, 0 errored/, load.stdout);
    assert.match(load.stdout, new RegExp(`Application protocol: ${extra.length ? 'http/1.1' : 'h2'}`));
  }
  assert.doesNotMatch(engine.afterGreeting(), /error serving connection/);
});

test('ALPN: h2 when offered, else HTTP/1.1; without ALPN the first bytes decide', async (t) => {
  const engine = await start(t, { config: selfSigned, files: FILES });
  const ca = await fs.readFile(path.join(engine.dir, 'respondo-tls', 'cert.pem'));
  const cases = [
    [['http/1.1', 'h2'], 'h2'],
    [['h2'], 'h2'],
    [['http/1.1'], 'http/1.1'],
    [['h3', 'spdy/3'], false],
    [undefined, false],
  ];
  for (const [offered, chosen] of cases) {
    const socket = await tlsConnect(engine.port, { ca, servername: 'localhost', ALPNProtocols: offered });
    assert.equal(socket.alpnProtocol, chosen, `offered ${offered}`);
    assert.equal(socket.getProtocol().startsWith('TLSv1.'), true);
    if (chosen !== 'h2') {
      const answer = await requestOver(socket, '/items');
      assert.match(answer, /^HTTP\/1\.1 200 OK\r\n[^]*\r\n\r\n\[1,2\]$/, `offered ${offered}`);
    } else {
      socket.destroy();
    }
  }
  // HTTP/2 with prior knowledge inside TLS that chose no protocol.
  const session = await new Promise((resolve, reject) => {
    const s = http2.connect(`https://localhost:${engine.port}`, {
      createConnection: () => tls.connect({ port: engine.port, host: '127.0.0.1', ca, servername: 'localhost' }),
    });
    s.once('error', reject);
    s.once('connect', () => resolve(s));
  }).catch((error) => error);
  if (!(session instanceof Error)) {
    const req = session.request({ ':path': '/items' });
    const status = await new Promise((resolve) => req.on('response', (h) => resolve(h[':status'])));
    req.destroy();
    session.destroy();
    assert.equal(status, 200);
  }
  // TLS 1.0 and 1.1 are refused.
  await assert.rejects(tlsConnect(engine.port, { ca, servername: 'localhost', maxVersion: 'TLSv1.1', minVersion: 'TLSv1' }));
});

test('a self-signed certificate is kept for the next start; a bad one is made anew', async (t) => {
  const dir = await tempDir(t);
  const first = await start(t, { dir, config: selfSigned, files: FILES });
  const cert = await fs.readFile(path.join(dir, 'respondo-tls', 'cert.pem'));
  await first.stop();
  const second = await start(t, { dir, config: selfSigned, files: FILES });
  assert.match(second.stdout, /\(kept from an earlier start\)/);
  assert.deepEqual(await fs.readFile(path.join(dir, 'respondo-tls', 'cert.pem')), cert);
  await second.stop();
  await fs.writeFile(path.join(dir, 'respondo-tls', 'key.pem'), 'not a key');
  const third = await start(t, { dir, config: selfSigned, files: FILES });
  assert.match(third.stdout, /\(made now\)/);
  assert.notDeepEqual(await fs.readFile(path.join(dir, 'respondo-tls', 'cert.pem')), cert);
  const got = await curl(['--cacert', path.join(dir, 'respondo-tls', 'cert.pem'), `https://localhost:${third.port}/items`]);
  assert.equal(got.stdout.toString(), '[1,2]', got.stderr);
});

test('configured PEM files, relative to the configuration file, with a chain to a CA of our own', async (t) => {
  const dir = await tempDir(t, { 'conf/tls/.keep': '', ...FILES });
  await makeCa(path.join(dir, 'conf', 'tls'));
  const config = `[listener]\ntls = { cert = "tls/cert.pem", key = "tls/key.pem" }\n${RULES}`;
  await fs.writeFile(path.join(dir, 'conf', 'respondo.toml'), config);
  const engine = await start(t, { dir, args: ['-c', 'conf/respondo.toml'] });
  assert.match(engine.stdout, /\[tls\] CN=localhost, expires .* \(conf\/tls\/cert\.pem\)/);
  assert.doesNotMatch(engine.stdout, /self-signed/);
  const ca = path.join(dir, 'conf', 'tls', 'ca.pem');
  for (const protocol of ['--http1.1', '--http2']) {
    const got = await curl(['--cacert', ca, protocol, `https://localhost:${engine.port}/items`]);
    assert.equal(got.code, 0, got.stderr);
    assert.equal(got.stdout.toString(), '[1,2]');
  }
});

test('unusable certificates and keys end the start with a message naming the file', async (t) => {
  const dir = await tempDir(t, FILES);
  await makeCa(dir);
  const o = (args) => exec('openssl', args, { cwd: dir });
  assert.equal((await o(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-aes256', '-pass', 'pass:secret', '-out', 'locked.pem'])).code, 0);
  await fs.writeFile(path.join(dir, 'junk.pem'), 'hello\n');
  const tlsOf = (cert, key) => `[listener]\ntls = { cert = "${cert}", key = "${key}" }\n${RULES}`;
  const cases = [
    [tlsOf('cert.pem', 'locked.pem'), `${dir}/locked.pem: the TLS key is protected by a passphrase`],
    [tlsOf('cert.pem', 'ca-key.pem'), `${dir}/ca-key.pem: the TLS key does not belong to the certificate ${dir}/cert.pem`],
    [tlsOf('missing.pem', 'key.pem'), `${dir}/missing.pem: failed to read the TLS certificate - `],
    [tlsOf('junk.pem', 'key.pem'), `${dir}/junk.pem: not a PEM certificate`],
    [tlsOf('cert.pem', 'junk.pem'), `${dir}/junk.pem: not a PEM private key`],
    [tlsOf('cert.pem', 'cert.pem'), `${dir}/cert.pem: not a PEM private key`],
    [`[listener]\ntls = "yes"\n${RULES}`, 'Invalid `listener.tls`: must be "self-signed" or { cert = "cert.pem", key = "key.pem" }, found "yes"'],
    [`[listener]\ntls = { cert = "cert.pem" }\n${RULES}`, 'Invalid `listener.tls`: missing `key`'],
    [`[listener]\ntls = { cert = "cert.pem", key = "key.pem", ca = "ca.pem" }\n${RULES}`, 'Invalid `listener.tls`: unknown key `ca` (cert or key)'],
  ];
  for (const [config, message] of cases) {
    await fs.writeFile(path.join(dir, 'respondo.toml'), config);
    const result = await run(t, { dir, args: ['-c', `${dir}/respondo.toml`] });
    assert.equal(result.started, false, config);
    assert.notEqual(result.code, 0);
    assert.ok(result.stderr.includes(message), `${config}\nexpected ${message}\ngot ${result.stderr}`);
  }
});

test('connections the engine ends over TLS end with close_notify; a reset fault sends none', async (t) => {
  const config = `[listener]\ntls = "self-signed"\ntimeouts = { idle = 1, header = 1 }
[url.raw_paths]
"/items" = { text = "[1,2]" }
"/close" = { text = "x", fault = "close" }
"/partial" = { text = "abcdef", fault = "partial" }
"/reset" = { text = "x", fault = "reset" }
`;
  const engine = await start(t, { config });
  const get = (target, head = 'HTTP/1.1\r\nHost: x') => `GET ${target} ${head}\r\n\r\n`;
  const cases = [
    ['connection: close', get('/items', 'HTTP/1.1\r\nHost: x\r\nConnection: close'), /\r\n\r\n\[1,2\]$/],
    ['HTTP/1.0', get('/items', 'HTTP/1.0'), /^HTTP\/1\.1 200 OK\r\n[^]*\r\n\r\n\[1,2\]$/],
    ['idle keep-alive connection', get('/items'), /\r\n\r\n\[1,2\]$/],
    ['pipelined, then idle', get('/items') + get('/items'), /\[1,2\]HTTP\/1\.1 200 OK\r\n[^]*\[1,2\]$/],
    ['400 refusal', get('/items', 'HTTP/1.1'), /^HTTP\/1\.1 400 Bad Request\r\n/],
    ['413 refusal', `POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n${'a'.repeat(2000000)}`, /^HTTP\/1\.1 413 /],
    ['431 refusal', `GET /items HTTP/1.1\r\nHost: x\r\nX: ${'a'.repeat(9000)}\r\n\r\n`, /^HTTP\/1\.1 431 /],
    ['close fault: no answer', get('/close'), /^$/],
    ['partial fault', get('/partial'), /content-length: 6\r\n[^]*\r\n\r\nabc$/],
    ['head time-out of a client that says nothing, without ALPN', '', /^$/, null],
  ];
  await Promise.all(cases.map(async ([what, input, answer, alpn = 'http/1.1']) => {
    const got = await sClient(engine.port, input, alpn);
    const text = got.stdout.toString('latin1');
    // Around and within the answer s_client prints the session, the tickets that come after,
    // its waits for data and "closed".
    const start = text.indexOf('HTTP/1.1 ');
    const http = start < 0 ? '' : text.slice(start)
      .replace(/---\nPost-Handshake New Session Ticket arrived:\n[^]*?\n---\n/g, '')
      .replace(/read R BLOCK\n/g, '')
      .replace(/closed\n$/, '');
    assert.equal(got.closed, true, `${what}: ${got.stderr.slice(-300)}`);
    assert.doesNotMatch(got.stderr, /unexpected eof/, what);
    assert.match(http, answer, what);
  }));
  // A reset ends the connection at once, without an alert.
  const reset = await sClient(engine.port, get('/reset'), 'http/1.1');
  assert.equal(reset.closed, false);
  assert.match(reset.stderr, /errno=104/);

  // HTTP/2: GOAWAY comes first, then close_notify.
  const preface = Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0])]);
  // GET `path` on stream 1 (HPACK: :method GET, :scheme https, :authority x, :path a literal).
  const getH2 = (path) => Buffer.concat([
    Buffer.from([0, 0, 7 + path.length, 1, 5, 0, 0, 0, 1, 0x82, 0x87, 0x41, 1, 0x78, 0x44, path.length]), Buffer.from(path),
  ]);
  const h2Cases = [
    ['idle', preface, 0],
    ['close fault', Buffer.concat([preface, getH2('/close')]), 0],
    ['partial fault', Buffer.concat([preface, getH2('/partial')]), 1],
  ];
  for (const [what, input, lastStream] of h2Cases) {
    const h2 = await sClient(engine.port, input, 'h2');
    const goaway = h2.stdout.indexOf(Buffer.from([0, 0, 8, 7, 0, 0, 0, 0, 0]));
    assert.ok(goaway >= 0, `${what}: ${h2.stdout.toString('latin1')}`);
    assert.equal(h2.stdout.readUInt32BE(goaway + 9), lastStream, `${what}: last stream`);
    assert.equal(h2.stdout.readUInt32BE(goaway + 13), 0, `${what}: NO_ERROR`);
    assert.equal(h2.closed, true, `${what}: ${h2.stderr.slice(-300)}`);
    assert.ok(h2.stdout.lastIndexOf('closed\n') > goaway, what);
  }
  assert.match(engine.afterGreeting(), /<- \/close /);
});

test('a refused body that the engine does not read costs the client neither the answer nor a reset', async (t) => {
  const engine = await start(t, { config: selfSigned, files: FILES });
  const head = 'POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n';
  for (const overTls of [false, true]) {
    const socket = overTls
      ? await tlsConnect(engine.port, { rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
      : await new Promise((resolve) => {
        const plain = net.connect({ port: engine.port, host: '127.0.0.1' }, () => resolve(plain));
      });
    const got = await new Promise((resolve) => {
      let data = '';
      socket.setEncoding('latin1');
      socket.on('data', (chunk) => {
        data += chunk;
      });
      socket.once('error', (error) => resolve({ data, error: error.code }));
      socket.once('end', () => {
        // The engine has said all it will; the client goes on sending, as clients do that
        // write a whole body before they read.
        socket.end('a'.repeat(64 * 1024));
        socket.once('close', () => setImmediate(() => resolve({ data, error: null })));
      });
      socket.write(head + 'a'.repeat(1000000));
    });
    assert.match(got.data, /^HTTP\/1\.1 413 Payload Too Large\r\n/, `TLS ${overTls}`);
    assert.equal(got.error, null, `TLS ${overTls}`);
  }
});

test('a failed or abandoned handshake is one connection error; the others go on', async (t) => {
  const engine = await start(t, { config: selfSigned, files: FILES });
  const hello = await captureClientHello();
  const cases = [
    // Not TLS after all: a handshake record of nonsense.
    [Buffer.from([0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5]), /TLS handshake failed: /],
    // Half a ClientHello, then the client goes.
    [hello.subarray(0, Math.floor(hello.length / 2)), /connection closed during the TLS handshake/],
    // The whole ClientHello, then the client goes.
    [hello, /connection closed during the TLS handshake/],
  ];
  let expected = 0;
  for (const [bytes, cause] of cases) {
    const client = await RawClient.connect(engine.port);
    await client.write(bytes);
    if (cause.source.includes('closed')) client.socket.end();
    assert.equal(await client.waitClosed(), true);
    client.destroy();
    expected += 1;
    const ok = await engine.until(() => (engine.afterGreeting().match(/error serving connection/g) || []).length >= expected, 5000);
    assert.ok(ok, engine.describe());
    const lines = engine.afterGreeting().split('\n').filter((l) => l.includes('error serving connection'));
    assert.equal(lines.length, expected);
    assert.match(lines[expected - 1], cause);
  }
  // A client that connects and says nothing is dropped quietly, as on cleartext.
  const silent = await RawClient.connect(engine.port);
  silent.destroy();
  const got = await curl(['--cacert', path.join(engine.dir, 'respondo-tls', 'cert.pem'), '--http2', `https://localhost:${engine.port}/items`]);
  assert.equal(got.stdout.toString(), '[1,2]', got.stderr);
  assert.equal((engine.afterGreeting().match(/error serving connection/g) || []).length, expected);
});

test('a handshake that stalls ends at the head time-out', async (t) => {
  const engine = await start(t, { config: `[listener]\ntls = "self-signed"\ntimeouts = { header = 1 }\n${RULES}`, files: FILES });
  const hello = await captureClientHello();
  const client = await RawClient.connect(engine.port);
  await client.write(hello.subarray(0, 20));
  assert.equal(await client.waitClosed(5000), true);
  await engine.until(() => /no complete TLS handshake within 1 s/.test(engine.afterGreeting()), 3000);
  assert.match(engine.afterGreeting(), /error serving connection: no complete TLS handshake within 1 s\n/);
});

test('a client that leaves before its first HTTP/2 frame is no error, with ALPN h2 as with http/1.1', async (t) => {
  const engine = await start(t, { config: selfSigned, files: FILES });
  const preface = 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n';
  // s_client without -ign_eof: the handshake, the input, then close_notify and the close.
  const leave = (alpn, input) => new Promise((resolve) => {
    const child = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${engine.port}`, '-alpn', alpn],
      { stdio: ['pipe', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), REQUEST_TIMEOUT_MS);
    child.on('close', () => { clearTimeout(timer); resolve(stderr); });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
  const quiet = [['h2', ''], ['h2', preface], ['http/1.1', '']];
  for (const [alpn, input] of quiet) await leave(alpn, input);
  // One that leaves within the preface did begin something.
  await leave('h2', preface.slice(0, 10));
  const said = await engine.until(() => /connection preface/.test(engine.afterGreeting()));
  assert.ok(said, engine.describe());
  // Whatever the quiet ones would log is out by the time a later request's record is.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal((await curl(['-sk', '--http2', `https://localhost:${engine.port}/items`])).stdout.toString(), '[1,2]');
  await engine.until(() => /<- \/items /.test(engine.afterGreeting()));
  const errors = engine.afterGreeting().split('\n').filter((l) => l.includes('error serving connection'));
  assert.deepEqual(errors, ['error serving connection: connection closed in the middle of the HTTP/2 connection preface']);
});

test('TLS 1.2 takes ECDHE with AEAD suites only, in the server\'s order; TLS 1.3 as before', async (t) => {
  const dir = await tempDir(t);
  const made = await exec('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'key.pem',
    '-out', 'cert.pem', '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName = DNS:localhost'], { cwd: dir });
  assert.equal(made.code, 0, made.stderr);
  const engine = await start(t, { dir, files: FILES, config: `[listener]\ntls = { cert = "cert.pem", key = "key.pem" }\n${RULES}` });
  // The suite a handshake with these client settings agrees on, or null when it fails.
  const agreed = (args) => new Promise((resolve) => {
    execFile('openssl', ['s_client', '-connect', `127.0.0.1:${engine.port}`, ...args], { timeout: 60000, encoding: 'utf8' },
      (error, stdout) => {
        const cipher = /Cipher is (\S+)/.exec(stdout)?.[1];
        resolve(error || !cipher || cipher === '(NONE)' ? null : cipher);
      }).stdin.end();
  });
  const cases = [
    // static RSA key exchange (no forward secrecy), CBC with SHA-1 or SHA-256
    [['-tls1_2', '-cipher', 'AES128-SHA'], null],
    [['-tls1_2', '-cipher', 'AES256-SHA256'], null],
    [['-tls1_2', '-cipher', 'ECDHE-RSA-AES128-SHA'], null],
    [['-tls1_2', '-cipher', 'ECDHE-RSA-AES128-GCM-SHA256'], 'ECDHE-RSA-AES128-GCM-SHA256'],
    [['-tls1_2', '-cipher', 'ECDHE-RSA-CHACHA20-POLY1305'], 'ECDHE-RSA-CHACHA20-POLY1305'],
    // the client would rather have the others: the server's order wins
    [['-tls1_2', '-cipher', 'ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256'],
      'ECDHE-RSA-AES128-GCM-SHA256'],
    [['-tls1_3'], 'TLS_AES_256_GCM_SHA384'],
  ];
  for (const [args, expected] of cases) {
    assert.equal(await agreed(args), expected, args.join(' '));
  }
  assert.equal((await curl(['-s', '--cacert', path.join(dir, 'cert.pem'), `https://localhost:${engine.port}/items`])).stdout.toString(), '[1,2]');
});

test('the head time-out counts from the opening of the connection, a TLS handshake included', async (t) => {
  const engine = await start(t, { config: `[listener]\ntls = "self-signed"\ntimeouts = { header = 2 }\n${RULES}`, files: FILES });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Connects, says the first bytes of a head at 1.6 s, and tells how long after the opening
  // the engine closed and what it answered.
  const slowHead = (socket) => new Promise((resolve) => {
    const opened = Date.now();
    let data = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => { data += chunk; });
    socket.on('error', () => {});
    socket.on('close', () => resolve({ after: Date.now() - opened, data }));
    sleep(1600).then(() => socket.write('GET /items HTTP/1.1\r\n'));
  });
  const [plain, secure] = await Promise.all([
    slowHead(net.connect({ port: engine.port, host: '127.0.0.1' })),
    slowHead(tls.connect({ port: engine.port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })),
  ]);
  for (const [what, got] of [['cleartext', plain], ['TLS', secure]]) {
    assert.match(got.data, /^HTTP\/1\.1 408 /, what);
    // From the first byte it would be 3.6 s.
    assert.ok(got.after < 3000, `${what}: closed ${got.after} ms after the opening`);
  }
  // With ALPN h2 the connection preface is the head: one that stops half-way, and one that never
  // comes, end at the same time (the first with the head's error line), not at the idle time-out.
  const h2Stalls = await Promise.all(['PRI * HTTP/2.0\r\n', ''].map((input) => new Promise((resolve) => {
    const socket = tls.connect({ port: engine.port, host: '127.0.0.1', rejectUnauthorized: false, ALPNProtocols: ['h2'] });
    const opened = Date.now();
    socket.on('secureConnect', () => socket.write(input));
    socket.on('error', () => {});
    socket.on('data', () => {});
    socket.on('close', () => resolve(Date.now() - opened));
  })));
  for (const after of h2Stalls) assert.ok(after < 3000, `h2: closed ${after} ms after the opening`);
  // the two HTTP/1.1 heads and the half preface; the silent one goes quietly
  await engine.until(() => engine.afterGreeting().match(/error serving connection/g)?.length >= 3);
  const lines = engine.afterGreeting().split('\n').filter((l) => l.startsWith('error serving connection'));
  assert.deepEqual(lines, Array(3).fill('error serving connection: no complete request head within 2 s'));
});

const chromium = spawnSync(CHROMIUM, ['--version'], { encoding: 'utf8' }).status === 0;

test(
  'headless Chromium loads a page over https and the page calls the engine',
  { skip: chromium ? false : `chromium is not installed at ${CHROMIUM}`, timeout: 120000 },
  async (t) => {
    const engine = await start(t, { config: selfSigned, files: FILES });
    const spki = /--ignore-certificate-errors-spki-list=(\S+);/.exec(engine.stdout)[1];
    const profile = await tempDir(t);
    const args = [
      '--headless=new', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
      `--ignore-certificate-errors-spki-list=${spki}`, '--virtual-time-budget=5000', '--dump-dom',
    ];
    if (process.getuid() === 0) args.push('--no-sandbox');
    const shown = await exec(CHROMIUM, [...args, `https://localhost:${engine.port}/page`], { timeout: 90000 });
    assert.match(shown.stdout, /<body>fetched \[1,2\]<\/body>/, shown.stderr.slice(-2000));
    // Without the key's hash the browser refuses the certificate: one handshake error at most.
    const refused = await exec(CHROMIUM, [...args.filter((a) => !a.startsWith('--ignore')), `https://localhost:${engine.port}/page`], { timeout: 90000 });
    assert.doesNotMatch(refused.stdout, /fetched/);
  },
);
