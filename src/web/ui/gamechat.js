/* The in-game AI tab: a server's sub-page 「扩展 → 游戏内 AI」. It shows the settings of the chat AI
   of one server, who may have the AI run commands, the command templates, limits and quotas,
   the recent questions and the recognition test; every change sends only its own field, and the
   view and the log are polled every 5 s, each block redrawn only when its data changed. */
(function (root) {
  'use strict';
  var QV = root.QV || {};
  var h, api;

  var FORMATS = { forge: 'Forge / NeoForge', vanilla: '原版 / Fabric / Quilt', paper: 'Paper / Purpur', custom: '自定义正则', '': '认不出' };
  var KINDS = { ask: '提问', help: '帮助', quota: '额度', unknown: '未知选项', nospace: '选项后没空格', misplaced: '选项放错位置',
    cooldown: '冷却中', limit: '次数或额度用完', busy: '正忙', silenced: '刷屏静默', disabled: 'AI 未配置', failed: '没答上' };
  var SAMPLE = '[12:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: <Steve> @AI /私 今晚怎么打末影龙';

  function instPath(name, rest) { return '/api/instances/' + encodeURIComponent(name) + rest; }
  function splitList(s) { return String(s || '').split(/[,，、;；\s]+/).filter(function (x) { return x; }); }
  function when(t) { return root.QVSubpage.when(t); }
  // The page's own check of a name before it is granted (the service checks again).
  function nameError(n, allowed) {
    if (!n) return '先填玩家名';
    if (Array.from(n).length > 16) return '玩家名最多 16 个字';
    if (n.charAt(0) === '@') return '以 @ 开头的名字不行（写进命令会变成目标选择器）';
    if (/["\\]/.test(n)) return '名字里不能有 " 或 \\（会破坏命令）';
    if (!/^[\x21-\x7e]+$/.test(n) || /[<>]/.test(n)) return '名字只能是英文字母、数字和半角符号（不能有中文、空格和 < >）';
    if (allowed.some(function (a) { return a.toLowerCase() === n.toLowerCase(); })) return n + ' 已经有执行权限了';
    return '';
  }

  function section(title, hint) { return root.QVSubpage.section('gc', title, hint); }
  function block(el, draw) { return root.QVSubpage.block(el, draw); }

  function applies(inst) { return !!inst && inst.kind !== 'proxy'; }

  function render(body, inst, gen) {
    QV = root.QV || {}; h = QV.h; api = QV.api;
    var alive = function () { return QV.alive ? QV.alive(gen) : true; };
    body.textContent = '';
    var wrap = h('div', { class: 'gc-page' });
    for (var i = 0; i < 6; i++) wrap.appendChild(h('div', { class: 'skeleton gc-skel' }));
    body.appendChild(wrap);
    var view = null, log = null, lastGranted = '', advOpen = false;
    var inputs = {};

    function load() { return api(instPath(inst.name, '/gameai')); }
    function loadLog() { return api(instPath(inst.name, '/gameai/log?limit=50')); }
    function put(patch) {
      return api(instPath(inst.name, '/gameai'), { method: 'PUT', body: patch }).then(function (v) { if (alive()) { view = v; drawAll(); } return v; });
    }
    function ro() { return !view || !view.local; }

    var notes = h('div', { class: 'gc-notes' });
    var sMain = section('游戏内 AI', '玩家在聊天里用前缀提问，回答会显示在游戏聊天里。帮助、额度和写错选项的提示不调用 AI，也不算次数；一个人 1 分钟内问超过 5 次，接下来 3 分钟不回他。');
    var sPlayers = section('能让 AI 执行命令的玩家', '只有这些人能让 AI 执行下面打开了的命令、指挥伙伴；其他人只能问问题。');
    var sTpl = section('命令模板', 'AI 只能执行这些写法的命令，op、execute、kill 这类命令永远不会执行。');
    var sLimits = section('限流和额度', '同一台服务器一次只回答一个问题，最多 3 个排队；游戏里的回答最多 3 条消息，更长的会截断。');
    var sLog = section('最近的问答和执行记录', '只保留最近 100 条，存在这台服务器的文件夹里。');
    var sTest = section('识别测试', '贴一行服务器日志，看游戏内 AI 会怎么处理。不发任何东西。');
    var sAdv = section('高级识别', null);
    var mainBox = h('div'), statusBox = h('div');
    sMain.body.appendChild(mainBox);
    sMain.body.appendChild(statusBox);

    var drawNotes = block(notes, function (el, d) {
      if (d.error) el.appendChild(h('div', { class: 'card err' }, h('b', null, '设置文件读不出来'), h('div', null, d.error + '。修好之前不能保存设置。')));
      if (!d.ai) el.appendChild(h('div', { class: 'card warn' }, h('b', null, 'AI 还没配置'), h('div', null, '玩家问 AI 时只会收到一句「服主还没配置 AI」。',
        d.local ? h('span', null, '先在 ', h('a', { href: '#/settings/ai' }, '设置 → AI'), ' 里配好服务商。') : null)));
      if (!d.local) el.appendChild(h('div', { class: 'card' }, '从局域网打开的页面只能查看设置和最近的记录、做识别测试；要修改，请在运行 Quarvane 的电脑上操作。'));
    });

    function fieldRow(label, input, save, errEl) {
      return h('div', { class: 'row' }, h('label', null, label), h('div', null, input, save, errEl));
    }

    function drawMainOnce() {
      if (inputs.sw) return;
      inputs.sw = h('input', { type: 'checkbox', 'aria-label': '打开游戏内 AI', onchange: function () {
        var on = inputs.sw.checked;
        put({ enabled: on }).then(function () { QV.toast(on ? '已打开游戏内 AI' : '已关掉游戏内 AI'); },
          function (e) { inputs.sw.checked = !on; QV.toastErr('无法修改设置', e); });
      } });
      inputs.prefix = h('input', { type: 'text', maxlength: 16, class: 'gc-text', 'aria-label': '触发前缀' });
      inputs.prefixErr = h('div', { class: 'gc-err' });
      inputs.prefixSave = h('button', { type: 'button', class: 'btn', onclick: function () {
        var v = inputs.prefix.value.trim();
        if (!v) { inputs.prefixErr.textContent = '前缀不能是空的'; return; }
        put({ prefix: v }).then(function () { inputs.prefixErr.textContent = ''; QV.toast('已保存前缀'); }, function (e) { inputs.prefixErr.textContent = e.message; });
      } }, '保存');
      inputs.aliases = h('input', { type: 'text', maxlength: 200, class: 'gc-text', 'aria-label': '别名' });
      inputs.aliasErr = h('div', { class: 'gc-err' });
      inputs.aliasSave = h('button', { type: 'button', class: 'btn', onclick: function () {
        put({ aliases: splitList(inputs.aliases.value) }).then(function () { inputs.aliasErr.textContent = ''; QV.toast('已保存别名'); }, function (e) { inputs.aliasErr.textContent = e.message; });
      } }, '保存');
      mainBox.appendChild(h('div', { class: 'row' }, h('label', null, inputs.sw, ' 打开游戏内 AI')));
      mainBox.appendChild(fieldRow('触发前缀', inputs.prefix, inputs.prefixSave, inputs.prefixErr));
      mainBox.appendChild(fieldRow('别名（用逗号隔开）', inputs.aliases, inputs.aliasSave, inputs.aliasErr));
    }

    var drawStatus = block(statusBox, function (el, d) {
      var ai = d.ai;
      var line = ai.enabled ? '提问会发给' + (/^[\x00-\x7f]/.test(ai.provider || '') ? ' ' : '') + (ai.provider || '') + (ai.model ? '（' + ai.model + '）' : '') : 'AI 还没配置';
      el.appendChild(h('div', { class: 'row' }, h('div', null, line)));
      el.appendChild(h('div', { class: 'row muted' }, '今天问了 ' + d.today.count + ' 次，用了 ' + d.today.tokens + ' token。' +
        (ai.enabled ? '每次开服后第一个问题前，会在游戏里告诉大家问题会发给谁。' : (ai.missing ? '还差：' + ai.missing : ''))));
    });

    function syncMain() {
      drawMainOnce();
      var s = view.settings;
      inputs.sw.checked = !!s.enabled;
      if (doc().activeElement !== inputs.prefix) inputs.prefix.value = s.prefix;
      if (doc().activeElement !== inputs.aliases) inputs.aliases.value = (s.aliases || []).join('，');
      [inputs.sw, inputs.prefix, inputs.prefixSave, inputs.aliases, inputs.aliasSave].forEach(function (x) { x.disabled = ro(); });
    }
    function doc() { return root.document; }

    var drawPlayers = block(sPlayers.body, function (el, d) {
      var allowed = d.settings.allowed || [];
      if (!d.whitelistOn && allowed.length) {
        var who = lastGranted || allowed[0];
        el.appendChild(h('div', { class: 'card warn' }, h('b', null, '没有开启白名单'),
          h('div', null, '谁都能进服，冒充 ' + who + ' 的人也能让 AI 执行命令。'),
          h('button', { type: 'button', class: 'btn', disabled: !d.local, onclick: whitelistDialog }, '开启白名单')));
      }
      if (!d.players.length) el.appendChild(h('div', { class: 'row muted' }, '还没有玩家：玩家进过服、在白名单或管理员名单里，就会出现在这里。'));
      d.players.forEach(function (p) {
        var sw = h('input', { type: 'checkbox', 'aria-label': '允许 ' + p.name, disabled: !d.local });
        sw.checked = !!p.allowed;
        sw.onchange = function () {
          var on = sw.checked;
          put(on ? { addAllowed: [p.name] } : { removeAllowed: [p.name] }).then(function () { if (on) lastGranted = p.name; },
            function (e) { sw.checked = !on; QV.toastErr('无法修改授权', e); });
        };
        el.appendChild(h('div', { class: 'row' }, h('div', null, h('b', null, p.name), ' ',
          p.online ? h('span', { class: 'tag' }, '在线') : null, p.whitelist ? h('span', { class: 'tag' }, '白名单') : null,
          p.op ? h('span', { class: 'tag' }, '管理员') : null, p.seen && !p.online ? h('span', { class: 'tag' }, '最近来过') : null),
        h('label', null, sw, ' 可执行命令')));
      });
      var input = h('input', { type: 'text', maxlength: 16, class: 'gc-text', 'aria-label': '按名字授权', disabled: !d.local });
      var err = h('div', { class: 'gc-err' });
      var grant = h('button', { type: 'button', class: 'btn', disabled: !d.local, onclick: function () {
        var n = input.value.trim();
        var bad = nameError(n, allowed);
        if (bad) { err.textContent = bad; return; }
        put({ addAllowed: [n] }).then(function () { lastGranted = n; QV.toast('已授权 ' + n); }, function (e) { err.textContent = e.message; });
      } }, '授权');
      el.appendChild(h('div', { class: 'row' }, h('label', null, '按名字授权'), h('div', null, input, grant, err)));
    });

    function whitelistDialog() {
      var d = view;
      var cands = d.players.filter(function (p) { return !p.whitelist && (p.online || p.seen || p.allowed || p.name === lastGranted); });
      var boxes = [];
      var list = h('div', { class: 'gc-wl' });
      cands.forEach(function (p) {
        if (/^[A-Za-z0-9_]{1,16}$/.test(p.name)) {
          var c = h('input', { type: 'checkbox', 'data-name': p.name });
          c.checked = true;
          boxes.push(c);
          list.appendChild(h('label', { class: 'row' }, c, ' ' + p.name, p.online ? h('span', { class: 'tag' }, '在线') : null, p.allowed ? h('span', { class: 'tag' }, '可执行命令') : null));
        } else {
          list.appendChild(h('div', { class: 'row muted' }, p.name + '：名字不是 1–16 位字母、数字、下划线，加不进白名单'));
        }
      });
      d.players.filter(function (p) { return p.whitelist; }).forEach(function (p) { list.appendChild(h('div', { class: 'row muted' }, p.name + '：已经在白名单里')); });
      QV.confirmDlg({ title: '开启白名单', ok: '加进白名单并开启',
        body: h('div', null, h('p', null, '先把勾选的玩家加进白名单，再打开白名单。服务器开着时用控制台命令，关着时直接改名单文件和 server.properties。'), list)
      }).then(function (v) {
        if (!v) return;
        var players = boxes.filter(function (b) { return b.checked; }).map(function (b) { return b.getAttribute('data-name'); });
        api(instPath(inst.name, '/gameai/whitelist'), { method: 'POST', body: { players: players } }).then(function (nv) {
          if (!alive()) return;
          view = nv; drawAll(); QV.toast('已开启白名单');
        }, function (e) { QV.toastErr('无法开启白名单', e); });
      });
    }

    var drawTpl = block(sTpl.body, function (el, d) {
      d.templates.forEach(function (t) {
        var sw = h('input', { type: 'checkbox', 'aria-label': t.title, disabled: !d.local });
        sw.checked = !!d.settings.templates[t.id];
        sw.onchange = function () {
          var on = sw.checked, patch = { templates: {} };
          patch.templates[t.id] = on;
          put(patch).catch(function (e) { sw.checked = !on; QV.toastErr('无法修改命令模板', e); });
        };
        el.appendChild(h('div', { class: 'row' }, h('div', null, h('b', null, t.title), t['default'] ? null : h('span', { class: 'tag' }, '默认关'),
          h('div', { class: 'muted' }, t.limit + '：' + t.usage)), h('label', null, sw, ' 打开')));
      });
    });

    function limitField(key, label, unit, scale) {
      var input = h('input', { type: 'number', min: 0, step: scale ? 'any' : 1, class: 'gc-num', 'aria-label': label });
      var err = h('div', { class: 'gc-err' });
      var save = h('button', { type: 'button', class: 'btn', onclick: function () {
        var raw = input.value.trim();
        var v = raw === '' ? 0 : Number(raw);
        if (!isFinite(v) || v < 0) { err.textContent = '不能是负数'; return; }
        if (!scale && Math.floor(v) !== v) { err.textContent = '要填整数'; return; }
        var patch = {};
        patch[key] = scale ? Math.round(v * scale) : v;
        put(patch).then(function () { err.textContent = ''; QV.toast('已保存'); }, function (e) { err.textContent = e.message; });
      } }, '保存');
      inputs[key] = { input: input, save: save, scale: scale };
      return h('div', { class: 'row' }, h('label', null, label), h('div', null, input, ' ' + unit + ' ', save, err));
    }
    var limitsBox = h('div'), limitsInfo = h('div');
    sLimits.body.appendChild(limitsBox);
    sLimits.body.appendChild(limitsInfo);
    function syncLimits() {
      if (!inputs.cooldown) {
        limitsBox.appendChild(limitField('cooldown', '每人冷却', '秒'));
        limitsBox.appendChild(limitField('perPlayer', '每人每天', '次'));
        limitsBox.appendChild(limitField('perServer', '全服每天', '次'));
        limitsBox.appendChild(limitField('budget', '全服每天的 token', '万 token', 10000));
      }
      ['cooldown', 'perPlayer', 'perServer', 'budget'].forEach(function (k) {
        var f = inputs[k];
        var v = view.settings[k];
        if (doc().activeElement !== f.input) f.input.value = f.scale ? String(v / f.scale) : String(v);
        f.input.placeholder = '默认 ' + (f.scale ? view.defaults[k] / f.scale : view.defaults[k]);
        f.input.disabled = f.save.disabled = ro();
      });
    }
    var drawLimitsInfo = block(limitsInfo, function (el, d) {
      var p = d.ai.price;
      if (p) {
        var b = d.settings.budget;
        var t = p.local ? '本机模型，不花钱' : b ? '按现在的价格，额度用满一天约 ' + (p.perMillion * b / 1e6).toFixed(2) + ' ' + (p.currency || '') : '每百万 token 约 ' + p.perMillion.toFixed(2) + ' ' + (p.currency || '');
        el.appendChild(h('div', { class: 'row muted' }, t + (p.note ? QV.bracketed(p.note) : '')));
      }
      var top = (d.today.top || []).filter(function (u) { return u.count || u.companion; });
      var shown = top.slice(0, 5).map(function (u) { return u.name + ' ' + u.count + ' 次' + (u.companion ? '（叫伙伴 ' + u.companion + ' 次）' : ''); });
      el.appendChild(h('div', { class: 'row' }, h('label', null, '今天谁问了几次'), h('div', null, shown.length ? shown.join('、') + (top.length > 5 ? ' 等 ' + top.length + ' 人' : '') : '还没有人问')));
      el.appendChild(h('div', { class: 'row muted' }, '所有服务器的游戏内 AI 今天用了 ' + d.ai.quotaUsed + ' token，' +
        (d.ai.quotaLimit ? '每天上限 ' + d.ai.quotaLimit + ' token；用完后所有服务器的游戏内 AI 都停到第二天。' : '没有每天的上限。')));
    });

    var drawLog = block(sLog.body, function (el, recs) {
      if (!recs.length) { el.appendChild(h('div', { class: 'row muted' }, '还没有人问过')); return; }
      recs.forEach(function (r) {
        var lines = [];
        if (r.question) lines.push(h('div', null, '问：' + r.question));
        if (r.reply) lines.push(h('div', null, '答：' + r.reply, r['private'] ? h('span', { class: 'tag' }, '只发给提问的人') : null, r.cut ? h('span', { class: 'tag' }, '游戏里截断了') : null));
        (r.commands || []).forEach(function (c) {
          lines.push(h('div', { class: c.ok ? '' : 'gc-warn' }, c.ok ? '执行：/' + c.run + (c.output ? ' → ' + c.output : '') : '没执行：' + c.command + QV.bracketed(c.reason)));
        });
        if (r.err) lines.push(h('div', { class: 'gc-warn' }, '错误：' + r.err));
        if (r.note) lines.push(h('div', { class: 'muted' }, r.note));
        if (r.usage) {
          var u = r.usage, n = (u.input || 0) + (u.output || 0) + (u.cacheRead || 0) + (u.cacheWrite || 0);
          var cost = r.cost ? Object.keys(r.cost).map(function (k) { return r.cost[k].toFixed(4) + ' ' + k; }).join('，') : '';
          lines.push(h('div', { class: 'muted' }, '用了 ' + n + ' token' + (cost ? '，约 ' + cost : '')));
        }
        el.appendChild(h('div', { class: 'gc-rec' }, h('div', null, h('b', null, r.player), ' ', h('span', { class: 'muted' }, when(r.t)), ' ',
          h('span', { class: 'tag' }, KINDS[r.kind] || r.kind), (r.opts || []).map(function (o) { return h('span', { class: 'tag' }, '/' + o); }),
          r.exec ? h('span', { class: 'tag' }, '可执行命令') : null), lines));
      });
    });

    function drawTestOnce() {
      var line = h('input', { type: 'text', class: 'gc-line', placeholder: SAMPLE, 'aria-label': '一行服务器日志' });
      var out = h('div', { class: 'gc-result' });
      var run = function () {
        var body = { line: line.value };
        var pfx = inputs.prefix ? inputs.prefix.value.trim() : '';
        if (pfx) body.prefix = pfx;
        if (inputs.aliases) body.aliases = splitList(inputs.aliases.value);
        if (inputs.pattern) body.pattern = inputs.pattern.value;
        api(instPath(inst.name, '/gameai/test'), { method: 'POST', body: body }).then(function (r) {
          out.textContent = '';
          var dl = h('dl', { class: 'gc-dl' });
          var pair = function (k, v) { dl.appendChild(h('dt', null, k)); dl.appendChild(h('dd', null, v)); };
          pair('日志格式', FORMATS[r.format || ''] || r.format);
          if (r.thread) pair('线程', r.thread);
          if (r.player) pair('玩家', h('span', null, r.player + ' ', h('span', { class: 'tag' }, r.online ? '在线' : '不在线'), r.authorized ? h('span', { class: 'tag' }, '可执行命令') : null));
          if (r.message) pair('正文', r.message);
          if (r.ask) {
            pair('前缀', r.ask.prefix);
            pair('选项', r.ask.opts && r.ask.opts.length ? r.ask.opts.map(function (o) { return '/' + o; }).join(' ') : '没有');
            if (r.ask.question) pair('问题', r.ask.question);
          }
          out.appendChild(dl);
          out.appendChild(h('div', { class: 'card' + (r.ask ? ' gc-hit' : '') }, r.result));
        }, function (e) { out.textContent = ''; out.appendChild(h('div', { class: 'gc-err' }, e.message)); });
      };
      line.addEventListener('keydown', function (e) { if (e.key === 'Enter') run(); });
      sTest.body.appendChild(h('div', { class: 'row' }, line,
        h('button', { type: 'button', class: 'btn', onclick: function () { line.value = SAMPLE; } }, '填入示例'),
        h('button', { type: 'button', class: 'btn primary', onclick: run }, '识别')));
      sTest.body.appendChild(out);
    }

    function drawAdvOnce() {
      var head = sAdv.el.querySelector('h3');
      head.setAttribute('tabindex', '0');
      head.setAttribute('role', 'button');
      var toggle = function () { advOpen = !advOpen; sAdv.body.hidden = !advOpen; };
      head.addEventListener('click', toggle);
      head.addEventListener('keydown', function (e) { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggle(); } });
      sAdv.body.hidden = true;
      ['looseNames', 'anyThread'].forEach(function (k) {
        var sw = h('input', { type: 'checkbox', 'aria-label': k === 'looseNames' ? '放宽名字规则' : '不看线程名' });
        sw.onchange = function () {
          var on = sw.checked, patch = {};
          patch[k] = on;
          put(patch).catch(function (e) { sw.checked = !on; QV.toastErr('无法修改设置', e); });
        };
        inputs[k] = sw;
        sAdv.body.appendChild(h('div', { class: 'row' }, h('label', null, sw, k === 'looseNames' ? ' 放宽名字规则（离线服的名字带 - . 等字符时打开）' : ' 不看线程名')));
      });
      inputs.pattern = h('input', { type: 'text', maxlength: 500, class: 'gc-line', 'aria-label': '自定义正则' });
      inputs.patternErr = h('div', { class: 'gc-err' });
      inputs.patternSave = h('button', { type: 'button', class: 'btn', onclick: function () {
        put({ pattern: inputs.pattern.value }).then(function () { inputs.patternErr.textContent = ''; QV.toast('已保存'); }, function (e) { inputs.patternErr.textContent = e.message; });
      } }, '保存');
      sAdv.body.appendChild(fieldRow('自定义正则', inputs.pattern, inputs.patternSave, inputs.patternErr));
    }
    function syncAdv() {
      inputs.looseNames.checked = !!view.settings.looseNames;
      inputs.anyThread.checked = !!view.settings.anyThread;
      if (doc().activeElement !== inputs.pattern) inputs.pattern.value = view.settings.pattern || '';
      [inputs.looseNames, inputs.anyThread, inputs.pattern, inputs.patternSave].forEach(function (x) { x.disabled = ro(); });
    }

    function drawAll() {
      if (!view) return;
      drawNotes({ ai: view.ai.enabled, local: view.local, error: view.error || '' });
      syncMain();
      drawStatus({ ai: view.ai, today: view.today });
      drawPlayers({ players: view.players, settings: view.settings, whitelistOn: view.whitelistOn, local: view.local, g: lastGranted });
      drawTpl({ templates: view.templates, settings: view.settings, local: view.local });
      syncLimits();
      drawLimitsInfo({ ai: view.ai, today: view.today, settings: view.settings });
      syncAdv();
    }
    function pollLog() {
      return loadLog().then(function (l) { if (alive()) { log = l || []; drawLog(log); } }, function (e) {
        if (!alive() || log) return;
        sLog.body.textContent = '';
        sLog.body.appendChild(h('div', { class: 'card err' }, h('b', null, '无法读取最近的问答'), h('div', null, e && e.message)));
      });
    }

    load().then(function (v) {
      if (!alive()) return;
      view = v;
      wrap.textContent = '';
      [notes, sMain.el, sPlayers.el, sTpl.el, sLimits.el, sLog.el, sTest.el, sAdv.el].forEach(function (x) { wrap.appendChild(x); });
      drawTestOnce();
      drawAdvOnce();
      drawAll();
      pollLog();
      if (QV.every) QV.every(gen, 5000, function () {
        load().then(function (nv) { if (alive()) { view = nv; drawAll(); pollLog(); } }, function () { /* the next poll tries again */ });
      });
    }, function (e) {
      if (!alive()) return;
      wrap.textContent = '';
      wrap.appendChild(h('div', { class: 'card err' }, h('b', null, '无法读取游戏内 AI 的设置'), h('div', null, e && e.message)));
    });
  }

  root.QVGameChat = { applies: applies, render: render };
})(typeof window !== 'undefined' ? window : globalThis);
