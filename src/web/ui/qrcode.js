/* QR Code Model 2 encoder (ISO/IEC 18004): byte mode with UTF-8, error correction level M,
   the smallest version that fits, and the best of the eight masks by the four penalty rules. */
(function (root) {
  'use strict';

  // Level M: error correction codewords per block, and number of blocks, for versions 1..40.
  var ECC_PER_BLOCK = [10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28,
    28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28];
  var NUM_BLOCKS = [1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31,
    33, 35, 37, 38, 40, 43, 45, 47, 49];
  var FORMAT_BITS_M = 0; // level M in the format information

  function rawModules(ver) {
    var n = (16 * ver + 128) * ver + 64;
    if (ver >= 2) {
      var na = Math.floor(ver / 7) + 2;
      n -= (25 * na - 10) * na - 55;
      if (ver >= 7) n -= 36;
    }
    return n;
  }
  function dataCodewords(ver) { return Math.floor(rawModules(ver) / 8) - ECC_PER_BLOCK[ver - 1] * NUM_BLOCKS[ver - 1]; }

  function utf8(text) {
    if (typeof TextEncoder !== 'undefined') return Array.from(new TextEncoder().encode(text));
    var s = unescape(encodeURIComponent(text)), out = [];
    for (var i = 0; i < s.length; i++) out.push(s.charCodeAt(i));
    return out;
  }

  // GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
  function gfMul(x, y) {
    var z = 0;
    for (var i = 7; i >= 0; i--) {
      z = (z << 1) ^ ((z >>> 7) * 0x11d);
      z ^= ((y >>> i) & 1) * x;
    }
    return z & 0xff;
  }
  function rsDivisor(degree) {
    var r = [];
    for (var i = 0; i < degree - 1; i++) r.push(0);
    r.push(1);
    var root = 1;
    for (i = 0; i < degree; i++) {
      for (var j = 0; j < r.length; j++) {
        r[j] = gfMul(r[j], root);
        if (j + 1 < r.length) r[j] ^= r[j + 1];
      }
      root = gfMul(root, 0x02);
    }
    return r;
  }
  function rsRemainder(data, degree) {
    var div = rsDivisor(degree);
    var r = div.map(function () { return 0; });
    data.forEach(function (b) {
      var f = b ^ r.shift();
      r.push(0);
      div.forEach(function (c, i) { r[i] ^= gfMul(c, f); });
    });
    return r;
  }

  function alignmentPositions(ver) {
    if (ver === 1) return [];
    var na = Math.floor(ver / 7) + 2;
    var step = Math.floor((ver * 8 + na * 3 + 5) / (na * 4 - 4)) * 2;
    var res = [6];
    for (var pos = ver * 4 + 17 - 7; res.length < na; pos -= step) res.splice(1, 0, pos);
    return res;
  }

  function encodeData(bytes, ver) {
    var bits = [];
    function put(val, len) { for (var i = len - 1; i >= 0; i--) bits.push((val >>> i) & 1); }
    put(4, 4);
    put(bytes.length, ver <= 9 ? 8 : 16);
    bytes.forEach(function (b) { put(b, 8); });
    var cap = dataCodewords(ver) * 8;
    put(0, Math.min(4, cap - bits.length));
    put(0, (8 - bits.length % 8) % 8);
    for (var pad = 0xec; bits.length < cap; pad ^= 0xec ^ 0x11) put(pad, 8);
    var out = [];
    for (var i = 0; i < bits.length; i += 8) {
      var v = 0;
      for (var j = 0; j < 8; j++) v = (v << 1) | bits[i + j];
      out.push(v);
    }
    return out;
  }

  function interleave(data, ver) {
    var nb = NUM_BLOCKS[ver - 1], ecc = ECC_PER_BLOCK[ver - 1];
    var raw = Math.floor(rawModules(ver) / 8);
    var nShort = nb - raw % nb, shortLen = Math.floor(raw / nb);
    var blocks = [], k = 0;
    for (var i = 0; i < nb; i++) {
      var dat = data.slice(k, k + shortLen - ecc + (i < nShort ? 0 : 1));
      k += dat.length;
      var e = rsRemainder(dat, ecc);
      if (i < nShort) dat.push(0);
      blocks.push(dat.concat(e));
    }
    var out = [];
    for (i = 0; i < blocks[0].length; i++) {
      for (var j = 0; j < blocks.length; j++) {
        if (i !== shortLen - ecc || j >= nShort) out.push(blocks[j][i]);
      }
    }
    return out;
  }

  function Matrix(ver) {
    var size = ver * 4 + 17;
    this.size = size;
    this.m = []; this.f = [];
    for (var y = 0; y < size; y++) { this.m.push(new Array(size).fill(false)); this.f.push(new Array(size).fill(false)); }
  }
  Matrix.prototype.fn = function (x, y, dark) { this.m[y][x] = dark; this.f[y][x] = true; };

  function drawFunctions(M, ver) {
    var size = M.size, i;
    for (i = 0; i < size; i++) { M.fn(6, i, i % 2 === 0); M.fn(i, 6, i % 2 === 0); }
    [[3, 3], [size - 4, 3], [3, size - 4]].forEach(function (c) {
      for (var dy = -4; dy <= 4; dy++) {
        for (var dx = -4; dx <= 4; dx++) {
          var d = Math.max(Math.abs(dx), Math.abs(dy)), x = c[0] + dx, y = c[1] + dy;
          if (x >= 0 && x < size && y >= 0 && y < size) M.fn(x, y, d !== 2 && d !== 4);
        }
      }
    });
    var al = alignmentPositions(ver), n = al.length;
    for (i = 0; i < n; i++) {
      for (var j = 0; j < n; j++) {
        if ((i === 0 && j === 0) || (i === 0 && j === n - 1) || (i === n - 1 && j === 0)) continue;
        for (var dy2 = -2; dy2 <= 2; dy2++) {
          for (var dx2 = -2; dx2 <= 2; dx2++) M.fn(al[i] + dx2, al[j] + dy2, Math.max(Math.abs(dx2), Math.abs(dy2)) !== 1);
        }
      }
    }
    drawFormat(M, 0);
    if (ver >= 7) {
      var rem = ver;
      for (i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
      var bits = (ver << 12) | rem;
      for (i = 0; i < 18; i++) {
        var bit = ((bits >>> i) & 1) === 1, a = size - 11 + i % 3, b = Math.floor(i / 3);
        M.fn(a, b, bit); M.fn(b, a, bit);
      }
    }
  }
  function formatBits(mask) {
    var data = (FORMAT_BITS_M << 3) | mask, rem = data;
    for (var i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
    return ((data << 10) | rem) ^ 0x5412;
  }
  function drawFormat(M, mask) {
    var bits = formatBits(mask), size = M.size, i;
    function bit(k) { return ((bits >>> k) & 1) === 1; }
    for (i = 0; i <= 5; i++) M.fn(8, i, bit(i));
    M.fn(8, 7, bit(6)); M.fn(8, 8, bit(7)); M.fn(7, 8, bit(8));
    for (i = 9; i < 15; i++) M.fn(14 - i, 8, bit(i));
    for (i = 0; i < 8; i++) M.fn(size - 1 - i, 8, bit(i));
    for (i = 8; i < 15; i++) M.fn(8, size - 15 + i, bit(i));
    M.fn(8, size - 8, true);
  }
  function placeData(M, cw) {
    var size = M.size, i = 0;
    for (var right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      for (var vert = 0; vert < size; vert++) {
        for (var j = 0; j < 2; j++) {
          var x = right - j, up = ((right + 1) & 2) === 0, y = up ? size - 1 - vert : vert;
          if (!M.f[y][x] && i < cw.length * 8) { M.m[y][x] = ((cw[i >>> 3] >>> (7 - (i & 7))) & 1) === 1; i++; }
        }
      }
    }
  }
  var MASKS = [
    function (x, y) { return (x + y) % 2 === 0; },
    function (x, y) { return y % 2 === 0; },
    function (x) { return x % 3 === 0; },
    function (x, y) { return (x + y) % 3 === 0; },
    function (x, y) { return (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0; },
    function (x, y) { return (x * y) % 2 + (x * y) % 3 === 0; },
    function (x, y) { return ((x * y) % 2 + (x * y) % 3) % 2 === 0; },
    function (x, y) { return ((x + y) % 2 + (x * y) % 3) % 2 === 0; }
  ];
  function applyMask(M, k) {
    for (var y = 0; y < M.size; y++) for (var x = 0; x < M.size; x++) if (!M.f[y][x] && MASKS[k](x, y)) M.m[y][x] = !M.m[y][x];
  }

  function penalty(m) {
    var size = m.length, score = 0, x, y;
    function at(r, c, horiz) { return horiz ? m[r][c] : m[c][r]; }
    for (var pass = 0; pass < 2; pass++) {
      var horiz = pass === 0;
      for (var r = 0; r < size; r++) {
        var run = 1;
        for (var c = 1; c <= size; c++) {
          if (c < size && at(r, c, horiz) === at(r, c - 1, horiz)) run++;
          else { if (run >= 5) score += 3 + (run - 5); run = 1; }
        }
        // 1:1:3:1:1 finder-like runs with four light modules on one side (outside counts as light)
        for (c = 0; c + 7 <= size; c++) {
          if (at(r, c, horiz) && !at(r, c + 1, horiz) && at(r, c + 2, horiz) && at(r, c + 3, horiz) && at(r, c + 4, horiz) && !at(r, c + 5, horiz) && at(r, c + 6, horiz)) {
            var before = true, after = true;
            for (var k = 1; k <= 4; k++) {
              if (c - k >= 0 && at(r, c - k, horiz)) before = false;
              if (c + 6 + k < size && at(r, c + 6 + k, horiz)) after = false;
            }
            if (before || after) score += 40;
          }
        }
      }
    }
    for (y = 0; y < size - 1; y++) {
      for (x = 0; x < size - 1; x++) {
        var v = m[y][x];
        if (v === m[y][x + 1] && v === m[y + 1][x] && v === m[y + 1][x + 1]) score += 3;
      }
    }
    var dark = 0;
    for (y = 0; y < size; y++) for (x = 0; x < size; x++) if (m[y][x]) dark++;
    var total = size * size;
    score += Math.floor(Math.abs(dark * 2 - total) * 10 / total) * 10;
    return score;
  }

  function encode(text) {
    var bytes = utf8(String(text));
    var ver = 1;
    for (; ver <= 40; ver++) {
      var need = 4 + (ver <= 9 ? 8 : 16) + bytes.length * 8;
      if (need <= dataCodewords(ver) * 8) break;
    }
    if (ver > 40) throw new Error('text too long for a QR code');
    var cw = interleave(encodeData(bytes, ver), ver);
    var best = null, bestScore = Infinity, bestMask = 0;
    for (var k = 0; k < 8; k++) {
      var M = new Matrix(ver);
      drawFunctions(M, ver);
      placeData(M, cw);
      applyMask(M, k);
      drawFormat(M, k);
      var s = penalty(M.m);
      if (s < bestScore) { bestScore = s; best = M; bestMask = k; }
    }
    return { version: ver, mask: bestMask, size: best.size, modules: best.m };
  }

  function svg(text) {
    var q = encode(text), n = q.size + 8, d = [];
    for (var y = 0; y < q.size; y++) {
      for (var x = 0; x < q.size; x++) if (q.modules[y][x]) d.push('M' + (x + 4) + ' ' + (y + 4) + 'h1v1h-1z');
    }
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + n + ' ' + n + '" shape-rendering="crispEdges">' +
      '<rect width="' + n + '" height="' + n + '" fill="#fff"/><path fill="#000" d="' + d.join('') + '"/></svg>';
  }

  var QR = { encode: encode, svg: svg, _rsRemainder: rsRemainder, _formatBits: formatBits, _dataCodewords: dataCodewords };
  root.QR = QR;
  if (typeof module !== 'undefined' && module.exports) module.exports = QR;
})(typeof window !== 'undefined' ? window : globalThis);
