/* Pixel-art pictures of the page: the program icon, the avatars of the server software kinds
   and the empty-state picture, all drawn as inline SVG so they scale crisply. */
(function (root) {
  'use strict';

  // The program icon as 8 by 8 blocks (each block is 2 by 2 pixels of the 16-pixel icon).
  var LOGO_PAL = { G: '#6cc04a', g: '#3f8f34', D: '#8a5a36', d: '#6b4226', L: '#f2e6c4', S: '#3a3a3a' };
  var LOGO = [
    'GGGGGGGG',
    'GgGGGgGG',
    'gDLLLLgD',
    'DLdDDdLD',
    'DLDddDLd',
    'DLdDDLLD',
    'dDLLLLLD',
    'DdDDdDdL'
  ];

  var CORE_COLORS = {
    vanilla: '#5b8c3a', paper: '#d9d4c8', purpur: '#a46fc2', leaves: '#4f9e5a', folia: '#e8a33c',
    fabric: '#c7b28a', forge: '#4a5868', neoforge: '#e0782f', mohist: '#3b82c4', banner: '#c9423a',
    velocity: '#2f9bd1', waterfall: '#3e6fd8'
  };
  var UNKNOWN = '#6b7a90';
  function own(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }

  // 12 by 12 motifs; '1' is the kind colour, '2' a darker shade, '3' a lighter one, '4' near-white.
  var MOTIFS = {
    vanilla: ['111111111111', '121112111211', '222222222222', '222322223222', '232222322222', '222222222232',
      '223222222222', '222222322222', '232222222322', '222232222222', '222222223222', '222222222222'],
    paper: ['000444444000', '004444444400', '044222222440', '044444444440', '044222222440', '044444444440',
      '044222224440', '044444444440', '044222222440', '044444444440', '004444444400', '000000000000'],
    purpur: ['111111111111', '133113311331', '131113111311', '111111111111', '113311331133', '113111311131',
      '111111111111', '133113311331', '131113111311', '111111111111', '113311331133', '111111111111'],
    leaves: ['001100110000', '011311131100', '113111311110', '131112111311', '111121113111', '011112111110',
      '001111211100', '000111211000', '000001200000', '000002200000', '000022000000', '000000000000'],
    folia: ['000011110000', '000113311000', '001133331100', '011333333110', '113333333311', '011333333110',
      '001133331100', '000113311000', '000011110000', '000002200000', '000002200000', '000022220000'],
    fabric: ['111111111111', '122222222221', '124444444421', '124111111421', '124144441421', '124141141421',
      '124141141421', '124144441421', '124111111421', '124444444421', '122222222221', '111111111111'],
    forge: ['000000000000', '222222222000', '211111112200', '211111111122', '022111111220', '000221122000',
      '000021120000', '000021120000', '000221122000', '002222222200', '022222222220', '000000000000'],
    neoforge: ['000000000000', '011111111000', '013333331100', '013111113311', '001311113310', '000113311000',
      '000013310000', '000013310000', '000113311000', '001111111100', '011111111110', '000000000000'],
    mohist: ['000111111000', '001133331100', '011311113110', '113100001311', '131004400131', '131044440131',
      '131044440131', '131004400131', '113100001311', '011311113110', '001133331100', '000111111000'],
    banner: ['011111111110', '013333333310', '013111111310', '013133331310', '013131131310', '013133331310',
      '013111111310', '011333333110', '001133331100', '000113311000', '000011110000', '000001100000'],
    velocity: ['000000011110', '000000113310', '000001133100', '000011331000', '000113310000', '001133100000',
      '011331000000', '113310000000', '133100000000', '111000000000', '000000000000', '000000000000'],
    waterfall: ['111111111111', '133333333331', '000013310000', '000013310000', '000133331000', '001333333100',
      '000133331000', '000013310000', '000133331000', '001333333100', '013333333310', '111111111111'],
    other: ['222222222222', '211122111122', '211122111122', '222222222222', '112211122211', '112211122211',
      '222222222222', '211122111122', '211122111122', '222222222222', '112211122211', '222222222222']
  };

  function hexToRgb(h) {
    var m = /^#?([0-9a-f]{6})$/i.exec(h);
    var n = m ? parseInt(m[1], 16) : 0x808080;
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  function rgbToHex(c) {
    return '#' + c.map(function (v) { v = Math.max(0, Math.min(255, Math.round(v))); return (v < 16 ? '0' : '') + v.toString(16); }).join('');
  }
  function shade(h, f) {
    var c = hexToRgb(h);
    return rgbToHex(c.map(function (v) { return f < 0 ? v * (1 + f) : v + (255 - v) * f; }));
  }

  function rectsSVG(rows, colours, size, extra) {
    var n = rows.length, out = [];
    for (var y = 0; y < n; y++) {
      for (var x = 0; x < rows[y].length; x++) {
        var c = colours[rows[y][x]];
        if (c) out.push('<rect x="' + x + '" y="' + y + '" width="1.02" height="1.02" fill="' + c + '"/>');
      }
    }
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + rows[0].length + ' ' + n + '"' +
      (size ? ' width="' + size + '" height="' + size + '"' : '') + ' shape-rendering="crispEdges"' +
      (extra || '') + ' aria-hidden="true">' + out.join('') + '</svg>';
  }

  var QVPixel = {
    CORE_COLORS: CORE_COLORS,
    LOGO: LOGO,
    LOGO_PAL: LOGO_PAL,
    colorOf: function (kind) { return own(CORE_COLORS, kind) ? CORE_COLORS[kind] : UNKNOWN; },
    // Avatar tile of a server software kind; cls is added to the tile's class list.
    avatar: function (kind, cls) {
      var base = own(CORE_COLORS, kind) ? CORE_COLORS[kind] : UNKNOWN;
      var motif = own(MOTIFS, kind) ? MOTIFS[kind] : MOTIFS.other;
      var pal = { 1: base, 2: shade(base, -0.35), 3: shade(base, 0.45), 4: '#f7f5ef' };
      return '<span class="px-avatar ' + (cls || '') + '" style="--px-bg:' + shade(base, -0.62) + '">' +
        rectsSVG(motif, pal, 0) + '</span>';
    },
    logoSVG: function (size) {
      var rows = LOGO.map(function (r) { return r; });
      return rectsSVG(rows, LOGO_PAL, size || 16);
    },
    // The empty-state picture: a little grass island with a signpost.
    emptySVG: function (size) {
      var rows = [
        '0000000000000000', '0000000000000000', '0000000SSSSS0000', '0000000SLLLS0000', '0000000SSSSS0000',
        '000000000d000000', '000000000d000000', '0000000GGGGGG000', '00000GGGgGGGGGG0', '000GGGgGGGGGgGG0',
        '00DDDDDDDDDDDDD0', '000DDdDDDDdDDD00', '0000DDDDdDDDD000', '000000DDDDDd0000', '00000000DD000000',
        '0000000000000000'];
      return rectsSVG(rows, { G: LOGO_PAL.G, g: LOGO_PAL.g, D: LOGO_PAL.D, d: LOGO_PAL.d, S: '#7a6a55', L: '#e9dcc0' }, size || 96);
    }
  };

  root.QVPixel = QVPixel;
  if (typeof module !== 'undefined' && module.exports) module.exports = QVPixel;
})(typeof window !== 'undefined' ? window : globalThis);
