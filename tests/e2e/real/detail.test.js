// A registered server's detail page against the built program: an old address opens the backups
// sub-page, and a settings form with changes asks before the page is left.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launchBrowser, openAt, prepareServer, freePort, until } = require('./lib.js');

let prog, br;
test.before(async () => {
  const port = await freePort();
  prog = await startProgram({
    prepare: (dir) => {
      require('node:fs').writeFileSync(require('node:path').join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A', { port });
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

function open(hash) { return openAt(br.ctx, prog.url, hash); }

test('#/inst/A/backups shows the backups sub-page and Back does not return to the old address', async () => {
  const page = await open('#/inst/A/backups');
  await page.waitForSelector('.subtab.active');
  assert.match(page.url(), /#\/inst\/A\/world\/backups$/);
  assert.equal(await page.textContent('.subtab.active'), '备份');
  assert.equal(await page.textContent('.tab.active'), '世界与备份');
  await page.locator('.empty', { hasText: '还没有备份' }).or(page.locator('table.table')).first().waitFor();
  await page.goBack();
  // Back lands on the list (an old address left in the history would land on the backups again)
  await page.waitForURL(/#\/instances$/, { timeout: 10000 });
  await page.locator('.inst-card').first().waitFor();
  assert.doesNotMatch(page.url(), /\/backups$/);
  assert.match(page.url(), /#\/instances$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the unsaved-changes guard asks before leaving a settings form with changes', async () => {
  const page = await open('#/inst/A/settings/jvm');
  const extra = page.locator('textarea.mono');
  await extra.waitFor();
  await extra.fill('-XX:+UseG1GC');
  await page.locator('.savebar', { hasText: '1 项未保存' }).waitFor();

  // leaving through the sidebar: asked, and "继续编辑" keeps the page and its text
  await page.click('.sb-item[data-view="settings"]');
  const dlg = page.locator('.dlg', { hasText: '放弃未保存的修改？' });
  await dlg.waitFor();
  assert.match(page.url(), /#\/inst\/A\/settings\/jvm$/);
  await dlg.locator('button', { hasText: '继续编辑' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.match(page.url(), /#\/inst\/A\/settings\/jvm$/);
  assert.equal(await extra.inputValue(), '-XX:+UseG1GC');

  // switching a sub-page asks too; confirming moves on
  await page.click('.subtab:has-text("全部配置")');
  await dlg.waitFor();
  await dlg.locator('button', { hasText: '放弃 1 项修改' }).click();
  await until(async () => /#\/inst\/A\/settings\/raw$/.test(page.url()), 5000, 'the raw settings address');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.savebar').count(), 0);

  // nothing was saved
  const list = await prog.api('/api/instances');
  const a = (list.json.data || []).find((x) => x.name === 'A');
  assert.ok(a, JSON.stringify(list.json));
  assert.deepEqual(a.extraJvm || [], []);
  assert.deepEqual(page.errors, []);
  await page.close();
});
