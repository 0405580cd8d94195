// Test harness for the console module: a private Xvfb, the console in a child node process,
// and the X tools that drive its window. Every process started here is stopped by stopAll().
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.RESPONDESK_SOURCE_DIR ?? path.resolve(here, '../..');
export const modulePath =
  process.env.RESPONDESK_MODULE ?? path.join(sourceDir, 'build', 'respondesk.node');
const runner = path.join(here, 'fixtures', 'run-console.cjs');

const started = new Set();
function track(child) {
  started.add(child);
  child.once('exit', () => started.delete(child));
  return child;
}

const directories = [];

export async function stopAll() {
  for (const child of [...started]) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await once(child, 'exit');
    }
  }
  for (const dir of directories.splice(0)) fs.rmSync(dir, { recursive: true, force: true });
}

export async function waitFor(check, what, limitMs = 20000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A private X server; resolves to its DISPLAY value. With `dpi`, its Xft.dpi resource says so,
// as a desktop at that scale does.
export async function startXvfb({ screen = '1024x768x24', dpi } = {}) {
  const xvfb = track(
    // A resource set on the root window lasts only while the server does not reset, which it
    // would do when its last client leaves.
    spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', ...(dpi ? ['-noreset'] : [])], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    }),
  );
  let number = '';
  xvfb.stdio[3].setEncoding('utf8');
  await waitFor(async () => {
    const chunk = xvfb.stdio[3].read();
    if (chunk) number += chunk;
    if (xvfb.exitCode !== null) throw new Error('Xvfb ended at start');
    return number.includes('\n');
  }, 'Xvfb');
  const display = `:${number.trim()}`;
  if (dpi) {
    const set = spawnSync(
      'xprop',
      ['-root', '-f', 'RESOURCE_MANAGER', '8s', '-set', 'RESOURCE_MANAGER', `Xft.dpi:\t${dpi}\n`],
      { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' },
    );
    if (set.status !== 0) throw new Error(`xprop failed: ${set.stderr}`);
  }
  return display;
}

export function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `respondesk-${name}-`));
  directories.push(dir);
  return dir;
}

export { freePort } from '../e2e/lib.mjs';

export async function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export function curl(...args) {
  const result = spawnSync('curl', ['-s', '--max-time', '10', ...args], { encoding: 'utf8' });
  return result.stdout;
}

// Root may write any file, so a test of a refused write runs the console as an ordinary user:
// the command prefix and the module and runner copied where that user may read them (a checkout
// in root's home is closed to others). Not root: nothing to change. Null when that user cannot
// run node from here.
export function asOrdinaryUser() {
  if (process.getuid() !== 0) return { wrap: [], module: modulePath, runner };
  const wrap = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
  const dir = tempDir('ordinary-user');
  fs.chmodSync(dir, 0o755);
  const copy = (file) => {
    const target = path.join(dir, path.basename(file));
    fs.copyFileSync(file, target);
    fs.chmodSync(target, 0o755);
    return target;
  };
  const module = copy(modulePath);
  const copiedRunner = copy(runner);
  const load = `require(${JSON.stringify(module)})`;
  const check = spawnSync(wrap[0], [...wrap.slice(1), process.execPath, '-e', load]);
  return check.status === 0 ? { wrap, module, runner: copiedRunner, uid: 65534 } : null;
}

// Runs `node run-console.cjs` with the engine options; `events` collects its reports.
// `user` (from asOrdinaryUser) runs it as that user.
export function launchConsole({
  args = [],
  env = {},
  cwd,
  runArgs,
  keepAlive = true,
  wrap = [],
  user,
}) {
  // What the window remembers between starts goes to a folder of the test's own, unless the
  // test names one.
  const environment = {
    ...process.env,
    RESPONDESK_MODULE: user?.module ?? modulePath,
    XDG_CONFIG_HOME: tempDir('config'),
    ...env,
  };
  delete environment.RESPONDO_WORKERS;
  if (runArgs) environment.RUN_ARGS = JSON.stringify(runArgs);
  if (keepAlive) environment.KEEP_ALIVE = '1';
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete environment[key];
  const node = [process.execPath, user?.runner ?? runner];
  const command = [...(user?.wrap ?? []), ...wrap, ...node, ...args];
  const child = track(
    spawn(command[0], command.slice(1), { cwd, env: environment, stdio: ['ignore', 'pipe', 'pipe'] }),
  );
  const run = { child, events: [], stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    run.stdout += chunk;
    for (const line of chunk.split('\n')) {
      if (line.startsWith('{')) run.events.push(JSON.parse(line));
    }
  });
  child.stderr.on('data', (chunk) => {
    run.stderr += chunk;
  });
  run.event = (name, limitMs) =>
    waitFor(() => run.events.find((e) => e.event === name), `event ${name}`, limitMs);
  run.exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return run;
}

function xdotool(display, ...args) {
  return spawnSync('xdotool', args, { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
}

// The visible top-level windows of a process.
export function windowsOf(display, pid) {
  const found = xdotool(display, 'search', '--onlyvisible', '--pid', String(pid));
  return found.stdout.split('\n').filter(Boolean);
}

export function windowGeometry(display, id) {
  const out = xdotool(display, 'getwindowgeometry', '--shell', id).stdout;
  const value = (key) => Number(new RegExp(`${key}=(\\d+)`).exec(out)?.[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

export function windowName(display, id) {
  return xdotool(display, 'getwindowname', id).stdout.replace(/\n$/, '');
}

export function click(display, id, x, y) {
  xdotool(display, 'mousemove', '--window', id, String(x), String(y), 'click', '1');
}

// Keys go to the window under the pointer's focus; without a window manager, focus it first.
export function key(display, id, ...keys) {
  xdotool(display, 'windowfocus', '--sync', id);
  xdotool(display, 'key', '--clearmodifiers', ...keys);
}

export function type(display, id, text) {
  xdotool(display, 'windowfocus', '--sync', id);
  xdotool(display, 'type', '--delay', '5', text);
}

export function screenshot(display, id, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const result = spawnSync('import', ['-window', id, file], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'utf8',
  });
  if (result.status !== 0) throw new Error(`import failed: ${result.stderr}`);
}

// Where the page screenshots go: the docs folder when asked for, else the build tree.
export const screenshotDir =
  process.env.RESPONDESK_SCREENSHOT_DIR ?? path.join(path.dirname(modulePath), 'screenshots');

// The window as pixels, from a PPM capture: { width, height, pixel(x, y) -> [r, g, b] }.
export function capture(display, id) {
  const result = spawnSync('import', ['-window', id, '-depth', '8', 'ppm:-'], {
    env: { ...process.env, DISPLAY: display },
    maxBuffer: 64 << 20,
  });
  assert.equal(result.status, 0, String(result.stderr));
  const data = result.stdout;
  // P6 header: magic, width, height, maximum, each followed by white space.
  const fields = [];
  let offset = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(data[offset]))) ++offset;
    let field = '';
    while (!/\s/.test(String.fromCharCode(data[offset]))) {
      field += String.fromCharCode(data[offset++]);
    }
    fields.push(field);
  }
  ++offset;
  const width = Number(fields[1]);
  const height = Number(fields[2]);
  const pixel = (x, y) => {
    const i = offset + (y * width + x) * 3;
    return [data[i], data[i + 1], data[i + 2]];
  };
  return { width, height, pixel };
}
