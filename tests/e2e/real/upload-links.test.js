// The program's upload folders under cache/ with a link at their names, pointing to a folder of
// the person's holding old files (some named like the program's own uploads): an upload to the
// mod cart, a handover package, a world, a skin pack and a modpack neither writes there nor removes
// a thing, and the start-up and later sweeps leave it alone too. The link makes way for a folder
// of ours, which, like what the uploads leave in it, only the program's own user may read.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, zip } = require('./lib.js');
const { worldZip } = require('./worlds.js');

const LINKED = ['modcart-upload', 'transfer/import', 'worldimport/uploads', 'toolbox/skin-upload', 'import'];
// Names of the person's that the upload writers could have made, and one that they never make.
const THEIRS = ['0123456789abcdef01234567.upload', '1700000000000000000.qvpack', 'u0123456789abcdef01.upload',
  '0123456789abcdef01234567.skin', 'notes.txt'];

let prog, mine;
const seen = () => fs.readdirSync(mine).sort().map((n) => n + '@' + fs.statSync(path.join(mine, n)).mtimeMs);

test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'Fab', { core: 'fabric' });
      mine = path.join(path.dirname(dir), 'my-files');
      fs.mkdirSync(mine);
      const old = new Date(Date.now() - 3 * 24 * 3600 * 1000);
      for (const n of THEIRS) {
        fs.writeFileSync(path.join(mine, n), 'mine');
        fs.utimesSync(path.join(mine, n), old, old);
      }
      for (const l of LINKED) {
        const at = path.join(dir, 'cache', l);
        fs.mkdirSync(path.dirname(at), { recursive: true });
        fs.symlinkSync(mine, at);
      }
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); });

test('uploads never write or sweep through a link at their folder', async () => {
  const before = seen();
  assert.equal(before.length, THEIRS.length);
  const jar = zip({ 'fabric.mod.json': '{"schemaVersion":1,"id":"kept","version":"1"}' });
  const sent = [
    ['/api/modcart/local', { inst: 'Fab' }, [['file', jar, 'kept.jar']], 'modcart-upload'],
    ['/api/transfer/upload', {}, [['file', zip({ 'manifest.json': '{}' }), 'h.qvpack']], 'transfer/import'],
    ['/api/world/upload', {}, [['file', worldZip(), 'map.zip']], 'worldimport/uploads'],
    ['/api/toolbox/skin-pack/build', { meta: JSON.stringify({ mc: '1.21.4', packName: 'p', mode: 'player', entries: [] }) }, [['file_0', Buffer.from('x'), 'a.png']], 'toolbox/skin-upload'],
    ['/api/import/modpack', { name: 'P' }, [['file', zip({ 'readme.txt': 'no pack' }), 'p.zip']], 'import']
  ];
  const open = [];
  for (const [route, fields, files, folder] of sent) {
    const r = await prog.upload(route, fields, files);
    assert.ok(r.status < 500, route + ': ' + r.text);
    assert.deepEqual(seen(), before, route + ' touched the linked folder');
    const at = path.join(prog.dataDir, 'cache', folder);
    assert.ok(fs.lstatSync(at).isDirectory(), folder + ' is a folder of the program\'s now');
    for (const n of ['.'].concat(fs.readdirSync(at))) {
      const mode = fs.lstatSync(path.join(at, n)).mode & 0o777;
      if (mode & 0o077) open.push(`${folder}/${n}: ${mode.toString(8)}`);
    }
  }
  assert.deepEqual(open, [], 'others may read these');
  assert.equal(fs.readFileSync(path.join(mine, 'notes.txt'), 'utf8'), 'mine');
});
