/* Quarvane page: the toolbox (offline skin packs, client modpack export) and the handover screens
   (the export dialog of one stopped server, the import wizard under "新建服务器"). The router
   calls QVToolbox.render with the part of the address after "#/toolbox/"; the server menus call
   exportDialog; the creation page mounts importView. The handover entry points exist only while
   the program answers the handover routes. */
(function (root) {
  'use strict';

  var MAX_ROWS = 18;
  var MAX_SKIN = 2097152;
  var MAX_PACK = 8 * 1024 * 1024 * 1024;
  var MOD_CORES = ['fabric', 'forge', 'neoforge', 'mohist', 'banner'];
  var VERSIONS = ['26.3', '26.2', '26.1', '1.21.11', '1.21.4', '1.20.4', '1.20.1', '1.19.4', '1.19.2', '1.18.2', '1.12.2', '1.8.9'];
  var CORE_NAMES = { fabric: 'Fabric', forge: 'Forge', neoforge: 'NeoForge', mohist: 'Mohist', banner: 'Banner', vanilla: '原版', paper: 'Paper' };
  var TOOLS = [
    { id: 'skin-pack', icon: 'person', title: '离线皮肤包生成', tag: '客户端资源包',
      desc: '把离线服里朋友们的皮肤 PNG 打包成客户端资源包，按玩家名离线 UUID 命中各自默认皮肤，或者按顺序替换。',
      summary: '支持 64×64 与旧版 64×32 自动扩充 · 算好槽位、pack.mcmeta 与 SHA-1' },
    { id: 'mrpack-export', icon: 'box', title: '导出 Modrinth 整合包', tag: '.mrpack 分享包',
      desc: '把模组和配置打包成标准 .mrpack 发给朋友，可以从已有的模组服务器直接导出，也可以自己现挑模组，前置由 Quarvane 找齐。',
      summary: '支持 Modrinth CDN 与本地 overrides · 仅客户端的模组自动标成服务端不装' }
  ];

  function QV() { return root.QV || {}; }
  function h() { return QV().h.apply(null, arguments); }
  function S() { return QV().S || {}; }
  function token() { return S().token || ''; }
  function toast(t, o) { return QV().toast ? QV().toast(t, o) : null; }
  function toastErr(t, e) { return QV().toastErr ? QV().toastErr(t, e) : null; }
  function live(gen) { return gen == null || !QV().alive || QV().alive(gen); }
  function isLocal() { return QV().isLocal ? !!QV().isLocal() : !!(S().app && S().app.local); }
  function enc(s) { return encodeURIComponent(s); }
  function add(el) {
    for (var i = 1; i < arguments.length; i++) {
      var c = arguments[i];
      if (c == null || c === false) continue;
      if (Array.isArray(c)) c.forEach(function (x) { add(el, x); });
      else el.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
    }
    return el;
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }
  function btn(text, fn, cls, attrs) { return h('button', Object.assign({ type: 'button', class: 'btn ' + (cls || ''), onclick: fn }, attrs || {}), text); }
  function field(label, input, note) { return h('label', { class: 'field' }, h('span', null, label), input, note || null); }
  function bytes(n) {
    if (n == null) return '';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
    return (n / 1073741824).toFixed(2) + ' GB';
  }
  function errText(e) { return (e && e.message) || String(e || ''); }
  function errBox(title, e) {
    var hint = e && e.hint ? h('div', { class: 'muted small' }, e.hint) : null;
    return h('div', { class: 'errbox tbx-err' }, h('div', { class: 'concl' }, title + '：' + errText(e)), hint);
  }
  function versionList(id) {
    var dl = h('datalist', { id: id });
    VERSIONS.forEach(function (v) { add(dl, h('option', { value: v })); });
    return dl;
  }
  function dlLink(path, text) {
    var t = token();
    return h('a', { class: 'btn primary', href: path + (t ? '?token=' + enc(t) : ''), download: '' }, text);
  }
  function copyBtn(text, msg) {
    return btn('复制', function (ev) { if (QV().copyText) QV().copyText(text, msg, ev.currentTarget); }, 'small ghost');
  }
  // The answer of a multipart POST sent under the token without the common request function:
  // the envelope is read here.
  function envelope(sent) {
    return sent.then(function (res) {
      return res.text().then(function (text) {
        var j = null;
        try { j = JSON.parse(text); } catch (e) { /* below */ }
        if (!j || typeof j !== 'object') { var se = new Error(QV().bareAnswer(res.status)); se.status = res.status; throw se; }
        if (j.ok === false) { var err = new Error(j.error || '未知错误'); err.status = res.status; err.hint = j.hint; err.needsLogin = res.status === 401; throw err; }
        return j.data;
      });
    });
  }
  function pickDir(input) {
    return btn('浏览…', function () {
      QV().api('/api/pickdir', { method: 'POST' }).then(function (d) { if (d && d.path) { input.value = d.path; input.dispatchEvent(new Event('input')); } },
        function (e) { toastErr('无法打开文件夹选择框', e); });
    }, 'small');
  }

  /* ---------- home ---------- */

  function home(main) {
    var page = h('div', { class: 'page tbx-page' }, h('div', { class: 'page-head' }, h('div', { class: 'grow' }, h('h1', null, '工具箱'),
      h('div', { class: 'eyebrow' }, '常用联机辅助工具，生成的资源包与整合包可直接下载或按需要保存到本机目录。'))));
    var grid = h('div', { class: 'tbx-cards' });
    TOOLS.forEach(function (t) {
      add(grid, h('a', { class: 'panel tbx-card', href: '#/toolbox/' + t.id, 'data-tool': t.id },
        h('div', { class: 'tbx-icon', 'aria-hidden': 'true' }, QV().icon ? QV().icon(t.icon) : null), h('div', { class: 'tbx-title' }, t.title),
        h('span', { class: 'badge' }, t.tag), h('p', { class: 'muted' }, t.desc), h('div', { class: 'muted small' }, t.summary)));
    });
    add(page, grid);
    main.appendChild(page);
  }
  function notFound(main) {
    main.appendChild(h('div', { class: 'page' }, h('h1', null, '找不到这个工具'), h('a', { class: 'btn', href: '#/toolbox' }, '← 返回工具箱')));
  }
  function toolHead(title, sub) {
    return h('div', { class: 'page-head' }, h('a', { class: 'btn ghost small', href: '#/toolbox' }, '← 工具箱'),
      h('div', { class: 'grow' }, h('h1', null, title), h('div', { class: 'eyebrow' }, sub)));
  }

  /* ---------- offline skin pack ---------- */

  function skinTool(main, gen) {
    var seq = 0;
    var st = { mc: '1.21.4', packName: '朋友皮肤包', description: '', mode: 'player', destDir: '', rows: [], preview: null, previewErr: null, building: false, servers: [] };
    function newRow() { return { id: ++seq, player: '', model: '', slot: -1, keep: false, skip: false, file: null, url: '', w: 0, h: 0, old: false, fileErr: '' }; }
    st.rows.push(newRow());
    var page = h('div', { class: 'page tbx-page tbx-skin' }, toolHead('离线皮肤包生成', '为离线服玩家分配对应默认皮肤槽位并生成客户端资源包（不修改服务器本体文件）。'));
    main.appendChild(page);

    // 1. version and mode
    var mcIn = h('input', { type: 'text', maxlength: 40, value: st.mc, list: 'tbx-skin-versions', 'data-k': 'mc' });
    var nameIn = h('input', { type: 'text', maxlength: 100, value: st.packName, 'data-k': 'packName' });
    var descIn = h('input', { type: 'text', maxlength: 200, placeholder: '留空自动写上目标版本与日期', 'data-k': 'description' });
    var modeBox = h('div', { class: 'row tbx-mode' });
    var readBar = h('div', { class: 'row tbx-read' });
    add(page, h('section', { class: 'panel' }, h('h2', null, '1. 目标版本与分配方式'),
      h('div', { class: 'row' }, field('Minecraft 版本', mcIn), versionList('tbx-skin-versions')), modeBox,
      h('div', { class: 'row' }, field('资源包名称', nameIn), field('描述', descIn)), readBar));
    function drawMode() {
      clear(modeBox);
      [['player', '按玩家名算默认槽位'], ['sequential', '按顺序替换']].forEach(function (m) {
        add(modeBox, btn(m[1], function () {
          if (st.mode === m[0]) return;
          st.mode = m[0];
          st.rows.forEach(function (r) { r.keep = false; r.skip = false; });
          drawMode(); drawRows(); askPreview(0);
        }, st.mode === m[0] ? 'primary small' : 'small', { 'data-mode': m[0] }));
      });
    }
    mcIn.addEventListener('input', function () { st.mc = mcIn.value; askPreview(180); });
    nameIn.addEventListener('input', function () { st.packName = nameIn.value; });
    descIn.addEventListener('input', function () { st.description = descIn.value; });

    // 2. rows
    var rowsHead = h('div', { class: 'row' });
    var rowsBox = h('div', { class: 'tbx-rows' });
    add(page, h('section', { class: 'panel' }, rowsHead, rowsBox));

    // 3. preview and build
    var previewBox = h('div', { class: 'tbx-preview' });
    var destIn = h('input', { type: 'text', maxlength: 400, placeholder: '/home/你/桌面' });
    destIn.addEventListener('input', function () { st.destDir = destIn.value; });
    var destRow = h('div', { class: 'row tbx-dest' }, field('同步保存到本机文件夹（可选）', destIn), pickDir(destIn));
    var buildBtn = btn('生成皮肤资源包（.zip）', build, 'primary', { 'data-role': 'build-skin' });
    var hint = h('span', { class: 'muted small tbx-hint' });
    var errArea = h('div'), resultArea = h('div', { class: 'tbx-result' });
    add(page, h('section', { class: 'panel' }, h('h2', null, '3. 槽位预演与生成'), previewBox, isLocal() ? destRow : null,
      h('div', { class: 'row' }, buildBtn, hint), errArea, resultArea));

    function slotText(s) { return s && s.index >= 0 ? s.id + '（' + s.modelLabel + '）' : '—'; }
    function drawRows() {
      // Rows are drawn anew whenever a preview comes back, often while a name is being typed: the
      // field being typed in keeps the focus and the caret, so no keystroke goes astray.
      var fa = document.activeElement, keep = null;
      if (fa && rowsBox.contains(fa) && fa.closest('.tbx-row')) {
        keep = { row: fa.closest('.tbx-row').getAttribute('data-row'), role: fa.getAttribute('data-role'), s: fa.selectionStart, e: fa.selectionEnd };
      }
      clear(rowsHead);
      add(rowsHead, h('h2', { class: 'grow' }, '2. 皮肤列表 ', h('span', { class: 'muted small' }, st.rows.length + ' / ' + MAX_ROWS)),
        btn('添加一条皮肤', function () { if (st.rows.length < MAX_ROWS) { st.rows.push(newRow()); drawRows(); askPreview(0); } }, 'small', { disabled: st.rows.length >= MAX_ROWS }));
      add(rowsHead, h('div', { class: 'muted small', style: { width: '100%' } }, st.mode === 'player'
        ? '按玩家名离线 UUID 自动算出 Minecraft 客户端会加载的默认皮肤槽位；每位玩家上传一张 64×64 或旧版 64×32 PNG。'
        : '按顺序或手动挑槽位放进资源包里；适合给特定默认角色外观整体换皮。'));
      clear(rowsBox);
      st.rows.forEach(function (r, i) { add(rowsBox, rowEl(r, i)); });
      updateButton();
      var back = keep && keep.role && rowsBox.querySelector('.tbx-row[data-row="' + keep.row + '"] [data-role="' + keep.role + '"]');
      if (back) {
        back.focus();
        try { if (keep.s != null) back.setSelectionRange(keep.s, keep.e); } catch (e) { /* not a text field */ }
      }
    }
    function rowEl(r, i) {
      var thumb = h('div', { class: 'tbx-thumb' }, r.url ? h('img', { src: r.url, alt: '' }) : null);
      var name = h('input', { type: 'text', maxlength: 32, value: r.player, 'data-role': 'player',
        placeholder: st.mode === 'player' ? '玩家名（区分大小写）' : '备注玩家名（可选）' });
      name.addEventListener('input', function () { r.player = name.value; r.keep = false; r.skip = false; askPreview(180); });
      var extra = null;
      if (st.mode === 'sequential') {
        var arm = h('select', { 'data-role': 'model' });
        [['', '自动手臂'], ['wide', '经典（4px）'], ['slim', '纤细（3px）']].forEach(function (o) { add(arm, h('option', { value: o[0], selected: r.model === o[0] }, o[1])); });
        arm.addEventListener('change', function () { r.model = arm.value; askPreview(0); });
        var slot = h('select', { 'data-role': 'slot' });
        add(slot, h('option', { value: '-1' }, '自动顺位分配'));
        ((st.preview && st.preview.slots) || []).forEach(function (s) { add(slot, h('option', { value: String(s.index), selected: r.slot === s.index }, '#' + s.index + ' ' + s.id + '（' + s.modelLabel + '）')); });
        slot.addEventListener('change', function () { r.slot = parseInt(slot.value, 10); r.keep = false; r.skip = false; askPreview(0); });
        extra = [arm, slot];
      }
      var fileIn = h('input', { type: 'file', accept: '.png,image/png', hidden: true, 'data-role': 'file' });
      fileIn.addEventListener('change', function () { if (fileIn.files && fileIn.files[0]) chooseFile(r, fileIn.files[0]); fileIn.value = ''; });
      var fileBtn = btn(r.file ? '更换皮肤' : '选择皮肤 PNG', function () { fileIn.click(); }, 'small');
      var rm = btn('移除', function () {
        if (r.url) URL.revokeObjectURL(r.url);
        st.rows.splice(st.rows.indexOf(r), 1); drawRows(); askPreview(0);
      }, 'small ghost', { disabled: st.rows.length <= 1 });
      var fileLine = r.fileErr ? h('div', { class: 'field-warn small' }, r.fileErr)
        : r.file ? h('div', { class: 'muted small' }, r.file.name + ' · ' + r.w + '×' + r.h + (r.old ? '（旧版 64×32：打包时自动镜像扩展为 64×64）' : ''))
          : h('div', { class: 'muted small' }, '未选择皮肤 PNG（支持 64×64 或旧版 64×32，不超过 2 MB）');
      return h('div', { class: 'tbx-row', 'data-row': String(i) }, thumb, h('span', { class: 'mono small' }, '#' + (i + 1)), name, extra, fileIn, fileBtn, rm,
        h('div', { class: 'tbx-row-info' }, fileLine, h('div', { class: 'small tbx-badge', 'data-role': 'badge' }, badgeText(r, i))));
    }
    function itemOf(i) {
      var p = st.preview;
      if (!p || !p.items) return null;
      if (p.mode === 'player') { var k = sentRows.indexOf(i); return k >= 0 ? p.items[k] : null; }
      return p.items[i] || null;
    }
    function badgeText(r, i) {
      if (st.mode === 'player' && !r.player.trim()) return '填写玩家名后显示分配槽位';
      var it = itemOf(i);
      if (!it) return '';
      var t = it.slot && it.slot.index >= 0 ? slotText(it.slot) : '不分槽位';
      if (it.skipped) t += ' · 已跳过'; else if (it.conflict) t += ' · 撞槽';
      if (it.uuid) t += ' · ' + it.uuid.slice(0, 8) + '…';
      return t;
    }
    function chooseFile(r, f) {
      function fail(msg) { if (r.url) URL.revokeObjectURL(r.url); r.file = null; r.url = ''; r.fileErr = msg; drawRows(); }
      if (f.size > MAX_SKIN) { fail('图片体积 ' + bytes(f.size) + ' 超过了 2 MB 上限'); return; }
      f.slice(0, 8).arrayBuffer().then(function (buf) {
        var b = new Uint8Array(buf), sig = [0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A];
        if (b.length < 8 || sig.some(function (x, k) { return b[k] !== x; })) { fail('文件头不是标准 PNG（请提供未经改后缀的 .png 皮肤图片）'); return; }
        var url = URL.createObjectURL(f), img = new Image();
        img.onload = function () {
          if (!(img.naturalWidth === 64 && (img.naturalHeight === 64 || img.naturalHeight === 32))) {
            URL.revokeObjectURL(url); fail('皮肤尺寸必须是 64×64 或旧版 64×32（当前是' + img.naturalWidth + '×' + img.naturalHeight + '）'); return;
          }
          if (r.url) URL.revokeObjectURL(r.url);
          r.file = f; r.url = url; r.w = img.naturalWidth; r.h = img.naturalHeight; r.old = img.naturalHeight === 32; r.fileErr = '';
          drawRows();
        };
        img.onerror = function () { URL.revokeObjectURL(url); fail('PNG 图片已损坏或无法解码'); };
        img.src = url;
      }, function () { fail('没能读取文件内容'); });
    }

    // preview
    var timer = null, asked = 0, sentRows = [];
    function askPreview(delay) {
      clearTimeout(timer);
      timer = setTimeout(runPreview, delay || 0);
    }
    function runPreview() {
      if (!live(gen)) return;
      var my = ++asked, entries = [], sent = [];
      st.rows.forEach(function (r, i) {
        if (st.mode === 'player') {
          if (!r.player.trim()) return;
          entries.push({ player: r.player.trim(), model: r.model, slot: -1, keep: r.keep, skip: r.skip });
        } else {
          entries.push({ player: r.player.trim(), model: r.model, slot: r.slot, keep: r.keep, skip: r.skip });
        }
        sent.push(i);
      });
      QV().api('/api/toolbox/skin-pack/preview', { method: 'POST', body: { mc: st.mc.trim() || '1.21.4', mode: st.mode, entries: entries } }).then(function (p) {
        if (my !== asked || !live(gen)) return;
        st.preview = p; st.previewErr = null; sentRows = sent;
        drawPreview(); drawRows();
      }, function (e) {
        if (my !== asked || !live(gen)) return;
        st.preview = null; st.previewErr = e; sentRows = [];
        drawPreview(); drawRows();
      });
    }
    function drawPreview() {
      clear(previewBox);
      if (st.previewErr) {
        add(previewBox, h('div', { class: 'row' }, h('span', { class: 'badge' }, '版本需检查')), errBox('无法预演皮肤槽位分配', st.previewErr));
        return;
      }
      var p = st.preview;
      if (!p) return;
      add(previewBox, h('div', { class: 'row' },
        h('span', { class: 'badge' }, p.modernSlots ? '18 个默认槽位（1.19.3+）' : '2 个默认槽位（Steve / Alex）'),
        h('span', { class: 'badge' }, p.minFormat ? 'min_format ' + p.minFormat + ' · pack_format ' + p.packFormat : 'pack_format ' + p.packFormat)));
      (p.notes || []).forEach(function (n) { add(previewBox, h('div', { class: 'muted small' }, 'ⓘ ' + n)); });
      if (p.conflicts && p.conflicts.length) {
        var card = h('div', { class: 'pnotice tbx-conflicts' }, h('b', null, '发现 ' + p.conflicts.length + ' 处默认皮肤槽位冲突'),
          h('div', { class: 'small' }, '同一个默认皮肤槽位在一个资源包里只能放 1 张贴图。请选择要保留哪一位（其余自动跳过），或切回按顺序模式手动挑不同槽位。'));
        p.conflicts.forEach(function (c) {
          var rowIdx = c.entries.map(function (k) { return p.mode === 'player' ? sentRows[k] : k; });
          var line = h('div', { class: 'row small' }, '槽位 ' + c.slotId + '（' + (c.model === 'slim' ? '纤细 3px' : '经典 4px') + '）· 路径 ' + c.path);
          rowIdx.forEach(function (ri) {
            var r = st.rows[ri];
            if (!r) return;
            add(line, btn('只保留' + (r.player.trim() || '第' + (ri + 1) + '条') + '（#' + (ri + 1) + '）', function () {
              rowIdx.forEach(function (o) { var x = st.rows[o]; if (!x) return; x.keep = o === ri; x.skip = o !== ri; });
              askPreview(0);
            }, 'small', { 'data-keep': String(ri) }));
          });
          add(card, line);
        });
        add(previewBox, card);
      }
      var items = p.items || [];
      if (!items.length) { add(previewBox, h('div', { class: 'muted small' }, '添加皮肤并填写信息后，这里会实时显示每个皮肤对应的贴图路径。')); return; }
      var table = h('table', { class: 'table tbx-table' });
      add(table, h('tr', null, h('th', null, '行'), h('th', null, '玩家 / 状态'), h('th', null, '命中槽位'), h('th', null, '资源包内路径'), p.mode === 'player' ? h('th', null, '离线 UUID') : null));
      items.forEach(function (it, k) {
        var ri = p.mode === 'player' ? sentRows[k] : k;
        var state = it.skipped ? '已跳过' : it.conflict ? '撞槽' : '正常';
        add(table, h('tr', null, h('td', null, '#' + (ri + 1)), h('td', null, (it.player || '顺位皮肤') + ' ', h('span', { class: 'badge' }, state)),
          h('td', null, slotText(it.slot)), h('td', { class: 'mono small' }, it.slot && it.slot.path || '—'), p.mode === 'player' ? h('td', { class: 'mono small' }, it.uuid || '') : null));
      });
      add(previewBox, table);
      updateButton();
    }
    function blocker() {
      var live_ = st.rows.filter(function (r) { return !r.skip; });
      if (st.building) return '正在生成资源包…';
      if (st.previewErr) return '请先修正 Minecraft 版本或填写内容';
      if (!live_.length) return '没有要打包的皮肤';
      if (st.preview && st.preview.conflicts && st.preview.conflicts.length) return '请先在上方解决撞槽冲突后再生成';
      if (live_.some(function (r) { return r.fileErr; })) return '请先替换校验失败的皮肤 PNG';
      if (st.mode === 'player' && live_.some(function (r) { return !r.player.trim(); })) return '按玩家名模式下，每条未跳过的皮肤都要填写玩家名';
      if (live_.some(function (r) { return !r.file; })) return '请为每条未跳过的皮肤选择一张 PNG 图片';
      return '';
    }
    function updateButton() {
      var b = blocker();
      buildBtn.disabled = !!b;
      hint.textContent = b || '已就绪，将打包 ' + st.rows.filter(function (r) { return !r.skip; }).length + ' 张皮肤';
    }
    function build() {
      if (blocker()) return;
      st.building = true; updateButton(); clear(errArea); clear(resultArea);
      var fd = new FormData();
      st.rows.forEach(function (r, i) { if (r.file && !r.skip) fd.append('file_' + i, r.file, r.file.name || 'skin_' + i + '.png'); });
      fd.append('meta', JSON.stringify({
        mc: st.mc.trim() || '1.21.4', packName: st.packName.trim(), description: st.description.trim(), mode: st.mode,
        entries: st.rows.map(function (r) { return { player: r.player.trim(), model: r.model, slot: r.slot, keep: r.keep, skip: r.skip }; }),
        destDir: isLocal() ? st.destDir.trim() : ''
      }));
      envelope(fetch('/api/toolbox/skin-pack/build', { method: 'POST', headers: { 'X-Token': token() }, body: fd, credentials: 'same-origin' })).then(function (res) {
        st.building = false; updateButton();
        if (!live(gen)) return;
        add(resultArea, h('div', { class: 'panel tbx-done', 'data-role': 'skin-result' },
          h('div', null, h('b', null, '皮肤包已生成：'), h('span', { class: 'mono' }, res.fileName)),
          h('div', { class: 'row small' }, '大小 ' + bytes(res.size), ' · 写入贴图 ' + res.textureCount + ' 张', ' · pack_format ' + res.packFormat),
          h('div', { class: 'row small' }, 'resource-pack-sha1：', h('span', { class: 'mono' }, res.sha1), copyBtn(res.sha1, '已复制 resource-pack-sha1')),
          res.savedPath ? h('div', { class: 'small' }, '已同步保存到本机：' + res.savedPath) : null,
          h('div', { class: 'muted small' }, res.notice),
          dlLink('/api/toolbox/skin-pack/download/' + enc(res.downloadId), '下载皮肤资源包 (.zip)')));
        toast('离线皮肤包已生成');
      }, function (e) {
        st.building = false; updateButton();
        if (!live(gen)) return;
        add(errArea, errBox('无法生成皮肤资源包', e));
        toastErr('无法生成皮肤资源包', e);
      });
    }

    // reading players from a server
    function drawReadBar() {
      clear(readBar);
      var list = st.servers.filter(function (s) { return s.kind !== 'proxy'; });
      if (!list.length) return;
      var sel = h('select', { 'data-role': 'server' });
      list.forEach(function (s) { add(sel, h('option', { value: s.name }, s.name + ' · ' + (CORE_NAMES[s.core] || s.core || '') + ' ' + (s.mc || ''))); });
      add(readBar, sel, btn('读取服务器玩家', function () {
        var srv = list.filter(function (s) { return s.name === sel.value; })[0];
        if (!srv) return;
        QV().api('/api/instances/' + enc(srv.name) + '/players').then(function (p) {
          if (!live(gen)) return;
          var names = [];
          function take(v) { var n = (typeof v === 'string' ? v : v && v.name || '').trim(); if (n && names.indexOf(n) < 0) names.push(n); }
          (p.online || []).forEach(take); (p.whitelist || []).forEach(take); (p.ops || []).forEach(take);
          if (!names.length) { toast('这台服务器里还没有记录到任何玩家'); return; }
          var added = 0;
          names.forEach(function (n) {
            if (st.rows.some(function (r) { return r.player.trim() === n; })) return;
            var empty = st.rows.filter(function (r) { return !r.player.trim() && !r.file; })[0];
            if (empty) { empty.player = n; added++; } else if (st.rows.length < MAX_ROWS) { var r = newRow(); r.player = n; st.rows.push(r); added++; }
          });
          var changed = srv.mc && srv.mc !== st.mc.trim();
          if (changed) { st.mc = srv.mc; mcIn.value = srv.mc; }
          toast((added ? '已从「' + srv.name + '」填入 ' + added + ' 位玩家' : '名单里的玩家都已经填在列表里了') + (changed ? '，版本改成了这台的 ' + srv.mc : ''));
          drawRows(); askPreview(0);
        }, function (e) { toastErr('没能读取服务器玩家名单', e); });
      }, 'small'));
    }
    QV().api('/api/instances').then(function (list) {
      if (!live(gen)) return;
      st.servers = Array.isArray(list) ? list : (list && list.instances) || [];
      drawReadBar();
    }, function () { /* the bar stays hidden */ });

    window.addEventListener('hashchange', function once() {
      window.removeEventListener('hashchange', once);
      st.rows.forEach(function (r) { if (r.url) URL.revokeObjectURL(r.url); });
    });
    drawMode(); drawRows(); askPreview(0);
  }

  /* ---------- client modpack ---------- */

  var DRAFT_KEYS = ['name', 'versionId', 'summary', 'core', 'mc', 'loaderVersion'];

  function mrpackTool(main, gen) {
    var f = { source: 'draft', inst: '', name: '我的整合包', versionId: '1.0.0', summary: '', core: 'fabric', mc: '1.20.1', loaderVersion: '', instLoader: '', includeConfig: false, withDeps: true, destDir: '' };
    var touched = {}, baseline = null, draftBroken = null, saving = false, pendingSnap = null, saveTimer = null, servers = [], ready = false, typedName = false;
    var page = h('div', { class: 'page tbx-page tbx-mrpack' }, toolHead('导出 Modrinth 整合包',
      '整合包是给朋友的游戏客户端用的，用启动器安装；要把整台服务器搬到另一台电脑，请用服务器菜单里的「导出交接包」。'));
    main.appendChild(page);
    var sec1 = h('section', { class: 'panel' }), sec2 = h('section', { class: 'panel tbx-cart' }), sec3 = h('section', { class: 'panel' });
    var draftErr = h('div');
    add(page, draftErr, sec1, sec2, sec3);

    var inputs = {};
    function input(key, max, attrs) {
      var el = h('input', Object.assign({ type: 'text', maxlength: max, value: f[key], 'data-k': key }, attrs || {}));
      el.addEventListener('input', function () {
        f[key] = el.value; touched[key] = true;
        if (key === 'name') typedName = true;
        if (key === 'mc') mountCart();
        scheduleSave();
      });
      inputs[key] = el;
      return el;
    }
    function draw1() {
      clear(sec1);
      add(sec1, h('h2', null, '1. 选择导出方式与整合包信息'));
      var sw = h('div', { class: 'row tbx-source' });
      [['draft', '自己挑模组'], ['instance', '从已有服务器导出']].forEach(function (s) {
        add(sw, btn(s[1], function () { switchSource(s[0]); }, f.source === s[0] ? 'primary small' : 'small', { disabled: !ready, 'data-source': s[0] }));
      });
      add(sec1, sw);
      var mods = servers.filter(function (s) { return MOD_CORES.indexOf(s.core) >= 0; });
      if (f.source === 'instance') {
        if (!mods.length) {
          add(sec1, h('div', { class: 'muted small' }, '当前还没有模组服（Fabric / Forge / NeoForge / Mohist / Banner），可以先用「自己挑模组」配整合包。'));
        } else {
          if (!f.inst || !mods.some(function (s) { return s.name === f.inst; })) pickServer(mods[0].name);
          var sel = h('select', { 'data-role': 'inst' });
          mods.forEach(function (s) { add(sel, h('option', { value: s.name, selected: s.name === f.inst }, s.name + ' · ' + (CORE_NAMES[s.core] || s.core) + ' ' + (s.mc || ''))); });
          sel.addEventListener('change', function () { pickServer(sel.value); draw1(); });
          var cfg = h('input', { type: 'checkbox', checked: f.includeConfig });
          cfg.addEventListener('change', function () { f.includeConfig = cfg.checked; });
          // The loader version is read from the server; where it cannot be, the person types it here.
          var lv = h('input', { type: 'text', maxlength: 80, value: f.instLoader, 'data-k': 'instLoader', placeholder: '留空按这台服务器识别；识别不到时手填' });
          lv.addEventListener('input', function () { f.instLoader = lv.value; });
          inputs.instLoader = lv;
          add(sec1, field('服务器', sel), field('加载器版本', lv), h('label', { class: 'check' }, cfg, '一并打包 config/ 配置'),
            h('div', { class: 'field-warn small' }, '看起来带着密码、令牌或密钥的配置文件会尽量挑出来不打进包；发给别人之前请看一眼列出来的文件。'));
        }
      }
      add(sec1, h('div', { class: 'row' }, field('名称', input('name', 100)), field('版本号', input('versionId', 50))), field('简介', input('summary', 300)));
      if (f.source === 'draft') {
        var core = h('select', { 'data-k': 'core' });
        [['fabric', 'Fabric'], ['neoforge', 'NeoForge'], ['forge', 'Forge']].forEach(function (c) { add(core, h('option', { value: c[0], selected: f.core === c[0] }, c[1])); });
        core.addEventListener('change', function () { f.core = core.value; touched.core = true; scheduleSave(); mountCart(); });
        var deps = h('input', { type: 'checkbox', checked: f.withDeps });
        deps.addEventListener('change', function () { f.withDeps = deps.checked; });
        add(sec1, h('div', { class: 'row' }, field('加载器', core), field('Minecraft 版本', input('mc', 40, { list: 'tbx-mr-versions' })), versionList('tbx-mr-versions'),
          field('加载器版本', input('loaderVersion', 80, { placeholder: '留空自动选官方推荐版本' }))),
          h('label', { class: 'check' }, deps, '自动带出必装前置'));
      }
    }
    function pickServer(name) {
      if (f.inst !== name) f.instLoader = '';
      f.inst = name;
      if (!typedName || !f.name.trim() || f.name === '我的整合包') { f.name = name; if (inputs.name) inputs.name.value = name; }
    }
    function switchSource(s) {
      if (s === f.source) return;
      if (f.source === 'draft') flushSave();
      f.source = s;
      if (s === 'instance' && (!f.name.trim() || f.name === '我的整合包')) typedName = false;
      draw1(); mountCart(); draw3();
    }

    // the draft's cart
    var cartKey = '';
    function mountCart() {
      if (f.source !== 'draft') { clear(sec2); sec2.hidden = true; cartKey = ''; return; }
      sec2.hidden = false;
      var key = f.core + '|' + f.mc.trim();
      if (key === cartKey) return;
      cartKey = key;
      clear(sec2);
      add(sec2, h('h2', null, '2. 挑选要放进整合包的模组 ', h('span', { class: 'muted small' }, '清单会自动保存')));
      var box = h('div');
      add(sec2, box);
      var MC = root.QVModCart;
      if (MC && typeof MC.toolboxPanel === 'function') {
        try { MC.toolboxPanel(box, { core: f.core, mc: f.mc.trim(), gen: gen }); } catch (e) { add(box, errBox('模组清单出错了', e)); }
      }
    }

    // saving the draft
    function diff(snap) {
      var out = {}, any = false;
      if (!baseline) return null;
      DRAFT_KEYS.forEach(function (k) { if (snap[k] !== baseline[k]) { out[k] = snap[k]; any = true; } });
      return any ? out : null;
    }
    function snapshot() { var s = {}; DRAFT_KEYS.forEach(function (k) { s[k] = f[k]; }); return s; }
    function scheduleSave() {
      if (f.source !== 'draft' || draftBroken || !baseline) return;
      clearTimeout(saveTimer);
      saveTimer = setTimeout(flushSave, 260);
    }
    function flushSave() {
      clearTimeout(saveTimer); saveTimer = null;
      if (draftBroken || !baseline) return;
      if (saving) { pendingSnap = snapshot(); return; }
      var snap = snapshot(), body = diff(snap);
      if (!body) return;
      saving = body;
      QV().api('/api/toolbox/mrpack/draft', { method: 'PUT', body: body }).then(function () {
        Object.keys(body).forEach(function (k) { baseline[k] = body[k]; });
      }, function (e) { if (live(gen)) toastErr('整合包信息没有保存', e); }).then(function () {
        saving = false;
        if (pendingSnap) { pendingSnap = null; flushSave(); }
      });
    }
    function onLeave() {
      if (!saving && !saveTimer) return;
      var snap = saveTimer ? snapshot() : pendingSnap;
      if (!snap || !baseline) return;
      var body = diff(snap) || {};
      if (saving) Object.keys(saving).forEach(function (k) { body[k] = snap[k]; });
      if (!Object.keys(body).length) return;
      QV().api('/api/toolbox/mrpack/draft', { method: 'PUT', body: body, keepalive: true }).catch(function () { /* the page is going */ });
    }
    window.addEventListener('pagehide', onLeave);
    window.addEventListener('hashchange', function once() { window.removeEventListener('hashchange', once); window.removeEventListener('pagehide', onLeave); flushSave(); });

    function applyDraft(d, all) {
      DRAFT_KEYS.forEach(function (k) {
        if (k === 'core' && ['fabric', 'forge', 'neoforge'].indexOf(d.core) < 0) return;
        if (all || !touched[k]) f[k] = d[k] == null ? '' : String(d[k]);
      });
      baseline = snapshot();
    }
    function readDraft(again) {
      return QV().api('/api/toolbox/mrpack/draft').then(function (d) {
        if (!live(gen)) return;
        draftBroken = null; clear(draftErr);
        applyDraft(d || {}, again);
        if (again) { touched = {}; pendingSnap = null; clearTimeout(saveTimer); saveTimer = null; toast('已读回存好的整合包信息，之后的修改会自动保存'); }
      }, function (e) {
        if (!live(gen)) return;
        draftBroken = e; baseline = null;
        clear(draftErr);
        add(draftErr, h('div', null, errBox('读不出上次存好的整合包信息', e),
          h('div', { class: 'muted small' }, '现在改的内容不会自动保存。'), btn('重新读取', function () {
            ready = false; draw1();
            readDraft(true).then(function () { ready = true; draw1(); mountCart(); });
          }, 'small')));
      });
    }

    // 3. preview and build
    var destIn = h('input', { type: 'text', maxlength: 400, placeholder: '/home/你/整合包' });
    destIn.addEventListener('input', function () { f.destDir = destIn.value; });
    var previewArea = h('div', { class: 'tbx-preview' }), errArea = h('div'), resultArea = h('div', { class: 'tbx-result' });
    var pvBtn = btn('预览导出清单', preview, '', { 'data-role': 'mr-preview' });
    var buildBtn = btn('生成 .mrpack 整合包', build, 'primary', { 'data-role': 'mr-build' });
    function draw3() {
      clear(sec3);
      var noMods = f.source === 'instance' && !servers.some(function (s) { return MOD_CORES.indexOf(s.core) >= 0; });
      pvBtn.disabled = noMods || !ready; buildBtn.disabled = noMods || !ready || building;
      add(sec3, h('h2', null, (f.source === 'draft' ? '3' : '2') + '. 导出清单预览与生成'), isLocal() ? h('div', { class: 'row' }, field('同时保存到本机文件夹（可选）', destIn), pickDir(destIn)) : null,
        h('div', { class: 'row' }, pvBtn, buildBtn), previewArea, errArea, resultArea);
    }
    function req() {
      var inst = f.source === 'instance';
      return { source: f.source, inst: inst ? f.inst : '', name: f.name.trim(), versionId: f.versionId.trim(), summary: f.summary.trim(),
        core: inst ? '' : f.core, mc: inst ? '' : f.mc.trim(), loaderVersion: (inst ? f.instLoader : f.loaderVersion).trim(), includeConfig: inst ? f.includeConfig : false,
        withDeps: f.withDeps, destDir: isLocal() ? f.destDir.trim() : '' };
    }
    var pvSeq = 0, building = false;
    // A server whose loader version could not be read: the field for it takes the focus.
    function askLoader(e) {
      var el = inputs.instLoader;
      if (f.source === 'instance' && el && el.isConnected && errText(e).indexOf('加载器版本') >= 0) el.focus();
    }
    function preview() {
      var my = ++pvSeq, body = req();
      delete body.destDir;
      clear(errArea); clear(previewArea);
      add(previewArea, h('div', { class: 'muted small' }, '正在整理导出清单与 Modrinth 校验信息…'));
      QV().api('/api/toolbox/mrpack/preview', { method: 'POST', body: body }).then(function (p) {
        if (my !== pvSeq || !live(gen)) return;
        drawPreview(p);
      }, function (e) {
        if (my !== pvSeq || !live(gen)) return;
        clear(previewArea); add(errArea, errBox('无法预览整合包清单', e));
        askLoader(e);
      });
    }
    function side(v) { return v === 'optional' ? '可选' : v === 'unsupported' ? '不装' : '要装'; }
    function envText(it) {
      if (it.serverEnv === 'unsupported') return '仅客户端（已标 server: unsupported）';
      if (it.clientEnv === 'unsupported') return '仅服务端（客户端不装）';
      if (it.clientEnv === 'required' && it.serverEnv === 'required') return '客户端+服务端';
      return '客户端' + side(it.clientEnv) + ' · 服务端' + side(it.serverEnv);
    }
    function depsText(d, p) {
      var keys = Object.keys(d || {});
      return keys.length ? keys.map(function (k) { return k + ' ' + d[k]; }).join(' · ') : (p.core + ' ' + p.mc);
    }
    function drawPreview(p) {
      clear(previewArea);
      add(previewArea, h('div', { class: 'row' }, h('span', { class: 'badge' }, depsText(p.dependencies, p)),
        h('span', { class: 'badge' }, '在线下载 ' + p.downloadCount + ' 项'), h('span', { class: 'badge' }, 'overrides ' + p.overrideCount + ' 项'),
        p.clientOnlyCount ? h('span', { class: 'badge' }, '仅客户端 ' + p.clientOnlyCount + ' 项') : null,
        p.configCount ? h('span', { class: 'badge' }, '配置 ' + p.configCount + ' 项') : null));
      var warns = p.warnings || [];
      var extra = [].concat((p.missingDeps || []).map(function (x) { return '可能缺少前置：' + x; }), (p.conflicts || []).map(function (x) { return '存在潜在冲突：' + x; }),
        (p.unresolved || []).map(function (x) { return '待处理本地文件：' + x; }));
      if (warns.length || extra.length) {
        var card = h('div', { class: 'pnotice tbx-warnings' }, h('b', null, '打包提醒（' + (warns.length + extra.length) + '）'));
        warns.concat(extra).forEach(function (w) { add(card, h('div', { class: 'small' }, w)); });
        add(previewArea, card);
      }
      if (!p.files.length && !p.overrides.length) { add(previewArea, h('div', { class: 'muted' }, '清单里还没有任何模组，请先挑选模组或切换到已有服务器后再导出。')); return; }
      var t1 = h('table', { class: 'table tbx-table', 'data-role': 'mr-files' }, h('tr', null, h('th', null, '名称'), h('th', null, '包内路径'), h('th', null, '环境'), h('th', null, '大小')));
      p.files.forEach(function (it) {
        add(t1, h('tr', null, h('td', null, it.title || it.fileName, it.fromDep ? h('span', { class: 'badge' }, '前置依赖') : null), h('td', { class: 'mono small' }, it.packPath),
          h('td', { class: 'small' }, envText(it)), h('td', { class: 'small' }, bytes(it.size))));
      });
      var t2 = h('table', { class: 'table tbx-table', 'data-role': 'mr-overrides' }, h('tr', null, h('th', null, '包内路径'), h('th', null, '说明'), h('th', null, '大小')));
      p.overrides.forEach(function (it) { add(t2, h('tr', null, h('td', { class: 'mono small' }, it.packPath), h('td', { class: 'small' }, it.note || '本地文件'), h('td', { class: 'small' }, bytes(it.size)))); });
      add(previewArea, h('h3', null, '写入 modrinth.index.json（启动器自动从官方 CDN 下载 · ' + p.files.length + ' 项）'), t1,
        h('h3', null, '直接打包进 overrides/（' + p.overrides.length + ' 项）'), t2);
    }
    function build() {
      if (building) return;
      building = true; draw3(); clear(errArea); clear(resultArea);
      QV().api('/api/toolbox/mrpack/build', { method: 'POST', body: req() }).then(function (r) {
        building = false;
        if (!live(gen)) return;
        draw3();
        add(resultArea, h('div', { class: 'panel tbx-done', 'data-role': 'mr-result' },
          h('div', null, h('b', null, 'Modrinth 整合包已生成：'), h('span', { class: 'mono' }, r.fileName)),
          h('div', { class: 'row small' }, depsText(r.dependencies, {}), ' · 大小 ' + bytes(r.size), ' · 在线下载 ' + r.downloadCount + ' 项 · overrides ' + r.overrideCount + ' 项'),
          h('div', { class: 'row small' }, 'SHA-1：', h('span', { class: 'mono' }, r.sha1), copyBtn(r.sha1, '已复制 .mrpack SHA-1')),
          r.savedPath ? h('div', { class: 'small' }, '已同步保存到本机：' + r.savedPath) : null,
          r.warnings && r.warnings.length ? h('div', { class: 'small field-warn' }, '提示：' + r.warnings.join('；')) : null,
          h('div', { class: 'muted small' }, '在 Prism Launcher、Modrinth App 等启动器里选「导入整合包」，选这个 .mrpack 文件即可。'),
          dlLink('/api/toolbox/mrpack/download/' + enc(r.downloadId), '下载 .mrpack 整合包')));
        toast('.mrpack 整合包已生成');
      }, function (e) {
        building = false;
        if (!live(gen)) return;
        draw3();
        add(errArea, errBox('无法生成 .mrpack 整合包', e));
        askLoader(e);
        toastErr('无法生成 .mrpack 整合包', e);
      });
    }

    draw1(); draw3();
    Promise.all([readDraft(false), QV().api('/api/instances').then(function (l) { servers = Array.isArray(l) ? l : (l && l.instances) || []; }, function () { servers = []; })]).then(function () {
      if (!live(gen)) return;
      ready = true; draw1(); mountCart(); draw3();
    });
  }

  /* ---------- handover export ---------- */

  function dataDir() { return (S().app && S().app.base) || ''; }
  function exportDialog(inst) {
    var mode = 'handover', full = false, retried = false;
    var dest = h('input', { type: 'text', 'data-role': 'dest', placeholder: '默认：' + (dataDir() ? dataDir().replace(/\/+$/, '') + '/cache/transfer' : '程序数据文件夹/cache/transfer') });
    var destNote = h('div', { class: 'field-warn small', 'data-role': 'dest-err' });
    var mkBtnBox = h('div');
    var errArea = h('div', { 'data-role': 'export-err' });
    var modeBox = h('div', { class: 'row' });
    function drawMode() {
      clear(modeBox);
      [['handover', '交给下一任服主'], ['distributable', '发给朋友，照着开一台']].forEach(function (m) {
        add(modeBox, btn(m[1], function () { mode = m[0]; drawMode(); }, mode === m[0] ? 'primary small' : 'small', { 'data-mode': m[0] }));
      });
    }
    drawMode();
    var fullIn = h('input', { type: 'checkbox' });
    fullIn.addEventListener('change', function () { full = fullIn.checked; });
    var okBtn, cancel;
    var body = h('div', { class: 'tbx-export' },
      h('p', { class: 'small' }, '把这台停着的服务器的世界、配置、模组、插件和玩家名单打成一个 .qvpack 文件，拿到另一台电脑的 Quarvane 里「新建服务器 → 导入交接包」。'),
      h('div', { class: 'pnotice' }, h('b', null, '含玩家数据'), h('div', { class: 'small' }, '世界里有每位玩家的进度，白名单和管理员名单也会打进去；日志不打包；配置文件里的密码会原样打进去。')),
      h('div', { class: 'small' }, '这个包给谁'), modeBox, h('div', { class: 'muted small' }, '两种包里的文件一样，只是对方看到的说明不同。'),
      h('label', { class: 'check' }, fullIn, '完整模式（连服务端核心一起打包）'),
      field('导出到文件夹', h('div', { class: 'row' }, dest, isLocal() ? btn('浏览…', function () {
        QV().api('/api/pickdir', { method: 'POST' }).then(function (d) { if (d && d.path) dest.value = d.path; }, function (e) { toastErr('无法打开文件夹选择框', e); });
      }, 'small') : null)), destNote, mkBtnBox, errArea);
    dest.addEventListener('input', function () { destNote.textContent = ''; clear(mkBtnBox); });
    return QV().openDialog({
      title: '导出交接包「' + inst.name + '」', body: body, wide: true, keepOnMask: true, buttons: [],
      onOpen: function (box, done) {
        cancel = btn('取消', function () { done(null); });
        okBtn = btn('导出交接包', function () { send(false); }, 'primary', { 'data-role': 'export-ok' });
        add(body, h('div', { class: 'acts' }, cancel, okBtn));
        function send(mkdir) {
          var d = dest.value.trim();
          destNote.textContent = ''; clear(errArea);
          if (d && d.charAt(0) !== '/') { destNote.textContent = '请填完整的文件夹路径，或清空用默认位置'; return; }
          okBtn.disabled = true;
          var payload = { full: full, mode: mode, dest: d };
          if (mkdir) payload.mkdir = true;
          QV().api('/api/instances/' + enc(inst.name) + '/transfer/export', { method: 'POST', body: payload }).then(function (r) {
            done(true);
            toast(mkdir ? '已新建导出文件夹，开始导出交接包' : '开始导出交接包');
            QV().go('#/task/' + enc((r && r.taskId) || r));
          }, function (e) {
            okBtn.disabled = false;
            toastErr(mkdir ? '无法新建导出文件夹' : '无法导出交接包', e);
            var t = errText(e);
            clear(mkBtnBox);
            if (mkdir) { destNote.textContent = t; return; }
            if (d && t.indexOf('找不到这个文件夹') >= 0) {
              destNote.textContent = '这个文件夹不存在。可以让 Quarvane 新建它（只建最后一级，上一级要已经存在）再导出。';
              add(mkBtnBox, btn('新建并导出', function () { retried = true; send(true); }, 'small', { 'data-role': 'mkdir' }));
              return;
            }
            if (t.indexOf('导出文件夹不可用') >= 0) {
              destNote.textContent = d ? '填的位置不是能用的文件夹' : '默认位置建不出来';
              add(errArea, errBox('导出失败', e), btn('详情', function () { toastErr('无法导出交接包', e); }, 'small ghost'));
              return;
            }
            if (t.indexOf('导出文件夹不能放在') >= 0) { destNote.textContent = t; return; }
            add(errArea, errBox('导出失败', e), btn('详情', function () { toastErr('无法导出交接包', e); }, 'small ghost'));
          });
        }
      }
    }).then(function (v) { return v; });
  }

  /* ---------- handover import ---------- */

  function importView(gen) {
    var pack = null, uploadSeq = 0, root_ = '', busy = false;
    var wrap = h('div', { class: 'tbx-import' });
    var fileIn = h('input', { type: 'file', accept: '.qvpack,.zip', 'data-role': 'pack-file' });
    var fileNote = h('div', { class: 'field-warn small', 'data-role': 'pack-err' });
    var summary = h('div', { 'data-role': 'pack-summary' });
    var form = h('div');
    var goBtn = btn('导入交接包', start, 'primary', { disabled: true, 'data-role': 'import-ok' });
    var upState = h('div', { 'data-role': 'pack-upload' });
    var sending = null;
    add(wrap, field('交接包文件（.qvpack）', QV().filePick ? QV().filePick(fileIn) : fileIn), upState, fileNote, summary, form,
      h('div', { class: 'row' }, goBtn));
    var nameIn, portIn, portNote, memIn, memNote, javaSel, rootIn, eulaIn, eulaNote, nameNote;
    // The memory refused as the other forms refuse it, in the same words.
    function memText() { return QV().memProblem ? QV().memProblem(memIn.value) : ''; }
    // The servers there are, for a name another one has (in any letter case, as the program compares
    // them): said beside the name while it is typed and before the import is asked for.
    var known = null;
    function takenText(n) { return known && QV().nameTakenText ? QV().nameTakenText(n, known) : ''; }
    function showTaken() { nameNote.textContent = takenText(nameIn.value.trim()); return nameNote.textContent; }
    fileIn.addEventListener('change', function () {
      var file = fileIn.files && fileIn.files[0];
      pack = null; clear(summary); clear(form); goBtn.disabled = true; fileNote.textContent = '';
      var my = ++uploadSeq;
      if (!file) { fileNote.textContent = '请先选择交接包文件（.qvpack）'; return; }
      if (file.size > MAX_PACK) {
        fileNote.textContent = '该交接包大小（' + (file.size / 1073741824).toFixed(2) + ' GB）超过 8 GB 导入上限。大体积服务器请直接将文件夹复制到本机，再通过「新建服务器 → 接管已有服务器」导入。';
        return;
      }
      var fd = new FormData();
      fd.append('file', file, file.name);
      if (sending) sending.cancel();
      var sent = QV().uploadProgress ? QV().uploadProgress('/api/transfer/upload', fd, upState, { gen: gen, name: file.name, label: '上传中', after: '正在读取交接包…' })
        : envelope(fetch('/api/transfer/upload', { method: 'POST', headers: { 'X-Token': token() }, body: fd, credentials: 'same-origin' }));
      sending = sent;
      sent.then(function (s) {
        if (my !== uploadSeq || !live(gen)) return;
        sending = null;
        fileNote.textContent = '';
        pack = s; drawSummary(s); drawForm(s);
        goBtn.disabled = false;
      }, function (e) {
        if (my !== uploadSeq || !live(gen)) return;
        sending = null;
        if (e && e.aborted) { fileNote.textContent = '已停止上传'; fileIn.value = ''; return; }
        fileNote.textContent = QV().errSummary ? QV().errSummary('上传失败', e) : errText(e);
      });
    });
    function kv(k, v) { return h('div', { class: 'row small' }, h('span', { class: 'muted', style: { minWidth: '6em' } }, k), h('span', null, v)); }
    function drawSummary(s) {
      clear(summary);
      var core = (CORE_NAMES[s.core] || s.core || '') + ' ' + (s.mc || '') + (s.build ? '（构建 ' + s.build + '）' : '');
      var mods = (s.mods || 0) + ' 个模组' + (s.plugins ? ' / ' + s.plugins + ' 个插件' : '');
      var world = bytes(s.worldBytes || 0);
      var from = 'Quarvane ' + (s.quarvaneVersion || '') + (s.exportedAt ? ' · ' + s.exportedAt : '');
      add(summary, h('div', { class: 'panel' }, h('h3', null, '这个包里是什么'),
        kv('原名称', s.name || ''), kv('包用途', s.mode === 'distributable' ? '发给朋友，照着开一台' : '服主交接（整台交给你）'),
        kv('核心', core), kv('世界大小', world), kv('模组与插件', mods),
        kv('内存', s.xmxMb ? (s.xmxMb / 1024).toFixed(1) + ' GB（原服务器的分配）' : ''), kv('Java', s.javaMajor ? 'Java ' + s.javaMajor : '按版本自动选'), kv('导出自', from)),
        h('div', { class: 'pnotice' }, h('b', null, '导入前请确认来源'), h('div', { class: 'small' }, '包里的模组、插件' + (s.full ? '和服务端核心' : '') + '会在这台电脑上运行，只导入信得过的人给的包。')),
        h('div', { class: 'muted small' }, 'JVM 参数和定时任务不会带过来。'));
    }
    function drawForm(s) {
      clear(form);
      var ram = (S().app && S().app.ramMb) || 8192;
      var maxMem = Math.max(2048, ram - 2048);
      nameIn = h('input', { type: 'text', maxlength: 40, value: s.name || '', 'data-role': 'name' });
      // The notes on the name and port offered come after the form is drawn: their lines are kept
      // from the start, so what lies below does not move under a click on its way.
      nameNote = h('div', { class: 'field-warn small note-line' });
      portIn = h('input', { type: 'number', min: 1, max: 65535, value: String(s.port || 25565), 'data-role': 'port' });
      portNote = h('div', { class: 'field-warn small note-line' });
      memIn = h('input', { type: 'number', min: 1024, max: maxMem, step: 256, value: String(Math.min(maxMem, Math.max(1024, s.xmxMb || 6144))), 'data-role': 'mem' });
      memNote = h('div', { class: 'field-err small', 'data-role': 'mem-err' });
      memIn.addEventListener('input', function () { memNote.textContent = memText(); });
      javaSel = h('select', { 'data-role': 'java' });
      add(javaSel, h('option', { value: '0' }, s.javaMajor ? '和包里一样（Java ' + s.javaMajor + '）' : '自动'));
      [8, 11, 16, 17, 21, 25].forEach(function (m) { if (m !== s.javaMajor) add(javaSel, h('option', { value: String(m) }, 'Java ' + m)); });
      root_ = (S().app && S().app.serversRoot) || '';
      // Picked with 浏览… or typed as a full path; the program checks either before it imports.
      rootIn = h('input', { type: 'text', value: root_, placeholder: '文件夹的完整路径', 'data-role': 'root' });
      rootIn.addEventListener('input', function () { root_ = rootIn.value.trim(); });
      eulaIn = h('input', { type: 'checkbox', 'data-role': 'eula' });
      eulaNote = h('div', { class: 'field-warn small' });
      portIn.addEventListener('change', checkPort);
      suggestFree(s);
      add(form, field('服务器名称', nameIn), nameNote, field('端口', portIn), portNote, field('内存（MB）', memIn), memNote, field('Java', javaSel),
        h('div', { class: 'row' }, field('存放位置', rootIn), isLocal() ? btn('浏览…', function () {
          QV().api('/api/pickdir', { method: 'POST' }).then(function (d) { if (d && d.path) { root_ = d.path; rootIn.value = d.path; } }, function (e) { toastErr('无法打开文件夹选择框', e); });
        }, 'small') : null),
        h('label', { class: 'check' }, eulaIn, '我同意 Minecraft EULA'), h('div', { class: 'muted small' }, '原服主已经同意过的包不用再勾。'), eulaNote);
    }
    // As the creation wizard does: a name no server has yet and the lowest port from the pack's own
    // that no server and no program uses, each only while the person has not typed one. An offer
    // waits while its field has the focus (come in the middle of typing, it would mix itself into
    // what is typed) and is taken on leaving the field untyped.
    function suggestFree(s) {
      var typed = {}, offers = {};
      function take(which, inp) {
        var o = offers[which];
        if (!o || typed[which] || document.activeElement === inp || pack !== s || !live(gen)) return;
        offers[which] = null;
        o();
      }
      nameIn.addEventListener('input', function () { typed.name = true; offers.name = null; showTaken(); });
      nameIn.addEventListener('blur', function () { take('name', nameIn); });
      // a note about the port the field held goes once another one is typed
      portIn.addEventListener('input', function () { typed.port = true; offers.port = null; portNote.textContent = ''; });
      portIn.addEventListener('blur', function () { take('port', portIn); });
      var want = nameIn.value.trim();
      QV().api('/api/instances').then(function (list) {
        if (pack !== s || !live(gen)) return;
        known = list;
        if (typed.name || !want) { showTaken(); return; }
        if (!takenText(want)) return;
        offers.name = function () {
          for (var i = 2; i <= 99; i++) {
            if (!takenText(want + ' ' + i)) { nameIn.value = want + ' ' + i; nameNote.textContent = '已经有一台叫「' + want + '」的服务器，名字换成了「' + nameIn.value + '」。'; return; }
          }
          showTaken();
        };
        take('name', nameIn);
      }, function () { /* keep the pack's name */ });
      var from = s.port || 25565;
      QV().api('/api/ports/suggest?from=' + from).then(function (p) {
        if (pack !== s || !live(gen) || typed.port || !p || !p.port || p.port === from) return;
        offers.port = function () {
          portIn.value = String(p.port);
          portNote.textContent = '端口 ' + from + ' 已被' + (p.usedBy ? '服务器「' + p.usedBy + '」' : p.fromProcess ? '程序 ' + p.fromProcess : '别的程序') + '占用，已换成 ' + p.port + '。';
        };
        take('port', portIn);
      }, function () { /* keep the pack's port */ });
    }
    function checkPort() {
      var p = parseInt(portIn.value, 10);
      portNote.textContent = '';
      if (!(p >= 1 && p <= 65535) || String(p) !== portIn.value.trim()) { portNote.textContent = '端口需为 1 ~ 65535 的整数'; return; }
      if (pack && p === pack.port) return;
      QV().api('/api/ports/' + p).then(function (r) {
        var tcp = r && r.tcp;
        if (tcp && tcp.free === false) {
          var o = (tcp.owners || [])[0];
          var who = o && (o.instance || o.process);
          portNote.textContent = who ? '端口 ' + p + ' 正被「' + who + '」占用，启动会失败' : '端口 ' + p + ' 正被占用';
        } else if (r && r.instances && r.instances.length) {
          portNote.textContent = '端口 ' + p + ' 也是列表里某台服务器要用的';
        }
      }, function () { /* a failed check says nothing */ });
    }
    function start() {
      if (busy) return;
      if (!pack) { fileNote.textContent = '交接包还没上传完，或上传失败了'; return; }
      nameNote.textContent = ''; eulaNote.textContent = '';
      if (!nameIn.value.trim()) { nameNote.textContent = '请给这台服务器起个名字'; return; }
      if ((memNote.textContent = memText())) { memIn.focus(); return; }
      busy = true; goBtn.disabled = true;
      QV().api('/api/instances').then(function (list) {
        if (!live(gen)) return;
        known = list;
        if (showTaken()) { busy = false; goBtn.disabled = false; nameIn.focus(); return; }
        send();
      }, function () { if (live(gen)) send(); });
    }
    function send() {
      var body = {
        file: pack.file, name: nameIn.value.trim(), xmxMb: parseInt(memIn.value, 10) || 0, port: parseInt(portIn.value, 10) || 0,
        eula: eulaIn.checked, root: root_ !== ((S().app && S().app.serversRoot) || '') ? root_ : '', javaMajor: parseInt(javaSel.value, 10) || 0
      };
      QV().api('/api/transfer/import', { method: 'POST', body: body }).then(function (r) {
        busy = false;
        // the program keeps the uploaded package after a failed import, so "再试一次" needs no new upload
        if (QV().startedTask) QV().startedTask(r.taskId, function () { return QV().api('/api/transfer/import', { method: 'POST', body: body }).then(function (r2) { return r2 && r2.taskId; }); });
        var p = (r && r.pack) || {};
        toast('开始导入：' + [p.core, p.mc].filter(Boolean).join(' ') + '（' + (p.mods || 0) + ' 个模组' + (p.plugins ? ' / ' + p.plugins + ' 个插件' : '') + '）');
        QV().go('#/task/' + enc(r.taskId));
      }, function (e) {
        busy = false; goBtn.disabled = false;
        toastErr('无法导入交接包', e);
        if (errText(e).indexOf('EULA') >= 0) eulaNote.textContent = errText(e);
      });
    }
    return wrap;
  }

  function hasHandover() {
    var has = QV().hasRoute;
    return typeof has === 'function' && has('POST', '/api/transfer/upload') && has('POST', '/api/transfer/import');
  }

  var QVToolbox = {
    TOOLS: TOOLS,
    render: function (id, main, gen) {
      id = id || '';
      if (!id) return home(main);
      if (id === 'skin-pack') return skinTool(main, gen);
      if (id === 'mrpack-export') return mrpackTool(main, gen);
      return notFound(main);
    }
  };
  // The handover screens are there only while the program answers their routes.
  Object.defineProperty(QVToolbox, 'exportDialog', {
    enumerable: true,
    get: function () {
      var has = QV().hasRoute;
      return typeof has === 'function' && has('POST', '/api/instances/{}/transfer/export') ? exportDialog : undefined;
    }
  });
  Object.defineProperty(QVToolbox, 'importView', { enumerable: true, get: function () { return hasHandover() ? importView : undefined; } });
  root.QVToolbox = QVToolbox;
})(typeof window !== 'undefined' ? window : globalThis);
