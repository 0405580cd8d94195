// The soak test's work directory: configuration, middleware, two data directories with the same
// file names and different contents, a dynamic directory, and the routes with the exact answers
// each may give.
import fs from 'node:fs';
import path from 'node:path';

import { canonical, document } from '../lib/data.mjs';

export const DIRS = ['data-a', 'data-b'];
export const SWITCH = 'switch';
const DYN_FILES = 200;

// Picks files for the /mw/ paths; everything else goes on to the configured rules.
const MIDDLEWARE = `// Answers a few /mw/ paths from files of their own; every other request goes on to the rules.
if !uri_path.starts_with("/mw/") {
    return ();
}
let name = uri_path.sub_string(4, uri_path.len() - 4);
let role = if is_def_var("body") { body.user?.role ?? "guest" } else { "anonymous" };

fn file_of(name) {
    "mw/" + name + ".json"
}

switch name {
    "users" | "people" => file_of("users"),
    "profile" if role == "admin" => file_of("admin-profile"),
    "profile" => file_of("profile"),
    _ if name.starts_with("report-") => file_of("report"),
    _ => ()
}
`;

// The time-outs of the soak's engine, in seconds (header, body, send).
export const HOSTILE_TIMEOUT_S = 3;

function toml(port) {
  return `# Soak test: every kind of answer the engine has, under one configuration.
[listener]
ip_address = "127.0.0.1"
port = ${port}
# Short, so that the hostile clients are seen to be ended within the run.
timeouts = { header = ${HOSTILE_TIMEOUT_S}, body = ${HOSTILE_TIMEOUT_S}, send = ${HOSTILE_TIMEOUT_S} }
# TLS beside cleartext on the same port, for the connections dropped half-way over TLS.
tls = "self-signed"

[general]
dyn_data_dir = "dyn"

[url]
data_dir = "${DIRS[0]}"
path_prefix = "api"
data_dir_query_path = "${SWITCH}"

[url.headers]
route = { key = "X-Soak-Route", value = "slow" }

[url.paths]
"small" = "small.json"
"config" = "config.json5"
"large" = "large.json"
"report.csv" = "report.csv"
"text" = { text = '{"_src":"text","ok":true}' }
"gone" = { code = 410 }
"slow" = { src = "slow.json", wait_more = 10, headers = ["route"] }
"login" = "guest.json"
"stall" = { text = "stall", wait_more = 3000 }

[url.paths_patterns."login"."user.name"]
"=admin" = "admin.json"
"=root" = "admin.json"
`;
}

const CSV_COLUMNS = ['_src', 'id', 'name', 'note', 'score'];

// document() measures the whole text after every item it adds; for a large one, repeat the
// items of a 10 KB one instead (the same shape, in a fraction of the time).
function bigDocument(seed, bytes, extra) {
  if (bytes <= 16 * 1024) return document(seed, bytes, extra);
  const part = document(seed, 10 * 1024).items;
  const doc = { ...extra, items: [], total: 0, page: 1 };
  for (let size = 0; size < bytes;) {
    const item = { ...part[doc.items.length % part.length], id: doc.items.length + 1 };
    size += canonical(item).length + 1;
    doc.items.push(item);
  }
  doc.total = doc.items.length;
  return doc;
}

function csvField(v) {
  return /[",\n]/.test(v) ? `"${v.replaceAll('"', '""')}"` : v;
}

function csvFile(src, rows) {
  const records = [];
  for (let i = 1; i <= rows; i++) {
    records.push({ _src: src, id: String(i), name: `name ${i}`, note: i % 3 ? 'plain' : 'said "hi", left', score: (i * 7.25).toFixed(2) });
  }
  const text = [CSV_COLUMNS.join(','), ...records.map((r) => CSV_COLUMNS.map((c) => csvField(r[c])).join(','))].join('\n') + '\n';
  return { text, answer: canonical({ records }) };
}

function json5File(src) {
  const text = `// Written as a person would: comments, unquoted keys, single quotes, trailing commas.
{
  _src: '${src}',
  name: 'soak \\'test\\'',
  limits: { max: 10, ratio: 0.5, },  /* nested */
  flags: [true, false, null,],
  hex: 0x1F,
}
`;
  return { text, answer: canonical({ _src: src, name: "soak 'test'", limits: { max: 10, ratio: 0.5 }, flags: [true, false, null], hex: 31 }) };
}

// Every route, with the answers it may give: `from: 'dir'` routes answer from either data
// directory (the switch flips between them), the others always the same.
export const ROUTES = [
  { name: 'json 1 KB', path: '/api/small', file: 'small.json', weight: 6 },
  { name: 'json5', path: '/api/config', file: 'config.json5', weight: 3 },
  { name: 'json 200 KB', path: '/api/large', file: 'large.json', weight: 1 },
  { name: 'csv', path: '/api/report.csv', file: 'report.csv', weight: 3 },
  { name: 'text rule', path: '/api/text', fixed: '{"_src":"text","ok":true}', weight: 4 },
  { name: 'code rule 410', path: '/api/gone', status: 410, fixed: '', weight: 2 },
  { name: 'wait 10 ms', path: '/api/slow', file: 'slow.json', weight: 1 },
  { name: 'pattern match', method: 'POST', path: '/api/login', body: '{"id":7,"user":{"name":"admin"}}', file: 'admin.json', weight: 3 },
  { name: 'pattern fallback', method: 'POST', path: '/api/login', body: '{"user":{"name":"guest"}}', file: 'guest.json', weight: 2 },
  { name: 'middleware', path: '/mw/users', mw: 'users.json', weight: 3 },
  { name: 'middleware body', method: 'POST', path: '/mw/profile', body: '{"user":{"role":"admin"}}', mw: 'admin-profile.json', weight: 1 },
  { name: 'middleware pass 404', path: '/mw/nothing', status: 404, fixed: '', weight: 1 },
  { name: 'dyn exact', path: '/f0007.json', dyn: 'f0007.json', weight: 2 },
  { name: 'dyn exact 2', path: '/f0123.json', dyn: 'f0123.json', weight: 1 },
  { name: 'dyn case', path: '/F0042.JSON', dyn: 'f0042.json', weight: 2 },
  { name: 'dyn case 2', path: '/f0099.Json', dyn: 'f0099.json', weight: 1 },
  { name: 'dyn json->json5', path: '/cfg.json', dyn: 'cfg.json5', weight: 1 },
  { name: 'dyn subdir', path: '/sub/deep.json', dyn: 'sub/deep.json', weight: 1 },
  { name: 'dyn miss', path: '/f9999.json', status: 404, fixed: '', weight: 2 },
  { name: 'dyn miss dir', path: '/nodir/x.json', status: 404, fixed: '', weight: 1 },
  { name: 'dyn miss stem case', path: '/F0001.json5', status: 404, fixed: '', weight: 1 },
].map((r) => ({ method: 'GET', status: 200, ...r }));

// Writes everything below `work`; fills in each route's accepted answers (`accept`, a list of
// exact bodies) and writes them to expect/<n>-<k> for the wrk script.
export function writeWorkDir(work, port) {
  const w = (rel, content) => {
    const p = path.join(work, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  };
  const answers = {};  // "<dir>/<file>" -> exact answer body
  DIRS.forEach((dir, i) => {
    const tag = dir.slice(-1);
    const json = (name, seed, bytes) => {
      const text = canonical(bigDocument(seed + 10 * i, bytes, { _src: `${tag}/${name}` }));
      w(`${dir}/${name}.json`, text);
      answers[`${dir}/${name}.json`] = text;
    };
    json('small', 1, 1024);
    json('large', 2, 200 * 1024);
    json('admin', 3, 1024);
    json('guest', 4, 1024);
    json('slow', 5, 512);
    const j5 = json5File(`${tag}/config`);
    w(`${dir}/config.json5`, j5.text);
    answers[`${dir}/config.json5`] = j5.answer;
    const csv = csvFile(`${tag}/csv`, 50);
    w(`${dir}/report.csv`, csv.text);
    answers[`${dir}/report.csv`] = csv.answer;
  });
  for (const [name, seed] of [['users', 6], ['admin-profile', 7], ['profile', 8], ['report', 9]]) {
    const text = canonical(document(seed, 1024, { _src: `mw/${name}` }));
    w(`mw/${name}.json`, text);
    answers[`mw/${name}.json`] = text;
  }
  for (let i = 0; i < DYN_FILES; i++) {
    const name = `f${String(i).padStart(4, '0')}.json`;
    const text = canonical({ _src: `dyn/${name}`, n: i, tags: ['soak', String(i)] });
    w(`dyn/${name}`, text);
    answers[`dyn/${name}`] = text;
  }
  const dynJ5 = json5File('dyn/cfg');
  w('dyn/cfg.json5', dynJ5.text);
  answers['dyn/cfg.json5'] = dynJ5.answer;
  const deep = canonical({ _src: 'dyn/sub/deep', deep: true });
  w('dyn/sub/deep.json', deep);
  answers['dyn/sub/deep.json'] = deep;

  w('respondo.toml', toml(port));
  w('soak.mws', MIDDLEWARE);

  ROUTES.forEach((r, n) => {
    if (r.file) r.accept = DIRS.map((d) => answers[`${d}/${r.file}`]);
    else if (r.mw) r.accept = [answers[`mw/${r.mw}`]];
    else if (r.dyn) r.accept = [answers[`dyn/${r.dyn}`]];
    else r.accept = [r.fixed];
    r.expectFiles = r.accept.map((body, k) => {
      const rel = `expect/${n}-${k}`;
      w(rel, body);
      return path.join(work, rel);
    });
  });
  return { config: path.join(work, 'respondo.toml'), middleware: path.join(work, 'soak.mws'), middlewareLines: MIDDLEWARE.trim().split('\n').length };
}
