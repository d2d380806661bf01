// Folders the program remembers that are not there at start, through the built program and in
// Chromium: an adopted server whose folder is gone (an external disk not plugged in, moved, a file
// in its place, its instance.json gone) is listed as unavailable with the folder and a sentence,
// keeps its name, answers its routes with why, and can be removed from the list, which forgets the
// folder and deletes nothing; a servers folder that is gone is named and never made again by a
// creation; a damaged or unavailable server's name is refused to a new server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, prepareServer, tempDir, until, zip } = require('./lib.js');

let prog, br, home;
const at = {};

test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      home = path.dirname(dir);
      at.unplugged = path.join(home, 'usb', 'adp');
      at.moved = path.join(home, 'moved', 'old');
      fs.mkdirSync(path.dirname(at.moved));
      at.file = path.join(home, 'was-a-server');
      fs.writeFileSync(at.file, 'x');
      at.emptied = path.join(home, 'emptied');
      fs.mkdirSync(at.emptied);
      fs.writeFileSync(path.join(at.emptied, 'instance.json.bak'), '{}');
      // a server that was adopted from a folder named like a server of the list
      at.twin = path.join(home, 'usb', 'good');
      at.serversDir = path.join(home, 'usb', 'servers');
      at.oldRoot = path.join(home, 'old-disk', 'servers');
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
        source: 'auto', onboarded: true, tosAccepted: true, serversDir: at.serversDir, roots: [at.oldRoot],
        instanceDirs: [at.unplugged, at.moved, at.file, at.emptied, at.twin]
      }));
      prepareServer(dir, 'good', { core: 'fabric' });
      fs.mkdirSync(path.join(dir, 'servers', 's3'));
      fs.writeFileSync(path.join(dir, 'servers', 's3', 'instance.json'), 'garbage');
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
});

const list = () => prog.instances();
const config = () => JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'config.json'), 'utf8'));

// Every kind of remembered folder that is missing × the name it is listed under and why.
const GONE = [
  ['a server on a disk that is not plugged in', 'unplugged', 'adp', (d) => '找不到文件夹 ' + d + '（移动硬盘没接上？）'],
  ['a server folder moved away', 'moved', 'old', (d) => '找不到文件夹 ' + d + '（移动硬盘没接上？）'],
  ['a file where the folder was', 'file', 'was-a-server', (d) => '记住的服务器文件夹 ' + d + ' 现在是一个文件，不是文件夹'],
  ['a folder without its instance.json', 'emptied', 'emptied', (d) => '文件夹 ' + d + ' 里没有 instance.json 了（被挪走或改了名？）']
];

test('every missing remembered folder is listed as unavailable, with its folder and why, its routes saying so', async () => {
  const rows = await list();
  assert.ok(rows.find((i) => i.name === 'good' && !i.unavailable && !i.damaged));
  for (const [what, key, name, why] of GONE) {
    const row = rows.find((i) => i.name === name);
    assert.ok(row, what + ': ' + JSON.stringify(rows));
    assert.equal(row.unavailable, why(at[key]), what);
    assert.equal(row.dir, at[key], what);
    assert.equal(row.status, 'stopped', what);
    for (const [method, route, body] of [['POST', '/start'], ['PUT', '/settings', { xmxMb: 2048 }], ['GET', '/properties']]) {
      const r = await prog.api('/api/instances/' + encodeURIComponent(name) + route, { method, body });
      assert.ok(r.status >= 400, what + ' ' + route + ': ' + JSON.stringify(r.json));
      assert.ok(r.json.error.startsWith('服务器「' + name + '」现在用不了：' + why(at[key]) + '。'), what + ' ' + route + ': ' + r.json.error);
    }
  }
  // Nothing was made again at any of the old places.
  assert.equal(fs.existsSync(path.join(home, 'usb')), false);
  assert.equal(fs.existsSync(at.moved), false);
  assert.ok(fs.statSync(at.file).isFile());
  assert.deepEqual(fs.readdirSync(at.emptied), ['instance.json.bak']);
});

test('a servers folder that is gone is named, and a creation never makes it again', async () => {
  const app = (await prog.api('/api/app')).json.data;
  const roots = app.unreadableRoots || [];
  for (const p of [at.serversDir, at.oldRoot]) {
    const root = roots.find((x) => x.path === p);
    assert.ok(root, p + ': ' + JSON.stringify(roots));
    assert.equal(root.reason, '找不到这个文件夹（移动硬盘没接上？）');
  }
  // remembered server folders are cards of their own now, not notices
  assert.deepEqual(roots.map((x) => x.path).sort(), [at.oldRoot, at.serversDir].sort());

  for (const [what, root, named] of [['the servers folder of the settings', undefined, at.serversDir], ['an earlier servers folder', at.oldRoot, at.oldRoot],
    ['a folder inside an earlier one', path.join(at.oldRoot, 'sub'), at.oldRoot]]) {
    const r = await prog.api('/api/instances', { method: 'POST', body: { name: 'new-one', core: 'vanilla', mc: '1.20.1', eula: true, root } });
    assert.equal(r.status, 409, what + ': ' + JSON.stringify(r.json));
    assert.ok(r.json.error.startsWith('存放服务器的文件夹 ' + named + ' 找不到了（移动硬盘没接上？），没有在原来的位置重新建它。'), what + ': ' + r.json.error);
  }
  assert.equal(fs.existsSync(path.join(home, 'usb')), false);
  assert.equal(fs.existsSync(path.join(home, 'old-disk')), false);
  assert.equal((await list()).filter((i) => i.name === 'new-one').length, 0);
});

test('a damaged or unavailable server keeps its name from a new server', async () => {
  const cases = [
    ['a damaged server', 's3', '已有同名的服务器「s3」'],
    ['a damaged server, in other letters', 'S3', '已经有一个名字只差大小写的服务器「s3」，两台服务器的名字不能只差大小写，请换一个名字'],
    ['an unavailable server', 'adp', '已有同名的服务器「adp」'],
    ['an unavailable server, in other letters', 'ADP', '已经有一个名字只差大小写的服务器「adp」，两台服务器的名字不能只差大小写，请换一个名字']
  ];
  for (const [what, name, said] of cases) {
    const r = await prog.api('/api/instances', { method: 'POST', body: { name, core: 'vanilla', mc: '1.20.1', eula: true, root: path.join(prog.dataDir, 'servers') } });
    assert.equal(r.status, 400, what + ': ' + JSON.stringify(r.json));
    assert.equal(r.json.error, said, what);
  }
  const rows = await list();
  assert.equal(rows.filter((i) => i.name.toLowerCase() === 's3').length, 1);
  assert.equal(rows.filter((i) => i.name.toLowerCase() === 'adp').length, 1);
  assert.deepEqual(fs.readdirSync(path.join(prog.dataDir, 'servers')).sort(), ['good', 's3']);
});

test('an unavailable server can only leave the list, and that forgets its folder for good', async () => {
  const files = await prog.api('/api/instances/old?files=1&dir=' + encodeURIComponent(at.moved), { method: 'DELETE' });
  assert.equal(files.status, 409, JSON.stringify(files.json));
  assert.match(files.json.error, /现在找不到，没有可删的文件；只能把它从列表里移除/);
  assert.ok(config().instanceDirs.includes(at.moved));
  const gone = await prog.api('/api/instances/old?dir=' + encodeURIComponent(at.moved), { method: 'DELETE' });
  assert.equal(gone.status, 200, JSON.stringify(gone.json));
  assert.equal(config().instanceDirs.includes(at.moved), false);
  assert.equal((await list()).filter((i) => i.name === 'old').length, 0);
  const after = await prog.api('/api/instances/old/start', { method: 'POST' });
  assert.equal(after.json.error, '服务器「old」不存在');
  assert.equal(fs.existsSync(at.moved), false);

  // Listed under the name of a server of the list: the folder picks out which one goes, and the
  // one that stays keeps its mod cart.
  const fd = new FormData();
  fd.append('inst', 'good');
  fd.append('file', new Blob([zip({ 'fabric.mod.json': '{"schemaVersion":1,"id":"kept","version":"1"}' })]), 'kept.jar');
  const added = await fetch(prog.base + '/api/modcart/local', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  assert.equal(added.status, 200, await added.text());
  const cart = async () => ((await prog.api('/api/modcart?inst=good')).json.data.local || []).map((f) => f.fileName);
  assert.deepEqual(await cart(), ['kept.jar']);
  assert.equal((await list()).filter((i) => i.name === 'good').length, 2);
  const twin = await prog.api('/api/instances/good?dir=' + encodeURIComponent(at.twin), { method: 'DELETE' });
  assert.equal(twin.status, 200, JSON.stringify(twin.json));
  const left = (await list()).filter((i) => i.name === 'good');
  assert.deepEqual(left.map((i) => [i.dir, !!i.unavailable]), [[path.join(prog.dataDir, 'servers', 'good'), false]]);
  assert.deepEqual(await cart(), ['kept.jar']);
  assert.ok(fs.existsSync(path.join(prog.dataDir, 'servers', 'good', 'instance.json')));
  assert.equal(config().instanceDirs.includes(at.twin), false);
});

// The servers page at both sizes: each unavailable server is a card with its folder, the sentence
// and 移除; each missing servers folder a notice that names only what the page offers.
test('the servers page shows an unavailable server\'s card with 移除, and notices that point only where the page goes', { timeout: 120000 }, async () => {
  const sizes = [[{ width: 1280, height: 800 }, 'adp', 'unplugged'], [{ width: 420, height: 860 }, 'emptied', 'emptied']];
  for (const [viewport, name, key] of sizes) {
    const page = await openAt(br.ctx, prog.url, '#/instances', viewport);
    const card = page.locator('[data-role=unavailable]', { hasText: name });
    await card.waitFor();
    const text = await card.innerText();
    assert.ok(text.includes(GONE.find((g) => g[2] === name)[3](at[key])), text);
    assert.match(text, /把文件夹接上或放回原处后重启 Quarvane，它就会回来/);
    // every card and notice fits the page's width, and 移除 is what a click reaches
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, 'the page scrolls sideways at ' + viewport.width);
    for (const el of await page.locator('[data-role=unavailable], [data-role=unreadable-root]').all()) {
      const b = await el.boundingBox();
      assert.ok(b.x >= 0 && b.x + b.width <= viewport.width + 0.5, JSON.stringify(b) + ' at ' + viewport.width);
    }
    const remove = card.locator('button', { hasText: '移除' });
    assert.equal(await remove.evaluate((el) => { el.scrollIntoView(); const r = el.getBoundingClientRect(); return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); }), true);

    const notices = page.locator('[data-role=unreadable-root]');
    assert.equal(await notices.count(), 2);
    const current = notices.filter({ hasText: at.serversDir });
    assert.match(await current.innerText(), /接上或处理好这个文件夹后重启 Quarvane，里面的服务器就会回来。新建的服务器默认放在这里，要换地方可以在「设置 → 存储位置」改。/);
    assert.equal(await current.locator('a').getAttribute('href'), '#/settings/storage');
    const older = notices.filter({ hasText: at.oldRoot });
    assert.equal(await older.locator('a').count(), 0);
    assert.doesNotMatch(await page.locator('#main').innerText(), /在设置里换掉它/);

    await remove.click();
    const dlg = page.locator('.dlg', { hasText: '移除「' + name + '」？' });
    await dlg.waitFor();
    assert.match(await dlg.innerText(), /不会删除任何文件/);
    // an adopted folder is looked for no more once removed
    assert.match(await dlg.innerText(), /以后文件夹回来了，可以用「新建服务器 → 接管已有服务器」再接管/);
    await dlg.locator('[data-role=ok]').click();
    await card.waitFor({ state: 'detached' });
    assert.equal(config().instanceDirs.includes(at[key]), false);
    assert.equal((await list()).filter((i) => i.name === name).length, 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  assert.equal(fs.existsSync(path.join(home, 'usb')), false);
  assert.deepEqual(fs.readdirSync(at.emptied), ['instance.json.bak']);
});

test('the page of an unavailable server says why instead of drawing an empty server', async () => {
  const page = await openAt(br.ctx, prog.url, '#/inst/was-a-server');
  await page.locator('.errbox', { hasText: '服务器「was-a-server」现在用不了' }).waitFor();
  assert.match(await page.locator('.errbox').innerText(), /现在是一个文件，不是文件夹/);
  assert.deepEqual(page.errors, []);
  await page.close();
  await until(async () => (await list()).some((i) => i.name === 'was-a-server'), 5000, 'it stays listed');
});

// A servers folder that is gone at a start (a second one, or the default one) keeps its servers
// listed under their names as unavailable, their names held and their routes saying why; an
// adopted server whose folder is gone keeps the name it was adopted under. When the folders come
// back, every server is whole again.
test('servers of a servers folder that is gone stay listed under their names, and come back whole', { timeout: 180000 }, async () => {
  const home = tempDir('roots');
  const data = path.join(home, 'data');
  const second = path.join(home, 'usb2', 'servers');
  const adopted = path.join(home, 'usb2', 'Surv');
  const defaults = path.join(data, 'servers');
  const write = (dir, name) => {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify({ name, core: 'vanilla', mc: '1.20.1', javaMajor: 17, javaPath: '/usr/bin/java', xmxMb: 2048, launchTarget: 'jar:server.jar', createdAt: '2024-01-01T00:00:00Z' }));
  };
  let p;
  const start = async (opts) => { if (p) await p.stop(); p = await startProgram(Object.assign({ home }, opts)); return p; };
  try {
    await start({ prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [second], instanceDirs: [adopted] }));
      write(path.join(second, 's2'), 's2');
      write(path.join(defaults, 'home1'), 'home1');
      write(adopted, 'surva');
    } });
    const names = async () => (await p.instances()).map((i) => i.name).sort();
    assert.deepEqual(await names(), ['home1', 's2', 'surva']);
    const moved = (from) => from + '.away';
    // the second disk, then the default folder
    for (const [what, gone, lost] of [['the second disk', path.join(home, 'usb2'), [['s2', path.join(second, 's2')], ['surva', adopted]]],
      ['the default servers folder', defaults, [['home1', path.join(defaults, 'home1')]]]]) {
      await p.stop();
      fs.renameSync(gone, moved(gone));
      await start();
      const rows = await p.instances();
      for (const [name, dir] of lost) {
        const row = rows.find((i) => i.name === name);
        assert.ok(row, what + ': ' + name + ' ' + JSON.stringify(rows));
        const why = '找不到文件夹 ' + dir + '（移动硬盘没接上？）';
        assert.equal(row.unavailable, why, what);
        const said = '服务器「' + name + '」现在用不了：' + why + '。';
        for (const [method, route] of [['POST', '/start'], ['GET', '/properties'], ['GET', '/console']]) {
          const r = await p.api('/api/instances/' + name + route, { method });
          assert.equal(r.status, 409, what + ' ' + route + ': ' + JSON.stringify(r.json));
          assert.ok(r.json.error.startsWith(said), what + ' ' + route + ': ' + r.json.error);
        }
        const made = await p.api('/api/instances', { method: 'POST', body: { name, core: 'vanilla', mc: '1.20.1', eula: true } });
        assert.equal(made.status, 400, what + ': ' + JSON.stringify(made.json));
        assert.equal(made.json.error, '已有同名的服务器「' + name + '」');
      }
      await p.stop();
      fs.renameSync(moved(gone), gone);
      await start();
      const back = await p.instances();
      assert.deepEqual(back.map((i) => i.name).sort(), ['home1', 's2', 'surva'], what);
      assert.deepEqual(back.filter((i) => i.unavailable || i.damaged), [], what);
    }
    // Gone again, the adopted server leaves the list under its own name, for good.
    await p.stop();
    fs.renameSync(adopted, moved(adopted));
    await start();
    const gone = await p.api('/api/instances/surva', { method: 'DELETE' });
    assert.equal(gone.status, 200, JSON.stringify(gone.json));
    await start();
    assert.deepEqual(await names(), ['home1', 's2']);
    assert.ok(fs.existsSync(path.join(moved(adopted), 'instance.json')));
  } finally {
    if (p) await p.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// A server of a servers folder that is gone leaves the list at both sizes with a dialog that says
// what happens: it is forgotten now, and once its folder is back a start lists it again by itself.
test('the 移除 dialog of a server in a servers folder that is gone says it comes back by itself, and it does', { timeout: 180000 }, async () => {
  const home = tempDir('comeback');
  const usb = path.join(home, 'usb', 'servers');
  const names = ['甲服', '乙服'];
  let p;
  const start = async (prepare) => { if (p) await p.stop(); p = await startProgram({ home, prepare }); return p; };
  try {
    await start((dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [usb] }));
      fs.writeFileSync(path.join(dir, 'servers-seen.json'), JSON.stringify({ servers: names.map((name) => ({ name, dir: path.join(usb, name), root: usb })) }));
    });
    for (const [viewport, name] of [[{ width: 1280, height: 800 }, names[0]], [{ width: 420, height: 860 }, names[1]]]) {
      const page = await openAt(br.ctx, p.url, '#/instances', viewport);
      const card = page.locator('[data-role=unavailable]', { hasText: name });
      await card.waitFor();
      await card.locator('button', { hasText: '移除' }).click();
      const dlg = page.locator('.dlg', { hasText: '移除「' + name + '」？' });
      await dlg.waitFor();
      const said = dlg.locator('p', { hasText: '不会删除任何文件' });
      assert.equal(await said.innerText(), '现在只从列表里移除，不会删除任何文件。以后文件夹接上或放回原处后重启 Quarvane，这台服务器就会回来，自己出现在列表里：', viewport.width + ' px');
      assert.equal(await said.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      }), true, 'the sentence is hidden at ' + viewport.width + ' px');
      await dlg.locator('[data-role=ok]').click();
      await card.waitFor({ state: 'detached' });
      assert.deepEqual(page.errors, []);
      await page.close();
    }
    assert.deepEqual((await p.instances()).map((i) => i.name), []);
    // The folder is back: the next start lists both again, with nothing done by the person.
    for (const name of names) {
      fs.mkdirSync(path.join(usb, name), { recursive: true });
      fs.writeFileSync(path.join(usb, name, 'instance.json'), JSON.stringify({ name, core: 'vanilla', mc: '1.20.1', javaMajor: 17, javaPath: '/usr/bin/java', xmxMb: 2048, launchTarget: 'jar:server.jar', createdAt: '2024-01-01T00:00:00Z' }));
    }
    await start();
    const back = await p.instances();
    assert.deepEqual(back.map((i) => [i.name, !!i.unavailable]).sort(), names.map((n) => [n, false]).sort());
  } finally {
    if (p) await p.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// A servers folder that is gone, at both sizes: its notice names the servers listed from it as
// unavailable; at this computer it can be forgotten, once its servers are removed or together
// with them after a confirmation naming them. Forgetting keeps it out of config.json, so later
// starts neither warn nor list its servers, and deletes nothing.
test('a servers folder that is gone can be forgotten, with the servers listed from it after they are named', { timeout: 180000 }, async () => {
  const home = tempDir('forget');
  const usb = path.join(home, 'usb', 'servers');
  const current = path.join(home, 'usb2', 'servers');
  let p;
  const start = async (prepare) => { if (p) await p.stop(); p = await startProgram({ home, prepare }); return p; };
  const stored = () => JSON.parse(fs.readFileSync(path.join(p.dataDir, 'config.json'), 'utf8'));
  try {
    await start((dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, serversDir: current, roots: [usb] }));
      // The record of an earlier start, when the disk was plugged in.
      fs.writeFileSync(path.join(dir, 'servers-seen.json'), JSON.stringify({ servers: ['甲服', '乙服', '丙服'].map((name) => ({ name, dir: path.join(usb, name), root: usb })) }));
    });
    const roots = async () => (await p.api('/api/app')).json.data.unreadableRoots || [];
    assert.deepEqual((await roots()).map((r) => [r.path, r.servers]).sort(), [[current, []], [usb, ['甲服', '乙服', '丙服']]].sort());

    // Without the person's say-so a folder with servers is not forgotten, and the refusal names them.
    const refused = await p.api('/api/app/servers-folders/forget', { method: 'POST', body: { path: usb } });
    assert.equal(refused.status, 409, JSON.stringify(refused.json));
    assert.match(refused.json.error, /「甲服」「乙服」「丙服」/);
    const unknown = await p.api('/api/app/servers-folders/forget', { method: 'POST', body: { path: path.join(home, 'elsewhere') } });
    assert.equal(unknown.status, 404, JSON.stringify(unknown.json));
    assert.deepEqual(stored().roots, [usb]);

    // 1280: one server removed from its card; the notice says what is listed, and 忘掉 is reachable.
    const wide = await openAt(br.ctx, p.url, '#/instances', { width: 1280, height: 800 });
    const notice = (at) => wide.locator('[data-role=unreadable-root]', { hasText: at });
    await notice(usb).waitFor();
    const said = await notice(usb).innerText();
    assert.match(said, /里面的服务器「甲服」「乙服」「丙服」列在下面，标成了找不到文件夹/);
    assert.doesNotMatch(said, /没有列出来/);
    for (const name of ['甲服', '乙服', '丙服']) await wide.locator('[data-role=unavailable]', { hasText: name }).waitFor();
    const card = wide.locator('[data-role=unavailable]', { hasText: '丙服' });
    await card.locator('button', { hasText: '移除' }).click();
    await wide.locator('.dlg [data-role=ok]').click();
    await card.waitFor({ state: 'detached' });
    await wide.locator('#dialogs .layer').waitFor({ state: 'detached' });
    await until(async () => /里面的服务器「甲服」「乙服」列在下面/.test(await notice(usb).innerText()), 10000, 'the notice names the servers left');
    const hit = await notice(usb).locator('[data-role=forget-root]').evaluate((el) => { el.scrollIntoView(); const r = el.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return el.contains(at) || (at && at.outerHTML.slice(0, 200)); });
    assert.equal(hit, true);
    // The folder of the settings, with no servers: forgotten at once after a plain confirmation.
    await notice(current).locator('[data-role=forget-root]').click();
    const plain = wide.locator('.dlg', { hasText: '忘掉服务器文件夹？' });
    assert.match(await plain.innerText(), /新建的服务器改放到默认的服务器文件夹。不会删除任何文件/);
    await plain.locator('[data-role=ok]', { hasText: '忘掉' }).click();
    await notice(current).waitFor({ state: 'detached' });
    assert.equal(stored().serversDir, undefined);
    assert.deepEqual(stored().roots, [usb]);
    assert.deepEqual(wide.errors, []);
    await wide.close();

    // 420: forgetting the folder with its two servers names them first.
    const narrow = await openAt(br.ctx, p.url, '#/instances', { width: 420, height: 860 });
    const left = narrow.locator('[data-role=unreadable-root]', { hasText: usb });
    await left.waitFor();
    assert.equal(await narrow.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);
    const forget = left.locator('[data-role=forget-root]');
    assert.equal(await forget.evaluate((el) => { el.scrollIntoView(); const r = el.getBoundingClientRect(); return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); }), true);
    await forget.click();
    const dlg = narrow.locator('.dlg', { hasText: '忘掉服务器文件夹？' });
    assert.match(await dlg.innerText(), /里面的服务器「甲服」「乙服」会一起从列表里移除/);
    const ok = dlg.locator('[data-role=ok]');
    assert.equal(await ok.innerText(), '忘掉并移除 2 台服务器');
    await ok.click();
    await left.waitFor({ state: 'detached' });
    await narrow.locator('[data-role=unavailable]').first().waitFor({ state: 'detached' });
    assert.deepEqual(narrow.errors, []);
    await narrow.close();
    assert.deepEqual(stored().roots || [], []);
    assert.deepEqual(await roots(), []);
    assert.deepEqual((await p.instances()).map((i) => i.name), []);

    // The next start neither warns nor lists them, and nothing was made on disk.
    await start();
    assert.deepEqual(await roots(), []);
    assert.deepEqual((await p.instances()).map((i) => i.name), []);
    assert.equal(fs.existsSync(path.join(home, 'usb')), false);
    assert.equal(fs.existsSync(path.join(home, 'usb2')), false);
  } finally {
    if (p) await p.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
