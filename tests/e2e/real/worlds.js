// Worlds for the world-import tests: a level.dat written as the game writes it (gzipped NBT),
// world folders on disk and the same world as a ZIP archive.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { zip } = require('./lib');

function be(n, bytes) { const b = Buffer.alloc(bytes); if (bytes === 1) b.writeInt8(n); else if (bytes === 2) b.writeInt16BE(n); else b.writeInt32BE(n); return b; }
function str(s) { const b = Buffer.from(s); return Buffer.concat([be(b.length, 2), b]); }
function entry(tag, name, payload) { return Buffer.concat([Buffer.from([tag]), str(name), payload]); }
function compound(entries) { return Buffer.concat(entries.concat([Buffer.from([0])])); }

// level.dat of a world saved by that game version.
function levelDat(o) {
  o = o || {};
  const version = compound([entry(8, 'Name', str(o.version || '1.20.1')), entry(3, 'Id', be(o.dataVersion || 3465, 4)),
    entry(1, 'Snapshot', be(0, 1)), entry(8, 'Series', str('main'))]);
  const data = compound([
    entry(10, 'Version', version), entry(3, 'DataVersion', be(o.dataVersion || 3465, 4)),
    entry(8, 'LevelName', str(o.name || 'Imported')), entry(3, 'GameType', be(o.gameType || 0, 4)),
    entry(1, 'Difficulty', be(o.difficulty == null ? 2 : o.difficulty, 1)), entry(1, 'allowCommands', be(0, 1))]);
  return zlib.gzipSync(Buffer.concat([Buffer.from([10]), str(''), compound([entry(10, 'Data', data)])]));
}

// The files of a world folder named `folder` (relative path → content).
function worldFiles(folder, o) {
  const f = {};
  f[folder + '/level.dat'] = levelDat(o);
  f[folder + '/region/r.0.0.mca'] = Buffer.alloc(8192, 7);
  f[folder + '/DIM-1/region/r.0.0.mca'] = Buffer.alloc(4096, 3);
  f[folder + '/DIM1/region/r.0.0.mca'] = Buffer.alloc(4096, 5);
  if (o && o.extra) Object.assign(f, o.extra);
  return f;
}

function writeFiles(root, files) {
  for (const [rel, data] of Object.entries(files)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data);
  }
}

// A ZIP archive of a world (held in memory: the fixtures are small).
function worldZip(o) { return zip(worldFiles((o && o.folder) || 'MyMap', o)); }

module.exports = { levelDat, worldFiles, writeFiles, worldZip };
