// Archives from the real world through the built program. Names written without the UTF-8 flag
// by Python's zipfile in GBK (as Chinese Windows tools write them) and CP437 are read as GBK by
// every importer, or refused with a sentence naming the entry; a world folder named in GBK bytes
// is scanned and imported byte-exact. Archives 7-Zip writes with Deflate64, LZMA or PPMd or with
// a password are refused by every importer before a task starts, bzip2 is read by all of them,
// and a mod jar with an unreadable descriptor says so. Backups and handover packages list their
// Chinese names right in Info-ZIP, 7-Zip, bsdtar and Python.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { startProgram, startFakes, prepareServer, tempDir, zip, javaPath, until } = require('./lib.js');
const { levelDat, worldFiles, writeFiles } = require('./worlds.js');

let fakes, prog, work, dirA, dirW;
test.before(async () => {
  // the fakes' version list as the world import's own tests run it, so 1.20.1 places a world
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1';
  fakes = await startFakes();
  work = tempDir('archives');
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      fs.mkdirSync(path.join(dir, 'runtimes', 'java-17', 'bin'), { recursive: true });
      fs.symlinkSync(javaPath(), path.join(dir, 'runtimes', 'java-17', 'bin', 'java'));
      dirA = prepareServer(dir, 'A', { core: 'fabric' });
      writeFiles(dirA, { 'world/level.dat': levelDat({ name: 'Old' }), 'world/说明 文件.txt': '世界的说明\n' });
      dirW = prepareServer(dir, 'W');
      writeFiles(dirW, { 'world/level.dat': levelDat({ name: 'Old' }) });
    }
  });
});
test.after(async () => {
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Python's zipfile writing each name in `enc` without the UTF-8 flag, as an MS-DOS tool would.
const RAW_ZIP = `
import base64, json, sys, zipfile
class Raw(zipfile.ZipInfo):
    def __init__(self, name, enc):
        super().__init__(name)
        self.raw = name.encode(enc)
        self.create_system = 0
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits & ~0x800
out, enc, spec = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in spec.items():
        z.writestr(Raw(name, enc), base64.b64decode(data))
`;
let seq = 0;
function rawZip(enc, files) {
  const spec = path.join(work, 'spec' + (++seq) + '.json');
  const out = path.join(work, 'raw' + seq + '.zip');
  const obj = {};
  for (const [k, v] of Object.entries(files)) obj[k] = Buffer.from(v).toString('base64');
  fs.writeFileSync(spec, JSON.stringify(obj));
  const r = spawnSync('python3', ['-c', RAW_ZIP, out, enc, spec], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return fs.readFileSync(out);
}

// 7-Zip's ZIP of the files with the given switches (-mm=LZMA, -pSECRET, ...), with a text large
// enough that 7-Zip compresses rather than stores it.
const FILLER = 'the same line again and again\n'.repeat(2000);
function sevenZip(files, switches) {
  const dir = path.join(work, 'src' + (++seq));
  writeFiles(dir, Object.assign({ 'filler.txt': FILLER }, files));
  const out = path.join(work, 'seven' + seq + '.zip');
  const r = spawnSync('7zz', ['a', '-tzip', ...switches, out, '.'], { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  return fs.readFileSync(out);
}

function post(route, bytes, name, fields) { return prog.upload(route, fields, [['file', bytes, name]]); }
let imports = 0;
const importPack = (bytes, name) => post('/api/import/modpack', bytes, name || 'pack.zip',
  { name: 'imp' + (++imports), eula: 'true', xmxMb: '1024', port: String(30000 + imports) });
async function finished(taskId) {
  return prog.taskEnded(taskId, 180000, 'task ' + taskId);
}
async function taskCount() { return (await prog.api('/api/tasks')).json.data.length; }

// A server jar as Mojang's bundler ships it, enough to be recognised as vanilla 1.20.1.
const VANILLA_JAR = zip({
  'META-INF/MANIFEST.MF': 'Manifest-Version: 1.0\r\nMain-Class: net.minecraft.bundler.Main\r\n\r\n',
  'META-INF/versions.list': 'abc\t1.20.1\tversions/1.20.1/server-1.20.1.jar\n'
});

// Every name in the folder, as bytes, is UTF-8.
function namesAreUtf8(dir) {
  for (const n of fs.readdirSync(dir, { encoding: 'buffer' })) {
    if (!Buffer.from(n.toString('utf8')).equals(n)) return false;
    const p = Buffer.concat([Buffer.from(dir + '/'), n]);
    if (fs.statSync(p).isDirectory() && !namesAreUtf8(p.toString('utf8'))) return false;
  }
  return true;
}

test('world archives and folders whose names are not UTF-8', { timeout: 180000 }, async () => {
  const files = worldFiles('我的世界', { name: 'GBK', extra: { '我的世界/说明 文件.txt': '看我\n' } });
  const gbk = await post('/api/world/upload', rawZip('gbk', files), 'map.zip');
  assert.equal(gbk.status, 200, gbk.text);
  assert.equal(gbk.json.data.candidates[0].folderName, '我的世界');
  await prog.api('/api/world/discard', { method: 'POST', body: { scanId: gbk.json.data.id } });

  // CP437 bytes that read as GBK pass as GBK; a byte that starts no GBK character is refused.
  const cp = await post('/api/world/upload', rawZip('cp437', worldFiles('üü üü', {})), 'map.zip');
  assert.equal(cp.status, 200, cp.text);
  assert.equal(cp.json.data.candidates[0].folderName, '亖 亖');
  await prog.api('/api/world/discard', { method: 'POST', body: { scanId: cp.json.data.id } });
  const bad = await post('/api/world/upload', rawZip('cp437', worldFiles('MyMap', { extra: { 'MyMap/é.txt': 'x' } })), 'map.zip');
  assert.equal(bad.status, 200, bad.text);
  assert.equal(bad.json.data.candidates.length, 0);
  assert.equal(bad.json.data.issues[0].sev, 'block');
  assert.match(bad.json.data.issues[0].msg, /名字读不出来.*"MyMap\/\uFFFD\.txt"/);
  for (const r of [gbk, cp, bad]) assert.doesNotMatch(r.text, /exception|invalid UTF-8/);

  // A folder named in GBK bytes, scanned from the folder above it and imported byte-exact.
  const parent = path.join(work, 'worlds');
  const gbkName = Buffer.from('ced2b5c4cac0bde7', 'hex');
  const worldDir = Buffer.concat([Buffer.from(parent + '/'), gbkName]);
  fs.mkdirSync(worldDir, { recursive: true });
  const level = levelDat({ name: 'Folder' });
  const region = Buffer.alloc(8192, 9);
  fs.writeFileSync(Buffer.concat([worldDir, Buffer.from('/level.dat')]), level);
  fs.mkdirSync(Buffer.concat([worldDir, Buffer.from('/region')]));
  fs.writeFileSync(Buffer.concat([worldDir, Buffer.from('/region/r.0.0.mca')]), region);
  const s = await prog.api('/api/world/scan', { method: 'POST', body: { path: parent } });
  assert.equal(s.status, 200, JSON.stringify(s.json));
  const cand = s.json.data.candidates[0];
  assert.equal(cand.folderName, '我的世界');
  const p = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: s.json.data.id, candidate: cand.id, inst: 'W' } });
  assert.equal(p.status, 200, JSON.stringify(p.json));
  const run = await prog.api('/api/world/import', { method: 'POST', body: { planId: p.json.data.id, confirm: 'replace', acknowledge: true } });
  assert.equal(run.status, 200, JSON.stringify(run.json) + JSON.stringify(p.json.data.issues));
  const t = await finished(run.json.data.taskId);
  assert.ok(!t.error, JSON.stringify(t));
  assert.deepEqual(fs.readFileSync(path.join(dirW, 'world', 'level.dat')), level);
  assert.deepEqual(fs.readFileSync(path.join(dirW, 'world', 'region', 'r.0.0.mca')), region);
});

test('server archives and .mrpack overrides are written under their decoded names', { timeout: 240000 }, async () => {
  const server = rawZip('gbk', {
    'server.jar': VANILLA_JAR, 'server.properties': 'server-port=25565\n', 'config/设置 文件.toml': 'a = 1\n'
  });
  const up = await importPack(server);
  assert.equal(up.status, 200, up.text);
  assert.equal(up.json.data.pack.format, 'server');
  const t = await finished(up.json.data.taskId);
  assert.ok(!t.error, JSON.stringify(t));
  const dir = path.join(prog.dataDir, 'servers', 'imp' + imports);
  assert.equal(fs.readFileSync(path.join(dir, 'config', '设置 文件.toml'), 'utf8'), 'a = 1\n');
  assert.ok(namesAreUtf8(dir));

  const index = { formatVersion: 1, game: 'minecraft', versionId: '1', name: 'GBK Pack', dependencies: { minecraft: '1.20.1' }, files: [] };
  const pack = rawZip('gbk', { 'modrinth.index.json': JSON.stringify(index), 'overrides/config/设置 文件.toml': 'b = 2\n' });
  const mr = await importPack(pack, 'gbk.mrpack');
  assert.equal(mr.status, 200, mr.text);
  const t2 = await finished(mr.json.data.taskId);
  assert.ok(!t2.error, JSON.stringify(t2));
  const dir2 = path.join(prog.dataDir, 'servers', 'imp' + imports);
  assert.equal(fs.readFileSync(path.join(dir2, 'config', '设置 文件.toml'), 'utf8'), 'b = 2\n');
  assert.ok(namesAreUtf8(dir2));

  // A name that is neither UTF-8 nor GBK is refused before anything starts.
  const before = await taskCount();
  const bad = await importPack(rawZip('cp437', { 'server.jar': VANILLA_JAR, 'config/é.toml': 'x' }));
  assert.equal(bad.status, 400, bad.text);
  assert.match(bad.json.error, /名字读不出来.*"config\/\uFFFD\.toml"/);
  assert.equal(await taskCount(), before);
});

test('archives no importer can read are refused before a task starts, in words', { timeout: 240000 }, async () => {
  const serverFiles = { 'server.jar': VANILLA_JAR, 'server.properties': 'server-port=25565\n' };
  const index = { formatVersion: 1, game: 'minecraft', versionId: '1', name: 'P', dependencies: { minecraft: '1.20.1' }, files: [] };
  const packFiles = { 'modrinth.index.json': JSON.stringify(index), 'overrides/config/a.toml': 'a = 1\n' };
  const cases = [
    ['Deflate64', ['-mm=Deflate64'], /^这个压缩包用了不支持的压缩方式（".+"：Deflate64）。先用解压软件解开/],
    ['LZMA', ['-mm=LZMA'], /^这个压缩包用了不支持的压缩方式（".+"：LZMA）。先用解压软件解开/],
    ['PPMd', ['-mm=PPMd'], /^这个压缩包用了不支持的压缩方式（".+"：PPMd）。先用解压软件解开/],
    ['a password', ['-pSECRET'], /^这个压缩包加了密码。先用解压软件解开/],
    ['AES', ['-pSECRET', '-mem=AES256'], /^这个压缩包加了密码。先用解压软件解开/]
  ];
  const before = await taskCount();
  for (const [what, sw, want] of cases) {
    for (const [label, r] of [
      ['server archive', await importPack(sevenZip(serverFiles, sw))],
      ['.mrpack', await importPack(sevenZip(packFiles, sw), 'p.mrpack')],
      ['.qvpack', await post('/api/transfer/upload', sevenZip({ 'manifest.json': '{}', 'instance/a.txt': 'a' }, sw), 'h.qvpack')]
    ]) {
      assert.equal(r.status, 400, what + ' ' + label + ': ' + r.text);
      assert.match(r.json.error, want, what + ' ' + label);
      assert.doesNotMatch(r.text, /not supported|No password|Compression method/, what + ' ' + label);
    }
    const w = await post('/api/world/upload', sevenZip(worldFiles('M', {}), sw), 'map.zip');
    assert.equal(w.status, 200, what + ' world: ' + w.text);
    const issue = w.json.data.issues[0];
    assert.equal(issue.sev, 'block', what + ' world');
    assert.match(issue.msg, /^这个压缩包(用了不支持的压缩方式|加了密码)。先用解压软件解开，再选解出来的地图文件夹$/);
    if (what !== 'a password' && what !== 'AES') assert.match(issue.detail, new RegExp('：' + what + '$'));
  }
  assert.equal(await taskCount(), before);
  assert.deepEqual(fs.readdirSync(path.join(prog.dataDir, 'cache', 'import')), []);

  // bzip2 is read by every importer.
  const w = await post('/api/world/upload', sevenZip(worldFiles('M', {}), ['-mm=BZip2']), 'map.zip');
  assert.equal(w.status, 200, w.text);
  assert.equal(w.json.data.candidates.length, 1, w.text);
  const up = await importPack(sevenZip({ ...serverFiles, 'config/b.toml': 'b = 2\n' }, ['-mm=BZip2']));
  assert.equal(up.status, 200, up.text);
  const t = await finished(up.json.data.taskId);
  assert.ok(!t.error, JSON.stringify(t));
  assert.equal(fs.readFileSync(path.join(prog.dataDir, 'servers', 'imp' + imports, 'config', 'b.toml'), 'utf8'), 'b = 2\n');

  // A mod whose descriptor is compressed with LZMA says so instead of "no descriptor".
  const jar = sevenZip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: 'lz', version: '1.0', description: FILLER }) }, ['-mm=LZMA']);
  fs.mkdirSync(path.join(dirA, 'mods'), { recursive: true });
  fs.writeFileSync(path.join(dirA, 'mods', 'lz.jar'), jar);
  const mods = await prog.api('/api/instances/A/mods');
  assert.equal(mods.status, 200, JSON.stringify(mods.json));
  const lz = JSON.stringify(mods.json.data);
  assert.match(lz, /jar 里的「fabric.mod.json」用了不支持的压缩方式（LZMA），读不出来/);
});

test('backups and handover packages list their Chinese names in every unzip', { timeout: 240000 }, async () => {
  // A file another system named in GBK: kept byte-exact through the backup and its restore.
  const gbkFile = Buffer.concat([Buffer.from(path.join(dirA, 'world') + '/'), Buffer.from('c9e8d6c32e747874', 'hex')]);
  fs.writeFileSync(gbkFile, 'gbk name\n');
  // Names no other tool takes as they are: none of them may be led to another path by them.
  const oddFiles = [Buffer.from(path.join(dirA, 'world', 'qz-back\\slash')),
    Buffer.concat([Buffer.from(path.join(dirA, 'world', 'qz-')), Buffer.from([0xff, 0xfe])])];
  for (const f of oddFiles) fs.writeFileSync(f, 'odd\n');
  const b = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: '手动' } });
  assert.equal(b.status, 200, JSON.stringify(b.json));
  const found = [];
  const walk = (d) => { for (const e of fs.readdirSync(d, { withFileTypes: true })) { const p = path.join(d, e.name); if (e.isDirectory()) walk(p); else if (p.endsWith('.zip')) found.push(p); } };
  walk(prog.dataDir);
  const backup = found.find((p) => p.includes('backup'));
  assert.ok(backup, found.join('\n'));

  fs.rmSync(gbkFile);
  const rs = await prog.api('/api/instances/A/backups/restore', { method: 'POST', body: { file: path.basename(backup) } });
  assert.equal(rs.status, 200, JSON.stringify(rs.json));
  if (rs.json.data && rs.json.data.taskId) assert.ok(!(await finished(rs.json.data.taskId)).error);
  assert.equal(fs.readFileSync(gbkFile, 'utf8'), 'gbk name\n');
  for (const f of oddFiles) fs.rmSync(f);

  const ex = await prog.api('/api/instances/A/transfer/export', { method: 'POST', body: { full: true, mode: 'handover', dest: work } });
  assert.equal(ex.status, 200, JSON.stringify(ex.json));
  const done = await finished(ex.json.data.taskId);
  assert.ok(!done.error, done.error);

  for (const [archive, name] of [[backup, 'world/说明 文件.txt'], [done.result, 'instance/world/说明 文件.txt']]) {
    const info = spawnSync('zipinfo', ['-1', archive], { encoding: 'utf8' });
    assert.equal(info.status, 0, info.stderr);
    assert.ok(info.stdout.split('\n').includes(name), archive + '\n' + info.stdout);
    const seven = spawnSync('7zz', ['l', '-ba', '-slt', archive], { encoding: 'utf8' });
    assert.ok(seven.stdout.includes('Path = ' + name), seven.stdout);
    const bsd = spawnSync('bsdtar', ['-tf', archive], { encoding: 'utf8' });
    assert.ok(bsd.stdout.split('\n').includes(name), bsd.stdout + bsd.stderr);
    const py = spawnSync('python3', ['-c', 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; print("\\n".join(z.namelist()))', archive], { encoding: 'utf8' });
    assert.ok(py.stdout.split('\n').includes(name), py.stdout + py.stderr);
    assert.ok(!py.stdout.includes('\\'), 'no backslash for a tool to split at:\n' + py.stdout);
    const out = path.join(work, 'unzipped' + (++seq));
    const un = spawnSync('unzip', ['-q', archive, '-d', out], { encoding: 'utf8' });
    assert.equal(un.status, 0, un.stderr);
    assert.equal(fs.readFileSync(path.join(out, name), 'utf8'), '世界的说明\n');
    const bsdOut = path.join(work, 'bsdtar' + seq);
    fs.mkdirSync(bsdOut);
    const bx = spawnSync('bsdtar', ['-xf', archive, '-C', bsdOut], { encoding: 'utf8' });
    assert.equal(bx.status, 0, bx.stderr);
    assert.equal(fs.readFileSync(path.join(bsdOut, name), 'utf8'), '世界的说明\n');
    for (const d of [out, bsdOut]) assert.ok(!fs.existsSync(path.join(d, path.dirname(name), 'qz-back')), 'a backslash made a folder in ' + d);
  }
});

// A stored archive of the entries in order, names as raw bytes; `utf8` sets the flag that says
// the name is UTF-8 (whether it is or not, as bsdtar sets it over GBK names it copied).
function entriesZip(list) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const e of list) {
    const n = Buffer.isBuffer(e.name) ? e.name : Buffer.from(e.name), data = Buffer.from(e.data), crc = zlib.crc32(data) >>> 0;
    const flags = e.utf8 ? 0x800 : 0;
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(flags, 6); head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(data.length, 18); head.writeUInt32LE(data.length, 22); head.writeUInt16LE(n.length, 26);
    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0); cen.writeUInt16LE((3 << 8) | 20, 4); cen.writeUInt16LE(20, 6); cen.writeUInt16LE(flags, 8);
    cen.writeUInt32LE(crc, 16); cen.writeUInt32LE(data.length, 20); cen.writeUInt32LE(data.length, 24); cen.writeUInt16LE(n.length, 28);
    cen.writeUInt32LE((0o100644 << 16) >>> 0, 38); cen.writeUInt32LE(offset, 42);
    locals.push(head, n, data); centrals.push(cen, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(centrals), end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(list.length, 8); end.writeUInt16LE(list.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat(locals.concat([cd, end]));
}
const gbkBytes = (s) => {
  const r = spawnSync('iconv', ['-f', 'UTF-8', '-t', 'GBK'], { input: s });
  assert.equal(r.status, 0, String(r.stderr));
  return r.stdout;
};

test('two entries with one name keep the first; GBK names under the UTF-8 flag read as GBK', { timeout: 300000 }, async () => {
  const base = [
    { name: 'server.jar', data: VANILLA_JAR },
    { name: 'server.properties', data: 'server-port=25565\n' }
  ];
  const cases = [
    {
      what: 'the same name stored twice',
      entries: [...base, { name: 'config/a.toml', data: 'first\n' }, { name: 'config/a.toml', data: 'second\n' }],
      files: { 'config/a.toml': 'first\n' },
      log: /这些文件在压缩包里出现了不止一次（同一个名字存了两遍），只解压了前面那个：config\/a\.toml/,
      count: 3
    },
    {
      what: 'a GBK name and its UTF-8 twin',
      entries: [...base, { name: gbkBytes('config/设置.toml'), data: 'gbk first\n' }, { name: 'config/设置.toml', utf8: true, data: 'utf8 later\n' }],
      files: { 'config/设置.toml': 'gbk first\n' },
      log: /出现了不止一次.*config\/设置\.toml/,
      count: 3
    },
    {
      what: 'GBK names flagged as UTF-8 (bsdtar over an unzipped Chinese archive)',
      entries: [...base.map((e) => ({ ...e, utf8: true })), { name: gbkBytes('config/中文 配置.toml'), utf8: true, data: 'gbk flagged\n' },
        { name: gbkBytes('世界/说明.txt'), utf8: true, data: 'world note\n' }],
      files: { 'config/中文 配置.toml': 'gbk flagged\n', '世界/说明.txt': 'world note\n' },
      log: null,
      count: 4
    }
  ];
  for (const c of cases) {
    const up = await importPack(entriesZip(c.entries));
    assert.equal(up.status, 200, c.what + ': ' + up.text);
    assert.doesNotMatch(up.text, /文件清单和内容对不上/, c.what);
    const t = await finished(up.json.data.taskId);
    assert.ok(!t.error, c.what + ': ' + JSON.stringify(t));
    const dir = path.join(prog.dataDir, 'servers', 'imp' + imports);
    for (const [rel, text] of Object.entries(c.files)) assert.equal(fs.readFileSync(path.join(dir, rel), 'utf8'), text, c.what + ' ' + rel);
    assert.ok(namesAreUtf8(dir), c.what);
    assert.ok(t.log.includes('解压了 ' + c.count + ' 个文件'), c.what + ': ' + t.log.join('\n'));
    if (c.log) assert.ok(t.log.some((l) => c.log.test(l)), c.what + ': ' + t.log.join('\n'));
  }

  // A .mrpack whose override folder holds one name twice: the first is used, the later one listed.
  const index = { formatVersion: 1, game: 'minecraft', versionId: '1', name: 'Twice', dependencies: { minecraft: '1.20.1' }, files: [] };
  const mr = await importPack(entriesZip([
    { name: 'modrinth.index.json', data: JSON.stringify(index) },
    { name: 'overrides/config/b.toml', data: 'first\n' },
    { name: 'overrides/config/b.toml', data: 'second\n' },
    { name: 'overrides/config/c.toml', data: 'for everyone\n' },
    { name: 'server-overrides/config/c.toml', data: 'for the server\n' }
  ]), 'twice.mrpack');
  assert.equal(mr.status, 200, mr.text);
  const t2 = await finished(mr.json.data.taskId);
  assert.ok(!t2.error, JSON.stringify(t2));
  const dir2 = path.join(prog.dataDir, 'servers', 'imp' + imports);
  assert.equal(fs.readFileSync(path.join(dir2, 'config', 'b.toml'), 'utf8'), 'first\n');
  // The server's own override folder still replaces the common one: that is not a repeat.
  assert.equal(fs.readFileSync(path.join(dir2, 'config', 'c.toml'), 'utf8'), 'for the server\n');
  assert.ok(t2.log.some((l) => /整合包覆盖文件夹里的这些文件出现了不止一次（同一个名字存了两遍），用的是前面那个：config\/b\.toml/.test(l)), t2.log.join('\n'));
});

test('a number too large in an archive\'s index names the file and the field, not the digits', { timeout: 120000 }, async () => {
  const digits = '9'.repeat(5000);
  const mrIndex = (size) => `{"formatVersion":1,"game":"minecraft","versionId":"1","name":"N","dependencies":{"minecraft":"1.20.1"},` +
    `"files":[{"path":"mods/a.jar","hashes":{"sha1":"${'a'.repeat(40)}"},"downloads":["https://cdn.modrinth.com/a.jar"],"fileSize":${size}}]}`;
  const cfManifest = (id) => `{"manifestType":"minecraftModpack","manifestVersion":1,"name":"C","overrides":"overrides",` +
    `"minecraft":{"version":"1.20.1","modLoaders":[{"id":"forge-47.2.0","primary":true}]},"files":[{"projectID":${id},"fileID":1,"required":true}]}`;
  const handover = (bytes) => `{"formatVersion":1,"mode":"handover","quarvaneVersion":"1","instance":{"name":"h"},"worldBytes":${bytes}}`;
  const cases = [
    ['.mrpack index, 1e400', () => importPack(entriesZip([{ name: 'modrinth.index.json', data: mrIndex('1e400') }]), 'n.mrpack'), /^解析 modrinth\.index\.json 失败: modrinth\.index\.json 里「fileSize」的数字太大了/],
    ['.mrpack index, 5,000 digits', () => importPack(entriesZip([{ name: 'modrinth.index.json', data: mrIndex(digits) }]), 'n.mrpack'), /modrinth\.index\.json 里「fileSize」的数字太大了/],
    ['CurseForge manifest, 1e400', () => importPack(entriesZip([{ name: 'manifest.json', data: cfManifest('1e400') }])), /^解析 manifest\.json 失败: manifest\.json 里「projectID」的数字太大了/],
    ['handover manifest, 1e400', () => post('/api/transfer/upload', entriesZip([{ name: 'manifest.json', data: handover('1e400') }, { name: 'instance/a.txt', data: 'a' }]), 'h.qvpack'), /交接包里的 manifest\.json 里「worldBytes」的数字太大了/],
    ['handover manifest, 5,000 digits', () => post('/api/transfer/upload', entriesZip([{ name: 'manifest.json', data: handover(digits) }, { name: 'instance/a.txt', data: 'a' }]), 'h.qvpack'), /交接包里的 manifest\.json 里「worldBytes」的数字太大了/],
    ['handover manifest, not JSON', () => post('/api/transfer/upload', entriesZip([{ name: 'manifest.json', data: '{\n"mode":\n}' }, { name: 'instance/a.txt', data: 'a' }]), 'h.qvpack'), /交接包里的 manifest\.json 不是合法的 JSON（第 3 行附近写错了）/]
  ];
  for (const [what, send, want] of cases) {
    const r = await send();
    assert.equal(r.status, 400, what + ': ' + r.text);
    assert.match(r.json.error, want, what);
    assert.doesNotMatch(r.text, /json\.exception|number overflow|parse error|999999/, what);
  }
});

test('the cart says why it could not read a jar, as the mods list does', { timeout: 120000 }, async () => {
  const cases = [
    ['LZMA', ['-mm=LZMA'], /^没读出这个文件是什么（jar 里的「fabric\.mod\.json」用了不支持的压缩方式，LZMA，读不出来），没法帮你检查前置/],
    ['PPMd', ['-mm=PPMd'], /用了不支持的压缩方式，PPMd/],
    ['a password', ['-pSECRET'], /^没读出这个文件是什么（jar 里的「fabric\.mod\.json」加了密码，读不出来）/]
  ];
  for (const [what, sw, want] of cases) {
    const jar = sevenZip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: 'c' + seq, version: '1.0', description: FILLER }) }, sw);
    const added = await post('/api/modcart/local', jar, 'c' + seq + '.jar', { inst: 'A' });
    assert.equal(added.status, 200, what + ': ' + added.text);
    const cart = await prog.api('/api/modcart?inst=A');
    const local = (cart.json.data.local || []).find((f) => f.fileName === 'c' + seq + '.jar');
    assert.ok(local, what + ': ' + JSON.stringify(cart.json));
    assert.match(local.warn, want, what);
  }
});
