// The AI settings section against the built program, with the model provider and the price-list
// mirrors faked on their real host names (qv_aifake, TLS through the connect-to seam).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { binDir, startProgram, launchBrowser, newPage, until } = require('./lib.js');

function aiFakeBinary() {
  const p = path.join(binDir(), 'tests', 'fixtures', 'fakes', 'qv_aifake');
  return fs.existsSync(p) ? p : null;
}
function startAIFake() {
  return new Promise((resolve, reject) => {
    const child = spawn(aiFakeBinary(), [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (b) => {
      out += b.toString();
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      const info = JSON.parse(out.slice(0, nl));
      info.stop = () => new Promise((r) => {
        if (child.exitCode !== null) { r(); return; }
        child.once('exit', () => r());
        child.stdin.end();
      });
      resolve(info);
    });
    child.on('exit', (c) => reject(new Error('qv_aifake ended (' + c + ')')));
  });
}

const skip = !aiFakeBinary() ? 'qv_aifake is not built' : false;
const KEY = 'sk-browser-secret-7a6b5c4d';
let fake, prog, br;
test.before(async () => {
  if (skip) return;
  fake = await startAIFake();
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fake.connectTo, QUARVANE_CA_FILE: fake.caFile, QUARVANE_AI_PRICES_URL: '' },
    prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }))
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fake) await fake.stop();
});

async function openAI(url) {
  const page = await newPage(br.ctx);
  await page.goto(url + '#/settings/ai');
  await page.waitForSelector('#ai-provider');
  await page.waitForSelector('select[aria-label="服务商"]');
  return page;
}

test('set up a provider from the page: first visit, presets, save, test, a stale second window, quotas', { skip }, async () => {
  const page = await openAI(prog.url);
  const body = await page.textContent('#main');
  assert.match(body, /未启用/);
  assert.match(body, /还差：选择服务商/);
  assert.equal(await page.$('#ai-disable'), null);
  assert.ok(await page.isDisabled('button:has-text("测试连接")'));
  assert.deepEqual(await page.$$eval('select[aria-label="服务商"] option', (os) => os.slice(0, 2).map((o) => o.textContent)), ['未选择', 'DeepSeek']);

  // A second window opened now will be stale once the first saves.
  const stale = await openAI(prog.url);

  await page.selectOption('select[aria-label="服务商"]', 'mimo');
  const addr = page.locator('input[aria-label="接口地址"]');
  assert.equal(await page.inputValue('input[aria-label="模型"]'), 'mimo-v2.6-pro');
  assert.ok(!(await page.isVisible('text=思考深度')));
  await page.click('button:has-text("换成按量 · Claude 协议")');
  assert.ok(await page.isVisible('text=思考深度'));
  assert.equal(await addr.inputValue(), 'https://api.xiaomimimo.com/anthropic');

  await page.selectOption('select[aria-label="服务商"]', 'deepseek');
  await page.fill('input[type=password]', KEY);
  await page.click('.savebar button:has-text("保存")');
  await page.waitForSelector('.toast:has-text("AI 设置已保存")');
  await page.waitForSelector('text=已启用');
  const view = await prog.api('/api/ai/settings');
  assert.equal(view.json.data.keySet, true);
  assert.equal(JSON.stringify(view.json).indexOf(KEY), -1);

  await page.click('button:has-text("测试连接")');
  await page.waitForSelector('#ai-test-ok');
  assert.match(await page.textContent('#ai-test-ok'), /连接正常 · 首个回应 \d+ ms · 能调用工具 · 含一轮工具调用/);

  // The stale window's save is refused and offers to read again.
  await stale.selectOption('select[aria-label="服务商"]', 'openai');
  await stale.click('.savebar button:has-text("保存")');
  await stale.waitForSelector('.dlg:has-text("AI 设置在别的窗口改过了")');
  await stale.click('.dlg button:has-text("重新读取")');
  await stale.waitForSelector('text=已启用');
  assert.equal((await prog.api('/api/ai/settings')).json.data.provider.preset, 'deepseek');

  // Half of 10,000 tokens.
  const box = page.locator('input[aria-label="AI 助手每日额度"]');
  await box.fill('0.5');
  await box.press('Enter');
  await page.waitForSelector('.toast:has-text("AI 助手每天最多 5,000 token")');
  assert.equal((await prog.api('/api/ai/settings')).json.data.quota.assistant, 5000);
  await box.fill('-1');
  await box.press('Enter');
  await page.waitForSelector('text=请填不小于 0 的数（单位：万 token）');

  // The price list came through the first mirror once the provider was saved.
  await until(async () => ((await prog.api('/api/ai/settings')).json.data.prices.count || 0) > 0, 30000, 'prices');
  assert.ok(fs.existsSync(path.join(prog.dataDir, 'data', 'ai', 'prices.json')));
  assert.deepEqual(page.errors, []);
  assert.deepEqual(stale.errors, []);
  await stale.close();
  await page.close();
});

test('a page opened from another device shows the settings read-only', { skip }, async () => {
  const page = await newPage(br.ctx);
  // The same answer as a LAN device gets: the program marks it not local.
  await page.route('**/api/ai/settings', async (route) => {
    const res = await route.fetch();
    const j = await res.json();
    j.data.local = false;
    await route.fulfill({ response: res, json: j });
  });
  await page.goto(prog.url + '#/settings/ai');
  await page.waitForSelector('text=AI 设置仅支持在本机修改');
  assert.ok(await page.isDisabled('select[aria-label="服务商"]'));
  assert.ok(await page.isDisabled('input[aria-label="AI 助手每日额度"]'));
  assert.equal(await page.$('#ai-disable'), null);
  assert.equal(await page.$('.savebar'), null);
  await page.close();
});
