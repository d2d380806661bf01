// Speed figures of the page against the built program, printed as diagnostics rather than
// asserted as timed failures: the servers list with 50 servers redraws only when its data
// changed, and a detail page opens a console holding 3,000 lines of backlog.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, freePort, until } = require('./lib.js');

let prog, br;
test.before(async () => {
  const ports = [];
  for (let i = 0; i < 50; i++) ports.push(await freePort());
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      for (let i = 0; i < 50; i++) prepareServer(dir, 's' + String(i).padStart(2, '0'), { port: ports[i] });
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (prog) { await prog.api('/api/instances/s00/stop', { method: 'POST' }).catch(() => null); }
  if (br) await br.close();
  if (prog) await prog.stop();
});

async function waitStatus(name, status, ms) {
  await until(async () => {
    const l = await prog.api('/api/instances');
    const row = (l.json && l.json.data || []).find((x) => x.name === name);
    return row && row.status === status;
  }, ms, name + ' ' + status);
}

test('the servers list with 50 servers redraws only when its data changed', { timeout: 120000 }, async (t) => {
  const page = await newPage(br.ctx);
  const t0 = Date.now();
  await page.goto(prog.url);
  await until(async () => (await page.locator('.inst-card').count()) === 50, 30000, '50 cards');
  const firstDraw = Date.now() - t0;
  // count the times the cards are replaced
  await page.evaluate(() => {
    window.__redraws = 0;
    // a redraw replaces the whole block of cards in the list's own element
    const list = document.querySelector('.inst-card').parentNode.parentNode;
    new MutationObserver((ms) => { if (ms.some((m) => m.addedNodes.length)) window.__redraws++; }).observe(list, { childList: true });
  });
  await page.waitForTimeout(10000); // three refreshes and more
  const idle = await page.evaluate(() => window.__redraws);
  // one server starts: its state is data that changed
  const t1 = Date.now();
  const started = await prog.api('/api/instances/s00/start', { method: 'POST' });
  await until(async () => page.evaluate(() => window.__redraws > 0), 15000, 'a redraw after the change').catch(() => null);
  const changeToRedraw = Date.now() - t1;
  const afterChange = await page.evaluate(() => window.__redraws);
  t.diagnostic('50 servers: first draw ' + firstDraw + ' ms; redraws in 10 s without changes: ' + idle +
    '; redraws after one server started: ' + afterChange + ' (' + changeToRedraw + ' ms after the start call, ' + started.status + ')');
  assert.equal(idle, 0);
  assert.ok(afterChange >= 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a detail page with 3,000 console lines of backlog shows the console', { timeout: 120000 }, async (t) => {
  await waitStatus('s00', 'running', 60000).catch(async () => {
    await prog.api('/api/instances/s00/start', { method: 'POST' });
    await waitStatus('s00', 'running', 60000);
  });
  const sent = await prog.api('/api/instances/s00/command', { method: 'POST', body: { cmd: 'fake:spam 3000' } });
  assert.equal(sent.status, 200, JSON.stringify(sent.json));
  await new Promise((r) => setTimeout(r, 1500));
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('.page-head h1');
  const m = await page.evaluate(() => new Promise((resolve) => {
    const t0 = performance.now();
    const out = {};
    location.hash = '#/inst/s00/console';
    (function check() {
      const c = document.querySelector('.console');
      const last = c && c.lastElementChild;
      if (c && out.box === undefined) out.box = performance.now() - t0;
      if (last && out.first === undefined) out.first = performance.now() - t0;
      if (c && c.children.length >= 3000 && last && /Spam line 3000 of 3000/.test(last.textContent)) {
        requestAnimationFrame(() => { out.all = performance.now() - t0; resolve(out); });
      } else setTimeout(check, 5);
    })();
  }));
  const ms = m.all;
  const lines = await page.locator('.console .cl').count();
  t.diagnostic('console with 3000 lines of backlog: box drawn ' + Math.round(m.box) + ' ms, first line ' + Math.round(m.first) + ' ms, all lines shown ' +
    Math.round(ms) + ' ms after the address changed (' + lines + ' lines kept)');
  assert.equal(lines, 3000);
  assert.deepEqual(page.errors, []);
  await page.close();
});
