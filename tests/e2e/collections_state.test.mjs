// Collections under load and across ends: many clients writing at once lose nothing and never
// get the same id twice; with [state] path a SIGKILL loses no answered write; --watch keeps the
// state and seeds a collection again when its seed file changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { start, tempDir } from './lib.mjs';

const CLIENTS = 64;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function request(agent, port, method, target, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const headers = payload ? { 'content-type': 'application/json', 'content-length': payload.length } : {};
    const req = http.request({ host: '127.0.0.1', port, method, path: target, agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        resolve({ status: res.statusCode, json: text ? JSON.parse(text) : undefined });
      });
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on('error', reject);
    req.end(payload);
  });
}

// The same over one HTTP/2 session (a quarter of the clients).
function h2request(session, method, target, body) {
  return new Promise((resolve, reject) => {
    const headers = { ':method': method, ':path': target };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const stream = session.request(headers);
    let status;
    const chunks = [];
    stream.setTimeout(10000, () => stream.close(http2.constants.NGHTTP2_CANCEL));
    stream.on('response', (h) => { status = h[':status']; });
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => {
      const text = Buffer.concat(chunks).toString();
      if (status === undefined) reject(new Error(`${method} ${target}: no answer`));
      else resolve({ status, json: text ? JSON.parse(text) : undefined });
    });
    stream.on('error', reject);
    stream.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Each client creates items of its own, patches them and the shared item 1 (a field of its
// own there), deletes some and reads the list, one request at a time; every fourth over HTTP/2. What was sent and what
// was answered is kept per client.
function startClients(port, { until }) {
  const clients = [];
  for (let c = 0; c < CLIENTS; ++c) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let session = null;
    if (c % 4 === 0) {
      session = http2.connect(`http://127.0.0.1:${port}`);
      session.on('error', () => {});
    }
    const send = (method, target, body) =>
      session ? h2request(session, method, target, body) : request(agent, port, method, target, body);
    const client = {
      items: new Map(), // id -> { sent, answered, deleteSent, deleted }
      shared: { sent: 0, answered: 0 },
      postsSent: 0,
      postsAnswered: 0,
      ids: [],
      failures: [],
    };
    clients.push(client);
    client.done = (async () => {
      for (let step = 0; !until(); ++step) {
        const live = [...client.items].filter(([, item]) => !item.deleteSent);
        const pick = step % 7;
        try {
          if (pick === 0 || live.length === 0) {
            client.postsSent++;
            const res = await send('POST', '/things', { owner: c, v: 0 });
            assert.equal(res.status, 201);
            client.postsAnswered++;
            client.ids.push(res.json.id);
            client.items.set(res.json.id, { sent: 0, answered: 0, deleteSent: false, deleted: false });
          } else if (pick === 3) {
            const [id, item] = live[0];
            item.deleteSent = true;
            const res = await send('DELETE', `/things/${id}`);
            assert.equal(res.status, 204);
            item.deleted = true;
          } else if (pick === 5) {
            const k = ++client.shared.sent;
            const res = await send('PATCH', '/things/1', { [`c${c}`]: k });
            assert.equal(res.status, 200);
            client.shared.answered = k;
          } else if (pick === 6) {
            const res = await send('GET', '/things?_sort=id&_page=1&_limit=5');
            assert.equal(res.status, 200);
          } else {
            const [id, item] = live[live.length - 1];
            const k = ++item.sent;
            const res = await send('PATCH', `/things/${id}`, { v: k });
            assert.equal(res.status, 200);
            assert.equal(res.json.v, k);
            item.answered = k;
          }
        } catch (error) {
          client.failures.push(error);
          if (until()) break;
          await sleep(5);
        }
      }
      agent.destroy();
      session?.destroy();
    })();
  }
  return clients;
}

const CONFIG = '[collections]\n"things" = "things.json"\n';
const SEED = JSON.stringify([{ id: 1, shared: true }]);

test('64 clients writing at once end with exactly the state their answers describe', async (t) => {
  const engine = await start(t, { config: CONFIG, files: { 'things.json': SEED } });
  const stopAt = Date.now() + 4000;
  const clients = startClients(engine.port, { until: () => Date.now() > stopAt });
  await Promise.all(clients.map((client) => client.done));
  for (const client of clients) assert.deepEqual(client.failures, []);

  const allIds = clients.flatMap((client) => client.ids);
  assert.equal(new Set(allIds).size, allIds.length, 'no id given twice');
  assert.ok(allIds.length > CLIENTS, `only ${allIds.length} items were made`);

  const res = await request(undefined, engine.port, 'GET', '/things');
  const stored = new Map(res.json.map((item) => [item.id, item]));
  assert.equal(stored.size, res.json.length, 'ids are unique in the list');
  const expected = new Map([[1, null]]);
  clients.forEach((client, c) => {
    for (const [id, item] of client.items) {
      if (!item.deleted) expected.set(id, { id, owner: c, v: item.answered });
    }
  });
  assert.deepEqual([...stored.keys()].sort((a, b) => a - b), [...expected.keys()].sort((a, b) => a - b));
  for (const [id, item] of expected) {
    if (item) assert.deepEqual(stored.get(id), item);
  }
  const shared = stored.get(1);
  clients.forEach((client, c) => {
    assert.equal(shared[`c${c}`], client.shared.answered || undefined, `client ${c} on the shared item`);
  });
  assert.deepEqual(res.json.map((item) => item.id), [...res.json.map((item) => item.id)].sort((a, b) => a - b),
    'creation order');
});

test('with [state] path a SIGKILL under load loses no answered write', async (t) => {
  const dir = await tempDir(t);
  const config = `[state]\npath = "state/things.sqlite3"\n\n${CONFIG}`;
  await fs.mkdir(path.join(dir, 'state'));
  const files = { 'things.json': SEED };
  const engine = await start(t, { dir, config, files });
  assert.match(engine.stdout, /\[state\] .*state\/things\.sqlite3\n/);
  let killed = false;
  const clients = startClients(engine.port, { until: () => killed });
  await sleep(1500);
  killed = true;
  engine.kill('SIGKILL');
  await Promise.all(clients.map((client) => client.done));
  await engine.exited;

  const again = await start(t, { dir });
  const res = await request(undefined, again.port, 'GET', '/things');
  assert.ok(again.stdout.includes(`[collection] /things continues from the state store (${res.json.length} items)\n`), again.stdout);
  const stored = new Map(res.json.map((item) => [item.id, item]));
  let answered = 0;
  clients.forEach((client, c) => {
    for (const [id, item] of client.items) {
      answered++;
      const found = stored.get(id);
      if (item.deleted) {
        assert.equal(found, undefined, `deleted ${id} came back`);
        continue;
      }
      if (item.deleteSent && !found) continue; // the delete may have been committed
      assert.ok(found, `answered item ${id} of client ${c} is lost`);
      assert.equal(found.owner, c);
      assert.ok(found.v >= item.answered && found.v <= item.sent, `item ${id}: v ${found.v}, answered ${item.answered}, sent ${item.sent}`);
    }
    const unanswered = client.postsSent - client.postsAnswered;
    const extra = res.json.filter((item) => item.owner === c && !client.items.has(item.id));
    assert.ok(extra.length <= unanswered, `client ${c} has ${extra.length} items it never made`);
    const value = stored.get(1)[`c${c}`] ?? 0;
    assert.ok(value >= client.shared.answered && value <= client.shared.sent, `client ${c} on the shared item`);
  });
  assert.ok(answered > CLIENTS, `only ${answered} answered writes before the kill`);

  const after = await request(undefined, again.port, 'POST', '/things', { after: 'restart' });
  assert.equal(after.status, 201);
  assert.ok(!stored.has(after.json.id), 'a new id after the restart');
});

test('--watch keeps the state over a reload and seeds again from a changed seed', async (t) => {
  const engine = await start(t, {
    config: CONFIG,
    files: { 'things.json': SEED },
    args: ['--watch'],
  });
  const post = await request(undefined, engine.port, 'POST', '/things', { kept: true });
  assert.equal(post.status, 201);
  await fs.writeFile(path.join(engine.dir, 'respondo.toml'), `${CONFIG}"other" = "things.json"\n`);
  assert.ok(await engine.until(() => /configuration reloaded/.test(engine.stdout), 5000), engine.describe());
  let res = await request(undefined, engine.port, 'GET', '/things');
  assert.deepEqual(res.json, [{ id: 1, shared: true }, { id: 2, kept: true }], 'the state stays');
  res = await request(undefined, engine.port, 'GET', '/other');
  assert.deepEqual(res.json, [{ id: 1, shared: true }], 'a new collection comes with its seed');

  await fs.writeFile(path.join(engine.dir, 'things.json'), '[{"id":5,"fresh":true}]');
  assert.ok(
    await engine.until(() => /\[collection\] \/things seeded again from things\.json \(the file changed\)/.test(engine.stdout), 5000),
    engine.describe(),
  );
  res = await request(undefined, engine.port, 'GET', '/things');
  assert.deepEqual(res.json, [{ id: 5, fresh: true }]);

  // A seed saved broken keeps what is served, and says why.
  await request(undefined, engine.port, 'POST', '/things', { after: 'reseed' });
  await fs.writeFile(path.join(engine.dir, 'things.json'), '[{"id":');
  assert.ok(
    await engine.until(() => /\[collections\] (other|things): things\.json: Invalid json content/.test(engine.stdout + engine.stderr), 5000),
    engine.describe(),
  );
  res = await request(undefined, engine.port, 'GET', '/things');
  assert.deepEqual(res.json, [{ id: 5, fresh: true }, { id: 6, after: 'reseed' }]);
});
