/* The AI companion page: a server's sub-page 「扩展 → AI 伙伴」. It shows what is installed, what
   friends need on their clients, the companion settings and no-dig zones, the link to the
   companion mod with the companions, and the recent events; it polls every 3 s and redraws a
   block only when its data changed, so half-typed input survives. */
(function (root) {
  'use strict';
  var QV = root.QV || {};
  var h, api;

  var RESULT = { done: '做完了', incomplete: '没做够', failed: '失败了', cancelled: '停下了', superseded: '被新任务顶掉了', timeout: '超时了' };
  var STATE = { starting: '准备中', idle: '空闲', busy: '忙' };
  var DIMS = { 'minecraft:overworld': '主世界', 'minecraft:the_nether': '下界', 'minecraft:the_end': '末地' };
  var TAGS = { ok: '已装好', inrange: '能用（不是实测过的版本）', outdated: '要换' };

  function instPath(name, rest) { return '/api/instances/' + encodeURIComponent(name) + rest; }
  function num(v) { return Math.round(v) === v ? String(v) : (Math.round(v * 10) / 10).toFixed(1); }
  function shortID(id) { return String(id || '').replace(/^minecraft:/, ''); }
  function mb(b) { return (b / 1048576).toFixed(1); }
  function dimName(d) { return DIMS[d] || shortID(d); }

  function actionTitle(op, a) {
    a = a || {};
    var n = function (k) { return typeof a[k] === 'number' ? num(a[k]) : ''; };
    switch (op) {
      case 'say': return '说话';
      case 'give': return '交出 ' + shortID(a.item) + (typeof a.count === 'number' ? ' ×' + num(a.count) : '') + (a.player ? ' 给 ' + a.player : '');
      case 'goto': return typeof a.y === 'number' ? '去 (' + n('x') + ', ' + n('y') + ', ' + n('z') + ')' : '去 (' + n('x') + ', ' + n('z') + ')';
      case 'stop': return '停下';
      case 'attack': return '打 ' + shortID(a.mob) + (typeof a.count === 'number' ? ' ×' + num(a.count) : '') + (typeof a.duration === 'number' ? '（守 ' + num(a.duration) + ' 秒）' : '');
      case 'follow': return a.player ? '跟着 ' + a.player : '跟着主人';
      case 'status': return '看状态';
      case 'collect': return '采集 ' + shortID(a.item) + (typeof a.count === 'number' ? ' ×' + num(a.count) : '');
      default: return op || '任务';
    }
  }
  function taskTitle(t) { return t ? actionTitle(t.op, t.args) : '任务'; }
  function when(t) { return root.QVSubpage.when(t); }
  function section(title, hint) { return root.QVSubpage.section('cp', title, hint); }
  function block(el, draw) { return root.QVSubpage.block(el, draw); }

  function render(body, inst, gen) {
    QV = root.QV || {}; h = QV.h; api = QV.api;
    var alive = function () { return QV.alive ? QV.alive(gen) : true; };
    body.textContent = '';
    var wrap = h('div', { class: 'cp-page' });
    for (var i = 0; i < 6; i++) wrap.appendChild(h('div', { class: 'skeleton cp-skel' }));
    body.appendChild(wrap);
    var view = null;

    function load() { return api(instPath(inst.name, '/companion')); }
    function refresh() { return load().then(function (v) { if (alive()) { view = v; drawAll(); } }); }
    function put(patch) {
      return api(instPath(inst.name, '/companion/settings'), { method: 'PUT', body: patch }).then(function (v) { if (alive()) { view = v; drawAll(); } return v; });
    }
    function after(r) { refresh().catch(function () {}); return r; }

    var notes = h('div', { class: 'cp-notes' });
    var sInstall = section('安装', 'Quarvane 不附带伙伴模组：它从数据文件夹的 runtimes/mods 里装，它要的 PlayerEngine 和 Architectury API 从 Modrinth 下载。');
    var sClient = section('好友的客户端', '进服的玩家也要装这些模组，才能看到伙伴。');
    var sSettings = section('设置', '改了以后约 2 秒内生效，不用重启服务器。');
    var sZones = section('禁挖区域', '伙伴不会拆也不会放这些区域里的方块。');
    var sComps = section('伙伴', '玩家在聊天里说「@名字」就能叫它做事。');
    var sEvents = section('最近的事件', '只保留在内存里，Quarvane 退出后清空。');
    var settingsDrawn = false;
    var inputs = {};

    var drawNotes = block(notes, function (el, d) {
      if (d.loaderWarn) el.appendChild(h('div', { class: 'card warn' }, h('b', null, '加载器的版本不对'), h('div', null, d.loaderWarn)));
      if (!d.ai) el.appendChild(h('div', { class: 'card warn' }, h('b', null, 'AI 还没配置'), h('div', null, '伙伴要靠游戏内 AI 指挥：先在 ', h('a', { href: '#/settings/ai' }, '设置 → AI'), ' 里配好服务商。')));
      else if (d.on && !d.gameai) el.appendChild(h('div', { class: 'card' }, '游戏内 AI 还没打开：', h('a', { href: '#/inst/' + encodeURIComponent(inst.name) + '/ext/gameai' }, '去打开'), '，玩家才能在聊天里指挥伙伴。'));
    });

    var installing = false;
    var drawInstall = block(sInstall.body, function (el, d) {
      var iv = d.install;
      // The companion jar this server needs is not in runtimes/mods (or fails its manifest):
      // the row says so with the sentence, and there is no install button for it.
      var absent = absentText(iv);
      if (absent && !(iv.mods || []).length) {
        // the sentence itself is said once, in the install row below
        el.appendChild(h('div', { class: 'row cp-mod cp-absent' }, h('div', null, h('b', null, 'Quarvane Companion'), ' ', h('span', { class: 'tag cp-tag-missing' }, '没附带'))));
      }
      (iv.mods || []).forEach(function (m) {
        var sub = [];
        var notHere = absent && m.kind === 'companion';
        if (m.version) sub.push('装着的是 ' + m.version);
        sub.push(m.kind === 'companion' ? '要装的是 ' + m.want : '实测过的是 ' + m.want + '，要求 ' + m.range);
        var del = (m.files || []).filter(function (f) { return !f.keep; }).map(function (f) { return f.file; });
        var dis = (m.files || []).filter(function (f) { return f.disabled; }).map(function (f) { return f.file; });
        if (del.length) sub.push('安装时删掉：' + del.join('、'));
        if (dis.length) sub.push('不动已禁用的：' + dis.join('、'));
        el.appendChild(h('div', { class: 'row cp-mod' },
          h('div', null, h('b', null, m.name), ' ', h('span', { class: 'tag cp-tag-' + (notHere ? 'missing' : m.state) }, notHere ? '没附带' : TAGS[m.state] || '没装'), h('div', { class: 'muted' }, sub.join('；'))),
          m.page ? h('a', { href: m.page, target: '_blank', rel: 'noopener' }, 'Modrinth') : null));
      });
      var stopped = d.serverStatus === 'stopped';
      var replace = (iv.mods || []).some(function (m) { return (m.files || []).some(function (f) { return !f.keep; }); });
      var row = h('div', { class: 'row cp-install' });
      if (d.installing) row.appendChild(h('div', null, '正在安装…'));
      else if (absent) row.appendChild(absent.indexOf('这个 Quarvane 没有附带伙伴模组') === 0 ? h('div', null, absent)
        : h('div', null, h('b', null, '这个 Quarvane 没有附带伙伴模组'), h('div', { class: 'muted' }, absent)));
      else if (!iv.needed) row.appendChild(h('div', null, d.restart ? '装好了，重启服务器后生效' : '三个都装好了'));
      else if (!stopped && replace) row.appendChild(h('div', null, '先停服再安装', h('div', null, h('button', { type: 'button', class: 'btn', disabled: true }, '安装'))));
      else {
        var outdated = (iv.mods || []).some(function (m) { return m.state === 'outdated'; });
        var line = (iv.download ? '要下载约 ' + mb(iv.download) + ' MB' : '不用下载') + (stopped ? '' : '；服务器在运行，装好后要重启');
        row.appendChild(h('div', null, h('b', null, iv.ready ? '整理 mods 文件夹' : '安装缺少的模组'), h('div', { class: 'muted' }, line)));
        row.appendChild(h('button', { type: 'button', class: 'btn primary', onclick: doInstall }, outdated ? '更新' : '安装'));
      }
      el.appendChild(row);
    });
    // The sentence when the companion jar cannot come from runtimes/mods and the server lacks it.
    function absentText(iv) {
      if (!iv || !iv.notIncluded) return '';
      var first = (iv.mods || [])[0];
      return first && first.kind === 'companion' && (first.state === 'ok' || first.state === 'inrange') ? '' : iv.notIncluded;
    }
    function doInstall() {
      installing = true; drawAll();
      api(instPath(inst.name, '/companion/install'), { method: 'POST', body: {} }).then(after).then(function (r) {
        var names = (r.installed || []).join('、');
        QV.toast(names ? '已安装：' + names + (r.restart ? '（重启服务器后生效）' : '') : '都装好了，没什么要改的');
        (r.fallback || []).forEach(function (f) { QV.toast(f, { err: true }); });
      }, function (e) { QV.toastErr('无法安装伙伴模组', e); }).then(function () { installing = false; if (view) drawAll(); });
    }

    var drawClient = block(sClient.body, function (el, d) {
      var mods = d.client || [];
      mods.forEach(function (m) {
        el.appendChild(h('div', { class: 'row' },
          h('div', null, h('b', null, m.name), ' ' + m.version + ' ', h('span', { class: 'tag' }, m.required ? '要装' : '不用装')),
          m.page ? h('a', { href: m.page, target: '_blank', rel: 'noopener' }, '下载页')
            : d.local ? h('button', { type: 'button', class: 'btn small', onclick: function () { api(instPath(inst.name, '/opendir?sub=mods'), { method: 'POST', body: {} }).catch(function (e) { QV.toastErr('无法打开文件夹', e); }); } }, '打开 mods 文件夹') : null));
      });
      el.appendChild(h('div', { class: 'row' }, h('div', null, '复制一份给好友的安装说明'), h('button', { type: 'button', class: 'btn small', onclick: function () {
        var lines = ['进「' + inst.name + '」之前，先装好这些模组：'];
        mods.filter(function (m) { return m.required; }).forEach(function (m, i) { lines.push((i + 1) + '. ' + m.name + ' ' + m.version + '：' + (m.page || '找服主要文件 ' + (m.file || ''))); });
        lines.push('如果服务器用的是整合包，先装同一个整合包。');
        lines.push('进服以后在聊天里说「@伙伴名字 跟着我」就能叫伙伴。');
        QV.copyText(lines.join('\n'));
      } }, '复制')));
    });

    function drawSettingsOnce() {
      if (settingsDrawn) return;
      settingsDrawn = true;
      var el = sSettings.body;
      inputs.sw = h('input', { type: 'checkbox', 'aria-label': '打开伙伴', onchange: function () {
        var on = inputs.sw.checked;
        put({ enabled: on }).then(function () {
          QV.toast(on ? '已打开伙伴：服务器开着的话，Quarvane 会自动连上伙伴模组' : '已关掉伙伴：伙伴还在游戏里，但 Quarvane 不再指挥它们');
        }, function (e) { inputs.sw.checked = !on; QV.toastErr('无法修改设置', e); });
      } });
      inputs.swSub = h('div', { class: 'muted' });
      el.appendChild(h('div', { class: 'row' }, h('label', null, inputs.sw, ' 打开伙伴'), inputs.swSub));
      inputs.max = h('input', { type: 'number', min: 1, class: 'cp-num', 'aria-label': '同时最多几个伙伴' });
      inputs.maxErr = h('div', { class: 'cp-err' });
      var saveMax = function () {
        var lim = view.settings.maxLimit || 16;
        var v = Number(inputs.max.value);
        if (!/^\d+$/.test(inputs.max.value) || v < 1 || v > lim) { inputs.maxErr.textContent = '请填 1 到 ' + lim + ' 之间的整数'; return; }
        inputs.maxErr.textContent = '';
        put({ maxCompanions: v }).catch(function (e) { inputs.maxErr.textContent = QV.errSummary ? QV.errSummary(e) : e.message; });
      };
      inputs.max.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') saveMax(); });
      el.appendChild(h('div', { class: 'row' }, h('div', null, '同时最多几个伙伴', inputs.maxErr), h('div', null, inputs.max, h('button', { type: 'button', class: 'btn small', onclick: saveMax }, '保存'))));
      inputs.deny = h('input', { type: 'text', class: 'cp-deny', 'aria-label': 'attack 不许打的生物' });
      inputs.denyErr = h('div', { class: 'cp-err' });
      var saveDeny = function () {
        var list = inputs.deny.value.split(/[\s,，]+/).filter(Boolean);
        for (var i = 0; i < list.length; i++) {
          if (list[i].length > 100 || !/^(?:[a-z0-9_.-]+:)?[a-z0-9_./-]+$/.test(list[i])) { inputs.denyErr.textContent = '「' + list[i] + '」不是生物种类的 ID（如 minecraft:villager）'; return; }
        }
        inputs.denyErr.textContent = '';
        put({ attackDeny: list }).catch(function (e) { inputs.denyErr.textContent = e.message; });
      };
      inputs.deny.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') saveDeny(); });
      el.appendChild(h('div', { class: 'row' }, h('div', null, 'attack 不许打的生物（逗号或空格分开）', inputs.denyErr),
        h('div', null, inputs.deny, h('button', { type: 'button', class: 'btn small', onclick: saveDeny }, '保存'),
          h('button', { type: 'button', class: 'btn small', onclick: function () { put({ denyDefault: true }).catch(function (e) { QV.toastErr('无法修改设置', e); }); } }, '恢复默认'))));
      inputs.quota = h('div', { class: 'muted' });
      inputs.pending = h('div', { class: 'cp-notes' });
      el.appendChild(inputs.quota);
      el.appendChild(inputs.pending);
    }
    var lastSettings = null;
    function drawSettings(d) {
      drawSettingsOnce();
      var s = d.settings;
      var absent = absentText(d.install);
      var key = JSON.stringify(s) + d.install.mods.length + absent;
      if (key === lastSettings) return;
      lastSettings = key;
      var missing = !!absent || (d.install.mods[0] && d.install.mods[0].state === 'missing');
      inputs.sw.checked = !!s.enabled;
      inputs.sw.disabled = missing && !s.enabled;
      inputs.swSub.textContent = missing && !s.enabled ? (absent ? '伙伴模组没附带，打不开。' : '先装伙伴模组，再打开。') : '';
      if (document.activeElement !== inputs.max) inputs.max.value = s.maxCompanions;
      inputs.max.max = s.maxLimit;
      if (document.activeElement !== inputs.deny) inputs.deny.value = (s.attackDeny || []).join(', ');
      var ai = d.ai || {};
      inputs.quota.textContent = '今天用了 ' + (ai.quotaUsed || 0) + ' 个 token' + (ai.quotaLimit ? '，每日上限 ' + ai.quotaLimit : '，不限') + '。任务完成的通知不用 AI 的 token。';
      inputs.pending.textContent = '';
      if (s.pending) inputs.pending.appendChild(h('div', { class: 'muted' }, '伙伴模组还没读到刚才的修改（每 2 秒读一次）。'));
      var probs = (s.problems || []).concat((s.applied && s.applied.problems) || []);
      if (probs.length) inputs.pending.appendChild(h('div', { class: 'card warn' }, h('b', null, '配置文件里有没生效的条目'), h('ul', null, probs.map(function (p) { return h('li', null, p); }))));
    }

    function zoneDialog(old) {
      var zones = view.settings.zones || [];
      var z = old || { name: '', dim: 'minecraft:overworld', min: [0, 64, 0], max: [0, 64, 0] };
      var known = DIMS[z.dim] ? z.dim : 'other';
      var dimSel = h('select', { 'data-k': 'dimSel', 'aria-label': '维度' },
        Object.keys(DIMS).map(function (k) { return h('option', { value: k, selected: k === known }, DIMS[k]); }),
        h('option', { value: 'other', selected: known === 'other' }, '其他'));
      var coord = function (k, v) { return h('input', { type: 'text', 'data-k': k, value: String(v), class: 'cp-num', 'aria-label': k }); };
      var err = h('div', { class: 'cp-err' });
      var body = h('div', { class: 'cp-dlg' },
        h('label', null, '名字 ', h('input', { type: 'text', 'data-k': 'name', value: z.name, maxlength: 32, 'aria-label': '区域名' })),
        h('label', null, '维度 ', dimSel, ' ', h('input', { type: 'text', 'data-k': 'dim', value: known === 'other' ? z.dim : '', placeholder: '其他维度的完整 ID', 'aria-label': '其他维度' })),
        h('div', null, '一个角 ', coord('x1', z.min[0]), coord('y1', z.min[1]), coord('z1', z.min[2])),
        h('div', null, '另一个角 ', coord('x2', z.max[0]), coord('y2', z.max[1]), coord('z2', z.max[2])), err);
      var parsed = null;
      return QV.openDialog({ title: old ? '改禁挖区域' : '加禁挖区域', body: body, buttons: [{ label: '取消', value: null }, { label: '保存', cls: 'primary', value: 'values', check: function (v) {
        var bad = function (t) { err.textContent = t; return false; };
        if (!/^[A-Za-z0-9_-]{1,32}$/.test(v.name)) return bad('名字只能是 1–32 个字母、数字、_、-');
        var clash = zones.some(function (o) { return o.name.toLowerCase() === v.name.toLowerCase() && (!old || o.name !== old.name); });
        if (clash) return bad('已经有一个叫「' + v.name + '」的禁挖区域了');
        var dim = v.dimSel === 'other' ? v.dim.trim() : v.dimSel;
        if (!/^[a-z0-9_.-]+:[a-z0-9_./-]+$/.test(dim) || dim.length > 100) return bad('维度要写完整的 ID，比如 minecraft:overworld');
        var c = ['x1', 'y1', 'z1', 'x2', 'y2', 'z2'].map(function (k) { return v[k].trim(); });
        for (var i = 0; i < 6; i++) {
          if (!/^-?\d+$/.test(c[i])) return bad('坐标要是整数');
          var n = Number(c[i]);
          if (i % 3 === 1 ? Math.abs(n) > 2048 : Math.abs(n) > 30000000) return bad(i % 3 === 1 ? 'y 要在 -2048 到 2048 之间' : 'x、z 要在 ±30000000 以内');
        }
        parsed = { name: v.name, dim: dim, min: [Number(c[0]), Number(c[1]), Number(c[2])], max: [Number(c[3]), Number(c[4]), Number(c[5])] };
        return true;
      } }] }).then(function (v) {
        if (!v || !parsed) return;
        var patch = old ? { removeZones: [old.name], addZones: [parsed] } : { addZones: [parsed] };
        return put(patch).catch(function (e) { QV.toastErr('无法保存禁挖区域', e); });
      });
    }
    var drawZones = block(sZones.body, function (el, d) {
      var zones = d.zones || [];
      zones.forEach(function (z) {
        el.appendChild(h('div', { class: 'row cp-zone' },
          h('div', null, h('b', null, z.name), h('div', { class: 'muted' }, dimName(z.dim) + ' · (' + z.min.join(', ') + ') 到 (' + z.max.join(', ') + ')')),
          h('div', null, h('button', { type: 'button', class: 'btn small', onclick: function () { zoneDialog(z); } }, '编辑'),
            h('button', { type: 'button', class: 'btn small danger-text', onclick: function () {
              QV.confirmDlg({ title: '删掉禁挖区域「' + z.name + '」？', ok: '删掉', danger: true }).then(function (ok) {
                if (ok) put({ removeZones: [z.name] }).catch(function (e) { QV.toastErr('无法删除禁挖区域', e); });
              });
            } }, '删除'))));
      });
      el.appendChild(h('div', { class: 'row' }, h('div', { class: 'muted' }, zones.length + ' / ' + d.maxZones),
        h('button', { type: 'button', class: 'btn small', disabled: zones.length >= d.maxZones, onclick: function () { zoneDialog(null); } }, '加一个禁挖区域')));
    });

    var LINK = { off: '没打开', waiting: '等服务器开好', live: '已连上', retrying: '断开了，正在重连', failed: '连不上' };
    var drawComps = block(sComps.body, function (el, d) {
      var l = d.link;
      var text = '';
      if (l.state === 'off') text = '在上面「设置」里打开 AI 伙伴。';
      else if (l.state === 'waiting') text = d.serverStatus === 'stopped' ? '开服以后（Done 之后伙伴模组才打开端口），Quarvane 会自动连上。' : d.serverStatus === 'stopping' ? '服务器正在关闭，伙伴留在世界里，下次开服后自动连上。' : '服务器还在启动，开好以后自动连上。';
      else if (l.state === 'live') text = '伙伴模组 ' + (l.mod || '') + ' · PlayerEngine ' + (l.playerEngine || '') + (l.rttMs ? ' · 心跳 ' + Math.round(l.rttMs) + ' 毫秒' : '');
      else text = l.error || '';
      if (l.busy) text += '（别的程序占着伙伴模组的控制连接，比如测试工具、另一台电脑上的 Quarvane）';
      el.appendChild(h('div', { class: 'row' }, h('div', null, h('span', { class: 'pill cp-link cp-link-' + l.state }, LINK[l.state] || '正在连'), h('div', { class: 'muted cp-link-text' }, text))));
      var live = l.state === 'live';
      var comps = d.companions || [];
      if (!comps.length) el.appendChild(h('div', { class: 'muted' }, live ? '还没有伙伴' : '连上伙伴模组以后，这里会列出伙伴。'));
      comps.forEach(function (c) {
        var lines = ['血量 ' + num(c.health) + ' / ' + num(c.maxHealth) + ' · ' + dimName(c.dim) + ' (' + num(c.x) + ', ' + num(c.y) + ', ' + num(c.z) + ')'];
        if (c.task) lines.push('正在' + taskTitle(c.task) + '（任务 ' + c.task.id + '）');
        if (c.lastResult) {
          var r = c.lastResult;
          lines.push('上次：' + taskTitle(r.task) + ' ' + (RESULT[r.result] || '失败了') + (r.detail ? QV.bracketed(r.detail) : '') + (r.at ? ' ' + when(r.at) : ''));
        }
        el.appendChild(h('div', { class: 'row cp-comp' },
          h('div', null, h('b', null, c.name), ' ', h('span', { class: 'pill' }, STATE[c.state] || '忙'), c.owner ? h('span', { class: 'tag' }, '主人 ' + c.owner) : null,
            lines.map(function (t) { return h('div', { class: 'muted' }, t); })),
          h('div', null, c.task ? h('button', { type: 'button', class: 'btn small', onclick: function () { stop({ companion: c.id }); } }, '停下') : null,
            h('button', { type: 'button', class: 'btn small danger-text', onclick: function () { remove(c); } }, '移除'))));
      });
      var busy = comps.some(function (c) { return !!c.task; });
      el.appendChild(h('div', { class: 'row' }, h('div', null, '刷出伙伴（' + comps.length + '/' + d.settings.maxCompanions + '）'),
        h('div', null, h('button', { type: 'button', class: 'btn primary small cp-spawn', disabled: !live, onclick: spawn }, '刷出伙伴'),
          h('button', { type: 'button', class: 'btn small', disabled: !live || !busy, onclick: function () { stop({ all: true }); } }, '全部停下'))));
    });
    function stop(payload) {
      api(instPath(inst.name, '/companion/stop'), { method: 'POST', body: payload }).then(after).then(function (r) { QV.toast(r && r.stopped && r.stopped.length ? '已让伙伴停下' : '本来就没有在做的任务'); }, function (e) { QV.toastErr('无法让伙伴停下', e); });
    }
    function remove(c) {
      var drop = h('input', { type: 'checkbox', 'data-k': 'drop' });
      QV.confirmDlg({ title: '移除伙伴「' + c.name + '」？', danger: true, ok: '移除', body: h('label', null, drop, ' 背包里的东西掉在原地') }).then(function (v) {
        if (!v) return;
        api(instPath(inst.name, '/companion/despawn'), { method: 'POST', body: { companion: c.id, drop: !!v.drop } }).then(after).catch(function (e) { QV.toastErr('无法移除伙伴', e); });
      });
    }
    function spawn() {
      var online = view.online || [];
      var err = h('div', { class: 'cp-err' });
      var list = h('datalist', { id: 'cp-online' }, online.map(function (p) { return h('option', { value: p }); }));
      var body = h('div', { class: 'cp-dlg' },
        h('label', null, '名字 ', h('input', { type: 'text', 'data-k': 'name', maxlength: 16, 'aria-label': '伙伴的名字' })),
        h('label', null, '主人 ', h('input', { type: 'text', 'data-k': 'owner', list: 'cp-online', value: online.length === 1 ? online[0] : '', 'aria-label': '主人' })), list,
        h('label', null, '出生在 ', h('select', { 'data-k': 'near', 'aria-label': '出生在' }, h('option', { value: '' }, '主人旁边'), online.map(function (p) { return h('option', { value: p }, p + ' 旁边'); }))), err);
      QV.openDialog({ title: '刷出伙伴', body: body, buttons: [{ label: '取消', value: null }, { label: '刷出', cls: 'primary', value: 'values', check: function (v) {
        var name = v.name.trim();
        if (!name || Array.from(name).length > 16 || /[\s"@＠/／、:：,，<>\\§]/.test(name)) { err.textContent = '名字要 1–16 个字，不能有空格、@、/、、、冒号、逗号、< > " \\ §'; return false; }
        if ((view.companions || []).some(function (c) { return c.name.toLowerCase() === name.toLowerCase(); })) { err.textContent = '已经有一个叫「' + name + '」的伙伴了'; return false; }
        if (v.owner.trim() && !/^[A-Za-z0-9_.]{1,20}$/.test(v.owner.trim())) { err.textContent = '主人的游戏名要 1–20 个字母、数字、_、.'; return false; }
        return true;
      } }] }).then(function (v) {
        if (!v) return;
        api(instPath(inst.name, '/companion/spawn'), { method: 'POST', body: { name: v.name.trim(), owner: v.owner.trim(), near: v.near } }).then(after).then(function (c) {
          QV.toast('刷出了伙伴「' + c.name + '」：玩家在聊天里说「@' + c.name + ' 跟着我」试试');
        }, function (e) { QV.toastErr('无法刷出伙伴', e); });
      });
    }

    var drawEvents = block(sEvents.body, function (el, evs) {
      if (!evs.length) { el.appendChild(h('div', { class: 'muted' }, '还没有事件')); return; }
      evs.forEach(function (e) {
        el.appendChild(h('div', { class: 'row cp-event' + (e.level === 'warn' ? ' cp-warn' : '') }, h('span', { 'aria-hidden': 'true' }, QV.icon ? QV.icon(e.level === 'warn' ? 'warn' : 'info') : null), h('div', null, e.text), h('div', { class: 'muted' }, when(e.t))));
      });
    });

    function drawAll() {
      var v = view;
      if (!v.install.supported) {
        wrap.textContent = '';
        wrap.appendChild(h('div', { class: 'card warn' }, h('b', null, '这台服务器用不了伙伴'), h('div', null, v.install.reason), h('div', { class: 'muted' }, '换成伙伴支持的加载器和 MC 版本以后再来。')));
        return;
      }
      if (!wrap.contains(sInstall.el)) {
        wrap.textContent = '';
        [notes, sInstall.el, sClient.el, sSettings.el, sZones.el, sComps.el, sEvents.el].forEach(function (x) { wrap.appendChild(x); });
      }
      drawNotes({ loaderWarn: v.install.loaderWarn || '', ai: !!(v.ai && v.ai.enabled), on: v.settings.enabled, gameai: !!(v.gameai && v.gameai.enabled) });
      drawInstall({ install: v.install, serverStatus: v.serverStatus, restart: v.restart, installing: installing });
      drawClient({ client: v.client, local: v.local });
      drawSettings(v);
      drawZones({ zones: v.settings.zones, maxZones: v.settings.maxZones });
      drawComps({ link: v.link, companions: v.companions, serverStatus: v.serverStatus, settings: { maxCompanions: v.settings.maxCompanions } });
      drawEvents((v.events || []).slice(0, 30));
    }

    load().then(function (v) {
      if (!alive()) return;
      view = v;
      drawAll();
      if (QV.every) QV.every(gen, 3000, function () { load().then(function (nv) { if (alive()) { view = nv; drawAll(); } }, function () { /* the next poll tries again */ }); });
    }, function (e) {
      if (!alive()) return;
      wrap.textContent = '';
      wrap.appendChild(h('div', { class: 'card err' }, h('b', null, '无法读取伙伴的状态'), h('div', null, e && e.message)));
    });
  }

  root.QVCompanion = {
    applies: function (inst) { return !!inst && (inst.core === 'neoforge' || inst.core === 'forge'); },
    render: render
  };
})(typeof window !== 'undefined' ? window : globalThis);
