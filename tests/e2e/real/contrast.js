// Runs inside the page: every visible piece of text (text nodes and the values of fields) against
// the background it is drawn on, composited up the element tree, as WCAG AA asks: 4.5:1, or 3:1
// for large text. Disabled controls are exempt, as WCAG exempts inactive components.
'use strict';

function drawnContrastProblems() {
  function parse(c) {
    const m = /rgba?\(([^)]+)\)/.exec(c || '');
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  }
  function over(top, under) {
    const a = top.a + under.a * (1 - top.a);
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
    const mix = (x, y) => (x * top.a + y * under.a * (1 - top.a)) / a;
    return { r: mix(top.r, under.r), g: mix(top.g, under.g), b: mix(top.b, under.b), a };
  }
  function lum(c) {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  }
  function ratio(a, b) { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); }
  // The background under an element: its own and its ancestors' colours, top to bottom; null
  // when a picture or gradient decides it.
  function background(el) {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.backgroundImage && cs.backgroundImage !== 'none' && !e.matches('select')) return null;
      const c = parse(cs.backgroundColor);
      if (c && c.a > 0) { layers.push(c); if (c.a >= 1) break; }
    }
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return bg;
  }
  function opacity(el) {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= parseFloat(getComputedStyle(e).opacity);
    return o;
  }
  function visible(el) {
    if (!el.isConnected || !el.getClientRects().length) return false;
    const r = el.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1) return false;
    const cs = getComputedStyle(el);
    return cs.visibility === 'visible' && cs.display !== 'none';
  }
  function describe(el) {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    if (el.className && typeof el.className === 'string') s += '.' + el.className.trim().split(/\s+/).join('.');
    return s;
  }
  const out = [];
  const seen = new Set();
  function check(el, text) {
    if (seen.has(el) || !visible(el)) return;
    seen.add(el);
    if (el.closest('[disabled], [aria-disabled="true"]') || (el.matches('input, select, textarea, button') && el.disabled)) return;
    const cs = getComputedStyle(el);
    const bg = background(el);
    if (!bg) return;
    let fg = parse(cs.color);
    if (!fg) return;
    fg = { ...fg, a: fg.a * opacity(el) };
    const shown = over(fg, bg);
    const size = parseFloat(cs.fontSize), bold = parseInt(cs.fontWeight, 10) >= 700;
    const min = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
    const r = ratio(shown, bg);
    if (r < min) out.push(describe(el) + ' "' + text.slice(0, 30) + '" ' + r.toFixed(2) + ' < ' + min + ' (' + cs.color + ' on rgb(' + [bg.r, bg.g, bg.b].map(Math.round).join(',') + '))');
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n.nodeValue.trim();
    if (t && n.parentElement && !n.parentElement.closest('script, style, option')) check(n.parentElement, t);
  }
  document.querySelectorAll('input:not([type=checkbox]):not([type=radio]):not([type=range]), textarea, select').forEach((el) => {
    const t = el.tagName === 'SELECT' ? (el.selectedOptions[0] || {}).textContent || '' : el.value;
    if (t && t.trim()) check(el, t.trim());
  });
  return out;
}

module.exports = { drawnContrastProblems };
