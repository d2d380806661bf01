/* Quarvane page: the mod cart ("待装清单"). One panel, drawn on a server's add-ons tab (with
   installation), in the creation wizard (the draft cart) and in the toolbox (its own cart). It
   browses Modrinth through the program's routes only, keeps a cart of projects and uploaded jars,
   checks dependencies ("前置") and starts the installation task. Everything that comes from
   Modrinth or from a jar reaches the document as text; icons only from https addresses. */
(function (root) {
  'use strict';

  var PLUGIN_CORES = ['paper', 'purpur', 'leaves', 'folia', 'velocity', 'waterfall'];
  var MAX_UPLOAD = 268435456;
  var CATS = {
    '模组': [['optimization', '优化'], ['utility', '实用'], ['management', '管理'], ['worldgen', '世界生成'], ['adventure', '冒险'],
      ['technology', '科技'], ['magic', '魔法'], ['mobs', '生物'], ['equipment', '装备'], ['storage', '存储'], ['library', '支持库']],
    '插件': [['management', '管理'], ['utility', '实用'], ['optimization', '优化'], ['economy', '经济'], ['social', '聊天社交'],
      ['minigame', '小游戏'], ['game-mechanics', '游戏机制'], ['worldgen', '世界生成'], ['library', '支持库']]
  };

  var CSS = '.qv-mc{display:grid;grid-template-columns:1fr;gap:14px;margin-top:14px}' +
    '@container (min-width:1180px){.qv-mc{grid-template-columns:1fr 360px}.qv-mc-cart{position:sticky;top:10px;align-self:start}}' +
    '.qv-mc-wrap{container-type:inline-size}' +
    '.qv-mc-col{border:1px solid var(--line);border-radius:10px;padding:12px;background:var(--panel);min-width:0}' +
    '.qv-mc-cart.drag{outline:2px dashed var(--accent,#4a8)}' +
    '.qv-mc-search{display:flex;gap:8px}.qv-mc-search input{flex:1;min-width:0}' +
    '.qv-mc-chips{display:flex;flex-wrap:wrap;gap:6px;margin:10px 0}' +
    '.qv-mc-chip{border:1px solid var(--line);border-radius:999px;padding:2px 10px;background:none;color:inherit;cursor:pointer;font-size:12px}' +
    '.qv-mc-chip.sel{border-color:var(--accent,#4a8);color:var(--accent,#4a8)}' +
    '.qv-mc-row{display:flex;gap:10px;align-items:flex-start;padding:8px 0;border-top:1px solid var(--line)}' +
    '.qv-mc-row:first-child{border-top:0}.qv-mc-row .grow{flex:1;min-width:0}' +
    '.qv-mc-icon{width:34px;height:34px;border-radius:6px;flex:none;object-fit:cover}' +
    '.qv-mc-title{font-weight:600;word-break:break-word}.qv-mc-desc{font-size:12px;color:var(--fg2);word-break:break-word}' +
    '.qv-mc-meta{font-size:11px;color:var(--fg2)}.qv-mc-note{font-size:12px;color:var(--warn)}' +
    '.qv-mc-sec{margin-top:12px;padding-top:10px;border-top:1px solid var(--line)}' +
    '.qv-mc-sec h4{margin:6px 0;font-size:13px}.qv-mc-tag{font-size:11px;border:1px solid var(--warn);color:var(--warn);border-radius:999px;padding:0 6px;margin-left:6px}' +
    '.qv-mc-warn{border:1px solid var(--warn);border-radius:8px;padding:8px 10px;margin:8px 0}';

  function style() {
    if (!root.document || root.document.getElementById('qv-mc-css')) return;
    var s = root.document.createElement('style');
    s.id = 'qv-mc-css';
    s.textContent = CSS;
    root.document.head.appendChild(s);
  }
  function QV() { return root.QV || {}; }
  function h() { return QV().h.apply(null, arguments); }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
  function add(el, kids) {
    (Array.isArray(kids) ? kids : [kids]).forEach(function (k) { if (k != null) el.appendChild(typeof k === 'string' ? root.document.createTextNode(k) : k); });
    return el;
  }
  function btn(text, fn, cls, attrs) {
    return h('button', Object.assign({ type: 'button', class: 'btn small ' + (cls || ''), onclick: fn }, attrs || {}), text);
  }
  function errSummary(c, e) { return QV().errSummary ? QV().errSummary(c, e) : c + '：' + ((e && e.message) || ''); }
  function errBox(concl, e, hint, retry) {
    return h('div', { class: 'errbox' }, h('div', { class: 'concl' }, errSummary(concl, e)),
      hint ? h('div', { class: 'muted small' }, hint) : null, retry ? btn('重试', retry) : null);
  }
  function enc(s) { return encodeURIComponent(s); }
  function fmtDownloads(n) {
    n = Number(n) || 0;
    if (n >= 1000000) return (n / 1000000).toFixed(1) + 'M';
    return Math.round(n / 1000) + 'k';
  }
  function fmtSize(n) {
    n = Number(n) || 0;
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
    return n + ' B';
  }
  function icon(url) {
    if (typeof url !== 'string' || !/^https:\/\//i.test(url)) return h('span', { class: 'qv-mc-icon' });
    var img = h('img', { class: 'qv-mc-icon', alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    img.addEventListener('error', function () { img.remove(); });
    img.src = url;
    return img;
  }

  function nounOf(core) { return PLUGIN_CORES.indexOf(core) >= 0 ? '插件' : '模组'; }
  function tabLabel(core) { return core === 'mohist' || core === 'banner' ? '插件和模组' : nounOf(core); }
  function applies(inst) {
    if (!inst || !inst.core || inst.core === 'vanilla') return false;
    var q = QV();
    return !q.hasRoute || q.hasRoute('GET', '/api/modcart');
  }

  var seen = { projectIds: [], sha1s: [] };
  function draftSeen() { return { projectIds: seen.projectIds.slice(), sha1s: seen.sha1s.slice() }; }

  // One drawn panel. o: {mode: 'server'|'wizard'|'toolbox', inst, core, mc, gen, installedOf, onBusy}
  function Panel(container, o) {
    style();
    var P = {
      items: [], local: [], plan: null, installing: false, uploading: false, loadErr: null,
      browse: { q: '', cat: '', hits: [], next: 0, more: false, loading: false, err: null },
      seq: { cart: 0, deps: 0, search: 0 }
    };
    var noun = nounOf(o.core);
    function live() { return container.isConnected !== false && (o.gen == null || !QV().alive || QV().alive(o.gen)); }
    function target() {
      var t = {};
      if (o.mode === 'server' && o.inst) t.inst = o.inst.name;
      if (o.mode === 'toolbox') t.cart = 'toolbox';
      if (o.core) t.core = o.core;
      if (o.mc) t.mc = o.mc;
      return t;
    }
    function query(extra) {
      var t = Object.assign(target(), extra || {}), parts = [];
      Object.keys(t).forEach(function (k) { if (t[k] !== '' && t[k] != null) parts.push(enc(k) + '=' + enc(t[k])); });
      return parts.join('&');
    }

    var wrap = h('div', { class: 'qv-mc-wrap' });
    var grid = h('div', { class: 'qv-mc' });
    var browseCol = h('div', { class: 'qv-mc-col qv-mc-browse' });
    var cartCol = h('div', { class: 'qv-mc-col qv-mc-cart' });
    add(wrap, grid);
    add(grid, [browseCol, cartCol]);
    clear(container);
    add(container, wrap);

    /* ---- browse column ---- */
    var qInput = h('input', { type: 'search', maxlength: 100, placeholder: '搜索 Modrinth 上的' + noun + '（英文名效果更好）' });
    var chipsEl = h('div', { class: 'qv-mc-chips' });
    var headEl = h('div', { class: 'qv-mc-head small muted' });
    var hitsEl = h('div', { class: 'qv-mc-hits' });
    var moreEl = h('div', { class: 'qv-mc-more' });
    qInput.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); search(qInput.value.trim(), P.browse.cat); } });
    add(browseCol, [h('div', { class: 'qv-mc-search' }, qInput, btn('搜索', function () { search(qInput.value.trim(), P.browse.cat); }, 'primary')),
      chipsEl, headEl, hitsEl, moreEl]);
    function catLabel(slug) {
      var c = (CATS[noun] || []).filter(function (x) { return x[0] === slug; })[0];
      return c ? c[1] : slug;
    }
    function drawChips() {
      clear(chipsEl);
      [['', '全部']].concat(CATS[noun]).forEach(function (c) {
        add(chipsEl, h('button', { type: 'button', class: 'qv-mc-chip' + (P.browse.cat === c[0] ? ' sel' : ''), onclick: function () { search(qInput.value.trim(), c[0]); } }, c[1]));
      });
    }
    function installedSet() {
      var s = { byProject: {}, modIds: [] };
      try { if (o.installedOf) s = Object.assign(s, o.installedOf() || {}); } catch (e) { /* marks only */ }
      return s;
    }
    function inCart(pid) { return P.items.some(function (i) { return i.projectId === pid; }); }
    function hitButton(hit) {
      if (inCart(hit.project_id)) return btn('已在清单', null, '', { disabled: true });
      var inst = installedSet();
      if (inst.byProject[hit.project_id] || (hit.slug && (inst.modIds || []).indexOf(String(hit.slug).toLowerCase()) >= 0)) {
        return btn('已安装', null, '', { disabled: true });
      }
      var b = btn('加入清单', function () { addIds([hit.project_id], b, hit.title); }, 'primary');
      return b;
    }
    function drawHits() {
      clear(headEl); clear(hitsEl); clear(moreEl);
      var B = P.browse;
      add(headEl, B.q ? '“' + B.q + '” 的搜索结果' + (B.cat ? ' · ' + catLabel(B.cat) : '')
        : B.cat ? catLabel(B.cat) + '类' + noun + ' · 按下载量' : '热门' + noun + ' · 按下载量');
      if (B.err && !B.hits.length) {
        add(hitsEl, errBox(noun + '列表没有加载出来', B.err, '上传本地文件不受影响，可以先从电脑添加。', function () { search(B.q, B.cat); }));
        return;
      }
      if (B.loading && !B.hits.length) { add(hitsEl, h('div', { class: 'muted' }, '正在搜索…')); return; }
      B.hits.forEach(function (hit) {
        add(hitsEl, h('div', { class: 'qv-mc-row qv-mc-hit', 'data-id': hit.project_id }, icon(hit.icon_url),
          h('div', { class: 'grow' }, h('div', { class: 'qv-mc-title' }, hit.title || hit.slug || hit.project_id),
            h('div', { class: 'qv-mc-desc' }, hit.description || ''),
            h('div', { class: 'qv-mc-meta' }, [hit.license, '下载 ' + fmtDownloads(hit.downloads)].filter(Boolean).join(' · '))),
          hitButton(hit)));
      });
      if (!B.hits.length && !B.loading) {
        add(hitsEl, h('div', { class: 'muted' }, B.q || B.cat ? '没有找到合适的' + noun + '，换个词或类别试试。' : 'Modrinth 上没有能装到这个核心和版本的' + noun + '。'));
        return;
      }
      if (B.err) add(moreEl, errBox('没能加载更多', B.err, null, function () { more(); }));
      if (B.more) add(moreEl, btn(B.loading ? '加载中…' : '加载更多', more, '', { disabled: B.loading }));
      else if (B.hits.length >= 100) add(moreEl, h('div', { class: 'muted small' }, '只列出最热门的 ' + B.hits.length + ' 个。想找别的，用上面的搜索或类别。'));
      else add(moreEl, h('div', { class: 'muted small' }, '已显示全部 ' + B.hits.length + ' 个。'));
    }
    function search(q, cat) {
      var B = P.browse;
      B.q = q || ''; B.cat = cat || ''; B.hits = []; B.next = 0; B.more = false; B.err = null; B.loading = true;
      drawChips(); drawHits();
      page(0, true);
    }
    function more() { P.browse.loading = true; P.browse.err = null; drawHits(); page(P.browse.next, false); }
    function page(offset, first) {
      var n = ++P.seq.search, B = P.browse;
      var extra = { category: B.cat };
      if (B.q) extra.q = B.q;
      if (offset) extra.offset = offset;
      QV().api('/api/modcart/search?' + query(extra)).then(function (r) {
        if (n !== P.seq.search || !live()) return;
        B.loading = false;
        (r.hits || []).forEach(function (x) { if (!B.hits.some(function (y) { return y.project_id === x.project_id; })) B.hits.push(x); });
        B.next = (r.offset || 0) + 20;
        B.more = !!r.more;
        drawHits();
      }, function (e) {
        if (n !== P.seq.search || !live()) return;
        B.loading = false; B.err = e;
        if (first) B.hits = [];
        drawHits();
      });
    }

    /* ---- cart column ---- */
    var cartHead = h('h3', { style: { marginTop: 0 } });
    var listEl = h('div', { class: 'qv-mc-list' });
    var picker = h('input', { type: 'file', multiple: true, accept: '.jar', hidden: true });
    var upState = h('div', { class: 'qv-mc-up small muted' });
    var upFails = h('div', { class: 'qv-mc-fails' });
    var installBtn = o.mode === 'server' ? btn('全部安装', install, 'primary') : null;
    var clearBtn = btn('清空', clearCart);
    var depsBtn = btn('检查前置', checkDeps);
    var depsEl = h('div', { class: 'qv-mc-deps' });
    var warnEl = h('div');
    add(cartCol, [warnEl, cartHead, listEl,
      h('div', { class: 'row', style: { marginTop: '8px' } }, btn('从电脑添加…', function () { picker.click(); }), picker),
      h('div', { class: 'muted small' }, '也可以把 .jar 文件直接拖到这里。'), upState, upFails,
      h('div', { class: 'row', style: { marginTop: '8px' } }, installBtn, clearBtn),
      h('div', { class: 'qv-mc-sec' }, h('div', { class: 'row' }, h('b', { class: 'grow' }, '前置'), depsBtn), depsEl)]);
    picker.addEventListener('change', function () { var f = Array.prototype.slice.call(picker.files || []); picker.value = ''; uploadAll(f); });
    wrap.addEventListener('dragover', function (ev) { ev.preventDefault(); cartCol.classList.add('drag'); });
    wrap.addEventListener('dragleave', function (ev) { if (!wrap.contains(ev.relatedTarget)) cartCol.classList.remove('drag'); });
    wrap.addEventListener('drop', function (ev) {
      ev.preventDefault(); cartCol.classList.remove('drag');
      uploadAll(Array.prototype.slice.call((ev.dataTransfer && ev.dataTransfer.files) || []));
    });

    function localCheck(sha1) {
      if (!P.plan || !P.plan.local) return null;
      return P.plan.local.filter(function (c) { return c.sha1 === sha1; })[0] || null;
    }
    function kindText(it) { return noun === '插件' || it.kind === 'plugin' ? '插件' : '模组'; }
    function setButtons() {
      var total = P.items.length + P.local.length;
      if (installBtn) {
        installBtn.textContent = '全部安装（' + total + '）';
        installBtn.disabled = P.installing || P.uploading || !total || !!P.loadErr;
      }
      clearBtn.disabled = !total || !!P.loadErr;
      depsBtn.disabled = !!P.loadErr;
    }
    function drawCart() {
      clear(listEl); clear(cartHead);
      add(cartHead, ['待装清单 ', h('span', { class: 'muted small' }, '共 ' + (P.items.length + P.local.length) + ' 项')]);
      if (P.loadErr) {
        add(listEl, errBox('无法显示待装清单', P.loadErr, '清单里的东西和你从电脑添加的文件都还在，没有动过。读出来之前不能往清单里加、移除或安装。', retryLoad));
        setButtons();
        return;
      }
      if (o.mode === 'wizard') {
        seen.projectIds = P.items.map(function (i) { return i.projectId; });
        seen.sha1s = P.local.map(function (l) { return l.sha1; });
      }
      if (!P.items.length && !P.local.length) {
        add(listEl, h('div', { class: 'muted small' }, '清单是空的。在左边点「加入清单」，或者用「从电脑添加…」放进自己的 jar 文件。'));
      }
      P.items.forEach(function (it) {
        add(listEl, h('div', { class: 'qv-mc-row qv-mc-item', 'data-id': it.projectId }, icon(it.icon),
          h('div', { class: 'grow' }, h('div', { class: 'qv-mc-title' }, it.title || it.slug || it.projectId),
            h('div', { class: 'qv-mc-meta' }, [kindText(it), it.license].filter(Boolean).join(' · '))),
          btn('移除', function () { removeItem(it); })));
      });
      P.local.forEach(function (l) {
        var c = localCheck(l.sha1), notes = [];
        var warn = c ? c.warn : l.warn;
        if (warn) notes.push(warn);
        if (c && c.nameTaken) notes.push('服务器里已经有同名文件，内容不一样。安装时不会覆盖它。');
        if (c && c.skip) notes.push('服务器里已经有一模一样的文件（' + c.skip + '），安装时跳过。');
        if (c && c.covers) notes.push('和清单里的 ' + c.covers + ' 是同一个，只装这一份。');
        add(listEl, h('div', { class: 'qv-mc-row qv-mc-local', 'data-sha1': l.sha1 }, h('span', { class: 'qv-mc-icon' }),
          h('div', { class: 'grow' }, h('div', { class: 'qv-mc-title' }, l.title || l.fileName),
            h('div', { class: 'qv-mc-meta' }, '本地文件 · ' + l.fileName + ' · ' + fmtSize(l.size)),
            notes.map(function (n) { return h('div', { class: 'qv-mc-note' }, n); })),
          btn('移除', function () { removeLocal(l); })));
      });
      setButtons();
    }
    function takeCart(r) {
      P.items = (r && r.items) || [];
      P.local = (r && r.local) || [];
      P.loadErr = null;
      drawCart();
      if (P.plan) drawPlan();
      drawHits();
    }
    function failCart(e) {
      if (e && e.status === 503) {
        P.loadErr = e; P.items = []; P.local = []; P.plan = null;
        clear(depsEl); drawCart();
        return true;
      }
      return false;
    }
    function loadCart() {
      var n = ++P.seq.cart;
      return QV().api('/api/modcart?' + query()).then(function (r) {
        if (n !== P.seq.cart || !live()) return;
        takeCart(r);
      }, function (e) {
        if (n !== P.seq.cart || !live()) return;
        if (!failCart(e)) { clear(listEl); add(listEl, errBox('待装清单没有读出来', e, null, loadCart)); }
      });
    }
    function retryLoad() {
      var n = ++P.seq.cart;
      QV().api('/api/modcart?' + query()).then(function (r) {
        if (n !== P.seq.cart || !live()) return;
        takeCart(r);
      }, function (e) {
        if (n !== P.seq.cart || !live()) return;
        failCart(e);
        QV().toast('待装清单还是没读出来', { err: true });
      });
    }
    function addIds(ids, button, title) {
      if (button) { button.disabled = true; button.textContent = '加入中…'; }
      return QV().api('/api/modcart', { method: 'POST', body: Object.assign(target(), { projectIds: ids }) }).then(function (r) {
        if (!live()) return;
        takeCart(r);
        if (r.skipped && r.skipped.length) {
          QV().toast(r.skipped.map(function (s) { return (s.title || s.projectId) + '：' + s.reason; }).join('；'), { err: true });
        } else {
          QV().toast(ids.length > 1 ? '已加入清单：' + ids.length + ' 项前置' : '已加入清单：' + (title || ids[0]));
        }
      }, function (e) {
        if (!live()) return;
        if (button) { button.disabled = false; button.textContent = '加入清单'; }
        if (!failCart(e)) QV().toastErr('无法加入清单', e);
      });
    }
    function removeItem(it) {
      QV().api('/api/modcart/remove', { method: 'POST', body: Object.assign(target(), { projectId: it.projectId }) }).then(function (r) {
        if (live()) takeCart(r);
      }, function (e) { if (live() && !failCart(e)) QV().toastErr('无法从清单里移除', e); });
    }
    function removeLocal(l) {
      QV().api('/api/modcart/local/remove', { method: 'POST', body: Object.assign(target(), { sha1: l.sha1 }) }).then(function (r) {
        if (!live()) return;
        takeCart(r);
        if (P.plan) checkDeps();
      }, function (e) { if (live() && !failCart(e)) QV().toastErr('无法从清单里移除', e); });
    }
    function clearCart() {
      clearBtn.disabled = true;
      QV().api('/api/modcart/clear', { method: 'POST', body: target() }).then(function () {
        if (!live()) return;
        P.plan = null; clear(depsEl);
        loadCart();
      }, function (e) { if (live()) { setButtons(); if (!failCart(e)) QV().toastErr('无法清空清单', e); } });
    }

    /* ---- uploads ---- */
    function busy(b) {
      P.uploading = b;
      setButtons();
      if (o.onBusy) { try { o.onBusy(b); } catch (e) { /* the wizard's own affair */ } }
    }
    // onPct(0..100) follows the file going up.
    function sendOne(file, onPct) {
      return new Promise(function (resolve, reject) {
        var fd = new FormData();
        var t = target();
        Object.keys(t).forEach(function (k) { fd.append(k, t[k]); });
        fd.append('file', file, file.name);
        var xhr = new XMLHttpRequest();
        var watch = setInterval(function () { if (!live()) { xhr.abort(); } }, 150);
        // Leaving the page stops the upload, so leaving asks first, as it does for the page's other
        // uploads; agreeing to leave stops the rest of the files too.
        var held = QV().holdUpload ? QV().holdUpload(file.name, function () { P.stopped = true; xhr.abort(); }) : null;
        function ended() { clearInterval(watch); if (held) held.done(); }
        xhr.open('POST', '/api/modcart/local');
        xhr.setRequestHeader('X-Token', (QV().S && QV().S.token) || '');
        xhr.upload.onprogress = function (ev) {
          if (!ev.lengthComputable || !ev.total) return;
          if (held) held.progress(ev.loaded / ev.total);
          onPct(Math.floor(ev.loaded * 100 / ev.total));
        };
        xhr.onload = function () {
          ended();
          var j = null;
          try { j = JSON.parse(xhr.responseText); } catch (e) { /* below */ }
          if (j && j.ok !== false && xhr.status < 400) resolve(j.data);
          else { var err = new Error((j && j.error) || (xhr.status === 408 ? QV().bareAnswer(408) : '上传失败 (HTTP ' + xhr.status + ')')); err.status = xhr.status; err.hint = j && j.hint; reject(err); }
        };
        xhr.onerror = function () { ended(); reject(new Error('上传中断了')); };
        xhr.onabort = function () { ended(); reject(new Error('已停止上传')); };
        xhr.send(fd);
      });
    }
    function uploadAll(files) {
      if (!files.length || P.uploading) return;
      var fails = [], send = [];
      files.forEach(function (f) {
        if (!/\.jar$/i.test(f.name)) fails.push([f.name, '不是 .jar 文件。模组和插件都是 .jar 文件，压缩包要先解压。']);
        else if (f.size > MAX_UPLOAD) fails.push([f.name, '文件有 ' + fmtSize(f.size) + '，超过了 256 MB 的上限，放不进清单。']);
        else send.push(f);
      });
      var added = 0, dup = 0, i = 0;
      P.stopped = false;
      busy(true);
      function next() {
        if (!live()) return;
        if (P.stopped) { busy(false); clear(upState); add(upState, '已停止上传'); return; }
        if (i >= send.length) return done();
        var f = send[i++];
        var line = '正在添加 ' + i + ' / ' + send.length + '：' + f.name;
        var pct = h('span', { 'data-role': 'cart-upload-pct' });
        clear(upState); add(upState, [line, ' ', pct]);
        sendOne(f, function (n) { pct.textContent = n + '%'; }).then(function (r) {
          if (!live()) return;
          if (r && r.duplicate) dup++; else added++;
          takeCart(r);
          next();
        }, function (e) {
          if (!live()) return;
          if (e.status === 503) failCart(e);
          fails.push([f.name, e.message]);
          next();
        });
      }
      function done() {
        busy(false);
        clear(upState);
        add(upState, '添加了 ' + added + ' 个' + (dup ? '，' + dup + ' 个已经在清单里' : '') + (fails.length ? '，' + fails.length + ' 个没加进去' : '') + '。');
        clear(upFails);
        if (fails.length) {
          add(upFails, h('div', { class: 'qv-mc-warn' }, h('b', null, fails.length + ' 个文件没加进去'),
            fails.map(function (x) { return h('div', { class: 'small qv-mc-fail' }, x[0] + '：' + x[1]); }),
            btn('知道了', function () { clear(upFails); })));
        }
        if (added || dup) checkDeps();
      }
      next();
    }

    /* ---- dependency check ---- */
    function checkDeps() {
      var n = ++P.seq.deps;
      depsBtn.disabled = true; depsBtn.textContent = '检查中…';
      QV().api('/api/modcart/deps?' + query()).then(function (plan) {
        if (n !== P.seq.deps || !live()) return;
        depsBtn.disabled = false; depsBtn.textContent = '检查前置';
        P.plan = plan;
        drawPlan(); drawCart();
      }, function (e) {
        if (n !== P.seq.deps || !live()) return;
        depsBtn.disabled = false; depsBtn.textContent = '检查前置';
        if (failCart(e)) return;
        P.plan = null;
        clear(depsEl); add(depsEl, errBox('前置没有查出来', e));
      });
    }
    function missingNow() {
      return ((P.plan && P.plan.missing) || []).filter(function (m) { return !inCart(m.project.projectId); });
    }
    function drawPlan() {
      clear(depsEl);
      var p = P.plan;
      if (!p) return;
      var files = p.files || [], fromDep = files.filter(function (f) { return f.fromDep; }).length;
      add(depsEl, h('div', { class: 'small' }, files.length ? '会下载 ' + files.length + ' 个文件：' + files.map(function (f) { return f.fileName; }).join('、') +
        (fromDep ? '（其中 ' + fromDep + ' 个是自动补的必装前置）' : '') : '不用下载文件。'));
      if ((p.local || []).length) {
        var rec = p.local.filter(function (c) { return c.recognized; }).length;
        add(depsEl, h('div', { class: 'small' }, '本地文件 ' + p.local.length + ' 个，Modrinth 认出了 ' + rec + ' 个。' + (p.localNote || '')));
      }
      var miss = missingNow();
      if (miss.length) {
        var boxes = [];
        add(depsEl, h('h4', null, '缺少的必装前置'));
        miss.forEach(function (m) {
          var cb = h('input', { type: 'checkbox', checked: true });
          boxes.push([cb, m.project.projectId]);
          add(depsEl, h('label', { class: 'qv-mc-row qv-mc-miss' }, cb, h('span', { class: 'grow' }, m.project.title, h('span', { class: 'qv-mc-tag' }, '必装'),
            h('div', { class: 'qv-mc-meta' }, m.dependencyOf + ' 需要'))));
        });
        var addSel = btn('把勾选的加入清单', function () {
          var ids = boxes.filter(function (b) { return b[0].checked; }).map(function (b) { return b[1]; });
          if (!ids.length) return;
          addSel.disabled = true;
          addIds(ids).then(function () { if (live()) checkDeps(); });
        }, 'primary');
        add(depsEl, addSel);
      } else if (!(p.manual || []).length) {
        add(depsEl, h('div', { class: 'small' }, '不缺前置，清单里的可以直接装。'));
      }
      if ((p.manual || []).length) {
        add(depsEl, h('div', { class: 'qv-mc-warn' }, h('b', null, '有 ' + p.manual.length + ' 个前置要自己去找'),
          p.manual.map(function (m) { return h('div', { class: 'small' }, m.id + (m.range ? ' ' + m.range : '') + '（' + m.requiredBy + ' 需要）'); })));
      }
      if ((p.optional || []).length) {
        add(depsEl, h('h4', null, '可选前置'));
        p.optional.forEach(function (d) {
          var b = btn('加入清单', function () { addIds([d.project.projectId], b, d.project.title); });
          add(depsEl, h('div', { class: 'qv-mc-row' }, h('span', { class: 'grow' }, d.project.title, h('div', { class: 'qv-mc-meta' }, d.dependencyOf + ' 可选')), b));
        });
      }
      if ((p.conflicts || []).length) {
        add(depsEl, h('h4', null, '冲突'));
        p.conflicts.forEach(function (c) { add(depsEl, h('div', { class: 'small qv-mc-note' }, c)); });
      }
      if ((p.localHits || []).length) add(depsEl, h('div', { class: 'small' }, '服务器里已经有：' + p.localHits.join('、')));
      if ((p.unresolved || []).length) {
        add(depsEl, h('h4', null, '装不了的'));
        p.unresolved.forEach(function (u) { add(depsEl, h('div', { class: 'small' }, u.title + '：' + u.reason)); });
      }
    }

    /* ---- install ---- */
    function install() {
      var miss = missingNow();
      var ask = miss.length ? QV().confirmDlg({
        title: '另外会自动装上 ' + miss.length + ' 项必装前置',
        body: h('div', null, miss.map(function (m) { return h('div', null, m.project.title + '（' + m.dependencyOf + ' 需要）'); })),
        ok: '一起安装', cancel: '先不装'
      }) : Promise.resolve(true);
      ask.then(function (v) {
        if (!v || !live()) return;
        P.installing = true; setButtons();
        var n = P.items.length + P.local.length;
        var body = { withDeps: true, expect: P.items.map(function (i) { return i.projectId; }), expectLocal: P.local.map(function (l) { return l.sha1; }) };
        var send = function () { return QV().api('/api/instances/' + enc(o.inst.name) + '/modcart/install', { method: 'POST', body: body }); };
        send().then(function (r) {
          P.installing = false;
          // a failed install leaves the cart as it was: "再试一次" sends the same list again
          if (QV().startedTask) QV().startedTask(r.taskId, function () { return send().then(function (r2) { return r2 && r2.taskId; }); });
          var running = o.inst && o.inst.status && o.inst.status !== 'stopped';
          QV().toast('已开始安装清单里的 ' + n + ' 项' + (running ? '。服务器正在运行，装完要重启才生效' : ''));
          if (QV().go) QV().go('#/task/' + enc(r.taskId));
        }, function (e) {
          P.installing = false;
          if (!live()) return;
          QV().toastErr('无法开始安装', e);
          P.plan = null; clear(depsEl);
          setButtons();
          loadCart();
        });
      });
    }

    /* ---- installed-mods check (server tab) ---- */
    if (o.mode === 'server' && o.inst) {
      QV().api('/api/instances/' + enc(o.inst.name) + '/mods/deps').then(function (r) {
        if (!live() || !r || !r.count) return;
        add(warnEl, h('div', { class: 'qv-mc-warn' }, h('b', null, '已装的' + noun + '缺 ' + r.count + ' 个前置'),
          (r.missing || []).map(function (m) { return h('div', { class: 'small' }, m.id + (m.range && m.range !== '*' ? ' ' + m.range : '') + '（' + m.requiredBy + ' 需要）'); })));
      }, function () { /* a failed check is not shown */ });
    }

    drawChips(); drawCart();
    loadCart();
    search('', '');
    return function redraw() { if (live()) { drawHits(); drawCart(); } };
  }

  var QVModCart = {
    applies: applies,
    nounOf: nounOf,
    tabLabel: tabLabel,
    draftSeen: draftSeen,
    render: function (container, inst, gen, opts) {
      opts = opts || {};
      return Panel(container, { mode: 'server', inst: inst, core: inst && inst.core, mc: inst && inst.mc, gen: gen, installedOf: opts.installedOf });
    },
    wizardPanel: function (container, opts) {
      opts = opts || {};
      seen = { projectIds: [], sha1s: [] };
      return Panel(container, { mode: 'wizard', core: opts.core, mc: opts.mc, gen: opts.gen, onBusy: opts.onBusy });
    },
    toolboxPanel: function (container, opts) {
      opts = opts || {};
      return Panel(container, { mode: 'toolbox', core: opts.core, mc: opts.mc, gen: opts.gen });
    }
  };
  root.QVModCart = QVModCart;
})(typeof window !== 'undefined' ? window : globalThis);
