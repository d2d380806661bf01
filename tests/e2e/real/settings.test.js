// Settings against the built program: the LAN password shows what was stored without a reload,
// the firewall hint names this system's tools, and the number of backups kept is checked and,
// when lower than the archives a server has, asked for first.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer } = require('./lib.js');

let prog, br;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A');
      prepareServer(dir, 'B');
      const backups = path.join(dir, 'backups', 'A');
      fs.mkdirSync(backups, { recursive: true });
      for (const f of ['20240101-010101.000000001.zip', '20240102-010101.000000001-周末.zip', '20240103-010101.000000001.zip', 'my own.zip']) {
        fs.writeFileSync(path.join(backups, f), 'PK');
      }
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

test('the LAN password shows as stored once saved, and the firewall hint is for this system', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/settings/lan');
  const note = page.locator('.field-note', { hasText: '访问密码' });
  await note.waitFor();
  assert.equal(await note.textContent(), '还没有设置访问密码。');
  const text = await page.textContent('#main');
  assert.match(text, /终端/);
  assert.match(text, /sudo ufw allow \d+\/tcp/);
  assert.match(text, /firewall-cmd --permanent --add-port=\d+\/tcp/);
  assert.doesNotMatch(text, /netsh|命令提示符/);
  await page.fill('input[type="password"]', 'secret-pass-1');
  await page.locator('button', { hasText: '保存密码' }).click();
  await page.locator('.toast', { hasText: '已保存访问密码' }).waitFor();
  assert.equal(await note.textContent(), '已设置访问密码。');
  assert.match(await page.getAttribute('input[type="password"]', 'placeholder'), /已设置/);
  assert.equal((await prog.api('/api/app')).json.data.lanSet, true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the number of backups kept: a count out of range is refused, a lower one than a server has is asked first', async () => {
  // Nothing of a refused call is saved.
  const bad = await prog.api('/api/config', { method: 'PUT', body: { backupKeep: -3, minimizeToTray: true } });
  assert.equal(bad.status, 400);
  assert.equal(bad.json.error, '备份保留份数要在 1 到 1000 之间');
  const before = (await prog.api('/api/app')).json.data.config;
  assert.equal(before.backupKeep, undefined);
  assert.notEqual(before.minimizeToTray, true);
  assert.equal((await prog.api('/api/config', { method: 'PUT', body: { backupKeep: 1001 } })).status, 400);

  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/settings/storage');
  const keep = page.locator('input[type="number"]');
  await keep.waitFor();
  const save = page.locator('.panel', { hasText: '保留的备份份数' }).locator('button', { hasText: '保存' });
  const stored = async () => (await prog.api('/api/app')).json.data.config.backupKeep;
  await keep.fill('0');
  await save.click();
  await page.locator('.toast', { hasText: '备份保留份数要在 1 到 1000 之间' }).waitFor();
  assert.equal(await stored(), undefined);

  // "A" has three archives of the program's and one of the user's own: seven asks nothing.
  await keep.fill('7');
  await save.click();
  await page.locator('.toast', { hasText: '已保存，每台服务器保留 7 份' }).waitFor();
  assert.equal(await stored(), 7);
  assert.equal(await keep.inputValue(), '7');

  // One would delete two of them: asked, and cancelling keeps seven.
  await keep.fill('1');
  await save.click();
  const dlg = page.locator('.dlg', { hasText: '会删掉「A」最旧的 2 份备份' });
  await dlg.waitFor();
  await dlg.locator('button', { hasText: '取消' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(await stored(), 7);
  await save.click();
  await dlg.locator('button', { hasText: '保存' }).click();
  await page.locator('.toast', { hasText: '已保存，每台服务器保留 1 份' }).waitFor();
  assert.equal(await stored(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});
