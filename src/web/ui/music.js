/* Music sharing: a server's sub-page 「扩展 → 音乐共享」 and the voice fields of the tunnel form.
   The page only shows the service's status document and calls the music routes; every block
   keeps a signature of what it shows and is rebuilt only when that changed, so a poll never
   takes away what the user is typing or choosing. */
(function (root) {
  'use strict';
  var QV = root.QV || {};
  var h, api;

  var APPLIES = ['neoforge', 'forge', 'mohist'];
  var PHASE = { live: '正在播', connecting: '连接中…' };
  var STATUS_WORDS = { running: '运行中', starting: '启动中', stopping: '停止中', stopped: '已停止' };

  function instPath(name, rest) { return '/api/instances/' + encodeURIComponent(name) + rest; }
  function errText(e) { return (e && e.message) || String(e); }
  function applies(core) { return APPLIES.indexOf(core) >= 0; }
  function when(t) { return root.QVSubpage.when(t); }
  function played(since) {
    var s = Math.max(0, Math.floor((Date.now() - new Date(since).getTime()) / 1000));
    var m = Math.floor(s / 60), hh = Math.floor(m / 60);
    return hh ? hh + ' 小时 ' + (m % 60) + ' 分' : m ? m + ' 分 ' + (s % 60) + ' 秒' : s + ' 秒';
  }
  function cells(peak) { return Math.min(10, Math.ceil(Math.sqrt(Math.max(0, peak || 0)) * 10)); }
  // The page's own first check of the names field; the service checks again.
  function checkNames(text) {
    if (text.length > 400) return '最多 400 个字';
    var names = text.split(/[\s,;，；]+/).filter(Boolean);
    for (var i = 0; i < names.length; i++) {
      var n = names[i];
      if (n.length > 36) return '「' + n + '」太长了（最多 36 个字）';
      if (/[\\=#!:]/.test(n) || /[\x00-\x1f]/.test(n)) return '「' + n + '」里有不能用的字符（\\ = # ! : 或控制字符）';
    }
    return '';
  }

  // Focus inside a block comes back after a redraw.
  function block(el, draw) { return root.QVSubpage.block(el, draw, true); }
  function section(title, id) {
    var body = h('div', { class: 'mu-body' });
    var head = h('h3', { class: 'mu-head' }, title);
    return { el: h('section', { class: 'panel mu-section', id: id }, head, body), body: body, head: head };
  }
  function tile(ok, title, rest) {
    return h('div', { class: 'mu-item' }, h('span', { class: 'mu-tile ' + (ok ? 'ok' : 'todo'), 'aria-hidden': 'true' }, ok && QV.icon ? QV.icon('ok') : ok ? '' : '!'),
      h('div', { class: 'mu-item-text' }, h('b', null, title), rest));
  }

  function render(body, inst, gen, refreshHead) {
    QV = root.QV || {}; h = QV.h; api = QV.api;
    var alive = function () { return QV.alive ? QV.alive(gen) : true; };
    var name = inst.name;
    body.textContent = '';
    var wrap = h('div', { class: 'mu-page' });
    for (var i = 0; i < 4; i++) wrap.appendChild(h('div', { class: 'skeleton mu-skel' }));
    body.appendChild(wrap);
    var st = null, src = null, chosen = null, advMode = '', device = '', starting = false, loadingSrc = false, advOpen = false, vhOpen = false;
    var ticks = 0;

    function load() {
      return api(instPath(name, '/music')).then(function (v) { if (alive()) { st = v; drawAll(); } return v; });
    }
    function loadSources() {
      if (loadingSrc || !st || !st.local) return Promise.resolve();
      loadingSrc = true;
      return api('/api/music/sources').then(function (s) { if (alive()) { src = s; drawAll(); } }, function () { /* the next tick tries again */ })
        .then(function () { loadingSrc = false; });
    }
    function mode() {
      var c = st && st.capability && st.capability.mode;
      if (c === 'system') return 'system';
      if (c === 'process') return advMode || (st.settings && st.settings.mode === 'system' ? 'system' : 'process');
      return '';
    }
    function wantSources() { return st && st.local && !st.broadcast && !st.elsewhere && mode() === 'process'; }
    function after() { return load().catch(function () {}); }

    load().then(function () {
      if (!alive()) return;
      if (st.local && !st.broadcast && !st.elsewhere) loadSources();
      if (QV.every) QV.every(gen, 1000, function () {
        ticks++;
        if (ticks % 3 === 0 && typeof refreshHead === 'function') { try { refreshHead(); } catch (e) { /* the head is the main page's */ } }
        if (wantSources()) loadSources();
        if (ticks % 2 === 0) load().catch(function () { /* the next poll tries again */ });
      });
    }, function (e) {
      if (!alive()) return;
      body.textContent = '';
      body.appendChild(h('div', { class: 'card err mu-error' }, h('b', null, '无法读取音乐共享的状态'), h('div', null, errText(e))));
    });

    var sBc = section('广播', 'mu-broadcast'), sCheck = section('检查清单', 'mu-check'), sListen = section('听众', 'mu-listeners'),
      sSet = section('设置', 'mu-settings'), sAdv = section('高级选项', 'mu-advanced');
    var banner = h('div', { class: 'mu-banner' });
    var laid = false, unsupported = false;

    function drawAll() {
      if (!st) return;
      if (!st.supported) {
        if (unsupported) return;
        unsupported = true;
        body.textContent = '';
        body.appendChild(h('div', { class: 'card warn mu-unsupported' }, h('b', null, '这台服务器用不了音乐共享'), h('div', null, st.reason || ''),
          h('div', { class: 'muted' }, '音乐共享要用 Simple Voice Chat 和桥接模组，服务端要是 NeoForge 1.20.5 或更新，或者 Forge 1.20.1 或更新。')));
        return;
      }
      if (!laid) {
        laid = true;
        body.textContent = '';
        sCheck.body.parentNode.insertBefore(banner, sCheck.body);
        sAdv.head.setAttribute('tabindex', '0');
        sAdv.head.setAttribute('role', 'button');
        var toggle = function () { advOpen = !advOpen; sAdv.el.classList.toggle('open', advOpen); sAdv.head.setAttribute('aria-expanded', String(advOpen)); };
        sAdv.head.addEventListener('click', toggle);
        sAdv.head.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); toggle(); } });
        sAdv.head.setAttribute('aria-expanded', 'false');
        body.appendChild(h('div', { class: 'mu-page' }, sBc.el, sCheck.el, sListen.el, sSet.el, sAdv.el));
        drawSettingsOnce();
      }
      drawBroadcast(bcData());
      drawBanner(st.restart || []);
      if (!vhFocused()) drawCheck(checkData());
      drawListeners({ s: st.serverStatus, p: st.players, g: st.guide });
      drawAdv({ local: st.local, cap: st.capability, m: mode(), busy: !!(st.broadcast || st.elsewhere), devs: src && src.devices, dev: device, bridge: st.bridge, status: st.serverStatus });
      updateMeters();
    }

    /* broadcast */
    function blockers() {
      var out = [];
      if (!st.svc.installed) out.push('先装 Simple Voice Chat');
      else if ((st.restart || []).indexOf('Simple Voice Chat') >= 0) out.push('Simple Voice Chat 装好了，要重启服务器');
      if (!st.bridge.current || !st.bridge.file) out.push((st.bridge.notIncluded || {})[st.bridge.variant || 'main'] ? '这个 Quarvane 没有附带桥接模组' : st.bridge.installed ? '先更新桥接模组' : '先装桥接模组');
      else if ((st.restart || []).indexOf('桥接模组') >= 0) out.push('桥接模组装好了，要重启服务器');
      if (st.serverStatus !== 'running') out.push(st.serverStatus === 'starting' ? '服务器还在启动，等它启动完成' : '先开服');
      if (!mode()) out.push('这台电脑录不了音（没有 PulseAudio 或 PipeWire 声音服务）');
      return out;
    }
    function sortedSources() {
      var list = ((src && src.sources) || []).slice();
      list.sort(function (a, b) { var x = (a.exe || '').toLowerCase(), y = (b.exe || '').toLowerCase(); return x < y ? -1 : x > y ? 1 : a.pid - b.pid; });
      return list;
    }
    function pickSource() {
      var list = (src && src.sources) || [];
      if (chosen && !list.some(function (s) { return s.pid === chosen.pid; })) chosen = null;
      if (!chosen && list.length) {
        var exe = (st.settings && st.settings.exe || '').toLowerCase();
        var m = exe && list.filter(function (s) { return (s.exe || '').toLowerCase() === exe; })[0];
        if (!m) m = list.filter(function (s) { return s.playing; })[0];
        if (m) chosen = { pid: m.pid, exe: m.exe };
      }
    }
    function bcData() {
      var b = st.broadcast;
      if (b) return { k: 'live', b: b, t: Math.floor(Date.now() / 5000) };
      if (st.elsewhere) return { k: 'elsewhere', e: st.elsewhere, last: st.last };
      if (!st.local) return { k: 'remote', last: st.last };
      pickSource();
      var list = sortedSources().map(function (s) { return { pid: s.pid, exe: s.exe, name: s.name, playing: s.playing, devices: s.devices }; });
      return { k: 'idle', m: mode(), os: st.capability.os, list: list, loaded: !!src, err: src && src.error, pick: chosen && chosen.pid, bl: blockers(), starting: starting, conf: st.systemConfirmed, last: st.last };
    }
    var drawBroadcast = block(sBc.body, function (el, d) {
      if (d.k === 'live') {
        var b = d.b;
        var pill = h('span', { class: 'mu-pill ' + (b.phase === 'live' ? 'ok' : 'wait') }, PHASE[b.phase] || '重连中…');
        el.appendChild(h('div', { class: 'row mu-live' }, pill, h('span', null, '本机 · ' + b.source + ' · 已播 ' + played(b.since))));
        el.appendChild(h('div', { class: 'mu-listen-count' }, b.listeners > 0 ? b.listeners + ' 人在听' : b.listeners === 0 ? '还没有人在听' : '连上桥接模组以后显示有几个人在听'));
        if (b.phase === 'live') {
          var parts = ['缓冲 ' + b.buffered + ' 帧', '延迟 ' + Math.round(b.rttMs) + ' ms', '已发 ' + b.sent + ' 帧'];
          if (b.dropped) parts.push('丢了 ' + b.dropped + ' 帧');
          if (b.underruns) parts.push('断续 ' + b.underruns + ' 次');
          el.appendChild(h('div', { class: 'mu-net mono' }, parts.join(' · ')));
        } else if (b.busy) {
          el.appendChild(h('div', { class: 'muted' }, '桥接模组说已经有别的广播连着，等它结束…'));
        } else if (b.lastError) {
          el.appendChild(h('div', { class: 'mu-err' }, b.lastError));
        } else {
          el.appendChild(h('div', { class: 'muted' }, '正在连接桥接模组…'));
        }
        if (b.mode === 'system' && b.warning) el.appendChild(h('div', { class: 'card warn' }, b.warning));
        el.appendChild(h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn danger', id: 'mu-stop', onclick: function (ev) {
          ev.target.disabled = true;
          api(instPath(name, '/music/stop'), { method: 'POST', body: {} }).then(function () { QV.toast('已停止广播'); }, function (e) { QV.toastErr('无法停止广播', e); }).then(after);
        } }, '停止广播')));
        return;
      }
      if (d.k === 'elsewhere') {
        el.appendChild(h('div', { class: 'mu-elsewhere' }, '「' + d.e + '」正在广播。同一时间只能有一个广播。 ',
          h('a', { href: '#/inst/' + encodeURIComponent(d.e) + '/ext/music' }, '去「' + d.e + '」的音乐共享')));
      } else if (d.k === 'remote') {
        el.appendChild(h('div', { class: 'mu-remote' }, '音乐广播录的是服主电脑上的声音，只能在那台电脑上开始。这里能看状态，也能停止广播。'));
      } else {
        if (!d.m) {
          el.appendChild(h('div', { class: 'card err' }, '这台电脑录不了音：没有找到 PulseAudio 或 PipeWire 的声音服务，音乐共享要靠它录音。'));
        } else if (d.m === 'process') {
          var list = h('div', { class: 'mu-sources', role: 'radiogroup', 'aria-label': '音源' });
          if (!d.loaded) list.appendChild(h('div', { class: 'muted' }, '正在读取正在出声的程序…'));
          else if (!d.list.length) list.appendChild(h('div', { class: 'muted mu-none' }, '现在没有程序在出声。先在电脑上放歌，再点「刷新列表」。游戏自己的进程不会列出来。'));
          d.list.forEach(function (s) {
            var label = s.name && s.name !== s.exe ? s.name + '（' + s.exe + '）' : s.exe || s.name || ('PID ' + s.pid);
            var meter = h('span', { class: 'mu-meter', dataset: { pid: String(s.pid) }, 'aria-hidden': 'true' });
            for (var k = 0; k < 10; k++) meter.appendChild(h('i'));
            var radio = h('input', { type: 'radio', name: 'mu-src', id: 'mu-src-' + s.pid, value: String(s.pid), checked: d.pick === s.pid,
              onchange: function () { chosen = { pid: s.pid, exe: s.exe }; drawAll(); } });
            list.appendChild(h('label', { class: 'mu-source', dataset: { pid: String(s.pid) } }, radio, h('span', { class: 'mu-src-name' }, label),
              h('span', { class: 'muted' }, (s.playing ? '正在出声' : '没出声') + (s.devices && s.devices.length ? ' · ' + s.devices.join('、') : '')), meter));
          });
          if (d.err) list.appendChild(h('div', { class: 'mu-err' }, d.err));
          el.appendChild(list);
        } else {
          el.appendChild(h('div', { class: 'card warn' }, '整机录音会把这台电脑的所有声音（游戏声音、语音聊天里别人说的话）一起播出去，好友会听到回声。',
            d.conf ? null : h('div', { class: 'muted' }, '第一次开始时会请你确认一次，每台电脑只问一次。')));
        }
        // every missing piece, so that the one who fixes the first is not surprised by the next
        var reason = d.bl.length ? d.bl.join('；') : (d.m === 'process' && !d.pick ? '先在列表里选一个正在出声的程序' : '');
        var start = h('button', { type: 'button', class: 'btn primary', id: 'mu-start', disabled: !!reason || d.starting, onclick: startBroadcast },
          d.m === 'system' ? '开始广播（录整机声音）' : '开始广播');
        el.appendChild(h('div', { class: 'row mu-start' }, start, reason ? h('span', { class: 'muted mu-why' }, reason) : null,
          d.m === 'process' ? h('button', { type: 'button', class: 'btn', id: 'mu-refresh', onclick: function () { loadSources(); } }, '刷新列表') : null));
      }
      if (d.last) el.appendChild(h('div', { class: 'mu-last' + (d.last.error ? ' mu-err' : '') }, '上次广播 ' + when(d.last.at) + ' · 停了：' + d.last.reason));
    });
    function updateMeters() {
      if (!src || !src.sources) return;
      src.sources.forEach(function (s) {
        var m = sBc.body.querySelector('.mu-meter[data-pid="' + s.pid + '"]');
        if (!m) return;
        var n = cells(s.peak);
        Array.prototype.forEach.call(m.children, function (c, i) { c.className = i < n ? 'on' : ''; });
      });
    }
    function startBroadcast() {
      var m = mode();
      var go = function () {
        starting = true; drawAll();
        var bodyArgs = m === 'system' ? { mode: 'system', device: device } : { mode: 'process', pid: chosen.pid, exe: chosen.exe };
        api(instPath(name, '/music/start'), { method: 'POST', body: bodyArgs }).then(function () { QV.toast('开始广播了'); },
          function (e) { QV.toastErr('没能开始广播', e); }).then(function () { starting = false; return after(); });
      };
      if (m === 'system' && !st.systemConfirmed) {
        var only = st.capability.mode === 'system';
        QV.confirmDlg({ title: only ? '这台电脑只能录整机的声音' : '整机录音会录下所有声音',
          body: h('div', null, h('p', null, st.capability.warning), h('p', { class: 'muted' }, '想少点回声：自己玩的时候戴耳机，或者把游戏里的语音音量调低。')), ok: '确认，开始' }).then(function (v) {
          if (!v) return;
          api('/api/music/confirm-system', { method: 'POST', body: {} }).then(function () { st.systemConfirmed = true; go(); }, function (e) { QV.toastErr('无法保存确认', e); });
        });
        return;
      }
      go();
    }

    /* check list */
    function vhFocused() {
      var f = document.getElementById('mu-vh-input');
      return !!(f && (document.activeElement === f || f.value !== f.defaultValue));
    }
    function checkData() {
      return { core: st.inst, note: st.note, svc: st.svc, bridge: st.bridge, voice: st.voice, vp: st.voicePort, remote: st.remote, status: st.serverStatus, restart: st.restart || [], vh: vhOpen, core2: inst.core, mc: inst.mc };
    }
    function installBridge(variant, btn) {
      if (btn) btn.disabled = true;
      api(instPath(name, '/music/install'), { method: 'POST', body: { variant: variant } }).then(function (r) {
        QV.toast('已安装桥接模组 ' + (r.file || '') + (r.removed && r.removed.length ? '，删掉了 ' + r.removed.join('、') : '') + (r.restart ? '，重启服务器后生效' : ''));
      }, function (e) { if (btn) btn.disabled = false; QV.toastErr('无法安装桥接模组', e); }).then(after);
    }
    var drawBanner = block(banner, function (el, labels) {
      if (labels.length) el.appendChild(h('div', { class: 'card warn mu-restart' }, labels.join('、') + ' 改过了，重启服务器后生效。'));
    });
    var drawCheck = block(sCheck.body, function (el, d) {
      var stopped = d.status === 'stopped';
      el.appendChild(tile(true, '服务端 ' + d.core2 + ' ' + d.mc, h('div', { class: 'muted' }, d.note || '支持音乐共享。')));
      var svc = d.svc;
      if (svc.installed) {
        el.appendChild(tile(true, 'Simple Voice Chat ' + (svc.version || '（版本未知）'), h('div', { class: 'muted' }, svc.file + ' · 玩家也要装同一个版本',
          d.restart.indexOf('Simple Voice Chat') >= 0 ? h('span', { class: 'tag' }, '要重启') : null)));
      } else {
        var b1 = h('button', { type: 'button', class: 'btn primary', id: 'mu-svc-install', onclick: function () {
          b1.disabled = true;
          api(instPath(name, '/music/svc'), { method: 'POST', body: {} }).then(function (r) {
            QV.toast('已安装 Simple Voice Chat ' + (r.version || '') + (r.type && r.type !== 'release' ? '（' + r.type + '）' : '') + (r.restart ? '，重启服务器后生效' : ''));
          }, function (e) {
            // the check list redraws only when its data changes, and a failure changes nothing
            b1.disabled = false;
            QV.toastErr('无法安装 Simple Voice Chat', e);
          }).then(after);
        } }, '安装 Simple Voice Chat（' + (d.core2 === 'neoforge' ? 'NeoForge' : 'Forge') + ' ' + d.mc + '）');
        el.appendChild(tile(false, 'Simple Voice Chat 还没装', h('div', null, h('div', { class: 'muted' }, '从 Modrinth 下载；服务器运行中装的要重启才生效。' +
          (svc.disabled && svc.disabled.length ? '已禁用的 ' + svc.disabled.join('、') + ' 不会动。' : '')), b1)));
      }
      var br = d.bridge, nx = br.notIncluded || {};
      // A variant whose jar is not in runtimes/mods (or fails its manifest): the sentence instead of a button.
      var absent = function (title, v) { return tile(false, title, h('div', { class: 'muted mu-absent' }, nx[v])); };
      if (!br.installed && nx.main) {
        el.appendChild(absent('这个 Quarvane 没有附带桥接模组', 'main'));
      } else if (!br.installed) {
        el.appendChild(tile(false, '桥接模组还没装', h('button', { type: 'button', class: 'btn primary', id: 'mu-bridge-install', disabled: !svc.installed,
          onclick: function (ev) { installBridge('main', ev.target); } }, '安装桥接模组')));
      } else if ((!br.current || !br.file || (br.others && br.others.length)) && nx[br.variant || 'main']) {
        el.appendChild(absent('桥接模组要更新，但这个 Quarvane 没有附带它', br.variant || 'main'));
      } else if (!br.current || !br.file || (br.others && br.others.length)) {
        el.appendChild(tile(false, '桥接模组要更新', h('div', null, h('div', { class: 'muted' }, '服务器开着时文件被占用，要先停服。'),
          h('button', { type: 'button', class: 'btn', disabled: !stopped, onclick: function (ev) { installBridge(br.variant || 'main', ev.target); } }, '更新桥接模组'))));
      } else if (br.loaded === false && nx[br.variant === 'javafml' ? 'main' : 'javafml']) {
        el.appendChild(absent('Simple Voice Chat 没有加载桥接模组', br.variant === 'javafml' ? 'main' : 'javafml'));
      } else if (br.loaded === false) {
        var other = br.variant === 'javafml' ? 'main' : 'javafml';
        el.appendChild(tile(false, 'Simple Voice Chat 没有加载桥接模组', h('div', null, h('div', { class: 'muted' }, '换另一种加载方式试试（要先停服）。'),
          h('button', { type: 'button', class: 'btn', disabled: !stopped, onclick: function (ev) { installBridge(other, ev.target); } }, '换成' + (other === 'javafml' ? '备用' : '默认') + '加载方式'))));
      } else {
        el.appendChild(tile(true, '桥接模组 ' + br.version + (br.variant === 'javafml' ? '（备用）' : ''), h('div', { class: 'muted' },
          br.loaded ? 'Simple Voice Chat 已经加载了它' : '开服以后看 Simple Voice Chat 有没有加载它',
          d.restart.indexOf('桥接模组') >= 0 ? h('span', { class: 'tag' }, '要重启') : null)));
      }
      var v = d.voice;
      if (v.found) {
        var portText = v.port === -1 ? '和游戏共用端口' : 'UDP ' + v.port;
        el.appendChild(tile(true, '语音端口 ' + portText, h('div', { class: 'muted' }, (d.vp && d.vp !== v.port ? '这次启动实际用的是 ' + d.vp + '。' : '') +
          '局域网里的玩家要连语音，防火墙要放行这个 UDP 端口。')));
      } else {
        el.appendChild(tile(false, '语音端口还不知道', h('div', { class: 'muted' }, '默认是 UDP 24454；Simple Voice Chat 第一次启动后会写出它的配置。')));
      }
      el.appendChild(remoteRow(d.remote, v, d.status));
    });
    function remoteRow(r, v, status) {
      var t = (r.tunnels || [])[0];
      var ok = r.state === 'same' || r.state === 'pending';
      var rest = h('div');
      var line = function (text) { rest.appendChild(h('div', { class: 'muted' }, text)); };
      switch (r.state) {
        case 'unknown':
          line('读不出隧道设置：' + (r.loadErr || '') + (r.loadHint ? QV.bracketed(r.loadHint) : '') + '。在这之前 Quarvane 不会动 voice_host。');
          rest.appendChild(h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn small', onclick: after }, '重试'), h('a', { href: '#/tunnels' }, '去内网穿透')));
          break;
        case 'none': line('外网的朋友要听到音乐，得有一条用途为「语音」、协议 UDP、绑定这台服务器的隧道（在「内网穿透」里加）。'); break;
        case 'waiting': line(t && t.lastError ? t.lastError : '语音隧道还没拿到公网地址；启动隧道后 Quarvane 会把地址写进 voice_host。建议勾上「跟随服务器启动」。'); break;
        case 'idle':
          line(t && t.autoStart ? '语音隧道会跟着服务器启动。' : r.managed ? '语音隧道没开：下次开服时会把 voice_host 清回空。' : '语音隧道没开。');
          break;
        case 'pending': line('隧道地址 ' + (r.addr || '') + (v.found ? ' 会在下次开服时写进 voice_host。' : ' 会在 Simple Voice Chat 生成配置后写进去。')); break;
        case 'same': line('voice_host 已经是语音隧道的地址。'); break;
        case 'differ':
          line('voice_host 是你自己填的，和隧道地址 ' + (r.addr || '') + ' 不一样；Quarvane 不会改它。');
          rest.appendChild(h('button', { type: 'button', class: 'btn small', id: 'mu-vh-tunnel', onclick: function (ev) { saveVoiceHost({ fromTunnel: true }, ev.target); } }, '改用隧道地址'));
          break;
      }
      rest.appendChild(h('div', { class: 'mu-key mono' }, 'voice_host = ' + (v.voiceHost || '（空）')));
      if (t && t.localPort && v.found && t.localPort !== v.port) rest.appendChild(h('div', { class: 'mu-err' }, '隧道的本地端口 ' + t.localPort + ' 和 Simple Voice Chat 的端口 ' + v.port + ' 不一样。'));
      var editor = h('div', { class: 'mu-vh' });
      if (vhOpen) {
        var input = h('input', { type: 'text', id: 'mu-vh-input', placeholder: '例如 frp-abc.openfrp.net:12345（空着就是清空）', value: v.voiceHost || '' });
        input.defaultValue = v.voiceHost || '';
        var err = h('div', { class: 'mu-err', id: 'mu-vh-err' });
        editor.appendChild(h('div', { class: 'row' }, input, h('button', { type: 'button', class: 'btn small', id: 'mu-vh-save', onclick: function (ev) { saveVoiceHost({ value: input.value.trim() }, ev.target, err); } }, '保存')));
        editor.appendChild(h('div', { class: 'muted' }, '手填的地址 Quarvane 不会自己改掉' + (status !== 'stopped' ? '；服务器运行中改的，重启后生效。' : '。')));
        editor.appendChild(err);
      } else {
        editor.appendChild(h('button', { type: 'button', class: 'btn small', id: 'mu-vh-open', onclick: function () { vhOpen = true; drawCheck(checkData(), true); var f = document.getElementById('mu-vh-input'); if (f) f.focus(); } }, '手动填写'));
      }
      rest.appendChild(editor);
      return tile(ok, '远程好友的语音', rest);
    }
    function saveVoiceHost(b, btn, errEl) {
      if (btn) btn.disabled = true;
      api(instPath(name, '/music/voicehost'), { method: 'PUT', body: b }).then(function (r) {
        QV.toast(r.changed ? '已写进 voice_host=' + (r.after || '（空）') + (r.restart ? '，重启服务器后生效' : '') : 'voice_host 没有变');
        vhOpen = false;
        var f = document.getElementById('mu-vh-input'); if (f) f.blur();
      }, function (e) {
        if (btn) btn.disabled = false;
        if (errEl) errEl.textContent = errText(e); else QV.toastErr('无法修改 voice_host', e);
        throw e;
      }).then(function () { return load().then(function () { drawCheck(checkData(), true); }); }, function () {});
    }

    /* listeners */
    var drawListeners = block(sListen.body, function (el, d) {
      if (d.s !== 'running') el.appendChild(h('div', { class: 'muted' }, '开服以后，这里会列出谁在听音乐、谁没装 Simple Voice Chat。'));
      else {
        var p = d.p;
        var badges = function (list) { return h('div', { class: 'mu-badges' }, list.map(function (n) { return h('span', { class: 'mu-name' }, n); })); };
        el.appendChild(h('div', null, h('b', null, '在听音乐（' + p.voice.length + ' 人）'), badges(p.voice)));
        if (!p.known) el.appendChild(h('div', { class: 'muted' }, '服务器开了有一阵了，之前的连接可能没看到。'));
        if (p.excluded.length) el.appendChild(h('div', null, h('b', null, '不发音乐（你自己的名字）'), badges(p.excluded)));
        if (p.noVoice.length) el.appendChild(h('div', null, h('b', null, '在线但没连语音（可能没装 Simple Voice Chat）'), badges(p.noVoice)));
        if (p.incompatible.length) el.appendChild(h('div', null, h('b', null, '语音版本不兼容'), h('div', { class: 'mu-badges' }, p.incompatible.map(function (x) {
          return h('span', { class: 'mu-name' }, x.name + '（客户端 ' + x.client + '，服务器 ' + x.server + '）');
        }))));
      }
      var copy = h('button', { type: 'button', class: 'btn small', onclick: function () { QV.copyText(d.g, '已复制给好友的说明', copy); } }, '复制');
      el.appendChild(h('div', { class: 'mu-guide-wrap' }, h('div', { class: 'row' }, h('b', null, '发给好友的说明'), copy), h('pre', { class: 'mu-guide' }, d.g)));
    });

    /* settings: drawn once, so typing is never disturbed */
    function drawSettingsOnce() {
      var el = sSet.body;
      var ex = h('input', { type: 'text', id: 'mu-exclude', maxlength: 400, value: st.settings.exclude || '' });
      var exErr = h('div', { class: 'mu-err', id: 'mu-exclude-err' });
      var saveEx = function () {
        var text = ex.value.trim();
        var bad = checkNames(text);
        if (bad) { exErr.textContent = bad; return; }
        exErr.textContent = '';
        api(instPath(name, '/music/settings'), { method: 'PUT', body: { exclude: text } }).then(function () {
          QV.toast(text ? '已保存，2 秒内生效' : '已清空，现在音乐发给所有人');
        }, function (e) { exErr.textContent = errText(e); }).then(after);
      };
      ex.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') saveEx(); });
      el.appendChild(h('div', { class: 'row' }, h('div', null, h('label', { for: 'mu-exclude' }, '我在游戏里的名字'),
        h('div', { class: 'muted' }, '这些名字收不到音乐（你就在电脑旁边，已经听得到）；几个名字用逗号隔开。'), exErr),
        h('div', null, ex, h('button', { type: 'button', class: 'btn small', id: 'mu-exclude-save', onclick: saveEx }, '保存'))));
      var vol = h('input', { type: 'range', id: 'mu-volume', min: 0, max: 200, step: 5, value: st.settings.volume, class: 'mu-slider' });
      var pct = h('span', { class: 'mono' }, st.settings.volume + '%');
      vol.addEventListener('input', function () { pct.textContent = vol.value + '%'; });
      vol.addEventListener('change', function () {
        api(instPath(name, '/music/settings'), { method: 'PUT', body: { volume: Number(vol.value) } }).then(function () { QV.toast('音量 ' + vol.value + '%'); },
          function (e) { QV.toastErr('无法修改音量', e); }).then(after);
      });
      el.appendChild(h('div', { class: 'row' }, h('label', { for: 'mu-volume' }, '音量'), h('div', null, vol, ' ', pct)));
    }

    /* advanced */
    var drawAdv = block(sAdv.body, function (el, d) {
      if (d.local && d.cap.mode === 'process') {
        var pick = function (m) {
          return h('label', null, h('input', { type: 'radio', name: 'mu-mode', value: m, checked: d.m === m, disabled: d.busy, onchange: function () {
            advMode = m; if (m === 'process') loadSources(); drawAll();
          } }), m === 'process' ? ' 只录一个程序' : ' 整机录音');
        };
        el.appendChild(h('div', { class: 'row mu-adv-row' }, h('b', null, '录什么'), h('div', null, pick('process'), pick('system'))));
      } else if (d.local && d.cap.mode === 'system') {
        el.appendChild(h('div', { class: 'row mu-adv-row muted' }, (d.cap.os || '这台电脑') + ' 只能录整机的声音；只录一个程序要 PulseAudio 或 PipeWire 的声音服务能分开录。'));
      }
      if (d.local && d.m === 'system') {
        var devs = d.devs || [];
        var def = devs.filter(function (x) { return x.default; })[0];
        var sel = h('select', { id: 'mu-device', disabled: d.busy, onchange: function () { device = sel.value; } },
          h('option', { value: '' }, '系统默认' + (def ? '（' + def.name + '）' : '')),
          devs.map(function (x) { return h('option', { value: x.id, selected: x.id === d.dev }, x.name); }));
        el.appendChild(h('div', { class: 'row mu-adv-row' }, h('b', null, '播放设备'), sel));
        if (!devs.length) loadSources();
      }
      if (d.bridge.installed) {
        var other = d.bridge.variant === 'javafml' ? 'main' : 'javafml';
        var otherAbsent = (d.bridge.notIncluded || {})[other];
        el.appendChild(h('div', { class: 'row mu-adv-row' }, h('div', null, h('b', null, '桥接模组的加载方式'), h('div', { class: 'muted' }, '现在是' + (d.bridge.variant === 'javafml' ? '备用' : '默认') + '的；要先停服才能换。'),
          otherAbsent ? h('div', { class: 'muted mu-absent' }, otherAbsent) : null),
          otherAbsent ? null : h('button', { type: 'button', class: 'btn small', disabled: d.status !== 'stopped', onclick: function (ev) { installBridge(other, ev.target); } }, '换成' + (other === 'javafml' ? '备用' : '默认'))));
      }
    });
  }

  /* the tunnel form's voice fields */
  var form = { purpose: null, proto: null, prov: null, filled: 0 };
  function tunnelForm(servers, prov) {
    QV = root.QV || {}; h = QV.h; api = QV.api;
    var wrap = prov && prov.closest ? prov.closest('.tn-form') : null;
    if (!wrap) return;
    var purpose = h('select', { id: 'tn-a-purpose' }, h('option', { value: 'game' }, '进服'), h('option', { value: 'voice' }, '语音'));
    var proto = h('select', { id: 'tn-a-proto' }, h('option', { value: 'tcp' }, 'tcp'), h('option', { value: 'udp' }, 'udp'));
    var tip = h('div', { class: 'card mu-tip', hidden: true });
    var field = function (label, input) { return h('label', { class: 'field' }, h('span', null, label), input); };
    var name = wrap.querySelector('#tn-a-name'), sport = wrap.querySelector('#tn-a-sport'), lport = wrap.querySelector('#tn-a-lport'), bound = wrap.querySelector('#tn-a-bound');
    var after = function (el, node) { var f = el && el.closest ? el.closest('label, .field') || el : el; if (f && f.parentNode) f.parentNode.insertBefore(node, f.nextSibling); else wrap.appendChild(node); };
    var pField = field('用途', purpose), cField = field('协议', proto);
    after(name, pField);
    after(sport, cField);
    wrap.appendChild(tip);
    form = { purpose: purpose, proto: proto, prov: prov, filled: 0 };
    var lportLabel = lport && lport.closest ? lport.closest('label, .field') : null;
    var labelSpan = lportLabel ? lportLabel.querySelector('span') : null, labelText = labelSpan ? labelSpan.textContent : '';
    function port() {
      var srv = (servers || []).filter(function (s) { return s.name === (bound && bound.value); })[0];
      if (!srv || !applies(srv.core)) return Promise.resolve(24454);
      return api(instPath(srv.name, '/music')).then(function (st) { return st.voice && st.voice.port > 0 ? st.voice.port : 24454; }, function () { return 24454; });
    }
    function sync() {
      var custom = prov.value === 'custom', voice = purpose.value === 'voice';
      cField.hidden = !custom;
      tip.hidden = !voice;
      if (labelSpan) labelSpan.textContent = voice ? '本地端口（Simple Voice Chat 的 UDP 端口）' : labelText;
      if (!voice) {
        proto.value = 'tcp';
        if (custom && lport && form.filled && String(form.filled) === lport.value) { lport.value = 25565; form.filled = 0; }
        return;
      }
      proto.value = 'udp';
      port().then(function (p) {
        if (purpose.value !== 'voice') return;
        if (custom && lport) { lport.value = p; form.filled = p; }
        var steps = { natfrp: '在 SakuraFrp 上建一条 UDP 隧道，本地端口填 ' + p, openfrp: '在 OpenFrp 上建一条 UDP 隧道，本地端口填 ' + p, custom: '在你自己的 frps 上开一个 UDP 端口，转到本机的 ' + p };
        // an own frps has no tunnel number: its form asks for the remote port instead
        var own = !steps[prov.value] || prov.value === 'custom';
        tip.textContent = (steps[prov.value] || steps.custom) + (own ? '；在这里填好远程端口' : '；把隧道编号填在这里') + '，绑定同一台服务器，勾上「跟随服务器启动」。隧道拿到公网地址后，Quarvane 会把它写进 Simple Voice Chat 的 voice_host。';
      });
    }
    purpose.addEventListener('change', sync);
    prov.addEventListener('change', sync);
    if (bound) bound.addEventListener('change', sync);
    sync();
  }
  function tunnelExtra() {
    if (!form.purpose) return {};
    var out = { purpose: form.purpose.value };
    if (form.prov && form.prov.value === 'custom') out.proto = form.proto.value;
    return out;
  }
  function tunnelBadge(t) {
    QV = root.QV || {}; h = QV.h;
    var voice = t && t.purpose === 'voice', udp = t && t.provider === 'custom' && t.proto === 'udp';
    if (!voice && !udp) return null;
    return h('span', { class: 'mu-badges' }, voice ? h('span', { class: 'badge mu-voice' }, '语音') : null, udp ? h('span', { class: 'badge' }, 'UDP') : null);
  }

  root.QVMusic = { applies: applies, render: render, tunnelForm: tunnelForm, tunnelExtra: tunnelExtra, tunnelBadge: tunnelBadge, checkNames: checkNames, cells: cells };
})(typeof window !== 'undefined' ? window : globalThis);
