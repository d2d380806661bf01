// The assistant's panel in Chromium against the built program, with the scripted model fake run
// as a process and the fake server in the real JVM: the title-bar entry in a plain browser, a
// streamed reply (a selection in a finished paragraph survives the streaming of the next) and
// the cards (a D card cannot be confirmed before its box is ticked), the panel width kept across
// a reload, a session deleted from another page, the console banner's "让 AI 分析" with its
// preview, the cards of an outside AI tool connected over MCP, and the settings block.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, launchBrowser, newPage, until, fakeServerJar } = require('./lib.js');
const { aiFakeBinary, startAIFake } = require('./aifake.js');

const skip = !aiFakeBinary() ? 'qv_aifake is not built' : !fakeServerJar() ? 'the fake server is not built' : false;
let fake, prog, br;

test.before(async () => {
  if (skip) return;
  fake = await startAIFake();
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A');
    }
  });
  const set = await prog.api('/api/ai/provider', { method: 'PUT', body: { preset: 'custom', protocol: 'openai', baseUrl: fake.http + '/v1', model: 'fake-model' } });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fake) await fake.stop();
});

async function sessions() { return (await prog.api('/api/assistant/sessions')).json.data; }
async function clearSessions() { await prog.api('/api/assistant/sessions', { method: 'DELETE' }); }

async function openPage() {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.locator('#tb-ai').waitFor();
  return page;
}
async function openPanel(page) {
  await page.click('#tb-ai');
  await page.locator('#ai-panel').waitFor();
}
async function newSessionIn(page, label) {
  await page.click('#ai-panel .ai-new-wrap button');
  await page.click('.ai-menu .mi:text-is("' + label + '")');
  await page.locator('.ai-input').waitFor();
}
async function say(page, text) {
  await page.fill('.ai-input', text);
  await page.press('.ai-input', 'Enter');
}

test('the entry in a browser, a streamed reply and a change card confirmed in the panel', { skip }, async () => {
  await clearSessions();
  const page = await openPage();
  assert.equal(await page.locator('#titlebar').isVisible(), true);
  assert.equal(await page.locator('.tb-btns').isVisible(), false);
  assert.equal((await page.textContent('#tb-ai')).includes('AI 助手'), true);
  await openPanel(page);
  await page.locator('.ai-empty').waitFor();
  await newSessionIn(page, '不关联服务器');
  await page.locator('.ai-title:text-is("新会话")').waitFor();
  assert.equal(await page.locator('.ai-sug').count(), 3);

  await fake.script([
    { tools: [{ id: 'w1', name: 'instance_settings_set', args: '{"inst":"A","xmxMb":1536}' }] },
    { text: ['内存', '**改好了**', '，下次启动生效。'], gapMs: 30 }
  ]);
  await say(page, '把 A 的内存改成 1536');
  const cardBox = page.locator('.ai-card.open');
  await cardBox.waitFor({ timeout: 20000 });
  assert.equal(await cardBox.locator('.ai-card-title').textContent(), '修改内存与启动参数');
  assert.equal(await cardBox.locator('.ai-tag').textContent(), '写操作');
  assert.match(await cardBox.locator('.ai-count').textContent(), /分钟内有效|还剩 \d+ 秒/);
  assert.match(await cardBox.locator('.ai-change').textContent(), /1024.*1536/);
  await page.locator('.ai-line', { hasText: '上面有确认卡片等你处理。' }).waitFor();
  assert.equal(await page.locator('.ai-title').textContent(), '把 A 的内存改成 1536');
  // A waiting card marks the entry while the panel is closed.
  assert.equal(await page.locator('#tb-ai .tb-ai-dot').isVisible(), false);
  await page.keyboard.press('Escape');
  await page.locator('#tb-ai .tb-ai-dot').waitFor();
  await openPanel(page);
  await cardBox.waitFor();
  await cardBox.locator('.ai-ok').click();
  await page.locator('.ai-card-out', { hasText: '已确认，已执行' }).waitFor({ timeout: 20000 });
  await page.locator('.ai-md b', { hasText: '改好了' }).waitFor({ timeout: 20000 });
  assert.equal(JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'A', 'instance.json'), 'utf8')).xmxMb, 1536);
  await page.locator('.ai-usage', { hasText: /^输入 \d+ · 输出 \d+ token/ }).last().waitFor();

  // The next page opens the remembered session.
  const again = await openPage();
  await openPanel(again);
  await again.locator('.ai-md b', { hasText: '改好了' }).waitFor();
  assert.deepEqual(page.errors, []);
  assert.deepEqual(again.errors, []);
  await again.close();
  await page.close();
});

test('a dangerous card cannot be confirmed before its box is ticked', { skip }, async () => {
  await clearSessions();
  const page = await openPage();
  await openPanel(page);
  await newSessionIn(page, 'A');
  await fake.script([
    { tools: [{ id: 'd1', name: 'instance_command', args: '{"inst":"A","cmd":"say hi"}' }] },
    { text: ['发过去了'] }
  ]);
  await say(page, '在服务器里说 hi');
  const c = page.locator('.ai-card.open.danger');
  await c.waitFor({ timeout: 20000 });
  assert.equal(await c.locator('.ai-tag').textContent(), '危险操作');
  const ok = c.locator('.ai-ok');
  assert.equal(await ok.textContent(), '确认执行');
  assert.equal(await ok.isDisabled(), true);
  // A rejection reason typed before a redraw stays in its field.
  await c.locator('.ai-no').click();
  await c.locator('.ai-reason input').fill('先等等');
  await c.locator('.ai-tick-ack input').check();
  assert.equal(await ok.isDisabled(), false);
  await c.locator('.ai-tick-ack input').uncheck();
  assert.equal(await ok.isDisabled(), true);
  await c.locator('.ai-tick-ack input').check();
  await ok.click();
  // the server is not running, so the command itself fails; the card was confirmed all the same
  await page.locator('.ai-card-out', { hasText: /^已确认/ }).waitFor({ timeout: 20000 });
  await page.locator('.ai-md', { hasText: '发过去了' }).waitFor({ timeout: 20000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a reply streamed over many events keeps a selection in its finished paragraph', { skip }, async () => {
  await clearSessions();
  const page = await openPage();
  await openPanel(page);
  await newSessionIn(page, '不关联服务器');
  await fake.script([{ text: ['第一段已经说完了。', '\n\n第二段', '慢慢', '地', '说', '出来', '。'], gapMs: 400 }]);
  await say(page, '说两段话');
  const first = page.locator('.ai-asst .md-b').first();
  await page.locator('.ai-asst .md-b', { hasText: '第二段' }).waitFor({ timeout: 20000 });
  await first.evaluate((el) => {
    el.dataset.kept = '1';
    const r = document.createRange();
    r.selectNodeContents(el);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await page.locator('.ai-asst .md-b', { hasText: '慢慢地说出来。' }).waitFor({ timeout: 20000 });
  assert.equal(await first.getAttribute('data-kept'), '1');
  assert.equal(await page.evaluate(() => getSelection().toString()), '第一段已经说完了。');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the panel width survives a reload; a stored width out of range falls back to 440', { skip }, async () => {
  const page = await openPage();
  await openPanel(page);
  const w0 = (await page.locator('#ai-panel').boundingBox()).width;
  await page.focus('.ai-grip');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Shift+ArrowLeft');
  await page.locator('.ai-title').first().click();
  assert.equal((await page.locator('#ai-panel').boundingBox()).width, w0 + 80);
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_ai_w')), String(w0 + 80));
  await page.reload();
  await page.locator('#tb-ai').waitFor();
  await openPanel(page);
  assert.equal((await page.locator('#ai-panel').boundingBox()).width, w0 + 80);
  await page.evaluate(() => localStorage.setItem('qv_ai_w', '900'));
  await page.reload();
  await page.locator('#tb-ai').waitFor();
  await openPanel(page);
  assert.equal((await page.locator('#ai-panel').boundingBox()).width, 440);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('deleting the open session in another page sends this one back to the list', { skip }, async () => {
  await clearSessions();
  const made = await prog.api('/api/assistant/sessions', { method: 'POST', body: { inst: 'A' } });
  const id = made.json.data.id;
  const one = await openPage();
  await one.evaluate((x) => localStorage.setItem('qv_ai_sid', x), id);
  await openPanel(one);
  await one.locator('.ai-title:text-is("新会话 · A")').waitFor();
  const two = await openPage();
  // The assistant's status answers late: the list picked meanwhile stays, rather than the last
  // session coming back over it once the status is in.
  let released = 0;
  await two.route((u) => u.pathname === '/api/assistant', async (r) => {
    await new Promise((res) => setTimeout(res, 1500));
    await r.continue();
    released++;
  });
  await openPanel(two);
  await two.click('.ai-head button[title="会话记录"]');
  const row = two.locator('.ai-row[data-id="' + id + '"]');
  await row.waitFor();
  await until(() => released > 0, 10000, 'the late status');
  await two.waitForTimeout(500);
  assert.ok(await row.isVisible(), 'the list stays after the late status');
  await row.locator('button[title^="删除会话"]').click();
  await two.click('.dlg button:text-is("删除")');
  await one.locator('.toast', { hasText: '这个会话已经不在了' }).waitFor({ timeout: 15000 });
  await one.locator('.ai-title:text-is("会话记录")').waitFor();
  assert.equal(await one.evaluate(() => localStorage.getItem('qv_ai_sid')), null);
  assert.deepEqual(one.errors, []);
  await two.close();
  await one.close();
});

test('the banner of a crashed server: "让 AI 分析", its preview, cancelling leaves no session, sending titles it', { skip }, async () => {
  await clearSessions();
  assert.equal((await prog.api('/api/instances/A/start', { method: 'POST' })).status, 200);
  await until(async () => (await prog.api('/api/instances')).json.data.find((x) => x.name === 'A').status === 'running', 60000, 'A running');
  assert.equal((await prog.api('/api/instances/A/command', { method: 'POST', body: { cmd: 'fake:crash' } })).status, 200);
  await until(async () => (await prog.api('/api/instances/A/diag')).json.data.crashed, 30000, 'the crash');

  const page = await openPage();
  await page.evaluate(() => { location.hash = '#/inst/A/console'; });
  const ask = page.locator('.qv-diag button', { hasText: '让 AI 分析' });
  await ask.waitFor({ timeout: 20000 });
  await ask.click();
  const dlg = page.locator('.dlg', { hasText: '发给 AI 之前，先看一眼' });
  await dlg.waitFor({ timeout: 20000 });
  assert.match(await dlg.textContent(), /将发送约 [\d,]+ 字（约 [\d,]+ token）给 .*fake-model，算在今天的额度里。/);
  assert.equal(await dlg.locator('textarea').inputValue(), '请帮我分析这台服务器的问题。');
  await dlg.locator('button', { hasText: '取消' }).click();
  await until(async () => (await sessions()).length === 0, 10000, 'the new session removed');

  await fake.script([{ text: ['看起来是崩溃了。'] }]);
  await ask.click();
  await dlg.waitFor({ timeout: 20000 });
  await dlg.locator('textarea').fill('');
  await dlg.locator('button', { hasText: '发送' }).click();
  await page.locator('.ai-title:text-is("分析「A」的问题")').waitFor({ timeout: 20000 });
  await page.locator('.ai-chip', { hasText: /^附上了 [\d,]+ 字的排错资料$/ }).waitFor();
  await page.locator('.ai-md', { hasText: '看起来是崩溃了。' }).waitFor({ timeout: 20000 });
  const chats = await fake.chats();
  const sent = chats[chats.length - 1].messages.filter((m) => m.role === 'user').slice(-1)[0].content;
  assert.ok(sent.startsWith('请帮我分析这台服务器的问题。\n\n'), sent.slice(0, 40));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an outside AI tool\'s change request: a notice, a card in the panel, confirmed there; switching off empties it', { skip }, async () => {
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
  assert.equal((await prog.api('/api/mcp', { method: 'PUT', body: { enabled: true } })).status, 200);
  const tok = (await prog.api('/api/mcp/config')).json.data.token;
  const client = new Client({ name: 'outside-tool', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(prog.base + '/mcp'), { requestInit: { headers: { Authorization: 'Bearer ' + tok } } }));
  const page = await openPage();
  try {
    const r = await client.callTool({ name: 'instance_settings_set', arguments: { inst: 'A', xmxMb: 2048 } });
    const id = r.content[0].text.match(/^已生成提案 (p_[0-9a-f]{12})/)[1];
    await page.locator('.toast', { hasText: '外部 AI「outside-tool」请求：修改内存与启动参数' }).waitFor({ timeout: 10000 });
    // The entry is marked while the panel is closed.
    await page.locator('#tb-ai .tb-ai-dot').waitFor();
    assert.match(await page.getAttribute('#tb-ai', 'title'), /外部 AI 有 1 个操作等你确认/);
    await openPanel(page);
    const c = page.locator('.ai-ext .ai-card[data-proposal="' + id + '"]');
    await c.waitFor();
    assert.match(await page.textContent('.ai-ext-head'), /外部 AI 的请求/);
    assert.match(await c.locator('.ai-card-from').textContent(), /^outside-tool · /);
    const waiting = client.callTool({ name: 'proposal_status', arguments: { id, wait: 30 } });
    await c.locator('.ai-ok').click();
    await c.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.ai-ext').isVisible(), false);
    assert.match((await waiting).content[0].text, /用户确认了，已经执行。/);
    assert.equal(JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'A', 'instance.json'), 'utf8')).xmxMb, 2048);

    await client.callTool({ name: 'instance_settings_set', arguments: { inst: 'A', xmxMb: 3072 } });
    await page.locator('.ai-ext .ai-card').waitFor({ timeout: 10000 });
    assert.equal((await prog.api('/api/mcp', { method: 'PUT', body: { enabled: false } })).status, 200);
    await page.locator('.ai-ext .ai-card').waitFor({ state: 'detached', timeout: 10000 });
    assert.deepEqual(page.errors, []);
  } finally {
    await client.close().catch(() => {});
    await page.close();
  }
});

test('the assistant block of the AI settings: the LAN switch and clearing the history', { skip }, async () => {
  await clearSessions();
  for (let i = 0; i < 2; i++) await prog.api('/api/assistant/sessions', { method: 'POST', body: { inst: '' } });
  const page = await openPage();
  await page.evaluate(() => { location.hash = '#/settings/ai'; });
  const block = page.locator('#ai-assistant-settings');
  const lan = block.locator('input[aria-label="局域网可用 AI 助手"]');
  await lan.waitFor();
  assert.equal(await lan.isChecked(), true);
  await lan.click();
  await page.locator('.toast', { hasText: '已关闭：局域网登录的设备不能用 AI 助手' }).waitFor();
  assert.equal((await prog.api('/api/assistant')).json.data.lan, false);
  await lan.click();
  await page.locator('.toast', { hasText: '局域网登录的设备可以用 AI 助手了' }).waitFor();
  assert.equal((await prog.api('/api/assistant')).json.data.lan, true);
  await block.locator('button', { hasText: '清空' }).click();
  await page.click('.dlg button:text-is("清空")');
  await page.locator('.toast', { hasText: '已清空 2 个会话' }).waitFor();
  assert.deepEqual(await sessions(), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});
