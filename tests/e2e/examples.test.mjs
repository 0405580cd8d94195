// The example configuration answers byte for byte as it always has: every new kind of rule
// leaves exact rules, their headers, bodies and the summary as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { BIN, start, RawClient, parseH1Responses, CORS } from './lib.mjs';

// With `verbose`, the summary names the version after the configuration file.
const VERSION_LINE = `[version] ${execFileSync(BIN, ['--version'], { encoding: 'utf8' }).trim().replace(/^respondo /, '')}`;

const EXAMPLES = fileURLToPath(new URL('../../examples/', import.meta.url));

async function exampleFiles() {
  const files = {};
  for (const name of await fs.readdir(path.join(EXAMPLES, 'respondo-data'))) {
    files[`respondo-data/${name}`] = await fs.readFile(path.join(EXAMPLES, 'respondo-data', name));
  }
  return files;
}

// The whole answer as it goes over the wire.
function wire(statusLine, headers, body = '') {
  const length = Buffer.byteLength(body);
  const lines = [statusLine, ...headers.map(([n, v]) => `${n}: ${v}`), `content-length: ${length}`];
  return `${lines.join('\r\n')}\r\n\r\n${body}`;
}

const cors = CORS;
const json = [...cors, ['content-type', 'application/json']];
const USERS = '{"users":[{"id":1,"name":"Ann","role":"admin"},{"id":2,"name":"Bob","role":"guest"}]}';
const LOGIN = '{"token":"abc123","user":{"id":1,"name":"Ann"}}';
const REPORT =
  '{"records":[{"city":"Paris, France","id":"1","name":"Ann"},{"city":"Berlin","id":"2","name":"Bob"}]}';

const CASES = [
  ['GET', '/api/v1/users', wire('HTTP/1.1 200 OK', json, USERS)],
  ['POST', '/api/v1/users', wire('HTTP/1.1 200 OK', json, USERS)],
  ['DELETE', '/api/v1/users/', wire('HTTP/1.1 200 OK', json, USERS)],
  ['OPTIONS', '/api/v1/users', wire('HTTP/1.1 200 OK', json, USERS)],
  [
    'GET',
    '/api/v1/login',
    wire('HTTP/1.1 200 OK', [...cors, ['set-cookie', 'a=b; c=d'], ['content-type', 'application/json']], LOGIN),
  ],
  ['PUT', '/api/v1/created', wire('HTTP/1.1 201 Created', json, '{"ok":true}')],
  ['GET', '/api/v1/gone', wire('HTTP/1.1 410 Gone', cors)],
  ['GET', '/', wire('HTTP/1.1 200 OK', json, '{"hello":"world"}')],
  ['GET', '/report.csv?x=1', wire('HTTP/1.1 200 OK', json, REPORT)],
  ['GET', '/users', wire('HTTP/1.1 404 Not Found', cors)],
  ['GET', '/api/v1/users/1', wire('HTTP/1.1 404 Not Found', cors)],
  ['GET', '/api/v1/{id}', wire('HTTP/1.1 404 Not Found', cors)],
];

test('the example configuration answers every path as before', async (t) => {
  const config = await fs.readFile(path.join(EXAMPLES, 'respondo.toml'), 'utf8');
  const engine = await start(t, { config, files: await exampleFiles() });
  for (const [method, target, expected] of CASES) {
    const client = await RawClient.connect(engine.port);
    await client.write(`${method} ${target} HTTP/1.1\r\nHost: localhost\r\n\r\n`);
    const ok = await client.until((data) => parseH1Responses(data).responses.length > 0);
    client.destroy();
    assert.ok(ok, `${method} ${target}`);
    assert.equal(client.data.toString('utf8'), expected, `${method} ${target}`);
  }
  const summary = [
    '[config] ./respondo.toml',
    VERSION_LINE,
    '[response wait] 100 milliseconds',
    '[verbose] header = Yes, body = Yes',
    '------',
    '[data_dir] respondo-data',
    '[path_prefix] api/v1',
    '------',
    '[header] cookie_1 = Set-Cookie: a=b; c=d',
    '------',
    '[path] / => [200] (text)',
    '[path] /api/v1/created => [201] (text)',
    '[path] /api/v1/gone => [410]',
    '[path] /api/v1/login => [200] respondo-data/login.json {cookie_1}',
    '[path] /api/v1/users => [200] respondo-data/users.json5',
    '[path] /report.csv => [200] respondo-data/report.csv',
    '------',
  ].join('\n');
  assert.ok(engine.stdout.startsWith(summary + '\n'), engine.stdout);
});
