// The Config, Routing and Middleware pages of the real module, driven under Xvfb: which pages
// exist and in what order, opening a data file, saving the configuration and the restarts that
// follow, and the middleware page's placeholder button. Leaves a screenshot per page.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import {
  asOrdinaryUser,
  canConnect,
  capture,
  click,
  curl,
  freePort,
  key,
  launchConsole,
  screenshot,
  screenshotDir,
  startXvfb,
  stopAll,
  tempDir,
  type,
  waitFor,
  windowName,
  windowsOf,
} from './harness.mjs';

// Window coordinates (630 x 440; pages start 30 below the top).
// The Export buttons: in the tool bar above the Server log, and above the Client entries.
const exportButton = [596, 45];
const clientExportButton = [596, 109];
const runButton = [315, 75];
const editorArea = [315, 200];
const saveButton = [155, 425];

let display;
before(async () => {
  display = await startXvfb();
});
after(stopAll);

const near = ([r, g, b], [R, G, B]) =>
  Math.abs(r - R) < 30 && Math.abs(g - G) < 30 && Math.abs(b - B) < 30;

// The tab captions' horizontal extents, from the strip above the pages.
function tabs(id) {
  const image = capture(display, id);
  const found = [];
  let start = null;
  for (let x = 0; x < image.width; ++x) {
    const white = near(image.pixel(x, 5), [255, 255, 255]);
    if (!white && start === null) start = x;
    if (white && start !== null) {
      found.push([start, x - 1]);
      start = null;
    }
  }
  if (start !== null) found.push([start, image.width - 1]);
  return found.filter(([a, b]) => b - a > 20);
}

// What the shown page is, from its dominant colours.
function pageKind(id) {
  const image = capture(display, id);
  const counts = { black: 0, darkBlue: 0, cream: 0, white: 0, paleBlue: 0 };
  let total = 0;
  for (let y = 31; y < image.height; y += 3) {
    for (let x = 0; x < image.width; x += 3) {
      const p = image.pixel(x, y);
      ++total;
      if (near(p, [0, 0, 0])) ++counts.black;
      else if (near(p, [0, 0, 128])) ++counts.darkBlue;
      else if (near(p, [255, 238, 204])) ++counts.cream;
      else if (near(p, [255, 255, 255])) ++counts.white;
      else if (near(p, [225, 235, 250])) ++counts.paleBlue;
    }
  }
  if (counts.black > total / 2) return 'server';
  if (counts.darkBlue > total / 2) return 'client';
  if (counts.cream > total / 3) return 'editor';
  if (counts.paleBlue > total / 5) return 'requests';
  if (counts.white > total / 5) return 'routing';
  return 'unknown';
}

// Clicks every caption in turn and names the pages behind them, giving each one the time to
// show the page `expected` has in its place.
async function pagesOf(id, expected) {
  await waitFor(() => pageKind(id) === 'server', 'the window opening on the Server page');
  const kinds = [];
  for (const [index, [a, b]] of tabs(id).entries()) {
    click(display, id, Math.round((a + b) / 2), 15);
    try {
      const shown = () => pageKind(id) === expected[index] && expected[index];
      kinds.push(await waitFor(shown, `page ${index}`, 3000));
    } catch {
      kinds.push(pageKind(id));
    }
  }
  await showPage(id, 0);
  return kinds;
}

function resizeWindow(id, width, height) {
  spawnSync('xdotool', ['windowsize', '--sync', id, String(width), String(height)], {
    env: { ...process.env, DISPLAY: display },
  });
}

// Pixels of the terminal's or the status field's red within [x0, y0, x1, y1).
function redPixels(id, [x0, y0, x1, y1]) {
  const image = capture(display, id);
  let count = 0;
  for (let y = y0; y < y1; ++y) {
    for (let x = x0; x < x1; ++x) {
      const [r, g, b] = image.pixel(x, y);
      if (r > 180 && g < 60 && b < 60) ++count;
    }
  }
  return count;
}

// The pages of a window with a config path, and a middleware path for the last one.
const configPages = ['server', 'requests', 'client', 'editor', 'routing', 'editor'];

async function showPage(id, index) {
  const [a, b] = tabs(id)[index];
  click(display, id, Math.round((a + b) / 2), 15);
  await waitFor(() => pageKind(id) === configPages[index], `page ${index}`);
}

const configText = (port, rules = '"/" = { text = "up" }') =>
  `[listener]\nip_address = "127.0.0.1"\nport = ${port}\n\n[url.raw_paths]\n${rules}\n`;

function writeConfig(dir, port, rules) {
  fs.writeFileSync(path.join(dir, 'my.toml'), configText(port, rules));
}

function fakeOpener(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const log = path.join(dir, 'opened');
  fs.writeFileSync(
    path.join(bin, 'xdg-open'),
    `#!/bin/sh\n{ echo "$#"; for a in "$@"; do printf '%s\\n' "$a"; done; } >> '${log}'\n`,
    { mode: 0o755 },
  );
  return { env: { PATH: `${bin}:${process.env.PATH}` }, log };
}

// The engine's greetings so far, from an export of the Server page.
async function greetings(id, exports) {
  const file = path.join(exports, 'respondesk-server.log');
  fs.rmSync(file, { force: true });
  await showPage(id, 0);
  return waitFor(() => {
    click(display, id, ...exportButton);
    if (!fs.existsSync(file)) return null;
    return fs.readFileSync(file, 'utf8').split('Greetings from Respondo !!').length - 1 || null;
  }, 'the server log export');
}

async function greetedTimes(id, exports, count) {
  return waitFor(async () => (await greetings(id, exports)) === count, `${count} greetings`);
}

// Replaces the Config page's text with `text` and presses "Save and Restart" (or Ctrl+S).
async function saveConfig(id, text, { withKeys = false } = {}) {
  await showPage(id, 3);
  if (text !== undefined) {
    click(display, id, ...editorArea);
    key(display, id, 'ctrl+a');
    // xdotool types a line break as Linefeed, which the editor ignores: Return instead.
    text.split('\n').forEach((line, i) => {
      if (i > 0) key(display, id, 'Return');
      if (line) type(display, id, line);
    });
    await sleep(200);
  }
  if (withKeys) key(display, id, 'ctrl+s');
  else click(display, id, ...saveButton);
}

test('with config and middleware paths: Server, Client, Config, Routing, Middleware', async () => {
  const dir = tempDir('pages');
  const port = await freePort();
  const src = `it's a; b $(touch injected).json`;
  fs.mkdirSync(path.join(dir, 'data'));
  fs.writeFileSync(path.join(dir, 'data', src), '{"a":1}');
  fs.writeFileSync(path.join(dir, 'data', 'users.json'), '[]');
  writeConfig(
    dir,
    port,
    [
      '"/b" = { code = 418 }',
      `"/a" = { src = "data/${src}" }`,
      '"/a/c" = { code = 201, text = "{\\"made\\":true}" }',
      '"/users" = "data/users.json"',
    ].join('\n'),
  );
  const script = '// every request\nlet chosen = "data/a.json";\n';
  fs.writeFileSync(path.join(dir, 'm.mws'), script);
  const opener = fakeOpener(dir);
  const run = launchConsole({
    args: ['-c', 'my.toml', '--middleware', 'm.mws'],
    cwd: dir,
    env: { DISPLAY: display, ...opener.env },
  });
  const id = await waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
  assert.deepEqual(await pagesOf(id, configPages), configPages);
  // Wide enough at first for its six captions.
  const firstWidth = capture(display, id).width;
  assert.ok(firstWidth >= 630, `${firstWidth}`);

  // The window asks for a minimum size at which all six captions stay apart and readable.
  const hints = spawnSync('xprop', ['-id', id, 'WM_NORMAL_HINTS'], {
    encoding: 'utf8',
    env: { ...process.env, DISPLAY: display },
  }).stdout;
  const minimum = /minimum size: (\d+) by (\d+)/.exec(hints);
  assert.ok(minimum, hints);
  const [minWidth, minHeight] = [Number(minimum[1]), Number(minimum[2])];
  assert.ok(minWidth > 320 && minHeight >= 240, hints);
  resizeWindow(id, minWidth, minHeight);
  await waitFor(() => capture(display, id).width === minWidth, 'the smaller window');
  const captions = await waitFor(() => {
    const found = tabs(id);
    return found.length === 6 && found;
  }, 'six captions');
  assert.ok(captions.at(-1)[1] < minWidth, `captions ${JSON.stringify(captions)} in ${minWidth}`);
  resizeWindow(id, firstWidth, 464);
  await waitFor(() => capture(display, id).width === firstWidth, 'the window at its size again');

  await showPage(id, 3);
  screenshot(display, id, path.join(screenshotDir, 'config.png'));

  // Routing: a table with rows /a, /a/c, /b, /users, 28 pixels high below the column titles;
  // the first one's Open button opens its file, exactly.
  await showPage(id, 4);
  screenshot(display, id, path.join(screenshotDir, 'routing.png'));
  // Open is the rightmost cell of a row.
  const openX = firstWidth - 29;
  click(display, id, openX, 74);
  const opened = await waitFor(
    () => fs.existsSync(opener.log) && fs.readFileSync(opener.log, 'utf8'),
    'the opener',
  );
  assert.equal(opened, `1\ndata/${src}\n`);
  assert.equal(fs.existsSync(path.join(dir, 'injected')), false);
  // The other rows have no button.
  click(display, id, openX, 104);
  click(display, id, openX, 134);

  // Middleware: read-only; the button names the file once per press and writes nothing.
  await showPage(id, 5);
  screenshot(display, id, path.join(screenshotDir, 'middleware.png'));
  click(display, id, ...editorArea);
  type(display, id, 'edited ');
  click(display, id, ...saveButton);
  click(display, id, ...saveButton);
  const named = () => run.stdout.split('\n').filter((line) => line === 'm.mws').length;
  await waitFor(() => named() === 2, 'the path printed twice');
  assert.equal(fs.readFileSync(path.join(dir, 'm.mws'), 'utf8'), script);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['bin', 'data', 'm.mws', 'my.toml', 'opened']);
  assert.equal(fs.readFileSync(opener.log, 'utf8'), opened, 'nothing else was opened');

  key(display, id, 'ctrl+q');
  await run.event('fulfilled');
  run.child.kill();
});

test('without a config path there is no Config or Routing page', async () => {
  const cases = [
    { args: ['--middleware', 'm.mws'], pages: ['server', 'requests', 'client', 'editor'] },
    { args: [], pages: ['server', 'requests', 'client'] },
  ];
  for (const c of cases) {
    const dir = tempDir('noconfig');
    fs.writeFileSync(path.join(dir, 'm.mws'), '// nothing\n');
    const port = await freePort();
    const run = launchConsole({
      args: [...c.args, '-p', String(port)],
      cwd: dir,
      env: { DISPLAY: display },
    });
    const id = await waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
    assert.deepEqual(await pagesOf(id, c.pages), c.pages, c.args.join(' '));
    key(display, id, 'ctrl+q');
    await run.event('fulfilled');
    run.child.kill();
  }
});

test('Save and Restart: the same file, a new port, a broken file and a fixed one', async () => {
  const dir = tempDir('restart');
  const exports = tempDir('restart-exports');
  const [first, second] = [await freePort(), await freePort()];
  writeConfig(dir, first);
  const original = fs.readFileSync(path.join(dir, 'my.toml'), 'utf8');
  fs.chmodSync(path.join(dir, 'my.toml'), 0o640);
  const run = launchConsole({
    args: ['-c', 'my.toml'],
    cwd: dir,
    env: { DISPLAY: display, RESPONDESK_EXPORT_DIR: exports },
  });
  const id = await waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
  await greetedTimes(id, exports, 1);

  // Without edits: the file is written again as it was, and the engine restarts.
  const inode = fs.statSync(path.join(dir, 'my.toml')).ino;
  await saveConfig(id);
  await greetedTimes(id, exports, 2);
  assert.equal(fs.readFileSync(path.join(dir, 'my.toml'), 'utf8'), original);
  assert.notEqual(fs.statSync(path.join(dir, 'my.toml')).ino, inode);
  assert.equal(fs.statSync(path.join(dir, 'my.toml')).mode & 0o777, 0o640);
  assert.ok(await canConnect(first));

  // A new port, saved with Ctrl+S: the engine moves, the Client page's command stays as it was.
  const moved = configText(second, '"/" = { text = "moved" }');
  await saveConfig(id, moved, { withKeys: true });
  await greetedTimes(id, exports, 3);
  assert.equal(fs.readFileSync(path.join(dir, 'my.toml'), 'utf8'), moved);
  assert.ok(await canConnect(second));
  assert.equal(await canConnect(first), false);
  await showPage(id, 2);
  click(display, id, ...runButton);
  const clientFile = path.join(exports, 'respondesk-client.log');
  const entry = await waitFor(() => {
    click(display, id, ...clientExportButton);
    const text = fs.existsSync(clientFile) ? fs.readFileSync(clientFile, 'utf8') : '';
    return /-{25}\n\$ .*\n\n/.test(text) ? text : null;
  }, 'the client entry');
  assert.match(entry, new RegExp(`\\$ curl -sS -i http://localhost:${first}/\n`));

  // A file that does not load is neither written nor restarted with: the engine keeps
  // answering on its port, the page says why in full (above the buttons) and in a red status
  // field, and the title shows the edits unsaved.
  await saveConfig(id, '[listener\n');
  await waitFor(() => redPixels(id, [320, 410, 630, 440]) > 1000, 'the red status field');
  assert.equal(fs.readFileSync(path.join(dir, 'my.toml'), 'utf8'), moved);
  assert.equal(curl(`http://127.0.0.1:${second}/`), 'moved');
  assert.equal(windowName(display, id), `* my.toml - port ${second} - Respondesk`);
  assert.doesNotMatch(run.stderr, /my\.toml: .*toml/i);
  screenshot(display, id, path.join(screenshotDir, 'failed-save.png'));

  // A file that loads but whose port is taken: that restart fails and says why, in red on the
  // Config page and as an ERROR line on the Server page.
  const third = await freePort();
  const blocker = net.createServer().listen(third, '127.0.0.1');
  await once(blocker, 'listening');
  await saveConfig(id, configText(third, '"/" = { text = "blocked" }'));
  await waitFor(() => /bind/.test(run.stderr), 'the engine failing to bind');
  assert.equal(await canConnect(second), false);
  assert.deepEqual(windowsOf(display, run.child.pid), [id]);
  await waitFor(() => redPixels(id, [320, 410, 630, 440]) > 1000, 'the red status field');
  screenshot(display, id, path.join(screenshotDir, 'failed-restart.png'));
  const reason = run.stderr.split('\n').find((line) => /bind/.test(line));
  const file = path.join(exports, 'respondesk-server.log');
  await showPage(id, 0);
  await waitFor(() => {
    click(display, id, ...exportButton);
    return fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(`[E] ${reason}`);
  }, 'the ERROR line on the Server page');
  assert.ok(redPixels(id, [0, 30, 630, 440]) > 20, 'the ERROR line is red');
  blocker.close();
  const errorsBefore = run.stderr.length;

  // Fixed and saved twice in quick succession: two restarts, one engine in the end.
  const fixed = configText(first, '"/" = { text = "fixed" }');
  await saveConfig(id, fixed);
  click(display, id, ...saveButton);
  await greetedTimes(id, exports, 5);
  assert.ok(await canConnect(first));
  const answer = spawnSync('curl', ['-s', '--max-time', '10', `http://127.0.0.1:${first}/`], {
    encoding: 'utf8',
  });
  assert.equal(answer.stdout, 'fixed');
  assert.doesNotMatch(run.stderr.slice(errorsBefore), /bind/);

  key(display, id, 'ctrl+q');
  await run.event('fulfilled');
  run.child.kill();
});

test('a read-only file is not saved and restarts nothing', async (t) => {
  const user = asOrdinaryUser();
  if (!user) {
    t.skip('root may write any file, and the ordinary user 65534 cannot run node here');
    return;
  }
  const dir = tempDir('readonly');
  const exports = tempDir('readonly-exports');
  fs.chmodSync(dir, 0o777);
  fs.chmodSync(exports, 0o777);
  const port = await freePort();
  writeConfig(dir, port);
  const file = path.join(dir, 'my.toml');
  const original = fs.readFileSync(file, 'utf8');
  if (user.uid !== undefined) fs.chownSync(file, user.uid, user.uid);
  const run = launchConsole({
    args: ['-c', 'my.toml'],
    cwd: dir,
    env: { DISPLAY: display, RESPONDESK_EXPORT_DIR: exports },
    user,
  });
  const id = await waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
  await greetedTimes(id, exports, 1);

  fs.chmodSync(file, 0o444);
  const edited = configText(port, '"/" = { code = 204 }');
  await saveConfig(id, edited);
  await waitFor(
    () => run.stderr.includes('Failed to save file: my.toml: Permission denied'),
    'the save failure',
  );
  assert.equal(fs.readFileSync(file, 'utf8'), original);
  assert.deepEqual(fs.readdirSync(dir), ['my.toml']);

  // Writable again, the next save restarts once: the failed one requested nothing.
  fs.chmodSync(file, 0o644);
  await saveConfig(id);
  await greetedTimes(id, exports, 2);
  assert.equal(fs.readFileSync(file, 'utf8'), edited);
  key(display, id, 'ctrl+q');
  await run.event('fulfilled');
  run.child.kill();
});

test('a file the page cannot hold as text rejects the Promise and shows no window', async () => {
  const dir = tempDir('unreadable');
  writeConfig(dir, await freePort());
  // The engine takes the NUL in a comment; the editor could not hold the text past it.
  fs.writeFileSync(path.join(dir, 'm.mws'), Buffer.from('// a\0b\n'));
  const run = launchConsole({
    args: ['-c', 'my.toml', '--middleware', 'm.mws'],
    cwd: dir,
    env: { DISPLAY: display },
  });
  const rejected = await run.event('rejected');
  assert.equal(rejected.code, 'GenericFailure');
  assert.equal(rejected.message, 'Panic in async function');
  await waitFor(
    () => run.stderr.includes('Failed to read content in file: m.mws: NUL byte at byte 4'),
    'the message',
  );
  assert.deepEqual(windowsOf(display, run.child.pid), []);
  run.child.kill();
});
