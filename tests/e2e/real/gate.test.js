// The access guard of the built program, from outside: every route it lists, spelled every odd
// way a path can be spelled, without the run token, with a wrong one and with a foreign Host,
// never runs an operation or returns data; bodies nested a million deep are refused and leave
// the program and a running server alive.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startProgram, prepareServer, fakeServerJar, until } = require('./lib.js');

// One raw HTTP/1.1 exchange, so the request line is sent exactly as written (fetch would tidy
// the path first). Resolves the status and the whole reply.
function raw(port, method, target, headers, body) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    const done = () => {
      const text = got.toString('utf8');
      resolve({ status: Number(text.slice(9, 12)) || 0, text });
    };
    sock.setTimeout(30000, () => sock.destroy());
    sock.on('data', (b) => { got = Buffer.concat([got, b]); });
    sock.on('close', done);
    sock.on('error', () => {});
    sock.on('connect', () => {
      const b = body == null ? null : Buffer.from(body);
      let head = `${method} ${target} HTTP/1.1\r\nConnection: close\r\n`;
      for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
      if (b) head += `Content-Type: application/json\r\nContent-Length: ${b.length}\r\n`;
      sock.write(head + '\r\n');
      if (b) sock.write(b);
    });
  });
}

// The path of a route pattern with every "{value}" filled in.
function fill(pattern) {
  return pattern.replace(/\{name\}/g, 'A').replace(/\{[^}]+\}/g, 'x');
}

// Odd spellings of one /api/... path: each must be refused, or reach only the access guard.
function spellings(p) {
  const rest = p.slice('/api/'.length);
  return [
    '/%61pi/' + rest, '/%41PI/' + rest, '/API/' + rest, '/api%2f' + rest, '/api%2F' + rest, '//api/' + rest,
    '/./api/' + rest, '/x/../api/' + rest, '/api/%2e%2e/api/' + rest, '/api/%2E./' + rest, p + ';x',
    p.toUpperCase(), p.replace(/\//g, '/%2f').replace('/%2f', '/'), p + '%', p + '%zz', '/api\\' + rest
  ];
}

let prog;
const skip = fakeServerJar() ? false : 'the fake server jar is not built';

test.before(async () => {
  if (skip) return;
  prog = await startProgram({ prepare: (dir) => prepareServer(dir, 'A') });
});
test.after(async () => { if (prog) await prog.stop(); });

test('no spelling of any route passes the gate without the token', { skip, timeout: 600000 }, async () => {
  const routes = (await prog.api('/api/routes')).json.data;
  assert.ok(routes.length > 50, 'the program lists its routes');
  const host = `127.0.0.1:${prog.port}`;
  const callers = [
    ['no token', { Host: host }],
    ['wrong token', { Host: host, 'X-Token': 'f'.repeat(32) }],
    ['foreign host', { Host: 'evil.example', 'X-Token': prog.token }],
    ['foreign host and origin', { Host: 'evil.example', Origin: 'http://evil.example' }]
  ];
  const bad = [];
  let tried = 0;
  for (const route of routes) {
    const [method, pattern] = route.split(' ');
    if (!pattern.startsWith('/api/') || pattern === '/api/login') continue;
    const p = fill(pattern);
    const targets = [p, ...spellings(p)];
    const jobs = [];
    for (const t of targets) {
      for (const [who, headers] of callers) {
        // The plain spelling with no credentials at all; every odd spelling with each caller.
        jobs.push(raw(prog.port, method, t, headers, method === 'GET' ? null : '{}').then((r) => {
          tried++;
          if (![400, 401, 403].includes(r.status)) bad.push(`${method} ${t} (${who}): ${r.text.slice(0, 120)}`);
        }));
      }
    }
    await Promise.all(jobs);
  }
  assert.ok(tried > 1000);
  assert.deepEqual(bad, []);
  // Still running, and nothing was done: the server was never started or stopped.
  const list = await prog.api('/api/instances');
  assert.equal(list.status, 200);
  assert.equal(list.json.data.find((i) => i.name === 'A').status, 'stopped');
});

test('a second Host header is refused whatever its order', { skip }, async () => {
  const own = `127.0.0.1:${prog.port}`;
  for (const pair of [[own, 'evil.example'], ['evil.example', own], [own, own]]) {
    const sock = await new Promise((resolve) => {
      const s = net.connect(prog.port, '127.0.0.1', () => resolve(s));
    });
    const text = await new Promise((resolve) => {
      let got = '';
      sock.on('data', (b) => { got += b.toString('latin1'); });
      sock.on('close', () => resolve(got));
      sock.write(`GET /api/app HTTP/1.1\r\nHost: ${pair[0]}\r\nhost: ${pair[1]}\r\nX-Token: ${prog.token}\r\nConnection: close\r\n\r\n`);
    });
    assert.equal(text.slice(9, 12), '400', pair.join(' then '));
  }
});

test('a body nested a million deep is refused and harms nothing', { skip, timeout: 300000 }, async () => {
  assert.equal((await prog.api('/api/instances/A/start', { method: 'POST', body: {} })).status, 200);
  await until(async () => {
    const l = await prog.api('/api/instances');
    return l.json.data.find((i) => i.name === 'A').status === 'running';
  }, 90000, 'server A running');
  const deep = '{"extraJvm":' + '['.repeat(1e6) + ']'.repeat(1e6) + '}';
  const routes = (await prog.api('/api/routes')).json.data;
  // Routes that would act without reading a body are left out: what matters is every route
  // that reads one.
  const acts = /\/(shutdown|start|stop|restart|kill|opendir|openpath|pickdir|slow|apply|delete|cancel|backups|upload|local|build|import|connect|login|sign|scan|export|confirm|reject|spawn|despawn|install|test|refresh|models|retry|restore|discard|continue|messages|context)(\/|$)/;
  const statuses = {};
  for (const route of routes) {
    const [method, pattern] = route.split(' ');
    if (!['POST', 'PUT'].includes(method) || !pattern.startsWith('/api/') || acts.test(pattern)) continue;
    const r = await raw(prog.port, method, fill(pattern), { Host: `127.0.0.1:${prog.port}`, 'X-Token': prog.token }, deep);
    statuses[route] = r.status;
    // A route that reads its body refuses it (below); one that does not still answers.
    assert.ok(r.status >= 200, `${route} gave no answer: ${r.text.slice(0, 200)}`);
  }
  for (const route of ['PUT /api/config', 'PUT /api/instances/{name}/settings', 'PUT /api/instances/{name}/java', 'POST /api/instances']) {
    assert.equal(statuses[route], 400, route);
  }
  const again = await raw(prog.port, 'PUT', '/api/instances/A/settings', { Host: `127.0.0.1:${prog.port}`, 'X-Token': prog.token }, deep);
  assert.match(again.text, /嵌套太深/);
  const list = await prog.api('/api/instances');
  assert.equal(list.json.data.find((i) => i.name === 'A').status, 'running');
  assert.equal((await prog.api('/api/instances/A/stop', { method: 'POST', body: {} })).status, 200);
});
