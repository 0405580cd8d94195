// Who may use the admin endpoints: they hand out every journaled request, so a page on another
// origin, a host name that is not the engine's own (DNS rebinding) and the application's
// credentials are kept out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start, run, rawExchange, h2 } from './lib.mjs';

const config = (general = '') => `
[general]
admin_path = "/__respondo"
${general}

[url.raw_paths]
"users" = { text = "[]" }
`;

const LISTED = 'http://localhost:5173';
const accessControl = (headers) => headers.filter(([name]) => name.toLowerCase().startsWith('access-control-'));
const header = (res, wanted) => res.headers.find(([name]) => name.toLowerCase() === wanted)?.[1];

async function raw(engine, target, headLines) {
  const res = await rawExchange(engine.port, `GET ${target} HTTP/1.1\r\n${headLines}connection: close\r\n\r\n`);
  return { status: Number(res.statusLine.split(' ')[1]), headers: res.headers, body: res.body.toString() };
}

test('the admin endpoints answer loopback hosts, the listener address and admin_hosts only', async (t) => {
  const engine = await start(t, { config: config('admin_hosts = ["devbox.lan", "Other.lan:8080"]') });
  const p = engine.port;
  const cases = [
    [`127.0.0.1:${p}`, 200],
    [`localhost:${p}`, 200],
    ['LOCALHOST', 200],
    [`localhost.:${p}`, 200],
    [`app.localhost:${p}`, 200],
    [`127.8.9.10:${p}`, 200],
    [`[::1]:${p}`, 200],
    [`devbox.lan:${p}`, 200],
    ['other.lan:8080', 200],
    [`other.lan:${p}`, 403],
    [`evil.test:${p}`, 403],
    ['evil.test', 403],
    [`localhost.evil.test:${p}`, 403],
    [`127.0.0.1.evil.test:${p}`, 403],
    [`[::2]:${p}`, 403],
    [`localhost:x`, 403],
  ];
  for (const [host, status] of cases) {
    for (const target of ['/__respondo/requests', '/__respondo/rules']) {
      const res = await raw(engine, target, `Host: ${host}\r\n`);
      assert.equal(res.status, status, `${host} ${target}: ${res.body}`);
      assert.deepEqual(accessControl(res.headers), [], host);
      if (status === 403) {
        assert.equal(header(res, 'content-type'), 'text/plain');
        assert.match(res.body, /general\.admin_hosts/);
        assert.ok(res.body.includes(host), res.body);
      }
    }
  }
  // A request without any host, and the same checks over HTTP/2 (:authority).
  const bare = await rawExchange(p, 'GET /__respondo/requests HTTP/1.0\r\n\r\n');
  assert.match(bare.statusLine, / 403 /);
  assert.equal((await h2(p, 'GET', '/__respondo/requests', { headers: { ':authority': `evil.test:${p}` } })).status, 403);
  assert.equal((await h2(p, 'GET', '/__respondo/requests', { headers: { ':authority': `localhost:${p}` } })).status, 200);
  // The mock's own rules answer any host, as before.
  assert.equal((await raw(engine, '/users', `Host: evil.test:${p}\r\n`)).status, 200);
  // The refused reads were not journaled; the rule's answer was.
  const journal = JSON.parse((await raw(engine, '/__respondo/requests', `Host: localhost\r\n`)).body);
  assert.deepEqual(journal.map((e) => e.path), ['/users']);
});

test('an Origin is refused unless listed; a listed one gets itself back and a preflight for DELETE', async (t) => {
  for (const cors of ['fixed', 'browser']) {
    const engine = await start(t, { config: config(`cors = "${cors}"\nadmin_origins = ["${LISTED}"]`) });
    await engine.h1('GET', '/users');

    // Without an Origin (curl, a test's own client): no CORS headers at all.
    const plain = await engine.h1('GET', '/__respondo/requests');
    assert.equal(plain.status, 200, cors);
    assert.deepEqual(accessControl(plain.headers), [], cors);

    for (const origin of ['http://evil.test', 'null', `${LISTED}.evil.test`, 'http://localhost:5174']) {
      for (const [method, extra] of [
        ['GET', {}],
        ['DELETE', {}],
        ['OPTIONS', { 'access-control-request-method': 'DELETE' }],
      ]) {
        const res = await engine.h1(method, '/__respondo/requests', { headers: { origin, ...extra } });
        assert.equal(res.status, 403, `${cors} ${origin} ${method}`);
        assert.deepEqual(accessControl(res.headers), [], `${cors} ${origin} ${method}`);
        assert.match(res.body.toString(), /general\.admin_origins/);
      }
    }

    const listed = await engine.h1('GET', '/__respondo/requests', { headers: { origin: LISTED } });
    assert.equal(listed.status, 200, cors);
    assert.deepEqual(accessControl(listed.headers), [
      ['access-control-allow-origin', LISTED],
      ['access-control-expose-headers', 'x-total-count'],
    ]);
    assert.equal(header(listed, 'vary'), 'Origin');
    assert.equal(JSON.parse(listed.body.toString()).length, 1);

    const preflight = await engine.h1('OPTIONS', '/__respondo/requests', {
      headers: {
        origin: LISTED,
        'access-control-request-method': 'DELETE',
        'access-control-request-headers': 'x-test-run',
      },
    });
    assert.equal(preflight.status, 204, cors);
    assert.equal(header(preflight, 'access-control-allow-origin'), LISTED);
    assert.match(header(preflight, 'access-control-allow-methods'), /\bDELETE\b/);
    assert.equal(header(preflight, 'access-control-allow-headers'), 'x-test-run');
    assert.equal(header(preflight, 'vary'), 'Origin');

    const cleared = await engine.h1('DELETE', '/__respondo/requests', { headers: { origin: LISTED } });
    assert.equal(cleared.status, 204);
    assert.equal(header(cleared, 'access-control-allow-origin'), LISTED);
    assert.deepEqual(JSON.parse((await engine.h1('GET', '/__respondo/requests')).body.toString()), []);
    // Other paths keep the mode's CORS headers.
    assert.notDeepEqual(accessControl((await engine.h1('GET', '/users', { headers: { origin: 'http://evil.test' } })).headers), []);
  }
});

test('the journal keeps credentials and cookies as "[redacted]" unless journal_secrets = true', async (t) => {
  const secrets = {
    authorization: 'Bearer s3cret',
    'proxy-authorization': 'Basic cHJveHk6cHc=',
    cookie: 'sid=abc123',
    'x-api-key': 'kept',
  };
  for (const [general, shown] of [
    ['', (name) => (name === 'x-api-key' ? secrets[name] : '[redacted]')],
    ['journal_secrets = false', (name) => (name === 'x-api-key' ? secrets[name] : '[redacted]')],
    ['journal_secrets = true', (name) => secrets[name]],
  ]) {
    const engine = await start(t, { config: config(general) });
    await engine.h1('GET', '/users', { headers: secrets });
    await h2(engine.port, 'GET', '/users', { headers: { authorization: secrets.authorization } });
    const res = await engine.h1('GET', '/__respondo/requests');
    const [h1entry, h2entry] = JSON.parse(res.body.toString());
    for (const name of Object.keys(secrets)) assert.equal(h1entry.headers[name], shown(name), `${general}: ${name}`);
    assert.equal(h2entry.headers.authorization, shown('authorization'), general);
    if (!general.endsWith('true')) assert.ok(!res.body.toString().includes('s3cret'), general);
  }
});

test('bad values of the admin keys end the load naming the key', async (t) => {
  const cases = [
    ['admin_origins = "http://localhost:5173"', /`general.admin_origins` must be a list of strings such as \["http:\/\/localhost:5173"\]/],
    ['admin_origins = ["http://localhost:5173/"]', /`general.admin_origins`: `http:\/\/localhost:5173\/` is not a page origin/],
    ['admin_origins = ["localhost:5173"]', /`http:\/\/localhost:5173` is not|`localhost:5173` is not a page origin/],
    ['admin_hosts = [3]', /`general.admin_hosts` must be a list of strings/],
    ['admin_hosts = ["dev box"]', /`general.admin_hosts`: `dev box` is not a host name/],
    ['journal_secrets = "yes"', /`general.journal_secrets` must be true or false, found "yes"/],
  ];
  for (const [line, message] of cases) {
    const result = await run(t, { config: config(line) });
    assert.equal(result.started, false, line);
    assert.match(result.stderr + result.stdout, message, line);
  }
});
