// The console window driven as a user would: under Xvfb, with the real engine, a real curl and
// the X tools. Leaves one screenshot per page in the screenshot folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import {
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
  windowGeometry,
  windowName,
  windowsOf,
} from './harness.mjs';

// Window coordinates of the controls (the window is 630 x 440; pages start 30 below the top).
const serverTab = [40, 15];
const commandField = [315, 45];
const runButton = [315, 75];
// The Export buttons: in the tool bar above the Server log, and above the Client entries.
const exportButton = [596, 45];
const clientExportButton = [596, 109];
const searchField = [156, 45];
// The start-error window's buttons.
const editButton = [385, 378];
const retryButton = [485, 378];

let display;
before(async () => {
  display = await startXvfb();
});
after(stopAll);

// Two CPUs, as on the smallest machines: the UI thread holds one worker of the run time.
const twoCores =
  os.availableParallelism() >= 2 && spawnSync('taskset', ['-c', '0,1', 'true']).status === 0
    ? ['taskset', '-c', '0,1']
    : [];

function writeConfig(dir, port) {
  fs.writeFileSync(
    path.join(dir, 'my.toml'),
    [
      '[listener]',
      'ip_address = "127.0.0.1"',
      `port = ${port + 1}`,
      '',
      '[url.raw_paths]',
      '"/" = { code = 200, text = "{\\"hello\\":\\"world\\"}" }',
      '"/teapot" = { code = 418 }',
      '',
    ].join('\n'),
  );
}

async function mainWindow(run) {
  return waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
}

// Exports a page through its Export button (the dialog is bypassed by RESPONDESK_EXPORT_DIR)
// until the file shows `expected`.
async function exported(id, file, expected) {
  const button = path.basename(file) === 'respondesk-client.log' ? clientExportButton : exportButton;
  return waitFor(() => {
    click(display, id, ...button);
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    return expected.test(text) ? text : null;
  }, `${path.basename(file)} matching ${expected}`);
}

// Counts the pixels of a window that are close to a colour.
function pixelsNear(id, [r, g, b]) {
  const { width, height, pixel } = capture(display, id);
  let count = 0;
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const [R, G, B] = pixel(x, y);
      if (Math.abs(R - r) < 40 && Math.abs(G - g) < 40 && Math.abs(B - b) < 40) ++count;
    }
  }
  return count;
}

test('the window serves, logs in colour, runs commands and exports them', async () => {
  const dir = tempDir('window');
  const port = await freePort();
  writeConfig(dir, port);
  const exports = path.join(dir, 'exports');
  fs.mkdirSync(exports);
  const run = launchConsole({
    args: ['-c', 'my.toml', '-p', String(port)],
    cwd: dir,
    // Standard output is a pipe: the window colours the log all the same.
    env: { DISPLAY: display, CLICOLOR_FORCE: undefined, RESPONDESK_EXPORT_DIR: exports },
    runArgs: [42, 'ignored'],
    wrap: twoCores,
  });

  // The call returns a pending Promise before anything is on screen.
  const returned = await run.event('returned');
  assert.deepEqual(returned, { event: 'returned', isPromise: true, settled: false });

  // When the window shows, the listener is already bound (on the port option's port).
  const id = await waitFor(async () => {
    const [found] = windowsOf(display, run.child.pid);
    if (!found) return null;
    assert.ok(await canConnect(port), 'the listener is bound when the window shows');
    return found;
  }, 'the window');
  // The title names the file and the port; the status bar is below the pages.
  assert.equal(windowName(display, id), `my.toml - port ${port} - Respondesk`);
  const geometry = windowGeometry(display, id);
  assert.equal(geometry.width, 630);
  assert.equal(geometry.height, 464);

  assert.match(curl('-i', `http://127.0.0.1:${port}/`), /^HTTP\/1\.1 200 OK\r\n[^]*\{"hello":"world"\}$/);
  assert.match(curl('-i', `http://127.0.0.1:${port}/teapot`), /^HTTP\/1\.1 418/);

  // Server page: the log, coloured on screen, plain in the export.
  const serverLog = await exported(id, path.join(exports, 'respondesk-server.log'), /<- \/teapot/);
  assert.match(serverLog, new RegExp(`Listening on http://127\\.0\\.0\\.1:${port} \\.\\.\\.`));
  assert.doesNotMatch(serverLog, /\x1b|\[\d+m/);
  await sleep(300);
  assert.ok(pixelsNear(id, [0x00, 0xd0, 0xd0]) > 20, 'the cyan URL of the greeting');
  assert.ok(pixelsNear(id, [0xd0, 0xd0, 0x00]) > 20, 'the yellow request paths');
  screenshot(display, id, path.join(screenshotDir, 'server.png'));

  // Requests page: a row per answer, the status coloured by its class (200 green, 418 orange).
  key(display, id, 'ctrl+2');
  await waitFor(
    () => pixelsNear(id, [0, 130, 0]) > 10 && pixelsNear(id, [200, 110, 0]) > 10,
    'the coloured statuses of the two requests',
  );
  click(display, id, 300, 97);
  await sleep(300);
  screenshot(display, id, path.join(screenshotDir, 'requests.png'));

  // Ctrl+F (from another page) goes to the search field, which highlights the newest match,
  // counts them and carries the focus mark.
  key(display, id, 'ctrl+2');
  key(display, id, 'ctrl+f');
  type(display, id, 'teapot');
  await sleep(300);
  const image = capture(display, id);
  let marked = 0;
  for (let x = 0; x < 320; ++x) {
    const [r, g, b] = image.pixel(x, 33);
    if (Math.abs(r - 40) < 20 && Math.abs(g - 90) < 20 && Math.abs(b - 170) < 20) ++marked;
  }
  assert.ok(marked > 250, `the focus mark along the search field (${marked} pixels)`);
  screenshot(display, id, path.join(screenshotDir, 'search.png'));
  click(display, id, ...searchField);
  key(display, id, 'ctrl+a', 'BackSpace');

  // Client page: the default command curls our own engine (on two CPUs, too); Enter in the
  // field runs it.
  key(display, id, 'ctrl+3');
  click(display, id, ...commandField);
  key(display, id, 'Return');
  const clientFile = path.join(exports, 'respondesk-client.log');
  const first = await exported(id, clientFile, /== exit status 0: [^\n]*\n\n\n$/);
  assert.match(
    first,
    new RegExp(
      `^  \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\\]  started\\n-{25}\\n` +
        `\\$ curl -sS -i http://localhost:${port}/\\n\\nHTTP/1\\.1 200 OK\\n[^]*\\{"hello":"world"\\}\\n` +
        `== exit status 0: \\$ curl -sS -i http://localhost:${port}/\\n\\n\\n$`,
    ),
  );
  assert.doesNotMatch(first, /\r/);
  screenshot(display, id, path.join(screenshotDir, 'client.png'));

  // A failing command: its standard error shows (in red) as what it wrote, and the foot says
  // how it ended.
  click(display, id, ...commandField);
  key(display, id, 'ctrl+a');
  type(display, id, 'echo out; echo boom >&2; exit 1');
  click(display, id, ...runButton);
  const failed = await exported(id, clientFile, /== exit status 1: [^\n]*\n\n\n$/);
  assert.match(failed, /\$ echo out; echo boom >&2; exit 1\n\nout\nboom\n\n== exit status 1: \$ echo out; echo boom >&2; exit 1\n\n\n$/);
  assert.doesNotMatch(failed, /Failed to run command/);

  // An empty command still makes an entry.
  click(display, id, ...commandField);
  key(display, id, 'ctrl+a', 'BackSpace');
  click(display, id, ...runButton);
  const empty = await exported(id, clientFile, /== exit status 0: \$\n\n\n$/);
  assert.match(empty, /exit 1\n\n {2}\[[^\]]+\]  started\n-{25}\n\$\n\n\n== exit status 0: \$\n\n\n$/);

  // Escape does not close the window; Ctrl+Q does, which fulfils the Promise with undefined,
  // and the engine keeps answering.
  click(display, id, ...serverTab);
  key(display, id, 'Escape');
  await sleep(300);
  assert.deepEqual(windowsOf(display, run.child.pid), [id]);
  key(display, id, 'ctrl+q');
  assert.deepEqual(await run.event('fulfilled'), { event: 'fulfilled', undefinedValue: true });
  assert.deepEqual(windowsOf(display, run.child.pid), []);
  assert.match(curl('-i', `http://127.0.0.1:${port}/`), /^HTTP\/1\.1 200 OK/);
  run.child.kill();
});

test('proxied requests show their record in the Server log', async (t) => {
  const upstream = http.createServer((req, res) => {
    res.writeHead(201, { 'content-type': 'text/plain' });
    res.end('from upstream');
  });
  upstream.listen(0, '127.0.0.1');
  await once(upstream, 'listening');
  t.after(() => upstream.close());
  const dir = tempDir('proxy');
  const port = await freePort();
  fs.writeFileSync(
    path.join(dir, 'my.toml'),
    `[proxy]\nupstream = "http://127.0.0.1:${upstream.address().port}"\n`,
  );
  const exports = path.join(dir, 'exports');
  fs.mkdirSync(exports);
  const run = launchConsole({
    args: ['-c', 'my.toml', '-p', String(port)],
    cwd: dir,
    env: { DISPLAY: display, RESPONDESK_EXPORT_DIR: exports },
  });
  const id = await mainWindow(run);
  await waitFor(() => canConnect(port), 'the listener');
  // Not through curl: a synchronous child would hold up the upstream in this process.
  const answer = await new Promise((resolve, reject) => {
    http
      .get(`http://127.0.0.1:${port}/api/items?a=1`, (res) => {
        let body = '';
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      })
      .on('error', reject);
  });
  assert.deepEqual(answer, { status: 201, body: 'from upstream' });
  const log = await exported(id, path.join(exports, 'respondesk-server.log'), /\[proxy\] GET /);
  assert.match(
    log,
    new RegExp(
      `\\[I\\] <- /api/items \\(request got at [^)]*\\)\\n\\[I\\] \\[proxy\\] GET ` +
        `http://127\\.0\\.0\\.1:${upstream.address().port}/api/items\\?a=1 => 201 \\(\\d+ ms\\)\\n`,
    ),
  );
  run.child.kill();
});

test('a port already taken shows the error window instead', async () => {
  const blocker = net.createServer();
  blocker.listen(0, '127.0.0.1');
  await once(blocker, 'listening');
  const { port } = blocker.address();
  try {
    const run = launchConsole({
      args: ['-p', String(port)],
      cwd: tempDir('taken'),
      env: { DISPLAY: display },
    });
    const id = await mainWindow(run);
    const geometry = windowGeometry(display, id);
    assert.equal(geometry.width, 640);
    assert.equal(geometry.height, 400);
    assert.equal(windowName(display, id), 'Respondesk: the server could not start');
    await waitFor(() => /tcp listener failed to bind address: /.test(run.stderr), 'the message');
    await sleep(300);
    assert.ok(pixelsNear(id, [0xff, 0xff, 0x00]) > 1000, 'the yellow message box');
    screenshot(display, id, path.join(screenshotDir, 'error-window.png'));
    // Retry while the port is still taken: the window stays and says why again.
    click(display, id, ...retryButton);
    await waitFor(
      () => run.stderr.split('tcp listener failed to bind address').length > 2,
      'the second failure',
    );
    assert.deepEqual(windowsOf(display, run.child.pid), [id]);
    // Free, Retry starts the server and opens the main window in place of this one.
    blocker.close();
    await once(blocker, 'close');
    click(display, id, ...retryButton);
    const main = await waitFor(
      () => windowsOf(display, run.child.pid).find((w) => w !== id),
      'the main window',
    );
    assert.equal(windowName(display, main), `port ${port} - Respondesk`);
    assert.deepEqual(windowsOf(display, run.child.pid), [main]);
    assert.ok(await canConnect(port));
    key(display, main, 'ctrl+q');
    assert.equal((await run.event('fulfilled')).undefinedValue, true);
    run.child.kill();
  } finally {
    blocker.close();
  }
});

test('a broken configuration: Edit opens it at the error; under --watch a save starts it', async () => {
  for (const watch of [false, true]) {
    const dir = tempDir('broken');
    const port = await freePort();
    fs.writeFileSync(path.join(dir, 'my.toml'), `[listener]\nport = ${port}\n[url.raw_paths\n`);
    const run = launchConsole({
      args: ['-c', 'my.toml', ...(watch ? ['--watch'] : [])],
      cwd: dir,
      env: { DISPLAY: display },
    });
    const id = await mainWindow(run);
    assert.equal(windowName(display, id), 'Respondesk: the server could not start');
    const fixed = `[listener]\nport = ${port}\n[url.raw_paths]\n"/" = { text = "fixed" }\n`;
    let main;
    if (watch) {
      // Saved in another editor: the window starts the server by itself.
      fs.writeFileSync(path.join(dir, 'my.toml.new'), fixed);
      fs.renameSync(path.join(dir, 'my.toml.new'), path.join(dir, 'my.toml'));
      main = await waitFor(
        () => windowsOf(display, run.child.pid).find((w) => w !== id),
        'the main window',
      );
    } else {
      click(display, id, ...editButton);
      main = await waitFor(
        () => windowsOf(display, run.child.pid).find((w) => w !== id),
        'the main window',
      );
      await sleep(500);
      // On the Config page, the faulty line marked, nothing listening yet.
      assert.equal(windowName(display, main), 'my.toml - stopped - Respondesk');
      assert.ok(pixelsNear(main, [255, 238, 204]) > 10000, 'the Config page');
      assert.ok(pixelsNear(main, [255, 228, 225]) > 1000, 'the message of the fault');
      screenshot(display, main, path.join(screenshotDir, 'edit-at-error.png'));
      assert.equal(await canConnect(port), false);
      // Fixed on the page and saved with Ctrl+S: the server starts.
      click(display, main, 315, 200);
      key(display, main, 'ctrl+a');
      fixed.trimEnd().split('\n').forEach((line, i) => {
        if (i > 0) key(display, main, 'Return');
        if (line) type(display, main, line);
      });
      key(display, main, 'ctrl+s');
    }
    await waitFor(
      () => windowName(display, main) === `my.toml - port ${port} - Respondesk`,
      'the title',
    );
    assert.equal(curl(`http://127.0.0.1:${port}/`), 'fixed');
    assert.deepEqual(windowsOf(display, run.child.pid), [main]);
    key(display, main, 'ctrl+q');
    run.child.kill();
  }
});

test('the window keeps the process alive; closing it lets the process end', async () => {
  const port = await freePort();
  const run = launchConsole({
    args: ['-p', String(port)],
    cwd: tempDir('lifetime'),
    env: { DISPLAY: display, SECOND_CALL: '1' },
    keepAlive: false,
  });
  const id = await mainWindow(run);
  // The toolkit runs one console at a time: whichever call came second is turned down.
  const refused = await waitFor(
    () => run.events.find((e) => e.event === 'second-rejected' || e.event === 'rejected'),
    'the refused call',
  );
  assert.equal(refused.code, 'GenericFailure');
  assert.equal(refused.message, 'The console is already running');
  const closed = refused.event === 'rejected' ? 'second-fulfilled' : 'fulfilled';
  await sleep(1000);
  assert.equal(run.child.exitCode, null, 'still running with only the window open');
  assert.match(curl('-i', `http://127.0.0.1:${port}/`), /^HTTP\/1\.1 /);
  key(display, id, 'ctrl+q');
  await run.event(closed);
  assert.equal(await run.exited, 0);
});
