// The page through the built program in Chromium, at 1280×800 and 420×860: a lasting notice
// takes its own room above the page and covers nothing; a passing one stays off what was just
// used; a failure goes once the same control succeeds; memory is refused out of range, never
// swapped for another number; uptimes count; quitting counts players; a daily task cannot be
// doubled; and the smaller lines say what holds.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, clearOf, prepareServer, freePort, startFakes, until, goneBeforeItsTime } = require('./lib.js');
const { levelDat, writeFiles } = require('./worlds.js');

const WIDE = { width: 1280, height: 800 }, NARROW = { width: 420, height: 860 };
const VIEWS = [WIDE, NARROW];

let prog, br, nothing, fakes, work;
test.before(async () => {
  // The outside services the tests reach answer 404, as a moved API does.
  nothing = http.createServer((req, res) => { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('not here'); });
  await new Promise((r) => nothing.listen(0, '127.0.0.1', r));
  const there = 'http://127.0.0.1:' + nothing.address().port;
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  const portA = await freePort();
  prog = await startProgram({
    // no desktop: the folder picker cannot open and says so; no frp release to download
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_SAKURA_API_URL: there,
      QUARVANE_FRP_RELEASE_URL: 'http://127.0.0.1:9', DISPLAY: '', WAYLAND_DISPLAY: '' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      const a = prepareServer(dir, 'A', { port: portA });
      writeFiles(a, { 'world/level.dat': levelDat({ name: 'Home' }) });
      // an older file holds the same daily task twice
      const file = path.join(a, 'instance.json'), inst = JSON.parse(fs.readFileSync(file, 'utf8'));
      inst.policies.schedules = [{ type: 'restart', at: '05:00' }, { type: 'restart', at: '05:00' }];
      fs.writeFileSync(file, JSON.stringify(inst, null, 2) + '\n');
      // B is listed on 25565, so a new server is offered another port
      writeFiles(prepareServer(dir, 'B', { port: 25565 }), { 'world/level.dat': levelDat({ name: 'Bee' }) });
      fs.writeFileSync(path.join(dir, 'tunnels.json'), JSON.stringify({ seq: 2, tunnels: [{ id: 'tun1', provider: 'custom', name: '家里的服',
        credential: 'tok', serverAddr: 'frp.example.net', serverPort: 7000, remotePort: 30000, localPort: 25565 },
      { id: 'tun2', provider: 'custom', name: '朋友的服', credential: 'tok', serverAddr: 'frp.example.net', serverPort: 7000, remotePort: 30001, localPort: 25566 }] }));
    }
  });
  work = fs.mkdtempSync(path.join(prog.home, 'files-'));
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (nothing) nothing.close();
  if (fakes) await fakes.stop();
});

function open(hash, viewport) { return openAt(br.ctx, prog.url, hash, viewport); }
// A server folder of another program's making (B's jar, the given port), read by the adopt form.
async function readOldServer(page, name, port) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'server.jar'), fs.readFileSync(path.join(prog.dataDir, 'servers', 'B', 'server.jar')));
  fs.writeFileSync(path.join(dir, 'server.properties'), 'server-port=' + port + '\n');
  await page.locator('input[placeholder="服务器文件夹路径"]').fill(dir);
  await page.locator('button', { hasText: '读取' }).click();
}
// Whether what a click at the middle of the element reaches is the element (nothing lies over it).
function reached(loc) {
  return loc.evaluate((el) => { const r = el.getBoundingClientRect(); return r.width > 0 && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); });
}
// Watches, frame by frame from now on, whether a notice lies over any element matching `sel`
// (what a click at its middle reaches is in the notices). Resolves to a stop function returning
// the covered elements' texts. A look comes at the start of a frame, before the page's own work
// for that frame: only what is still covered at the next look was on the screen.
async function watchCovered(page, sel) {
  await page.evaluate((q) => {
    const seen = window.__covered = [];
    let before = new Set();
    (function look() {
      if (window.__covered !== seen) return;
      const now = new Set();
      for (const el of document.querySelectorAll(q)) {
        const r = el.getBoundingClientRect();
        if (r.width < 1 || r.bottom < 0 || r.top > innerHeight) continue;
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (at && at.closest('#toasts')) now.add(el);
        if (now.has(el) && before.has(el)) seen.push(el.textContent.trim() + ' at ' + Math.round(r.top));
      }
      before = now;
      requestAnimationFrame(look);
    })();
  }, sel);
  return () => page.evaluate(() => { const s = window.__covered; window.__covered = null; return [...new Set(s)]; });
}
async function instance(name) { return (await prog.api('/api/instances')).json.data.find((x) => x.name === name); }
async function startAndWait(name) {
  assert.equal((await prog.api('/api/instances/' + name + '/start', { method: 'POST', body: {} })).status, 200);
  await until(async () => (await instance(name)).status === 'running', 60000, name + ' running');
}
function stored(name) { return JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', name, 'instance.json'), 'utf8')); }
// The API calls the page makes from now on, as "METHOD path".
function calls(page) {
  const seen = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/')) seen.push(r.method() + ' ' + u.pathname); });
  return seen;
}

test('a lasting notice takes its own room above the page: it covers no dialog, button or menu', { timeout: 120000 }, async () => {
  // The settings file cannot be read this start, so it is set aside and its notice lasts.
  const broken = await startProgram({
    env: { DISPLAY: '', WAYLAND_DISPLAY: '' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), '{"source": "auto", "onboarded": tr');
      prepareServer(dir, 'S');
    }
  });
  try {
    const go = async (hash, viewport) => {
      const page = await openAt(br.ctx, broken.url, hash, viewport);
      const banner = page.locator('.toast.config-aside');
      await banner.waitFor({ timeout: 20000 });
      return { page, banner };
    };
    // the first-run dialog, over everything, is never under the notice
    for (const viewport of VIEWS) {
      const { page, banner } = await go('#/instances', viewport);
      const dlg = page.locator('.dlg', { hasText: '同意并开始使用' });
      await dlg.waitFor();
      for (const c of [dlg.locator('input[type="checkbox"]').first(), dlg.locator('button', { hasText: '同意并开始使用' })]) {
        assert.equal(await reached(c), true, 'the dialog at ' + viewport.width);
      }
      // and the dialog hides no part of the notice: its words and its close button are seen
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      assert.equal(await banner.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return [0.1, 0.5, 0.9].every((fy) => [0.05, 0.5, 0.95].every((fx) => el.contains(document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy))));
      }), true, 'the notice under the dialog at ' + viewport.width);
      assert.equal(await reached(banner.locator('.t-close')), true);
      if (viewport === NARROW) {
        await dlg.locator('input[type="checkbox"]').first().check();
        await dlg.locator('button', { hasText: '同意并开始使用' }).click();
        await dlg.waitFor({ state: 'detached' });
      }
      await page.close();
    }
    for (const viewport of VIEWS) {
      let { page, banner } = await go('#/inst/S/console', viewport);
      const head = page.locator('.dhead');
      await head.waitFor();
      const more = head.locator('button', { hasText: '更多' });
      await clearOf(page, banner, [head.locator('button', { hasText: '启动' }), head.locator('button', { hasText: '打开文件夹' }), more]);
      await more.click();
      await page.locator('.menu .mi', { hasText: '移除服务器' }).waitFor();
      await page.close();

      ({ page, banner } = await go('#/settings/notify', viewport));
      const save = page.locator('#main button', { hasText: '保存' });
      await save.waitFor();
      await clearOf(page, banner, [save, page.locator('#main input[placeholder^="https://"]')]);
      // it stays until it is closed, and then the page has the room back
      assert.match(await banner.textContent(), /config\.json/);
      const mainTop = () => page.locator('#main').evaluate((el) => Math.round(el.getBoundingClientRect().top));
      const below = await mainTop();
      // Closing tells the program the notice was seen, and it is not raised again; until the
      // last width has been looked at, the test answers that close itself, as the program does.
      if (viewport !== VIEWS[VIEWS.length - 1]) {
        await page.route('**/api/app/config-aside', (r) => r.fulfill({ json: { ok: true, data: 'ok' } }));
      }
      await banner.locator('.t-close').click();
      await banner.waitFor({ state: 'detached' });
      // the page below had given it room, and has the room back
      assert.ok(await mainTop() < below, 'the page moved up once the notice went');
      assert.equal(await mainTop(), await page.locator('#titlebar').evaluate((el) => Math.round(el.getBoundingClientRect().bottom)));
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  } finally {
    await broken.stop();
  }
});

test('a passing notice keeps off the control that raised it, its answer and its card', { timeout: 120000 }, async () => {
  const cases = [
    {
      what: 'the folder picker, then 读取 answering in an error box', hash: '#/create/adopt',
      async act(page) {
        await page.locator('button', { hasText: '选择…' }).click();
        const n = page.locator('.toast.err', { hasText: '无法打开文件夹选择框' });
        await n.waitFor();
        await page.locator('input[placeholder="服务器文件夹路径"]').fill(path.join(work, 'nowhere'));
        await page.locator('button', { hasText: '读取' }).click();
        const box = page.locator('.errbox', { hasText: '无法读取这个文件夹' });
        await box.waitFor();
        return { notice: n, guarded: [box, box.locator('button', { hasText: '复制' }).first(), page.locator('button', { hasText: '读取' }), page.locator('button', { hasText: '选择…' })] };
      }
    },
    {
      what: 'a SakuraFrp key refused', hash: '#/tunnels',
      async act(page) {
        await page.locator('#tn-sakura-key').fill('not-a-key');
        await page.locator('#tn-sakura-connect').click();
        const n = page.locator('.toast.err', { hasText: '无法连接 SakuraFrp' });
        await n.waitFor();
        const card = page.locator('.tn-acct[data-provider="natfrp"]');
        return { notice: n, guarded: [card, page.locator('#tn-add')] };
      }
    },
    {
      what: 'two tunnels that cannot start, one after the other', hash: '#/tunnels',
      async act(page) {
        for (const id of ['tun1', 'tun2']) {
          const row = page.locator('.tn-row[data-id="' + id + '"]');
          // the first tunnel's notice must not pass for the second's
          await page.locator('#toasts .toast').evaluateAll((ts) => ts.forEach((t) => { t.dataset.before = '1'; }));
          await row.locator('[data-act="start"]').click();
          await page.locator('.toast.err:not([data-before])', { hasText: '无法启动隧道' }).waitFor({ timeout: 30000 });
          await row.locator('[data-act="start"]:not([disabled])').waitFor({ timeout: 30000 });
        }
        // all the notices together keep off the card used last and its buttons
        const row = page.locator('.tn-row[data-id="tun2"]');
        return { notice: page.locator('#toasts'), guarded: [row, row.locator('[data-act]').first(), row.locator('[data-act="log"]')] };
      }
    },
    {
      // the settings' sections are links, and a notice keeps off them as off any control
      what: 'a password refused in the LAN settings', hash: '#/settings/lan',
      async act(page) {
        await page.locator('#main input[type="password"]').fill('short');
        await page.locator('button', { hasText: '保存密码' }).click();
        const n = page.locator('.toast.err', { hasText: '访问密码至少 8 个字符' });
        await n.waitFor();
        const tabs = page.locator('.set-nav a');
        return { notice: n, guarded: [tabs.nth(0), tabs.nth(1), page.locator('.set-nav a.active'), page.locator('button', { hasText: '保存密码' })] };
      }
    }
  ];
  for (const viewport of VIEWS) {
    for (const c of cases) {
      const page = await open(c.hash, viewport);
      const { notice, guarded } = await c.act(page);
      // a notice replaced by a newer one takes its room until it has faded out
      await until(async () => (await page.locator('#toasts .leaving').count()) === 0, 3000, 'the replaced notice to go');
      await clearOf(page, notice, guarded).catch((e) => { e.message = c.what + ': ' + e.message; throw e; });
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  }
});

test('a notice placed before the rows it answers arrive moves off them once they are there', { timeout: 120000 }, async () => {
  for (const viewport of VIEWS) {
    const page = await open('#/inst/A/world/backups', viewport);
    await page.locator('#bk-create:not([disabled])').waitFor();
    // the button is drawn before the list is answered: count the rows once the list is there
    await page.locator('.panel:has(#bk-create) + div > :is(table.table, .empty)').waitFor();
    const before = await page.locator('tr button', { hasText: '还原' }).count();
    const stop = await watchCovered(page, '#main tr button, #bk-create');
    await page.locator('#bk-create').click();
    await page.locator('.toast', { hasText: '备份已完成' }).waitFor({ timeout: 60000 });
    await until(async () => (await page.locator('tr button', { hasText: '还原' }).count()) > before, 15000, 'the new row');
    // a person's look at it: the notice's slide-in and its life after the row came
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)));
    assert.deepEqual(await stop(), [], 'covered at ' + viewport.width);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a refusal goes once what it refused is put right', { timeout: 60000 }, async () => {
  const eula = (page) => page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input');
  const cases = [
    {
      what: 'the modpack form\'s EULA', hash: '#/create/import', said: '需要同意 Minecraft EULA 才能开服',
      async refuse(page) {
        const f = path.join(work, 'refused.mrpack');
        fs.writeFileSync(f, 'x');
        await page.locator('input[type="file"]').setInputFiles(f);
        await page.locator('.field', { hasText: '服务器名' }).locator('input').fill('refused');
        await page.locator('button', { hasText: '开始导入' }).click();
      },
      async mend(page) { await eula(page).check(); }
    },
    {
      what: 'the adoption\'s empty fields', hash: '#/create/adopt', said: '还有必填项没填',
      async refuse(page) {
        await readOldServer(page, 'adopted later', 25591);
        await page.locator('.field', { hasText: '游戏版本' }).locator('input').fill('');
        await page.locator('button', { hasText: '接管' }).last().click();
      },
      async mend(page) {
        await page.locator('.field', { hasText: '核心类型' }).locator('select').selectOption('vanilla');
        await page.locator('.field', { hasText: '游戏版本' }).locator('input').fill('1.20.1');
        if (await eula(page).count()) await eula(page).check();
      }
    }
  ];
  for (const viewport of VIEWS) {
    for (const c of cases) {
      const page = await open(c.hash, viewport);
      const since = Date.now();
      await c.refuse(page);
      const n = page.locator('.toast.err', { hasText: c.said });
      await n.waitFor();
      await c.mend(page);
      // gone before the notice's own 20 s is gone because the form was put right
      await goneBeforeItsTime(n, since).catch((e) => { e.message = c.what + ' at ' + viewport.width + ': ' + e.message; throw e; });
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  }
});

test('a failure notice goes when the same control then succeeds', async () => {
  for (const viewport of VIEWS) {
    const page = await open('#/settings/lan', viewport);
    const pw = page.locator('#main input[type="password"]');
    const save = page.locator('button', { hasText: '保存密码' });
    // beside the password, what holding it allows
    await page.locator('.panel', { has: page.locator('input[type="password"]') }).getByText('拿到访问密码的人能通过服务器在这台电脑上运行程序（模组、插件和完整交接包都是程序）').waitFor();
    await pw.fill('short');
    const since = Date.now();
    await save.click();
    const failed = page.locator('.toast.err', { hasText: '访问密码至少 8 个字符' });
    await failed.waitFor();
    // the second try by Enter in the field beside the button
    await pw.fill('a-good-password');
    await pw.press('Enter');
    await page.locator('.toast', { hasText: '已保存访问密码' }).waitFor();
    await goneBeforeItsTime(failed, since);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

// What a new server's form offers comes a moment after the form is drawn: the port (25565 is
// B's) and, for a handover package of B, the name, each with a note saying so. The notes have
// their lines kept, so nothing below them moves when they come. On a busy machine they came
// while a click was on its way to the EULA box, which moved down a line: the click landed beside
// it and was lost.
test('the notes on the port and name a form offers move nothing below them when they come', { timeout: 180000 }, async () => {
  const eula = (page) => page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input');
  const forms = [
    { what: 'creation wizard', hash: '#/create/new', held: ['**/api/ports/suggest*'], notes: ['已换成'],
      async reach(page) {
        await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
        await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click({ timeout: 30000 });
      } },
    { what: 'modpack form', hash: '#/create/import', held: ['**/api/ports/suggest*'], notes: ['已换成'], async reach() {} },
    { what: 'handover import', hash: '#/create/transfer', held: ['**/api/ports/suggest*', '**/api/instances'], notes: ['已换成', '名字换成了'],
      async reach(page) {
        await page.locator('[data-role="pack-file"]').setInputFiles(await handoverPack());
        await page.locator('[data-role="pack-summary"]', { hasText: '这个包里是什么' }).waitFor({ timeout: 30000 });
      } }
  ];
  for (const viewport of VIEWS) {
    for (const f of forms) {
      let release;
      const held = new Promise((r) => { release = r; });
      const hold = async (route) => { await held; await route.continue(); };
      for (const r of f.held) await br.ctx.route(r, hold);
      try {
        const page = await open(f.hash, viewport);
        await f.reach(page);
        await eula(page).waitFor();
        const before = await eula(page).boundingBox();
        release();
        for (const n of f.notes) await page.getByText(n).waitFor({ timeout: 15000 });
        assert.deepEqual(await eula(page).boundingBox(), before, f.what + ' at ' + viewport.width);
        assert.deepEqual(page.errors, []);
        await page.close();
      } finally {
        release();
        for (const r of f.held) await br.ctx.unroute(r, hold);
      }
    }
  }
});

test('memory out of range is refused in every form that takes it, and what is saved is what is shown', { timeout: 180000 }, async () => {
  const max = Math.max(2048, (await prog.api('/api/app')).json.data.ramMb - 2048);
  const sentence = '内存要填 1024 到 ' + max + ' 之间的整数（单位 MB）';
  const memField = (page) => page.locator('input[aria-label="内存 MB"]');
  const forms = [
    {
      what: 'server settings', hash: '#/inst/B/settings/jvm', sends: 'PUT /api/instances/B/settings',
      async fill(page, v) { await memField(page).fill(v); },
      async send(page) {
        // a changed number is a change to save, whatever it is
        await page.locator('.savebar .cnt', { hasText: '1 项未保存' }).waitFor({ timeout: 30000 });
        await page.locator('.savebar button', { hasText: '保存' }).click();
      }
    },
    {
      what: 'creation wizard', hash: '#/create/new', sends: 'POST /api/instances',
      async fill(page, v) {
        if (!(await page.locator('input[placeholder="比如：生存服"]').count())) {
          await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
          await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click({ timeout: 30000 });
          await page.locator('input[placeholder="比如：生存服"]').fill('mem');
          await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
        }
        await memField(page).fill(v);
      },
      async send(page) { await page.locator('button', { hasText: '创建服务器' }).click(); }
    },
    {
      what: 'adoption', hash: '#/create/adopt', sends: 'POST /api/adopt',
      async fill(page, v) {
        if (!(await page.locator('button', { hasText: '接管' }).count())) {
          await readOldServer(page, 'old server', 25590);
          await page.locator('.field', { hasText: '核心类型' }).locator('select').selectOption('vanilla');
          await page.locator('.field', { hasText: '游戏版本' }).locator('input').fill('1.20.1');
          const eula = page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input');
          if (await eula.count()) await eula.check();
        }
        await memField(page).fill(v);
      },
      async send(page) { await page.locator('button', { hasText: '接管' }).last().click(); }
    },
    {
      what: 'modpack form', hash: '#/create/import', sends: 'POST /api/import/modpack',
      async fill(page, v) {
        const f = path.join(work, 'p.mrpack');
        fs.writeFileSync(f, 'x');
        await page.locator('input[type="file"]').setInputFiles(f);
        await page.locator('.field', { hasText: '服务器名' }).locator('input').fill('mem');
        await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
        await memField(page).fill(v);
      },
      async send(page) { await page.locator('button', { hasText: '开始导入' }).click(); }
    }
  ];
  for (const viewport of VIEWS) {
    for (const f of forms) {
      const page = await open(f.hash, viewport);
      const seen = calls(page);
      for (const v of ['100', '999999']) {
        await f.fill(page, v);
        await f.send(page);
        await page.locator('.toast.err:not(.leaving)', { hasText: sentence }).waitFor({ timeout: 30000 });
        assert.equal(await memField(page).inputValue(), v, f.what + ': the field keeps what was typed');
        assert.equal(await memField(page).evaluate((el) => el === document.activeElement), true, f.what);
        // said under the field too, as it was typed
        assert.equal(await page.locator('[data-role="mem-err"]').textContent(), sentence, f.what);
      }
      assert.ok(!seen.includes(f.sends), f.what + ' sent ' + seen.join(', '));
      await page.close();
    }
  }
  // a number in range is saved as typed, and shows so after a reload
  const page = await open('#/inst/B/settings/jvm');
  await memField(page).fill('1792');
  await page.locator('.savebar button', { hasText: '保存' }).click();
  await page.locator('.toast', { hasText: '已保存' }).waitFor();
  assert.equal(stored('B').xmxMb, 1792);
  await page.reload();
  await until(async () => (await memField(page).inputValue()) === '1792', 10000, 'the stored memory shown');
  await page.close();

  // Whoever asks the program, a heap outside the page's memory control is refused with the page's
  // sentence, never made another number.
  const ram = (await prog.api('/api/app')).json.data.ramMb;
  const range = '内存要填 1024 到 ' + Math.max(2048, ram - 2048) + ' 之间的整数（单位 MB）';
  for (const [route, body] of [
    ['/api/instances', { name: 'tiny', core: 'vanilla', mc: '1.20.1', xmxMb: 100, eula: true }],
    ['/api/instances', { name: 'tiny', core: 'vanilla', mc: '1.20.1', xmxMb: 100000, eula: true }],
    ['/api/instances/B/settings', { xmxMb: 300 }],
    ['/api/instances/B/settings', { xmxMb: 999999 }]
  ]) {
    const r = await prog.api(route, { method: route.endsWith('settings') ? 'PUT' : 'POST', body });
    assert.equal(r.status, 400, route + ' ' + JSON.stringify(r.json));
    assert.equal(r.json.error, range);
  }
  assert.equal((await instance('tiny')), undefined);
  assert.equal(stored('B').xmxMb, 1792);
});

test('a server\'s uptime counts on the page between refreshes, also after a restart', { timeout: 180000 }, async () => {
  await startAndWait('A');
  const page = await open('#/inst/A/console', WIDE);
  // the line beside the status: "12 秒 · 0/20 人在线"
  const up = page.locator('.dhead .names .row .muted.small');
  const secs = async (loc) => { const m = /(\d+) 秒/.exec(await loc.textContent()); return m ? +m[1] : null; };
  // Counting at the page's pace: every second a second more, near what the program says.
  async function counts(loc) {
    await loc.waitFor();
    const first = await secs(loc);
    assert.notEqual(first, null, await loc.textContent());
    await until(async () => (await secs(loc)) >= first + 3, 8000, 'the uptime to count from ' + first);
    const program = (await instance('A')).uptimeSec, shown = await secs(loc);
    assert.ok(Math.abs(program - shown) <= 4, 'shown ' + shown + ', the program says ' + program);
  }
  await counts(up);
  const before = (await instance('A')).uptimeSec;
  await page.locator('.dhead button', { hasText: '重启' }).click();
  // a new run: running again with an uptime below the old one's
  await until(async () => { const i = await instance('A'); return i.status === 'running' && i.uptimeSec < before; }, 90000, 'A running again');
  await counts(up);
  // the list's card counts as well
  await page.evaluate(() => { location.hash = '#/instances'; });
  await counts(page.locator('.inst-card', { has: page.locator('.inst-name', { hasText: /^A$/ }) }).locator('.inst-top .small.muted'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('quitting asks with the players of every running server counted', { timeout: 120000 }, async () => {
  if ((await instance('A')).status !== 'running') await startAndWait('A');
  for (const p of ['Alex', 'Steve']) await prog.api('/api/instances/A/command', { method: 'POST', body: { cmd: 'fake:join ' + p } });
  await until(async () => (await instance('A')).onlineCount === 2, 20000, 'two players');
  // the sidebar's button where there is a sidebar, the settings' one on a narrow screen
  // the sidebar's button, also in the bar of a narrow screen, and the settings' one
  for (const [viewport, hash, quit] of [[WIDE, '#/instances', '#sb-quit'], [NARROW, '#/instances', '#sb-quit'], [NARROW, '#/settings/about', '#main button.danger']]) {
    const page = await open(hash, viewport);
    await page.locator(quit).waitFor();
    assert.equal(await reached(page.locator(quit)), true, quit + ' at ' + viewport.width);
    await page.locator(quit).click();
    const dlg = page.locator('.dlg', { hasText: '退出 Quarvane？' });
    await dlg.waitFor();
    assert.match(await dlg.textContent(), /有 2 名玩家在线，退出时他们会被断开。会先保存世界/);
    assert.equal((await dlg.locator('.acts button').allTextContents()).filter((t) => t === '退出并断开 2 名玩家').length, 1);
    await dlg.locator('button', { hasText: '取消' }).click();
    await dlg.waitFor({ state: 'detached' });
    await page.close();
  }
  assert.equal((await instance('A')).status, 'running');
});

test('a daily task cannot be added twice, and the save bar counts each row that changed', { timeout: 60000 }, async () => {
  const steps = [
    // a task an older file holds twice: removing one row is one change and leaves the other
    { viewport: WIDE, remove: '05:00', twice: '03:00', then: null, want: ['restart 03:00', 'restart 05:00'] },
    { viewport: NARROW, remove: null, twice: '06:00', then: '07:00', want: ['restart 03:00', 'restart 05:00', 'restart 06:00', 'restart 07:00'] }
  ];
  for (const st of steps) {
    const page = await open('#/inst/A/schedule', st.viewport);
    const at = page.locator('input[aria-label="时间"]');
    await at.waitFor();
    const bar = page.locator('.savebar .cnt');
    let changes = 0;
    if (st.remove) {
      const rows = page.locator('.task-row', { hasText: st.remove });
      assert.equal(await rows.count(), 2);
      await rows.first().locator('button[aria-label="删除这个任务"]').click();
      await bar.filter({ hasText: ++changes + ' 项未保存' }).waitFor({ timeout: 30000 });
    }
    const since = Date.now();
    for (const t of [st.twice, st.twice]) { await at.fill(t); await page.locator('button', { hasText: '添加' }).click(); }
    const twice = page.locator('.toast.err', { hasText: '已经有每天 ' + st.twice + ' 重启的任务了，同样的任务不用加两次' });
    await twice.waitFor();
    assert.equal(await page.locator('.task-row', { hasText: st.twice }).count(), 1);
    await bar.filter({ hasText: ++changes + ' 项未保存' }).waitFor({ timeout: 30000 });
    // the refusal goes with the next task added, or else with the save (its notice lives 20 s)
    if (st.then) {
      await at.fill(st.then); await page.locator('button', { hasText: '添加' }).click();
      await bar.filter({ hasText: ++changes + ' 项未保存' }).waitFor({ timeout: 30000 });
      await goneBeforeItsTime(twice, since);
    }
    await page.locator('.savebar button', { hasText: '保存' }).click();
    await page.locator('.toast', { hasText: '已保存定时任务' }).waitFor();
    await goneBeforeItsTime(twice, since);
    assert.deepEqual(stored('A').policies.schedules.map((s) => s.type + ' ' + s.at).sort(), st.want);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  // the program refuses a double from any caller, in the same words
  const r = await prog.api('/api/instances/A/policies', { method: 'PUT', body: { addSchedules: [{ type: 'restart', at: '3:00' }] } });
  assert.equal(r.status, 400);
  assert.equal(r.json.error, '已经有每天 03:00 重启的任务了，同样的任务不用加两次');
  // no restart of A fires at one of these times while the other tests run
  assert.equal((await prog.api('/api/instances/A/policies', { method: 'PUT', body: { schedules: [] } })).status, 200);
});

test('a modpack form\'s note about the port it offered goes once another port is typed', async () => {
  for (const viewport of VIEWS) {
    const page = await open('#/create/import', viewport);
    const field = page.locator('.field', { hasText: '端口' });
    const note = field.locator('.field-note');
    await note.filter({ hasText: /端口 25565 已被服务器「B」占用，已换成 \d+。/ }).waitFor({ timeout: 10000 });
    await field.locator('input').fill('70000');
    await field.locator('.field-warn', { hasText: '端口要在 1 到 65535 之间' }).waitFor();
    assert.equal(await note.textContent(), '');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('adding a Java already listed says so, and a server\'s Java line follows a change at once', { timeout: 60000 }, async () => {
  // a java of another major version, as far as its version line goes
  const bin = path.join(work, 'jdk21', 'bin'), stub = path.join(bin, 'java');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(stub, '#!/bin/sh\necho \'openjdk version "21.0.2" 2024-01-16\' >&2\n', { mode: 0o755 });
  for (const viewport of VIEWS) {
    const page = await open('#/settings/java', viewport);
    const field = page.locator('#main input[placeholder*="java"]');
    for (const said of [viewport === WIDE ? '已添加' : '这个 Java 已经在列表里了：' + stub, '这个 Java 已经在列表里了：' + stub]) {
      await field.fill(stub);
      await page.locator('#main button', { hasText: /^添加$/ }).click();
      await page.locator('.toast', { hasText: said }).waitFor();
      await page.locator('.toast', { hasText: said }).click();
    }
    assert.equal(await page.locator('#main td', { hasText: stub }).count(), 1);
    await page.close();
  }
  const page = await open('#/inst/B/settings/jvm');
  const now = page.locator('[data-role="java-now"]');
  await now.waitFor();
  assert.notEqual(await now.textContent(), '当前：' + stub);
  await page.locator('#main select').first().selectOption({ label: 'Java 21 · ' + stub });
  await page.locator('.savebar button', { hasText: '保存' }).click();
  await page.locator('.toast', { hasText: '已保存' }).waitFor();
  await now.filter({ hasText: '当前：' + stub }).waitFor({ timeout: 30000 });
  assert.equal(stored('B').javaPath, stub);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the world line names a restored backup by the time the backup list shows for it', { timeout: 120000 }, async () => {
  const bk = await prog.api('/api/instances/B/backups', { method: 'POST', body: { label: 'before' } });
  assert.equal(bk.status, 200, JSON.stringify(bk.json));
  const list = (await prog.api('/api/instances/B/backups')).json.data;
  const b = list.find((x) => x.label === 'before');
  // the archive was written a few seconds after its name's time, as a long backup is
  const file = path.join(b.dir, b.file), later = new Date(fs.statSync(file).mtimeMs + 7000);
  fs.utimesSync(file, later, later);
  const rs = await prog.api('/api/instances/B/backups/restore', { method: 'POST', body: { file: b.file } });
  assert.equal(rs.status, 200, JSON.stringify(rs.json));
  for (const viewport of VIEWS) {
    const page = await open('#/inst/B/world/backups', viewport);
    const origin = page.locator('.world-origin');
    await origin.locator('text=恢复）').waitFor({ timeout: 15000 });
    const row = page.locator('tr', { hasText: 'before' });
    const time = (await row.locator('td').first().textContent()).trim();
    assert.match(time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.ok((await origin.textContent()).includes('从备份「' + time + ' before」恢复'), await origin.textContent() + ' / ' + time);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

// A full handover package of B, made once; its task's id in packTask.
let packMade = null, packTask = null;
function handoverPack() {
  packMade = packMade || (async () => {
    const ex = await prog.api('/api/instances/B/transfer/export', { method: 'POST', body: { full: true, mode: 'handover', dest: work } });
    assert.equal(ex.status, 200, JSON.stringify(ex.json));
    packTask = ex.json.data.taskId;
    const done = await prog.taskEnded(packTask, 60000, 'the export');
    assert.ok(!done.error, done.error);
    return done.result;
  })();
  return packMade;
}

test('a finished handover export offers its package for download, and nothing else goes out that way', { timeout: 120000 }, async () => {
  const pack = await handoverPack();
  for (const viewport of VIEWS) {
    const page = await open('#/task/' + packTask, viewport);
    const dl = page.locator('[data-role="export-download"]', { hasText: '下载' });
    await dl.waitFor({ timeout: 15000 });
    assert.equal(await reached(dl), true);
    const [got] = await Promise.all([page.waitForEvent('download'), dl.click()]);
    assert.equal(got.suggestedFilename(), path.basename(pack));
    assert.ok(fs.readFileSync(await got.path()).equals(fs.readFileSync(pack)), 'the download is the package');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  // by a task's id only: an unknown task, a task of another kind, a path in the id
  const other = (await prog.api('/api/tasks')).json.data.find((t) => t.kind !== 'transfer-out');
  for (const id of ['nope', other && other.id, encodeURIComponent(pack)].filter(Boolean)) {
    const r = await prog.api('/api/transfer/export/' + id + '/download');
    assert.ok([400, 404].includes(r.status), id + ': ' + r.status);
  }
  // and only to a caller the program lets in
  const bare = await fetch(prog.base + '/api/transfer/export/' + packTask + '/download');
  assert.equal(bare.status, 401);
});

test('leaving while a handover package goes up names the package', { timeout: 120000 }, async () => {
  const pack = await handoverPack();
  for (const viewport of VIEWS) {
    const page = await open('#/create/transfer', viewport);
    let held = false;
    await page.route('**/api/transfer/upload', () => { held = true; /* a slow line: never answered */ });
    await page.locator('[data-role="pack-file"]').setInputFiles(pack);
    await until(() => held, 5000, 'the upload');
    await page.evaluate(() => { location.hash = '#/instances'; });
    const dlg = page.locator('.dlg', { hasText: '还在上传，要离开吗？' });
    await dlg.waitFor();
    assert.match(await dlg.textContent(), new RegExp('「' + path.basename(pack).replace(/\./g, '\\.') + '」（已传 \\d+%）还在上传'));
    await page.close();
  }
});

test('the handover import refuses memory out of range, and its task names the new server', { timeout: 180000 }, async () => {
  const pack = await handoverPack(), max = Math.max(2048, (await prog.api('/api/app')).json.data.ramMb - 2048);
  for (const viewport of VIEWS) {
    const page = await open('#/create/transfer', viewport);
    const seen = calls(page);
    await page.locator('[data-role="pack-file"]').setInputFiles(pack);
    await page.locator('[data-role="pack-summary"]', { hasText: '这个包里是什么' }).waitFor({ timeout: 30000 });
    await page.locator('[data-role="name"]').fill('B-copy');
    await page.locator('[data-role="eula"]').check();
    for (const v of ['100', '999999']) {
      await page.locator('[data-role="mem"]').fill(v);
      await page.locator('[data-role="import-ok"]').click();
      await page.locator('[data-role="mem-err"]', { hasText: '内存要填 1024 到 ' + max + ' 之间的整数（单位 MB）' }).waitFor({ timeout: 30000 });
      assert.equal(await page.locator('[data-role="mem"]').inputValue(), v);
    }
    assert.ok(!seen.includes('POST /api/transfer/import'), seen.join(', '));
    if (viewport === NARROW) {
      await page.locator('[data-role="mem"]').fill('2048');
      await page.locator('[data-role="import-ok"]').click();
      await page.waitForURL(/#\/task\//, { timeout: 15000 });
      const id = decodeURIComponent(page.url().split('#/task/')[1]);
      const t = (await prog.api('/api/tasks/' + id)).json.data;
      assert.match(t.title, /^导入交接包 B-copy（/);
      await until(async () => (await prog.api('/api/tasks/' + id)).json.data.ended, 120000, 'the import');
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
