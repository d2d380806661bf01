// Settings against the built program: the LAN password and the number of backups kept show what
// was stored without a reload, and the firewall hint names this system's tools.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage } = require('./lib.js');

let prog, br;
test.before(async () => {
  prog = await startProgram({ prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true })) });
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

test('the number of backups kept shows the value the program stored', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/settings/storage');
  const keep = page.locator('input[type="number"]');
  await keep.waitFor();
  for (const typed of ['0', '7']) {
    await keep.fill(typed);
    await page.locator('.panel', { hasText: '保留的备份份数' }).locator('button', { hasText: '保存' }).click();
    await page.locator('.toast', { hasText: '已保存，每台服务器保留' }).last().waitFor();
    const stored = (await prog.api('/api/app')).json.data.config.backupKeep;
    assert.equal(await keep.inputValue(), String(stored), typed);
    if (typed === '7') assert.equal(stored, 7);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
