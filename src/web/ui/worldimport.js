/* Quarvane page: world import ("换地图"). The sub-view of a server's "世界与备份" tab (status,
   restore points, choosing a world, the plan, the import task and the way back), the source
   chooser of the creation wizard's "用已有地图开服", and the origin line of the backups view.
   Everything a world brings with it (names, issue texts, readmes, paths) is set as plain text. */
(function (root) {
  'use strict';

  var MAX_UPLOAD = 8 * 1024 * 1024 * 1024;
  var TASKS_KEY = 'qv_world_tasks';
  var LAYOUTS = {
    legacy: '旧版布局（26.1 以前的原版）',
    'legacy-bukkit': '旧版 Paper / Spigot 布局（主世界、下界、末地三个文件夹）',
    modern: '新版布局（26.1 起的原版）',
    'modern-paper': '新版 Paper 布局（26.1 起）'
  };
  var KIND_TITLES = {
    'java-world': '没找到能导入的地图', 'damaged-world': '这份世界缺了关键文件', bedrock: '这是基岩版的世界',
    structure: '这是建筑蓝图，不是完整的世界', 'resource-pack': '这是资源包', datapack: '这是数据包', modpack: '这是整合包',
    server: '这是一份完整的服务端', qvpack: '这是 Quarvane 的交接包', archive: '这个压缩包读不了'
  };
  var TAGS = {
    staging: '没走完', staged: '没走完', committing: '正在换', 'rolling-back': '正在退回', 'rolled-back': '没有生效',
    restoring: '正在换回', restored: '已换回', stuck: '要人处理', unreadable: '记录读不出来'
  };
  var DIMS = { 'minecraft:overworld': '主世界', 'minecraft:the_nether': '下界', 'minecraft:the_end': '末地' };
  var SETTING_NAMES = { difficulty: '难度', gamemode: '默认游戏模式', hardcore: '极限模式' };
  var VALUES = { peaceful: '和平', easy: '简单', normal: '普通', hard: '困难', survival: '生存', creative: '创造',
    adventure: '冒险', spectator: '旁观', 'true': '开', 'false': '关', '': '没有设' };


  function QV() { return root.QV || {}; }
  function h() { return QV().h.apply(null, arguments); }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
  function add(el, kids) {
    (Array.isArray(kids) ? kids : [kids]).forEach(function (k) { if (k != null) el.appendChild(typeof k === 'string' ? root.document.createTextNode(k) : k); });
    return el;
  }
  function btn(text, fn, cls, attrs) { return h('button', Object.assign({ type: 'button', class: 'btn small ' + (cls || ''), onclick: fn }, attrs || {}), text); }
  function enc(s) { return encodeURIComponent(s); }
  function errBox(concl, e) {
    var text = (QV().errSummary ? QV().errSummary(concl, e) : concl + '：' + ((e && e.message) || ''));
    return h('div', { class: 'errbox' }, h('div', { class: 'concl' }, text), btn('复制', function () { if (QV().copyText) QV().copyText(text); }));
  }
  function fmtBytes(n) {
    n = Number(n) || 0;
    if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
    if (n >= 1048576) return (n / 1048576).toFixed(0) + ' MB';
    return Math.ceil(n / 1024) + ' KB';
  }
  function isLocal() { return QV().isLocal ? QV().isLocal() : false; }
  function toastErr(c, e) { if (QV().toastErr) QV().toastErr(c, e); }

  /* ---- held scans ---- */
  var held = null; // {id, owner}
  function hold(id, owner) {
    if (held && held.id !== id) discard(held.id);
    held = id ? { id: id, owner: owner } : null;
  }
  function discard(id) {
    if (!id) return;
    if (held && held.id === id) held = null;
    QV().api('/api/world/discard', { method: 'POST', body: { scanId: id } }).catch(function () { /* ignored */ });
  }
  function dropHeldIfGone() { if (held && held.owner && held.owner.isConnected === false) discard(held.id); }
  if (root.addEventListener) root.addEventListener('hashchange', function () { setTimeout(dropHeldIfGone, 0); });

  // server name → {scan, cand} of the last import started here, to check it again after a failure.
  var picks = {};

  /* ---- running tasks (survive a reload) ---- */
  function tasks() { try { return JSON.parse(root.sessionStorage.getItem(TASKS_KEY) || '{}') || {}; } catch (e) { return {}; } }
  function setTask(inst, t) {
    var all = tasks();
    if (t) all[inst] = t; else delete all[inst];
    try { root.sessionStorage.setItem(TASKS_KEY, JSON.stringify(all)); } catch (e) { /* private mode */ }
  }

  function applies(inst) {
    if (!inst) return false;
    if (inst.kind === 'proxy' || inst.core === 'velocity' || inst.core === 'waterfall') return false;
    return true;
  }
  function origin(ws) {
    var pts = (ws && ws.points) || [];
    if (pts.some(function (p) { return ['committing', 'rolling-back', 'restoring', 'stuck', 'unreadable'].indexOf(p.state) >= 0; })) return { kind: 'busy' };
    var lv = String((ws && ws.levelName) || '').toLowerCase();
    for (var i = 0; i < pts.length; i++) {
      var p = pts[i];
      if (String(p.levelName || '').toLowerCase() !== lv) continue;
      if (p.state === 'committed') return { kind: 'import', source: p.source, time: p.created };
      if (p.state === 'restored') return { kind: 'returned', time: p.created };
    }
    return null;
  }

  /* ---- choosing a source ---- */
  // Calls done(scan) with a scan that has candidates; owner is the element that holds the scan.
  function sourceChooser(owner, done) {
    var wrap = h('div', { class: 'wi-card' });
    var state = h('div', { class: 'small muted' });
    var xhr = null;
    function scanned(scan) {
      hold(scan.id, owner);
      if (scan.kind !== 'java-world' || !(scan.candidates || []).length) { refusal(scan); return; }
      done(scan);
    }
    function refusal(scan) {
      clear(wrap);
      var blocks = (scan.issues || []).filter(function (i) { return i.sev === 'block'; });
      var shown = blocks.length ? blocks : (scan.issues || []);
      add(wrap, h('h4', null, (KIND_TITLES[scan.kind] || '没认出这是什么') + '，不能当地图导入。'));
      shown.forEach(function (i) { add(wrap, h('div', { class: 'wi-block' }, i.msg)); });
      (scan.candidates || []).forEach(function (c) {
        (c.issues || []).filter(function (i) { return i.sev === 'block'; }).forEach(function (i) { add(wrap, h('div', { class: 'wi-block' }, (c.folderName || '') + '：' + i.msg)); });
      });
      add(wrap, h('div', { class: 'small muted' }, '来源：' + ((scan.source && scan.source.name) || '')));
      var rest = (scan.issues || []).filter(function (i) { return shown.indexOf(i) < 0; });
      if (rest.length) add(wrap, [h('div', null, '另外注意到'), h('ul', null, rest.map(function (i) { return h('li', null, i.msg); }))]);
      add(wrap, btn('换一个来源', function () { discard(scan.id); redraw(); }));
    }
    function scanPath(p) {
      if (!p) { add(clear(state) || state, '先选一个文件夹，或者把完整路径填进来'); return; }
      clear(state); add(state, '正在检测…');
      QV().api('/api/world/scan', { method: 'POST', body: { path: p } }).then(scanned, function (e) { clear(state); add(state, errBox('检测失败', e)); });
    }
    function upload(file) {
      clear(state);
      if (file.size > MAX_UPLOAD) { add(state, '这个文件有 ' + (file.size / 1073741824).toFixed(1) + ' GB，超过了 8 GB 的上限'); return; }
      if (/\.(rar|7z|tar|gz|xz|bz2)$/i.test(file.name)) { add(state, '只能直接读 ZIP 压缩包。先用解压软件解开，再打包成 ZIP 或者在运行 Quarvane 的电脑上选解出来的文件夹'); return; }
      var fd = new FormData();
      fd.append('file', file, file.name);
      // the chooser is emptied so the same file can be picked again; the name stays in sight
      var shown = wrap.querySelector('.file-name');
      if (shown) shown.textContent = file.name;
      xhr = QV().uploadProgress('/api/world/upload', fd, state, { after: '正在检测地图…', name: file.name });
      xhr.then(function (data) { xhr = null; scanned(data); }, function (e) {
        xhr = null;
        clear(state);
        if (e && e.aborted) add(state, '已停止上传');
        else if (e && e.name === 'TypeError') add(state, '上传中断了');
        else add(state, errBox('上传失败', e));
      });
    }
    function redraw() {
      clear(wrap);
      clear(state);
      if (isLocal()) {
        var inp = h('input', { type: 'text', placeholder: '地图文件夹或 ZIP 的完整路径' });
        add(wrap, h('div', { class: 'wi-row' }, btn('选择地图文件夹', function () {
          QV().api('/api/pickdir', { method: 'POST' }).then(function (d) { if (d && d.path) { inp.value = d.path; scanPath(d.path); } }, function (e) { toastErr('无法打开文件夹选择框', e); });
        }), inp, btn('检测', function () { scanPath(inp.value.trim()); })));
      } else {
        add(wrap, h('div', { class: 'small muted' }, '地图文件夹只能在运行 Quarvane 的那台电脑上选；在这台设备上请上传地图的 ZIP 压缩包。'));
      }
      var file = h('input', { type: 'file', accept: '.zip', class: 'wi-file' });
      file.addEventListener('change', function () { var f = file.files && file.files[0]; file.value = ''; if (f) upload(f); });
      add(wrap, h('div', { class: 'wi-row' }, h('label', null, '上传 ZIP：', QV().filePick ? QV().filePick(file, '选择 ZIP…') : file)));
      add(wrap, state);
    }
    // An upload whose chooser is gone (view left, chooser closed) is aborted.
    var seen = false, watch = setInterval(function () {
      if (wrap.isConnected) { seen = true; return; }
      if (!seen) return;
      clearInterval(watch);
      if (xhr) xhr.cancel();
    }, 500);
    redraw();
    return wrap;
  }

  // Lets the person pick one candidate; one goes straight on.
  function pickCandidate(scan, el, done) {
    var cs = scan.candidates || [];
    if (cs.length === 1) { done(cs[0]); return; }
    clear(el);
    add(el, h('h4', null, '找到了 ' + cs.length + ' 张地图，选一张'));
    cs.forEach(function (c) {
      var blocked = (c.issues || []).some(function (i) { return i.sev === 'block'; });
      add(el, h('div', { class: 'wi-card wi-row' }, h('b', null, mapName(c)), h('span', { class: 'small muted' },
        ((c.meta && c.meta.versionName) || '版本未知') + ' · ' + fmtBytes(c.bytes) + ' · ' + (LAYOUTS[c.layout] || c.layout || '') + ' · ' + (c.root || '（来源本身）') + ((c.group || []).length ? '（连同 ' + c.group.join('、') + '）' : '')),
        btn('用这张', function () { done(c); }, 'primary', { disabled: blocked })));
    });
  }
  function mapName(c) { return (c && ((c.meta && c.meta.levelName) || c.folderName)) || '没有名字的地图'; }
  function relationText(r) {
    return { same: '地图和服务器是同一个版本。', older: '地图来自旧版本：游戏会升级这份副本，升级后旧版本就打不开它了。',
      newer: '地图来自更新的版本，这台服务器读不了。' }[r] || '认不出地图和服务器的版本关系。';
  }

  /* ---- the plan ---- */
  // Draws the plan; returns {ack, stop, settings} inputs.
  function planView(el, scan, cand, plan, mode) {
    clear(el);
    var out = { ack: null, stop: null, settings: [] };
    add(el, h('div', { class: 'wi-card' }, h('h4', null, mapName(cand)),
      h('div', { class: 'small muted' }, fmtBytes(cand.bytes) + ' · ' + (cand.files || 0) + ' 个文件 · ' + (LAYOUTS[plan.layout] || plan.layout || '') + ' · 来源：' + ((scan.source && scan.source.name) || '')),
      h('div', null, relationText(plan.relation))));
    var issues = (plan.issues || []).filter(function (i) { return !(i.code === 'dims-not-provided' && (plan.missing || []).length); });
    var by = function (s) { return issues.filter(function (i) { return i.sev === s; }); };
    by('block').forEach(function (i) { add(el, h('div', { class: 'wi-block' }, i.msg, i.detail ? h('div', { class: 'small muted' }, i.detail) : null)); });
    var confirms = by('confirm');
    if (confirms.length) {
      confirms.forEach(function (i) { add(el, h('div', { class: 'wi-warn' }, i.msg)); });
      out.ack = h('input', { type: 'checkbox', class: 'wi-ack' });
      add(el, h('label', { class: 'check' }, out.ack, '我已了解上面需要确认的事项'));
    }
    var warns = by('warn');
    if (warns.length) add(el, [h('h4', null, '要留意'), h('ul', null, warns.map(function (i) { return h('li', null, i.msg); }))]);
    var dims = (cand.dimensions || []).map(function (d) { return (DIMS[d.id] || d.id) + '（' + (d.regions || 0) + ' 个区域文件）'; });
    var m = cand.meta || {}, has = [];
    has.push('维度：' + (dims.join('、') || '没认出维度') + ((plan.missing || []).length ? '；没有' + plan.missing.join('、') + '，服务器会新生成' : ''));
    if ((cand.datapacks || []).length) has.push('数据包：' + cand.datapacks.join('、'));
    if (cand.resourcePack) has.push('自带资源包（resources.zip）');
    if ((m.serverBrands || []).length) has.push('存过这张地图的服务端：' + m.serverBrands.join('、'));
    if (m.wasModded) has.push('这张地图用模组版的游戏打开过');
    has.push(cand.playerFiles ? cand.playerFiles + ' 个玩家的存档' : '没有玩家存档');
    if ((cand.sourceHints || []).length) has.push('旁边这些不会导入：' + cand.sourceHints.join('、'));
    add(el, [h('h4', null, '地图里有什么'), h('ul', { class: 'small wi-contents' }, has.map(function (t) { return h('li', null, t); }))]);
    if (mode === 'import') {
      add(el, h('div', { class: 'small' }, (plan.replace || []).length ? '会被换下来放进恢复点：' + plan.replace.join('、') : '这台服务器还没有世界文件夹，不会替换任何东西。'));
      add(el, h('div', { class: 'small muted' }, '不会动的：服务器的设置（除非下面勾选）、模组、插件、白名单和管理员名单，以及别的世界文件夹。'));
      (plan.settings || []).forEach(function (s) {
        var box = h('input', { type: 'checkbox' });
        out.settings.push({ key: s.key, box: box });
        add(el, h('label', { class: 'check' }, box, (SETTING_NAMES[s.key] || s.key) + '：' + (VALUES[s.before] != null ? VALUES[s.before] : s.before) + ' → ' + (VALUES[s.after] != null ? VALUES[s.after] : s.after)));
      });
    } else {
      add(el, h('div', { class: 'small' }, '开服时会先把地图放进新服务器；放不进去就不会建这台服务器。'));
    }
    (cand.readme || []).forEach(function (f) {
      var d = h('details'), body = h('div', { class: 'wi-readme' });
      add(d, [h('summary', null, '说明书：' + f), body]);
      d.addEventListener('toggle', function () {
        if (!d.open || body.dataset.loaded) return;
        body.dataset.loaded = '1';
        QV().api('/api/world/readme', { method: 'POST', body: { scanId: scan.id, candidate: cand.id, file: f } }).then(function (r) {
          body.textContent = (r && r.text) || '（这份说明是空的）';
        }, function (e) { add(body, errBox('读不了说明书', e)); });
      });
      add(el, d);
    });
    by('info').forEach(function (i) { add(el, h('div', { class: 'small muted' }, i.msg)); });
    add(el, h('div', { class: 'small' }, '需要空间 ' + fmtBytes(plan.needBytes) + '，' + (plan.freeBytes ? '还剩 ' + fmtBytes(plan.freeBytes) : '没查到还剩多少')));
    if (mode === 'import' && plan.mustStop) {
      out.stop = h('input', { type: 'checkbox', class: 'wi-stop' });
      add(el, h('label', { class: 'check' }, out.stop, '停服并导入'));
    }
    return out;
  }

  /* ---- the server's sub-view ---- */
  // ctx (optional) is the detail page's context; its inst follows the page head's refreshes.
  function render(body, inst, gen, ctx) {
    var name = inst && inst.name;
    var shownStatus = '';
    function headStatus() { return (ctx && ctx.inst && ctx.inst.status) || ''; }
    var view = h('div', { class: 'wi-view' });
    add(body, view);
    var last = '', lastWs = null;
    var alive = function () { return view.isConnected && (!QV().alive || gen == null || QV().alive(gen)); };
    var t = tasks()[name];
    if (t) showTask(t); else loadStatus();

    function loadStatus() {
      QV().api('/api/instances/' + enc(name) + '/world').then(function (ws) {
        if (!alive()) return;
        var key = JSON.stringify(ws);
        shownStatus = ws.status || '';
        if (key === last) return;
        last = key;
        drawStatus(ws);
      }, function (e) { if (!alive()) return; clear(view); add(view, errBox('读不了地图状态', e)); });
    }
    var ticks = 0, timer = setInterval(function () {
      if (!alive()) { clearInterval(timer); return; }
      if (view.dataset.mode !== 'status') return;
      ticks++;
      var moved = headStatus() && shownStatus && headStatus() !== shownStatus;
      if (moved || ticks % 8 === 0 || (view.dataset.busy === '1' && ticks % 2 === 0)) loadStatus();
    }, 1500);

    function drawStatus(ws) {
      lastWs = ws;
      clear(view);
      view.dataset.mode = 'status';
      view.dataset.busy = ws.busy ? '1' : '';
      if (ws.proxy) { add(view, h('div', { class: 'muted' }, '代理端没有自己的世界。')); return; }
      if (ws.busy) {
        var box = h('div', { class: 'wi-warn' }, ws.busy);
        (ws.points || []).forEach(function (p) { (p.stuck || []).forEach(function (x) { add(box, h('div', { class: 'mono small' }, x)); }); });
        if (ws.blocked) add(box, [h('div', { class: 'small' }, '处理掉占用文件的程序以后再试。'), btn('重试恢复', function () {
          QV().api('/api/instances/' + enc(name) + '/world/retry', { method: 'POST' }).then(function () { last = ''; loadStatus(); }, function (e) { toastErr('恢复没有成功', e); });
        })]);
        add(view, box);
      }
      add(view, h('div', { class: 'wi-row' }, h('span', null, '当前世界：'), h('b', { class: 'wi-level' }, ws.levelName), h('span', { class: 'small muted' }, '服务器' + (ws.status === 'stopped' ? '已停止' : '在运行')),
        btn('导入并替换当前地图', function () { choose(ws); }, 'primary', { disabled: !!ws.busy })));
      var pts = ws.points || [];
      if (!pts.length) { add(view, h('div', { class: 'muted small' }, '还没有导入过地图。')); return; }
      add(view, h('h4', null, '恢复点'));
      pts.forEach(function (p, i) {
        var later = pts.slice(0, i).some(function (q) { return q.state === 'committed' && String(q.levelName).toLowerCase() === String(p.levelName).toLowerCase(); });
        var tag = p.state === 'committed' ? (later ? '更早的导入' : '已导入') : (TAGS[p.state] || '状态不明');
        var card = h('div', { class: 'wi-card wi-point' }, h('div', { class: 'wi-row' }, h('span', { class: 'wi-tag' }, tag), h('b', null, p.candidate || p.id),
          h('span', { class: 'small muted' }, (QV().fmtTime ? QV().fmtTime(p.created) : (p.created || '')) + ' · 来源：' + (p.source || ''))));
        add(card, h('div', { class: 'small' }, pointSentence(p, later, ws)));
        if (p.error) add(card, h('div', { class: 'small' }, p.error));
        (p.stuck || []).forEach(function (s) { add(card, h('div', { class: 'mono small' }, s)); });
        add(card, h('div', { class: 'small muted' }, '旧世界 ' + fmtBytes(p.oldBytes) + ' · 换回时留下的 ' + fmtBytes(p.keptBytes) + ' · 暂存 ' + fmtBytes(p.stagedBytes)));
        var free = ws.status === 'stopped' && !ws.busy;
        var row = h('div', { class: 'wi-row' });
        if (p.canReturn) add(row, btn('恢复导入前的地图', function () { restore(p); }, '', { disabled: !free }));
        if (['committed', 'rolled-back', 'restored'].indexOf(p.state) >= 0) add(row, btn('删除恢复点', function () { del(p); }, 'danger-text', { disabled: !free }));
        add(card, row);
        add(view, card);
      });
    }
    function pointSentence(p, later, ws) {
      if (p.state === 'committed') {
        if (later) return '之后又导入过别的地图，这次导入前的地图只能留着或删掉。';
        if (p.canReturn) return '导入前的地图在这个恢复点里，可以换回去。';
        if (String(p.levelName).toLowerCase() !== String(ws.levelName).toLowerCase()) return '这次导入的是「' + p.levelName + '」，现在的 level-name 不是它；改回来以后才能换回。';
        return p.hasOld ? '导入前的地图留在这个恢复点里。' : '导入前这台服务器没有世界，没有可以换回的地图。';
      }
      return {
        staging: '复制地图时中断了，没有替换任何文件。', staged: '地图复制好了，但没有换上，没有替换任何文件。',
        committing: '正在把新地图换上。', 'rolling-back': '换地图没成功，正在退回原来的地图。', 'rolled-back': '换地图没成功，已经退回原来的地图。',
        restoring: '正在换回导入前的地图。', restored: '已经换回导入前的地图，导入的那张放在旁边，没有删除。',
        stuck: '自动恢复没能完成，要人处理下面这些文件夹。', unreadable: '这次换地图的记录读不出来。'
      }[p.state] || '';
    }
    function restore(p) {
      QV().confirmDlg({ title: '换回导入前的地图？', danger: true, text: '现在的世界会放到恢复点旁边，不会删除。', ok: '换回' }).then(function (v) {
        if (!v) return;
        QV().api('/api/instances/' + enc(name) + '/world/restore', { method: 'POST', body: { id: p.id, confirm: 'restore' } }).then(function (r) {
          var t2 = { id: r.taskId, kind: 'restore' };
          setTask(name, t2);
          showTask(t2);
        }, function (e) { toastErr('不能换回', e); });
      });
    }
    function del(p) {
      var warn = p.stagedBytes > 0 ? '这里还有暂存的数据，可能是唯一的一份。' : '';
      QV().confirmDlg({ title: '删除这个恢复点？', danger: true, text: warn + '删了就不能再换回。', ok: '删除' }).then(function (v) {
        if (!v) return;
        QV().api('/api/instances/' + enc(name) + '/world/delete', { method: 'POST', body: { id: p.id, confirm: 'delete' } }).then(function () { last = ''; loadStatus(); }, function (e) { toastErr('删不了', e); });
      });
    }
    // pick: {scan, cand} of an earlier import to check again without choosing the source again.
    function choose(ws, pick) {
      clear(view);
      view.dataset.mode = 'choose';
      var stage = h('div');
      add(view, [h('div', { class: 'wi-row' }, h('h3', null, '换一张地图'), btn('回到换地图页', function () { if (held) discard(held.id); last = ''; loadStatus(); })), stage]);
      if (pick) { plan(pick.scan, pick.cand, stage, ws); return; }
      add(stage, sourceChooser(view, function (scan) {
        pickCandidate(scan, stage, function (cand) { plan(scan, cand, stage, ws); });
      }));
    }
    function plan(scan, cand, el, ws) {
      clear(el); add(el, h('div', { class: 'muted' }, '正在核对…'));
      QV().api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: cand.id, inst: name } }).then(function (p) {
        if (!alive()) return;
        var inputs = planView(el, scan, cand, p, 'import');
        var why = h('div', { class: 'small muted wi-why' });
        var go = btn('导入并替换当前地图', run, 'primary wi-run');
        add(el, h('div', { class: 'wi-row' }, go, why));
        function check() {
          var miss = [];
          if (p.blocked) miss.push('地图有标红的问题，不能导入');
          if (p.needConfirm && !(inputs.ack && inputs.ack.checked)) miss.push('先勾选「我已了解上面需要确认的事项」');
          if (p.mustStop && !(inputs.stop && inputs.stop.checked)) miss.push('服务器在运行，要勾选「停服并导入」');
          go.disabled = miss.length > 0;
          why.textContent = miss.join('；');
        }
        [inputs.ack, inputs.stop].forEach(function (b) { if (b) b.addEventListener('change', check); });
        check();
        function run() {
          var keys = inputs.settings.filter(function (s) { return s.box.checked; }).map(function (s) { return s.key; });
          var stop = !!(inputs.stop && inputs.stop.checked);
          var online = stop ? ((ctx && ctx.inst && ctx.inst.onlineCount) || 0) : 0;
          QV().confirmDlg({ title: '替换这台服务器的地图？', danger: true, ok: online ? '断开 ' + online + ' 名玩家，导入并替换' : '导入并替换',
            text: '会换下：' + ((p.replace || []).join('、') || '没有') + (keys.length ? '；改设置：' + keys.join('、') : '') +
              (stop ? '；先停服' + (online ? '，在线的 ' + online + ' 名玩家会被断开' : '') : '') }).then(function (v) {
            if (!v) return;
            QV().api('/api/world/import', { method: 'POST', body: { planId: p.id, confirm: 'replace', acknowledge: !!(inputs.ack && inputs.ack.checked), settings: keys, stopFirst: stop } }).then(function (r) {
              var t2 = { id: r.taskId, kind: 'import', scan: scan.id, cand: cand.id };
              setTask(name, t2);
              picks[name] = { scan: scan, cand: cand };
              held = null;
              showTask(t2);
            }, function (e) { add(el, errBox('没能开始导入', e)); });
          });
        }
      }, function (e) { clear(el); add(el, errBox('核对失败', e)); });
    }
    function showTask(t2) {
      clear(view);
      view.dataset.mode = 'task';
      var box = h('div', { class: 'wi-card wi-task' });
      add(view, box);
      function poll() {
        if (!alive()) return;
        QV().api('/api/tasks/' + enc(t2.id)).then(function (task) {
          if (!alive()) return;
          clear(box);
          add(box, h('h4', null, task.title || ''));
          var running = -1;
          add(box, h('ol', null, (task.steps || []).map(function (s, i) { if (s.status === 'running') running = i; return h('li', { class: 'small' }, s.name, s.status === 'done' ? [' ', QV().icon ? QV().icon('ok') : ''] : s.status === 'running' ? ' …' : ''); })));
          if (task.total > 0 && !task.ended) {
            var lit = Math.round(Math.min(1, task.done / task.total) * 30), bar = h('div', { class: 'wi-bar' });
            for (var i = 0; i < 30; i++) add(bar, h('span', { class: i < lit ? 'on' : '' }));
            add(box, [bar, h('div', { class: 'small' }, fmtBytes(task.done) + ' / ' + fmtBytes(task.total))]);
          }
          add(box, [h('div', { class: 'small muted' }, '过程记录'), h('div', { class: 'wi-log' }, (task.log || []).join('\n'))]);
          if (!task.ended) {
            if (t2.kind === 'import' && running <= 1) {
              add(box, btn('取消导入', function () {
                QV().api('/api/world/cancel', { method: 'POST', body: { taskId: t2.id } }).catch(function (e) { toastErr('取消不了', e); });
              }));
            } else if (t2.kind === 'import') {
              add(box, h('div', { class: 'small muted' }, '已经开始换地图，不能再取消；会做完或者自己退回。'));
            }
            setTimeout(poll, 1500);
            return;
          }
          setTask(name, null);
          var pick = picks[name] && t2.scan && picks[name].scan.id === t2.scan ? picks[name] : null;
          if (task.cancelled || task.error) {
            // The same map can be checked again; the scan is ours again until the view is left.
            if (t2.scan) hold(t2.scan, view);
            if (task.cancelled) add(box, h('div', { class: 'wi-result' }, '已取消，没有替换任何文件。'));
            else add(box, errBox('没有完成', new Error(task.error)));
          } else {
            add(box, h('div', { class: 'wi-result' }, task.result || ''));
            if (t2.scan) discard(t2.scan);
          }
          var row = h('div', { class: 'wi-row' });
          if (pick && (task.cancelled || task.error)) add(row, btn('重新核对这张地图', function () { choose(lastWs || {}, pick); }, 'primary'));
          add(row, btn('回到换地图页', function () { if (t2.scan) discard(t2.scan); last = ''; loadStatus(); }));
          add(box, row);
        }, function (e) {
          if (e && e.status === 404) { setTask(name, null); if (t2.scan) discard(t2.scan); last = ''; loadStatus(); return; }
          setTimeout(poll, 3000);
        });
      }
      poll();
    }
  }

  /* ---- the creation wizard ---- */
  // One wizard at a time: the chosen map, its plan for the software and version chosen last, and
  // the creation that was sent with it. `failed` outlives a reset: it is "接着用这张".
  var wiz = freshWizard(), failed = null, watching = 0;
  function freshWizard() {
    return { open: false, scan: null, cand: null, plan: null, planning: false, planErr: null, seq: 0,
      versionMissing: false, ack: false, submitted: false, created: false, page: null };
  }
  // The held scan belongs to the wizard page, however often the wizard redraws its steps.
  var wizOwner = { get isConnected() { return !!(wiz.page && wiz.page.isConnected); } };
  function brandCore(c) {
    var b = ((c.meta && c.meta.serverBrands) || []).join(' ').toLowerCase();
    if (b.indexOf('neoforge') >= 0) return 'neoforge';
    if (b.indexOf('forge') >= 0) return 'forge';
    if (/fabric|quilt/.test(b)) return 'fabric';
    if (/paper|spigot|purpur|bukkit/.test(b)) return 'paper';
    return 'vanilla';
  }
  function mapVersion(c) { return (c && c.meta && c.meta.versionName) || ''; }
  function useMap(st, scan, cand) {
    wiz.scan = scan; wiz.cand = cand; wiz.plan = null; wiz.planErr = null; wiz.versionMissing = false; wiz.ack = false;
    hold(scan.id, wizOwner);
    var core = brandCore(cand);
    if (st.core !== core) st.build = '';
    st.core = core;
    if (mapVersion(cand)) { if (st.mc !== mapVersion(cand)) st.build = ''; st.mc = mapVersion(cand); }
    if (cand.meta && cand.meta.snapshot) st.snapshots = true;
  }
  function dropMap() {
    if (wiz.scan && failed && failed.scan.id === wiz.scan.id) failed = null;
    if (wiz.scan) discard(wiz.scan.id);
    wiz.scan = null; wiz.cand = null; wiz.plan = null; wiz.planErr = null; wiz.versionMissing = false; wiz.ack = false;
  }

  // The strip above every step. redraw() draws the wizard's current step again.
  function wizardStrip(el, st, step, redraw) {
    wiz.page = (el.closest && el.closest('.page')) || el;
    clear(el);
    var locked = wiz.submitted;
    if (wiz.cand) {
      add(el, h('div', { class: 'wi-card wi-wizard wi-row' }, h('span', null, '用这张地图开服：'), h('b', { class: 'wi-mapname' }, mapName(wiz.cand)),
        h('span', { class: 'small muted' }, (mapVersion(wiz.cand) || '版本未知') + ' · ' + fmtBytes(wiz.cand.bytes)),
        btn('换一张', function () { dropMap(); wiz.open = true; st.step = 0; redraw(); }, '', { disabled: locked }),
        btn('不用地图', function () { dropMap(); wiz.open = false; redraw(); }, '', { disabled: locked })));
      return;
    }
    if (step > 0) { wiz.open = false; return; }
    if (!wiz.open) {
      add(el, h('div', { class: 'wi-card wi-wizard wi-row' }, btn('用已有地图开服', function () { wiz.open = true; redraw(); }),
        failed ? btn('接着用这张', function () { useMap(st, failed.scan, failed.cand); redraw(); }, 'primary wi-again') : null,
        failed ? h('span', { class: 'small muted' }, '上次没开成服的地图：' + mapName(failed.cand)) : null));
      return;
    }
    var stage = h('div');
    add(el, h('div', { class: 'wi-card wi-wizard' }, h('div', { class: 'wi-row' }, h('h4', null, '用已有地图开服'),
      btn('收起', function () { wiz.open = false; if (held) discard(held.id); redraw(); })), stage));
    add(stage, sourceChooser(wizOwner, function (scan) {
      pickCandidate(scan, stage, function (cand) { useMap(st, scan, cand); redraw(); });
    }));
  }

  // On the version step: the map's version must be in the list, else the person picks one.
  function wizardVersion(st, versions) {
    var v = mapVersion(wiz.cand);
    if (!v) return '';
    wiz.versionMissing = (versions || []).indexOf(v) < 0;
    if (!wiz.versionMissing) return '';
    if (st.mc === v) { st.mc = ''; st.build = ''; }
    return '地图是用 ' + v + ' 保存的，版本列表里没有这个版本，请自己选一个。选比地图新的版本，游戏会升级这份地图；选旧的版本可能读不了。';
  }

  // The last step: a fresh plan for the software and version chosen now. form has the selects
  // {difficulty, gamemode} of the settings so the map's own values can be filled in.
  function wizardFinal(el, st, form) {
    if (!wiz.cand) return;
    wiz.page = (el.closest && el.closest('.page')) || el;
    var seq = ++wiz.seq;
    var scan = wiz.scan, cand = wiz.cand;
    wiz.plan = null; wiz.planErr = null; wiz.planning = true; wiz.ack = false;
    var box = h('div', { class: 'wi-card wi-final' });
    clear(el); add(el, box);
    add(box, h('div', { class: 'muted' }, '正在按核心「' + st.core + '」和版本「' + st.mc + '」核对地图…'));
    function again() { wizardFinal(el, st, form); }
    QV().api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: cand.id, newInst: true, core: st.core, mc: st.mc } }).then(function (p) {
      if (seq !== wiz.seq || wiz.cand !== cand) return;
      wiz.planning = false;
      wiz.plan = p;
      var inputs = planView(box, scan, cand, p, 'create');
      if (inputs.ack) inputs.ack.addEventListener('change', function () { wiz.ack = inputs.ack.checked; });
      var fill = fillButton(cand, form);
      if (fill) add(box, fill);
    }, function (e) {
      if (seq !== wiz.seq || wiz.cand !== cand) return;
      wiz.planning = false;
      wiz.planErr = e;
      clear(box);
      add(box, [errBox('地图还没有核对成功', e), h('div', { class: 'wi-row' }, btn('重新核对', again, 'primary'))]);
    });
    wiz.replan = again;
  }
  var DIFFS = ['peaceful', 'easy', 'normal', 'hard'], MODES = ['survival', 'creative', 'adventure', 'spectator'];
  function fillButton(cand, form) {
    var m = cand.meta || {};
    if (!form || !form.difficulty || !form.gamemode) return null;
    var d = m.hasDifficulty && DIFFS[m.difficulty], g = m.hasGameType && MODES[m.gameType];
    if ((!d || form.difficulty.value === d) && (!g || form.gamemode.value === g)) return null;
    var parts = [];
    if (d) parts.push('难度' + VALUES[d]);
    if (g) parts.push('游戏模式' + VALUES[g]);
    var b = btn('按地图设置：' + parts.join('、'), function () {
      if (d) form.difficulty.value = d;
      if (g) form.gamemode.value = g;
      b.remove();
    }, 'wi-fill');
    return h('div', { class: 'wi-row' }, b, h('span', { class: 'small muted' }, '地图里存的难度或游戏模式和下面填的不一样'));
  }

  // null without a map; {error} while the plan cannot be used; else the two creation fields.
  function wizardCreateFields() {
    if (!wiz.cand) return null;
    if (wiz.planning) return { error: '还在核对地图，等一下再点' };
    if (!wiz.plan) return { error: '地图还没有核对成功。先点上面的「重新核对」，或者换一张地图' };
    if (wiz.plan.blocked) return { error: '这张地图不能用这个核心和版本开服，先看上面标红的原因' };
    if (wiz.plan.needConfirm && !wiz.ack) return { error: '先勾选「我已了解上面需要确认的事项」' };
    return { worldPlan: wiz.plan.id, worldAck: !!wiz.ack };
  }
  // The chosen map as the wizard shows it, or null.
  function wizardMap() { return wiz.cand ? { name: mapName(wiz.cand), version: mapVersion(wiz.cand), core: brandCore(wiz.cand) } : null; }
  // What a creation's draft keeps of the map, for the way back to the filled-in wizard.
  function draftMap() { return wiz.cand ? { scan: wiz.scan, cand: wiz.cand } : null; }
  function wizardCreated(taskId) {
    if (!wiz.cand) return;
    var map = { scan: wiz.scan, cand: wiz.cand };
    wiz.created = true;
    if (held && held.id === map.scan.id) held = null;
    var me = ++watching, misses = 0;
    function poll() {
      if (me !== watching) return;
      QV().api('/api/tasks/' + enc(taskId)).then(function (t) {
        if (me !== watching) return;
        misses = 0;
        if (!t.ended) { setTimeout(poll, 3000); return; }
        if (t.error || t.cancelled) { failed = map; return; }
        if (failed && failed.scan.id === map.scan.id) failed = null;
        discard(map.scan.id);
      }, function () {
        if (me !== watching) return;
        if (++misses > 20) { discard(map.scan.id); return; }
        setTimeout(poll, 3000);
      });
    }
    setTimeout(poll, 3000);
  }
  // The creation request was refused: a refusal about the plan or the scan makes a new plan.
  function wizardCreateFailed(e) {
    wiz.submitted = false;
    var msg = String((e && e.message) || e || '');
    if (/导入计划|检测的结果|核心和版本|核心或版本/.test(msg) && wiz.replan && wiz.cand) wiz.replan();
  }
  function wizardRestore(map) {
    watching++;
    wiz = freshWizard();
    if (!map || !map.scan || !map.cand) return;
    wiz.scan = map.scan; wiz.cand = map.cand;
    hold(map.scan.id, wizOwner);
  }
  function wizardReset() {
    if (held) discard(held.id);
    wiz = freshWizard();
  }

  root.QVWorldImport = {
    TAB: 'world', TAB_LABEL: '地图', applies: applies, origin: origin, render: render,
    wizardOpen: function () { wiz.open = true; },
    wizardReset: wizardReset,
    wizardMap: wizardMap,
    draftMap: draftMap,
    wizardRestore: wizardRestore,
    wizardVersion: wizardVersion,
    wizardStrip: wizardStrip,
    wizardFinal: wizardFinal,
    wizardCreateFields: wizardCreateFields,
    wizardSubmitting: function () { wiz.submitted = true; },
    wizardCreated: wizardCreated,
    wizardCreateFailed: wizardCreateFailed
  };
})(typeof window !== 'undefined' ? window : globalThis);
