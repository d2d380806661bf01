/* What the polling sub-pages of a server (music, in-game AI, companion) share: blocks that are
   redrawn only when their data changed, so a poll never takes away what the user is typing; the
   titled section each block sits in; and the short time their records show. */
(function (root) {
  'use strict';

  // draw(el, data) runs again only for data that differs from the last drawn, or when forced.
  // With keepFocus, a focused field inside the block gets the focus back after the redraw.
  function block(el, draw, keepFocus) {
    var last = null;
    return function (data, force) {
      var key = JSON.stringify(data);
      if (key === last && !force) return;
      last = key;
      var act = keepFocus ? document.activeElement : null, id = act && el.contains(act) ? act.id : '';
      el.textContent = '';
      draw(el, data);
      if (id) { var again = document.getElementById(id); if (again) again.focus(); }
    };
  }

  // A panel with a title, an optional hint and a body; the classes carry the page's prefix.
  function section(prefix, title, hint) {
    var h = root.QV.h;
    var body = h('div', { class: prefix + '-body' });
    var el = h('section', { class: 'panel ' + prefix + '-section' }, h('h3', null, title),
      hint ? h('div', { class: 'muted ' + prefix + '-hint' }, hint) : null, body);
    return { el: el, body: body };
  }

  // Hours and minutes today, with the date before them on other days.
  function when(t) {
    var d = new Date(t);
    if (isNaN(d)) return '';
    var p = function (x) { return (x < 10 ? '0' : '') + x; };
    var hm = p(d.getHours()) + ':' + p(d.getMinutes());
    if (d.toDateString() === new Date().toDateString()) return hm;
    return (d.getMonth() + 1) + ' 月 ' + d.getDate() + ' 日 ' + hm;
  }

  root.QVSubpage = { block: block, section: section, when: when };
})(typeof window !== 'undefined' ? window : globalThis);
