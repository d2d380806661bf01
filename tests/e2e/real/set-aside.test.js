// Stored pieces of the assistant that cannot be read, through the built program: a damaged
// session file and damaged AI settings are moved aside whole, and what the user opens says so,
// naming the copy kept, instead of "no such session" or a provider that is simply unset.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage } = require('./lib.js');

let prog, br;
const ID = 's_0123456789ab';
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      const ai = path.join(dir, 'data', 'ai');
      fs.mkdirSync(path.join(ai, 'sessions'), { recursive: true });
      fs.writeFileSync(path.join(ai, 'settings.json'), '{"preset": "deepseek", "model": ');
      fs.writeFileSync(path.join(ai, 'sessions', ID + '.json'), '{"v":1,"id":"' + ID + '","title":"半截');
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
});

test('a damaged session and damaged AI settings are set aside and named', { timeout: 60000 }, async () => {
  const ai = path.join(prog.dataDir, 'data', 'ai');
  const kept = fs.readdirSync(path.join(ai, 'sessions'));
  assert.equal(kept.length, 1, kept.join(','));
  assert.match(kept[0], new RegExp('^' + ID + '\\.json\\.broken-\\d{8}-\\d{6}$'));
  const r = await prog.api('/api/assistant/sessions/' + ID);
  assert.equal(r.status, 404);
  assert.equal(r.json.error, '这个会话的文件坏了，读不出来，已经原样挪到一边（' + kept[0] + '），打不开了。可以开一个新会话');

  const aside = fs.readdirSync(ai).filter((n) => n.startsWith('settings.json.broken-'));
  assert.equal(aside.length, 1, fs.readdirSync(ai).join(','));
  const s = await prog.api('/api/ai/settings');
  assert.equal(s.status, 200, JSON.stringify(s.json));
  const want = 'AI 设置文件坏了，读不出来，已经原样挪到 ' + path.join(ai, aside[0]) + '。现在按没有设置处理：重新选服务商、填好 Key 和模型再保存';
  assert.equal(s.json.data.settingsAside, want);

  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/settings/ai');
  await page.waitForSelector('#main > *');
  await page.locator('.ai-settings-aside').waitFor();
  assert.equal((await page.textContent('.ai-settings-aside')).trim(), want);
  assert.deepEqual(page.errors, []);
  await page.close();
});
