// Generates the shared data and every server's configuration into one work directory.
// The canonical JSON data files are written in the engine's canonical form (compact, keys in byte
// order), so every server sends the same bytes for them; the hand-written forms (indented,
// JSON5, a large CSV file) are converted by the engine and sent as they are by the others.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const DYN_FILES = 10000;
export const RULES_MANY = 10000;
export const RULES_FEW = 10;
export const DYN_PROBE = 'f05000.json';
export const TEXT_BODY = '{"message":"created","ok":true,"id":4711}';
export const POST_BODY = '{"remember":true,"user":{"id":7,"name":"admin"}}';
// The collection workloads: 1,000 people, one of them by id, a filtered, sorted, paged list.
export const PEOPLE = 1000;
export const PERSON_PROBE = 500;
export const PEOPLE_QUERY = 'active=true&score_gte=20&_sort=score,name&_order=desc,asc&_page=2&_limit=10';

// A 1 KB order for the OpenAPI case: checked against its schema, or not.
export const ORDER_BODY = JSON.stringify({
  customer: { id: 42, email: 'ann@example.com', name: 'Ann Example' },
  items: Array.from({ length: 8 }, (_, i) => ({ sku: `SKU-${1000 + i}`, quantity: i + 1, price: 9.5 + i, note: 'gift wrap, please' })),
  placed: '2026-12-21T13:47:28Z',
  comment: 'Leave at the door when nobody answers.',
});

const ORDERS_API = `openapi: 3.0.3
info: {title: Orders, version: "1"}
paths:
  /orders:
    post:
      requestBody:
        required: true
        content:
          application/json:
            schema:
              type: object
              required: [customer, items]
              additionalProperties: false
              properties:
                customer:
                  type: object
                  required: [id, email]
                  properties:
                    id: {type: integer, minimum: 1}
                    email: {type: string, format: email}
                    name: {type: string, maxLength: 100}
                items:
                  type: array
                  minItems: 1
                  items:
                    type: object
                    required: [sku, quantity, price]
                    properties:
                      sku: {type: string, pattern: "^SKU-[0-9]+$"}
                      quantity: {type: integer, minimum: 1}
                      price: {type: number, minimum: 0}
                      note: {type: string}
                placed: {type: string, format: date-time}
                comment: {type: string, maxLength: 500}
      responses:
        "201":
          description: placed
          content:
            application/json:
              example: {id: 1, status: placed}
`;

// Deterministic pseudo-random numbers, so every run serves the same bytes.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = sortKeys(v[k]);
    return out;
  }
  return v;
}

export const canonical = (v) => JSON.stringify(sortKeys(v));

const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india',
  'juliet', 'kilo', 'lima', 'mike', 'november', 'oscar', 'papa', 'quebec', 'romeo'];

function person(rand, id) {
  const w = () => WORDS[Math.floor(rand() * WORDS.length)];
  return {
    id,
    name: `${w()} ${w()}`,
    email: `${w()}.${id}@example.test`,
    active: rand() < 0.7,
    score: Math.round(rand() * 10000) / 100,
    tags: [w(), w()],
    address: { city: w(), street: `${w()} street ${Math.floor(rand() * 200)}`, zip: String(10000 + id) },
  };
}

// A document of about `bytes` bytes in the form `render` gives it (canonical by default).
export function document(seed, bytes, extra = {}, render = canonical) {
  const rand = rng(seed);
  const doc = { ...extra, items: [], total: 0, page: 1 };
  let id = 1;
  while (render(doc).length < bytes) {
    doc.items.push(person(rand, id++));
    doc.total = doc.items.length;
  }
  if (doc.items.length > 1) {
    doc.items.pop();
    doc.total = doc.items.length;
  }
  return doc;
}

// As people write JSON files by hand or paste them from an API: indented, keys in the order
// they were made (not sorted).
export const indented = (v) => JSON.stringify(v, null, 2) + '\n';

// JSON5 as written by hand: a comment per record, unquoted keys, single-quoted strings,
// trailing commas.
export function json5Text(v, depth = 0) {
  const pad = '  '.repeat(depth + 1), end = '  '.repeat(depth);
  if (Array.isArray(v)) {
    if (!v.length) return '[]';
    const items = v.map((x, i) => (x && typeof x === 'object' && !Array.isArray(x) ? `${pad}// record ${i + 1}\n` : '') + pad + json5Text(x, depth + 1) + ',');
    return `[\n${items.join('\n')}\n${end}]`;
  }
  if (v && typeof v === 'object') {
    const members = Object.entries(v).map(([k, x]) => `${pad}${/^[A-Za-z_$][\w$]*$/.test(k) ? k : JSON.stringify(k)}: ${json5Text(x, depth + 1)},`);
    return `{\n${members.join('\n')}\n${end}}`;
  }
  if (typeof v === 'string') return `'${v.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
  return JSON.stringify(v);
}

// A CSV text of at least `bytes` bytes (or `rows` rows).
function csvText(rows, bytes = 0) {
  const rand = rng(99);
  const lines = ['id,name,email,city,score,note'];
  let size = lines[0].length + 1;
  for (let i = 1; i <= rows || size < bytes; i++) {
    const p = person(rand, i);
    lines.push([i, p.name, p.email, p.address.city, p.score, `"said ""hi"", left"`].join(','));
    size += lines[lines.length - 1].length + 1;
  }
  return lines.join('\n') + '\n';
}

// About 20 lines, as a user would write it: picks the answer file by URL path and body.
const MIDDLEWARE = `// Chooses the answer file for a few URL paths; the rest go to the configured rules.
let dir = "data";
let role = if is_def_var("body") { body.user?.role ?? "guest" } else { "anonymous" };

fn file_of(dir, name) {
    if name == "" { return (); }
    dir + "/" + name + ".json"
}

let name = switch uri_path {
    "/small" => "small",
    "/large" => "large",
    "/users" | "/people" => "users",
    "/login" if role == "admin" => "admin",
    "/login" => "guest",
    _ if uri_path.starts_with("/reports/") => "report",
    _ => ""
};

file_of(dir, name)
`;

// json-server's counterpart of the middleware and the body pattern, also about 20 lines.
function jsonServerMiddleware(work) {
  return `// Answers the text rule, the middleware case and the body-pattern POST from files.
const path = require('path');
const dir = ${JSON.stringify(path.join(work, 'data'))};
const text = ${JSON.stringify(TEXT_BODY)};

module.exports = (req, res, next) => {
  if (req.path === '/text') return res.type('application/json').send(text);
  if (req.path === '/login' && req.method === 'POST') {
    const name = req.body && req.body.user && req.body.user.name;
    return res.sendFile(path.join(dir, name === 'admin' ? 'admin.json' : 'guest.json'));
  }
  if (!req.path.startsWith('/mw/')) return next();
  let file = null;
  switch (req.path) {
    case '/mw/small': file = 'small.json'; break;
    case '/mw/large': file = 'large.json'; break;
    case '/mw/users': case '/mw/people': file = 'users.json'; break;
  }
  if (!file) return next();
  res.sendFile(path.join(dir, file));
};
`;
}

function tomlString(s) {
  return JSON.stringify(s);
}

function engineMainToml() {
  return `# Shared workloads: JSON through path rules, CSV, a text rule, a body pattern, a dynamic
# directory of ${DYN_FILES} files.
[general]
dyn_data_dir = "dyn"

[url.paths]
"small" = "data/small.json"
"large" = "data/large.json"
"data.csv" = "data/data.csv"
"small-indented" = "data/small-indented.json"
"large-indented" = "data/large-indented.json"
"large.json5" = "data/large.json5"
"large.csv" = "data/large.csv"
"text" = { text = ${tomlString(TEXT_BODY)} }
"login" = "data/guest.json"
"dynfile" = "dyn/${DYN_PROBE}"
"small-template/{id}" = { src = "data/small-template.json", template = true }
"large-template/{id}" = { src = "data/large-template.json", template = true }

[url.paths_patterns.login."user.name"]
"=admin" = "data/admin.json"
"=root" = "data/admin.json"
`;
}

// The same 1,000 people as a collection (in memory, or kept in an SQLite file) and one of them
// as a file rule, for the GET-by-id comparison.
function engineCollectionsToml(durable) {
  return `# 1,000 people as a collection${durable ? ', every write committed to an SQLite file' : ''}.
${durable ? '[state]\npath = "people.sqlite3"\n\n' : ''}[url.paths]
"person${PERSON_PROBE}" = "data/person.json"

[collections]
"people" = "data/people.json"
`;
}

export function ruleName(i) {
  return `r${String(i).padStart(5, '0')}`;
}

function engineRulesToml(count) {
  const lines = [`# ${count} path rules, all answering the 1 KB JSON file.`, '[url.paths]'];
  for (let i = 0; i < count; i++) lines.push(`"${ruleName(i)}" = "data/small.json"`);
  return lines.join('\n') + '\n';
}

// Path templates, half with a capture in front, so that a request walks both kinds of branch.
function engineTemplatesToml(count) {
  const lines = [`# ${count} path templates, all answering the 1 KB JSON file.`, '[url.paths]'];
  for (let i = 0; i < count; i++) {
    lines.push(i % 2 ? `"{tenant}/${ruleName(i)}/{id}" = "data/small.json"` : `"${ruleName(i)}/{id}" = "data/small.json"`);
  }
  return lines.join('\n') + '\n';
}

function nginxConf(work, name, { port, h2port, tlsport, workers, rules }) {
  const dir = path.join(work, 'nginx');
  const tmp = path.join(dir, `tmp-${name}`);
  fs.mkdirSync(tmp, { recursive: true });
  const cors = [
    'add_header access-control-allow-origin "*" always;',
    'add_header access-control-allow-headers "*" always;',
    'add_header access-control-allow-methods "GET, POST, OPTIONS" always;',
  ].map((l) => '      ' + l).join('\n');
  const locations = [];
  if (rules) {
    for (let i = 0; i < rules; i++) {
      locations.push(`    location = /${ruleName(i)} { try_files /data/small.json =404; }`);
    }
  } else {
    locations.push(`    location = /text { default_type application/json; return 200 '${TEXT_BODY}'; }`);
  }
  const listen = [`    listen 127.0.0.1:${port};`];
  if (h2port) listen.push(`    listen 127.0.0.1:${h2port} http2;`);
  if (tlsport) {
    // The engine's certificate; HTTP/1.1 or h2 by ALPN, as on the engine's port.
    listen.push(`    listen 127.0.0.1:${tlsport} ssl http2;`,
      `    ssl_certificate ${path.join(work, 'tls/cert.pem')};`,
      `    ssl_certificate_key ${path.join(work, 'tls/key.pem')};`);
  }
  return `# nginx as the ceiling: the same files as static files.
worker_processes ${workers};
daemon off;
master_process on;
pid ${path.join(dir, name + '.pid')};
error_log ${path.join(dir, name + '-error.log')} warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  # The default of 1,000 requests per connection would cut keep-alive and h2 runs short.
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path ${tmp}/body;
  proxy_temp_path ${tmp}/proxy;
  fastcgi_temp_path ${tmp}/fastcgi;
  uwsgi_temp_path ${tmp}/uwsgi;
  scgi_temp_path ${tmp}/scgi;
  server {
${listen.join('\n')}
    root ${work};
${cors}
${locations.join('\n')}
  }
}
`;
}

function mockoonEnvironment(commons, work, { port, templating, rules }) {
  const { BuildEnvironment, BuildHTTPRoute, BuildRouteResponse, BuildHeader } = commons;
  const env = BuildEnvironment({ hasDefaultRoute: false, hasContentTypeHeader: true, hasCorsHeaders: true, port });
  env.name = rules ? `bench-${rules}-routes` : 'bench';
  const fileRoute = (endpoint, file, method = 'get') => {
    const route = BuildHTTPRoute(true, { endpoint, body: '' });
    route.method = method;
    Object.assign(route.responses[0], { bodyType: 'FILE', filePath: file, disableTemplating: !templating });
    return route;
  };
  const routes = [];
  if (rules) {
    for (let i = 0; i < rules; i++) routes.push(fileRoute(ruleName(i), path.join(work, 'data/small.json')));
  } else {
    routes.push(fileRoute('small', path.join(work, 'data/small.json')));
    routes.push(fileRoute('large', path.join(work, 'data/large.json')));
    routes.push(fileRoute('data.csv', path.join(work, 'data/data.csv')));
    const text = BuildHTTPRoute(true, { endpoint: 'text', body: TEXT_BODY });
    Object.assign(text.responses[0], { disableTemplating: !templating, headers: [BuildHeader('Content-Type', 'application/json')] });
    routes.push(text);
    const login = fileRoute('login', path.join(work, 'data/guest.json'), 'post');
    const admin = BuildRouteResponse();
    Object.assign(admin, {
      bodyType: 'FILE', filePath: path.join(work, 'data/admin.json'), disableTemplating: !templating,
      rules: [{ target: 'body', modifier: 'user.name', value: 'admin', invert: false, operator: 'equals' }],
    });
    login.responses = [admin, login.responses[0]];
    routes.push(login);
    // The dynamic directory: a templated file path (the file body itself as configured).
    routes.push(fileRoute('dyn/:name', path.join(work, "dyn/{{urlParam 'name'}}")));
  }
  env.routes = routes;
  env.rootChildren = routes.map((r) => ({ type: 'route', uuid: r.uuid }));
  return env;
}

// Writes everything into `work` (a fresh directory) and returns the file paths of interest.
// A JSON text with `count` of its string values made template expressions: every other one inside
// its string (request.params.id), the others a whole value (the path's length).
export function templateText(text, count) {
  const values = [...text.matchAll(/:"([a-z][^"\\]*)"/g)];
  const step = Math.max(1, Math.floor(values.length / count));
  let out = '', at = 0;
  for (let k = 0; k < count && k * step < values.length; k++) {
    const m = values[k * step];
    out += text.slice(at, m.index + 1);
    out += k % 2 ? '{{ len(request.path) + index_of(request.method, "T") }}' : `"{{ request.params.id }}-${k}"`;
    at = m.index + m[0].length;
  }
  return out + text.slice(at);
}

export async function generate(work, { commons, nginxWorkers }) {
  const w = (rel, content) => {
    const p = path.join(work, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
    return p;
  };
  const small = document(1, 1024, { kind: 'small' });
  const large = document(2, 200 * 1024, { kind: 'large' });
  w('data/small.json', canonical(small));
  w('data/large.json', canonical(large));
  w('data/users.json', canonical(document(3, 1024, { kind: 'users' })));
  w('data/admin.json', canonical(document(4, 1024, { kind: 'admin' })));
  w('data/guest.json', canonical(document(5, 1024, { kind: 'guest' })));
  w('data/data.csv', csvText(50));
  // Templates: the 1 KB document with 5 expressions, a 500 KB one with 10.
  w('data/small-template.json', templateText(canonical(small), 5));
  const big = { ...large, items: [] };
  for (let n = 0, size = canonical(big).length; size < 500 * 1024; n++) {
    const item = { ...large.items[n % large.items.length], id: n + 1 };
    size += canonical(item).length + 1;
    big.items.push(item);
  }
  big.total = big.items.length;
  w('data/large-template.json', templateText(canonical(big), 10));
  // What users write: the 1 KB document indented, 200 KB indented with keys unsorted, 200 KB
  // of JSON5 with comments, a 200 KB CSV file.
  const smallIndented = document(6, 1024, { kind: 'small' }, indented);
  const largeIndented = document(7, 200 * 1024, { kind: 'large' }, indented);
  const largeJson5 = document(8, 200 * 1024, { kind: 'large' }, json5Text);
  w('data/small-indented.json', indented(smallIndented));
  w('data/large-indented.json', indented(largeIndented));
  w('data/large.json5', json5Text(largeJson5));
  w('data/large.csv', csvText(0, 200 * 1024));
  for (let i = 0; i < DYN_FILES; i++) {
    const name = `f${String(i).padStart(5, '0')}.json`;
    w(`dyn/${name}`, canonical({ ...small, file: i }));
  }
  w('engine/main.toml', engineMainToml());
  // One certificate for the engine and nginx over TLS (P-256, as the engine's self-signed one).
  fs.mkdirSync(path.join(work, 'tls'), { recursive: true });
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', 'tls/key.pem', '-out', 'tls/cert.pem', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { cwd: work, encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`openssl could not make the bench certificate: ${made.stderr}`);
  fs.chmodSync(path.join(work, 'tls/key.pem'), 0o644);  // nginx workers may run as another user
  w('engine/main-tls.toml', `[listener]\ntls = { cert = "../tls/cert.pem", key = "../tls/key.pem" }\n\n${engineMainToml()}`);
  w('engine/rules-few.toml', engineRulesToml(RULES_FEW));
  w('engine/rules-many.toml', engineRulesToml(RULES_MANY));
  w('engine/rules-templates.toml', engineTemplatesToml(RULES_MANY));
  w('engine/choose.mws', MIDDLEWARE);
  const rand = rng(9);
  const people = Array.from({ length: PEOPLE }, (_, i) => person(rand, i + 1));
  w('data/people.json', canonical(people));
  w('data/person.json', canonical(people[PERSON_PROBE - 1]));
  w('engine/collections.toml', engineCollectionsToml(false));
  w('engine/collections-durable.toml', engineCollectionsToml(true));
  w('wrk/post-person.lua', `wrk.method = "POST"\nwrk.body = '{"name":"new","active":true}'\nwrk.headers["Content-Type"] = "application/json"\n`);
  // json-server rewrites its whole file at every write: the POST run has a file of its own.
  w('json-server/people.json', JSON.stringify({ people }));
  w('json-server/people-post.json', JSON.stringify({ people }));
  w('wrk/post.lua', `wrk.method = "POST"\nwrk.body = '${POST_BODY}'\nwrk.headers["Content-Type"] = "application/json"\n`);
  w('engine/orders.yaml', ORDERS_API);
  w('engine/openapi-enforce.toml', '[openapi]\nspec = "orders.yaml"\n');
  w('engine/openapi-off.toml', '[openapi]\nspec = "orders.yaml"\nvalidate = "off"\n');
  w('wrk/post-order.lua', `wrk.method = "POST"\nwrk.body = '${ORDER_BODY}'\nwrk.headers["Content-Type"] = "application/json"\n`);
  const db = { small, large };
  w('json-server/db.json', JSON.stringify(db));
  const db10k = {};
  for (let i = 0; i < RULES_MANY; i++) db10k[ruleName(i)] = small;
  w('json-server/db-many.json', JSON.stringify(db10k));
  w('json-server/middleware.js', jsonServerMiddleware(work));
  // nginx workers may run as another user: everything must be world-readable.
  fs.chmodSync(work, 0o755);
  const confs = {
    nginx: (o) => w('nginx/main.conf', nginxConf(work, 'main', { ...o, workers: nginxWorkers })),
    nginxMany: (o) => w('nginx/rules-many.conf', nginxConf(work, 'rules-many', { ...o, workers: nginxWorkers, rules: RULES_MANY })),
    mockoon: (o) => w('mockoon/main.json', JSON.stringify(mockoonEnvironment(commons, work, { ...o, templating: true }))),
    mockoonPlain: (o) => w('mockoon/main-no-templating.json', JSON.stringify(mockoonEnvironment(commons, work, { ...o, templating: false }))),
    mockoonMany: (o) => w('mockoon/rules-many.json', JSON.stringify(mockoonEnvironment(commons, work, { ...o, templating: false, rules: RULES_MANY }))),
  };
  return {
    sizes: {
      small: canonical(small).length, large: canonical(large).length,
      csv: fs.statSync(path.join(work, 'data/data.csv')).size,
      smallIndented: fs.statSync(path.join(work, 'data/small-indented.json')).size,
      largeIndented: fs.statSync(path.join(work, 'data/large-indented.json')).size,
      largeJson5: fs.statSync(path.join(work, 'data/large.json5')).size,
      largeCsv: fs.statSync(path.join(work, 'data/large.csv')).size,
    },
    middlewareLines: MIDDLEWARE.trim().split('\n').length,
    confs,
  };
}
