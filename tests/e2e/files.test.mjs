// File answers: content type by extension, JSON/JSON5 re-written canonically, CSV turned into
// records, octet streams, and the error answers that name the file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { start, CORS, JSON_TYPE, assertHeaders, tempDir } from './lib.mjs';

const CUSTOM = ['x-custom', 'yes'];
const PNG = Buffer.from([
  0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
  0xff, 0xfe, 0x00, 0x80, 0x0a, 0x0d,
]);
const LATIN1_JSON = Buffer.from([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xe9, 0x22, 0x7d]); // {"a":"é"} in Latin-1

const type = (value) => ['content-type', value];

// name, file under data/, its content, then the expected status, content type (null: error
// answer with CORS headers only), whether the rule's custom header is sent, and the body.
const CASES = [
  [
    'users',
    'users.json',
    '{\n  "b": 1,\n  "a": [1, 2]\n}\n',
    200,
    'application/json',
    true,
    '{"a":[1,2],"b":1}',
  ],
  [
    'json5',
    'conf.json5',
    "// comment\n{\n  unquoted: 'single',\n  /* block */ list: [1, 2,],\n  nested: {z: 1, y: 2,},\n}\n",
    200,
    'application/json',
    true,
    '{"list":[1,2],"nested":{"y":2,"z":1},"unquoted":"single"}',
  ],
  ['dup-keys', 'dup.json', '{"a": 1, "b": 2, "a": 3}', 200, 'application/json', true, '{"a":3,"b":2}'],
  [
    'array',
    'list.json',
    '[ 3, 2, {"b": true, "a": null} ]',
    200,
    'application/json',
    true,
    '[3,2,{"a":null,"b":true}]',
  ],
  [
    'strings',
    'strings.json',
    '{"s": "caf\\u00e9 \\u0041", "q": "say \\"hi\\"\\n", "f": 1.5, "i": -3}',
    200,
    'application/json',
    true,
    '{"f":1.5,"i":-3,"q":"say \\"hi\\"\\n","s":"café A"}',
  ],
  ['upper-json', 'data.JSON', '{"x" : 1}', 200, 'application/json', true, '{"x":1}'],
  ['mixed-json', 'data2.Json', '{"y" : 2}', 200, 'application/json', true, '{"y":2}'],
  ['double-ext', 'archive.tar.json', '{ }', 200, 'application/json', true, '{}'],
  ['html', 'page.html', '<p>Hi</p>\n', 200, 'text/html', true, '<p>Hi</p>\n'],
  ['upper-html', 'page2.HTML', '<b>x</b>', 200, 'text/html', true, '<b>x</b>'],
  ['css', 'style.css', 'body { color: red; }\n', 200, 'text/css', true, 'body { color: red; }\n'],
  ['js', 'app.js', 'console.log(1);\n', 200, 'application/javascript', true, 'console.log(1);\n'],
  ['txt', 'notes.txt', 'plain { "a" : 1 }\n', 200, 'text/plain', true, 'plain { "a" : 1 }\n'],
  ['no-ext', 'README', 'read me', 200, 'text/plain', true, 'read me'],
  // a name whose only "." leads has no extension
  ['hidden', '.json', '{ "a" : 1 }', 200, 'text/plain', true, '{ "a" : 1 }'],
  // the extension is the file name's, not the directory's
  ['dotted-dir', 'v1.2/notes', 'n', 200, 'text/plain', true, 'n'],
  ['other-ext', 'data.xml', '<a/>', 200, 'text/plain', true, '<a/>'],
  ['utf8-txt', 'utf8.txt', 'grüße ✓', 200, 'text/plain', true, 'grüße ✓'],
  ['empty-txt', 'empty.txt', '', 200, 'text/plain', true, ''],
  ['png', 'image.png', PNG, 200, 'application/octet-stream', true, PNG],
  ['latin1-json', 'latin1.json', LATIN1_JSON, 200, 'application/octet-stream', true, LATIN1_JSON],
  ['empty-json', 'empty.json', '', 500, null, false, 'data/empty.json: Invalid json content'],
  ['bad-json', 'bad.json', '{"a":', 500, null, false, 'data/bad.json: Invalid json content'],
  ['bad-json5', 'bad.json5', '{a: 1,, }', 500, null, false, 'data/bad.json5: Invalid json content'],
  [
    'csv',
    'people.csv',
    'name,id\r\n"Ann, A",1\n"B ""q""", 2 \n"multi\nline",3\n',
    200,
    'application/json',
    true,
    '{"records":[{"id":"1","name":"Ann, A"},{"id":" 2 ","name":"B \\"q\\""},{"id":"3","name":"multi\\nline"}]}',
  ],
  [
    'csv-no-final-newline',
    'last.csv',
    'a,b\n1,2',
    200,
    'application/json',
    true,
    '{"records":[{"a":"1","b":"2"}]}',
  ],
  ['upper-csv', 'data.CSV', 'k\nv\n', 200, 'application/json', true, '{"records":[{"k":"v"}]}'],
  ['csv-head-only', 'head.csv', 'id,name\n', 200, 'application/json', true, '{"records":[]}'],
  ['csv-empty', 'empty.csv', '', 200, 'application/json', true, '{"records":[]}'],
  [
    'csv-dup-columns',
    'dupcol.csv',
    'a,b,a\n1,2,3\n',
    200,
    'application/json',
    true,
    '{"records":[{"a":"3","b":"2"}]}',
  ],
  [
    'csv-empty-fields',
    'blanks.csv',
    'a,b\n,\n',
    200,
    'application/json',
    true,
    '{"records":[{"a":"","b":""}]}',
  ],
  [
    'csv-bad-head',
    'badhead.csv',
    '"id,name\n1,2\n',
    500,
    null,
    false,
    'data/badhead.csv: failed to analyze csv headers',
  ],
];

// Errors whose tail is the CSV reader's own words: only the front is fixed.
const PREFIX_CASES = [
  [
    'csv-too-long',
    'long.csv',
    'id,name\n1,Ann\n2,Bob,extra\n',
    'data/long.csv: failed to analyze csv records - ',
  ],
  ['csv-too-short', 'short.csv', 'id,name\n1,Ann\n2\n', 'data/short.csv: failed to analyze csv records - '],
  ['csv-bad-quote', 'quote.csv', 'id,name\n1,"open\n', 'data/quote.csv: failed to analyze csv records - '],
];

function configFor(rules) {
  const lines = rules.map(([name, file]) => `"${name}" = { src = ${JSON.stringify(file)}, headers = ["h"] }`);
  return `
[url]
data_dir = "data"

[url.headers]
h = { key = "X-Custom", value = "yes" }

[url.paths]
${lines.join('\n')}
"dir" = { src = "sub", headers = ["h"] }
`;
}

test('file answers by kind and extension', async (t) => {
  const files = { 'data/sub': null };
  for (const [, file, content] of [...CASES, ...PREFIX_CASES]) files[`data/${file}`] = content;
  const engine = await start(t, { config: configFor([...CASES, ...PREFIX_CASES]), files });
  for (const proto of ['h1', 'h2']) {
    for (const [name, , , status, contentType, custom, body] of CASES) {
      await t.test(`${proto} ${name}`, async () => {
        const res = await engine[proto]('GET', `/${name}`);
        assert.equal(res.status, status);
        const expected = [...CORS];
        if (custom) expected.push(CUSTOM);
        if (contentType) expected.push(type(contentType));
        assertHeaders(res, expected, proto);
        assert.deepEqual(res.body, Buffer.from(body));
      });
    }
    for (const [name, , , prefix] of PREFIX_CASES) {
      await t.test(`${proto} ${name}`, async () => {
        const res = await engine[proto]('GET', `/${name}`);
        assert.equal(res.status, 500);
        assertHeaders(res, CORS, proto);
        const text = res.body.toString();
        assert.ok(text.startsWith(prefix) && text.length > prefix.length, text);
      });
    }
    await t.test(`${proto} directory`, async () => {
      const res = await engine[proto]('GET', '/dir');
      assert.equal(res.status, 400);
      assertHeaders(res, CORS, proto);
      assert.equal(res.body.toString(), 'data/sub is directory');
    });
  }
  // Beyond the request records, each failed answer (the 500s, the directory's 400) logs why,
  // and nothing else is logged.
  await engine.waitRecords(2 * (CASES.length + PREFIX_CASES.length + 1));
  const failed = [...CASES.filter((c) => c[3] >= 400), ...PREFIX_CASES, ['dir']].map(([name]) => name);
  const said = (line) => failed.some((name) => line.startsWith(`answered `) && line.includes(` to GET /${name}: `));
  await engine.until(() => engine.afterGreeting().split('\n').filter(said).length === 2 * failed.length);
  const others = engine.afterGreeting().split('\n').filter((l) => l && !l.startsWith('<- ') && !said(l));
  assert.deepEqual(others, [], engine.describe());
  assert.equal(engine.afterGreeting().split('\n').filter(said).length, 2 * failed.length, engine.describe());
  assert.equal(engine.stderr, '');
});

// A rule's code and custom headers go with every file it answers with; a file that cannot be
// answered keeps its error status and carries neither.
test('a file rule answers with its code and its custom headers, whatever the kind of file', async (t) => {
  const config = (cors) => `
[general]
cors = "${cors}"

[url]
data_dir = "data"

[url.headers]
h = { key = "X-Custom", value = "yes" }

[url.paths]
"c" = { src = "c.json", code = 201, headers = ["h"] }
"p" = { src = "p.html", code = 202, headers = ["h"] }
"t" = { src = "t.txt", code = 299, headers = ["h"] }
"s" = { src = "s.css", code = 203, headers = ["h"] }
"j" = { src = "a.js", headers = ["h"] }
"b" = { src = "b.png", code = 206, headers = ["h"] }
"r" = { src = "r.csv", code = 201, headers = ["h"] }
"nope" = { src = "c.json", code = 404 }
"bad" = { src = "bad.json", code = 201, headers = ["h"] }
"dir" = { src = "sub", code = 201, headers = ["h"] }
"info" = { src = "c.json", code = 103, headers = ["h"] }
"u/{id}" = { src = "u/{id}.json", code = 201, headers = ["h"] }
`;
  const files = {
    'data/c.json': '{"a": 1}',
    'data/p.html': '<p>x</p>',
    'data/t.txt': 't',
    'data/s.css': 'a{}',
    'data/a.js': '1;',
    'data/b.png': PNG,
    'data/r.csv': 'k\nv\n',
    'data/bad.json': '{',
    'data/sub': null,
    'data/u/7.json': '[7]',
  };
  // [target, status, content type (null: an error answer), body]
  const cases = [
    ['/c', 201, 'application/json', '{"a":1}'],
    ['/p', 202, 'text/html', '<p>x</p>'],
    ['/t', 299, 'text/plain', 't'],
    ['/s', 203, 'text/css', 'a{}'],
    ['/j', 200, 'application/javascript', '1;'],
    ['/b', 206, 'application/octet-stream', PNG],
    ['/r', 201, 'application/json', '{"records":[{"k":"v"}]}'],
    ['/u/7', 201, 'application/json', '[7]'],
    ['/nope', 404, 'application/json', '{"a":1}'],
    ['/bad', 500, null, 'data/bad.json: Invalid json content'],
    ['/dir', 400, null, 'data/sub is directory'],
    ['/info', 500, null, 'path /info: code 103 is informational and cannot answer a request'],
  ];
  const fixed = await start(t, { config: config('fixed'), files });
  const browser = await start(t, { config: config('browser'), files });
  for (const proto of ['h1', 'h2']) {
    for (const [target, status, contentType, body] of cases) {
      const what = `${proto} ${target}`;
      const res = await fixed[proto]('GET', target);
      assert.equal(res.status, status, what);
      const expected = [...CORS];
      const custom = target !== '/nope' && contentType !== null;
      if (custom) expected.push(CUSTOM);
      if (contentType) expected.push(type(contentType));
      assertHeaders(res, expected, proto);
      assert.deepEqual(res.body, Buffer.from(body), what);
      // The browser mode lets a page read exactly the custom headers the answer carries.
      const seen = await browser[proto]('GET', target, { headers: { origin: 'http://localhost:5173' } });
      const names = new Map(seen.headers);
      assert.equal(names.get('access-control-expose-headers'), custom ? 'x-custom' : undefined, what);
      assert.equal(names.get('x-custom'), custom ? 'yes' : undefined, what);
    }
    const missing = await fixed[proto]('GET', '/u/9');
    assert.equal(missing.status, 500);
    assert.match(missing.body.toString(), /^data\/u\/9\.json: failed to read file - /);
  }
  assert.ok(fixed.stdout.includes('[path] /c => [201] data/c.json {h}\n'), fixed.stdout);
});

test('files are read at every request', async (t) => {
  const engine = await start(t, {
    config: `
[url]
data_dir = "data"

[url.paths]
live = "live.json"
text = "live.txt"
gone = "gone.json"
`,
    files: { 'data/live.json': '{"v": 1}', 'data/live.txt': 'one', 'data/gone.json': '{}' },
  });
  const data = path.join(engine.dir, 'data');
  const get = async (target) => {
    const res = await engine.h1('GET', target);
    return [res.status, res.body.toString()];
  };
  assert.deepEqual(await get('/live'), [200, '{"v":1}']);
  await fs.writeFile(path.join(data, 'live.json'), '{"v": 2, "w": [3]}');
  assert.deepEqual(await get('/live'), [200, '{"v":2,"w":[3]}']);
  await fs.writeFile(path.join(data, 'live.json'), '{"v": ');
  assert.deepEqual(await get('/live'), [500, 'data/live.json: Invalid json content']);
  await fs.writeFile(path.join(data, 'live.json'), '{"v": 3}');
  assert.deepEqual(await get('/live'), [200, '{"v":3}']);

  assert.deepEqual(await get('/text'), [200, 'one']);
  await fs.writeFile(path.join(data, 'live.txt'), 'two');
  assert.deepEqual(await get('/text'), [200, 'two']);

  // removed after the start: a 500 naming the path and the system's reason
  await fs.rm(path.join(data, 'gone.json'));
  for (const proto of ['h1', 'h2']) {
    const res = await engine[proto]('GET', '/gone');
    assert.equal(res.status, 500);
    assertHeaders(res, CORS, proto);
    assert.match(res.body.toString(), /^data\/gone\.json: failed to read file - .*no such file/i);
  }
  await fs.writeFile(path.join(data, 'gone.json'), '{"back": true}');
  assert.deepEqual(await get('/gone'), [200, '{"back":true}']);
  // a file replaced by a directory
  await fs.rm(path.join(data, 'live.txt'));
  await fs.mkdir(path.join(data, 'live.txt'));
  assert.deepEqual(await get('/text'), [400, 'data/live.txt is directory']);
});

test('file paths keep the data_dir form and absolute sources', async (t) => {
  const outside = await tempDir(t, { 'abs.json': '{"abs": 1}', 'absdir/x': 'x' });
  const engine = await start(t, {
    config: `
[url]
data_dir = "data/"

[url.paths]
rel = "sub"
abs = ${JSON.stringify(path.join(outside, 'abs.json'))}
absdir = ${JSON.stringify(path.join(outside, 'absdir'))}

[url.raw_paths]
nodir = "plain.txt"
`,
    files: { 'data/sub': null, 'data/plain.txt': 'in data', 'plain.txt': 'top' },
  });
  const cases = [
    ['/rel', 400, 'data/sub is directory'],
    ['/abs', 200, '{"abs":1}'],
    ['/absdir', 400, `${path.join(outside, 'absdir')} is directory`],
    // raw rules still join data_dir; only their URL path is unprefixed
    ['/nodir', 200, 'in data'],
  ];
  for (const [target, status, body] of cases) {
    const res = await engine.h1('GET', target);
    assert.equal(res.status, status, target);
    assert.equal(res.body.toString(), body);
  }
});

test('large files arrive whole over both protocols', async (t) => {
  // Larger than the HTTP/2 flow-control windows and any single socket write.
  const text = Array.from({ length: 40000 }, (_, i) => `line ${i} ${'x'.repeat(i % 50)}`).join('\n');
  const records = Array.from({ length: 5000 }, (_, i) => ({ id: i, name: `n${i}` }));
  const bytes = Buffer.alloc(3 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) % 256;
  bytes[0] = 0xff;
  const engine = await start(t, {
    config: '[url.paths]\ntext = "big.txt"\njson = "big.json"\nbin = "big.bin"\ncsv = "big.csv"\n',
    files: {
      'big.txt': text,
      'big.json': JSON.stringify(records, null, 2),
      'big.bin': bytes,
      'big.csv': `id,name\n${records.map((r) => `${r.id},${r.name}`).join('\n')}\n`,
    },
  });
  const json = JSON.stringify(records.map((r) => ({ id: r.id, name: r.name })));
  const csv = JSON.stringify({ records: records.map((r) => ({ id: String(r.id), name: r.name })) });
  for (const proto of ['h1', 'h2']) {
    const answers = await Promise.all(['/text', '/json', '/bin', '/csv'].map((p) => engine[proto]('GET', p)));
    assert.equal(answers[0].body.toString(), text, `${proto} text`);
    assert.equal(answers[1].body.toString(), json, `${proto} json`);
    assert.ok(answers[2].body.equals(bytes), `${proto} binary`);
    assert.equal(answers[3].body.toString(), csv, `${proto} csv`);
  }
});

test('JSON5 forms are read and written back as canonical JSON', async (t) => {
  const cases = [
    ['{hex: 0x1F, neg: -0x10}', '{"hex":31,"neg":-16}'],
    ['{lead: .5, trail: 5., plus: +1}', '{"lead":0.5,"plus":1,"trail":5.0}'],
    [`{s: 'it\\'s', d: "say \\"x\\""}`, '{"d":"say \\"x\\"","s":"it\'s"}'],
    ["{multi: 'a\\\nb'}", '{"multi":"ab"}'],
    ['{$id: 1, _u: 2, ünï: 3}', '{"$id":1,"_u":2,"ünï":3}'],
    [
      '{big: 12345678901234567890, small: -9223372036854775808}',
      '{"big":12345678901234567890,"small":-9223372036854775808}',
    ],
    ['{e: 1e3, f: 1.25e-2}', '{"e":1000.0,"f":0.0125}'],
    ['{esc: "\\x41\\u00e9\\t"}', '{"esc":"Aé\\t"}'],
    ['[1,2,3,]', '[1,2,3]'],
    ["'top string'", '"top string"'],
    ['42', '42'],
    ['null', 'null'],
    ['{"a":1} // trailing comment', '{"a":1}'],
    ['/* only a comment */', 'INVALID'],
    ['{a: 1} {b: 2}', 'INVALID'],
    ['{a: 01}', 'INVALID'],
    ["{'a': 'open}", 'INVALID'],
  ];
  const files = {};
  const rules = [];
  cases.forEach(([text], i) => {
    files[`d/f${i}.json5`] = text;
    rules.push(`f${i} = "d/f${i}.json5"`);
  });
  const engine = await start(t, { config: `[url.paths]\n${rules.join('\n')}\n`, files });
  for (const [i, [text, expected]] of cases.entries()) {
    await t.test(JSON.stringify(text), async () => {
      const res = await engine.h1('GET', `/f${i}`);
      if (expected === 'INVALID') {
        assert.equal(res.status, 500);
        assert.equal(res.body.toString(), `d/f${i}.json5: Invalid json content`);
      } else {
        assert.equal(res.status, 200);
        assert.equal(res.body.toString(), expected);
      }
    });
  }
});

test('a file rewritten with the same size and time is served anew by the next request', async (t) => {
  // Each file's versions have one size; every write puts back one fixed modification time, so
  // size, time and (in place) inode tell nothing: only the bytes do.
  const when = new Date('2026-03-01T12:00:00.250Z');
  const kinds = [
    ['indented JSON', 'doc.json', [
      ['{\n  "b": 1,\n  "a": "x"\n}\n', 200, '{"a":"x","b":1}'],
      ['{\n  "b": 2,\n  "a": "y"\n}\n', 200, '{"a":"y","b":2}'],
      ['{\n  "b": 2,\n  "a": "y"\n]\n', 500, 'doc.json: Invalid json content'],
    ]],
    ['JSON5 with comments', 'doc.json5', [
      ["// one\n{b: 1, a: 'x',}", 200, '{"a":"x","b":1}'],
      ["// two\n{b: 2, a: 'y',}", 200, '{"a":"y","b":2}'],
    ]],
    ['CSV', 'rows.csv', [
      ['id,name\n1,ab\n', 200, '{"records":[{"id":"1","name":"ab"}]}'],
      ['id,name\n2,cd\n', 200, '{"records":[{"id":"2","name":"cd"}]}'],
    ]],
    ['text', 'note.txt', [
      ['one\n', 200, 'one\n'],
      ['two\n', 200, 'two\n'],
      [Buffer.from([0x74, 0xff, 0xfe, 0x0a]), 200, Buffer.from([0x74, 0xff, 0xfe, 0x0a]).toString()],
    ]],
  ];
  // Large ones too: their kept text lies in a file of its own, sent from there over HTTP/1.1.
  const largeCsv = (letter) => {
    const rows = Array.from({ length: 4000 }, (_, i) => [String(i), `${letter}${i % 10}`]);
    return [
      `id,name\n${rows.map((r) => r.join(',')).join('\n')}\n`,
      200,
      JSON.stringify({ records: rows.map(([id, name]) => ({ id, name })) }),
    ];
  };
  const largeJson = (letter) => {
    const text = JSON.stringify(Array.from({ length: 16000 }, (_, i) => `${letter}${i % 10}`));
    return [text, 200, text];
  };
  const largeText = (letter) => {
    const text = `${letter}`.repeat(100000);
    return [text, 200, text];
  };
  kinds.push(
    ['large CSV', 'large.csv', [largeCsv('a'), largeCsv('b')]],
    ['large canonical JSON', 'large.json', [largeJson('a'), largeJson('b')]],
    ['large text', 'large.txt', [largeText('a'), largeText('b')]],
  );
  const files = Object.fromEntries(kinds.map(([, file, versions]) => [file, versions[0][0]]));
  const engine = await start(t, {
    config: `[url.paths]\n${kinds.map(([, file]) => `"${file}" = "${file}"`).join('\n')}\n`,
    files,
  });
  const stamp = (file) => fs.utimes(file, when, when);
  const ways = {
    'in place': async (file, content) => {
      const handle = await fs.open(file, 'r+');
      await handle.write(Buffer.from(content), 0, Buffer.byteLength(content), 0);
      await handle.close();
      await stamp(file);
    },
    'by rename': async (file, content) => {
      await fs.writeFile(`${file}.new`, content);
      await stamp(`${file}.new`);
      await fs.rename(`${file}.new`, file);
    },
  };
  for (const [kind, file, versions] of kinds) {
    const full = path.join(engine.dir, file);
    await stamp(full);
    const get = async (proto, n) => {
      const res = await engine[proto]('GET', `/${file}`);
      const [, status, body] = versions[n];
      assert.deepEqual([res.status, res.body.toString()], [status, body], `${kind}, version ${n}`);
    };
    // Each version is asked three times, so that the later answers come from a kept conversion
    // (kept once the same bytes come a second time) right up to the next rewrite.
    const thrice = ['h1', 'h2', 'h1'];
    for (const proto of thrice) await get(proto, 0);
    const before = await fs.stat(full, { bigint: true });
    let round = 0;
    for (const [way, write] of Object.entries(ways)) {
      for (let n = 1; n <= versions.length; n++) {
        const v = n % versions.length;
        await write(full, versions[v][0]);
        const after = await fs.stat(full, { bigint: true });
        assert.deepEqual([after.size, after.mtimeNs], [before.size, before.mtimeNs], `${kind} ${way}`);
        if (way === 'in place') assert.equal(after.ino, before.ino);
        const protos = round++ % 2 ? ['h2', 'h1', 'h2'] : thrice;
        for (const proto of protos) await get(proto, v);
      }
    }
  }
});
