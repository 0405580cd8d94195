// The module as Node.js sees it: registration, the exported symbol, and the calls that must
// reject instead of opening a window.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  launchConsole,
  modulePath,
  sourceDir,
  startXvfb,
  stopAll,
  tempDir,
  waitFor,
  windowsOf,
} from './harness.mjs';

let display;
before(async () => {
  display = await startXvfb();
});
after(stopAll);

test('registration puts only napiRun and the version on the exports', () => {
  const loaded = createRequire(import.meta.url)(modulePath);
  assert.deepEqual(Object.keys(loaded), ['napiRun', 'version']);
  assert.match(loaded.version, /^\d+\.\d+\.\d+( \(\S+\))?$/);
  assert.equal(typeof loaded.napiRun, 'function');
  assert.equal(loaded.napiRun.name, 'napiRun');
});

test('the shared object exports only the registration entry', () => {
  const symbols = spawnSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  assert.equal(symbols.status, 0, symbols.stderr);
  const names = symbols.stdout
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(' ').pop());
  assert.deepEqual(names, ['napi_register_module_v1']);
});

test('without a usable display the Promise rejects and says so', async () => {
  for (const value of [undefined, ':4242']) {
    const run = launchConsole({ env: { DISPLAY: value }, cwd: tempDir('nodisplay') });
    const returned = await run.event('returned');
    assert.equal(returned.isPromise, true);
    const rejected = await run.event('rejected');
    assert.equal(rejected.isError, true);
    assert.equal(rejected.code, 'GenericFailure');
    assert.match(rejected.message, /display/i);
    await waitFor(() => /cannot open display/.test(run.stderr), 'the message');
    run.child.kill();
  }
});

test('the launcher offers the headless engine when there is no display', () => {
  const env = { ...process.env, RESPONDESK_MODULE: modulePath };
  delete env.DISPLAY;
  const result = spawnSync(process.execPath, [path.join(sourceDir, 'bin', 'respondesk.js')], {
    cwd: tempDir('launcher'),
    env,
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(result.status, 1);
  assert.match(result.stderr, /respondesk: .*display/i);
  assert.match(result.stderr, /respondo/);
});

test('the launcher prints its usage for --help and refuses unknown options, starting nothing', () => {
  // With a display: were anything started, the window would keep the process alive.
  const launch = (args) => spawnSync(process.execPath, [path.join(sourceDir, 'bin', 'respondesk.js'), ...args], {
    cwd: tempDir('launcher-args'),
    env: { ...process.env, RESPONDESK_MODULE: modulePath, DISPLAY: display },
    encoding: 'utf8',
    timeout: 30000,
  });
  for (const args of [['--help'], ['-h'], ['-c', 'my.toml', '--help']]) {
    const result = launch(args);
    assert.equal(result.status, 0, `${args.join(' ')}: ${result.stderr}`);
    assert.match(result.stdout, /^Usage: respondesk \[-c FILE\] \[-p PORT\]/);
    for (const option of ['--config', '--port', '--middleware', '--init', '--watch', '--help']) {
      assert.ok(result.stdout.includes(option), `the usage names ${option}`);
    }
    assert.equal(result.stderr, '');
  }
  for (const [args, message] of [[['--bogus'], 'unknown option `--bogus`'], [['-p', '4000', 'stray'], 'unexpected argument `stray`']]) {
    const result = launch(args);
    assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
    assert.ok(result.stderr.startsWith(`respondesk: ${message}\n\nUsage: respondesk `), result.stderr);
    assert.equal(result.stdout, '');
  }
});

test('invalid engine arguments reject with the generic panic and show no window', async () => {
  const cases = [
    { args: ['-p', 'abc'], stderr: /env arg `port` is abc - specified but not number/ },
    { args: ['-c', 'missing.toml'], stderr: /config file was specified but didn't exist: missing\.toml/ },
  ];
  for (const c of cases) {
    const run = launchConsole({ args: c.args, env: { DISPLAY: display }, cwd: tempDir('badargs') });
    const rejected = await run.event('rejected');
    assert.equal(rejected.code, 'GenericFailure');
    assert.equal(rejected.message, 'Panic in async function');
    await waitFor(() => c.stderr.test(run.stderr), `${c.stderr}`);
    assert.deepEqual(windowsOf(display, run.child.pid), []);
    run.child.kill();
  }
});
