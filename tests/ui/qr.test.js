// Checks the QR encoder against known vectors and with a small decoder written here from the
// standard's layout, independent of the encoder's own tables.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const QR = require('../../src/web/ui/qrcode.js');

// Level M block structure for versions 1..10: [ecc per block, [blocks, data codewords]...]
const BLOCKS_M = {
  1: [10, [1, 16]], 2: [16, [1, 28]], 3: [26, [1, 44]], 4: [18, [2, 32]], 5: [24, [2, 43]], 6: [16, [4, 27]],
  7: [18, [4, 31]], 8: [22, [2, 38], [2, 39]], 9: [22, [3, 36], [2, 37]], 10: [26, [4, 43], [1, 44]]
};
const ALIGN = { 1: [], 2: [6, 18], 3: [6, 22], 4: [6, 26], 5: [6, 30], 6: [6, 34], 7: [6, 22, 38], 8: [6, 24, 42], 9: [6, 26, 46], 10: [6, 28, 50] };
// Format information for level M, masks 0..7, as tabulated in the standard.
const FORMAT_M = [0x5412, 0x5125, 0x5e7c, 0x5b4b, 0x45f9, 0x40ce, 0x4f97, 0x4aa0];
const VERSION_INFO = { 7: 0x07c94, 8: 0x085bc, 9: 0x09a99, 10: 0x0a4d3 };

// GF(256) by exp/log tables.
const EXP = new Array(512), LOG = new Array(256);
{ let x = 1; for (let i = 0; i < 255; i++) { EXP[i] = x; LOG[x] = i; x <<= 1; if (x & 0x100) x ^= 0x11d; } for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255]; }
const mul = (a, b) => (a && b ? EXP[LOG[a] + LOG[b]] : 0);

function reserved(ver) {
  const size = ver * 4 + 17;
  const f = Array.from({ length: size }, () => new Array(size).fill(false));
  const mark = (x0, y0, w, hgt) => { for (let y = y0; y < y0 + hgt; y++) for (let x = x0; x < x0 + w; x++) if (x >= 0 && y >= 0 && x < size && y < size) f[y][x] = true; };
  mark(0, 0, 9, 9); mark(size - 8, 0, 8, 9); mark(0, size - 8, 9, 8);
  mark(6, 0, 1, size); mark(0, 6, size, 1);
  const a = ALIGN[ver];
  for (const ay of a) for (const ax of a) {
    if ((ax === 6 && ay === 6) || (ax === 6 && ay === a[a.length - 1]) || (ax === a[a.length - 1] && ay === 6)) continue;
    mark(ax - 2, ay - 2, 5, 5);
  }
  if (ver >= 7) { mark(size - 11, 0, 3, 6); mark(0, size - 11, 6, 3); }
  return f;
}
const MASK = [
  (x, y) => (x + y) % 2 === 0, (x, y) => y % 2 === 0, (x) => x % 3 === 0, (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(y / 2) + Math.floor(x / 3)) % 2 === 0, (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0, (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0
];

function decode(q) {
  const { modules: m, size } = q;
  const ver = (size - 17) / 4;
  // format bits, top-left copy, bit 14 first along the standard's path
  const path = [[8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8], [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8]];
  let fmt = 0;
  path.forEach(([x, y], i) => { if (m[y][x]) fmt |= 1 << i; });
  const mask = FORMAT_M.indexOf(fmt);
  assert.ok(mask >= 0, 'format information is one of the level M codes');
  // second copy
  let fmt2 = 0;
  for (let i = 0; i < 8; i++) if (m[8][size - 1 - i]) fmt2 |= 1 << i;
  for (let i = 8; i < 15; i++) if (m[size - 15 + i][8]) fmt2 |= 1 << i;
  assert.equal(fmt2, fmt, 'both format copies agree');
  assert.equal(m[size - 8][8], true, 'dark module');
  if (ver >= 7) {
    let vi = 0;
    for (let i = 0; i < 18; i++) if (m[Math.floor(i / 3)][size - 11 + (i % 3)]) vi |= 1 << i;
    assert.equal(vi, VERSION_INFO[ver], 'version information');
  }
  // finder pattern corners and timing
  for (const [cx, cy] of [[3, 3], [size - 4, 3], [3, size - 4]]) assert.equal(m[cy][cx], true);
  for (let i = 8; i < size - 8; i++) assert.equal(m[6][i], i % 2 === 0, 'timing row');
  const f = reserved(ver);
  const bits = [];
  let upward = true;
  for (let right = size - 1; right > 0; right -= 2) {
    if (right === 6) right = 5;
    for (let k = 0; k < size; k++) {
      const y = upward ? size - 1 - k : k;
      for (const x of [right, right - 1]) if (!f[y][x]) bits.push(m[y][x] !== MASK[mask](x, y) ? 1 : 0);
    }
    upward = !upward;
  }
  const cws = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) cws.push(parseInt(bits.slice(i, i + 8).join(''), 2));
  // de-interleave
  const [ecc, ...groups] = BLOCKS_M[ver];
  const lens = [];
  groups.forEach(([n, d]) => { for (let i = 0; i < n; i++) lens.push(d); });
  const blocks = lens.map((d) => ({ data: [], ecc: [], d }));
  let p = 0;
  for (let i = 0; i < Math.max(...lens); i++) for (const b of blocks) if (i < b.d) b.data.push(cws[p++]);
  for (let i = 0; i < ecc; i++) for (const b of blocks) b.ecc.push(cws[p++]);
  // every block is a codeword: zero syndromes at alpha^0..alpha^(ecc-1)
  for (const b of blocks) {
    const all = b.data.concat(b.ecc);
    for (let i = 0; i < ecc; i++) {
      let s = 0;
      for (const c of all) s = mul(s, EXP[i]) ^ c;
      assert.equal(s, 0, 'syndrome ' + i);
    }
  }
  const data = blocks.flatMap((b) => b.data);
  const dbits = data.map((c) => c.toString(2).padStart(8, '0')).join('');
  assert.equal(dbits.slice(0, 4), '0100', 'byte mode');
  const cl = ver <= 9 ? 8 : 16;
  const n = parseInt(dbits.slice(4, 4 + cl), 2);
  const bytes = [];
  for (let i = 0; i < n; i++) bytes.push(parseInt(dbits.slice(4 + cl + i * 8, 12 + cl + i * 8), 2));
  return { text: Buffer.from(bytes).toString('utf8'), data, mask };
}

test('Reed-Solomon remainders match the published examples', () => {
  const hex = (a) => a.map((x) => x.toString(16).padStart(2, '0')).join(' ');
  // numeric "01234567", version 1-M
  assert.equal(hex(QR._rsRemainder([0x10, 0x20, 0x0c, 0x56, 0x61, 0x80, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11], 10)), 'a5 24 d4 c1 ed 36 c7 87 2c 55');
  // alphanumeric "HELLO WORLD", version 1-M
  assert.equal(hex(QR._rsRemainder([0x20, 0x5b, 0x0b, 0x78, 0xd1, 0x72, 0xdc, 0x4d, 0x43, 0x40, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11], 10)), 'c4 23 27 77 eb d7 e7 e2 5d 17');
});

test('format information matches the standard table', () => {
  for (let k = 0; k < 8; k++) assert.equal(QR._formatBits(k), FORMAT_M[k]);
});

test('"hi" is version 1 with the hand-derived data codewords', () => {
  const q = QR.encode('hi');
  assert.equal(q.version, 1);
  assert.equal(q.size, 21);
  const d = decode(q);
  assert.equal(d.text, 'hi');
  assert.equal(d.mask, q.mask);
  // 0100 | 00000010 | 01101000 | 01101001 | 0000, then pad bytes EC 11 ...
  assert.deepEqual(d.data, [0x40, 0x26, 0x86, 0x90, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11, 0xec, 0x11]);
});

test('encoded texts decode back, smallest version chosen', () => {
  const cases = [
    ['http://192.168.1.5:27333/', 2],
    ['a'.repeat(14), 1], ['a'.repeat(15), 2],          // v1-M holds 14 bytes
    ['服务器地址 http://10.0.0.2:27333/', 3],
    ['a'.repeat(106), 6], ['a'.repeat(107), 7],        // v7 brings the version information
    ['x'.repeat(200), 10]
  ];
  for (const [text, ver] of cases) {
    const q = QR.encode(text);
    assert.equal(q.version, ver, text.slice(0, 20));
    assert.equal(q.modules.length, q.size);
    assert.equal(decode(q).text, text);
  }
});

test('svg has a quiet zone of four modules', () => {
  const s = QR.svg('hi');
  assert.match(s, /viewBox="0 0 29 29"/);
  assert.doesNotMatch(s, /M[0-3] /);
});
