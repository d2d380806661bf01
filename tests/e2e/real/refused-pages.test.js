// Servers the program will not run, through the built program in Chromium: the page of a server
// listed as not trusted asks nothing that can only be refused, and a start refused for a Java in
// another user's folder says what to do instead, with the way there.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startProgram, launchBrowser, newPage, openAt, prepareServer, tempDir, markingJdk } = require('./lib.js');

const skip = process.getuid() !== 0 && 'needs root to make files of another user';
const NOBODY = 65534;

// A page that records every request it sends and every console error.
async function watchedPage(ctx) {
  const page = await newPage(ctx);
  page.requests = [];
  page.consoleErrors = [];
  page.on('request', (r) => page.requests.push(r.method() + ' ' + new URL(r.url()).pathname));
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
  return page;
}

test('the page of a server listed as not trusted sends nothing that can only be refused', { skip, timeout: 120000 }, async () => {
  const prog = await startProgram({
    prepare: (data) => {
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      fs.chmodSync(prepareServer(data, 'opened'), 0o777);
      prepareServer(data, 'mine');
    }
  });
  const br = await launchBrowser();
  try {
    const row = (await prog.instances()).find((r) => r.name === 'opened');
    assert.ok(row && row.untrusted, JSON.stringify(row));
    const page = await watchedPage(br.ctx);
    await page.goto(prog.url);
    await page.waitForSelector('#main > *');
    // Visited again and again, from the list and by its address.
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => { location.hash = '#/instances'; });
      await page.locator('[data-role=untrusted]', { hasText: 'opened' }).waitFor({ timeout: 20000 });
      await page.evaluate(() => { location.hash = '#/inst/opened'; });
      await page.locator('#main .errbox', { hasText: '服务器「opened」不可信' }).waitFor({ timeout: 20000 });
    }
    // A usable server's page, visited last, asks for its pending files: the page is not mute.
    await page.evaluate(() => { location.hash = '#/inst/mine'; });
    await page.locator('.dhead h1', { hasText: 'mine' }).waitFor({ timeout: 20000 });
    await page.waitForRequest((r) => r.url().endsWith('/api/instances/mine/import-pending'), { timeout: 20000 }).catch(() => null);
    // Judging it again is what lets a mended server back in without a restart: asked, and answered
    // (a console error would show a refusal); nothing else is asked of it.
    const ofOpened = page.requests.filter((r) => r.includes('/api/instances/opened') && r !== 'POST /api/instances/opened/recheck');
    assert.deepEqual(ofOpened, [], 'calls made for the refused server');
    assert.ok(page.requests.includes('GET /api/instances/mine/import-pending'), page.requests.join('\n'));
    assert.deepEqual(page.consoleErrors, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await br.close();
    await prog.stop();
  }
});

test('a start refused for a Java in another user\'s folder says to choose another or download one, and leads there', { skip, timeout: 180000 }, async () => {
  // The program runs as nobody; the Java lies in a folder of another user (uid 65533) inside
  // one of the administrator's: not the person's to take over, so no command is given.
  const top = tempDir('java-theirs');
  fs.chmodSync(top, 0o755);
  const theirs = path.join(top, 'theirs');
  const mark = path.join(top, 'ran');
  const java = markingJdk(path.join(theirs, 'jdk'), mark);
  execFileSync('chown', ['-R', '65533:65533', theirs]);
  const home = path.join(top, 'home');
  fs.mkdirSync(home);
  let prog = null, br = null;
  try {
    prog = await startProgram({
      home,
      wrap: ['setpriv', '--reuid=' + NOBODY, '--regid=' + NOBODY, '--clear-groups'],
      prepare: (data) => {
        fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
        prepareServer(data, 'J', { javaPath: java });
        execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, home]);
      }
    });
    br = await launchBrowser();
    const page = await openAt(br.ctx, prog.url, '#/inst/J', { width: 1280, height: 800 });
    await page.locator('.dhead h1', { hasText: 'J' }).waitFor({ timeout: 20000 });
    await page.locator('.dhead button', { hasText: '启动' }).click();
    const notice = page.locator('#toasts .toast.err', { hasText: '无法启动服务器' });
    await notice.waitFor({ timeout: 60000 });
    const said = await notice.locator('.t-text').innerText();
    for (const w of ['/theirs 不在你自己的文件夹里', '请换一个 Java', '让 Quarvane 下载一个']) assert.ok(said.includes(w), 'the notice says ' + w + ': ' + said);
    assert.equal(fs.existsSync(mark), false, 'nothing of it ran');
    // The way there: from the notice, and from the 上次没能启动 box once the notice is gone.
    await notice.locator('button', { hasText: '去换 Java' }).click();
    await page.waitForURL(/#\/inst\/J\/settings\/jvm$/, { timeout: 20000 });
    await page.locator('select option', { hasText: '下载 Java…' }).first().waitFor({ state: 'attached', timeout: 20000 });
    await page.evaluate(() => { location.hash = '#/inst/J/console'; });
    const box = page.locator('#main .pnotice.err', { hasText: '上次没能启动' });
    await box.waitFor({ timeout: 20000 });
    assert.ok((await box.innerText()).includes('请换一个 Java'), await box.innerText());
    await box.locator('[data-role=java-place]', { hasText: '去换 Java' }).click();
    await page.waitForURL(/#\/inst\/J\/settings\/jvm$/, { timeout: 20000 });
    // The server's card in the list leads there too.
    await page.evaluate(() => { location.hash = '#/instances'; });
    const card = page.locator('.inst-card', { hasText: '上次没能启动' });
    await card.waitFor({ timeout: 20000 });
    assert.equal(await card.locator('[data-role=java-place]').getAttribute('href'), '#/inst/J/settings/jvm');
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    if (br) await br.close();
    if (prog) await prog.stop();
    fs.rmSync(top, { recursive: true, force: true });
  }
});
