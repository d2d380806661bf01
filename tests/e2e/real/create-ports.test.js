// Two servers created at the same moment, against the built program with Mojang and the mirror
// faked on loopback: two pages offered one port end with two ports, and a second creation sent
// with a port a creation under way was given is refused in words naming that server. The task
// page tells a screen reader each step's state in Chinese.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { newPage, fakedFile, freePort, until } = require('./lib.js');

const { skip, faked } = fakedFile();

// The port of each server, as the list gives it, once every creation has ended. A creation that
// failed, or that is still under way at the deadline, fails the test with its task as it stands.
async function portsOnceCreated(names) {
  // Each task with its steps and the end of its log.
  const tasks = async () => Promise.all((await faked.prog.api('/api/tasks')).json.data.map(async (t) => {
    const full = (await faked.prog.api('/api/tasks/' + t.id)).json.data || {};
    return Object.assign(t, { steps: full.steps, log: (full.log || []).slice(-15) });
  }));
  try {
    return await until(async () => {
      const failed = (await tasks()).filter((t) => t.ended && t.error);
      if (failed.length) throw new Error('a creation failed: ' + JSON.stringify(failed).slice(0, 3000));
      const rows = await faked.prog.instances();
      const got = names.map((n) => rows.find((r) => r.name === n));
      return got.every(Boolean) && Object.fromEntries(got.map((r) => [r.name, r.port]));
    }, 180000, 'servers ' + names.join(', ') + ' created');
  } catch (e) {
    e.message += '; the tasks: ' + JSON.stringify(await tasks()).slice(0, 6000);
    throw e;
  }
}
async function removeAll(names) {
  for (const n of names) {
    const r = await faked.prog.api('/api/instances/' + encodeURIComponent(n) + '?files=1', { method: 'DELETE' });
    assert.equal(r.status, 200, n + ': ' + JSON.stringify(r.json));
  }
}

// A page on the wizard's last step for a vanilla 1.20.1 server named `name`, the port it offers
// arrived in its field.
async function wizardAt(name) {
  const page = await newPage(faked.br.ctx);
  await page.goto(faked.prog.url + '#/create/new');
  await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
  const offered = page.waitForResponse((r) => r.url().includes('/api/ports/suggest'), { timeout: 30000 });
  await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click();
  await page.locator('.wiz-step.cur', { hasText: '基本设置' }).waitFor();
  const port = (await (await offered).json()).data.port;
  const portInput = page.locator('input[type="number"][max="65535"]');
  await until(async () => await portInput.inputValue() === String(port), 15000, 'the offered port in the field');
  await page.locator('input[placeholder="比如：生存服"]').fill(name);
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  return { page, port };
}

test('two pages offered one port create two servers on two ports, the second told why', { skip, timeout: 300000 }, async () => {
  const a = await wizardAt('north');
  const b = await wizardAt('south');
  assert.equal(a.port, b.port, 'both pages were offered one port');
  await Promise.all([a, b].map((w) => w.page.locator('button', { hasText: '创建服务器' }).click()));
  await Promise.all([a, b].map((w) => w.page.waitForURL(/#\/task\//, { timeout: 30000 })));

  // Each step's state is said to a screen reader in Chinese, whatever the state.
  const STATES = { done: '已完成', error: '出错', cancelled: '已取消', running: '进行中', pending: '等待中' };
  // the task page draws its steps once its first request is answered
  const steps = a.page.locator('ul.steps li');
  await steps.nth(2).waitFor({ timeout: 30000 });
  const said = await steps.evaluateAll((lis) => lis.map((li) => [li.className, li.querySelector('.sr-only').textContent]));
  assert.ok(said.length >= 3, JSON.stringify(said));
  for (const [state, words] of said) assert.ok(STATES[state] && words.includes(STATES[state]) && !/[A-Za-z]/.test(words), state + ': ' + words);

  const ports = await portsOnceCreated(['north', 'south']);
  assert.notEqual(ports.north, ports.south, JSON.stringify(ports));
  assert.ok([ports.north, ports.south].includes(a.port), JSON.stringify(ports) + ' offered ' + a.port);
  // The one moved says so in its task's log, naming the server that has the port.
  const moved = ports.north === a.port ? b : a, first = moved === a ? 'south' : 'north';
  await moved.page.locator('pre.tasklog', { hasText: '端口 ' + a.port + ' 已经给了服务器「' + first + '」' }).waitFor({ timeout: 30000 });
  for (const w of [a, b]) {
    assert.deepEqual(w.page.errors, []);
    await w.page.close();
  }
  await removeAll(['north', 'south']);
});

test('a creation sent with the port a creation under way was given is refused in words naming it', { skip, timeout: 300000 }, async () => {
  const port = await freePort();
  const body = (name) => ({ name, core: 'vanilla', mc: '1.20.1', port, eula: true, xmxMb: 1024 });
  const [one, two] = await Promise.all([faked.prog.api('/api/instances', { method: 'POST', body: body('east') }), faked.prog.api('/api/instances', { method: 'POST', body: body('west') })]);
  const answers = { east: one, west: two };
  const refused = Object.entries(answers).filter(([, r]) => r.status !== 200);
  assert.equal(refused.length, 1, JSON.stringify(answers));
  const [loser, r] = refused[0], winner = loser === 'east' ? 'west' : 'east';
  assert.equal(r.status, 409, JSON.stringify(r.json));
  assert.match(r.json.error, new RegExp('端口 ' + port + ' 已经给了正在创建的服务器「' + winner + '」.*换一个端口再建（比如 \\d+）'));
  const ports = await portsOnceCreated([winner]);
  assert.equal(ports[winner], port);
  assert.equal((await faked.prog.instances()).some((x) => x.name === loser), false);
  await removeAll([winner]);
});
