// The one table (Markdown), and the targets read from it.
const fmt = (x, d = 0) => (Number.isFinite(x) ? x.toLocaleString('en-US', { minimumFractionDigits: d, maximumFractionDigits: d }) : '—');
const ratio = (x) => (Number.isFinite(x) ? (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2)) + '×' : '—');
const mib = (kib) => (kib ? (kib / 1024).toFixed(1) : '—');

const find = (c, pred) => c?.entries.find((e) => e.result && pred(e));
const isNginx = (e) => e.server.startsWith('nginx');
const isEngine = (e) => e.server.startsWith('engine');
// The engine row the case is about: the one marked ref, else the first engine row.
const refOf = (c) => find(c, (e) => e.ref) ?? find(c, isEngine);
const baseOf = (c) => find(c, (e) => e.base);

function caseRows(c) {
  const ref = refOf(c);
  const nginx = find(c, isNginx);
  return c.entries.map((e) => {
    const r = e.result;
    if (!r) return `| ${c.title} | ${e.label} | ${e.broken ?? 'not run'} | | | | | | | | |`;
    const notes = [];
    if (r.errors) notes.push(`${r.errors} errors`);
    if (r.loader >= 0.9) notes.push('load generator near its limit');
    if (r.foreign >= 0.25) notes.push(`other programs used ${r.foreign.toFixed(1)} of the server cores`);
    if (c.proto === 'h2' && Number.isFinite(r.mean)) notes.push(`mean ${r.mean.toFixed(2)} ms`);
    const vsNginx = nginx && !isNginx(e) ? ratio(r.rps / nginx.result.rps) : '';
    const engineOver = ref && !isEngine(e) ? ratio(ref.result.rps / r.rps) : '';
    return `| ${c.title} | ${e.label} | ${fmt(r.rps)} | ${fmt(r.p50, 2)} | ${fmt(r.p99, 2)} | ${mib(r.rss)} | ${fmt(r.cpu, 1)} | ${vsNginx} | ${engineOver} | ${fmt(r.bytes)} | ${notes.join('; ')} |`;
  });
}

export function evaluateTargets(cases, startups, micro, consoleRss) {
  const byId = Object.fromEntries(cases.map((c) => [c.id, c]));
  const out = [];
  const add = (target, value, shown, ok) => out.push({ target, value, shown, status: ok === null ? 'n/a' : ok ? 'met' : 'MISSED' });
  const rps = (e) => e?.result?.rps;
  const vs = (id, pred) => {
    const c = byId[id];
    const ref = refOf(c), other = find(c, pred);
    return ref && other ? rps(ref) / rps(other) : NaN;
  };
  const check = (target, value, test) => add(target, value, ratio(value), Number.isFinite(value) ? test(value) : null);
  const bestMockoon = (id) => {
    const c = byId[id];
    const ms = c?.entries.filter((e) => e.result && e.server.startsWith('mockoon')) ?? [];
    if (!ms.length) return NaN;
    return rps(refOf(c)) / Math.max(...ms.map(rps));
  };

  check('1 KB JSON, HTTP/1.1: ≥ 0.7 × nginx', vs('json1k', isNginx), (v) => v >= 0.7);
  check('1 KB JSON, HTTP/1.1: ≥ 30 × json-server', vs('json1k', (e) => e.server === 'json-server'), (v) => v >= 30);
  check('1 KB JSON, HTTP/1.1: ≥ 30 × Mockoon CLI (its faster variant)', bestMockoon('json1k'), (v) => v >= 30);
  check('1 KB JSON, h2c: ≥ 0.7 × nginx', vs('json1k-h2', isNginx), (v) => v >= 0.7);
  check('1 KB JSON, HTTP/1.1 over TLS: ≥ 0.7 × nginx (same certificate)', vs('json1k-tls', isNginx), (v) => v >= 0.7);
  check('1 KB JSON, h2 over TLS: ≥ 0.7 × nginx (same certificate)', vs('json1k-tls-h2', isNginx), (v) => v >= 0.7);
  check('200 KB JSON, HTTP/1.1: ≥ 0.3 × nginx', vs('json200k', isNginx), (v) => v >= 0.3);
  check('200 KB JSON, HTTP/1.1: ≥ 20 × json-server', vs('json200k', (e) => e.server === 'json-server'), (v) => v >= 20);
  check('200 KB JSON, HTTP/1.1: ≥ 20 × Mockoon CLI (its faster variant)', bestMockoon('json200k'), (v) => v >= 20);
  // Collections: an item by id against the same bytes by a file rule, a list query, durable writes.
  const baseVs = (id) => {
    const c = byId[id];
    const ref = refOf(c), base = baseOf(c);
    return ref && base ? rps(ref) / rps(base) : NaN;
  };
  const jsonServerVs = (id) => vs(id, (e) => e.server.startsWith('json-server'));
  check('collection GET by id: ≥ 0.5 × the same item by a file rule', baseVs('coll-id'), (v) => v >= 0.5);
  const listRps = rps(refOf(byId['coll-list']));
  add('collection filtered, sorted, paged GET over 1,000 items: ≥ 20,000 req/s', listRps, fmt(listRps), Number.isFinite(listRps) ? listRps >= 20000 : null);
  const postRps = rps(refOf(byId['coll-post']));
  add('collection POST with [state] path: ≥ 20,000 durable writes/s', postRps, fmt(postRps), Number.isFinite(postRps) ? postRps >= 20000 : null);
  for (const [id, what] of [['coll-id', 'GET by id'], ['coll-list', 'list query'], ['coll-post', 'POST']]) {
    check(`collection ${what}: ≥ 50 × json-server`, jsonServerVs(id), (v) => v >= 50);
  }
  // Files as users write them, against nginx sending them as they are.
  for (const [id, what, h1, h2] of [['json1k-indented', '1 KB JSON, indented', 1.0, 1.0],
    ['json200k-indented', '200 KB JSON, indented, keys unsorted', 0.6, 0.8],
    ['json5-200k', '200 KB JSON5 with comments', 0.6, 0.8], ['csv200k', '200 KB CSV file', 0.6, 0.8]]) {
    check(`${what}, HTTP/1.1: ≥ ${h1.toFixed(1)} × nginx`, vs(id, isNginx), (v) => v >= h1);
    check(`${what}, h2c: ≥ ${h2.toFixed(1)} × nginx`, vs(`${id}-h2`, isNginx), (v) => v >= h2);
    const c = byId[id], ref = refOf(c), n = find(c, isNginx);
    const v = ref && n ? ref.result.p99 / n.result.p99 : NaN;
    add(`${what}, HTTP/1.1: p99 ≤ 1.5 × nginx p99`, v, Number.isFinite(v) ? `${ratio(v)} (${fmt(ref.result.p99, 2)} ms vs ${fmt(n.result.p99, 2)} ms)` : '—', Number.isFinite(v) ? v <= 1.5 : null);
  }
  // The file answer goes through json5_to_canonical (text to text); the value route is shown too.
  const direct = micro?.find((b) => b.name === 'BM_Json5ToCanonical/204800');
  const value = micro?.find((b) => b.name === 'BM_Json5ReadWrite/204800');
  add('JSON5 read + canonical write: ≥ 300 MB/s per core', direct?.mbps,
    direct ? `${fmt(direct.mbps)} MB/s (json5_to_canonical, 200 KB)${value ? `; ${fmt(value.mbps)} MB/s through a value (parse_json5 + write_canonical)` : ''}` : 'not measured',
    direct ? direct.mbps >= 300 : null);
  {
    const c = byId.json1k, ref = refOf(c), n = find(c, isNginx);
    const v = ref && n ? ref.result.p99 / n.result.p99 : NaN;
    add('p99 latency, 1 KB, c64: ≤ 2 × nginx p99', v, Number.isFinite(v) ? `${ratio(v)} (${fmt(ref.result.p99, 2)} ms vs ${fmt(n.result.p99, 2)} ms)` : '—', Number.isFinite(v) ? v <= 2 : null);
  }
  {
    const c = byId.rules, ref = refOf(c), base = baseOf(c);
    const v = ref && base && isEngine(base) ? rps(ref) / rps(base) : NaN;
    check('10,000 rules vs 10 rules: throughput within 10 %', v, (x) => x >= 0.9);
  }
  {
    const s = startups['engine-many'];
    add('10,000 rules: process start to listening ≤ 300 ms', s?.median, s ? `${fmt(s.median, 1)} ms (median of ${s.runs})` : '—', s ? s.median <= 300 : null);
  }
  {
    const s = startups['engine-github'];
    add("GitHub's REST API description (OpenAPI): process start to listening ≤ 1 s", s?.median, s ? `${fmt(s.median, 1)} ms (median of ${s.runs})` : 'not measured (npm install brings it)', s ? s.median <= 1000 : null);
  }
  {
    const c = byId['openapi-post'], ref = refOf(c), base = baseOf(c);
    check('validated 1 KB JSON POST: ≥ 0.8 × the same POST unvalidated', ref && base ? rps(ref) / rps(base) : NaN, (x) => x >= 0.8);
  }
  {
    const c = byId.dyn, ref = refOf(c), base = baseOf(c);
    check('dynamic directory of 10,000 files, exact name: ≥ 0.5 × path rule', ref && base ? rps(ref) / rps(base) : NaN, (x) => x >= 0.5);
  }
  {
    const c = byId.middleware, ref = refOf(c), base = baseOf(c);
    const v = ref && base ? rps(ref) / rps(base) : NaN;
    add('middleware of ~20 lines: ≤ 15 % slower than none', v, Number.isFinite(v) ? `${ratio(v)} (${v <= 1 ? `${fmt((1 - v) * 100, 1)} % slower` : `${fmt((v - 1) * 100, 1)} % faster`})` : '—', Number.isFinite(v) ? v >= 0.85 : null);
  }
  {
    const c = byId.template1k, ref = refOf(c), base = baseOf(c);
    check('1 KB JSON template with 5 expressions: ≥ 0.5 × the same file untemplated', ref && base ? rps(ref) / rps(base) : NaN, (x) => x >= 0.5);
  }
  {
    // The server's CPU time per answer: what one answer costs, whatever the queue of c64.
    const r = refOf(byId.template500k)?.result;
    const v = r ? (r.cpu / r.rps) * 1000 : NaN;
    add('500 KB JSON template with 10 expressions: ≤ 1 ms per answer (server CPU time)', v, Number.isFinite(v) ? `${fmt(v, 2)} ms (p50 ${fmt(r.p50, 2)} ms at c64)` : '—', Number.isFinite(v) ? v <= 1 : null);
  }
  {
    const e = refOf(byId.json1k);
    const v = e?.result?.rss;
    add('memory: headless engine ≤ 40 MiB RSS under the 1 KB load', v, v ? `${mib(v)} MiB peak` : '—', v ? v / 1024 <= 40 : null);
  }
  add('memory: window open and idle ≤ 80 MiB', consoleRss?.rss, consoleRss ? `${mib(consoleRss.rss)} MiB (peak ${mib(consoleRss.hwm)})` : 'not measured (bench/run --console)', consoleRss ? consoleRss.rss / 1024 <= 80 : null);
  return out;
}

export function renderReport({ meta, cases, startups, micro, consoleRss, targets }) {
  const c = meta.cores;
  const lines = [];
  lines.push(`Measured ${meta.date} on ${c.total} cores (${meta.cpuModel.trim()}) with \`${meta.command}\`${meta.quick ? ' (quick smoke run: figures are rough)' : ''}.`);
  lines.push('');
  lines.push(`Every server ran on cores ${c.serverList} (\`taskset\`): the engine with ${c.workers} workers (RESPONDO_WORKERS), nginx with ${c.workers} worker processes, json-server and the Mockoon CLI as the single Node.js process each starts. The load generator ran on cores ${c.loadList}: \`wrk -t${c.threads} -c64 -d${meta.duration}s --latency\` for HTTP/1.1 keep-alive, \`h2load -c16 -m10 -t${c.threads} -D ${meta.duration}\` for h2c with prior knowledge. ${meta.rounds} round(s) per case, servers alternating their order; medians shown. ${c.note ? `Note: ${c.note}. ` : ''}The load generator's CPU use is checked in every run; a note says when it came near its limit.`);
  lines.push('');
  lines.push(`Load average of the machine (1, 5, 15 min) before the run started: ${meta.loadAtStart}. Anything else running on the machine competes for the same cores and makes the figures noisier: a note says when other programs took a quarter of a server core or more during a run (from /proc/stat).`);
  lines.push('');
  lines.push(`Data: 1 KB JSON = ${meta.sizes.small} bytes, 200 KB JSON = ${meta.sizes.large} bytes (both already in canonical form, so all servers send the same bytes, except json-server, which re-indents), CSV = ${meta.sizes.csv} bytes; as users write them (the engine converts them, the others send them as they are): 1 KB indented = ${meta.sizes.smallIndented} bytes, 200 KB indented with keys unsorted = ${meta.sizes.largeIndented} bytes, JSON5 with comments = ${meta.sizes.largeJson5} bytes, large CSV = ${meta.sizes.largeCsv} bytes. Versions: ${Object.entries(meta.versions).map(([k, v]) => `${k} ${v}`).join(', ')}.`);
  lines.push('');
  lines.push('| case | server | req/s | p50 ms | p99 ms | peak RSS MiB | server CPU (cores) | × nginx | engine ÷ this | body bytes | notes |');
  lines.push('|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|');
  for (const cs of cases) lines.push(...caseRows(cs));
  lines.push('');
  lines.push('"× nginx": requests/s relative to nginx in the same case. "engine ÷ this": the engine row of the case (the dynamic directory, the middleware, 10,000 rules) divided by this row. Peak RSS: VmHWM over the measured run, summed over the process tree (nginx: master and workers). h2load prints no percentiles, so h2c rows show the mean request time in the notes.');
  lines.push('');
  lines.push('Start-up, process start to accepting connections (port polled every 2 ms):');
  lines.push('');
  lines.push('| server | median ms | min ms | max ms | runs |');
  lines.push('|---|---:|---:|---:|---:|');
  for (const [name, s] of Object.entries(startups)) lines.push(`| ${name} | ${fmt(s.median, 1)} | ${fmt(s.min, 1)} | ${fmt(s.max, 1)} | ${s.runs} |`);
  if (micro?.length) {
    lines.push('');
    lines.push('Micro-benchmarks (Google Benchmark, one core):');
    lines.push('');
    lines.push('| benchmark | time per iteration | throughput |');
    lines.push('|---|---:|---:|');
    for (const b of micro) {
      const tp = b.mbps ? `${fmt(b.mbps)} MB/s` : b.ips ? `${fmt(b.ips / 1e6, 2)} M items/s` : '';
      lines.push(`| ${b.name} | ${fmt(b.ns, 1)} ${b.unit} | ${tp} |`);
    }
  }
  lines.push('');
  lines.push('Targets:');
  lines.push('');
  lines.push('| target | measured | status |');
  lines.push('|---|---|---|');
  for (const t of targets) lines.push(`| ${t.target} | ${t.shown} | ${t.status} |`);
  return lines.join('\n');
}
