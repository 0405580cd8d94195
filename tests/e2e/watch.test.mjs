// --watch: saving the configuration or the middleware applies it while clients keep requesting,
// without closing the listener; a broken save keeps the running state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { start, freePort, tempDir, curl, REQUEST_TIMEOUT_MS } from './lib.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const RELOADED = 'configuration reloaded: ';

const reloads = (engine) => engine.stdout.split(RELOADED).length - 1;

// Waits until the engine has logged `count` reloads in all.
async function reloaded(engine, count, timeout = 5000) {
  const ok = await engine.until(() => reloads(engine) >= count, timeout);
  assert.ok(ok, `expected ${count} reloads\n${engine.describe()}`);
}

// Editor-style saves of `text` over `file`.
const saves = {
  // Written beside the file, then renamed over it.
  async renameOver(file, text) {
    const temp = path.join(path.dirname(file), `.${path.basename(file)}.swp`);
    await fs.writeFile(temp, text);
    await fs.rename(temp, file);
  },
  // Truncated, then written in two parts.
  async truncateAndWrite(file, text) {
    const handle = await fs.open(file, 'r+');
    await handle.truncate(0);
    await handle.write(text.slice(0, 5), 0);
    await handle.write(text.slice(5), 5);
    await handle.close();
  },
  // Gone for a moment, then there again.
  async deleteAndCreate(file, text) {
    await fs.rm(file);
    await sleep(30);
    await fs.writeFile(file, text);
  },
};

const rules = (lines) => `[url.raw_paths]\n${lines.join('\n')}\n`;

// Requests /a and /b without pause over HTTP/1.1 (kept-alive connections) and HTTP/2 (one
// session) until stopped. Every answer keeps the phase in which its request started (the reloads
// seen by then) and the saves begun by the time it came.
function keepRequesting(port) {
  const answers = [];
  const failures = [];
  const state = { phase: 0, saved: 0, running: true };
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const h1Once = (target) =>
    new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port, path: target, agent }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
        res.on('error', reject);
      });
      req.setTimeout(REQUEST_TIMEOUT_MS, () => req.destroy(new Error('no answer in time')));
      req.on('error', reject);
    });
  const session = http2.connect(`http://127.0.0.1:${port}`);
  session.on('error', (e) => failures.push(`h2 session: ${e.message}`));
  const h2Once = (target) =>
    new Promise((resolve, reject) => {
      const stream = session.request({ ':path': target });
      let status = 0;
      const chunks = [];
      stream.setTimeout(REQUEST_TIMEOUT_MS, () => stream.close());
      stream.on('response', (headers) => {
        status = headers[':status'];
      });
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
      stream.on('error', reject);
    });
  const loop = async (proto, target) => {
    // Bounded: at most this many requests per loop, whatever happens.
    for (let i = 0; i < 20000 && state.running; ++i) {
      const phase = state.phase;
      try {
        const answer = await (proto === 'h1' ? h1Once(target) : h2Once(target));
        answers.push({ proto, target, phase, end: state.saved, ...answer });
      } catch (e) {
        failures.push(`${proto} ${target}: ${e.message}`);
        await sleep(10);
      }
    }
  };
  const loops = [loop('h1', '/a'), loop('h1', '/b'), loop('h2', '/a'), loop('h2', '/b')];
  return {
    answers,
    failures,
    state,
    async stop() {
      state.running = false;
      await Promise.all(loops);
      agent.destroy();
      session.close();
    },
  };
}

test('rules added, changed and removed while HTTP/1.1 and HTTP/2 clients keep requesting', async (t) => {
  const engine = await start(t, { config: rules(['"/a" = { text = "a1" }']), args: ['--watch'] });
  const file = path.join(engine.dir, 'respondo.toml');
  const clients = keepRequesting(engine.port);
  // What /a and /b answer in each phase; a 404 has an empty body.
  const phases = [
    { '/a': 'a1', '/b': 404 },
    { '/a': 'a2', '/b': 404 },
    { '/a': 'a2', '/b': 'b1' },
    { '/a': 'a2', '/b': 404 },
  ];
  const configs = [
    rules(['"/a" = { text = "a2" }']),
    rules(['"/a" = { text = "a2" }', '"/b" = { text = "b1" }']),
    rules(['"/a" = { text = "a2" }']),
  ];
  await sleep(300);
  for (let i = 0; i < configs.length; ++i) {
    clients.state.saved = i + 1;
    await saves.renameOver(file, configs[i]);
    await reloaded(engine, i + 1);
    clients.state.phase = i + 1;
    await sleep(300);
  }
  await clients.stop();

  assert.deepEqual(clients.failures, [], engine.describe());
  const shown = (answer) => (answer.status === 404 ? 404 : answer.body);
  for (const answer of clients.answers) {
    // A request that started in phase p was answered by the rules of p or of a later save, but
    // never by those of a save not yet made.
    const allowed = phases.slice(answer.phase, answer.end + 1).map((p) => p[answer.target]);
    assert.ok(allowed.includes(shown(answer)), `${JSON.stringify(answer)} not in ${allowed}\n${engine.describe()}`);
  }
  for (const proto of ['h1', 'h2']) {
    for (let p = 0; p < phases.length; ++p) {
      assert.ok(
        clients.answers.some((a) => a.proto === proto && a.phase === p),
        `no ${proto} answer within phase ${p}`,
      );
    }
  }
  assert.equal(reloads(engine), 3, engine.describe());
  assert.ok(!engine.stdout.includes('error serving connection'), engine.describe());
});

test('a reload prints the summary as a start does; the data-directory switch starts over', async (t) => {
  const config = (wait) =>
    `[general]\nresponse_wait = ${wait}\n[url]\ndata_dir = "one"\ndata_dir_query_path = "dd"\n` +
    `[url.paths]\n"x" = "x.json"\n`;
  const engine = await start(t, {
    config: config(0),
    files: { 'one/x.json': '{"one":1}', 'two/x.json': '{"two":2}' },
    args: ['--watch'],
  });
  assert.equal((await engine.h1('GET', '/dd/two')).status, 200);
  assert.equal((await engine.h1('GET', '/x')).body.toString(), '{"two":2}');
  await saves.renameOver(path.join(engine.dir, 'respondo.toml'), config(5));
  await reloaded(engine, 1);
  await engine.until(() => engine.stdout.split('[data_dir] one').length === 3);
  const after = engine.stdout.slice(engine.stdout.indexOf(RELOADED));
  assert.ok(
    after.startsWith(
      `${RELOADED}./respondo.toml\n[config] ./respondo.toml\n[response wait] 5 milliseconds\n` +
        '[verbose] header = No, body = No\n------\n[data_dir] one\n',
    ),
    engine.describe(),
  );
  assert.equal((await engine.h1('GET', '/x')).body.toString(), '{"one":1}');
});

test('a broken save keeps the running rules with one ERROR record; the next good save applies', async (t) => {
  const engine = await start(t, { config: rules(['"/a" = { text = "good" }']), args: ['--watch'] });
  const file = path.join(engine.dir, 'respondo.toml');
  await saves.renameOver(file, '[url.raw_paths\n"/a" = 1\n');
  const failed = await engine.until(() => engine.stdout.includes('./respondo.toml: Invalid toml content'));
  assert.ok(failed, engine.describe());
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'good');
  assert.equal((await engine.h2('GET', '/a')).body.toString(), 'good');
  // A configuration that reads but does not check out is refused the same way.
  await saves.renameOver(file, '[general]\nresponse_wait = 5\n');
  const refused = await engine.until(() => engine.stdout.includes('\npaths not defined\n'));
  assert.ok(refused, engine.describe());
  assert.equal(reloads(engine), 0, engine.describe());
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'good');

  await saves.renameOver(file, rules(['"/a" = { text = "fixed" }']));
  await reloaded(engine, 1);
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'fixed');
});

test('a port change moves the listener; a port that is taken keeps the old one', async (t) => {
  const [first, second] = [await freePort(), await freePort()];
  const config = (port) => `[listener]\nport = ${port}\n${rules(['"/a" = { text = "p' + port + '" }'])}`;
  const engine = await start(t, { config: config(first), args: ['--watch'], port: false });
  engine.port = first;
  const file = path.join(engine.dir, 'respondo.toml');
  // A kept-alive connection of the old listener is served to its end.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const get = (port) =>
    new Promise((resolve, reject) => {
      http
        .get({ host: '127.0.0.1', port, path: '/a', agent }, (res) => {
          let body = '';
          res.on('data', (c) => (body += c));
          res.on('end', () => resolve(body));
        })
        .on('error', reject);
    });
  t.after(() => agent.destroy());
  assert.equal(await get(first), `p${first}`);

  await saves.renameOver(file, config(second));
  await reloaded(engine, 1);
  const greeted = await engine.until(() => engine.stdout.includes(`Listening on http://127.0.0.1:${second} ...`));
  assert.ok(greeted, engine.describe());
  engine.port = second;
  assert.equal((await engine.h1('GET', '/a')).body.toString(), `p${second}`);
  assert.equal((await engine.h2('GET', '/a')).body.toString(), `p${second}`);
  assert.equal(await get(first), `p${second}`, 'the kept connection now has the new rules');
  const refused = await new Promise((resolve) => {
    const socket = net.connect({ port: first, host: '127.0.0.1' });
    socket.on('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.on('error', () => resolve(true));
  });
  assert.ok(refused, 'the old listener is closed');

  // Someone else holds the next port: the reload is refused and nothing moves.
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(first, '127.0.0.1', resolve));
  t.after(() => blocker.close());
  await saves.renameOver(file, config(first));
  const failed = await engine.until(() => engine.stdout.includes('tcp listener failed to bind address: '));
  assert.ok(failed, engine.describe());
  assert.equal(reloads(engine), 1);
  assert.equal((await engine.h1('GET', '/a')).body.toString(), `p${second}`);
});

test('HTTPS switched on and off by a save, on the same port', async (t) => {
  const engine = await start(t, { config: rules(['"/a" = { text = "a" }']), args: ['--watch'] });
  const file = path.join(engine.dir, 'respondo.toml');
  const cert = path.join(engine.dir, 'respondo-tls', 'cert.pem');
  const https = () => curl(['--cacert', cert, `https://localhost:${engine.port}/a`]);
  await saves.renameOver(file, `[listener]\ntls = "self-signed"\n${rules(['"/a" = { text = "a" }'])}`);
  await reloaded(engine, 1);
  const secure = await https();
  assert.equal(secure.stdout.toString(), 'a', secure.stderr);
  const greeted = await engine.until(() => /and https:\/\/127\.0\.0\.1:\d+/.test(engine.stdout));
  assert.ok(greeted, engine.describe());
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'a');

  await saves.renameOver(file, rules(['"/a" = { text = "plain" }']));
  await reloaded(engine, 2);
  assert.notEqual((await https()).code, 0);
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'plain');
});

test('a middleware change takes effect; a script that does not compile keeps the old one', async (t) => {
  const script = (file) => `if uri_path == "/mw" { return "${file}"; }\n`;
  const engine = await start(t, {
    config: rules(['"/a" = { text = "a" }']),
    files: { 'one.json': '{"n":1}', 'two.json': '{"n":2}', 'app.mws': script('one.json') },
    args: ['--watch', '--middleware', 'app.mws'],
  });
  const file = path.join(engine.dir, 'app.mws');
  assert.equal((await engine.h1('GET', '/mw')).body.toString(), '{"n":1}');
  await saves.truncateAndWrite(file, script('two.json'));
  await reloaded(engine, 1);
  await engine.until(() => engine.stdout.split('Middleware is activated').length === 3);
  const after = engine.stdout.slice(engine.stdout.lastIndexOf(RELOADED));
  assert.ok(after.startsWith(`${RELOADED}app.mws\n[config] ./respondo.toml\n`), engine.describe());
  assert.ok(after.includes('\nMiddleware is activated: app.mws\n'), engine.describe());
  assert.equal((await engine.h1('GET', '/mw')).body.toString(), '{"n":2}');

  await saves.renameOver(file, 'let x = ;');
  const failed = await engine.until(() =>
    /failed to compile middleware file to get ast: app\.mws: line 1, position 9: /.test(engine.stdout),
  );
  assert.ok(failed, engine.describe());
  assert.equal((await engine.h2('GET', '/mw')).body.toString(), '{"n":2}');
  assert.equal(reloads(engine), 1);
});

test('editor-style saves each reload once and end on the saved content', async (t) => {
  const engine = await start(t, { config: rules(['"/a" = { text = "v0" }']), args: ['--watch'] });
  const file = path.join(engine.dir, 'respondo.toml');
  let count = 0;
  for (const [name, save] of Object.entries(saves)) {
    count += 1;
    await save(file, rules([`"/a" = { text = "${name}" }`]));
    await reloaded(engine, count);
    assert.equal((await engine.h1('GET', '/a')).body.toString(), name);
  }
  // Nothing else arrives later.
  await sleep(400);
  assert.equal(reloads(engine), count, engine.describe());
});

test('a hundred saves in a second give a few reloads and end on the last content', async (t) => {
  const engine = await start(t, { config: rules(['"/a" = { text = "v0" }']), args: ['--watch'] });
  const file = path.join(engine.dir, 'respondo.toml');
  for (let i = 1; i <= 100; ++i) {
    await fs.writeFile(file, rules([`"/a" = { text = "v${i}" }`]));
    await sleep(10);
  }
  await reloaded(engine, 1);
  await sleep(700);
  const count = reloads(engine);
  assert.ok(count >= 1 && count <= 4, `${count} reloads\n${engine.describe()}`);
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'v100');
});

test('a configuration reached through a symbolic link reloads when its target is saved', async (t) => {
  const dir = await tempDir(t, { 'real/conf.toml': rules(['"/a" = { text = "linked" }']) });
  await fs.symlink('real/conf.toml', path.join(dir, 'link.toml'));
  const engine = await start(t, { dir, args: ['--watch', '-c', 'link.toml'] });
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'linked');
  await saves.renameOver(path.join(dir, 'real/conf.toml'), rules(['"/a" = { text = "target" }']));
  await reloaded(engine, 1);
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'target');
});

test('a start without a configuration file picks up ./respondo.toml once it appears', async (t) => {
  const engine = await start(t, { args: ['--watch'] });
  assert.match(engine.stdout, /config-less mode: `always` option is activated/);
  await fs.writeFile(path.join(engine.dir, 'respondo.toml'), rules(['"/a" = { text = "here" }']));
  await reloaded(engine, 1);
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'here');
  assert.equal((await engine.h1('GET', '/other')).status, 404);
});

test('without --watch a saved file waits for the next start', async (t) => {
  const engine = await start(t, { config: rules(['"/a" = { text = "old" }']) });
  await saves.renameOver(path.join(engine.dir, 'respondo.toml'), rules(['"/a" = { text = "new" }']));
  await sleep(400);
  assert.equal((await engine.h1('GET', '/a')).body.toString(), 'old');
  assert.equal(reloads(engine), 0);
});
