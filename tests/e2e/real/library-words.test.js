// Failures of the system calls, through the built program: a folder that cannot be made because
// a file stands on its path, a path with a name too long for the system. The answer says what is
// wrong in the program's own words, never the C library's English text.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, tempDir } = require('./lib.js');

const ENGLISH = /No such file|Not a directory|File name too long|Permission denied|Is a directory|rename |open |write:|mkdir /;

let prog, work;
test.before(async () => {
  work = tempDir('library-words');
  fs.writeFileSync(path.join(work, 'afile'), 'x');
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A');
    }
  });
});
test.after(async () => {
  if (prog) await prog.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a refused system call is told in the program words', async () => {
  const cases = [
    ['an export folder under a file', '/api/instances/A/transfer/export',
      { mkdir: true, dest: path.join(work, 'afile', 'out') }, 400, /^导出文件夹不可用: 所在的路径上有一段是文件而不是文件夹$/],
    ['a world path with a name too long', '/api/world/scan',
      { path: path.join(work, 'x'.repeat(300)) }, 500, /^看不了这个文件或文件夹：.*（路径太长）$/],
  ];
  for (const [what, route, body, status, want] of cases) {
    const r = await prog.api(route, { method: 'POST', body });
    assert.equal(r.status, status, what + ': ' + JSON.stringify(r.json));
    assert.match(r.json.error, want, what);
    assert.doesNotMatch(r.json.error, ENGLISH, what);
  }
});
