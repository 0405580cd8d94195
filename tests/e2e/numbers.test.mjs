// Numbers with exponents are written as they read back shortest, without "+" or leading zeros
// in the exponent: in file answers, in the request log and in the body-pattern comparison.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { start } from './lib.mjs';

test('exponents are written without "+" and leading zeros everywhere a number is written', async (t) => {
  const engine = await start(t, {
    files: {
      'nums.json': '[1e21, 1.5e-7, 0.00001, 1E+300, -2.5e-300, 1e15, 1.5]',
      'nums.csv': 'n\n1e+21\n',
      'big.json': '{"hit": true}',
    },
    config: `
[general]
verbose = { body = true }
[url.raw_paths]
"/nums" = "nums.json"
"/csv" = "nums.csv"
"/match" = { text = "{\\"hit\\":false}" }
[url.paths_patterns."/match".v]
"=1e21" = "big.json"
"=1e-5" = "big.json"
`,
  });
  const nums = await engine.h1('GET', '/nums');
  assert.equal(nums.body.toString(), '[1e21,1.5e-7,1e-5,1e300,-2.5e-300,1e15,1.5]');
  // CSV fields stay the strings they are
  assert.equal((await engine.h1('GET', '/csv')).body.toString(), '{"records":[{"n":"1e+21"}]}');

  for (const body of ['{"v":1e21}', '{"v":1E+21}', '{"v":0.00001}', '{"v":"1e21"}']) {
    const res = await engine.h1('POST', '/match', { body });
    assert.equal(res.body.toString(), '{"hit":true}', body);
  }
  assert.equal((await engine.h1('POST', '/match', { body: '{"v":1e22}' })).body.toString(), '{"hit":false}');

  await engine.waitRecords(7);
  const log = engine.afterGreeting();
  assert.match(log, /\n\{"v":1e21\}\n/);
  assert.match(log, /\n\{"v":1e-5\}\n/);
  assert.doesNotMatch(log, /e\+|e-0/);
});
