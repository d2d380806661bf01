// Work typed or started on the page is neither lost nor done twice, and failures read as the
// program's own sentence, through the built program in Chromium: the new-tunnel dialog keeps its
// fields on a refusal, a double click on 立即备份 makes one backup while the running backup shows,
// error notices carry the server's sentence (an update feed's 404 says the release was not found),
// and the smaller points of the page (the 更多 menu, a stopped console, a stopped tunnel, the nav
// mark of a Java task, file choosers).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, prepareServer, freePort, until } = require('./lib.js');

let prog, br, feed;
test.before(async () => {
  // A release feed that has no such repository, as GitHub answers for a wrong name.
  feed = http.createServer((req, res) => { res.writeHead(404, { 'Content-Type': 'application/json' }); res.end('{"message":"Not Found"}'); });
  await new Promise((r) => feed.listen(0, '127.0.0.1', r));
  const port = await freePort();
  prog = await startProgram({
    env: { QUARVANE_UPDATE_API: 'http://127.0.0.1:' + feed.address().port },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, updateRepo: 'someone/nothing-here' }));
      const srv = prepareServer(dir, 'A', { port });
      fs.mkdirSync(path.join(srv, 'world', 'region'), { recursive: true });
      fs.writeFileSync(path.join(srv, 'world', 'level.dat'), Buffer.alloc(4096, 7));
      fs.writeFileSync(path.join(srv, 'world', 'region', 'r.0.0.mca'), Buffer.alloc(256 * 1024, 3));
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (feed) feed.close();
});

function open(hash) { return openAt(br.ctx, prog.url, hash); }

test('the new-tunnel dialog stays open on a refusal, with the reason beside its field and every field kept', async () => {
  const page = await open('#/tunnels');
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && /\/api\/tunnels$/.test(r.url())) posts.push(r.postDataJSON()); });
  await page.locator('#tn-add:not([disabled])').click();
  const dlg = page.locator('.dlg', { hasText: '新增隧道' });
  await dlg.waitFor();

  // A missing name is caught on the page: no request, the note stands under the name.
  await dlg.locator('[data-role="ok"]').click();
  await dlg.locator('.field-err', { hasText: '请填写隧道名称' }).waitFor();
  assert.equal(await page.locator('#tn-a-name').getAttribute('aria-invalid'), 'true');
  assert.equal(posts.length, 0);

  // The program refuses an own frps without its address: the dialog stays, the reason stands
  // beside the address, and what was typed is all still there.
  await page.locator('#tn-a-provider').selectOption('custom');
  await page.locator('#tn-a-name').fill('朋友进服');
  await page.locator('#tn-a-cred').fill('s3cret');
  await page.locator('#tn-a-rport').fill('30001');
  await page.locator('#tn-a-lport').fill('25570');
  await dlg.locator('[data-role="ok"]').click();
  const err = page.locator('#tn-a-saddr').locator('xpath=ancestor::label[1]').locator('.field-err');
  await err.waitFor();
  assert.match(await err.textContent(), /自定义 frps 需填写服务器地址/);
  assert.equal(posts.length, 1);
  assert.equal(await dlg.count(), 1);
  assert.equal(await page.locator('#tn-a-name').inputValue(), '朋友进服');
  assert.equal(await page.locator('#tn-a-cred').inputValue(), 's3cret');
  assert.equal(await page.locator('#tn-a-rport').inputValue(), '30001');
  assert.equal(await page.locator('#tn-a-lport').inputValue(), '25570');
  assert.equal(await page.locator('#tn-a-provider').inputValue(), 'custom');
  assert.equal(await page.locator('.field-err').count(), 1, 'the earlier note is gone');

  // Filled in, it saves once and closes.
  await page.locator('#tn-a-saddr').fill('frp.example.net');
  await dlg.locator('[data-role="ok"]').click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(posts.length, 2);
  await page.locator('.tn-row', { hasText: '朋友进服' }).waitFor();
  const list = (await prog.api('/api/tunnels')).json.data;
  const t = (Array.isArray(list) ? list : list.tunnels).find((x) => x.name === '朋友进服');
  assert.equal(t.localPort, 25570);
  assert.equal(t.remotePort, 30001);
  // A stopped tunnel shows no public address, even one it had.
  assert.equal(await page.locator('.tn-row', { hasText: '朋友进服' }).locator('.tn-addr').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a double click on 立即备份 makes one backup, and the running backup shows until it is done', async () => {
  const page = await open('#/inst/A/world/backups');
  await page.locator('.empty', { hasText: '还没有备份' }).waitFor();
  let posts = 0;
  // The answer is held back a little, so the running backup can be looked at.
  await page.route('**/api/instances/A/backups', async (route) => {
    if (route.request().method() === 'POST') { posts++; await new Promise((r) => setTimeout(r, 1500)); }
    await route.continue();
  });
  await page.locator('#bk-create').dblclick();
  const run = page.locator('.bk-run');
  await run.waitFor();
  assert.match(await run.textContent(), /正在备份世界/);
  assert.equal(await run.locator('[role="progressbar"]').count(), 1);
  assert.equal(await page.locator('#bk-create').isDisabled(), true);
  // Leaving the tab and coming back still shows it running, with the button off.
  await page.evaluate(() => { location.hash = '#/inst/A/console'; });
  await page.locator('#con-cmd').waitFor();
  await page.evaluate(() => { location.hash = '#/inst/A/world/backups'; });
  await page.locator('.bk-run').waitFor();
  assert.equal(await page.locator('#bk-create').isDisabled(), true);
  await page.locator('.toast', { hasText: '备份已完成' }).waitFor();
  await page.locator('.bk-run').waitFor({ state: 'hidden' });
  await page.locator('table.table tbody tr').first().waitFor();
  assert.equal(posts, 1);
  assert.equal(await page.locator('table.table tbody tr').count(), 1);
  assert.equal((await prog.api('/api/instances/A/backups')).json.data.length, 1);
  assert.equal(await page.locator('#bk-create').isDisabled(), false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('error notices carry the server\'s sentence, with details and a close button only where they belong', async () => {
  const page = await open('#/settings/java');
  const input = page.locator('input[placeholder*="java 程序的完整路径"]');
  await input.fill('/nowhere/jdk/bin/java');
  await page.locator('.panel', { hasText: '手动添加' }).locator('button', { hasText: '添加' }).click();
  const t = page.locator('.toast.err');
  await t.waitFor();
  // the program's sentence is shown whole, the path it names included; nothing more behind 详情
  assert.equal((await t.locator('> div').first().textContent()).trim(), '添加失败。无法识别该路径的 Java（java -version 执行失败）：/nowhere/jdk/bin/java');
  assert.equal(await t.locator('button', { hasText: '详情' }).count(), 0);
  // The notice stays clear of the page head, and closes by its own button.
  const head = await page.locator('.page-head').boundingBox();
  const box = await t.boundingBox();
  assert.ok(box.y >= head.y + head.height, `notice at ${box.y} overlaps the head ending at ${head.y + head.height}`);
  await t.locator('button.t-close').click();
  await t.waitFor({ state: 'detached' });

  // An update feed that answers 404 was reached: the release is not found, GitHub is not "unreachable".
  await page.evaluate(() => { location.hash = '#/settings/about'; });
  await page.locator('button', { hasText: '检查更新' }).click();
  const u = page.locator('.toast.err');
  await u.waitFor();
  const said = (await u.locator('> div').first().textContent()).trim();
  assert.match(said, /^检查更新失败：GitHub 上没有找到仓库 someone\/nothing-here 的发布版本/);
  assert.doesNotMatch(said, /连不上/);
  await u.locator('button.t-close').click();

  // A refusal the page makes itself has nothing more to show: no 详情.
  await page.evaluate(() => { location.hash = '#/create/import'; });
  await page.locator('button', { hasText: '开始导入' }).click();
  const own = page.locator('.toast.err', { hasText: '请先选择整合包文件' });
  await own.waitFor();
  assert.equal(await own.locator('button', { hasText: '详情' }).count(), 0);
  assert.equal(await own.locator('button.t-close').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('smaller points: the 更多 menu, a stopped console, a Java task\'s nav mark, the file chooser', async () => {
  const page = await open('#/instances');
  // Escape closes the menu and gives the focus back to its button.
  const more = page.locator('.inst-card', { hasText: 'A' }).locator('button', { hasText: '更多' });
  await more.click();
  await page.locator('.menu').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.menu').waitFor({ state: 'detached' });
  assert.equal(await more.evaluate((b) => b === document.activeElement), true);

  // A stopped server's console says so, with 启动.
  await page.evaluate(() => { location.hash = '#/inst/A/console'; });
  const stopped = page.locator('.con-stopped');
  await stopped.waitFor();
  assert.match(await stopped.textContent(), /服务器已停止/);
  assert.equal(await stopped.locator('button', { hasText: '启动' }).count(), 1);

  // A Java change runs as a task that belongs to the servers, not to the creation pages.
  const r = await prog.api('/api/instances/A/java', { method: 'PUT', body: { major: 29 } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const id = r.json.data.taskId || r.json.data.id || r.json.data;
  await page.evaluate((x) => { location.hash = '#/task/' + x; }, id);
  await page.locator('h1', { hasText: /Java|没有完成|已取消/ }).waitFor();
  await until(() => page.locator('.sb-item.active').getAttribute('data-view').then((v) => v === 'instances'), 5000, 'servers marked');

  // The modpack file is chosen through the page's own button, and its name shows.
  await page.evaluate(() => { location.hash = '#/create/import'; });
  const pick = page.locator('[data-role="file-pick"]');
  await pick.waitFor();
  // the browser's own control is out of sight (kept in the document for the form)
  assert.ok((await page.locator('input[type="file"]').boundingBox()).width <= 1);
  const file = path.join(prog.home, '整合包.mrpack');
  fs.writeFileSync(file, 'x');
  await page.locator('input[type="file"]').setInputFiles(file);
  assert.equal(await page.locator('.file-pick .file-name').textContent(), '整合包.mrpack');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The port a form offers comes a moment after the form is drawn. A port typed before it came is
// what the form keeps; while the field has the focus the offer waits, and it is taken once the
// field is left with nothing typed. Each time the test holds the offer until the field is as it
// says, so no timing decides which came first.
test('a port typed before the offered one comes is kept, and the offer waits while the field is in use', async () => {
  const offer = { port: 25599, from: 25565, usedBy: 'A' };
  for (const typed of ['25571', null]) {
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await open('#/instances');
    await page.route('**/api/ports/suggest*', async (route) => {
      await held;
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, data: offer }) });
    });
    const answered = page.waitForResponse((r) => r.url().includes('/api/ports/suggest'));
    await page.evaluate(() => { location.hash = '#/create/import'; });
    const port = page.locator('.field', { hasText: '端口' }).locator('input');
    if (typed) await port.fill(typed);
    else await port.focus();
    release();
    await answered;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await port.inputValue(), typed || '25565', 'while the field ' + (typed ? 'holds ' + typed : 'has the focus'));
    assert.equal(await page.getByText('已换成').count(), 0);
    if (!typed) {
      await port.blur();
      await until(async () => (await port.inputValue()) === '25599', 5000, 'the offer taken once the field is left');
      await page.getByText('端口 25565 已被服务器「A」占用，已换成 25599。').waitFor();
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
