// The music tab of a stopped NeoForge 1.21.1 server through the built program: the check list
// and the start row with its blocker, typing in the voice_host field survives the polls and is
// saved through the route, a caller on another computer (the program's own answer with local
// false) gets no sources list, no start button and no capture options; and the tunnel form's
// voice purpose takes Simple Voice Chat's port and UDP.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, zip, layModBundle } = require('./lib.js');

let prog, br, dirA;
test.before(async () => {
  prog = await startProgram({
    // No sound server: the sources list answers with its error instead of the desktop's sound.
    env: { PULSE_SERVER: 'unix:/nonexistent/qv-no-pulse' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      layModBundle(dir);
      dirA = prepareServer(dir, 'A', { core: 'neoforge', mc: '1.21.1', build: '21.1.265' });
      fs.mkdirSync(path.join(dirA, 'mods'), { recursive: true });
      fs.writeFileSync(path.join(dirA, 'mods', 'voicechat-neoforge-1.21.1-2.5.26.jar'),
        zip({ 'META-INF/neoforge.mods.toml': 'modLoader="javafml"\n[[mods]]\nmodId="voicechat"\nversion="2.5.26"\n' }));
      fs.mkdirSync(path.join(dirA, 'config', 'voicechat'), { recursive: true });
      fs.writeFileSync(path.join(dirA, 'config', 'voicechat', 'voicechat-server.properties'), 'port=24460\nvoice_host=\n');
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

test('music tab: check list, start blocker, voice_host typing survives polls and is saved', async () => {
  const page = await newPage(br.ctx);
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && r.url().endsWith('/music/voicehost')) puts.push(JSON.parse(r.postData())); });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/ext/music'; });
  await page.locator('#mu-check').waitFor();
  assert.match(await page.textContent('#mu-check'), /Simple Voice Chat 2\.5\.26/);
  assert.match(await page.textContent('#mu-check'), /桥接模组还没装/);
  const start = page.locator('#mu-start');
  await start.waitFor();
  assert.equal(await start.isDisabled(), true);
  assert.match(await page.textContent('#mu-broadcast'), /先装桥接模组/);
  // Without a sound server there is no capture mode: the box says what is needed.
  assert.equal(await page.textContent('#mu-broadcast .card.err'), '这台电脑录不了音：没有找到 PulseAudio 或 PipeWire 的声音服务，音乐共享要靠它录音。');

  await page.click('#mu-vh-open');
  await page.fill('#mu-vh-input', 'typed.example.net:3');
  await page.waitForTimeout(4500);
  assert.equal(await page.inputValue('#mu-vh-input'), 'typed.example.net:3');
  await page.fill('#mu-vh-input', 'host-');
  await page.click('#mu-vh-save');
  await page.locator('#mu-vh-err', { hasText: '语音地址写得不对' }).waitFor();
  await page.fill('#mu-vh-input', 'typed.example.net:31001');
  await page.click('#mu-vh-save');
  await page.locator('#mu-check .mu-key', { hasText: 'voice_host = typed.example.net:31001' }).waitFor();
  assert.deepEqual(puts, [{ value: 'host-' }, { value: 'typed.example.net:31001' }]);
  assert.match(fs.readFileSync(path.join(dirA, 'config', 'voicechat', 'voicechat-server.properties'), 'utf8'), /voice_host=typed\.example\.net:31001/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('music tab for a caller on another computer: status only, no sources, no start', async () => {
  const page = await newPage(br.ctx);
  let sources = 0;
  page.on('request', (r) => { if (r.url().includes('/api/music/sources')) sources++; });
  // The program answers local false to such a caller; everything else is its own answer.
  await page.route('**/api/instances/A/music', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.data.local = false;
    await route.fulfill({ response: res, json: body });
  });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/ext/music'; });
  await page.locator('.mu-remote').waitFor();
  await page.waitForTimeout(2500);
  assert.equal(await page.locator('#mu-start').count(), 0);
  assert.equal(await page.locator('input[name="mu-mode"]').count(), 0);
  assert.equal(await page.locator('#mu-device').count(), 0);
  assert.equal(sources, 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('tunnel form: the voice purpose takes UDP and Simple Voice Chat\'s port, and the list badges it', async () => {
  const page = await newPage(br.ctx);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/tunnels')) posts.push(JSON.parse(r.postData())); });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/tunnels'; });
  await page.locator('#tn-add:not([disabled])').waitFor();
  await page.click('#tn-add');
  await page.selectOption('#tn-a-provider', 'custom');
  await page.selectOption('#tn-a-bound', 'A');
  await page.selectOption('#tn-a-purpose', 'voice');
  await page.waitForFunction(() => document.querySelector('#tn-a-lport').value === '24460');
  assert.equal(await page.inputValue('#tn-a-proto'), 'udp');
  assert.match(await page.textContent('.mu-tip'), /UDP/);
  await page.fill('#tn-a-name', '语音');
  await page.fill('#tn-a-cred', 'cred-voice');
  await page.fill('#tn-a-saddr', 'frp.example.net');
  await page.fill('#tn-a-rport', '31001');
  await page.locator('.dlg button:has-text("保存")').click();
  await page.locator('.tn-row:has-text("语音") .mu-voice').waitFor();
  assert.equal(posts.length, 1);
  assert.equal(posts[0].purpose, 'voice');
  assert.equal(posts[0].proto, 'udp');
  assert.equal(posts[0].localPort, 24460);
  assert.match(await page.textContent('.tn-row:has-text("语音")'), /UDP/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a tunnel dialog opened before the list of servers came gets them when it comes, and an edit keeps its binding', async () => {
  const servers = (await prog.api('/api/instances')).json.data.map((x) => x.name);
  // [the dialog's button, its select, what the select holds before the list comes]
  const cases = [['#tn-add', '#tn-a-bound', ''], ['.tn-row:has-text("语音") [data-act="edit"]', '#tn-e-bound', 'A']];
  for (const [opener, select, before] of cases) {
    const page = await newPage(br.ctx);
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/instances', async (route) => { await held; await route.continue(); });
    await page.goto(prog.url);
    await page.evaluate(() => { location.hash = '#/tunnels'; });
    await page.locator(opener + ':not([disabled])').click();
    assert.equal(await page.inputValue(select), before, select);
    release();
    await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel + ' option').length === 1 + n, [select, servers.length]);
    assert.equal(await page.inputValue(select), before, select + ' keeps its binding');
    await page.selectOption(select, 'A');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
