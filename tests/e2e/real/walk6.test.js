// What a walk through the built program found, checked as a person sees it in Chromium at
// 1280×800 and 420×860: 打开文件夹 on an exported package shows the package in its folder; the
// unsaved-changes bar fits a phone's width and leaves every field reachable; the wizard's port
// refusal goes once the port is put right; a damaged Java list is a lasting notice on every page;
// a LAN page offers no close that only this computer may use, and asks nothing behind its login
// mask; on a phone each lasting notice is one line until tapped; the Java table keeps "Java 25" on
// one line and 重新扫描 off the card's edge; making a player an operator is acknowledged; a
// players' list that cannot be read says so; an export names a pipe for what it is; the
// unsaved-changes bar covers nothing of the AI settings; the toolbox speaks Chinese; and an
// earlier run's task says where its result went.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, openAt, prepareServer, freePort, startFakes, fakesBinary, tempDir, until, goneBeforeItsTime } = require('./lib.js');

const WIDE = { width: 1280, height: 800 }, NARROW = { width: 420, height: 860 };
const VIEWS = [WIDE, NARROW];

// Stand-ins for the desktop's openers, first on the program's PATH: each call is a line of the
// program's name and its arguments, tab-separated, in `calls`. dbus-send answers as a desktop
// without a file manager on the bus would while `no-file-manager` exists.
function layStubs(dir) {
  fs.mkdirSync(dir, { recursive: true });
  // the answer is settled before the call is written down: a test that has seen the call may
  // change `no-file-manager` for its next case
  const script = '#!/bin/sh\nrc=0\n' +
    'if [ "$(basename "$0")" = dbus-send ] && [ -e "' + path.join(dir, 'no-file-manager') + '" ]; then rc=1; fi\n' +
    '{ printf \'%s\' "$(basename "$0")"; for a in "$@"; do printf \'\\t%s\' "$a"; done; printf \'\\n\'; } >> "' +
    path.join(dir, 'calls') + '"\n' +
    'if [ $rc = 1 ]; then echo "Error org.freedesktop.DBus.Error.ServiceUnknown" >&2; fi\nexit $rc\n';
  for (const n of ['xdg-open', 'dbus-send']) fs.writeFileSync(path.join(dir, n), script, { mode: 0o755 });
}
function stubCalls(dir) {
  const f = path.join(dir, 'calls');
  return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t')) : [];
}

let prog, br, fakes, stubs, work;
test.before(async () => {
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  const [pa, pb, pc] = [await freePort(), await freePort(), await freePort()];
  stubs = tempDir('stubs');
  layStubs(stubs);
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, PATH: stubs + ':' + process.env.PATH,
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(stubs, 'bus') },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      const a = prepareServer(dir, 'A', { port: pa });
      const file = path.join(a, 'instance.json'), inst = JSON.parse(fs.readFileSync(file, 'utf8'));
      inst.policies.schedules = [{ type: 'restart', at: '04:00' }, { type: 'restart', at: '05:00' }];
      fs.writeFileSync(file, JSON.stringify(inst, null, 2) + '\n');
      prepareServer(dir, 'B', { port: pb });
      // two of C's lists are links to a file outside its folder
      const c = prepareServer(dir, 'C', { port: pc }), outside = path.join(path.dirname(dir), 'lists-elsewhere.json');
      fs.writeFileSync(outside, JSON.stringify([{ name: 'Steve', uuid: '8667ba71-b85a-4004-af54-457a9734eed7' }]));
      for (const f of ['ops.json', 'whitelist.json']) fs.symlinkSync(outside, path.join(c, f));
      // D's list of operators is a pipe
      execFileSync('mkfifo', [path.join(prepareServer(dir, 'D'), 'ops.json')]);
    }
  });
  work = fs.mkdtempSync(path.join(prog.home, 'files-'));
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
  if (stubs) fs.rmSync(stubs, { recursive: true, force: true });
});

function open(hash, viewport) { return openAt(br.ctx, prog.url, hash, viewport); }
// Whether what a click at the middle of the element reaches is the element.
function reached(loc) {
  return loc.evaluate((el) => { const r = el.getBoundingClientRect(); return r.width > 0 && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); });
}
// How many lines the element's text is drawn on.
function textLines(loc) {
  return loc.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  });
}

test('打开文件夹 on a finished handover export shows the package in its folder', { timeout: 120000 }, async () => {
  const ex = await prog.api('/api/instances/B/transfer/export', { method: 'POST', body: { full: true, mode: 'handover', dest: work } });
  assert.equal(ex.status, 200, JSON.stringify(ex.json));
  const id = ex.json.data.taskId;
  const done = await prog.taskEnded(id, 60000, 'the export');
  assert.ok(!done.error, done.error);
  const pack = done.result;
  const shown = (call) => call.filter((a) => a.startsWith('array:string:file://')).map((a) => decodeURIComponent(a.slice('array:string:file://'.length)));
  // with a file manager on the session bus, it is asked to show the package selected; without
  // one, the folder holding the package opens
  const cases = [
    { manager: true, want: (calls) => calls.length === 1 && calls[0][0] === 'dbus-send' && calls[0].includes('org.freedesktop.FileManager1.ShowItems') && shown(calls[0]).join() === pack },
    { manager: false, want: (calls) => calls.length === 2 && calls[1][0] === 'xdg-open' && calls[1][1] === path.dirname(pack) }
  ];
  for (const c of cases) {
    fs.rmSync(path.join(stubs, 'calls'), { force: true });
    if (c.manager) fs.rmSync(path.join(stubs, 'no-file-manager'), { force: true }); else fs.writeFileSync(path.join(stubs, 'no-file-manager'), '');
    const page = await open('#/task/' + id);
    const btn = page.locator('#main button', { hasText: '打开文件夹' });
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/openpath'), { timeout: 60000 });
    await btn.click();
    // the program answers once it has the file manager's verdict, so nothing of this case is
    // still running when the next one sets its stand-ins up
    await answered;
    // the opener is asked, or the page says why not
    const outcome = await until(async () => (c.want(stubCalls(stubs)) && 'opened') || ((await page.locator('.toast.err').count()) && await page.locator('.toast.err').first().textContent()),
      15000, 'the opener or a refusal');
    assert.equal(outcome, 'opened', JSON.stringify(stubCalls(stubs)));
    assert.equal(await page.locator('.toast.err').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  // Only a file the program gave out: any other file is refused, as a folder that is not there.
  const other = path.join(work, 'other.qvpack');
  fs.writeFileSync(other, 'x');
  for (const p of [other, path.join(prog.dataDir, 'config.json')]) {
    const r = await prog.api('/api/openpath', { method: 'POST', body: { path: p } });
    assert.equal(r.status, 400, p);
    assert.equal(r.json.error, '文件夹不存在');
  }
});

test('the unsaved-changes bar fits the window on one line and leaves every field reachable', { timeout: 120000 }, async () => {
  const forms = [
    {
      what: 'scheduled tasks after a task is removed', hash: '#/inst/A/schedule',
      async change(page) {
        await page.locator('.task-row', { hasText: '04:00' }).locator('button[aria-label="删除这个任务"]').click();
      }
    },
    {
      what: 'common settings after the MOTD is edited', hash: '#/inst/A/settings/common',
      async change(page) {
        const motd = page.locator('.prop-row', { has: page.locator('.k', { hasText: /^motd$/ }) }).locator('input').first();
        await motd.fill('改过的描述');
      }
    }
  ];
  for (const viewport of VIEWS) {
    for (const f of forms) {
      const page = await open(f.hash, viewport);
      await page.locator('#main input, #main select').first().waitFor();
      await f.change(page);
      const bar = page.locator('.savebar');
      await bar.locator('.cnt', { hasText: '1 项未保存' }).waitFor();
      const where = f.what + ' at ' + viewport.width;
      const b = await bar.boundingBox();
      assert.ok(b.x >= 0 && b.x + b.width <= viewport.width, where + ': ' + JSON.stringify(b));
      assert.equal(await textLines(bar.locator('.cnt')), 1, where);
      for (const btn of ['放弃修改', '保存']) assert.equal(await textLines(bar.locator('button', { hasText: btn })), 1, where + ' ' + btn);
      // every field can be brought out from under the bar: scrolled as far towards the middle as
      // the form goes, a click at it reaches it
      const covered = await page.evaluate(() => {
        const out = [];
        for (const el of document.querySelectorAll('#main input:not(.sr-only), #main select, #main textarea')) {
          el.scrollIntoView({ block: 'center' });
          const r = el.getBoundingClientRect();
          if (r.width < 1) continue;
          if (!el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))) out.push((el.getAttribute('aria-label') || el.name || el.tagName) + ' at ' + Math.round(r.top));
        }
        return out;
      });
      assert.deepEqual(covered, [], where);
      await bar.locator('button', { hasText: '放弃修改' }).click();
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  }
});

test('the wizard\'s port refusal goes once a port in range is typed', { timeout: 60000 }, async () => {
  const page = await open('#/create/new');
  await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
  // the port field takes the program's suggestion when it comes: only what is typed after it counts
  const suggested = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/ports/suggest');
  await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click({ timeout: 30000 });
  await suggested;
  await page.locator('input[placeholder="比如：生存服"]').fill('port-refused');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  const port = page.locator('.field', { hasText: '端口' }).locator('input');
  for (const wrong of ['', '0']) {
    await port.fill(wrong);
    const since = Date.now();
    await page.locator('button', { hasText: '创建服务器' }).click();
    const n = page.locator('.toast.err:not(.leaving)', { hasText: '端口要在 1 到 65535 之间' });
    await n.waitFor();
    assert.equal(await port.evaluate((el) => el === document.activeElement), true);
    await port.fill('25565');
    // gone before the notice's own 20 s is gone because the field was put right
    await goneBeforeItsTime(n, since).catch((e) => { e.message = 'after "' + wrong + '": ' + e.message; throw e; });
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The two lasting notices of a damaged servers-seen.json and javas.json as a person sees them: on
// a phone each is one line, cut short, whole after a tap and one line again after another; on a
// wide window whole at once. `close`: whether this page may close them.
async function lastingNotices(page, viewport, close) {
  for (const cls of ['seen-aside', 'java-aside']) {
    const notice = page.locator('#banners .toast.' + cls), text = notice.locator(':scope > div').first();
    await notice.waitFor({ timeout: 20000 });
    const where = cls + ' at ' + viewport.width;
    assert.equal(await notice.locator('.t-close').count(), close ? 1 : 0, where);
    const cut = () => text.evaluate((el) => el.scrollWidth > el.clientWidth + 1);
    if (viewport.width > 640) {
      assert.equal(await cut(), false, where);
      continue;
    }
    assert.equal(await textLines(text), 1, where);
    assert.equal(await cut(), true, where + ': the sentence fits one line, so nothing here is checked');
    assert.ok((await notice.boundingBox()).height <= (await text.boundingBox()).height + 24, where);
    await text.click();
    await until(async () => (await textLines(text)) > 1, 5000, 'the tapped notice to open at ' + where);
    assert.equal(await cut(), false, where);
    await text.click();
    await until(async () => (await textLines(text)) === 1, 5000, 'the notice tapped again to close up at ' + where);
  }
}

test('on a phone each lasting notice takes one line until it is tapped', { timeout: 120000 }, async () => {
  const p = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      fs.writeFileSync(path.join(dir, 'servers-seen.json'), '{"folders": [');
      fs.mkdirSync(path.join(dir, 'cache'));
      fs.writeFileSync(path.join(dir, 'cache', 'javas.json'), '[{"path":');
    }
  });
  try {
    for (const viewport of VIEWS) {
      const page = await openAt(br.ctx, p.url, '#/instances', viewport);
      await lastingNotices(page, viewport, true);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  } finally {
    await p.stop();
  }
});

test('a damaged Java list is a lasting notice on every page until it is closed at this computer', { timeout: 120000 }, async () => {
  const p = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      fs.mkdirSync(path.join(dir, 'cache'));
      fs.writeFileSync(path.join(dir, 'cache', 'javas.json'), '[{"path":');
    }
  });
  try {
    const said = (await p.api('/api/javas')).json.data.aside;
    assert.ok(said, 'the list was set aside');
    for (const [hash, viewport] of [['#/instances', WIDE], ['#/tunnels', NARROW]]) {
      const page = await openAt(br.ctx, p.url, hash, viewport);
      const notice = page.locator('#banners .toast.java-aside');
      await notice.waitFor({ timeout: 20000 });
      assert.equal((await notice.textContent()).trim(), said);
      assert.equal(await reached(notice.locator('.t-close')), true);
      assert.deepEqual(page.errors, []);
      await page.close();
    }
    const page = await openAt(br.ctx, p.url, '#/settings/java');
    const notice = page.locator('#banners .toast.java-aside');
    await notice.waitFor({ timeout: 20000 });
    await notice.locator('.t-close').click();
    await notice.waitFor({ state: 'detached' });
    await until(async () => (await p.api('/api/javas')).json.data.aside === undefined, 10000, 'the close reaching the program');
    await page.reload();
    await page.locator('#main h2').first().waitFor();
    assert.equal(await page.locator('.toast.java-aside').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await p.stop();
  }
});

test('设置 → Java 运行时 keeps "Java 25" on one line and 重新扫描 clear of the cards', { timeout: 120000 }, async () => {
  // a java of major 25, as far as its version line goes, at a long path that takes the table's room
  const bin = path.join(work, 'jdk-25-in-a-folder-whose-name-goes-on-and-on'.repeat(4), 'bin'), stub = path.join(bin, 'java');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(stub, '#!/bin/sh\necho \'openjdk version "25.0.1" 2025-10-21\' >&2\n', { mode: 0o755 });
  const add = await prog.api('/api/javas/add', { method: 'POST', body: { path: stub } });
  assert.equal(add.status, 200, JSON.stringify(add.json));
  for (const viewport of VIEWS) {
    const page = await open('#/settings/java', viewport);
    await page.locator('#main td', { hasText: /^Java 25$/ }).first().waitFor();
    // every major of the list, each on one line
    for (const cell of await page.locator('#main tr td:first-child').all()) {
      assert.equal(await textLines(cell), 1, await cell.textContent() + ' at ' + viewport.width);
    }
    const rescan = page.locator('#main button', { hasText: '重新扫描' });
    // the button keeps off every card's edge: it lies wholly inside one card, or a few pixels
    // clear of all of them
    const meets = await rescan.evaluate((el) => {
      const r0 = el.getBoundingClientRect(), g = 4;
      const b = { left: r0.left - g, right: r0.right + g, top: r0.top - g, bottom: r0.bottom + g };
      return [...document.querySelectorAll('#main .panel')].map((p) => p.getBoundingClientRect()).filter((r) => {
        const overlap = b.left < r.right && b.right > r.left && b.top < r.bottom && b.bottom > r.top;
        const inside = b.left >= r.left && b.right <= r.right && b.top >= r.top && b.bottom <= r.bottom;
        return overlap && !inside;
      }).map((r) => JSON.stringify(r));
    });
    assert.deepEqual(meets, [], 'at ' + viewport.width);
    assert.equal(await reached(rescan), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('设为管理员 is acknowledged like the other player actions', { timeout: 120000 }, async () => {
  assert.equal((await prog.api('/api/instances/A/start', { method: 'POST', body: {} })).status, 200);
  try {
    await until(async () => (await prog.instances()).find((x) => x.name === 'A').status === 'running', 60000, 'A running');
    await prog.api('/api/instances/A/command', { method: 'POST', body: { cmd: 'fake:join Alex' } });
    await until(async () => (await prog.instances()).find((x) => x.name === 'A').onlineCount === 1, 20000, 'Alex online');
    const page = await open('#/inst/A/players');
    const row = page.locator('.plist li', { hasText: 'Alex' }).first();
    await row.locator('button', { hasText: '设为管理员' }).click();
    await page.locator('.toast:not(.err)', { hasText: '已把 Alex 设为管理员' }).waitFor({ timeout: 10000 });
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await prog.api('/api/instances/A/stop', { method: 'POST' });
  }
});

test('a players\' list that is a link out of the server folder says so instead of showing no one', { timeout: 60000 }, async () => {
  const lists = (await prog.api('/api/instances/C/players')).json.data;
  assert.deepEqual([lists.ops, lists.whitelist], [[], []]);
  const said = { ops: '「ops.json」是指向服务器文件夹外面的链接，没有经过它读取', whitelist: '「whitelist.json」是指向服务器文件夹外面的链接，没有经过它读取' };
  assert.deepEqual(lists.unread, said);
  for (const viewport of VIEWS) {
    const page = await open('#/inst/C/players', viewport);
    const panel = (title) => page.locator('.panel', { has: page.locator('h3', { hasText: new RegExp('^' + title + '（') }) });
    for (const [title, text] of [['管理员', said.ops], ['白名单', said.whitelist]]) {
      const line = panel(title).getByText(text, { exact: true });
      await line.waitFor({ timeout: 15000 });
      assert.equal(await reached(line), true, title + ' at ' + viewport.width);
    }
    assert.equal(await panel('封禁名单').locator('.field-warn').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a players\' list that is a pipe says so in one sentence', { timeout: 60000 }, async () => {
  const lists = (await prog.api('/api/instances/D/players')).json.data;
  assert.deepEqual(lists.ops, []);
  assert.equal(lists.unread.ops, '读取「ops.json」失败：不是普通文件（可能是管道或设备）');
});

// The ended task of a handover export of server `name` of program `p`.
async function exportEnded(p, name, body) {
  const ex = await p.api('/api/instances/' + name + '/transfer/export', { method: 'POST', body: Object.assign({ mode: 'handover' }, body) });
  assert.equal(ex.status, 200, JSON.stringify(ex.json));
  const id = ex.json.data.taskId;
  const t = await p.taskEnded(id, 60000, 'the export of ' + name);
  assert.ok(!t.error, t.error);
  return t;
}

test('a handover export says a pipe where a list should be is left out for being a pipe', { timeout: 120000 }, async () => {
  const t = await exportEnded(prog, 'D', { dest: work });
  const named = t.log.filter((l) => l.includes('ops.json'));
  assert.equal(named.length, 1, named.join('\n'));
  assert.match(named[0], /不是普通文件（管道、设备这类）/);
  assert.doesNotMatch(named[0], /只带世界、配置、模组和名单/);
});

test('the unsaved-changes bar covers neither 测试连接 nor the line under it in the AI settings', { timeout: 60000 }, async () => {
  for (const viewport of VIEWS) {
    const page = await open('#/settings/ai', viewport);
    await page.locator('select[aria-label="服务商"]').selectOption('mimo');
    await page.locator('.savebar .cnt').waitFor();
    const button = page.locator('#main button', { hasText: '测试连接' });
    assert.equal(await button.isDisabled(), true);
    const note = page.locator('#main .field-note', { hasText: '先把服务商、Key 和模型填好并保存' });
    for (const [what, el] of [['测试连接', button], ['the line under it', note]]) {
      // Where the page lies as the bar comes, then scrolled up from the foot of what the page
      // shows, 4 px at a time: whatever lies at the element's centre is the element.
      const over = await el.evaluate((e) => {
        const main = document.getElementById('main');
        function look(when) {
          const r = e.getBoundingClientRect(), y = r.top + r.height / 2;
          if (y < 0 || y > innerHeight) return null;
          const at = document.elementFromPoint(r.left + r.width / 2, y);
          return e.contains(at) ? null : (at ? at.className || at.tagName : 'nothing') + ' at ' + Math.round(y) + when;
        }
        let seen = look(' as the bar came');
        e.scrollIntoView({ block: 'end' });
        for (let k = 0; k < 50 && !seen; k++) {
          seen = look(' scrolled');
          const before = main.scrollTop;
          main.scrollTop += 4;
          if (main.scrollTop === before) break;
        }
        return seen;
      });
      assert.equal(over, null, what + ' at ' + viewport.width);
    }
    await page.locator('.savebar button', { hasText: '放弃修改' }).click();
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('the toolbox\'s cards say in Chinese what they do', async () => {
  for (const viewport of VIEWS) {
    const page = await open('#/toolbox', viewport);
    const card = page.locator('[data-tool="mrpack-export"]');
    await card.waitFor();
    const text = await card.innerText();
    assert.match(text, /仅客户端的模组自动标成服务端不装/);
    assert.doesNotMatch(text, /unsupported/);
    await page.close();
  }
});

// After a restart the program's task ids are new: a page kept open, or opened again from a link,
// names a task of the earlier run.
test('an earlier run\'s task says so, and where its result went', { timeout: 180000 }, async () => {
  const home = tempDir('earlier'), port = await freePort();
  const again = () => startProgram({
    home, args: ['-nogui', '-port', String(port)],
    prepare: (dir) => {
      if (fs.existsSync(path.join(dir, 'servers'))) return;
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'E');
    }
  });
  let p = await again();
  try {
    // one the page showed to its end, one it never showed
    const shown = await exportEnded(p, 'E'), unseen = await exportEnded(p, 'E');
    const page = await openAt(br.ctx, p.url, '#/task/' + shown.id);
    await page.locator('#main h1', { hasText: '已完成' }).waitFor({ timeout: 15000 });
    await page.close();
    await p.stop();
    p = await again();
    const cases = [
      { id: shown.id, says: '导出的交接包在：' + shown.result, links: ['返回服务器列表'] },
      { id: unseen.id, says: null, links: ['返回服务器列表', '返回新建服务器'] }
    ];
    for (const viewport of VIEWS) {
      for (const c of cases) {
        const pg = await openAt(br.ctx, p.url, '#/task/' + c.id, viewport);
        const box = pg.locator('[data-role="earlier-task"]');
        await box.waitFor({ timeout: 15000 });
        const where = c.id + ' at ' + viewport.width;
        await pg.locator('#main .errbox').getByText('这个任务属于 Quarvane 之前的一次运行：程序重启后，之前的任务进度不再保留').waitFor();
        if (c.says) assert.equal(await reached(box.getByText(c.says)), true, where);
        assert.deepEqual(await box.locator('a.btn').allInnerTexts(), c.links, where);
        for (const a of await box.locator('a.btn').all()) assert.equal(await reached(a), true, where);
        assert.deepEqual(pg.errors, []);
        await pg.close();
      }
    }
  } finally {
    await p.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// A browser on another machine of the LAN: the program in one network namespace, Chromium in
// another, joined by a veth pair. Network namespaces need root (CI runs as root).
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const lanSkip = asRoot ? false : 'cannot run as an ordinary user: network namespaces need root (CI runs as root)';

test('a LAN page', { skip: lanSkip, timeout: 240000 }, async (t) => {
  const NS_SRV = 'qvw' + process.pid + 's', NS_CLI = 'qvw' + process.pid + 'c', SRV_IP = '10.79.0.1', PASSWORD = 'lan-s3cret';
  const ip = (args) => execFileSync('ip', args, { stdio: 'pipe' });
  assert.ok(fakesBinary(), 'qv_fakeservices is not built');
  let lan, lanBr, wrapDir, made = false;
  try {
    ip(['netns', 'add', NS_SRV]); ip(['netns', 'add', NS_CLI]); made = true;
    ip(['-n', NS_SRV, 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1', 'netns', NS_CLI]);
    ip(['-n', NS_SRV, 'addr', 'add', SRV_IP + '/24', 'dev', 'v0']);
    ip(['-n', NS_CLI, 'addr', 'add', '10.79.0.2/24', 'dev', 'v1']);
    for (const [ns, dev] of [[NS_SRV, 'v0'], [NS_SRV, 'lo'], [NS_CLI, 'v1'], [NS_CLI, 'lo']]) ip(['-n', ns, 'link', 'set', dev, 'up']);
    const hash = execFileSync(fakesBinary(), ['--bcrypt', PASSWORD]).toString().trim();
    lan = await startProgram({
      wrap: ['ip', 'netns', 'exec', NS_SRV],
      prepare: (dir) => {
        fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, listenLan: true, accessPasswordHash: hash }));
        prepareServer(dir, 'A');
        // two notices only this computer may close
        fs.writeFileSync(path.join(dir, 'servers-seen.json'), '{"folders": [');
        fs.mkdirSync(path.join(dir, 'cache'));
        fs.writeFileSync(path.join(dir, 'cache', 'javas.json'), '[{"path":');
      }
    });
    wrapDir = tempDir('wrap');
    const wrapper = path.join(wrapDir, 'chromium-lan');
    fs.writeFileSync(wrapper, '#!/bin/sh\nexec ip netns exec ' + NS_CLI + ' /usr/bin/chromium "$@"\n', { mode: 0o755 });
    lanBr = await launchBrowser({ executablePath: wrapper });
    const base = 'http://' + SRV_IP + ':' + lan.port;
    const login = async (page) => {
      await page.fill('#login-mask input', PASSWORD);
      await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.press('#login-mask input', 'Enter')]);
      await page.waitForSelector('#main > *');
    };
    const lanPage = async (hash, viewport) => {
      const page = await newPage(lanBr.ctx);
      if (viewport) await page.setViewportSize(viewport);
      await page.goto(base + '/' + hash);
      await page.waitForSelector('#login-mask, #main > *');
      if (await page.locator('#login-mask').count()) await login(page);
      return page;
    };

    await t.test('offers no close of a notice only this computer may close, and keeps such notices small on a phone', async () => {
      for (const viewport of VIEWS) {
        const page = await lanPage('#/instances', viewport);
        await lastingNotices(page, viewport, false);
        assert.deepEqual(page.errors, []);
        await page.close();
      }
    });

    await t.test('asks for no list behind its login mask, and again once logged in', async () => {
      const page = await lanPage('#/instances');
      const asked = [];
      page.on('request', (r) => { const u = new URL(r.url()); if (/^\/api\/(tasks|instances)$/.test(u.pathname)) asked.push(u.pathname); });
      // the list is asked for while the session lasts
      await until(() => asked.length > 0, 15000, 'the page refreshing its list');
      // the session ends: the next refresh meets the login mask
      await lanBr.ctx.clearCookies();
      await page.locator('#login-mask').waitFor({ timeout: 15000 });
      asked.length = 0;
      // three of the page's refresh periods, on the page's own clock
      await page.evaluate(() => new Promise((r) => { let n = 0; const id = setInterval(() => { if (++n === 3) { clearInterval(id); r(); } }, 3000); }));
      assert.deepEqual(asked, []);
      await login(page);
      await until(() => asked.includes('/api/instances') && asked.includes('/api/tasks'), 15000, 'the lists asked for again');
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  } finally {
    if (lanBr) await lanBr.close();
    if (lan) await lan.stop();
    if (made) { for (const ns of [NS_SRV, NS_CLI]) { try { ip(['netns', 'del', ns]); } catch (e) { /* gone */ } } }
    if (wrapDir) fs.rmSync(wrapDir, { recursive: true, force: true });
  }
});
