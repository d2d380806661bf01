// A servers folder in which no folder can be made (the kernel's own folders under /proc), through
// the built program: the wizard at 1280×800 and 420×860 is told why at once, on its own form, with
// no creation task started and no Java fetched first; the storage setting says the same true
// reason instead of calling a folder that is there missing.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, startFakes, fakesBinary } = require('./lib.js');

const WHY = '文件夹 /proc/sys 是系统内核的虚拟文件夹（proc），不是磁盘上的，里面不能建文件夹，请换一个普通磁盘上的文件夹';
const skip = fakesBinary() ? false : 'qv_fakeservices is not built';
let fakes, prog, br;
test.before(async () => {
  if (skip) return;
  fakes = await startFakes();
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }))
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
});

test('the wizard says why a server folder cannot be made under /proc/sys, on its form, before any task', { skip, timeout: 120000 }, async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 420, height: 860 }]) {
    const at = viewport.width + ' px';
    const page = await openAt(br.ctx, prog.url, '#/create/new', viewport);
    await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
    await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click();
    await page.locator('.wiz-step.cur', { hasText: '基本设置' }).waitFor();
    await page.locator('input[placeholder="比如：生存服"]').fill('qv');
    await page.locator('input[placeholder="留空用默认存放位置"]').fill('/proc/sys');
    await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
    await page.locator('button', { hasText: '创建服务器' }).click();
    const notice = page.locator('#toasts .toast', { hasText: '无法创建服务器' });
    await notice.waitFor({ timeout: 15000 });
    const text = await notice.innerText();
    assert.ok(text.includes('建不了文件夹 /proc/sys/qv：' + WHY), at + ': ' + text);
    assert.doesNotMatch(text, /不存在/, at);
    assert.equal(await notice.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    }), true, 'the notice is hidden at ' + at);
    // still on the form where the folder was chosen; no task was started for it
    assert.equal(await page.locator('.wiz-step.cur', { hasText: '基本设置' }).count(), 1, at);
    assert.doesNotMatch(page.url(), /#\/task\//, at);
    assert.deepEqual(page.errors, [], at);
    await page.close();
  }
  assert.deepEqual((await prog.api('/api/tasks')).json.data, []);
});

test('the servers folder setting gives the true reason a folder under /proc/sys cannot be made', { skip }, async () => {
  const r = await prog.api('/api/config', { method: 'PUT', body: { serversDir: '/proc/sys/qv' } });
  assert.equal(r.status, 400, JSON.stringify(r.json));
  assert.ok(r.json.error.includes('建不了文件夹 /proc/sys/qv：' + WHY), r.json.error);
});
