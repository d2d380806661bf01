// Links in a server folder that lead out of it, through the built program: the notes kept beside
// configuration backups, the companion's view of the mods folder, and the scan of a folder about
// to be adopted. Nothing behind the links is written, or read into an answer.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, tempDir, zip, layModBundle, fakeServerJar } = require('./lib.js');

const OUT_WRITE = '是指向服务器文件夹外面的链接，没有经过它写入任何文件';
const SECRET = 'outside-secret-5e1d';

let prog, outside, dirP, adopt;
test.before(async () => {
  outside = tempDir('outside');
  fs.writeFileSync(path.join(outside, 'victim.txt'), SECRET + '\n');
  fs.writeFileSync(path.join(outside, 'instance.json'), JSON.stringify({ name: SECRET, core: 'vanilla', mc: '1.20.1' }));
  fs.writeFileSync(path.join(outside, 'eula.txt'), 'eula=true\n');
  fs.writeFileSync(path.join(outside, 'companion.jar'), zip({
    'META-INF/neoforge.mods.toml': 'modLoader="javafml"\n[[mods]]\nmodId="quarvane_companion"\nversion="9.9.9-' + SECRET + '"\n'
  }));
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      layModBundle(dir);
      dirP = prepareServer(dir, 'P');
      fs.mkdirSync(path.join(dirP, 'config'), { recursive: true });
      fs.writeFileSync(path.join(dirP, 'config', 'a.toml'), 'a = 1\n');
      const k = prepareServer(dir, 'K', { core: 'neoforge', mc: '1.21.1', build: '21.1.265' });
      fs.mkdirSync(path.join(k, 'mods'), { recursive: true });
      fs.symlinkSync(path.join(outside, 'companion.jar'), path.join(k, 'mods', 'quarvane-companion-old.jar'));
    }
  });
  // A folder to adopt whose own files are links out.
  adopt = path.join(prog.home, 'to-adopt');
  fs.mkdirSync(adopt, { recursive: true });
  fs.copyFileSync(fakeServerJar(), path.join(adopt, 'server.jar'));
  fs.symlinkSync(path.join(outside, 'instance.json'), path.join(adopt, 'instance.json'));
  fs.symlinkSync(path.join(outside, 'eula.txt'), path.join(adopt, 'eula.txt'));
});
test.after(async () => {
  if (prog) await prog.stop();
  if (outside) fs.rmSync(outside, { recursive: true, force: true });
});

// The name a configuration backup of config/a.toml gets at a moment, in local time to the
// millisecond, as the program names it.
function backupName(ms) {
  const d = new Date(ms);
  const two = (n, w = 2) => String(n).padStart(w, '0');
  return 'config__a.toml~' + d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + '-' +
    two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds()) + '.' + two(d.getMilliseconds(), 3);
}

test('a configuration write never writes its backup note through a link that leads out', async () => {
  const backups = path.join(dirP, '.quarvane', 'config-backups');
  fs.mkdirSync(backups, { recursive: true });
  // Each backup keeps a note of its source beside it. Every name the next backups may take gets a
  // note that is a link out; a write is tried until one lands on a name that was laid (a machine
  // that stalls past the laid names only costs another round).
  let landed = false;
  for (let round = 0; round < 5 && !landed; round++) {
    const from = Date.now();
    const laid = new Set();
    for (let ms = from; ms < from + 20000; ms++) {
      const note = path.join(backups, backupName(ms) + '.path');
      if (!fs.existsSync(note)) fs.symlinkSync(path.join(outside, 'victim.txt'), note);
      laid.add(backupName(ms));
    }
    const r = await prog.api('/api/instances/P/config', { method: 'PUT', body: { path: 'config/a.toml', mode: 'replace', content: 'a = ' + (round + 2) + '\n' } });
    const made = r.json && r.json.data && r.json.data.backup;
    if (made) {
      landed = laid.has(path.basename(made));
    } else {
      // Refused: the refusal names the link in the door's words.
      assert.equal(r.status, 403, JSON.stringify(r.json));
      assert.ok(r.json.error.includes(OUT_WRITE), JSON.stringify(r.json));
      landed = true;
    }
    assert.equal(fs.readFileSync(path.join(outside, 'victim.txt'), 'utf8'), SECRET + '\n');
  }
  assert.ok(landed, 'no write landed on a laid name');
  assert.equal(fs.readFileSync(path.join(outside, 'victim.txt'), 'utf8'), SECRET + '\n');
});

test('the companion view reads no jar behind a link that leads out of the mods folder', async () => {
  const r = await prog.api('/api/instances/K/companion');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const said = JSON.stringify(r.json);
  assert.ok(said.includes('quarvane-companion-neoforge-1.21.1-0.2.1.jar'), said);
  assert.ok(!said.includes(SECRET), said);
});

test('an adoption scan reads nothing of the folder that leads out of it', async () => {
  const r = await prog.api('/api/adopt/scan', { method: 'POST', body: { dir: adopt } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const said = JSON.stringify(r.json);
  assert.ok(!said.includes(SECRET), said);
  assert.equal(r.json.data.name, 'to-adopt', said);
  assert.equal(r.json.data.eula, false, said);
});
