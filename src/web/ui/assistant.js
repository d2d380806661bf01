/* Quarvane page: the diagnosis banner above a server's console. Telling console lines re-run the
   local rules a little later (a burst of errors makes one request), and the banner shows what they
   found, with details and fixes, without any AI. Text from the server only ever reaches the
   document as text nodes. */
(function (root) {
  'use strict';

  var DELAY = 900;
  var TRIGGER = /^\[Quarvane\] (启动:|服务器进程已退出|检测到服务器异常退出|服务器已正常关闭)|ERROR|FATAL|SEVERE|Exception|FAILED TO BIND|Address already in use|EULA|OutOfMemoryError|Could not reserve|insufficient memory|UnsupportedClassVersionError|Unrecognized VM option|single server tick|failed to connect|incompatible voice chat/;
  var START = '[Quarvane] 启动:';

  // The banner of the console tab on show: slot, server, the page generation it belongs to.
  var B = null;

  var CSS = '.qv-diag{border:1px solid var(--warn);border-radius:10px;padding:10px 12px;margin-bottom:10px;background:var(--panel)}' +
    '.qv-diag.err{border-color:var(--danger)}' +
    '.qv-diag-head{display:flex;gap:10px;align-items:flex-start}' +
    '.qv-diag-text{flex:1;min-width:0}' +
    '.qv-diag-title{font-weight:600}.qv-diag.err .qv-diag-title{color:var(--danger)}.qv-diag.warn .qv-diag-title{color:var(--warn)}' +
    '.qv-diag-sum{font-size:13px;margin-top:2px}' +
    '.qv-diag-x{background:none;border:0;color:var(--fg2);cursor:pointer;font-size:12px;padding:2px 4px}' +
    '.qv-diag details{margin-top:6px;font-size:13px}.qv-diag summary{cursor:pointer;color:var(--fg2)}' +
    '.qv-diag-item{margin:8px 0 0 0;padding-top:8px;border-top:1px solid var(--line)}.qv-diag-item h4{margin:0;font-size:13px}' +
    '.qv-diag-fix{color:var(--fg2);margin-top:6px}.qv-diag-item ol{margin:2px 0 0 0;padding-left:22px}' +
    '.qv-diag-tag{font-size:11px;border:1px solid var(--warn);color:var(--warn);border-radius:999px;padding:0 6px;margin-left:6px;font-weight:400}' +
    '.qv-diag-ev{font-family:var(--mono,monospace);font-size:12px;white-space:pre-wrap;word-break:break-all;color:var(--fg2);margin:4px 0 0 0}' +
    '.qv-diag-note{color:var(--fg2);font-size:12px;margin-top:8px}';

  function style() {
    if (!root.document || root.document.getElementById('qv-diag-css')) return;
    var s = root.document.createElement('style');
    s.id = 'qv-diag-css';
    s.textContent = CSS;
    root.document.head.appendChild(s);
  }

  function QV() { return root.QV || {}; }
  function alive(b) { return b === B && (!QV().alive || QV().alive(b.gen)); }

  function el(tag, cls, text) {
    var e = root.document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function dismissKey(name) { return 'qv_diag_x_' + name; }
  function dismissed(name) { try { return root.sessionStorage.getItem(dismissKey(name)); } catch (e) { return null; } }
  function dismiss(name, sig) { try { root.sessionStorage.setItem(dismissKey(name), sig); } catch (e) { /* private mode */ } }

  function signature(d) {
    return (d.findings || []).map(function (f) { return f.rule; }).join(',') + '|' + (d.exit || '') + '|' + (d.lines || 0);
  }

  function clear(b) {
    while (b.slot.firstChild) b.slot.removeChild(b.slot.firstChild);
    b.open = false;
  }

  function finding(f) {
    var box = el('div', 'qv-diag-item');
    var t = el('h4', null, f.title);
    if (f.severity === 'warn') t.appendChild(el('span', 'qv-diag-tag', '提醒'));
    box.appendChild(t);
    box.appendChild(el('div', null, f.summary));
    (f.details || []).forEach(function (d) { box.appendChild(el('div', 'qv-diag-ev', d)); });
    if (f.fixes && f.fixes.length) {
      box.appendChild(el('div', 'qv-diag-fix', '怎么修'));
      var ol = el('ol');
      f.fixes.forEach(function (x) { ol.appendChild(el('li', null, x)); });
      box.appendChild(ol);
    }
    (f.evidence || []).forEach(function (e) { box.appendChild(el('pre', 'qv-diag-ev', e)); });
    return box;
  }

  function draw(b, d) {
    var findings = d.findings || [];
    if (!findings.length && !d.crashed) { clear(b); return; }
    var sig = signature(d);
    if (dismissed(b.name) === sig) { clear(b); return; }
    var wasOpen = b.open;
    clear(b);
    var bad = d.crashed || findings.some(function (f) { return f.severity === 'error'; });
    var box = el('div', 'qv-diag ' + (bad ? 'err' : 'warn'));
    box.setAttribute('role', 'alert');
    box.dataset.signature = sig;
    var head = el('div', 'qv-diag-head');
    var text = el('div', 'qv-diag-text');
    if (findings.length) {
      text.appendChild(el('div', 'qv-diag-title', findings[0].title));
      text.appendChild(el('div', 'qv-diag-sum', findings[0].summary));
    } else {
      text.appendChild(el('div', 'qv-diag-title', '服务器异常退出'));
      text.appendChild(el('div', 'qv-diag-sum', d.exit || '没有认出原因，可以看看上面的日志。'));
    }
    head.appendChild(text);
    var x = el('button', 'qv-diag-x', '不再提示这一次的问题');
    x.type = 'button';
    x.addEventListener('click', function () { dismiss(b.name, sig); clear(b); });
    head.appendChild(x);
    box.appendChild(head);
    if (findings.length) {
      var det = el('details');
      det.appendChild(el('summary', null, findings.length > 1 ? '一共认出 ' + findings.length + ' 个问题 · 看详情和怎么修' : '看详情和怎么修'));
      findings.forEach(function (f) { det.appendChild(finding(f)); });
      det.appendChild(el('div', 'qv-diag-note', '以上是 Quarvane 本地规则的分析，没有联网。'));
      det.open = wasOpen;
      det.addEventListener('toggle', function () { b.open = det.open; });
      box.appendChild(det);
      b.open = wasOpen;
    }
    b.slot.appendChild(box);
  }

  function run(b) {
    var api = QV().api;
    if (!api || !alive(b)) return;
    var seq = ++b.seq;
    api('/api/instances/' + encodeURIComponent(b.name) + '/diag').then(function (d) {
      if (!alive(b) || seq !== b.seq || !d) return;
      draw(b, d);
    }, function () { /* the banner stays as it was */ });
  }

  var QVAssist = {
    banner: function (slot, name, gen) {
      if (B && B.timer) clearTimeout(B.timer);
      style();
      B = { slot: slot, name: name, gen: gen, timer: null, seq: 0, open: false };
      run(B);
    },
    consoleLine: function (name, line) {
      var b = B;
      if (!b || b.name !== name || !alive(b)) return;
      line = String(line);
      if (line.indexOf(START) === 0) clear(b);
      if (!TRIGGER.test(line)) return;
      if (b.timer) clearTimeout(b.timer);
      b.timer = setTimeout(function () { b.timer = null; run(b); }, DELAY);
    }
  };

  root.QVAssist = QVAssist;
})(typeof window !== 'undefined' ? window : globalThis);
