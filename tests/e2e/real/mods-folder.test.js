// The music tab and the companion page of a stopped NeoForge 1.21.1 server through the built
// program when runtimes/mods of the data folder is empty: the voice-bridge mod and the companion
// mod show as not included, with the sentence that names the file and the folder, and with no
// install button and no "装好了"; the companion switch stays off with the same sentence. Once the
// test-made jars are in the folder the page offers the installs again.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { startProgram, launchBrowser, newPage, prepareServer, zip, layModBundle, ROOT } = require('./lib.js');

// On the companion view (where the page is), then the music view: both installs are offered and
// neither mod shows as not included.
async function expectBothInstallsOffered(page) {
  await page.locator('.cp-install button', { hasText: '安装' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('.cp-absent').count(), 0);
  await page.evaluate(() => { location.hash = '#/inst/A/ext/music'; });
  await page.locator('#mu-bridge-install').waitFor();
  assert.equal(await page.locator('#mu-check .mu-absent').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
}

let prog, br, dirA;
test.before(async () => {
  prog = await startProgram({
    env: { PULSE_SERVER: 'unix:/nonexistent/qv-no-pulse' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A', { core: 'neoforge', mc: '1.21.1', build: '21.1.265' });
      fs.mkdirSync(path.join(dirA, 'mods'), { recursive: true });
      fs.writeFileSync(path.join(dirA, 'mods', 'voicechat-neoforge-1.21.1-2.5.26.jar'),
        zip({ 'META-INF/neoforge.mods.toml': 'modLoader="javafml"\n[[mods]]\nmodId="voicechat"\nversion="2.5.26"\n' }));
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

test('without the mods in runtimes/mods both pages show them as not included', async () => {
  const folder = path.join(prog.dataDir, 'runtimes', 'mods');
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');

  await page.evaluate(() => { location.hash = '#/inst/A/ext/music'; });
  await page.locator('#mu-check .mu-absent').waitFor();
  const check = await page.textContent('#mu-check');
  assert.match(check, /这个 Quarvane 没有附带桥接模组/);
  assert.ok(check.includes('这个 Quarvane 没有附带语音桥模组：把 quarvane-voicebridge.jar 和 voicebridge-manifest.json 放进 ' + folder + ' 后再试'), check);
  assert.equal(await page.locator('#mu-bridge-install').count(), 0);
  assert.match(await page.textContent('#mu-broadcast'), /没有附带桥接模组/);

  await page.evaluate(() => { location.hash = '#/inst/A/ext/companion'; });
  await page.locator('.cp-absent').waitFor();
  const install = await page.textContent('.cp-page');
  assert.ok(install.includes('这个 Quarvane 没有附带伙伴模组：把 manifest.json 和 quarvane-companion-neoforge-1.21.1.jar 放进 ' + folder + ' 后再试'), install);
  // said once, not in every row that is missing the mod
  assert.equal(install.split('放进 ' + folder).length - 1, 1, install);
  assert.doesNotMatch(install, /装好了/);
  assert.equal(await page.locator('.cp-install button').count(), 0);
  const sw = page.locator('input[aria-label="打开伙伴"]');
  assert.equal(await sw.isDisabled(), true);
  assert.equal(await sw.isChecked(), false);

  // The jars arrive: the next poll offers the installs, no restart of the program needed.
  layModBundle(prog.dataDir);
  await expectBothInstallsOffered(page);
});

test('the two manifests written as docs/mod-manifests.md shows them are accepted', async () => {
  // The document's examples with only the placeholders of size and sha256 made the jars' own.
  const folder = layModBundle(prog.dataDir);
  const doc = fs.readFileSync(path.join(ROOT, 'docs', 'mod-manifests.md'), 'utf8');
  const blocks = [...doc.matchAll(/```json\n([\s\S]*?)\n```/g)].map((m) => m[1]);
  for (const [marker, name] of [['"quarvane_voicebridge"', 'voicebridge-manifest.json'], ['"quarvane_companion"', 'manifest.json']]) {
    const found = blocks.filter((b) => b.includes(marker));
    assert.equal(found.length, 1, 'one example holds ' + marker);
    const m = JSON.parse(found[0]);
    for (const row of m.jars) {
      const bytes = fs.readFileSync(path.join(folder, row.file));
      row.size = bytes.length;
      row.sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
    }
    fs.writeFileSync(path.join(folder, name), JSON.stringify(m, null, 2));
  }
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/ext/companion'; });
  await expectBothInstallsOffered(page);
});
