// What a person sees on a phone-wide window (420 × 860), through the built program in Chromium:
// the AI 每日额度 usage reads as a line, not a column of single words; and a notice raised on one
// page does not follow the person to the next one and lie over it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, prepareServer, until, coveredPoints } = require('./lib.js');

const NARROW = { width: 420, height: 860 };

let prog, br;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      const srv = prepareServer(dir, 'A');
      fs.mkdirSync(path.join(srv, 'world'));
      fs.writeFileSync(path.join(srv, 'world', 'level.dat'), 'a world');
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
});

test('the AI 每日额度 usage reads as a line at both widths, each of its phrases on one line in sight', async () => {
  for (const viewport of [NARROW, { width: 1280, height: 800 }]) {
    const page = await openAt(br.ctx, prog.url, '#/settings/ai', viewport);
    const rows = page.locator('.task-row[data-feature]');
    await rows.first().waitFor({ timeout: 30000 });
    assert.ok(await rows.count() >= 1);
    for (let i = 0; i < await rows.count(); i++) {
      const usage = rows.nth(i).getByText(/^今天已用/);
      await usage.scrollIntoViewIfNeeded();
      // Each phrase's lines as drawn, and whether the point at its middle shows it.
      const phrases = await usage.evaluate((el) => {
        const node = el.firstChild, text = node.textContent;
        return ['今天已用 0 token', '本月 0 token'].map((p) => {
          const at = text.indexOf(p), range = document.createRange();
          if (at < 0) return { p, missing: text };
          range.setStart(node, at);
          range.setEnd(node, at + p.length);
          const rects = Array.from(range.getClientRects()).filter((r) => r.width > 1);
          const tops = new Set(rects.map((r) => Math.round(r.top)));
          const r = range.getBoundingClientRect();
          return { p, lines: tops.size, seen: el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) };
        });
      });
      for (const x of phrases) assert.ok(x.lines === 1 && x.seen, viewport.width + ' px, row ' + i + ': ' + JSON.stringify(x));
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

// Every card of the page is what a point of it shows (nothing lies over any of it).
async function cardsInSight(page, what) {
  await page.locator('#toasts .toast.leaving').waitFor({ state: 'detached' });
  const hidden = await coveredPoints(page.locator('#main [data-view-body] .panel, #main [data-view-body] .card'));
  assert.deepEqual(hidden, [], what);
}

test('the notice of a restore stays on the backups page it was raised on and never lies over 定时任务 at 420 px', async () => {
  for (const [leave, label] of [['after the notice', 'one'], ['before the answer', 'two']]) {
    const made = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label } });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const page = await openAt(br.ctx, prog.url, '#/inst/A/world/backups', NARROW);
    await page.locator('tr', { hasText: label }).locator('button[data-bk="restore"]').click();
    const dlg = page.locator('.dlg', { hasText: '还原这份备份？' });
    await dlg.locator('label', { hasText: '还原后重新启动' }).locator('input[type=checkbox]').check();
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/instances/A/backups/restore'));
    await dlg.locator('[data-role=ok]').click();
    if (leave === 'after the notice') {
      // told on the page where it was asked
      await page.locator('#toasts .toast', { hasText: '已还原，服务器正在重新启动' }).waitFor({ timeout: 60000 });
    }
    await page.locator('a.tab', { hasText: '定时任务' }).click();
    await page.locator('#main [data-view-body]', { hasText: '每日定时任务' }).waitFor();
    await answer;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await cardsInSight(page, leave);
    assert.deepEqual(page.errors, [], leave);
    await page.close();
    assert.equal((await prog.api('/api/instances/A/stop', { method: 'POST' })).status, 200);
    await until(async () => (await prog.instances()).find((x) => x.name === 'A').status === 'stopped', 60000, 'A stopped');
  }
});
