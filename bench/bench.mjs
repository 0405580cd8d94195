#!/usr/bin/env node
// Side-by-side load benchmark: the Respondo engine, nginx (the static-file ceiling), json-server
// and the Mockoon CLI, on the same cores, with the same data, interleaved. Prints one table.
// Usually started through ./run, which installs and builds what this needs.
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { generate, DYN_PROBE, RULES_MANY, RULES_FEW, POST_BODY, ORDER_BODY, PERSON_PROBE, PEOPLE, PEOPLE_QUERY, ruleName } from './lib/data.mjs';
import { h2load, wrk } from './lib/load.mjs';
import { allowedCpus, busySeconds, cpuSeconds, freePort, peakRss, processTree, resetPeak, run, sleep, startServer, stopAll, stopServer } from './lib/procs.mjs';
import { renderReport, evaluateTargets } from './lib/report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.dirname(here);
const require = createRequire(import.meta.url);

const USAGE = `Usage: bench/run [options]   (or: node bench/bench.mjs [options] after ./run has set up)
  --quick             a few seconds per case, one round (smoke run)
  --rounds N          rounds per case, servers alternating order each round (default 3; quick 1)
  --duration S        seconds per measured run (default 10; quick 2)
  --only LIST         comma-separated case ids (json1k,json1k-h2,json1k-tls,json1k-tls-h2,json200k,json200k-h2,template1k,template500k,
                      json1k-indented,json200k-indented,json5-200k,csv200k and their -h2 forms,
                      csv,text,middleware,post,dyn,rules,coll-id,coll-list,coll-post,templates,openapi-post,
                      micro); start-up times are always measured
  --no-peers          engine and nginx only
  --engine PATH       the respondo executable (default: build-bench/respondo)
  --micro PATH        the micro-benchmark executable (default: build-bench/bench/micro/respondo_micro)
  --console           also measure the console window, open and idle, under Xvfb
  --console-module P  the console module (default: build-bench/respondesk.node)
  --update-readme     write the table into bench/README.md
  --keep              keep the generated work directory
  --loader-cores N    cores (and threads) for the load generator (default 4): more show what a
                      server does when the loader is not its limit, as with large answers
`;

function parseOptions(argv) {
  const o = { quick: false, rounds: null, duration: null, only: null, peers: true, keep: false, updateReadme: false,
    engine: path.join(root, 'build-bench/respondo'), micro: path.join(root, 'build-bench/bench/micro/respondo_micro'),
    console: false, consoleModule: path.join(root, 'build-bench/respondesk.node'), loaderCores: 4 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => { if (i + 1 >= argv.length) throw new Error(`${a} needs a value`); return argv[++i]; };
    switch (a) {
      case '--quick': o.quick = true; break;
      case '--rounds': o.rounds = Number(next()); break;
      case '--duration': o.duration = Number(next()); break;
      case '--only': o.only = new Set(next().split(',')); break;
      case '--no-peers': o.peers = false; break;
      case '--engine': o.engine = path.resolve(next()); break;
      case '--micro': o.micro = path.resolve(next()); break;
      case '--console': o.console = true; break;
      case '--console-module': o.consoleModule = path.resolve(next()); break;
      case '--update-readme': o.updateReadme = true; break;
      case '--keep': o.keep = true; break;
      case '--loader-cores': o.loaderCores = Number(next()); break;
      case '-h': case '--help': process.stdout.write(USAGE); process.exit(0); break;
      default: throw new Error(`unknown option ${a}\n${USAGE}`);
    }
  }
  o.rounds ??= o.quick ? 1 : 3;
  o.duration ??= o.quick ? 2 : 10;
  o.warmup = o.quick ? 0.5 : 1;
  o.startups = o.quick ? 3 : 7;
  if (!(o.rounds >= 1) || !(o.duration >= 1)) throw new Error('--rounds and --duration must be at least 1');
  if (!(o.loaderCores >= 1)) throw new Error('--loader-cores must be at least 1');
  return o;
}

// Servers get up to 4 cores, the load generator up to `loaderCores` others (4); fewer on a
// smaller machine.
function planCores(loaderCores = 4) {
  const cpus = allowedCpus();
  const n = cpus.length;
  let server, load, note = '';
  if (n >= 4 + loaderCores) {
    server = cpus.slice(0, 4);
    load = cpus.slice(4, 4 + loaderCores);
  } else if (n >= 2) {
    const s = Math.floor(n / 2);
    server = cpus.slice(0, s);
    load = cpus.slice(s);
    note = `only ${n} cores: servers on ${s}, the load generator on ${n - s}`;
  } else {
    server = cpus;
    load = cpus;
    note = 'one core: servers and load generator share it, the figures are not comparable';
  }
  return { total: n, server, load, note, serverList: server.join(','), loadList: load.join(','),
    threads: Math.min(loaderCores, load.length), workers: server.length };
}

function httpProbe(port, urlPath, method, tls = false, postBody = POST_BODY) {
  return new Promise((resolve) => {
    const body = method === 'POST' ? postBody : null;
    const req = (tls ? https : http).request({ host: '127.0.0.1', port, path: urlPath, method, rejectUnauthorized: false,
      headers: body ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } : {} }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes, type: res.headers['content-type'] ?? '' }));
    });
    req.setTimeout(10000, () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve({ status: 0, bytes: 0, error: e.message }));
    req.end(body ?? undefined);
  });
}

function h2Probe(port, urlPath, tls = false) {
  return new Promise((resolve) => {
    const session = http2.connect(`${tls ? 'https' : 'http'}://127.0.0.1:${port}`, { rejectUnauthorized: false });
    const done = (r) => { session.close(); resolve(r); };
    session.on('error', (e) => done({ status: 0, bytes: 0, error: e.message }));
    const req = session.request({ ':path': urlPath });
    let status = 0, bytes = 0, type = '';
    req.on('response', (h) => { status = h[':status']; type = h['content-type'] ?? ''; });
    req.on('data', (d) => { bytes += d.length; });
    req.on('end', () => done({ status, bytes, type }));
    req.on('error', (e) => done({ status: 0, bytes: 0, error: e.message }));
    req.setTimeout(10000, () => req.close());
  });
}

const median = (xs) => {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return NaN;
  const m = Math.floor(v.length / 2);
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

async function main() {
  const opt = parseOptions(process.argv.slice(2));
  const cores = planCores(opt.loaderCores);
  const log = (...a) => console.error('[bench]', ...a);
  if (!fs.existsSync(opt.engine)) throw new Error(`no engine at ${opt.engine}: run bench/run, which builds it`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'respondo-bench-'));
  const logs = path.join(work, 'logs');
  fs.mkdirSync(logs);
  const cleanup = async () => {
    await stopAll();
    if (!opt.keep) fs.rmSync(work, { recursive: true, force: true });
  };
  for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { cleanup().finally(() => process.exit(130)); });

  const loadAtStart = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  try {
    log(`cores: ${cores.total} allowed; servers on ${cores.serverList}, load generator on ${cores.loadList}${cores.note ? ` (${cores.note})` : ''}`);
    log(`work directory ${work}`);
    let commons = null;
    if (opt.peers) commons = require('@mockoon/commons');
    const gen = await generate(work, { commons, nginxWorkers: cores.workers });

    // Ports and start commands of every server.
    const port = async () => freePort();
    const nodeBin = process.execPath;
    const jsonServerBin = opt.peers ? require.resolve('json-server/lib/cli/bin.js') : null;
    const mockoonBin = opt.peers ? path.join(path.dirname(require.resolve('@mockoon/cli/package.json')), 'bin/run.js') : null;
    const engineEnv = { RESPONDO_WORKERS: String(cores.workers), NO_COLOR: '1' };
    const defs = {};
    const engineDef = async (name, conf, extra = []) => {
      const p = await port();
      defs[name] = { name, port: p, cmd: opt.engine, args: ['-c', conf, '-p', String(p), ...extra], env: engineEnv, kind: 'engine' };
    };
    await engineDef('engine', 'engine/main.toml');
    await engineDef('engine-mw', 'engine/main.toml', ['--middleware', 'engine/choose.mws']);
    await engineDef('engine-few', 'engine/rules-few.toml');
    await engineDef('engine-many', 'engine/rules-many.toml');
    await engineDef('engine-templates', 'engine/rules-templates.toml');
    await engineDef('engine-tls', 'engine/main-tls.toml');
    await engineDef('engine-coll', 'engine/collections.toml');
    await engineDef('engine-coll-durable', 'engine/collections-durable.toml');
    await engineDef('engine-openapi', 'engine/openapi-enforce.toml');
    await engineDef('engine-openapi-off', 'engine/openapi-off.toml');
    // GitHub's REST API description (the project's dev dependency): process start to listening,
    // which the engine reaches once the description is read and indexed.
    const githubFile = path.join(path.dirname(new URL(import.meta.url).pathname), '../node_modules/@octokit/openapi/generated/api.github.com.json');
    if (fs.existsSync(githubFile)) {
      const p = await port();
      defs['engine-github'] = { name: 'engine-github', port: p, cmd: opt.engine, args: ['--openapi', githubFile, '-p', String(p)], env: engineEnv, kind: 'engine' };
    }
    const nginxDef = async (name, writer) => {
      const p = await port();
      const h2 = await port();
      const tlsport = await port();
      const conf = writer({ port: p, h2port: h2, tlsport });
      defs[name] = { name, port: p, h2port: h2, tlsport, cmd: 'nginx', args: ['-p', path.join(work, 'nginx') + '/', '-e', path.join(logs, `${name}-startup.log`), '-c', conf], kind: 'nginx' };
    };
    await nginxDef('nginx', gen.confs.nginx);
    await nginxDef('nginx-many', gen.confs.nginxMany);
    if (opt.peers) {
      const js = async (name, db) => {
        const p = await port();
        defs[name] = { name, port: p, cmd: nodeBin, args: [jsonServerBin, db, '--quiet', '--port', String(p), '--host', '127.0.0.1', '--static', '.', '--middlewares', 'json-server/middleware.js'], env: { NODE_ENV: 'production' }, kind: 'json-server' };
      };
      await js('json-server', 'json-server/db.json');
      await js('json-server-many', 'json-server/db-many.json');
      await js('json-server-people', 'json-server/people.json');
      await js('json-server-people-post', 'json-server/people-post.json');
      const mk = async (name, writer) => {
        const p = await port();
        const file = writer({ port: p });
        defs[name] = { name, port: p, cmd: nodeBin, args: [mockoonBin, 'start', '-d', file, '-p', String(p), '-l', '127.0.0.1', '-X', '--disable-admin-api'], env: { NODE_ENV: 'production' }, kind: 'mockoon' };
      };
      await mk('mockoon', gen.confs.mockoon);
      await mk('mockoon-plain', gen.confs.mockoonPlain);
      await mk('mockoon-many', gen.confs.mockoonMany);
    }

    const E = (server, urlPath, extra = {}) => ({ server, path: urlPath, label: extra.label ?? server, ...extra });
    const peersOf = (mkEntries) => mkEntries.filter((e) => defs[e.server]);
    const r5 = ruleName(Math.floor(RULES_MANY / 2));
    const allCases = [
      { id: 'json1k', title: '1 KB JSON, path rule, HTTP/1.1', proto: 'h1',
        entries: [E('engine', '/small'), E('nginx', '/data/small.json'), E('json-server', '/small'), E('mockoon', '/small', { label: 'mockoon (templating)' }), E('mockoon-plain', '/small', { label: 'mockoon (no templating)' })] },
      { id: 'json1k-h2', title: '1 KB JSON, path rule, h2c', proto: 'h2',
        entries: [E('engine', '/small'), E('nginx', '/data/small.json')] },
      // Over TLS, with the same certificate: HTTP/1.1 and h2 chosen by ALPN.
      { id: 'json1k-tls', title: '1 KB JSON, path rule, HTTP/1.1 over TLS', proto: 'h1', tls: true,
        entries: [E('engine-tls', '/small', { label: 'engine' }), E('nginx', '/data/small.json')] },
      { id: 'json1k-tls-h2', title: '1 KB JSON, path rule, h2 over TLS', proto: 'h2', tls: true,
        entries: [E('engine-tls', '/small', { label: 'engine' }), E('nginx', '/data/small.json')] },
      { id: 'json200k', title: '200 KB JSON, path rule, HTTP/1.1', proto: 'h1',
        entries: [E('engine', '/large'), E('nginx', '/data/large.json'), E('json-server', '/large'), E('mockoon', '/large', { label: 'mockoon (templating)' }), E('mockoon-plain', '/large', { label: 'mockoon (no templating)' })] },
      { id: 'json200k-h2', title: '200 KB JSON, path rule, h2c', proto: 'h2',
        entries: [E('engine', '/large'), E('nginx', '/data/large.json')] },
      // What users write: converted by the engine at a request whose bytes it has not converted
      // before, sent as they are by nginx.
      ...[
        ['json1k-indented', '1 KB JSON, indented', '/small-indented', '/data/small-indented.json'],
        ['json200k-indented', '200 KB JSON, indented, keys unsorted', '/large-indented', '/data/large-indented.json'],
        ['json5-200k', '200 KB JSON5 with comments', '/large.json5', '/data/large.json5'],
        ['csv200k', '200 KB CSV file', '/large.csv', '/data/large.csv'],
      ].flatMap(([id, title, enginePath, nginxPath]) => [
        { id, title: `${title}, HTTP/1.1`, proto: 'h1', entries: [E('engine', enginePath), E('nginx', nginxPath)] },
        { id: `${id}-h2`, title: `${title}, h2c`, proto: 'h2', entries: [E('engine', enginePath), E('nginx', nginxPath)] },
      ]),
      { id: 'csv', title: 'CSV file (the engine converts it to JSON; the others send the file)', proto: 'h1',
        entries: [E('engine', '/data.csv'), E('nginx', '/data/data.csv'), E('json-server', '/data/data.csv', { label: 'json-server (static)' }), E('mockoon', '/data.csv', { label: 'mockoon (templating)' }), E('mockoon-plain', '/data.csv', { label: 'mockoon (no templating)' })] },
      { id: 'text', title: 'text rule', proto: 'h1',
        entries: [E('engine', '/text'), E('nginx', '/text', { label: 'nginx (return)' }), E('json-server', '/text', { label: 'json-server (middleware)' }), E('mockoon', '/text', { label: 'mockoon (templating)' }), E('mockoon-plain', '/text', { label: 'mockoon (no templating)' })] },
      { id: 'middleware', title: `middleware of ${gen.middlewareLines} lines choosing the 1 KB file`, proto: 'h1',
        entries: [E('engine', '/small', { label: 'engine, path rule, no middleware', base: true }), E('engine-mw', '/small', { label: 'engine, middleware', ref: true }), E('json-server', '/mw/small', { label: 'json-server (JS middleware)' })] },
      { id: 'post', title: 'body-pattern POST (1 KB answer)', proto: 'h1', method: 'POST',
        entries: [E('engine', '/login'), E('json-server', '/login', { label: 'json-server (middleware)' }), E('mockoon', '/login', { label: 'mockoon (rules, templating)' }), E('mockoon-plain', '/login', { label: 'mockoon (rules, no templating)' })] },
      { id: 'dyn', title: `dynamic directory of 10,000 files, exact name`, proto: 'h1',
        entries: [E('engine', `/${DYN_PROBE}`, { label: 'engine, dynamic directory', ref: true }), E('engine', '/dynfile', { label: 'engine, same file by path rule', base: true }), E('nginx', `/dyn/${DYN_PROBE}`), E('json-server', `/dyn/${DYN_PROBE}`, { label: 'json-server (static)' }), E('mockoon', `/dyn/${DYN_PROBE}`, { label: 'mockoon (templated path)' }), E('mockoon-plain', `/dyn/${DYN_PROBE}`, { label: 'mockoon (templated path, no body templating)' })] },
      { id: 'rules', title: `${RULES_MANY.toLocaleString('en')} rules vs ${RULES_FEW}`, proto: 'h1',
        entries: [E('engine-few', `/${ruleName(RULES_FEW / 2)}`, { label: `engine, ${RULES_FEW} rules`, base: true }), E('engine-many', `/${r5}`, { label: `engine, ${RULES_MANY} rules`, ref: true }), E('nginx-many', `/${r5}`, { label: `nginx, ${RULES_MANY} locations` }), E('json-server-many', `/${r5}`, { label: `json-server, ${RULES_MANY} keys` }), E('mockoon-many', `/${r5}`, { label: `mockoon, ${RULES_MANY} routes` })] },
      { id: 'template1k', title: '1 KB JSON template with 5 expressions vs the same document as a file', proto: 'h1',
        entries: [E('engine', '/small', { label: 'engine, the file', base: true }), E('engine', '/small-template/42', { label: 'engine, template', ref: true })] },
      { id: 'template500k', title: '500 KB JSON template with 10 expressions', proto: 'h1',
        entries: [E('engine', '/large-template/42', { label: 'engine, template', ref: true })] },
      { id: 'openapi-post', title: `validated 1 KB JSON POST (OpenAPI request body schema)`, proto: 'h1', method: 'POST',
        script: 'wrk/post-order.lua', body: ORDER_BODY,
        entries: [E('engine-openapi-off', '/orders', { label: 'engine, validate = "off"', base: true }), E('engine-openapi', '/orders', { label: 'engine, validate = "enforce"', ref: true })] },
      { id: 'templates', title: `${RULES_MANY.toLocaleString('en')} path templates vs ${RULES_FEW} exact rules`, proto: 'h1',
        entries: [E('engine-few', `/${ruleName(RULES_FEW / 2)}`, { label: `engine, ${RULES_FEW} exact rules`, base: true }), E('engine-templates', `/${r5}/42`, { label: `engine, ${RULES_MANY} templates`, ref: true })] },
      { id: 'coll-id', title: `collection of ${PEOPLE.toLocaleString('en')} items, GET by id`, proto: 'h1',
        entries: [E('engine-coll', `/people/${PERSON_PROBE}`, { label: 'engine, collection', ref: true }), E('engine-coll', `/person${PERSON_PROBE}`, { label: 'engine, same item by file rule', base: true }), E('json-server-people', `/people/${PERSON_PROBE}`)] },
      { id: 'coll-list', title: `collection of ${PEOPLE.toLocaleString('en')} items, filtered, sorted, paged GET`, proto: 'h1',
        entries: [E('engine-coll', `/people?${PEOPLE_QUERY}`, { label: 'engine, collection' }), E('json-server-people', `/people?${PEOPLE_QUERY}`)] },
      { id: 'coll-post', title: 'collection POST, durable (SQLite file, group commit) for the engine', proto: 'h1', method: 'POST', script: 'wrk/post-person.lua',
        entries: [E('engine-coll-durable', '/people', { label: 'engine, [state] path' }), E('json-server-people-post', '/people', { label: 'json-server (rewrites db file)' })] },
    ];
    const cases = allCases.filter((c) => !opt.only || opt.only.has(c.id)).map((c) => ({ ...c, entries: peersOf(c.entries) }));
    const needed = new Set(cases.flatMap((c) => c.entries.map((e) => e.server)));
    for (const n of ['engine-few', 'engine-many', 'nginx-many', 'json-server-many', 'mockoon-many']) if (defs[n]) needed.add(n);

    // Start-up: process start to listening, measured one at a time while nothing else is loaded.
    const startOpts = (d, i) => ({ ...d, cwd: work, cores: cores.serverList, log: path.join(logs, `${d.name}${i === undefined ? '' : '-' + i}.stderr`) });
    const startups = {};
    for (const name of ['engine-few', 'engine-many', 'engine-github', 'nginx-many', 'json-server-many', 'mockoon-many']) {
      const d = defs[name];
      if (!d) continue;
      const times = [];
      const count = d.kind === 'engine' || d.kind === 'nginx' ? opt.startups : Math.min(3, opt.startups);
      for (let i = 0; i < count; i++) {
        const s = await startServer(startOpts(d, i));
        times.push(s.ms);
        await stopServer(s.child);
        await sleep(100);
      }
      startups[name] = { median: median(times), min: Math.min(...times), max: Math.max(...times), runs: times.length };
      log(`start-up ${name}: median ${startups[name].median.toFixed(1)} ms of ${times.length}`);
    }

    const procs = {};
    for (const name of needed) {
      const s = await startServer(startOpts(defs[name]));
      procs[name] = s;
      log(`started ${name} (pid ${s.pid}) on port ${defs[name].port} in ${s.ms.toFixed(1)} ms`);
    }

    // Every entry answers correctly before any load is put on it.
    for (const c of cases) {
      for (const e of c.entries) {
        const d = defs[e.server];
        const p = c.tls ? (d.tlsport ?? d.port) : c.proto === 'h2' ? (d.h2port ?? d.port) : d.port;
        e.url = `${c.tls ? 'https' : 'http'}://127.0.0.1:${p}${e.path}`;
        e.probe = c.proto === 'h2' ? await h2Probe(p, e.path, c.tls) : await httpProbe(p, e.path, c.method ?? 'GET', c.tls, c.body);
        if (!(e.probe.status >= 200 && e.probe.status < 300)) {
          e.broken = `answers ${e.probe.status}${e.probe.error ? ' ' + e.probe.error : ''}`;
          log(`WARNING ${c.id} ${e.label}: ${e.broken} for ${e.url}`);
        }
      }
    }

    const postScript = path.join(work, 'wrk/post.lua');
    const measure = async (c, e, seconds) => {
      if (c.proto === 'h2') {
        return h2load({ url: e.url, seconds, threads: cores.threads, clients: 16, streams: 10, cores: cores.loadList, warmup: opt.warmup });
      }
      return wrk({ url: e.url, seconds, threads: cores.threads, connections: 64, cores: cores.loadList, script: c.method === 'POST' ? (c.script ? path.join(work, c.script) : postScript) : null });
    };

    const total = cases.reduce((s, c) => s + c.entries.length, 0) * opt.rounds;
    let done = 0;
    for (const c of cases) {
      for (const e of c.entries) e.runs = [];
      for (let round = 0; round < opt.rounds; round++) {
        const order = round % 2 ? [...c.entries].reverse() : c.entries;
        for (const e of order) {
          done++;
          if (e.broken) continue;
          const pid = procs[e.server].pid;
          if (c.proto === 'h1') await measure(c, e, opt.warmup);  // h2load warms up by itself
          resetPeak(pid);
          const cpu0 = cpuSeconds(pid);
          const busy0 = busySeconds(cores.server);
          const r = await measure(c, e, opt.duration);
          const elapsed = r.time?.real ?? opt.duration;
          const cpu = (cpuSeconds(pid) - cpu0) / elapsed;
          // CPU time on the server cores that the server under test did not use: other programs.
          const foreign = Math.max(0, (busySeconds(cores.server) - busy0) / elapsed - cpu);
          const rss = peakRss(pid);
          const loader = r.time ? r.time.cpu / r.time.real / cores.threads : NaN;
          e.runs.push({ ...r, raw: undefined, rss, cpu, loader, foreign });
          log(`[${done}/${total}] ${c.id} ${e.label}: ${Math.round(r.rps)} req/s, p99 ${r.p99?.toFixed?.(2)} ms, peak ${(rss / 1024).toFixed(1)} MiB, server ${cpu.toFixed(1)} cores, others on its cores ${foreign.toFixed(1)}, loader ${(loader * 100).toFixed(0)} %${r.failed ? ' FAILED' : ''}`);
          if (r.failed) log(r.raw?.slice(-800));
          await sleep(200);
        }
      }
      for (const e of c.entries) {
        const rs = e.runs;
        e.result = rs.length ? {
          rps: median(rs.map((r) => r.rps)), p50: median(rs.map((r) => r.p50)), p99: median(rs.map((r) => r.p99)),
          mean: median(rs.map((r) => r.mean)), rss: Math.max(...rs.map((r) => r.rss)), cpu: median(rs.map((r) => r.cpu)),
          loader: Math.max(...rs.map((r) => r.loader)), foreign: median(rs.map((r) => r.foreign)), errors: rs.reduce((s, r) => s + r.non2xx + r.socketErrors, 0),
          requests: rs.reduce((s, r) => s + r.requests, 0), bytes: e.probe.bytes,
        } : null;
      }
    }

    // Micro-benchmarks: JSON5 read + canonical write throughput on one server core.
    let micro = null;
    if (fs.existsSync(opt.micro) && (!opt.only || opt.only.has('micro'))) {
      const args = ['-c', String(cores.server[0]), opt.micro, '--benchmark_format=json', `--benchmark_min_time=${opt.quick ? 0.1 : 0.5}`];
      const r = await run('taskset', args, { timeoutMs: 300000 });
      try {
        micro = JSON.parse(r.stdout).benchmarks.map((b) => ({ name: b.name, ns: b.real_time, unit: b.time_unit, mbps: b.bytes_per_second ? b.bytes_per_second / 1e6 : null, ips: b.items_per_second ?? null }));
      } catch {
        log(`micro-benchmarks gave no JSON: ${r.stderr.slice(-500)}`);
      }
    } else if (!opt.only) {
      log(`no micro-benchmarks at ${opt.micro}`);
    }

    // The console window, open and idle, under Xvfb.
    let consoleRss = null;
    if (opt.console) {
      if (fs.existsSync(opt.consoleModule)) consoleRss = await measureConsole(opt.consoleModule, work, log);
      else log(`no console module at ${opt.consoleModule}: the window check is skipped`);
    }

    const meta = {
      date: new Date().toISOString().slice(0, 10), cores, duration: opt.duration, rounds: opt.rounds, quick: opt.quick,
      command: ['bench/run', ...process.argv.slice(2)].join(' '), sizes: gen.sizes,
      versions: await versions(opt, jsonServerBin, mockoonBin), cpuModel: os.cpus()[0]?.model ?? '',
      loadAtStart,
    };
    const targets = evaluateTargets(cases, startups, micro, consoleRss);
    const report = renderReport({ meta, cases, startups, micro, consoleRss, targets });
    process.stdout.write(report + '\n');
    const resultsDir = path.join(here, 'results');
    fs.mkdirSync(resultsDir, { recursive: true });
    fs.writeFileSync(path.join(resultsDir, 'latest.md'), report + '\n');
    fs.writeFileSync(path.join(resultsDir, 'latest.json'), JSON.stringify({ meta, cases, startups, micro, consoleRss, targets }, null, 1));
    if (opt.updateReadme) updateReadme(report);
  } finally {
    await cleanup();
  }
}

async function versions(opt, jsonServerBin, mockoonBin) {
  const v = {};
  const first = (s) => s.split('\n').find((l) => l.trim()) ?? '';
  v.nginx = first((await run('nginx', ['-v'], { timeoutMs: 10000 })).stderr).replace('nginx version: ', '');
  v.wrk = first((await run('wrk', ['-v'], { timeoutMs: 10000 })).stdout).split(' [')[0];
  v.h2load = first((await run('h2load', ['--version'], { timeoutMs: 10000 })).stdout);
  v.node = process.version;
  if (jsonServerBin) v['json-server'] = require('json-server/package.json').version;
  if (mockoonBin) v['@mockoon/cli'] = require('@mockoon/cli/package.json').version;
  return v;
}

// The console window with the engine in it, open and idle: VmRSS of its node process after a
// few seconds under Xvfb.
async function measureConsole(modulePath, work, log) {
  const dir = path.join(work, 'console');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'respondo.toml'), '[url.paths]\n"small" = "data/small.json"\n"large" = "data/large.json"\n');
  fs.cpSync(path.join(work, 'data'), path.join(dir, 'data'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'idle.js'), `require(${JSON.stringify(modulePath)}).napiRun().then(() => process.exit(0), (e) => { console.error(e.message); process.exit(1); });\n`);
  const p = await freePort();
  const s = await startServer({ name: 'console', cmd: 'xvfb-run', args: ['-a', process.execPath, 'idle.js', '-c', 'respondo.toml', '-p', String(p)], cwd: dir, port: p, log: path.join(work, 'logs/console.stderr'), timeoutMs: 30000 }).catch((e) => { log(`console: ${e.message}`); return null; });
  if (!s) return null;
  await sleep(3000);
  let rss = null;
  for (const pid of processTree(s.pid)) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (cmdline[0] === process.execPath && cmdline[1] === 'idle.js') {
        const st = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
        rss = { rss: Number(st.match(/^VmRSS:\s+(\d+)/m)[1]), hwm: Number(st.match(/^VmHWM:\s+(\d+)/m)[1]) };
      }
    } catch { /* gone */ }
  }
  await stopServer(s.child);
  return rss;
}

function updateReadme(report) {
  const file = path.join(here, 'README.md');
  const text = fs.readFileSync(file, 'utf8');
  const start = '<!-- results:start -->', end = '<!-- results:end -->';
  const a = text.indexOf(start), b = text.indexOf(end);
  if (a < 0 || b < a) throw new Error('bench/README.md has no results markers');
  fs.writeFileSync(file, text.slice(0, a + start.length) + '\n' + report + '\n' + text.slice(b));
}

main().catch(async (e) => {
  console.error(e.stack ?? String(e));
  await stopAll();
  process.exit(1);
});
