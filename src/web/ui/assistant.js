/* Quarvane page: the AI assistant. The "AI 助手" entry in the title bar and the side panel with
   the session list, the conversation followed live through the session's event stream, the
   confirmation cards (also those of outside AI tools that QVMcp collects), and the message box;
   the diagnosis banner above a server's console, which works without any AI and offers
   "让 AI 分析" when the assistant may be used; and the assistant block of the AI settings.
   Text from models, servers and players only reaches the document as text nodes or through
   QVMarkdown, which escapes everything first. */
(function (root) {
  'use strict';

  var doc = root.document;

  function QV() { return root.QV || {}; }
  function el(tag, cls, text) {
    var e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }
  // One of the page's line icons (text only when the shell is missing).
  function icon(name, text) { return QV().icon ? QV().icon(name) : doc.createTextNode(text); }
  function kids(e) { for (var i = 1; i < arguments.length; i++) { var c = arguments[i]; if (c != null && c !== false) e.appendChild(typeof c === 'object' ? c : doc.createTextNode(String(c))); } return e; }
  function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); return e; }
  function button(text, cls, fn, title) {
    var b = el('button', 'btn ' + (cls || ''), text);
    b.type = 'button';
    if (title) { b.title = title; b.setAttribute('aria-label', title); }
    if (fn) b.addEventListener('click', fn);
    return b;
  }
  function enc(s) { return encodeURIComponent(s); }
  function toast(t, o) { return QV().toast ? QV().toast(t, o) : null; }
  function toastErr(t, e) { return QV().toastErr ? QV().toastErr(t, e) : null; }
  function token() { return (QV().S && QV().S.token) || ''; }
  function lsGet(k) { try { return root.localStorage.getItem(k); } catch (e) { return null; } }
  function lsSet(k, v) { try { if (v == null) root.localStorage.removeItem(k); else root.localStorage.setItem(k, v); } catch (e) { /* storage off */ } }
  function chars(s) { return Array.from(String(s || '')).length; }
  function num(n) { return Number(n || 0).toLocaleString('en-US'); }

  /* ---------- the console's diagnosis banner ---------- */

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
    if (!doc || doc.getElementById('qv-diag-css')) return;
    var s = doc.createElement('style');
    s.id = 'qv-diag-css';
    s.textContent = CSS;
    doc.head.appendChild(s);
  }

  function bannerAlive(b) { return b === B && (!QV().alive || QV().alive(b.gen)); }

  function dismissKey(name) { return 'qv_diag_x_' + name; }
  function dismissed(name) { try { return root.sessionStorage.getItem(dismissKey(name)); } catch (e) { return null; } }
  function dismiss(name, sig) { try { root.sessionStorage.setItem(dismissKey(name), sig); } catch (e) { /* private mode */ } }

  function signature(d) {
    return (d.findings || []).map(function (f) { return f.rule; }).join(',') + '|' + (d.exit || '') + '|' + (d.lines || 0);
  }

  function clearBanner(b) {
    clear(b.slot);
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

  function drawBanner(b, d) {
    var findings = d.findings || [];
    if (!findings.length && !d.crashed) { clearBanner(b); return; }
    var sig = signature(d);
    if (dismissed(b.name) === sig) { clearBanner(b); return; }
    var wasOpen = b.open;
    clearBanner(b);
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
    if (P.status && P.status.allowed) {
      var ask = button('让 AI 分析', 'small primary');
      ask.addEventListener('click', function () { analyze(b.name, ask); });
      head.appendChild(ask);
    }
    var x = el('button', 'qv-diag-x', '不再提示这一次的问题');
    x.type = 'button';
    x.addEventListener('click', function () { dismiss(b.name, sig); clearBanner(b); });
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

  function runBanner(b) {
    if (!QV().api || !bannerAlive(b)) return;
    var seq = ++b.seq;
    var known = P.status ? Promise.resolve(P.status) : readStatus();
    known.then(function () {
      if (!bannerAlive(b) || seq !== b.seq) return null;
      return QV().api('/api/instances/' + enc(b.name) + '/diag').then(function (d) {
        if (!bannerAlive(b) || seq !== b.seq || !d) return;
        drawBanner(b, d);
      }, function () { /* the banner stays as it was */ });
    });
  }

  /* ---------- the panel's state ---------- */

  var MIN_W = 320, MAX_W = 720, DEF_W = 440;
  var P = {
    status: null,      // the last GET /api/assistant, null when unreadable or not read yet
    statusRead: false,
    isOpen: false,
    view: 'list',      // "chat", "list" or "gate"
    sid: null,         // the current session
    v: null,           // its view, kept current from its events
    es: null, esSid: null,
    attachNext: false, // the next message takes the held analysis attachment along
    retry: '',
    els: {},           // item id -> {el, key, parts}
    cardState: {},     // proposal id -> {ack, consent, reason, reasonOpen}
    openDet: {},       // detail sections opened by the person, by key
    frame: 0,
    tick: null,
    ext: {},           // outside cards on show, by proposal id
    dom: null
  };

  function readStatus() {
    if (!QV().api) return Promise.resolve(null);
    return QV().api('/api/assistant').then(function (s) { P.status = s; P.statusRead = true; paintEntry(); return s; },
      function () { P.status = null; P.statusRead = true; paintEntry(); return null; });
  }

  function quotaOut(q) { return !!(q && q.limit > 0 && q.used >= q.limit); }

  /* ---------- the entry and the panel's frame ---------- */

  function host() { return !!(QV().isLocal && QV().isLocal()); }
  function routesKnown() { return !QV().hasRoute || QV().hasRoute('GET', '/api/assistant'); }

  function extList() {
    var M = root.QVMcp;
    if (!M || typeof M.pending !== 'function') return [];
    try { return M.pending() || []; } catch (e) { return []; }
  }

  function paintEntry() {
    var d = P.dom;
    if (!d) return;
    var s = P.status;
    var show = routesKnown() && !!s && (s.local || s.allowed);
    d.entry.hidden = !show;
    var n = extList().length;
    var waiting = !!(P.v && P.v.waiting);
    d.dot.hidden = P.isOpen || !(waiting || n > 0);
    d.entry.title = n > 0 ? 'AI 助手（外部 AI 有 ' + n + ' 个操作等你确认）' : 'AI 助手';
    d.entry.setAttribute('aria-pressed', P.isOpen ? 'true' : 'false');
  }

  function build() {
    if (P.dom || !doc) return;
    var bar = doc.getElementById('titlebar');
    var entry = el('button', 'tb-ai');
    entry.type = 'button';
    entry.id = 'tb-ai';
    entry.hidden = true;
    var dot = el('span', 'tb-ai-dot');
    dot.hidden = true;
    kids(entry, kids(el('span', 'tb-ai-ico'), icon('sparkle', '*')), el('span', null, 'AI 助手'), dot);
    entry.addEventListener('click', function () { if (P.isOpen) close(); else open(); });
    if (bar) bar.insertBefore(entry, bar.querySelector('.tb-btns'));

    var panel = el('aside', 'ai-panel');
    panel.id = 'ai-panel';
    panel.hidden = true;
    panel.setAttribute('aria-label', 'AI 助手');
    var grip = el('div', 'ai-grip');
    grip.tabIndex = 0;
    grip.setAttribute('role', 'separator');
    grip.setAttribute('aria-orientation', 'vertical');
    grip.setAttribute('aria-label', '调整 AI 助手面板的宽度');
    var hist = button('☰', 'ghost icon small', function () { showList(); }, '会话记录');
    var title = el('div', 'ai-title');
    var sub = el('div', 'ai-sub');
    var newBtn = button('新会话', 'small', function (ev) { ev.stopPropagation(); newMenu(newWrap); });
    var newWrap = kids(el('span', 'ai-new-wrap'), newBtn);
    var x = kids(button(null, 'ghost icon small', function () { close(); }, '关闭'), icon('err', '×'));
    var head = kids(el('div', 'ai-head'), hist, kids(el('div', 'ai-titles'), title, sub), newWrap, x);
    var ext = el('div', 'ai-ext');
    ext.hidden = true;
    var body = el('div', 'ai-body');
    var foot = el('div', 'ai-foot');
    kids(panel, grip, head, ext, body, foot);
    doc.body.appendChild(panel);
    P.dom = { entry: entry, dot: dot, panel: panel, grip: grip, title: title, sub: sub, newWrap: newWrap, hist: hist, ext: ext, body: body, foot: foot };
    resizer(grip);
    root.addEventListener('resize', layout);
    doc.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Escape' || !P.isOpen) return;
      if (doc.querySelector('#dialogs .layer, .menu, .ai-menu')) return;
      if (ev.target && ev.target.closest && ev.target.closest('.ai-reason')) return;
      close();
    });
    doc.addEventListener('click', function (ev) {
      if (!ev.target.closest || !ev.target.closest('.ai-new-wrap')) closeNewMenu();
    });
  }

  function width() {
    var w = parseInt(getComputedStyle(doc.documentElement).getPropertyValue('--ai-w'), 10);
    return w >= MIN_W && w <= MAX_W ? w : DEF_W;
  }
  function maxWidth() { return Math.max(MIN_W, Math.min(MAX_W, root.innerWidth - 48)); }
  function setWidth(w) {
    w = Math.round(Math.max(MIN_W, Math.min(maxWidth(), w)));
    doc.documentElement.style.setProperty('--ai-w', w + 'px');
    layout();
    return w;
  }
  function keepWidth() { lsSet('qv_ai_w', String(width())); }

  function resizer(grip) {
    var startX = 0, startW = 0, dragging = false;
    grip.addEventListener('pointerdown', function (ev) {
      if (ev.button !== 0) return;
      dragging = true; startX = ev.clientX; startW = width();
      grip.setPointerCapture(ev.pointerId);
      doc.documentElement.classList.add('ai-resizing');
      ev.preventDefault();
    });
    grip.addEventListener('pointermove', function (ev) { if (dragging) setWidth(startW + (startX - ev.clientX)); });
    function end() {
      if (!dragging) return;
      dragging = false;
      doc.documentElement.classList.remove('ai-resizing');
      keepWidth();
    }
    grip.addEventListener('pointerup', end);
    grip.addEventListener('pointercancel', end);
    grip.addEventListener('keydown', function (ev) {
      var step = ev.shiftKey ? 64 : 16;
      if (ev.key === 'ArrowLeft') { setWidth(width() + step); ev.preventDefault(); }
      else if (ev.key === 'ArrowRight') { setWidth(width() - step); ev.preventDefault(); }
    });
    grip.addEventListener('keyup', function (ev) { if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') keepWidth(); });
    grip.addEventListener('blur', keepWidth);
  }

  function narrow() {
    return root.matchMedia && root.matchMedia('(max-width: 640px), (max-height: 500px) and (pointer: coarse)').matches;
  }

  // The main area makes room when it keeps 720 pixels beside the sidebar and the panel.
  function layout() {
    var html = doc.documentElement;
    if (!P.isOpen || narrow()) { html.classList.remove('ai-dock'); return; }
    var w = width();
    if (w > maxWidth()) w = setWidth(w);
    var sb = doc.getElementById('sidebar');
    var sbw = sb ? sb.getBoundingClientRect().width : 0;
    html.classList.toggle('ai-dock', root.innerWidth >= 900 && root.innerWidth - sbw - w >= 720);
  }

  function open(sid) {
    build();
    P.isOpen = true;
    P.dom.panel.hidden = false;
    doc.documentElement.classList.add('ai-open');
    layout();
    paintEntry();
    paintExt();
    var chosen = P.chosen;
    return readStatus().then(function (s) {
      if (!P.isOpen) return;
      if (!s || !s.allowed) { showGate(); return; }
      // A list or a session picked while the status was being read stays on show.
      if (P.chosen !== chosen) return;
      var id = sid || P.sid || lsGet('qv_ai_sid');
      if (id) showSession(id); else showList();
    });
  }

  function close() {
    if (!P.dom) return;
    P.isOpen = false;
    P.dom.panel.hidden = true;
    doc.documentElement.classList.remove('ai-open', 'ai-dock');
    closeNewMenu();
    paintEntry();
  }

  function setHead(title, sub) {
    P.dom.title.textContent = title;
    P.dom.sub.textContent = sub || '';
  }

  /* ---------- gate ---------- */

  function showGate() {
    P.view = 'gate';
    var s = P.status, body = clear(P.dom.body);
    clear(P.dom.foot);
    setHead('AI 助手', '');
    P.dom.newWrap.hidden = true;
    P.dom.hist.hidden = true;
    var box = kids(el('div', 'ai-gate'));
    if (!s) kids(box, el('h3', null, '连不上 Quarvane'), el('p', 'muted', '刷新页面再试一次。'));
    else if (s.local && !s.enabled) {
      kids(box, el('h3', null, 'AI 还没配置'),
        el('p', 'muted', 'AI 助手是可选的：不用它，Quarvane 的其他功能都照常能用。想用的话，在「设置 → AI」里选一家服务商、填好 Key 和模型就行。'),
        button('去设置', 'primary', function () { close(); if (QV().go) QV().go('#/settings/ai'); }));
    } else if (!s.enabled) kids(box, el('h3', null, '主机还没配置 AI'), el('p', 'muted', '要在运行 Quarvane 的那台电脑上，先在「设置 → AI」里配置好。'));
    else kids(box, el('h3', null, '主机关闭了「局域网可用 AI 助手」'), el('p', 'muted', '要在运行 Quarvane 的那台电脑上打开它，局域网登录的设备才能用助手。'));
    body.appendChild(box);
  }

  /* ---------- session list ---------- */

  function when(iso) {
    var t = new Date(iso), now = new Date();
    if (isNaN(t)) return '';
    function two(n) { return (n < 10 ? '0' : '') + n; }
    var hm = two(t.getHours()) + ':' + two(t.getMinutes());
    if (t.toDateString() === now.toDateString()) return hm;
    return (t.getMonth() + 1) + '月' + t.getDate() + '日 ' + hm;
  }

  function showList() {
    build();
    P.chosen = (P.chosen || 0) + 1;
    P.view = 'list';
    P.dom.newWrap.hidden = false;
    P.dom.hist.hidden = true;
    setHead('会话记录', '本机最多保存最近 20 个会话');
    var body = clear(P.dom.body);
    var foot = clear(P.dom.foot);
    body.appendChild(el('div', 'muted small ai-pad', '加载中…'));
    QV().api('/api/assistant/sessions').then(function (list) {
      if (P.view !== 'list') return;
      clear(body);
      if (!list || !list.length) {
        body.appendChild(kids(el('div', 'ai-empty'), el('p', null, '还没有会话。'),
          el('p', 'muted small', '点右上角的「新会话」，问问服务器的状态、报错怎么修，或者让它帮你改配置。')));
        return;
      }
      var ul = el('div', 'ai-list');
      list.forEach(function (r) {
        var row = el('div', 'ai-row');
        row.dataset.id = r.id;
        var main = el('button', 'ai-row-main');
        main.type = 'button';
        var meta = [];
        if (r.inst) meta.push(r.inst);
        meta.push(when(r.updated));
        if (r.origin === 'lan') meta.push('局域网 · ' + (r.actor || ''));
        kids(main, kids(el('div', 'ai-row-title'), r.title, r.waiting ? el('span', 'ai-tag warn', '待确认') : r.busy ? el('span', 'ai-tag', '回复中') : null),
          el('div', 'muted small', meta.join(' · ')));
        main.addEventListener('click', function () { showSession(r.id); });
        var del = button('删除', 'ghost small danger-text', function () {
          QV().confirmDlg({ title: '删除这个会话？', text: '删掉之后找不回来。还没处理的确认卡片一起作废。', ok: '删除', danger: true }).then(function (ok) {
            if (!ok) return;
            QV().api('/api/assistant/sessions/' + enc(r.id), { method: 'DELETE' }).then(function () {
              if (P.sid === r.id) forget();
              row.remove();
              if (!ul.children.length) showList();
            }, function (e) { toastErr('删除失败', e); });
          });
        }, '删除会话「' + r.title + '」');
        kids(row, main, del);
        ul.appendChild(row);
      });
      body.appendChild(ul);
      foot.appendChild(kids(el('div', 'ai-list-foot'), button('清空全部', 'small danger-text', clearAll)));
    }, function (e) {
      if (P.view !== 'list') return;
      clear(body);
      body.appendChild(el('div', 'ai-pad ai-err', '无法读取会话记录：' + ((e && e.message) || '')));
    });
  }

  function clearAll() {
    var text = P.status && P.status.local
      ? '会删掉这台电脑上保存的全部会话，包括局域网设备开的会话。删掉之后找不回来，还没处理的确认卡片一起作废。'
      : '会删掉局域网设备开的全部会话。删掉之后找不回来，还没处理的确认卡片一起作废。';
    return QV().confirmDlg({ title: '清空全部会话？', text: text, ok: '清空', danger: true }).then(function (ok) {
      if (!ok) return;
      return QV().api('/api/assistant/sessions', { method: 'DELETE' }).then(function (r) {
        var n = (r && r.deleted) || 0;
        toast(n ? '已清空 ' + n + ' 个会话' : '没有要清空的会话');
        if (n) forget();
        if (P.isOpen && P.view === 'list') showList();
      }, function (e) { toastErr('清空失败', e); });
    });
  }

  /* ---------- new session ---------- */

  function closeNewMenu() { doc.querySelectorAll('.ai-menu').forEach(function (m) { m.remove(); }); }
  function currentServer() {
    var m = /^#\/inst\/([^/]+)/.exec(root.location.hash || '');
    if (!m) return '';
    try { return decodeURIComponent(m[1]); } catch (e) { return ''; }
  }

  function newMenu(wrap) {
    if (wrap.querySelector('.ai-menu')) { closeNewMenu(); return; }
    closeNewMenu();
    var menu = kids(el('div', 'ai-menu menu'), el('div', 'mh', '新会话关联哪台服务器'));
    menu.setAttribute('role', 'menu');
    wrap.appendChild(menu);
    function item(label, inst) {
      var b = el('button', 'mi', label);
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.addEventListener('click', function () { closeNewMenu(); create(inst); });
      menu.appendChild(b);
    }
    QV().api('/api/instances').then(function (list) {
      var cur = currentServer();
      var names = (list || []).map(function (i) { return i.name; });
      if (cur && names.indexOf(cur) >= 0) { item(cur + '（当前）', cur); names = names.filter(function (n) { return n !== cur; }); }
      names.forEach(function (n) { item(n, n); });
      item('不关联服务器', '');
    }, function () { item('不关联服务器', ''); });
  }

  function create(inst) {
    return QV().api('/api/assistant/sessions', { method: 'POST', body: { inst: inst } }).then(function (v) {
      showSession(v.id, v);
      return v;
    }, function (e) { toastErr('无法开始新会话', e); return null; });
  }

  /* ---------- the conversation ---------- */

  function forget() {
    if (P.es) { P.es.close(); P.es = null; P.esSid = null; }
    // another page may have moved on to a session of its own meanwhile
    if (P.sid && lsGet('qv_ai_sid') === P.sid) lsSet('qv_ai_sid', null);
    P.sid = null; P.v = null; P.els = {}; P.attachNext = false; P.retry = '';
    paintEntry();
  }

  function connect(id) {
    if (P.es && P.esSid === id) return;
    if (P.es) P.es.close();
    P.esSid = id;
    if (typeof root.EventSource !== 'function') { P.es = null; return; }
    var es = new root.EventSource('/api/assistant/sessions/' + enc(id) + '/events?token=' + enc(token()));
    P.es = es;
    es.onmessage = function (ev) {
      if (P.es !== es) return;
      var d = null;
      try { d = JSON.parse(ev.data); } catch (e) { return; }
      if (d) onEvent(d);
    };
    es.onerror = function () {
      if (P.es !== es || es.readyState !== 2) return;
      // The browser gave up: the session is gone or refused, or the program went away.
      QV().api('/api/assistant/sessions/' + enc(id)).then(function () {
        if (P.es !== es) return;
        P.es = null; P.esSid = null;
        setTimeout(function () { if (P.sid === id && !P.es) connect(id); }, 2000);
      }, function (e) {
        if (P.es !== es) return;
        if (e && (e.status === 404 || e.status === 403)) gone();
        else { P.es = null; P.esSid = null; setTimeout(function () { if (P.sid === id && !P.es) connect(id); }, 5000); }
      });
    };
  }

  function gone() {
    var wasShown = P.isOpen && P.view === 'chat';
    forget();
    if (wasShown) { toast('这个会话已经不在了'); showList(); }
  }

  function showSession(id, v) {
    build();
    P.chosen = (P.chosen || 0) + 1;
    if (P.sid !== id) { P.v = null; P.els = {}; P.attachNext = false; P.retry = ''; }
    P.sid = id;
    lsSet('qv_ai_sid', id);
    P.view = 'chat';
    P.dom.newWrap.hidden = false;
    P.dom.hist.hidden = false;
    if (v && !P.v) P.v = v;
    connect(id);
    var body = clear(P.dom.body);
    clear(P.dom.foot);
    P.els = {};
    var items = el('div', 'ai-items');
    P.dom.items = items;
    body.appendChild(items);
    if (!P.v) { setHead('加载中…', ''); items.appendChild(el('div', 'muted small ai-pad', '加载中…')); }
    buildFoot();
    paint();
  }

  function findItem(id) {
    var list = (P.v && P.v.items) || [];
    for (var i = 0; i < list.length; i++) if (list[i].id === id) return i;
    return -1;
  }

  function onEvent(d) {
    if (d.type === 'session') { P.v = d.session; P.retry = ''; if (P.view === 'chat' && P.dom.items && P.dom.items.querySelector('.ai-pad')) clear(P.dom.items); schedule(); paintEntry(); return; }
    if (!P.v) return;
    var items = P.v.items = P.v.items || [];
    var i;
    switch (d.type) {
      case 'item':
        i = findItem(d.item.id);
        if (i >= 0) items[i] = d.item; else items.push(d.item);
        break;
      case 'remove':
        i = findItem(d.id);
        if (i >= 0) items.splice(i, 1);
        break;
      case 'delta':
        i = findItem(d.id);
        if (i >= 0) items[i].text = (items[i].text || '') + d.text;
        break;
      case 'thinking':
        i = findItem(d.id);
        if (i >= 0) items[i].think = (items[i].think || '') + d.text;
        break;
      case 'tool_start':
        i = findItem(d.id);
        if (i >= 0) items[i].calling = d.name;
        break;
      case 'retry':
        P.retry = '服务商出错，正在重试（第 ' + d.attempt + ' 次）' + (d.hint ? '：' + d.hint : '');
        break;
      case 'state':
        ['busy', 'waiting', 'needReply', 'stale', 'long', 'attach', 'title', 'quota', 'unsaved'].forEach(function (k) { if (k in d) P.v[k] = d[k]; });
        if (!d.busy) P.retry = '';
        if (!d.attach) P.attachNext = false;
        paintEntry();
        break;
      default: return;
    }
    schedule();
  }

  // Streaming changes are drawn at most once per animation frame.
  function schedule() {
    if (P.frame) return;
    P.frame = (root.requestAnimationFrame || function (f) { return setTimeout(f, 16); })(function () { P.frame = 0; paint(); });
  }

  function atBottom(b) { return b.scrollHeight - b.scrollTop - b.clientHeight < 24; }

  function paint() {
    paintEntry();
    if (!P.isOpen || P.view !== 'chat' || !P.v || !P.dom.items) return;
    var v = P.v, body = P.dom.body, list = P.dom.items;
    var stick = atBottom(body);
    setHead(v.title || '会话', subtitle(v));
    var items = v.items || [];
    var seen = {};
    var lastIdx = items.length - 1;
    items.forEach(function (it, idx) {
      seen[it.id] = true;
      var live = idx === lastIdx && !!v.busy;
      var key = JSON.stringify(it) + (live ? '|live' : '');
      var rec = P.els[it.id];
      if (rec && rec.key === key) return;
      if (rec && it.kind === 'assistant' && rec.kind === 'assistant') { updateAssistant(rec, it, live); rec.key = key; return; }
      var fresh = it.kind === 'assistant' ? assistantItem(it, live) : it.kind === 'user' ? userItem(it) : noticeItem(it);
      fresh.key = key;
      if (rec) rec.el.replaceWith(fresh.el);
      P.els[it.id] = fresh;
    });
    Object.keys(P.els).forEach(function (id) { if (!seen[id]) { P.els[id].el.remove(); delete P.els[id]; } });
    var want = items.map(function (it) { return P.els[it.id].el; });
    var empty = list.querySelector('.ai-suggest');
    if (items.length && empty) empty.remove();
    for (var k = 0; k < want.length; k++) if (list.children[k] !== want[k]) list.insertBefore(want[k], list.children[k] || null);
    if (!items.length && !empty) list.appendChild(suggestions(v));
    paintFoot();
    armTick();
    if (stick) body.scrollTop = body.scrollHeight;
  }

  function subtitle(v) {
    var bits = [];
    if (v.inst) bits.push(v.inst);
    if (v.origin === 'lan') bits.push('局域网 · ' + (v.actor || ''));
    if (v.model) bits.push(v.model);
    return bits.join(' · ');
  }

  function suggestions(v) {
    var box = kids(el('div', 'ai-suggest'), el('p', 'muted', v.inst ? '可以这样问（关于「' + v.inst + '」）：' : '可以这样问：'));
    var list = v.inst
      ? ['服务器现在的状态怎么样？', '看看最近的日志里有没有报错', '朋友连不上服务器，帮我查查原因', '内存给多少合适？帮我看看现在的设置']
      : ['我有哪些服务器？它们现在怎么样？', '想和朋友一起玩模组服，应该怎么开始？', '开服需要装哪个版本的 Java？'];
    list.forEach(function (t) {
      box.appendChild(button(t, 'small ai-sug', function () { sendText(t, false); }));
    });
    return box;
  }

  /* items */

  function sentDialog(item, tool, isTool) {
    QV().api('/api/assistant/sessions/' + enc(P.sid) + '/sent?item=' + enc(item) + '&tool=' + enc(tool || '')).then(function (r) {
      var text = (r && r.text) || '';
      var body = kids(el('div'),
        el('p', 'muted small', '发给 AI 之前，路径里的用户名和程序所在的文件夹、局域网 IP、计算机名、Key 和令牌都换成了记号，玩家名保留。' +
          (isTool ? '太长的结果会被截短，结果前后加了标记，告诉 AI 这只是数据。' : '')),
        el('pre', 'ai-sent', text));
      QV().openDialog({ title: '实际发给 AI 的内容', wide: true, body: body, buttons: [{ label: '复制', value: 'copy' }, { label: '关闭', value: null, focus: true }] })
        .then(function (x) { if (x === 'copy') QV().copyText(text, '已复制'); });
    }, function (e) { toastErr('无法读取发给 AI 的内容', e); });
  }

  function userItem(it) {
    var box = el('div', 'ai-item ai-user');
    box.dataset.id = it.id;
    var bubble = el('div', 'ai-bubble', it.text || '');
    box.appendChild(bubble);
    var chips = el('div', 'ai-chips');
    if (it.attach) chips.appendChild(button('附上了 ' + num(it.attach) + ' 字的排错资料', 'ghost small ai-chip', function () { sentDialog(it.id, '', false); }));
    if (it.masked) chips.appendChild(button('隐私信息已替换', 'ghost small ai-chip', function () { sentDialog(it.id, '', false); }));
    if (chips.children.length) box.appendChild(chips);
    if (it.withdrawn) {
      var back = el('a', null, '放回输入框');
      back.href = '#';
      back.addEventListener('click', function (ev) {
        ev.preventDefault();
        var ta = P.dom.input;
        if (ta) { ta.value = it.text || ''; grow(ta); ta.focus(); }
      });
      box.appendChild(kids(el('div', 'ai-withdrawn muted small'), '没得到回复，这句已从对话里撤回 ', back));
    }
    if (it.unsaved) box.appendChild(el('div', 'ai-unsaved warn small', '未保存'));
    return { el: box, kind: 'user' };
  }

  function noticeItem(it) {
    var lv = it.level || 'info';
    var box = el('div', 'ai-item ai-notice ' + lv);
    box.dataset.id = it.id;
    kids(box, kids(el('span', 'ai-notice-ico'), lv === 'error' ? icon('err', '×') : lv === 'warn' ? '!' : 'i'), el('span', 'ai-notice-text', it.text || ''));
    if (it.detail) {
      var a = el('a', 'small', '复制原文');
      a.href = '#';
      a.addEventListener('click', function (ev) { ev.preventDefault(); QV().copyText(it.detail, '已复制原文'); });
      box.appendChild(a);
    }
    return { el: box, kind: 'notice' };
  }

  function details(key, summary, cls) {
    var d = el('details', cls || null);
    d.appendChild(el('summary', null, summary));
    if (P.openDet[key]) d.open = true;
    d.addEventListener('toggle', function () { if (d.open) P.openDet[key] = true; else delete P.openDet[key]; });
    return d;
  }

  function assistantItem(it, live) {
    var box = el('div', 'ai-item ai-asst');
    box.dataset.id = it.id;
    var think = details('think:' + it.id, '思考', 'ai-think');
    var thinkText = el('div', 'ai-think-text');
    think.appendChild(thinkText);
    var md = el('div', 'ai-md md');
    var tools = el('div', 'ai-tools');
    var liveLine = el('div', 'ai-live muted small');
    var partial = el('div', 'ai-partial muted small', '没说完就停了');
    var usage = el('div', 'ai-usage muted small');
    var unsaved = el('div', 'ai-unsaved warn small', '未保存');
    kids(box, think, md, tools, liveLine, partial, usage, unsaved);
    var rec = { el: box, kind: 'assistant', think: think, thinkText: thinkText, md: md, tools: tools, liveLine: liveLine, partial: partial, usage: usage, unsaved: unsaved, toolsKey: null };
    updateAssistant(rec, it, live);
    return rec;
  }

  function updateAssistant(rec, it, live) {
    var hasTools = !!(it.tools && it.tools.length);
    rec.think.hidden = !it.think;
    if (it.think) {
      rec.think.querySelector('summary').textContent = live && !it.text && !hasTools ? '思考中…' : '思考';
      if (rec.thinkText.textContent !== it.think) rec.thinkText.textContent = it.think;
    }
    drawMarkdown(rec.md, it.text || '');
    var tk = JSON.stringify(it.tools || []);
    if (tk !== rec.toolsKey) {
      rec.toolsKey = tk;
      clear(rec.tools);
      (it.tools || []).forEach(function (t) { rec.tools.appendChild(t.proposal ? card(t.proposal, { status: t.status, item: it.id, tool: t }) : toolLine(it, t)); });
    }
    var label = '';
    if (live) {
      var running = (it.tools || []).filter(function (t) { return t.status === 'running'; })[0];
      if (running) label = '正在调用 ' + (running.title || running.name) + '…';
      else if (it.calling && !hasTools) label = '正在调用 ' + it.calling + '…';
      else if (!it.text && !hasTools) label = '思考中…';
      else if (!hasTools) label = '正在回复…';
    }
    rec.liveLine.textContent = label;
    rec.liveLine.hidden = !label;
    rec.partial.hidden = !it.partial;
    rec.unsaved.hidden = !it.unsaved;
    var u = usageText(it);
    rec.usage.textContent = u;
    rec.usage.hidden = !u;
  }

  function money(a, cur) { return (cur === 'CNY' ? '¥' : '$') + (a > 0 && a < 0.01 ? a.toFixed(4) : a.toFixed(2)); }
  function usageText(it) {
    var u = it.usage;
    if (!u) return '';
    var prompt = (u.input || 0) + (u.cacheRead || 0) + (u.cacheWrite || 0);
    var s = '输入 ' + num(prompt) + (u.cacheRead ? '（缓存命中 ' + num(u.cacheRead) + '）' : '') + ' · 输出 ' + num(u.output) + ' token';
    if (it.cost) s += it.cost.source === 'local' ? ' · 本机模型不计费' : ' · 约 ' + money(it.cost.amount || 0, it.cost.currency);
    if (u.estimated) s += '（按字数估算）';
    return s;
  }

  // Only the blocks after the last unchanged one are redrawn, so a selection in a finished
  // paragraph survives the streaming of the next.
  function drawMarkdown(box, text) {
    var M = root.QVMarkdown;
    var parts = M && typeof M.parts === 'function' ? M.parts(text) : [{ sig: 't:' + text, text: text }];
    var i = 0, have = box.children;
    while (i < parts.length && i < have.length && have[i].dataset.sig === parts[i].sig) i++;
    while (have.length > i) box.removeChild(box.lastChild);
    for (; i < parts.length; i++) {
      var b = el('div', 'md-b');
      b.dataset.sig = parts[i].sig;
      if (parts[i].html != null) b.innerHTML = parts[i].html; // the renderer escaped everything first
      else b.textContent = parts[i].text;
      box.appendChild(b);
    }
  }

  var STATUS = { running: '执行中', done: '完成', error: '出错', skipped: '没有执行', pending: '等你确认', confirmed: '已确认，已执行',
    failed: '已确认，但执行失败', rejected: '已拒绝', expired: '已过期', invalid: '已作废', canceled: '没处理就发了新消息，已作废' };

  function argList(args) {
    var box = el('div', 'ai-args');
    var obj = args;
    if (typeof obj === 'string') { try { obj = JSON.parse(obj); } catch (e) { obj = { '': obj }; } }
    var keys = obj && typeof obj === 'object' ? Object.keys(obj) : [];
    if (!keys.length) { box.appendChild(el('div', 'muted small', '没有参数')); return box; }
    keys.forEach(function (k) {
      var val = obj[k];
      var s = typeof val === 'string' ? val : JSON.stringify(val);
      var n = chars(s);
      if (n > 600) s = Array.from(s).slice(0, 600).join('') + '…（共 ' + n + ' 字）';
      box.appendChild(kids(el('div', 'ai-arg'), el('span', 'ai-arg-k', k), el('span', 'ai-arg-v', s)));
    });
    return box;
  }

  function toolLine(it, t) {
    var d = details('tool:' + it.id + ':' + t.id, '', 'ai-tool ' + (t.status || ''));
    var sum = d.querySelector('summary');
    kids(sum, el('span', 'ai-tool-name', t.title || t.name), el('span', 'ai-tool-st', STATUS[t.status] || t.status || ''));
    d.appendChild(argList(t.args));
    if (t.error) d.appendChild(el('div', 'ai-tool-err', t.error));
    if (t.status === 'done') d.appendChild(button('看看交还给 AI 的内容', 'small', function () { sentDialog(it.id, t.id, true); }));
    return d;
  }

  /* ---------- confirmation cards ---------- */

  function countdown(iso) {
    var left = (new Date(iso) - new Date()) / 1000;
    if (isNaN(left)) return '';
    if (left > 400 || left < -30) return '5 分钟内有效';
    if (left <= 0) return '可能已过期';
    if (left < 60) return '还剩 ' + Math.ceil(left) + ' 秒';
    return Math.ceil(left / 60) + ' 分钟内有效';
  }

  function armTick() {
    var any = doc.querySelector('.ai-count');
    if (any && !P.tick) {
      P.tick = setInterval(function () {
        var all = doc.querySelectorAll('.ai-count');
        if (!all.length) { clearInterval(P.tick); P.tick = null; return; }
        all.forEach(function (c) { c.textContent = countdown(c.dataset.expires); });
      }, 1000);
    }
  }

  var OUTCOME = { done: '已确认，已执行', failed: '已确认，但执行失败', expired: '已过期', invalid: '已作废', rejected: '已拒绝', canceled: '没处理就发了新消息，已作废' };

  // A card for a proposal: p has id, title, level, args, plan, consent, expires and, once
  // settled, outcome, reason, by, error. o: {status, ext (an outside tool's), head}.
  function card(p, o) {
    o = o || {};
    var isOpen = o.ext || o.status === 'pending';
    var st = P.cardState[p.id] = P.cardState[p.id] || {};
    var box = el('div', 'ai-card' + (p.level === 'D' ? ' danger' : '') + (isOpen ? ' open' : ''));
    box.dataset.proposal = p.id;
    if (o.head) box.appendChild(o.head);
    var top = kids(el('div', 'ai-card-top'), el('span', 'ai-card-title', p.title || p.op || ''),
      el('span', 'ai-tag ' + (p.level === 'D' ? 'danger' : 'warn'), p.level === 'D' ? '危险操作' : '写操作'));
    if (isOpen && p.expires) {
      var cd = el('span', 'ai-count muted small', countdown(p.expires));
      cd.dataset.expires = p.expires;
      top.appendChild(cd);
    }
    box.appendChild(top);
    var plan = p.plan || {};
    if (plan.summary) box.appendChild(el('div', 'ai-card-sum', plan.summary));
    if (plan.changes && plan.changes.length) {
      var ch = el('div', 'ai-changes');
      plan.changes.forEach(function (c) {
        ch.appendChild(kids(el('div', 'ai-change'), el('span', 'ai-change-what', c.what), ' ',
          c.before !== undefined && c.before !== '' ? el('s', 'ai-change-before', c.before) : null, ' → ', el('span', 'ai-change-after', c.after)));
      });
      box.appendChild(ch);
    }
    if (plan.warning) box.appendChild(el('div', 'ai-card-warn', plan.warning));
    if (plan.diff) {
      var pre = el('pre', 'ai-diff');
      String(plan.diff).split('\n').forEach(function (l) {
        pre.appendChild(el('span', l.indexOf('@@') === 0 ? 'hunk' : l.indexOf('+ ') === 0 ? 'add' : l.indexOf('- ') === 0 ? 'del' : null, l + '\n'));
      });
      box.appendChild(pre);
    }
    var args = details('args:' + p.id, '具体参数', 'ai-card-args');
    args.appendChild(argList(p.args));
    box.appendChild(args);

    if (!isOpen) {
      var oc = p.outcome || o.status;
      var res = kids(el('div', 'ai-card-out'), el('strong', null, OUTCOME[oc] || STATUS[oc] || oc || ''));
      if (p.by) res.appendChild(el('span', 'muted small', ' 处理人：' + p.by));
      if (p.reason) res.appendChild(el('div', 'small', '理由：' + p.reason));
      if (p.error) res.appendChild(el('div', 'small ai-err', p.error));
      box.appendChild(res);
      return box;
    }

    var boxes = [];
    function tick(text, key, extra) {
      var cb = el('input');
      cb.type = 'checkbox';
      cb.checked = !!st[key];
      cb.addEventListener('change', function () { st[key] = cb.checked; sync(); });
      boxes.push(cb);
      return kids(el('label', 'ai-tick ai-tick-' + key), cb, el('span', null, text), extra || null);
    }
    if (p.consent) {
      var link = null;
      if (p.consent.url && /^https?:\/\//i.test(p.consent.url)) {
        link = el('a', null, '条款原文');
        link.href = p.consent.url;
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
      }
      box.appendChild(tick(p.consent.text || '', 'consent', link ? kids(el('span'), ' ', link) : null));
    }
    if (p.level === 'D') box.appendChild(tick('我看过上面的改动，确认执行这个危险操作', 'ack'));
    var ok = button(p.level === 'D' ? '确认执行' : '确认', p.level === 'D' ? 'danger small ai-ok' : 'primary small ai-ok');
    var no = button('拒绝…', 'small ai-no');
    var acts = kids(el('div', 'ai-card-acts'), ok, no);
    var reasonBox = el('div', 'ai-reason');
    var reason = el('input');
    reason.type = 'text';
    reason.maxLength = 300;
    reason.placeholder = '理由（可以不填，会告诉 AI），回车拒绝';
    reason.setAttribute('aria-label', '拒绝的理由');
    reason.value = st.reason || '';
    reason.addEventListener('input', function () { st.reason = reason.value; });
    var noGo = button('拒绝', 'small danger-text');
    kids(reasonBox, reason, noGo);
    reasonBox.hidden = !st.reasonOpen;
    box.appendChild(acts);
    box.appendChild(reasonBox);
    function sync() { ok.disabled = boxes.some(function (b) { return !b.checked; }); }
    function busy(on) { ok.disabled = on; no.disabled = on; noGo.disabled = on; reason.disabled = on; if (!on) sync(); }
    sync();
    no.addEventListener('click', function () {
      st.reasonOpen = !st.reasonOpen;
      reasonBox.hidden = !st.reasonOpen;
      if (st.reasonOpen) reason.focus();
    });
    reason.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.isComposing) { ev.preventDefault(); reject(); }
      else if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); st.reasonOpen = false; reasonBox.hidden = true; no.focus(); }
    });
    noGo.addEventListener('click', reject);
    ok.addEventListener('click', function () {
      busy(true);
      QV().api('/api/ops/proposals/' + enc(p.id) + '/confirm', { method: 'POST', body: { ack: !!st.ack, consent: !!st.consent } }).then(function () {
        if (o.ext) decidedExt(p.id, '已确认');
      }, function (e) { busy(false); toastErr('确认没有成功', e); });
    });
    function reject() {
      busy(true);
      QV().api('/api/ops/proposals/' + enc(p.id) + '/reject', { method: 'POST', body: { reason: (reason.value || '').trim() } }).then(function () {
        if (o.ext) decidedExt(p.id, '已拒绝');
      }, function (e) { busy(false); toastErr('拒绝没有成功', e); });
    }
    return box;
  }

  /* ---------- outside AI tools' cards ---------- */

  function decidedExt(id, what) {
    var M = root.QVMcp;
    if (M && typeof M.drop === 'function') { try { M.drop(id); } catch (e) { /* the MCP page failed alone */ } }
    delete P.cardState[id];
    toast(what + '。外部 AI 查提案状态时会看到结果');
    paintExt();
  }

  // Cards are added and removed one by one, so ticks and typed reasons on the others stay.
  function paintExt() {
    var d = P.dom;
    if (!d) return;
    var list = extList();
    d.ext.hidden = !list.length;
    if (!d.extHead) {
      d.extCount = el('span', 'ai-tag warn');
      d.extHead = kids(el('div', 'ai-ext-head'), el('strong', null, '外部 AI 的请求'), ' ', d.extCount, el('div', 'muted small', '这台电脑上经 MCP 连进来的 AI 工具'));
      d.extCards = el('div', 'ai-ext-cards');
      kids(d.ext, d.extHead, d.extCards);
    }
    d.extCount.textContent = String(list.length);
    var want = {};
    list.forEach(function (p) { want[p.id] = true; });
    Object.keys(P.ext).forEach(function (id) { if (!want[id]) { P.ext[id].remove(); delete P.ext[id]; } });
    list.forEach(function (p) {
      if (P.ext[p.id]) return;
      var head = kids(el('div', 'ai-card-from muted small'), p.actor || 'MCP 客户端', ' · ', when(p.created));
      var c = card(p, { ext: true, head: head });
      P.ext[p.id] = c;
      d.extCards.appendChild(c);
    });
    paintEntry();
    armTick();
  }

  /* ---------- the footer ---------- */

  function grow(ta) { ta.style.height = 'auto'; ta.style.height = Math.min(160, ta.scrollHeight) + 'px'; }

  function buildFoot() {
    var foot = clear(P.dom.foot);
    var state = el('div', 'ai-state');
    var attach = el('div', 'ai-attach');
    var ta = el('textarea', 'ai-input');
    ta.rows = 1;
    ta.placeholder = '问问 AI 助手…（Enter 发送，Shift+Enter 换行）';
    ta.setAttribute('aria-label', '给 AI 助手的消息');
    ta.addEventListener('input', function () { grow(ta); });
    ta.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing && ev.keyCode !== 229) { ev.preventDefault(); if (!send.disabled && !(P.v && P.v.busy)) submit(); }
    });
    var send = button('发送', 'primary ai-send', function () { if (P.v && P.v.busy) stop(); else submit(); });
    var meta = el('div', 'ai-meta muted small');
    kids(foot, state, attach, kids(el('div', 'ai-compose'), ta, send), meta);
    P.dom.input = ta;
    P.dom.send = send;
    P.dom.state = state;
    P.dom.attach = attach;
    P.dom.meta = meta;
    P.dom.footKey = '';
  }

  function paintFoot() {
    var v = P.v, d = P.dom;
    if (!v || !d.state) return;
    var key = JSON.stringify([v.busy, v.waiting, v.needReply, v.stale, v.long, v.attach, v.quota, v.unsaved, P.retry, P.attachNext]);
    if (key === d.footKey) return;
    d.footKey = key;
    var out = quotaOut(v.quota);
    clear(d.state);
    if (P.retry) d.state.appendChild(el('div', 'ai-line warn', P.retry));
    else if (v.stale) d.state.appendChild(kids(el('div', 'ai-line warn'), v.stale, ' ', button('开新会话', 'small', function (ev) { ev.stopPropagation(); newMenu(P.dom.newWrap); })));
    else if (out) d.state.appendChild(el('div', 'ai-line warn', '今天的额度已用完，明天 0 点恢复；可在「设置 → AI」里调高。'));
    else if (v.waiting && !v.busy) d.state.appendChild(el('div', 'ai-line', '上面有确认卡片等你处理。直接发新消息的话，没处理的卡片会作废。'));
    else if (v.needReply && !v.busy) d.state.appendChild(kids(el('div', 'ai-line'), '上一次的回复没完成 ', button('继续回复', 'small', cont)));
    if (v.unsaved) d.state.appendChild(el('div', 'ai-line warn ai-unsaved-why', v.unsaved));
    if (v.long && !v.stale) d.state.appendChild(el('div', 'ai-line muted', '会话已经很长：每次发送都会多用 token、费用更高。可以开一个新会话。'));
    clear(d.attach);
    d.attach.hidden = !(P.attachNext && v.attach > 0);
    if (!d.attach.hidden) {
      kids(d.attach, el('span', null, '发送时附上排错资料（约 ' + num(v.attach) + ' 字）'),
        button('不附上', 'ghost small', function () { P.attachNext = false; d.footKey = ''; paintFoot(); }));
    }
    var locked = !!v.stale || out;
    d.input.disabled = locked;
    d.send.textContent = v.busy ? '停止' : '发送';
    d.send.className = 'btn ai-send ' + (v.busy ? 'danger' : v.waiting ? '' : 'primary');
    d.send.disabled = !v.busy && locked;
    var q = v.quota || { used: 0, limit: 0 };
    clear(d.meta);
    var used = el('span', q.limit > 0 && q.used >= q.limit * 0.8 ? 'ai-hot' : null,
      q.limit > 0 ? '今天已用 ' + num(q.used) + ' / ' + num(q.limit) + ' token' : '今天已用 ' + num(q.used) + ' token（不限额度）');
    kids(d.meta, used, el('span', null, ' · 改东西前都会先问你'));
  }

  function submit() {
    var ta = P.dom.input;
    sendText(ta.value, P.attachNext && P.v && P.v.attach > 0);
  }

  function sendText(text, attach) {
    var id = P.sid;
    if (!id) return Promise.resolve(false);
    if (!String(text || '').trim() && !attach) return Promise.resolve(false);
    return QV().api('/api/assistant/sessions/' + enc(id) + '/messages', { method: 'POST', body: { text: text, attach: !!attach } }).then(function () {
      if (P.sid === id && P.dom.input) { P.dom.input.value = ''; grow(P.dom.input); }
      P.attachNext = false;
      if (P.dom) P.dom.footKey = '';
      schedule();
      return true;
    }, function (e) { toastErr('发送失败', e); return false; });
  }

  function stop() {
    if (!P.sid) return;
    QV().api('/api/assistant/sessions/' + enc(P.sid) + '/stop', { method: 'POST' }).then(null, function (e) { toastErr('没能停下', e); });
  }

  function cont() {
    if (!P.sid) return;
    QV().api('/api/assistant/sessions/' + enc(P.sid) + '/continue', { method: 'POST' }).then(null, function (e) { toastErr('没能继续回复', e); });
  }

  /* ---------- "让 AI 分析" ---------- */

  function analyze(name, btn) {
    return readStatus().then(function (s) {
      if (!s || !s.allowed) { toast(s && !s.enabled ? 'AI 还没配置' : '现在不能用 AI 助手', { err: true }); return; }
      if (btn) btn.disabled = true;
      function done() { if (btn) btn.disabled = false; }
      return QV().api('/api/assistant/sessions', { method: 'POST', body: { inst: name } }).then(function (v) {
        var id = v.id;
        function drop() { return QV().api('/api/assistant/sessions/' + enc(id), { method: 'DELETE' }).then(null, function () { /* pruned later */ }); }
        return QV().api('/api/assistant/sessions/' + enc(id) + '/context', { method: 'POST' }).then(function (pv) {
          return preview(pv, s).then(function (q) {
            if (q === null) return drop();
            return open(id).then(function () {
              P.attachNext = true;
              if (P.dom) P.dom.footKey = '';
              return sendText(q, true);
            });
          });
        }, function (e) { toastErr('无法收集排错资料', e); return drop(); });
      }, function (e) { toastErr('无法开始新会话', e); }).then(done, done);
    });
  }

  // Resolves with the question to send, or null when cancelled.
  function preview(pv, s) {
    var who = s.preset || s.model ? [s.preset, s.model].filter(Boolean).join(' · ') : 'AI 服务商';
    var q = el('textarea', 'ai-preview-q');
    q.maxLength = 20000;
    q.rows = 3;
    q.value = pv.lead || '';
    q.setAttribute('aria-label', '要问 AI 的问题');
    var att = String(pv.text || '');
    var lead = String(pv.lead || '');
    if (att.indexOf(lead) === 0) att = att.slice(lead.length).replace(/^\n\n/, '');
    var det = kids(el('details', 'ai-preview-att'), el('summary', null, '要附上的排错资料'), el('pre', 'ai-sent', att));
    var body = kids(el('div', 'ai-preview'),
      el('p', null, '将发送约 ' + num(pv.chars) + ' 字（约 ' + num(pv.tokens) + ' token）给 ' + who + '，算在今天的额度里。'),
      el('p', 'muted small', '路径里的用户名、局域网 IP、Key 和令牌已经换成了记号；玩家名保留。'),
      kids(el('label', 'ai-preview-label'), el('div', 'small', '你的问题')), q, det);
    return QV().openDialog({ title: '发给 AI 之前，先看一眼', wide: true, body: body, keepOnMask: true,
      buttons: [{ label: '取消', value: null }, { label: '发送', cls: 'primary', value: 'send', focus: true }] })
      .then(function (x) { return x === 'send' ? q.value : null; });
  }

  /* ---------- the block of the AI settings ---------- */

  function settingsBlock(v) {
    var h = QV().h;
    var local = host();
    var box = h('div', { class: 'panel ai-settings' }, h('h3', { style: { marginTop: 0 } }, 'AI 助手'));
    var lan = h('input', { type: 'checkbox', class: 'switch', checked: (v && v.lanAssistant) !== false, disabled: !local, 'aria-label': '局域网可用 AI 助手' });
    lan.addEventListener('change', function () {
      var on = lan.checked;
      QV().api('/api/ai/assistant', { method: 'PUT', body: { lan: on } }).then(function () {
        toast(on ? '局域网登录的设备可以用 AI 助手了' : '已关闭：局域网登录的设备不能用 AI 助手');
        refresh();
      }, function (e) { lan.checked = !on; toastErr(on ? '无法开启「局域网可用 AI 助手」' : '无法关闭「局域网可用 AI 助手」', e); refresh(); });
    });
    var wipe = button('清空', 'small danger-text', function () { clearAll(); });
    wipe.disabled = !local;
    function row(title, text, control) {
      return h('div', { class: 'ai-set-row' }, h('div', { class: 'ai-set-text' }, h('div', { class: 'ai-set-title' }, title), h('div', { class: 'muted small' }, text)), control);
    }
    box.appendChild(row('局域网可用 AI 助手', '打开后，局域网登录的设备（比如手机）也能用 AI 助手，和这台电脑共用每天的额度，并且能处理自己会话里的确认卡片。关掉的话，局域网界面里没有助手的入口。', lan));
    box.appendChild(row('会话记录', '本机保存最近 20 个会话。删掉之后找不回来。', wipe));
    if (!local) box.appendChild(h('p', { class: 'muted small' }, '这两项只能在运行 Quarvane 的那台电脑上改。局域网设备开的会话可以在助手面板的「会话记录」里删。'));
    return box;
  }

  /* ---------- entry points ---------- */

  function refresh() {
    return readStatus().then(function (s) {
      if (!P.isOpen) return s;
      if (!s || !s.allowed) showGate();
      else if (P.view === 'gate') { if (P.sid) showSession(P.sid); else showList(); }
      return s;
    });
  }

  function init() {
    if (!doc) return;
    build();
    readStatus().then(function (s) {
      // The remembered session is followed in the background, so a card that waits there
      // lights the entry even while the panel is closed.
      var id = lsGet('qv_ai_sid');
      if (s && s.allowed && id && !P.es) { P.sid = id; connect(id); }
    });
  }

  root.QVAssist = {
    init: init,
    refresh: refresh,
    open: function (sid) { return open(sid); },
    close: close,
    analyze: analyze,
    markdown: function (text) { var M = root.QVMarkdown; return M ? M.render(text) : ''; },
    ext: paintExt,
    settings: function (slot, view) {
      clear(slot);
      slot.appendChild(settingsBlock(view));
      return slot;
    },
    banner: function (slot, name, gen) {
      if (B && B.timer) clearTimeout(B.timer);
      style();
      B = { slot: slot, name: name, gen: gen, timer: null, seq: 0, open: false };
      runBanner(B);
    },
    consoleLine: function (name, line) {
      var b = B;
      if (!b || b.name !== name || !bannerAlive(b)) return;
      line = String(line);
      if (line.indexOf(START) === 0) clearBanner(b);
      if (!TRIGGER.test(line)) return;
      if (b.timer) clearTimeout(b.timer);
      b.timer = setTimeout(function () { b.timer = null; runBanner(b); }, DELAY);
    }
  };
})(typeof window !== 'undefined' ? window : globalThis);
