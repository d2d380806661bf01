// A console viewer that falls behind a flooding server, through the built program and the fake
// server in a real JVM: the lines it misses are counted and said in its stream at the place they
// were missed, so what it got and what it was told add up to what the server wrote; the page shows
// the gap as a line of its own at both widths, and the log names the count when the viewer leaves.
// A viewer that takes nothing for as long as the program waits for one (a busy machine can take
// that long over the flood) is let go, and the last its stream says is how many lines it will not
// get: up to its end, too, every line is received or counted where it was.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, prepareServer, until } = require('./lib.js');

// Enough text (about 10 MB of events) that the system's buffers of a connection nobody reads
// cannot hold it.
const SPAM = 150000;
const SPAM_RE = /Spam line (\d+) of (\d+)/;

let prog, br;
// Streams and relays a test opened, ended after it whatever way it ended: left open they would
// keep this file's process alive after a failed wait.
const opened = [];
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A');
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  for (const o of opened) o.destroy();
  if (prog) await prog.api('/api/instances/A/stop', { method: 'POST' }).catch(() => null);
  if (br) await br.close();
  if (prog) await prog.stop();
});

// A console stream read over a plain socket (HTTP/1.0, so the body is the events as they are),
// that can stop reading. Each event is kept as {line} or {skipped}.
function rawStream(name) {
  const sock = net.connect(prog.port, '127.0.0.1');
  opened.push(sock);
  const s = { sock, events: [], buf: '', head: null, waiters: [], closed: false };
  sock.on('close', () => { s.closed = true; });
  sock.setEncoding('utf8');
  sock.write('GET /api/instances/' + name + '/console?token=' + prog.token + ' HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n');
  sock.on('data', (d) => {
    s.buf += d;
    if (s.head === null) {
      const end = s.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      s.head = s.buf.slice(0, end);
      s.buf = s.buf.slice(end + 4);
    }
    for (let end; (end = s.buf.indexOf('\n\n')) >= 0;) {
      const ev = s.buf.slice(0, end);
      s.buf = s.buf.slice(end + 2);
      if (ev.startsWith(':')) continue;
      const kind = /^event: (.*)$/m.exec(ev);
      const data = /^data: (.*)$/m.exec(ev)[1];
      s.events.push(kind ? { [kind[1]]: Number(data) } : { line: JSON.parse(data) });
    }
    s.waiters = s.waiters.filter((w) => !w());
  });
  // Resolves once `fn(events)` is true; a stream that ends first, or `ms` without it, fails the
  // wait, naming it.
  s.until = (fn, what, ms) => new Promise((resolve, reject) => {
    let timer = null;
    const check = () => { if (fn(s.events)) { clearTimeout(timer); resolve(); return true; } return false; };
    if (check()) return;
    s.waiters.push(check);
    timer = setTimeout(() => reject(new Error('no ' + what + ' within ' + ms / 1000 + ' s; ' + s.events.length + ' events')), ms);
    sock.once('close', () => { clearTimeout(timer); reject(new Error('the stream ended before ' + what + '; ' + s.events.length + ' events')); });
  });
  return s;
}

// The highest spam line a stream accounts for, received or counted as skipped.
function coveredSpam(events) {
  let last = 0;
  for (const e of events) {
    const m = e.line && SPAM_RE.exec(e.line);
    if (m) last = +m[1];
    else if (e.skipped && last) last += e.skipped;
  }
  return last;
}

// A loopback relay in front of the program that can stop passing on the answer of the page's
// console stream, as a browser on a slow link would fall behind.
function relay() {
  const held = [];
  const server = net.createServer((client) => {
    const up = net.connect(prog.port, '127.0.0.1');
    opened.push(client, up);
    // A kept-alive connection may carry the stream's request after others.
    client.on('data', (d) => {
      if (/GET \/api\/instances\/[^ ]*\/console\?/.test(d.toString('latin1')) && !held.includes(up)) held.push(up);
      up.write(d);
    });
    up.on('data', (d) => client.write(d));
    client.on('error', () => up.destroy());
    up.on('error', () => client.destroy());
    client.on('close', () => up.destroy());
    // What the program said last goes on to the page before its end does.
    up.on('close', () => client.end());
  });
  opened.push({ destroy: () => server.close() });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: prog.url.replace(':' + prog.port + '/', ':' + server.address().port + '/'),
    held, hold: () => held.forEach((u) => u.pause()), resume: () => held.forEach((u) => u.resume()), close: () => new Promise((r) => server.close(r))
  })));
}

test('a viewer that stops reading during a flood is told where and how many lines it missed, and the page shows it', { timeout: 300000 }, async () => {
  const keeper = rawStream('A');
  assert.equal((await prog.api('/api/instances/A/start', { method: 'POST' })).status, 200);
  await keeper.until((ev) => ev.some((e) => e.line && e.line.includes('Done (')), '"Done (" line of the server', 90000);

  const slow = rawStream('A');
  await until(() => slow.head !== null, 20000, 'the slow stream answers');
  assert.match(slow.head, /^HTTP\/1\.[01] 200/);
  const proxy = await relay();
  const sizes = [{ width: 1280, height: 800 }, { width: 420, height: 860 }];
  const pages = [];
  for (const viewport of sizes) {
    const page = await openAt(br.ctx, proxy.url, '#/inst/A/console', viewport);
    await page.locator('.console .cl', { hasText: 'Done (' }).first().waitFor({ timeout: 30000 });
    pages.push(page);
  }
  assert.equal(proxy.held.length, sizes.length, 'both pages\' console streams pass the relay');
  proxy.hold();
  slow.sock.pause();

  const letGo = () => (prog.child.errText.match(/的一位查看者跟不上输出/g) || []).length;
  const none = letGo();
  const sent = await prog.api('/api/instances/A/command', { method: 'POST', body: { cmd: 'fake:spam ' + SPAM } });
  assert.equal(sent.status, 200, JSON.stringify(sent.json));
  // The flood is over for the program once a viewer that reads accounts for its last line; the
  // viewers read again then, or once the program has let one of them go.
  await until(() => coveredSpam(keeper.events) >= SPAM || letGo() > none, 180000, 'end of the flood at the viewer that reads, or a viewer let go');

  slow.sock.resume();
  proxy.resume();
  // Once every viewer accounts for the whole flood its queue is empty, so the next line reaches
  // all; a viewer let go has its stream end right after its last count.
  await slow.until((ev) => ev.some((e) => e.skipped), 'skip event at the viewer that fell behind', 30000);
  await until(() => slow.closed || coveredSpam(slow.events) >= SPAM, 30000, 'account of the whole flood, or the end of the stream, at the viewer that fell behind');
  for (const page of pages) {
    await page.waitForFunction((total) => {
      let last = 0;
      for (const el of document.querySelectorAll('.console .cl')) {
        const m = /Spam line (\d+) of/.exec(el.textContent), k = /跳过了 (\d+) 行/.exec(el.textContent);
        if (m) last = +m[1];
        else if (k && last) last += +k[1];
        else if (el.textContent.includes('控制台连接中断')) return true;
      }
      return last >= total;
    }, SPAM, { timeout: 60000, polling: 200 }).catch((e) => { throw new Error('no account of the whole flood, nor the end of its stream, on the page within 60 s: ' + e.message); });
  }
  const kept = !slow.closed;
  if (kept) {
    const after = await prog.api('/api/instances/A/command', { method: 'POST', body: { cmd: 'fake:print after the flood' } });
    assert.equal(after.status, 200);
    await slow.until((ev) => ev.some((e) => e.line && e.line.includes('after the flood')), 'line after the flood', 30000);
  }

  // From the first spam line to the line after the flood (or the end of the stream): every spam
  // line is received or counted, each count standing exactly where its lines were.
  const from = slow.events.findIndex((e) => e.line && SPAM_RE.test(e.line));
  assert.ok(from >= 0, 'the slow viewer got the start of the flood');
  let received = 0, skipped = 0, expect = +SPAM_RE.exec(slow.events[from].line)[1];
  assert.equal(expect, 1);
  const flood = slow.events.slice(from);
  for (const e of flood) {
    if (e.line && e.line.includes('after the flood')) break;
    if (e.skipped) { skipped += e.skipped; expect += e.skipped; continue; }
    const m = SPAM_RE.exec(e.line);
    assert.ok(m, 'only flood lines during the flood: ' + e.line);
    assert.equal(+m[1], expect, 'line ' + m[1] + ' where ' + expect + ' was due');
    received++; expect++;
  }
  if (kept) assert.equal(received + skipped, SPAM, received + ' received and ' + skipped + ' said to be skipped');
  else assert.ok(flood[flood.length - 1].skipped, 'a viewer let go is told last how many lines it will not get: ' + JSON.stringify(flood.slice(-2)));
  assert.ok(skipped > 0, 'the viewer fell behind');

  for (const [k, page] of pages.entries()) {
    const at = JSON.stringify(sizes[k]);
    const marks = page.locator('.console [data-role=console-skip]');
    await marks.first().waitFor({ timeout: 30000 });
    const text = await marks.first().innerText();
    const m = /^（此处跳过了 (\d+) 行：输出太快，没来得及送到这个页面）$/.exec(text);
    assert.ok(m && +m[1] > 0, at + ': ' + text);
    const ended = await page.locator('.console .cl', { hasText: '控制台连接中断' }).count() > 0;
    if (!ended) await page.locator('.console .cl', { hasText: 'INFO]: after the flood' }).waitFor({ timeout: 30000 });
    // The gap stands between the lines around it, in sight where the console follows its end;
    // a page let go is told of its last gap right before the end of its stream.
    const mark = marks.last();
    const around = await mark.evaluate((el) => [el.previousElementSibling && el.previousElementSibling.textContent, el.nextElementSibling && el.nextElementSibling.textContent]);
    const before = SPAM_RE.exec(around[0] || ''), next = SPAM_RE.exec(around[1] || '');
    const n = +/跳过了 (\d+) 行/.exec(await mark.innerText())[1];
    if (before && next) assert.equal(+next[1], +before[1] + n + 1, at + ': ' + JSON.stringify(around));
    if (ended) assert.match(around[1] || '', /控制台连接中断/, at + ': ' + JSON.stringify(around));
    await mark.scrollIntoViewIfNeeded();
    assert.equal(await mark.evaluate((el) => { const r = el.getBoundingClientRect(); return el.contains(document.elementFromPoint(r.left + Math.min(20, r.width / 2), r.top + r.height / 2)); }), true, at);
    assert.ok((await mark.boundingBox()).width <= sizes[k].width, at);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  // The log says it once, as the viewer leaves.
  slow.sock.destroy();
  // A departure the program misses is still found by the stream's next keep-alive (15 s): the
  // wait is past that on a busy machine, and a failure shows what the log said of its viewers.
  await until(() => prog.child.errText.includes('的一位查看者跟不上输出，跳过了 ' + skipped + ' 行'), 60000,
    'the log line of the viewer that left, ' + skipped + ' lines ' + (kept ? '(kept to the end)' : '(let go)')).catch((e) => {
    throw new Error(e.message + '; the log said: ' + JSON.stringify(prog.child.errText.match(/.*跟不上输出.*/g)));
  });
  keeper.sock.destroy();
  await proxy.close();
});
