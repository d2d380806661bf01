// The scripted model-provider fake (qv_aifake) run as a process for the assistant's tests, and a
// reader of an assistant session's event stream.
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { binDir } = require('./lib.js');

function aiFakeBinary() {
  const p = path.join(binDir(), 'tests', 'fixtures', 'fakes', 'qv_aifake');
  return fs.existsSync(p) ? p : null;
}

// opts.wrap: an argv prefix (ip netns exec …); opts.fetch: how to reach the fake's plain HTTP
// address from here (the default fetch when it runs beside the test).
function startAIFake(opts) {
  opts = opts || {};
  const get = opts.fetch || (async (url, init) => {
    const r = await fetch(url, init);
    return { status: r.status, text: await r.text() };
  });
  return new Promise((resolve, reject) => {
    const argv = (opts.wrap || []).concat([aiFakeBinary()]);
    const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '', started = false;
    child.stdout.on('data', (b) => {
      out += b.toString();
      const nl = out.indexOf('\n');
      if (nl < 0 || started) return;
      started = true;
      const info = JSON.parse(out.slice(0, nl));
      info.script = async (list) => {
        const r = await get(info.http + '/__script', { method: 'POST', body: JSON.stringify(list) });
        assert.equal(r.status, 200);
      };
      info.clear = async () => {
        const r = await get(info.http + '/__script/clear', { method: 'POST' });
        assert.equal(r.status, 200);
      };
      info.chats = async () => JSON.parse((await get(info.http + '/__chats')).text).map((b) => JSON.parse(b));
      info.stop = () => new Promise((r) => {
        if (child.exitCode !== null) { r(); return; }
        child.once('exit', () => r());
        child.stdin.end();
        setTimeout(() => { try { child.kill('SIGTERM'); } catch (e) { /* gone */ } }, 5000);
      });
      resolve(info);
    });
    child.on('exit', (c) => reject(new Error('qv_aifake ended (' + c + ')')));
  });
}

// The event stream of a session: every event, in order, as parsed objects.
function openEvents(prog, id) {
  const events = [];
  const ctl = new AbortController();
  const done = (async () => {
    const res = await fetch(prog.base + '/api/assistant/sessions/' + id + '/events?token=' + prog.token, { signal: ctl.signal });
    events.status = res.status;
    if (res.status !== 200) return;
    const dec = new TextDecoder();
    let buf = '';
    try {
      for await (const chunk of res.body) {
        buf += dec.decode(chunk, { stream: true });
        let k;
        while ((k = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, k);
          buf = buf.slice(k + 2);
          if (block.startsWith('data: ')) events.push(JSON.parse(block.slice(6)));
        }
      }
    } catch (e) { /* aborted */ }
    events.ended = true;
  })();
  return { events, close: () => { ctl.abort(); return done; } };
}

module.exports = { aiFakeBinary, startAIFake, openEvents };
