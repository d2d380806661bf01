// The AI companion page of a stopped NeoForge 1.21.1 server through the built program: the link
// waits for the server with spawning disabled, editing a no-dig zone sends the removal and the
// addition in one request, and polling leaves half-typed input alone.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, until, layModBundle } = require('./lib.js');

let prog, br, dirA;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      layModBundle(dir);
      dirA = prepareServer(dir, 'A', { core: 'neoforge', mc: '1.21.1', build: '21.1.265' });
      fs.mkdirSync(path.join(dirA, 'config', 'quarvane'), { recursive: true });
      fs.writeFileSync(path.join(dirA, 'config', 'quarvane', 'companion.properties'),
        'enabled=true\nport=24555\ntoken=0123456789abcdef0123456789abcdef\nnodig.spawn=minecraft:overworld 0 60 0 10 70 10\n');
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

test('companion page: waiting link, zone edit in one request, polling keeps typed input', async () => {
  const page = await newPage(br.ctx);
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && r.url().endsWith('/companion/settings')) puts.push(JSON.parse(r.postData())); });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/ext/companion'; });
  await page.locator('.cp-link', { hasText: '等服务器开好' }).waitFor();
  assert.match(await page.locator('.cp-link-text').textContent(), /开服以后/);
  assert.equal(await page.locator('button.cp-spawn').isDisabled(), true);
  assert.match(await page.textContent('#main'), /连上伙伴模组以后，这里会列出伙伴/);

  // Edit the zone: a new name and corner, sent as a removal and an addition together.
  await page.locator('.cp-zone', { hasText: 'spawn' }).locator('button', { hasText: '编辑' }).click();
  await page.fill('input[aria-label="区域名"]', 'base');
  await page.fill('input[aria-label="x2"]', '20');
  await page.locator('.dlg button', { hasText: '保存' }).click();
  await page.locator('.cp-zone', { hasText: 'base' }).waitFor();
  assert.deepEqual(puts, [{ removeZones: ['spawn'], addZones: [{ name: 'base', dim: 'minecraft:overworld', min: [0, 60, 0], max: [20, 70, 10] }] }]);
  const file = fs.readFileSync(path.join(dirA, 'config', 'quarvane', 'companion.properties'), 'utf8');
  assert.match(file, /nodig\.base=minecraft:overworld 0 60 0 20 70 10/);
  assert.doesNotMatch(file, /nodig\.spawn/);

  // A poll with the same data leaves a half-typed list alone.
  const deny = page.locator('input[aria-label="attack 不许打的生物"]');
  await deny.fill('minecraft:villager, zomb');
  const polls = [];
  page.on('response', (r) => { if (r.request().method() === 'GET' && r.url().endsWith('/companion')) polls.push(1); });
  await until(() => polls.length >= 2, 15000, 'two polls');
  assert.equal(await deny.inputValue(), 'minecraft:villager, zomb');
  assert.deepEqual(page.errors, []);
});
