// --version, the version line of the start summary, and the manual page and bash completion
// that the build makes from --help.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN, start, tempDir } from './lib.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const VERSION = JSON.parse(readFileSync(path.join(ROOT, 'package.json'), 'utf8')).version;
const PATHS = '[url.raw_paths]\n"/" = { text = "{}" }\n';
const respondo = (...args) => execFileSync(BIN, args, { encoding: 'utf8', timeout: 10000 });

// The options of --help's "Options:" section, e.g. ["-c", "--config", ...].
function helpOptions() {
  const section = respondo('--help').split('\nOptions:\n')[1].split('\n\n')[0];
  return section
    .split('\n')
    .filter((line) => /^\s+-/.test(line))
    .flatMap((line) => line.trim().split(/\s{2,}/)[0].match(/--?[a-z][a-z-]*/g));
}

test('--version prints the version of package.json and, in a checkout, the commit', () => {
  const text = respondo('--version');
  const match = /^respondo (\S+)(?: \((\S+)\))?\n$/.exec(text);
  assert.ok(match, text);
  assert.equal(match[1], VERSION);
  // The build names the commit when it could ask git (a checkout copied without git has none).
  const git = spawnSync('git', ['-C', ROOT, 'rev-parse', 'HEAD']).status === 0;
  if (existsSync(path.join(ROOT, '.git')) && git) {
    assert.ok(match[2], `no commit in ${text}`);
    // A commit of this checkout (the build may be older than the latest one).
    const commit = match[2].replace(/-dirty$/, '').replace(/^.*-g/, '');
    const known = spawnSync('git', ['-C', ROOT, 'cat-file', '-e', `${commit}^{commit}`]);
    assert.equal(known.status, 0, `${commit} is no commit of ${ROOT}`);
  }
});

test('with verbose, the summary names the version after the configuration file', async (t) => {
  const version = respondo('--version').replace(/^respondo /, '').trim();
  for (const verbose of ['true', '{ body = true }']) {
    const engine = await start(t, { config: `[general]\nverbose = ${verbose}\n${PATHS}` });
    const lines = engine.stdout.split('\n');
    assert.equal(lines[0], '[config] ./respondo.toml');
    assert.equal(lines[1], `[version] ${version}`, engine.stdout);
    await engine.stop('SIGKILL');
  }
  const quiet = await start(t, { config: `[general]\nverbose = false\n${PATHS}` });
  assert.doesNotMatch(quiet.stdout, /\[version\]/);
});

test('the manual page has every option and key of --help and renders without warnings', (t) => {
  const page = respondo('--manpage');
  const help = respondo('--help');
  for (const option of helpOptions()) {
    assert.ok(page.includes(option.replaceAll('-', '\\-')), `${option} missing from the page`);
  }
  const keys = help.split('\nConfiguration file (TOML):\n')[1].match(/^ {2}\S.*?(?= {2}|$)/gm);
  assert.ok(keys.length >= 10, keys.join(','));
  for (const key of keys) {
    assert.ok(page.includes(`\\fB${key.trim().replaceAll('-', '\\-')}\\fR`), `${key} missing`);
  }
  assert.match(page, /^\.TH RESPONDO 1 /m);
  assert.ok(page.includes(`respondo ${VERSION.replaceAll('-', '\\-')}`));

  if (spawnSync('man', ['--version']).status !== 0) {
    t.diagnostic('man is not installed: the page is not rendered');
    return;
  }
  const rendered = spawnSync('man', ['--warnings', '-l', '-'], {
    input: page,
    encoding: 'utf8',
    env: { ...process.env, MANWIDTH: '80', MAN_KEEP_FORMATTING: '', MANPAGER: 'cat', PAGER: 'cat' },
  });
  assert.equal(rendered.status, 0, rendered.stderr);
  assert.equal(rendered.stderr, '');
  assert.match(rendered.stdout, /^OPTIONS$/m);
  assert.match(rendered.stdout, /^ {7}-c, --config FILE$/m);
  assert.match(rendered.stdout, /^ {7}--version$/m);
  assert.match(rendered.stdout, /^MIDDLEWARE SCRIPTS$/m);
});

test('bash completion offers the options of --help and file names after --config', async (t) => {
  const dir = await tempDir(t, { 'my.toml': '', 'other.txt': '' });
  const script = path.join(dir, 'completion.bash');
  await fs.writeFile(script, respondo('--bash-completion'));
  const complete = (...words) =>
    execFileSync(
      'bash',
      ['-c', 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _respondo; printf "%s\\n" "${COMPREPLY[@]}"', script, ...words],
      { cwd: dir, encoding: 'utf8' },
    )
      .split('\n')
      .filter(Boolean)
      .sort();
  assert.deepEqual(complete('respondo', '-'), [...helpOptions()].sort());
  assert.deepEqual(complete('respondo', '--c'), ['--config']);
  assert.deepEqual(complete('respondesk', '-p', '4000', '--config', 'm'), ['my.toml']);
  assert.deepEqual(complete('respondo', '--middleware', ''), ['completion.bash', 'my.toml', 'other.txt']);
  assert.deepEqual(complete('respondo', '-p', ''), []);
  const registered = execFileSync('bash', ['-c', 'source "$0"; complete -p respondo respondesk', script], {
    encoding: 'utf8',
  });
  assert.match(registered, /-F _respondo respondo\n.*-F _respondo respondesk\n/);
});
