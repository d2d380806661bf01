// Every colour scheme, light and dark, with every accent, meets WCAG AA: 4.5:1 for text, 3:1 for graphics.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const css = fs.readFileSync(path.join(__dirname, '../../src/web/ui/themes.css'), 'utf8');

function rules() {
  const out = [];
  const re = /([^{}]+)\{([^}]*)\}/g;
  let m;
  while ((m = re.exec(css))) {
    const sel = m[1].replace(/\/\*[\s\S]*?\*\//g, '').trim();
    const vars = {};
    for (const d of m[2].split(';')) {
      const mm = /^\s*(--[\w-]+)\s*:\s*(#[0-9a-fA-F]{6})\s*$/.exec(d);
      if (mm) vars[mm[1]] = mm[2].toLowerCase();
    }
    out.push({ sel, vars });
  }
  return out;
}
function varsFor(scheme, theme, accent) {
  const v = {};
  for (const r of rules()) {
    const attrs = {};
    for (const a of r.sel.matchAll(/\[data-(\w+)="(\w+)"\]/g)) attrs[a[1]] = a[2];
    if (r.sel !== ':root' && !Object.keys(attrs).length) continue;
    if ((attrs.scheme && attrs.scheme !== scheme) || (attrs.theme && attrs.theme !== theme) || (attrs.accent && attrs.accent !== accent)) continue;
    Object.assign(v, r.vars);
  }
  if (accent === 'auto') { v['--accent'] = v['--scheme-accent']; v['--accent-fg'] = v['--scheme-accent-fg']; }
  return v;
}
function lum(hex) {
  const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
}
function ratio(a, b) { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); }

const SCHEMES = ['craft', 'fluent', 'github', 'graphite', 'nord', 'catppuccin', 'solarized'];
const ACCENTS = ['auto', 'blue', 'indigo', 'violet', 'teal', 'green', 'orange', 'rose', 'graphite'];

test('text and graphics contrast in every scheme, mode and accent', () => {
  const bad = [];
  for (const scheme of SCHEMES) for (const theme of ['light', 'dark']) for (const accent of ACCENTS) {
    const v = varsFor(scheme, theme, accent);
    const pairs = [
      ['--fg', '--bg', 4.5], ['--fg', '--panel', 4.5], ['--fg', '--panel2', 4.5], ['--fg', '--bg2', 4.5], ['--fg', '--chrome', 4.5],
      ['--fg2', '--bg', 4.5], ['--fg2', '--panel', 4.5], ['--fg2', '--panel2', 4.5], ['--fg2', '--bg2', 4.5],
      ['--accent-fg', '--accent', 4.5], ['--accent', '--panel', 4.5], ['--accent', '--bg', 4.5],
      ['--danger', '--panel', 4.5], ['--danger', '--bg', 4.5], ['--danger-fg', '--danger', 4.5],
      ['--warn', '--panel', 4.5], ['--ok', '--panel', 3], ['--line-strong', '--panel', 3], ['--line-strong', '--bg', 3]
    ];
    for (const [a, b, min] of pairs) {
      assert.ok(v[a] && v[b], `${scheme}/${theme}/${accent} lacks ${a} or ${b}`);
      const r = ratio(v[a], v[b]);
      if (r < min) bad.push(`${scheme}/${theme}/${accent}: ${a} on ${b} = ${r.toFixed(2)} < ${min}`);
    }
  }
  assert.deepEqual(bad, []);
});
