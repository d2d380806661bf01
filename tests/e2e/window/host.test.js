// The window's host functions, called by a test page in the real window (the window library run
// alone by window_probe under Xvfb): every function, the page callbacks, and refusals for
// anything that is not our own script on the start origin.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { binDir, until } = require('../real/lib.js');
const { startDesktop } = require('./xenv.js');

// The page runs whatever the test queues: {fn, args} calls a window function, {eval} a script.
const LOOP = `<script>
window.__qvCloseAsk = function (o) { fetch('/event', { method: 'POST', body: JSON.stringify({ closeAsk: o }) }); };
window.__qvOpenURLFailed = function (m) { fetch('/event', { method: 'POST', body: JSON.stringify({ openFailed: m }) }); };
(async function () {
  for (;;) {
    const cmd = await (await fetch('/next')).json();
    let res;
    try {
      const v = cmd.eval ? await (0, eval)(cmd.eval) : await window[cmd.fn].apply(window, cmd.args || []);
      res = { ok: v === undefined ? null : v };
    } catch (e) { res = { err: String(e && e.message || e) }; }
    await fetch('/result', { method: 'POST', body: JSON.stringify(res) });
  }
})();
</script>`;

function pageServer(body) {
  const queue = [], waiting = [], results = [], events = [];
  const srv = http.createServer((req, res) => {
    let data = '';
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      if (req.url === '/next') { waiting.push(res); pump(); return; }
      if (req.url === '/result') { results.push(JSON.parse(data)); res.end('{}'); return; }
      if (req.url === '/event') { events.push(JSON.parse(data)); res.end('{}'); return; }
      res.setHeader('Content-Type', 'text/html; charset=utf-8');
      res.end('<!doctype html><html><body style="background:#123456">' + body + '</body></html>');
    });
  });
  function pump() { while (queue.length && waiting.length) waiting.shift().end(JSON.stringify(queue.shift())); }
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => {
    const s = { srv, events, port: srv.address().port };
    s.url = 'http://127.0.0.1:' + s.port + '/';
    s.call = async (cmd) => {
      const n = results.length;
      queue.push(cmd); pump();
      await until(() => results.length > n, 20000, 'the page to answer ' + JSON.stringify(cmd));
      return results[n];
    };
    resolve(s);
  }));
}

test('a page in the window calls every host function; other origins are refused', { timeout: 180000 }, async (t) => {
  const desk = await startDesktop({});
  const a = await pageServer(LOOP);
  // Another origin: the same loop, but its answers land on its own server.
  const b = await pageServer(LOOP);
  const probe = spawn(path.join(binDir(), 'tests', 'e2e', 'window_probe'), [a.url], {
    env: Object.assign({}, desk.xenv, { PROBE_RUNNING: '2', PROBE_DATA: path.join(desk.dir, 'view'), ASAN_OPTIONS: 'detect_leaks=0' }),
    stdio: ['pipe', 'pipe', 'inherit']
  });
  let out = '';
  probe.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((r) => probe.on('exit', (c) => r(c)));
  t.after(() => { try { probe.kill('SIGKILL'); } catch (e) { /* gone */ } a.srv.close(); b.srv.close(); desk.stop(); });

  const boot = await a.call({ eval: 'window.__QV_BOOT' });
  assert.deepEqual(boot, { ok: '0123456789abcdef' });
  const names = await a.call({ eval: "['hostWinDrag','hostWinMin','hostWinMaxToggle','hostWinClose','hostWinIsMax','hostDblClickTime','hostCloseAck','hostWinHide','hostWinQuit','hostOpenURL','hostReady'].filter(function (n) { return typeof window[n] === 'function'; }).length" });
  assert.deepEqual(names, { ok: 11 });
  assert.deepEqual(await a.call({ fn: 'hostReady' }), { ok: null });
  const win = await until(() => desk.windows()[0], 20000, 'the window');
  assert.match(out, /owner \d+/);
  assert.equal(+/owner (\d+)/.exec(out)[1], parseInt(win.id, 16), 'the dialog owner is the window');

  // GTK's double-click time (the test desktop sets it).
  assert.deepEqual(await a.call({ fn: 'hostDblClickTime' }), { ok: 333 });
  assert.deepEqual(await a.call({ fn: 'hostWinIsMax' }), { ok: false });
  await a.call({ fn: 'hostWinMaxToggle' });
  await until(async () => (await a.call({ fn: 'hostWinIsMax' })).ok === true, 10000, 'maximised');
  await a.call({ fn: 'hostWinMaxToggle' });
  await until(async () => (await a.call({ fn: 'hostWinIsMax' })).ok === false, 10000, 'restored');

  // Drag: a move that follows the pointer while its button is held.
  const before = desk.windows()[0];
  desk.x('xdotool', ['mousemove', String(before.x + 400), String(before.y + 10), 'mousedown', '1']);
  await a.call({ fn: 'hostWinDrag' });
  await new Promise((r) => setTimeout(r, 300));
  desk.x('xdotool', ['mousemove', String(before.x + 500), String(before.y + 70)]);
  await new Promise((r) => setTimeout(r, 300));
  desk.x('xdotool', ['mouseup', '1']);
  await until(() => { const w = desk.windows()[0]; return w.x === before.x + 100 && w.y === before.y + 60; }, 10000, 'the window to follow the drag');

  // Links: a refused address rejects at once; a failed opener reaches the page's callback.
  assert.deepEqual(await a.call({ fn: 'hostOpenURL', args: ['file:///etc/passwd'] }), { err: '只能打开 http 或 https 开头的网址' });
  assert.deepEqual(await a.call({ fn: 'hostOpenURL', args: ['https://example.com/a%zz'] }), { ok: null });
  await until(() => desk.opened().some((o) => o.arg === 'https://example.com/a%zz' && o.n === 1), 10000, 'the opener');
  assert.deepEqual(await a.call({ fn: 'hostOpenURL', args: ['https://example.com/fail'] }), { ok: null });
  await until(() => a.events.some((e) => e.openFailed), 10000, 'the failure callback');
  assert.equal(a.events.find((e) => e.openFailed).openFailed, '用默认浏览器打开 https://example.com/fail 失败：xdg-open 退出码 3');
  // Navigating away goes to the browser; the page stays.
  await a.call({ eval: "location.href = 'http://127.0.0.1:" + b.port + "/elsewhere'; 1" });
  await until(() => desk.opened().some((o) => o.arg === 'http://127.0.0.1:' + b.port + '/elsewhere'), 10000, 'the navigation to go to the browser');
  assert.deepEqual(await a.call({ eval: 'location.pathname' }), { ok: '/' });

  // A message that does not come from our own script is refused.
  const forged = await a.call({ eval: "window.webkit.messageHandlers.qvhost.postMessage(JSON.stringify({ fn: 'hostWinMin', args: [] }))" });
  assert.ok(forged.err, JSON.stringify(forged));
  // A frame from another origin: it either never loads (sent to the browser) or has no host
  // functions and its messages are refused.
  await a.call({ eval: "var f = document.createElement('iframe'); f.src = 'http://127.0.0.1:" + b.port + "/frame'; document.body.appendChild(f); 1" });
  await until(() => desk.opened().some((o) => o.arg.endsWith('/frame')) || b.events !== null, 5000, 'the frame');
  await new Promise((r) => setTimeout(r, 1500));
  if (!desk.opened().some((o) => o.arg.endsWith('/frame'))) {
    const there = await b.call({ eval: "typeof window.hostWinMin + ' ' + typeof window.__QV_BOOT" });
    assert.deepEqual(there, { ok: 'undefined undefined' });
    const refused = await b.call({ eval: "window.webkit.messageHandlers.qvhost.postMessage(JSON.stringify({ fn: 'hostWinQuit', args: [] }))" });
    assert.ok(refused.err, JSON.stringify(refused));
  }

  // Closing with two servers running asks the page; the tray is there (the fake watcher), once
  // the program has registered its icon, which on a busy machine can come after the page.
  await desk.trayItem();
  await a.call({ fn: 'hostWinClose' });
  await until(() => a.events.some((e) => e.closeAsk), 10000, 'the close question');
  assert.deepEqual(a.events.find((e) => e.closeAsk).closeAsk, { tray: true, running: 2 });
  assert.deepEqual(await a.call({ fn: 'hostCloseAck' }), { ok: null });

  // Minimise, hide (with a tray: unmapped), quit.
  const id = desk.windows()[0].id;
  await a.call({ fn: 'hostWinMin' });
  await until(() => desk.iconic(id), 10000, 'iconified');
  await a.call({ fn: 'hostWinHide' });
  await until(() => !desk.viewable(id) && !desk.iconic(id), 10000, 'hidden');
  assert.equal((await desk.waitEvent((e) => e.event === 'notify', 10000, 'the tray hint')).summary, 'Quarvane 还在运行');
  a.call({ fn: 'hostWinQuit' }).catch(() => null);
  assert.equal(await exited, 0);
  assert.match(out, /closed 0/);
});
