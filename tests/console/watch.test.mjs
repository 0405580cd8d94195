// The real module with --watch under Xvfb: files saved elsewhere reload the engine in the window
// without a restart, the status bar says so, and a broken save shows its reason there in red.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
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
  waitFor,
  windowGeometry,
  windowName,
  windowsOf,
} from './harness.mjs';

// The Export buttons: in the tool bar above the Server log, and above the Client entries.
const exportButton = [596, 45];
// The status bar's state text, left of the address.
const stateText = [4, 442, 254, 462];

let display;
before(async () => {
  display = await startXvfb();
});
after(stopAll);

function pixelsIn(id, [x0, y0, x1, y1], match) {
  const image = capture(display, id);
  let count = 0;
  for (let y = y0; y < y1; ++y) {
    for (let x = x0; x < x1; ++x) if (match(image.pixel(x, y))) ++count;
  }
  return count;
}
const green = ([r, g, b]) => g > 70 && r < 80 && b < 80;
const red = ([r, g, b]) => r > 150 && g < 80 && b < 80;

// Written beside the file and renamed over it, as editors save.
function save(file, text) {
  fs.writeFileSync(`${file}.tmp`, text);
  fs.renameSync(`${file}.tmp`, file);
}

test('saves elsewhere reload the engine in the window; a broken one shows why', async () => {
  const dir = tempDir('watch');
  const exports = tempDir('watch-exports');
  const port = await freePort();
  const config = (text) =>
    `[listener]\nip_address = "127.0.0.1"\nport = ${port}\n\n[url.raw_paths]\n"/" = { text = "${text}" }\n`;
  const file = path.join(dir, 'my.toml');
  fs.writeFileSync(file, config('up'));
  fs.writeFileSync(path.join(dir, 'one.json'), '{"n":1}');
  fs.writeFileSync(path.join(dir, 'two.json'), '{"n":2}');
  const script = (name) => `if uri_path == "/mw" { return "${name}"; }\n`;
  fs.writeFileSync(path.join(dir, 'm.mws'), script('one.json'));
  const run = launchConsole({
    args: ['-c', 'my.toml', '--middleware', 'm.mws', '--watch'],
    cwd: dir,
    env: { DISPLAY: display, RESPONDESK_EXPORT_DIR: exports },
  });
  const id = await waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
  const url = `http://127.0.0.1:${port}`;
  await waitFor(() => curl(`${url}/`) === 'up', 'the first answer');
  const listening = await waitFor(() => pixelsIn(id, stateText, green), '"Listening"');

  save(file, config('live'));
  await waitFor(() => curl(`${url}/`) === 'live', 'the reloaded rule');
  // "Listening, reloaded at hh:mm:ss" is longer than "Listening".
  await waitFor(() => pixelsIn(id, stateText, green) > listening * 2, 'the reload in the status bar');
  screenshot(display, id, path.join(screenshotDir, 'reloaded.png'));

  save(path.join(dir, 'm.mws'), script('two.json'));
  await waitFor(() => curl(`${url}/mw`) === '{"n":2}', 'the reloaded middleware');

  save(file, '[listener\n');
  await waitFor(() => pixelsIn(id, stateText, red) > 50, 'the failed reload in red');
  assert.equal(curl(`${url}/`), 'live', 'the running rules stay');
  screenshot(display, id, path.join(screenshotDir, 'reload-failed.png'));

  // The Server page has every reload and the failure's message, and a single greeting: the
  // engine never restarted.
  const log = path.join(exports, 'respondesk-server.log');
  // Export is the rightmost tool; the window is as wide as its six captions need.
  const { width } = windowGeometry(display, id);
  const text = await waitFor(() => {
    click(display, id, width - 34, exportButton[1]);
    const now = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    return now.includes('[E] my.toml: Invalid toml content') && now;
  }, 'the log export');
  assert.equal(text.split('[I] configuration reloaded: my.toml').length - 1, 1, text);
  assert.equal(text.split('[I] configuration reloaded: m.mws').length - 1, 1, text);
  assert.equal(text.split('Greetings from Respondo !!').length - 1, 1, text);
  assert.equal(run.stderr, '');

  key(display, id, 'ctrl+q');
  await run.event('fulfilled');
  run.child.kill();
});

test('a configuration that appears after the start gets its pages and the title', async () => {
  const dir = tempDir('appears');
  const port = await freePort();
  const run = launchConsole({
    args: ['--watch', '-p', String(port)],
    cwd: dir,
    env: { DISPLAY: display },
  });
  const id = await waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
  assert.equal(windowName(display, id), `port ${port} - Respondesk`);
  save(
    path.join(dir, 'respondo.toml'),
    '[url.raw_paths]\n"/" = { text = "appeared" }\n"/a" = { code = 204 }\n',
  );
  await waitFor(
    () => windowName(display, id) === `respondo.toml - port ${port} - Respondesk`,
    'the title naming the file',
  );
  assert.equal(curl(`http://127.0.0.1:${port}/`), 'appeared');
  // Its Config and Routing pages follow Server, Requests and Client.
  key(display, id, 'ctrl+5');
  await new Promise((resolve) => setTimeout(resolve, 400));
  screenshot(display, id, path.join(screenshotDir, 'appeared-routing.png'));
  key(display, id, 'ctrl+4');
  await new Promise((resolve) => setTimeout(resolve, 400));
  const cream = pixelsIn(id, [0, 60, 630, 400], ([r, g, b]) => r > 240 && g > 225 && g < 245 && b > 190 && b < 215);
  assert.ok(cream > 50000, `the Config page's editor (${cream} pixels)`);
  key(display, id, 'ctrl+q');
  run.child.kill();
});
