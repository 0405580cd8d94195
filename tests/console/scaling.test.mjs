// The real module on a display of 192 dots per inch (Xft.dpi): the whole window is twice as
// large, not only its text. Leaves a screenshot of every page, at that scale, in dpi192/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import {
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
  windowsOf,
} from './harness.mjs';

let display;
before(async () => {
  display = await startXvfb({ screen: '1920x1200x24', dpi: 192 });
});
after(stopAll);

test('at Xft.dpi 192 the window, its bars and its rows are twice as large', async () => {
  const dir = tempDir('dpi');
  const port = await freePort();
  fs.mkdirSync(path.join(dir, 'data'));
  fs.writeFileSync(path.join(dir, 'data', 'users.json'), '[{"id":1}]');
  fs.writeFileSync(
    path.join(dir, 'my.toml'),
    [
      '[listener]',
      `port = ${port}`,
      '',
      '[url.raw_paths]',
      '"/" = { text = "{\\"hello\\":\\"world\\"}" }',
      '"/users" = "data/users.json"',
      '"/teapot" = { code = 418 }',
      '',
    ].join('\n'),
  );
  fs.writeFileSync(path.join(dir, 'm.mws'), '// every request\n');
  const run = launchConsole({
    args: ['-c', 'my.toml', '--middleware', 'm.mws'],
    cwd: dir,
    env: { DISPLAY: display },
  });
  const id = await waitFor(() => windowsOf(display, run.child.pid)[0], 'the window');
  const geometry = windowGeometry(display, id);
  // 630 x 464 twice over, wider when the six captions need it.
  assert.ok(geometry.width >= 1260, `${geometry.width}`);
  assert.equal(geometry.height, 928);
  curl(`http://127.0.0.1:${port}/`);
  curl(`http://127.0.0.1:${port}/teapot`);
  await sleep(500);
  const out = path.join(screenshotDir, 'dpi192');
  const pages = ['server', 'requests', 'client', 'config', 'routing', 'middleware'];
  for (const [i, name] of pages.entries()) {
    key(display, id, `ctrl+${i + 1}`);
    // "run command", twice as far down as at 96 dots per inch.
    if (name === 'client') click(display, id, 630, 150);
    await sleep(name === 'client' ? 1500 : 400);
    screenshot(display, id, path.join(out, `${name}.png`));
  }
  key(display, id, 'ctrl+q');
  await run.event('fulfilled');
  run.child.kill();
});
