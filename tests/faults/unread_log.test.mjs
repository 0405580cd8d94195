// Standard output that nobody reads (a paused terminal, a pipe whose reader stalls): the engine
// holds requests back once its log queue is full instead of queueing without end, and loses no
// record once the reader goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { start } from '../e2e/lib.mjs';
import { sleep } from './support.mjs';

const PATH = `/${'x'.repeat(4000)}`; // a 4 KB request record per request
const CLIENTS = 32;

test('an unread log holds requests back and loses no record', async (t) => {
  const engine = await start(t, { files: { 'respondo-dyn-data/.keep': '' } });
  const agent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
  t.after(() => agent.destroy());
  const get = () =>
    new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port: engine.port, path: PATH, agent }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
    });

  const before = engine.stdout.length;
  engine.child.stdout.pause();
  let answered = 0;
  let stop = false;
  const statuses = [];
  const clients = Array.from({ length: CLIENTS }, async () => {
    while (!stop) {
      statuses.push(await get());
      answered += 1;
    }
  });
  // Without a bound the engine would answer tens of thousands in this time (80 MB and more
  // of log); with it, about 4 MiB of records and a pipe's worth.
  await sleep(3000);
  const answeredWhilePaused = answered;
  assert.ok(answeredWhilePaused < 5000, `${answeredWhilePaused} answered while nothing read the log`);

  stop = true;
  engine.child.stdout.resume();
  await Promise.all(clients);
  assert.ok(statuses.every((s) => s === 404), 'every request is answered');
  const count = () => engine.stdout.slice(before).split(`<- ${PATH} (`).length - 1;
  const complete = await engine.until(() => count() >= answered);
  const records = count();
  assert.ok(complete && records === answered, `${records} records for ${answered} requests`);
});
