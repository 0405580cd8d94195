// bin/respondesk.js answers --version and --help without opening a window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import path from 'node:path';
import { modulePath, sourceDir } from './harness.mjs';

// The respondo of the same build, beside the module.
const respondo = (...args) =>
  execFileSync(path.join(path.dirname(modulePath), 'respondo'), args, { encoding: 'utf8', timeout: 10000 });

test('respondesk --version and --help need no window', () => {
  const env = { ...process.env, RESPONDESK_MODULE: modulePath, DISPLAY: '' };
  const launcher = path.join(sourceDir, 'bin', 'respondesk.js');
  const run = (option) =>
    spawnSync(process.execPath, [launcher, option], { env, encoding: 'utf8', timeout: 10000 });
  const version = run('--version');
  assert.equal(version.status, 0, version.stderr);
  assert.equal(version.stdout, respondo('--version').replace(/^respondo/, 'respondesk'));
  const help = run('--help');
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /^Usage: respondesk /);
  assert.match(help.stdout, /--version/);
});
