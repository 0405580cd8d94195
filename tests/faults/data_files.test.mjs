// Data files replaced (renamed over) or deleted while clients read them: each answer is a whole
// old or new version, or the missing-file answer, never a torn or mixed-up body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { start } from '../e2e/lib.mjs';

const PAD = 'p'.repeat(64 * 1024); // long enough that a read takes several system calls

const versionText = (v) => JSON.stringify({ v, pad: PAD, list: [v, v, v] }, null, 2);
// The canonical form the engine sends for a version.
const versionAnswer = (v) => JSON.stringify({ list: [v, v, v], pad: PAD, v });
const csvText = (v) => `id,v\n${Array.from({ length: 2000 }, (_, i) => `${i},${v}`).join('\n')}\n`;

// Rewrites the files under the readers' feet until told to stop: a new version written aside and
// renamed over, now and then a delete and a pause before the next version.
async function churn(dir, names, stop) {
  const written = new Set([0]);
  for (let v = 1; !stop.done; v += 1) {
    for (const name of names) {
      const full = path.join(dir, name);
      const text = name.endsWith('.csv') ? csvText(v) : versionText(v);
      await fs.writeFile(`${full}.tmp`, text);
      await fs.rename(`${full}.tmp`, full);
    }
    written.add(v);
    if (v % 5 === 0) {
      await Promise.all(names.map((name) => fs.rm(path.join(dir, name), { force: true })));
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
  return written;
}

test('data files replaced or deleted while they are served', async (t) => {
  const files = {
    'data/users.json': versionText(0),
    'data/table.csv': csvText(0),
    'dyn/items.json': versionText(0),
  };
  const engine = await start(t, {
    files,
    config:
      '[general]\ndyn_data_dir = "dyn"\n[url]\ndata_dir = "data"\n' +
      '[url.raw_paths]\n"/users" = "users.json"\n"/table" = "table.csv"\n',
  });
  const stop = { done: false };
  const churning = Promise.all([
    churn(path.join(engine.dir, 'data'), ['users.json', 'table.csv'], stop),
    churn(path.join(engine.dir, 'dyn'), ['items.json'], stop),
  ]);

  const seen = [];
  const readers = [];
  for (let r = 0; r < 6; r += 1) {
    readers.push(
      (async () => {
        for (let i = 0; i < 60; i += 1) {
          const target = ['/users', '/table', '/items.json'][(r + i) % 3];
          const res = await engine[r % 2 ? 'h1' : 'h2']('GET', target);
          seen.push({ target, status: res.status, body: res.body.toString() });
        }
      })(),
    );
  }
  await Promise.all(readers);
  stop.done = true;
  const [dataVersions, dynVersions] = await churning;

  const counts = { whole: 0, missing: 0 };
  for (const { target, status, body } of seen) {
    const what = `${target} answered ${status} ${body.slice(0, 120)}`;
    if (status === 200) {
      const versions = target === '/items.json' ? dynVersions : dataVersions;
      const parsed = JSON.parse(body);
      if (target === '/table') {
        const v = Number(parsed.records[0].v);
        assert.ok(versions.has(v), what);
        assert.equal(body, JSON.stringify({ records: csvRecords(v) }), what);
      } else {
        assert.ok(versions.has(parsed.v), what);
        assert.equal(body, versionAnswer(parsed.v), what);
      }
      counts.whole += 1;
    } else if (target === '/items.json') {
      assert.deepEqual([status, body], [404, ''], what);
      counts.missing += 1;
    } else {
      const file = target === '/users' ? 'data/users.json' : 'data/table.csv';
      assert.deepEqual(
        [status, body],
        [500, `${file}: failed to read file - No such file or directory`],
        what,
      );
      counts.missing += 1;
    }
  }
  assert.ok(counts.whole > 0, `some answers were whole files: ${JSON.stringify(counts)}`);
  assert.ok(engine.running, engine.describe());
});

function csvRecords(v) {
  const ids = Array.from({ length: 2000 }, (_, i) => String(i));
  return ids.map((id) => ({ id, v: String(v) }));
}
