// The page's font sheet and the fonts index.html asks for up front.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ui = path.join(__dirname, '../../src/web/ui');
const css = fs.readFileSync(path.join(ui, 'fonts/fonts.css'), 'utf8');
const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');

const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => {
  const body = m[1];
  const range = /unicode-range:([^;]+);/.exec(body);
  return {
    family: /font-family:'([^']+)'/.exec(body)[1],
    file: /url\(\.\/([^)]+)\)/.exec(body)[1],
    ranges: range ? range[1].split(',').map((r) => {
      const [a, b] = r.trim().slice(2).split('-');
      return [parseInt(a, 16), parseInt(b || a, 16)];
    }) : null,
  };
});

test('every face names the characters it holds and exists', () => {
  assert.ok(faces.length > 10);
  for (const f of faces) {
    // Without a range a browser must fetch the face before it can tell that a Chinese
    // character is not in it: one more round of requests before the text can be set.
    assert.ok(f.ranges && f.ranges.length, `${f.file} has a unicode-range`);
    assert.ok(fs.existsSync(path.join(ui, 'fonts', f.file)), `${f.file} exists`);
  }
});

test('the page preloads every Noto Sans SC slice the shell and the main views need, and only faces that exist', () => {
  const preloads = [...html.matchAll(/<link rel="preload" href="fonts\/([^"]+)" as="font" type="font\/woff2" crossorigin>/g)].map((m) => m[1]);
  assert.ok(preloads.length > 0);
  for (const p of preloads) assert.ok(faces.some((f) => f.file === p), `${p} is a face of fonts.css`);
  const shell = html.replace(/<script[\s\S]*?<\/script>/g, '').replace(/<!--[\s\S]*?-->/g, '').replace(/<[^>]+>/g, ' ');
  const views = fs.readFileSync(path.join(ui, 'app.js'), 'utf8');
  const text = shell + views;
  const missing = new Set();
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp < 0x2e80) continue;
    const face = faces.find((f) => f.family === 'Noto Sans SC' && f.ranges.some(([a, b]) => cp >= a && cp <= b));
    assert.ok(face, `a Noto Sans SC slice holds ${ch}`);
    if (!preloads.includes(face.file)) missing.add(`${ch} (${face.file})`);
  }
  assert.deepEqual([...missing], [], 'characters of the page whose slice is not preloaded');
});
