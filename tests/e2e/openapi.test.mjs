// [openapi] and --openapi: a description's operations answered from its examples and schemas,
// and its contract held to requests (enforce, warn, off) and to the answers of rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { existsSync, readFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { start, run } from './lib.mjs';

const API = `openapi: 3.0.3
info: {title: Pets, version: "1"}
servers:
  - url: https://pets.example/v1
paths:
  /pets:
    get:
      parameters:
        - {name: limit, in: query, schema: {type: integer, minimum: 1, maximum: 100}}
        - {name: tags, in: query, schema: {type: array, items: {type: string, enum: [cat, dog]}}}
        - {name: ids, in: query, explode: false, schema: {type: array, items: {type: integer}}}
        - {name: X-Tenant, in: header, required: true, schema: {type: string}}
      responses:
        "201": {description: not the lowest}
        "200":
          description: the list
          headers:
            X-Total: {schema: {type: integer}, example: 3}
            X-Rate: {schema: {type: integer, minimum: 10, maximum: 10}}
          content:
            text/plain: {example: "two pets"}
            application/json:
              schema: {type: array, items: {$ref: "#/components/schemas/Pet"}}
    post:
      security: [{key: []}, {basic: []}]
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: "#/components/schemas/NewPet"}
      responses:
        "201":
          description: made
          content: {application/json: {schema: {$ref: "#/components/schemas/Pet"}}}
  /pets/{petId}:
    get:
      parameters:
        - {name: petId, in: path, required: true, schema: {type: integer}}
      callbacks:
        onChange: {"{$request.body#/url}": {post: {responses: {"200": {description: ok}}}}}
      responses:
        "200":
          description: one pet
          content:
            application/json:
              schema: {$ref: "#/components/schemas/Pet"}
              examples:
                rex: {value: {id: 1, name: Rex}}
                tom: {value: {id: 2, name: Tom, tag: cat}}
        "404":
          description: none
          content: {application/json: {example: {message: no such pet}}}
    delete:
      responses:
        "204": {description: gone}
  /pets/{petId}/photo:
    put:
      requestBody:
        content: {image/png: {}}
      responses:
        "204": {description: stored}
components:
  securitySchemes:
    key: {type: apiKey, in: header, name: X-Api-Key}
    basic: {type: http, scheme: basic}
  schemas:
    Pet:
      type: object
      required: [id, name]
      properties:
        id: {type: integer, minimum: 1}
        name: {type: string, maxLength: 20}
        tag: {type: string, nullable: true}
        born: {type: string, format: date-time}
        uid: {type: string, format: uuid}
        kind: {type: string, enum: [cat, dog, fish]}
    NewPet:
      type: object
      required: [name]
      additionalProperties: false
      properties:
        name: {type: string, minLength: 1}
        user: {type: object, properties: {age: {type: integer, minimum: 0}}}
`;

const config = (extra = '') => `[openapi]\nspec = "api/pets.yaml"\n${extra}`;
const files = { 'api/pets.yaml': API };
const tenant = { 'x-tenant': 't1' };

const json = (res) => JSON.parse(res.body.toString());
const header = (res, name) => res.headers.find(([n]) => n === name)?.[1];
const problem = (res) => {
  assert.equal(header(res, 'content-type'), 'application/problem+json');
  return json(res);
};

test('operations answer at their paths under the server prefix: lowest 2xx, examples, headers, Prefer, Accept', async (t) => {
  const engine = await start(t, { config: config(), files });
  assert.match(engine.stdout, /\[openapi\] api\/pets\.yaml: 5 operations \(3\.0\.3\) under \/v1\n/);
  assert.match(engine.stdout, /\[openapi\] api\/pets\.yaml: callbacks are not answered here \(ignored\)\n/);

  const list = await engine.h1('GET', '/v1/pets', { headers: tenant });
  assert.equal(list.status, 200);
  assert.equal(header(list, 'content-type'), 'application/json', 'JSON first without Accept');
  assert.equal(header(list, 'x-total'), '3');
  assert.equal(header(list, 'x-rate'), '10', 'a header without example is made from its schema');
  const pets = json(list);
  assert.ok(Array.isArray(pets) && pets.length >= 1 && pets.length <= 3, list.body.toString());
  for (const pet of pets) {
    assert.ok(Number.isInteger(pet.id) && pet.id >= 1);
    assert.ok(typeof pet.name === 'string' && pet.name.length <= 20);
    assert.match(pet.born, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.match(pet.uid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.ok(['cat', 'dog', 'fish'].includes(pet.kind));
  }

  const text = await engine.h1('GET', '/v1/pets', { headers: { ...tenant, accept: 'text/*' } });
  assert.equal(header(text, 'content-type'), 'text/plain');
  assert.equal(text.body.toString(), 'two pets');

  assert.deepEqual(json(await engine.h1('GET', '/v1/pets/7')), { id: 1, name: 'Rex' });
  const tom = await engine.h1('GET', '/v1/pets/7', { headers: { prefer: 'example=tom' } });
  assert.deepEqual(json(tom), { id: 2, name: 'Tom', tag: 'cat' });
  const missing = await engine.h1('GET', '/v1/pets/7', { headers: { prefer: 'code=404' } });
  assert.equal(missing.status, 404);
  assert.deepEqual(json(missing), { message: 'no such pet' });

  const gone = await engine.h1('DELETE', '/v1/pets/7');
  assert.equal(gone.status, 204);

  const wrong = await engine.h1('PATCH', '/v1/pets/7');
  assert.equal(wrong.status, 405);
  assert.equal(header(wrong, 'allow'), 'GET, DELETE, HEAD');
  const head = await engine.h1('HEAD', '/v1/pets/7');
  assert.equal(head.status, 200, 'HEAD answers as GET');
  // OPTIONS as for the rules: the answer of GET (not checked), else 204.
  const options = await engine.h1('OPTIONS', '/v1/pets');
  assert.equal(options.status, 200, options.body.toString());
  assert.equal(header(options, 'access-control-allow-origin'), '*');
  const photoOptions = await engine.h1('OPTIONS', '/v1/pets/7/photo');
  assert.equal(photoOptions.status, 204);
  assert.equal(header(photoOptions, 'allow'), 'PUT');

  assert.equal((await engine.h1('GET', '/pets', { headers: tenant })).status, 404, 'the prefix is needed');
  assert.equal((await engine.h1('GET', '/v1/owners')).status, 404);
});

test('generated bodies are the same at every start', async (t) => {
  const bodies = [];
  for (let i = 0; i < 2; i++) {
    const engine = await start(t, { config: config(), files });
    bodies.push((await engine.h1('GET', '/v1/pets', { headers: tenant })).body.toString());
    await engine.stop();
  }
  assert.equal(bodies[0], bodies[1]);
});

test('enforce: each kind of failure is refused with every failure in a problem document', async (t) => {
  const engine = await start(t, { config: config(), files });
  const cases = [
    ['GET', '/v1/pets/abc', {}, undefined, 400, [['path', '/petId', 'must be of type integer']]],
    ['GET', '/v1/pets?limit=0&tags=cat&tags=cow&ids=1,x', tenant, undefined, 400, [
      ['query', '/limit', 'must be >= 1'],
      ['query', '/tags/1', 'must be one of ["cat","dog"]'],
      ['query', '/ids/1', 'must be of type integer'],
    ]],
    ['GET', '/v1/pets', {}, undefined, 400, [['header', '/X-Tenant', 'is required']]],
    ['POST', '/v1/pets', { 'content-type': 'application/json' }, '{"name":"a"}', 401, [
      ['header', '/X-Api-Key', 'is required (the API key of key)'],
    ]],
    ['POST', '/v1/pets', { 'x-api-key': 'k', 'content-type': 'text/plain' }, 'hi', 422, [
      ['header', '/content-type', 'is text/plain, expected application/json'],
    ]],
    // Bytes that are not UTF-8 go back as U+FFFD, never end the connection.
    ['POST', '/v1/pets', { 'x-api-key': 'k', 'content-type': 'text/\xff' }, 'hi', 422, [
      ['header', '/content-type', 'is text/\ufffd, expected application/json'],
    ]],
    ['POST', '/v1/pets', { 'x-api-key': 'k', 'content-type': 'application/json' }, '{"name":', 422, [
      ['body', '', 'is not valid JSON'],
    ]],
    ['POST', '/v1/pets', { 'x-api-key': 'k' }, undefined, 422, [['body', '', 'is required']]],
    ['POST', '/v1/pets', { authorization: 'Basic YTpi', 'content-type': 'application/json' },
      '{"name":"","user":{"age":-1},"extra":1}', 422, [
        ['body', '/extra', 'is not allowed'],
        ['body', '/name', 'must have at least 1 characters'],
        ['body', '/user/age', 'must be >= 0'],
      ]],
  ];
  for (const [method, target, headers, body, status, errors] of cases) {
    const res = await engine.h1(method, target, { headers, body });
    assert.equal(res.status, status, `${method} ${target}: ${res.body}`);
    const doc = problem(res);
    assert.equal(typeof doc.title, 'string');
    assert.deepEqual(doc.errors.map((e) => [e.in, e.pointer, e.message]), errors, `${method} ${target}`);
  }
  const ok = await engine.h1('POST', '/v1/pets', {
    headers: { 'x-api-key': 'k', 'content-type': 'application/json' },
    body: '{"name":"Rex","user":{"age":3}}',
  });
  assert.equal(ok.status, 201, ok.body.toString());
  const listed = await engine.h1('GET', '/v1/pets?limit=5&tags=cat&tags=dog&ids=1,2', { headers: tenant });
  assert.equal(listed.status, 200, listed.body.toString());
  // A body the description allows is taken, JSON or not.
  const photo = await engine.h1('PUT', '/v1/pets/7/photo', {
    headers: { 'content-type': 'image/png' },
    body: Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff]),
  });
  assert.equal(photo.status, 204, photo.body.toString());
});

test('warn answers anyway with one WARN record per failure; off checks nothing', async (t) => {
  const warn = await start(t, { config: config('validate = "warn"'), files });
  assert.match(warn.stdout, /contract: warn/);
  const res = await warn.h1('GET', '/v1/pets/abc?x=1');
  assert.equal(res.status, 200);
  const post = await warn.h1('POST', '/v1/pets', {
    headers: { 'x-api-key': 'k', 'content-type': 'application/json' },
    body: '{"name":"","user":{"age":-1}}',
  });
  assert.equal(post.status, 201);
  const all = () => warn.stdout + warn.stderr;
  await warn.until(() => /\/user\/age must be >= 0/.test(all()));
  const lines = all().split('\n').filter((l) => l.includes('[openapi] '));
  assert.ok(lines.some((l) => /GET \/v1\/pets\/abc: path \/petId must be of type integer/.test(l)), all());
  assert.equal(lines.filter((l) => l.includes('POST /v1/pets: body')).length, 2, all());

  const off = await start(t, { config: config('validate = "off"'), files });
  assert.equal((await off.h1('GET', '/v1/pets/abc')).status, 200);
});

test('a rule for a described operation wins, and its answer is checked against the description', async (t) => {
  const engine = await start(t, {
    config: `${config()}
[general]
admin_path = "/__respondo"
[url.raw_paths]
"v1/pets/1" = { text = '{"id": "one"}' }
"v1/pets/2" = { text = '{"id": 2, "name": "Two"}' }
`,
    files,
  });
  const res = await engine.h1('GET', '/v1/pets/1');
  assert.equal(res.body.toString(), '{"id": "one"}');
  assert.equal((await engine.h1('GET', '/v1/pets/2')).status, 200);
  const all = () => engine.stdout + engine.stderr;
  await engine.until(() => /breaks the description/.test(all()));
  assert.match(all(), /the answer to GET \/v1\/pets\/1 \(rule, 200\) breaks the description: \/name is required; \/id must be of type integer/);
  const journal = json(await engine.h1('GET', '/__respondo/requests'));
  assert.deepEqual(journal[0].contract, ['/name is required', '/id must be of type integer']);
  assert.equal(journal[1].contract, undefined);
  // A refusal before the rules: the rule never answers a request the contract refuses.
  assert.equal((await engine.h1('GET', '/v1/pets/abc')).status, 400);
});

test('references to files beside the description, also in a cycle; config-less with --openapi', async (t) => {
  const engine = await start(t, {
    args: ['--openapi', 'api.yaml'],
    files: {
      'api.yaml': `openapi: 3.1.0
info: {title: T, version: "1"}
paths:
  /nodes/{id}:
    $ref: "paths/node.yaml"
`,
      'paths/node.yaml': `get:
  responses:
    "200":
      description: a node
      content:
        application/json:
          schema: {$ref: "../schemas.yaml#/Node"}
`,
      'schemas.yaml': `Node:
  type: object
  required: [id, child]
  properties:
    id: {type: [integer, "null"], minimum: 5}
    child: {$ref: "#/Node"}
`,
    },
  });
  assert.match(engine.stdout, /\[openapi\] api\.yaml: 1 operations \(3\.1\.0\)\n/);
  const res = await engine.h1('GET', '/nodes/1');
  assert.equal(res.status, 200);
  const node = json(res);
  assert.ok(Number.isInteger(node.id) && node.id >= 5, res.body.toString());
  assert.ok('child' in node);
});

test('a description that does not load ends the start, saying where', async (t) => {
  const cases = [
    [{ 'api/pets.yaml': 'openapi: 3.0.3\npaths:\n  /a: [1, 2\n' },
      /^\[openapi\] api\/pets\.yaml:4:1: invalid YAML: /],
    [{ 'api/pets.yaml': '{"openapi": "3.0.3",\n "paths": {,}}' },
      /^\[openapi\] api\/pets\.yaml:2:12: invalid JSON: /],
    [{ 'api/pets.yaml': API.replace('"#/components/schemas/NewPet"', '"#/components/schemas/NewPat"') },
      /^\[openapi\] unresolved \$ref "#\/components\/schemas\/NewPat" at api\/pets\.yaml:30:22 \(\/paths\/~1pets\/post\/requestBody\/content\/application~1json\/schema\)$/],
    [{ 'api/pets.yaml': API.replace('"#/components/schemas/NewPet"', '"missing.yaml#/NewPet"') },
      /^\[openapi\] unresolved \$ref "missing\.yaml#\/NewPet" at api\/pets\.yaml:30:22 .*missing\.yaml: /],
    [{ 'api/pets.yaml': 'swagger: "2.0"\n' }, /^\[openapi\] api\/pets\.yaml: not an OpenAPI 3 description/],
    [{}, /^\[openapi\] api\/pets\.yaml: /],
  ];
  for (const [given, expected] of cases) {
    const result = await run(t, { config: config(), files: given });
    assert.equal(result.started, false, result.stdout);
    assert.equal(result.code, 1);
    assert.match(result.firstErrLine, expected, result.stderr);
  }
  const none = await run(t, { args: ['--openapi', 'missing.yaml'] });
  assert.equal(none.code, 1);
  assert.equal(none.firstErrLine, '--openapi names no file: missing.yaml');
  const unknown = await run(t, { config: config('spec_file = "x"'), files });
  assert.match(unknown.firstErrLine, /Invalid `openapi\.spec_file`: unknown key \(spec or validate\)/);
  const bad = await run(t, { config: config('validate = "strict"'), files });
  assert.match(bad.firstErrLine, /`openapi\.validate` is "strict", expected "enforce", "warn" or "off"/);
});

const github = fileURLToPath(
  new URL('../../node_modules/@octokit/openapi/generated/api.github.com.json', import.meta.url));

test("GitHub's REST API description loads and answers its operations", { skip: !existsSync(github) }, async (t) => {
  const begun = Date.now();
  const engine = await start(t, { args: ['--openapi', github] });
  const repo = await engine.h1('GET', '/repos/octokit/openapi');
  t.diagnostic(`start to first answer: ${Date.now() - begun} ms`);
  assert.equal(repo.status, 200);
  assert.equal(json(repo).full_name, 'octocat/Hello-World');
  assert.match(engine.stdout, /: \d{3,} operations \(3\.0\.3\)\n/);
  const issue = await engine.h1('GET', '/repos/o/r/issues/12');
  assert.equal(typeof json(issue).number, 'number', 'examples given by reference are followed');
  const made = await engine.h1('POST', '/repos/o/r/issues', {
    headers: { 'content-type': 'application/json' },
    body: '{"title":"Found a bug"}',
  });
  assert.equal(made.status, 201);
  const refused = await engine.h1('POST', '/repos/o/r/issues', {
    headers: { 'content-type': 'application/json' },
    body: '{"body":"no title"}',
  });
  assert.equal(refused.status, 422);
  assert.deepEqual(problem(refused).errors, [{ in: 'body', pointer: '/title', message: 'is required' }]);
  const page = await engine.h1('GET', '/repos/o/r/issues?per_page=many');
  assert.equal(page.status, 400);
  assert.equal((await engine.h1('GET', '/user')).status, 200);

  // Every operation answers, from its examples or its schemas (or refuses what breaks it).
  const description = JSON.parse(readFileSync(github, 'utf8'));
  const statuses = {};
  for (const [template, item] of Object.entries(description.paths)) {
    for (const method of ['get', 'put', 'post', 'patch', 'delete']) {
      if (!item[method]) continue;
      const target = template.replace(/\{[^}]+\}/g, '1');
      const res = await engine.h1(method.toUpperCase(), target, {
        headers: { 'content-type': 'application/json' },
        body: method === 'get' || method === 'delete' ? undefined : '{}',
      });
      assert.ok(res.status < 500, `${method} ${target}: ${res.status} ${res.body}`);
      statuses[res.status] = (statuses[res.status] ?? 0) + 1;
    }
  }
  t.diagnostic(`answers by status: ${JSON.stringify(statuses)}`);
  assert.ok(statuses[200] > 500, JSON.stringify(statuses));
});

test('--watch reloads the description of --openapi when it is saved; a broken save keeps the running one', async (t) => {
  const spec = (word) => `openapi: 3.0.3
info: {title: T, version: "1"}
paths:
  /word:
    get:
      responses:
        "200": {description: w, content: {application/json: {example: {word: ${word}}}}}
`;
  const engine = await start(t, { args: ['--openapi', 'api.yaml', '--watch'], files: { 'api.yaml': spec('one') } });
  assert.deepEqual(json(await engine.h1('GET', '/word')), { word: 'one' });
  await writeFile(path.join(engine.dir, 'api.yaml'), spec('two'));
  assert.ok(await engine.until(() => engine.stdout.includes('configuration reloaded: api.yaml')), engine.describe());
  assert.deepEqual(json(await engine.h1('GET', '/word')), { word: 'two' });
  await writeFile(path.join(engine.dir, 'api.yaml'), 'paths: [');
  assert.ok(await engine.until(() => /api\.yaml:\d+:\d+: invalid YAML/.test(engine.stdout + engine.stderr)), engine.describe());
  assert.deepEqual(json(await engine.h1('GET', '/word')), { word: 'two' });
});
