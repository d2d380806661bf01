// The access guard of the built program, from outside: every route it lists, spelled every odd
// way a path can be spelled, without the run token, with a wrong one and with a foreign Host,
// never runs an operation or returns data; bodies nested a million deep are refused and leave
// the program and a running server alive. With LAN access on, a page of a name that only
// points at this computer is refused, and cannot log in.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const netlab = require('./netlab.js');
const { startProgram, prepareServer, fakeServerJar, until, launchBrowser, newPage, tempDir, FLAGS } = require('./lib.js');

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

// The program with LAN access on, in a network namespace of its own (it listens on every address
// there), and Chromium in the same namespace resolving a foreign name to this computer, as a
// site's name does once rebound. The addresses, this computer's own names and a LAN address still
// open the page and log in.
test('with LAN access on, a page of a rebound name is refused and cannot log in; addresses and the computer\'s own names can',
  { skip: netlab.canNetns() ? false : 'needs root for network namespaces', timeout: 240000 }, async () => {
    const ns = 'qvh' + process.pid + 's', peer = 'qvh' + process.pid + 'c';
    const net3 = '10.76.' + (process.pid % 250) + '.';
    const lanIp = net3 + '1';
    const password = 'gate-lan-s3cret';
    const own = os.hostname();
    const wrapDir = tempDir('wrap');
    let lan, br;
    netlab.makeLan(ns, peer, lanIp, [net3 + '2']);
    try {
      lan = await startProgram({
        wrap: ['ip', 'netns', 'exec', ns],
        prepare: (d) => fs.writeFileSync(path.join(d, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true,
          listenLan: true, accessPasswordHash: crypto.createHash('sha256').update(password).digest('hex') }))
      });
      const wrapper = path.join(wrapDir, 'chromium-ns');
      fs.writeFileSync(wrapper, '#!/bin/sh\nexec ip netns exec ' + ns + ' /usr/bin/chromium "$@"\n', { mode: 0o755 });
      // A foreign name under .local is another computer's name on the LAN (or one a site had
      // answered for it): no more this computer's than any other.
      const foreign = ['evil.example', 'evil.local'];
      const rules = foreign.concat([own, own + '.local']).map((n) => 'MAP ' + n + ' 127.0.0.1').join(', ');
      br = await launchBrowser({ executablePath: wrapper, context: { args: FLAGS.concat(['--host-resolver-rules=' + rules]) } });

      for (const name of foreign) {
        const evil = await newPage(br.ctx);
        const shown = await evil.goto('http://' + name + ':' + lan.port + '/');
        assert.equal(shown.status(), 403, name);
        assert.match(await evil.textContent('body'), /请用这台电脑的 IP 地址打开管理页面/, name);
        // Wrong passwords and then the right one, from that page: none reaches the password check.
        const tries = await evil.evaluate(async (pw) => {
          const out = [];
          for (const p of ['wrong-1', 'wrong-2', 'wrong-3', pw]) {
            const r = await fetch('/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: p }) });
            out.push(r.status);
          }
          return out;
        }, password);
        assert.deepEqual(tries, [403, 403, 403, 403], name);
        await evil.close();
      }

      // The first of these comes from the same address as the refused page: its tries were not
      // counted as failures, so it is not held back.
      for (const name of ['127.0.0.1', 'localhost', own, own + '.local', lanIp]) {
        const page = await newPage(br.ctx);
        const r = await page.goto('http://' + name + ':' + lan.port + '/');
        assert.equal(r.status(), 200, name);
        await page.waitForSelector('#login-mask');
        await page.fill('#login-mask input', password);
        await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.press('#login-mask input', 'Enter')]);
        await page.waitForSelector('#main > *');
        const app = await page.evaluate(() => fetch('/api/app').then((x) => x.status));
        assert.equal(app, 200, name);
        assert.deepEqual(page.errors, [], name);
        await page.close();
      }
    } finally {
      if (br) await br.close();
      if (lan) await lan.stop();
      netlab.removeLan(ns, peer);
      fs.rmSync(wrapDir, { recursive: true, force: true });
    }
  });
