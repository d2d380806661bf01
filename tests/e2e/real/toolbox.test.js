// The toolbox through the built program: the skin-pack build with its upload rules and the
// download that answers range and conditional requests, the client modpack of a mod server
// against the Modrinth fake, and the pages in Chromium (both tools end in a download; the
// handover dialog and wizard while the program answers the handover routes).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const https = require('node:https');
const zlib = require('node:zlib');
const { startProgram, prepareServer, startFakes, launchBrowser, newPage, zip, until, tempDir } = require('./lib.js');

// A PNG of w×h RGBA pixels, each set by fill(x, y) -> [r, g, b, a].
function png(w, h, fill) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) Buffer.from(fill(x, y)).copy(raw, y * (w * 4 + 1) + 1 + x * 4);
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(zlib.crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
// The entries of a ZIP archive in central-directory order: {name, data}.
function unzip(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  let n = buf.readUInt16LE(eocd + 10), p = buf.readUInt32LE(eocd + 16);
  const out = [];
  while (n-- > 0) {
    const method = buf.readUInt16LE(p + 10), csize = buf.readUInt32LE(p + 20);
    const nlen = buf.readUInt16LE(p + 28), xlen = buf.readUInt16LE(p + 30), clen = buf.readUInt16LE(p + 32), off = buf.readUInt32LE(p + 42);
    const name = buf.subarray(p + 46, p + 46 + nlen).toString('utf8');
    const start = off + 30 + buf.readUInt16LE(off + 26) + buf.readUInt16LE(off + 28);
    const raw = buf.subarray(start, start + csize);
    out.push({ name, method, data: method === 8 ? zlib.inflateRawSync(raw) : raw });
    p += 46 + nlen + xlen + clen;
  }
  return out;
}
const oldSkin = () => png(64, 32, (x, y) => [x * 4, y * 8, 7, 255]);

// A file of the Modrinth fake's file host, fetched through its loopback address with its CA.
function fakeFile(fakes, host, p) {
  const route = fakes.connectTo.split(',').map((e) => e.split(':')).find((e) => e[0] === host);
  return new Promise((resolve, reject) => {
    https.get({ host: route[2], port: Number(route[3]), servername: host, path: p, headers: { Host: host }, ca: fs.readFileSync(fakes.caFile) }, (res) => {
      const parts = [];
      res.on('data', (b) => parts.push(b));
      res.on('end', () => (res.statusCode === 200 ? resolve(Buffer.concat(parts)) : reject(new Error('HTTP ' + res.statusCode))));
    }).on('error', reject);
  });
}

let fakes, prog, lithium;
const unknownJar = zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: 'homemade', version: '1.0', name: 'Homemade' }) });
test.before(async () => {
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  lithium = await fakeFile(fakes, 'cdn.modrinth.com', '/data/LITH0001/lithium-1.0.jar');
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_MODRINTH_API: '' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      const d = prepareServer(dir, 'M');
      const inst = JSON.parse(fs.readFileSync(path.join(d, 'instance.json')));
      inst.core = 'fabric';
      inst.build = '0.15.11';
      fs.writeFileSync(path.join(d, 'instance.json'), JSON.stringify(inst, null, 2));
      fs.mkdirSync(path.join(d, 'mods'));
      fs.writeFileSync(path.join(d, 'mods', 'lithium.jar'), lithium);
      fs.writeFileSync(path.join(d, 'mods', 'homemade.jar'), unknownJar);
      fs.writeFileSync(path.join(d, 'mods', 'quarvane-voicebridge-1.2.jar'), unknownJar);
      prepareServer(dir, 'V');
      // A few MB to pack whole: random jars (stored pieces), a compressible one, a config file.
      const big = prepareServer(dir, 'B', { core: 'fabric', build: '0.15.11' });
      fs.mkdirSync(path.join(big, 'mods'));
      fs.mkdirSync(path.join(big, 'config'));
      fs.writeFileSync(path.join(big, 'mods', 'noise-a.jar'), require('node:crypto').randomBytes(3 << 20));
      fs.writeFileSync(path.join(big, 'mods', 'noise-b.jar'), require('node:crypto').randomBytes((1 << 20) + 17));
      fs.writeFileSync(path.join(big, 'mods', 'text.jar'), Buffer.alloc(2 << 20, 'line of a mod\n'));
      fs.writeFileSync(path.join(big, 'config', '设置.toml'), 'view-distance = 10\n');
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); if (fakes) await fakes.stop(); });

async function skinBuild(meta, files) {
  const fd = new FormData();
  fd.append('meta', typeof meta === 'string' ? meta : JSON.stringify(meta));
  for (const [field, bytes] of Object.entries(files)) fd.append(field, new Blob([bytes]), field + '.png');
  const res = await fetch(prog.base + '/api/toolbox/skin-pack/build', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  return { status: res.status, json: await res.json().catch(() => null) };
}
const uploads = () => {
  const dir = path.join(prog.dataDir, 'cache', 'toolbox', 'skin-upload');
  return fs.existsSync(dir) ? fs.readdirSync(dir) : [];
};

test('a skin pack: an old skin becomes 64×64 on Steve\'s slot, the download answers ranges and conditions', async () => {
  const r = await skinBuild({ mc: '1.21.4', packName: '朋友皮肤包', mode: 'player', entries: [{ player: 'Steve', slot: -1 }] }, { file_0: oldSkin() });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const d = r.json.data;
  assert.equal(d.items[0].uuid, '5627dd98-e6be-3c21-b8a8-e92344183641');
  assert.equal(d.items[0].slot.id, 'wide/efe');
  assert.equal(d.items[0].upgradedFrom64x32, true);
  assert.equal(d.packFormat, 46);
  assert.deepEqual(uploads(), []);

  const url = prog.base + '/api/toolbox/skin-pack/download/' + d.downloadId + '?token=' + prog.token;
  let res = await fetch(url);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/zip');
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
  assert.match(res.headers.get('content-disposition'), /^attachment; filename\*=utf-8''%E6%9C%8B/);
  const body = Buffer.from(await res.arrayBuffer());
  assert.equal(body.length, d.size);
  const entries = unzip(body);
  assert.deepEqual(entries.map((e) => e.name), ['pack.mcmeta', 'assets/minecraft/textures/entity/player/wide/efe.png', '说明.txt']);
  // Info-ZIP lists the Chinese name as it is (it reads names made on MS-DOS in the OEM code page).
  const saved = path.join(prog.home, 'skins.zip');
  fs.writeFileSync(saved, body);
  const listed = require('node:child_process').spawnSync('zipinfo', ['-1', saved], { encoding: 'utf8' });
  assert.equal(listed.status, 0, listed.stderr);
  assert.deepEqual(listed.stdout.trim().split('\n'), entries.map((e) => e.name));
  assert.equal(JSON.parse(entries[0].data).pack.pack_format, 46);
  const tex = entries[1].data;
  assert.deepEqual([tex.readUInt32BE(16), tex.readUInt32BE(20)], [64, 64]);

  res = await fetch(url, { headers: { Range: 'bytes=0-9' } });
  assert.equal(res.status, 206);
  assert.equal(res.headers.get('content-range'), 'bytes 0-9/' + d.size);
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), body.subarray(0, 10));
  res = await fetch(url, { headers: { 'If-Modified-Since': res.headers.get('last-modified') } });
  assert.equal(res.status, 304);
  res = await fetch(prog.base + '/api/toolbox/mrpack/download/0123456789abcdef01234567?token=' + prog.token);
  assert.equal(res.status, 404);
});

test('skin uploads: a field beyond the rows, a part over 2 MB and a missing meta are refused, and no file stays', async () => {
  const cases = [
    [{ mode: 'sequential', entries: [{}] }, { file_18: oldSkin() }, 400, '皮肤上传字段编号不对：file_18'],
    [{ mode: 'sequential', entries: [{}] }, { file_0: Buffer.alloc(3 << 20, 1) }, 400, '第 1 行的皮肤超过了 2 MB 上限'],
    [' ', { file_0: oldSkin() }, 400, '缺少皮肤包配置内容（meta）'],
    ['[1]', { file_0: oldSkin() }, 400, '皮肤包配置格式不对'],
    [{ mode: 'player', entries: [{ player: 'A' }] }, { file_0: Buffer.from('GIF89a not a png') }, 400,
      '玩家「A」的皮肤图片有问题：不是有效的 PNG 图片（不能只把别的图片改后缀成 .png）']
  ];
  for (const [meta, files, status, error] of cases) {
    const r = await skinBuild(meta, files);
    assert.equal(r.status, status, JSON.stringify(r.json));
    assert.equal(r.json.error, error);
  }
  assert.deepEqual(uploads(), []);
});

test('a client modpack of a mod server: Modrinth knows one jar, the other is packed whole, the voice bridge stays out', async () => {
  const req = { source: 'instance', inst: 'M' };
  let r = await prog.api('/api/toolbox/mrpack/preview', { method: 'POST', body: req });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const p = r.json.data;
  assert.deepEqual(p.files.map((f) => f.packPath), ['mods/lithium.jar']);
  assert.equal(p.files[0].title, 'Lithium');
  assert.deepEqual(p.overrides.map((f) => f.packPath), ['overrides/mods/homemade.jar']);
  assert.equal(p.warnings[0], '「quarvane-voicebridge-1.2.jar」是 Quarvane 音乐共享用的服务端模组，朋友的客户端用不上，没有打进包');
  r = await prog.api('/api/toolbox/mrpack/build', { method: 'POST', body: req });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const b = r.json.data;
  const res = await fetch(prog.base + '/api/toolbox/mrpack/download/' + b.downloadId + '?token=' + prog.token);
  assert.equal(res.status, 200);
  const entries = unzip(Buffer.from(await res.arrayBuffer()));
  assert.deepEqual(entries.map((e) => e.name), ['modrinth.index.json', 'overrides/mods/homemade.jar']);
  assert.deepEqual(entries[1].data, unknownJar);
  const index = JSON.parse(entries[0].data);
  assert.deepEqual(Object.keys(index), ['formatVersion', 'game', 'versionId', 'name', 'dependencies', 'files']);
  assert.deepEqual(Object.keys(index.dependencies), ['fabric-loader', 'minecraft']);
  assert.equal(index.files[0].downloads[0], 'https://cdn.modrinth.com/data/LITH0001/lithium-1.0.jar');
  assert.equal(index.files[0].hashes.sha512.length, 128);
  // A vanilla server has no client modpack.
  r = await prog.api('/api/toolbox/mrpack/preview', { method: 'POST', body: { inst: 'V' } });
  assert.equal(r.status, 400);
  assert.match(r.json.error, /^这台服务器是「vanilla」核心/);
});

test('a modpack with megabytes packed whole reads right in Python, Info-ZIP and bsdtar, and its hash is the file\'s', async (ctx) => {
  const sh = (cmd, args) => require('node:child_process').spawnSync(cmd, args, { encoding: 'utf8' });
  const out = tempDir('mrpack');
  ctx.after(() => fs.rmSync(out, { recursive: true, force: true }));
  const r = await prog.api('/api/toolbox/mrpack/build', { method: 'POST', body: { inst: 'B', includeConfig: true, destDir: out } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const b = r.json.data;
  assert.equal(b.overrideCount, 4);
  const res = await fetch(prog.base + '/api/toolbox/mrpack/download/' + b.downloadId + '?token=' + prog.token);
  assert.equal(res.status, 200);
  const body = Buffer.from(await res.arrayBuffer());
  assert.equal(body.length, b.size);
  assert.equal(require('node:crypto').createHash('sha1').update(body).digest('hex'), b.sha1);
  assert.deepEqual(fs.readFileSync(b.savedPath), body);
  // Only the kept pack and its record in the cache: nothing of the writing stays.
  const cache = fs.readdirSync(path.join(prog.dataDir, 'cache', 'toolbox', 'downloads'));
  assert.ok(cache.includes(b.downloadId + '.bin') && cache.includes(b.downloadId + '.meta.json'), cache.join());
  assert.equal(cache.filter((n) => !n.endsWith('.meta.json')).length, cache.filter((n) => n.endsWith('.meta.json')).length, cache.join());

  const file = path.join(out, b.fileName);
  // Every entry against the file it came from, by the CRC check and by its bytes.
  const src = path.join(prog.dataDir, 'servers', 'B');
  const py = sh('python3', ['-c', `
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps({i.filename: hashlib.sha1(z.read(i)).hexdigest() for i in z.infolist()}))
`, file]);
  assert.equal(py.status, 0, py.stderr);
  const got = JSON.parse(py.stdout);
  const sha = (p) => require('node:crypto').createHash('sha1').update(fs.readFileSync(path.join(src, p))).digest('hex');
  const want = { 'modrinth.index.json': got['modrinth.index.json'] };
  for (const p of ['mods/noise-a.jar', 'mods/noise-b.jar', 'mods/text.jar', 'config/设置.toml']) want['overrides/' + p] = sha(p);
  assert.deepEqual(got, want);
  const t = sh('unzip', ['-t', file]);
  assert.equal(t.status, 0, t.stdout + t.stderr);
  assert.match(t.stdout, /No errors detected/);
  const bsd = require('node:child_process').spawnSync('bsdtar', ['-xOf', file, 'overrides/mods/noise-a.jar'], { maxBuffer: 8 << 20 });
  assert.equal(bsd.status, 0, String(bsd.stderr));
  assert.deepEqual(bsd.stdout, fs.readFileSync(path.join(src, 'mods/noise-a.jar')));
  const bsdList = sh('bsdtar', ['-tf', file]);
  assert.deepEqual(bsdList.stdout.trim().split('\n').sort(), Object.keys(want).sort());
});

test('the pages in Chromium: both tools end in a download', async () => {
  const br = await launchBrowser({ context: { acceptDownloads: true } });
  const dir = tempDir('skin');
  try {
    const page = await newPage(br.ctx);
    await page.goto(prog.base + '/?token=' + prog.token + '#/toolbox');
    await page.locator('[data-tool="skin-pack"]').click();
    const row = page.locator('.tbx-row').first();
    // Typed as a person types, slower than the preview answers: each answer redraws the rows, and
    // every key must still land in the field.
    await row.locator('[data-role="player"]').pressSequentially('Steve', { delay: 400 });
    assert.equal(await row.locator('[data-role="player"]').inputValue(), 'Steve');
    const file = path.join(dir, 'steve.png');
    fs.writeFileSync(file, oldSkin());
    await row.locator('input[type="file"]').setInputFiles(file);
    await page.locator('.tbx-row-info', { hasText: '旧版 64×32' }).waitFor();
    await page.locator('.tbx-row [data-role="badge"]', { hasText: 'wide/efe' }).waitFor();
    const build = page.locator('[data-role="build-skin"]');
    await until(async () => !(await build.isDisabled()), 10000, 'the build button');
    await build.click();
    const link = page.locator('[data-role="skin-result"] a', { hasText: '下载皮肤资源包 (.zip)' });
    await link.waitFor();
    let [dl] = await Promise.all([page.waitForEvent('download'), link.click()]);
    assert.match(dl.suggestedFilename(), /^朋友皮肤包-MC1\.21\.4-\d{8}-\d{6}\.zip$/);
    assert.equal(unzip(fs.readFileSync(await dl.path()))[0].name, 'pack.mcmeta');

    await page.goto(prog.base + '/?token=' + prog.token + '#/toolbox/mrpack-export');
    await page.locator('[data-source="instance"]:not([disabled])').click();
    await page.locator('[data-role="inst"]').selectOption('M');
    await page.locator('[data-role="mr-preview"]').click();
    await page.locator('[data-role="mr-files"] td', { hasText: 'mods/lithium.jar' }).waitFor();
    await page.locator('[data-role="mr-build"]').click();
    const mlink = page.locator('[data-role="mr-result"] a', { hasText: '下载 .mrpack 整合包' });
    await mlink.waitFor({ timeout: 30000 });
    [dl] = await Promise.all([page.waitForEvent('download'), mlink.click()]);
    assert.match(dl.suggestedFilename(), /^M-1\.0\.0-\d{8}-\d{6}\.mrpack$/);

    // The draft source mounts the toolbox cart and keeps the pack's name between visits.
    await page.goto(prog.base + '/?token=' + prog.token + '#/toolbox/mrpack-export');
    await page.locator('[data-source="draft"]:not([disabled])').waitFor();
    assert.ok(await page.locator('.tbx-cart').textContent());
    await page.locator('input[data-k="name"]').fill('朋友的整合包');
    await until(async () => (await prog.api('/api/toolbox/mrpack/draft')).json.data.name === '朋友的整合包', 10000, 'the saved draft');
    await page.reload();
    await page.locator('[data-source="draft"]:not([disabled])').waitFor();
    assert.equal(await page.locator('input[data-k="name"]').inputValue(), '朋友的整合包');
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the handover screens in Chromium: the export dialog refuses a relative folder and offers to create a missing one; the import wizard ends on the task page', async (t) => {
  const routes = (await prog.api('/api/routes')).json.data;
  if (!routes.includes('POST /api/transfer/upload')) { t.skip('this build has no handover routes'); return; }
  const br = await launchBrowser();
  const out = tempDir('handover');
  try {
    const page = await newPage(br.ctx);
    await page.goto(prog.base + '/?token=' + prog.token + '#/instances');
    await page.waitForFunction(() => window.QVToolbox && typeof window.QVToolbox.exportDialog === 'function');
    await page.evaluate(() => { window.QVToolbox.exportDialog({ name: 'V', status: 'stopped' }); });
    const dest = page.locator('[data-role="dest"]');
    assert.match(await dest.getAttribute('placeholder'), new RegExp('^默认：' + prog.dataDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '/cache/transfer$'));
    await dest.fill('relative/folder');
    await page.locator('[data-role="export-ok"]').click();
    await page.locator('[data-role="dest-err"]', { hasText: '请填完整的文件夹路径，或清空用默认位置' }).waitFor();
    const missing = path.join(out, 'new-folder');
    await dest.fill(missing);
    await page.locator('[data-role="export-ok"]').click();
    await page.locator('[data-role="mkdir"]', { hasText: '新建并导出' }).click();
    await page.waitForURL(/#\/task\/t[a-z0-9]+-\d+$/);
    const taskId = decodeURIComponent(page.url().split('#/task/')[1]);
    const task = await prog.taskEnded(taskId, 60000, 'the export task');
    assert.ok(!task.error, task.error);
    assert.ok(fs.statSync(missing).isDirectory());

    await page.goto(prog.base + '/?token=' + prog.token + '#/create/transfer');
    const uploaded = page.waitForResponse((r) => r.url().includes('/api/transfer/upload'), { timeout: 30000 });
    await page.locator('[data-role="pack-file"]').setInputFiles(task.result);
    await page.locator('[data-role="pack-summary"]', { hasText: '这个包里是什么' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('[data-role="eula"]').isChecked(), false);
    // a name V already has in another letter case is refused beside the field, in the program's
    // own words, and the import is not asked for
    const file = (await (await uploaded).json()).data.file;
    const said = (await prog.api('/api/transfer/import', { method: 'POST', body: { file, name: 'v', eula: true } })).json;
    assert.equal(said.ok, false, JSON.stringify(said));
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/api/transfer/import')) asked.push(r.url()); });
    await page.locator('[data-role="name"]').fill('v');
    await page.getByText(said.error, { exact: true }).waitFor({ timeout: 30000 });
    await page.locator('[data-role="import-ok"]').click();
    await page.waitForTimeout(500);
    await page.getByText(said.error, { exact: true }).waitFor({ timeout: 30000 });
    assert.deepEqual(asked, []);
    await page.locator('[data-role="name"]').fill('V2');
    await page.locator('[data-role="import-ok"]').click();
    await page.waitForURL(/#\/task\/t[a-z0-9]+-\d+$/);
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
    fs.rmSync(out, { recursive: true, force: true });
  }
});
