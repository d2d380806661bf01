// Every error sentence the program can answer is shown whole by the page's notices, whatever path,
// address or host name fills it: the sentences are read from the program's sources.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const C = require('../../src/web/ui/app.js');

const SRC = path.resolve(__dirname, '../../src');
function sources(dir, out) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) sources(p, out);
    else if (/\.cpp$/.test(e.name) && !/_test\.cpp$/.test(e.name)) out.push(p);
  }
  return out;
}
function unescape(lit) {
  return lit.replace(/\\(u[0-9a-fA-F]{4}|.)/g, (m, c) => c[0] === 'u' ? String.fromCharCode(parseInt(c.slice(1), 16)) : ({ n: '\n', t: '\t', r: '\r' })[c] || c);
}
// The first string literal handed to an error maker: BadRequest("…"), Error(400, "…"), Errorf(404, "…").
const MAKER = /\b(?:BadRequest|ErrBadRequest|NotFound|Conflict|Internal|Errorf?\(\s*\d{3}\s*,)\s*\(?\s*(?:fmt::format\(\s*)?"((?:[^"\\\n]|\\.)*)"/g;
// Replies to chat commands inside the game, never shown by the page.
const NOT_PAGE = ['gameai/commands.cpp'];
// Sentences that end on a cause in English, which the notice leaves for its details.
const ENGLISH_TAIL = ['伙伴模组的清单不是合法的 JSON：syntax error'];
function sentences() {
  const out = new Map();
  for (const f of sources(SRC, [])) {
    if (NOT_PAGE.includes(path.relative(SRC, f))) continue;
    const text = fs.readFileSync(f, 'utf8');
    for (const m of text.matchAll(MAKER)) {
      const s = unescape(m[1]);
      if (/[\u3400-\u9FFF]/.test(s) && !/[\r\n]/.test(s) && !ENGLISH_TAIL.includes(s)) out.set(s, path.relative(SRC, f));
    }
  }
  return out;
}

// What fills the sentences' blanks: paths, addresses and host names as the program puts them there.
const FILLS = ['/home/me/My Server/world', 'D:\\整合包\\mods\\a.jar', 'https://api.modrinth.com/v2/project/sodium', 'api.modrinth.com',
  'servers/alpha/server.properties', '42'];
const CONCL = '操作失败';

test('the program\'s error sentences are shown whole, with paths, addresses and host names in them', () => {
  const all = sentences();
  assert.ok(all.size > 300, 'read only ' + all.size + ' sentences from the sources');
  const cut = [];
  for (const [s, file] of all) {
    const blanks = (s.match(/\{[^{}]*\}|%[sdv]/g) || []).length;
    // each blank in turn holds one of the fills, the others a folder (an HTTP status stays a number)
    for (let k = 0; k < Math.max(1, blanks); k++) for (const fill of FILLS) {
      let i = 0;
      const msg = s.replace(/(HTTP )?(\{[^{}]*\}|%[sdv])/g, (m, http) => (http ? 'HTTP 403' : i++ === k ? fill : '/srv/mc')).trim();
      if (Array.from(msg).length > 200) continue;
      const whole = msg.replace(/: /g, '：').replace(/; /g, '；').replace(/[：；:;，,\s]+$/, '');
      const shown = C.errSummary(CONCL, new Error(msg));
      const end = shown.replace(/[：；:;，,\s]+$/, '');
      if (!end.endsWith(whole) && !end.endsWith(msg.replace(/[：；:;，,\s]+$/, ''))) cut.push(file + ': ' + msg + ' → ' + shown);
    }
  }
  assert.deepEqual(cut, []);
});

test('a sentence from the program is shown whole whether it comes as the error or as its hint', () => {
  const table = [
    '请填完整的路径（如 /home/me/MyServer）',
    '保存文件夹要写完整路径（比如 D:\\整合包），或者点「浏览…」选',
    '保存文件夹要写完整路径（比如 /home/me/整合包），或者点「浏览…」选',
    '文件或文件夹不存在（给完整路径，如 /home/me/old/mods/xxx.jar）',
    '没能打开文件夹，请复制这个路径自己打开：/home/me/Quarvane/servers/alpha',
    '连不上 Modrinth（api.modrinth.com）：请检查网络或代理后再试',
    '下载失败：https://piston-data.mojang.com/v1/objects/abc/server.jar'
  ];
  for (const s of table) {
    assert.equal(C.errSummary(CONCL, new Error(s)), CONCL + (s.includes('：') ? '。' : '：') + s, s);
    assert.equal(C.errSummary(CONCL, { message: 'whatever', hint: s }), CONCL + (s.includes('：') ? '。' : '：') + s, s);
    assert.equal(C.errHasDetail(CONCL, new Error(s)), false, s);
  }
});

// A data folder deep down: every path the program names in it is longer than a notice's room.
const LONG = '/home/me/' + '很深的文件夹/'.repeat(12) + 'Quarvane/data/backups/ino/20261217-220155.323469007.zip';

test('a long path is shortened in the notice, never the words around it: what failed, why and what to do', () => {
  const lost = [];
  let n = 0;
  for (const [s, file] of sentences()) {
    // a blank a path fills: set apart from the words around it
    if (!/\{[^{}]*\}|%[sdv]/.test(s) || /[A-Za-z0-9"'\u3400-\u9FFF](\{[^{}]*\}|%[sdv])|(\{[^{}]*\}|%[sdv])[A-Za-z0-9"']/.test(s)) continue;
    const fill = (path) => s.replace(/(HTTP )?(\{[^{}]*\}|%[sdv])/g, (m, http) => (http ? 'HTTP 403' : path)).trim();
    // only what reads as a sentence with a short path in it
    const short = fill('/srv/mc');
    if (!C.errSummary(CONCL, new Error(short)).replace(/[：；:;，,\s]+$/, '').endsWith(short.replace(/: /g, '：').replace(/; /g, '；').replace(/[：；:;，,\s]+$/, ''))) continue;
    n++;
    const msg = fill(LONG);
    const shown = C.errSummary(CONCL, new Error(msg));
    // every piece of the sentence between its paths, in order, and no path longer than the room
    let at = 0;
    for (const piece of msg.split(LONG).map((x) => x.replace(/: /g, '：').replace(/; /g, '；').trim().replace(/[：；:;，,\s]+$/, '')).filter(Boolean)) {
      const k = shown.indexOf(piece, at);
      if (k < 0) { lost.push(file + ': ' + msg + ' → ' + shown); break; }
      at = k + piece.length;
    }
    if (Array.from(shown).length > 200 + CONCL.length + 1) lost.push(file + ': too long → ' + shown);
  }
  assert.ok(n > 300, 'read only ' + n + ' sentences with a blank');
  assert.deepEqual(lost, []);
  // the path keeps its last names, the full one is left for the details
  const e = new Error('压缩备份失败: 写不了 ' + LONG + '：磁盘上能放的文件数已经用完了（inode 用完了）。删掉一些用不着的文件就能腾出位置');
  assert.equal(C.errSummary('无法备份', e), '无法备份。压缩备份失败：写不了 …/backups/ino/20261217-220155.323469007.zip：磁盘上能放的文件数已经用完了（inode 用完了）。删掉一些用不着的文件就能腾出位置');
  assert.equal(C.errHasDetail('无法备份', e), true);
});
