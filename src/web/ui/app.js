/* Quarvane page: run token, API calls, routing, common mechanisms and the core pages.
   Text from outside (console lines, MOTDs, server, player and mod names, file names, error
   texts) only ever reaches the document as text nodes, never as markup. */
(function (root) {
  'use strict';

  /* ---------- pure helpers (also loaded by the node tests) ---------- */

  var FALLBACK_WORDS = ['未知错误', '导入失败', '上传失败', '添加失败', '登录失败'];
  var STATUS_PHRASES = 'bad gateway|bad request|not found|forbidden|unauthorized|internal server error|' +
    'service unavailable|gateway timeout|too many requests|access denied|permission denied|' +
    'connection (?:refused|reset|closed)|timed out|no such host|broken pipe';
  // Patterns that mark a text as a technical trace rather than a sentence for people.
  var TRACE_PATTERNS = [
    /(^|[^A-Za-z0-9])[A-Za-z]:[\\/]/,                                  // drive letter path
    /[^\s\\"'()[\]{}<>（）「」【】]\\[^\s\\"'()[\]{}<>（）「」【】]/,      // backslash inside a name
    /(^|[^A-Za-z0-9._~\-/])\/[^\s/]+\//,                                // /segment/ path
    /[^\s/]\/[^\s/]*\.[A-Za-z][A-Za-z0-9]{0,7}(?![A-Za-z0-9])/,         // name/file.ext
    /fork\/exec|exit status|(^|[^A-Za-z])i\/o([^A-Za-z]|$)/i,
    /[A-Za-z][A-Za-z0-9+.\-]*:\/\/[^\s/]+/,                             // URL with a host
    /: /,                                                               // ASCII colon and space
    /(^|[^A-Za-z])[a-z]{2,} [a-z]{2,}([^A-Za-z]|$)/,                    // English words
    new RegExp('(' + STATUS_PHRASES + ')(?!\\.[A-Za-z][A-Za-z0-9]{0,7})', 'i'),
    /EOF/,
    /HTTP\s?\d{3}/,
    /0x[0-9A-Fa-f]{4,}/,
    /[\r\n]/
  ];

  function isTrace(text) {
    for (var i = 0; i < TRACE_PATTERNS.length; i++) if (TRACE_PATTERNS[i].test(text)) return true;
    return false;
  }

  function isNetworkFailure(err) {
    if (!err || typeof err !== 'object') return false;
    var msg = String(err.message || '');
    var typeErr = err.name === 'TypeError' || (typeof TypeError !== 'undefined' && err instanceof TypeError);
    return typeErr && (msg.indexOf('Failed to fetch') === 0 ||
      msg.indexOf('NetworkError when attempting to fetch resource') === 0 || msg.indexOf('Load failed') === 0);
  }

  // The text shown for a failure: the caller's conclusion, plus the backend's sentence when it is fit for people.
  function errSummary(conclusion, err) {
    if (isNetworkFailure(err)) return conclusion + '：连不上 Quarvane';
    var sentence = '';
    if (err && typeof err === 'object') sentence = String(err.hint || err.message || '');
    else if (err != null) sentence = String(err);
    sentence = sentence.trim();
    if (!sentence || sentence === conclusion) return conclusion;
    if (!/[\u3400-\u9FFF]/.test(sentence)) return conclusion;
    if (Array.from(sentence).length > 60) return conclusion;
    if (FALLBACK_WORDS.indexOf(sentence) >= 0) return conclusion;
    if (isTrace(sentence)) return conclusion;
    return conclusion + (sentence.indexOf('：') >= 0 ? '。' : '：') + sentence;
  }

  // The complete error text for the details view and the copy buttons, never shortened.
  function errRaw(err) {
    if (err == null) return '';
    if (typeof err !== 'object') return String(err);
    var parts = [];
    if (err.message) parts.push(String(err.message));
    if (err.hint && err.hint !== err.message) parts.push(String(err.hint));
    if (err.status) parts.push('HTTP ' + err.status);
    return parts.join('\n');
  }

  // "H:MM" with ":", "：" or "." as separator, or "HHMM"; returns "HH:MM" or null.
  function parseTimeOfDay(text) {
    var s = String(text == null ? '' : text).trim();
    var m = /^(\d{1,2})[:：.](\d{2})$/.exec(s) || /^(\d{2})(\d{2})$/.exec(s);
    if (!m) return null;
    var h = parseInt(m[1], 10), mi = parseInt(m[2], 10);
    if (h > 23 || mi > 59) return null;
    return (h < 10 ? '0' : '') + h + ':' + (mi < 10 ? '0' : '') + mi;
  }

  function ipRank(ip) {
    var p = String(ip).split('.').map(function (x) { return parseInt(x, 10); });
    if (p[0] === 192 && p[1] === 168) return 0;
    if (p[0] === 10) return 1;
    if (p[0] === 172 && p[1] >= 16 && p[1] <= 31) return 2;
    if (p[0] === 169 && p[1] === 254) return 4;
    return 3;
  }
  // LAN addresses in the order people most likely want; equal ranks keep their order.
  function orderIPs(ips) {
    return (ips || []).map(function (ip, i) { return { ip: ip, i: i, r: ipRank(ip) }; })
      .sort(function (a, b) { return a.r - b.r || a.i - b.i; }).map(function (x) { return x.ip; });
  }
  function pickIP(ips, stored) {
    var list = orderIPs(ips);
    if (stored && list.indexOf(stored) >= 0) return stored;
    return list[0] || '';
  }

  // Any CSS colour notation the themes use, as "#rrggbb"; empty when it cannot be read.
  function normColor(text) {
    var s = String(text || '').trim().toLowerCase();
    var m = /^#([0-9a-f]{3})$/.exec(s);
    if (m) return '#' + m[1].split('').map(function (c) { return c + c; }).join('');
    m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/.exec(s);
    if (m) return '#' + m[1];
    m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)(?:\s*[,/]\s*[\d.%]+)?\s*\)$/.exec(s);
    if (m) {
      return '#' + [m[1], m[2], m[3]].map(function (v) {
        var n = Math.min(255, Math.round(parseFloat(v)));
        return (n < 16 ? '0' : '') + n.toString(16);
      }).join('');
    }
    return '';
  }

  // Game versions compared part by part; "1.21-pre1" reads as 1.21, year versions sort after 1.x.
  function compareVersion(a, b) {
    function parts(v) { return String(v || '').split('.').map(function (p) { var m = /^\d+/.exec(p); return m ? parseInt(m[0], 10) : 0; }); }
    var x = parts(a), y = parts(b), n = Math.max(x.length, y.length);
    for (var i = 0; i < n; i++) {
      var d = (x[i] || 0) - (y[i] || 0);
      if (d) return d < 0 ? -1 : 1;
    }
    return 0;
  }

  // "#/view/rest" -> {view, arg}; anything else is the servers list.
  function parseHash(hash) {
    var m = /^#\/([a-z]+)(?:\/(.*))?$/.exec(String(hash || ''));
    if (!m) return { view: 'instances', arg: '', raw: '' };
    var raw = m[2] || '', arg = raw;
    try { arg = decodeURIComponent(raw); } catch (e) { arg = raw; }
    return { view: m[1], arg: arg, raw: raw };
  }

  var OLD_TABS = { backups: 'world/backups', res: 'addons', cart: 'addons', common: 'settings/common', raw: 'settings/raw',
    jvm: 'settings/jvm', gameai: 'ext/gameai', companion: 'ext/companion', music: 'ext/music' };
  // Old detail addresses -> current ones; null when the address is current.
  function rewriteOldDetail(hash) {
    var m = /^#\/inst\/([^/]+)\/([^/]+)(\/.*)?$/.exec(String(hash || ''));
    if (!m || !OLD_TABS[m[2]]) return null;
    return '#/inst/' + m[1] + '/' + OLD_TABS[m[2]] + (m[3] && OLD_TABS[m[2]].indexOf('/') < 0 ? m[3] : '');
  }

  function memMax(ramMb) { return Math.max(2048, (ramMb || 0) - 2048); }
  function memCellMb(ramMb) { return Math.max(512, 512 * Math.ceil((ramMb || 0) / 48 / 512)); }

  // JVM arguments typed one per line or space-separated; -Xmx and -Xms belong to the memory control.
  function splitJvmArgs(text) {
    return String(text || '').split(/\s+/).filter(function (a) { return a && !/^-Xm[xs]/i.test(a); });
  }

  var AIKAR = ['-XX:+UseG1GC', '-XX:+ParallelRefProcEnabled', '-XX:MaxGCPauseMillis=200', '-XX:+UnlockExperimentalVMOptions',
    '-XX:+DisableExplicitGC', '-XX:+AlwaysPreTouch', '-XX:G1NewSizePercent=30', '-XX:G1MaxNewSizePercent=40',
    '-XX:G1HeapRegionSize=8M', '-XX:G1ReservePercent=20', '-XX:G1HeapWastePercent=5', '-XX:G1MixedGCCountTarget=4',
    '-XX:InitiatingHeapOccupancyPercent=15', '-XX:G1MixedGCLiveThresholdPercent=90', '-XX:G1RSetUpdatingPauseTimePercent=5',
    '-XX:SurvivorRatio=32', '-XX:+PerfDisableSharedMem', '-XX:MaxTenuringThreshold=1', '-Dusing.aikars.flags=https://mcflags.emc.gs',
    '-Daikars.new.flags=true'];
  function aikarFlags(xmxMb) {
    if (xmxMb < 12288) return AIKAR.slice();
    return AIKAR.map(function (f) {
      return f.replace('G1NewSizePercent=30', 'G1NewSizePercent=40').replace('G1MaxNewSizePercent=40', 'G1MaxNewSizePercent=50')
        .replace('G1HeapRegionSize=8M', 'G1HeapRegionSize=16M').replace('G1ReservePercent=20', 'G1ReservePercent=15')
        .replace('InitiatingHeapOccupancyPercent=15', 'InitiatingHeapOccupancyPercent=20');
    });
  }

  // Minecraft § colour codes -> runs of {text, color, bold, italic, underline, strike}.
  var MC_COLORS = { 0: '#000000', 1: '#0000aa', 2: '#00aa00', 3: '#00aaaa', 4: '#aa0000', 5: '#aa00aa', 6: '#ffaa00', 7: '#aaaaaa',
    8: '#555555', 9: '#5555ff', a: '#55ff55', b: '#55ffff', c: '#ff5555', d: '#ff55ff', e: '#ffff55', f: '#ffffff' };
  function motdRuns(text) {
    var s = String(text || '').replace(/\\u00a7/gi, '§').replace(/\\n/g, '\n');
    var runs = [], cur = { text: '' }, st = {};
    for (var i = 0; i < s.length; i++) {
      if (s[i] === '§' && i + 1 < s.length) {
        var c = s[i + 1].toLowerCase();
        if (cur.text) { runs.push(cur); }
        if (MC_COLORS[c]) st = { color: MC_COLORS[c] };
        else if (c === 'l') st.bold = true;
        else if (c === 'o') st.italic = true;
        else if (c === 'n') st.underline = true;
        else if (c === 'm') st.strike = true;
        else if (c === 'r') st = {};
        cur = Object.assign({ text: '' }, st);
        i++;
        continue;
      }
      cur.text += s[i];
    }
    if (cur.text) runs.push(cur);
    return runs;
  }
  // Darkens a colour to the given share of its brightness (used for § colours on light backgrounds).
  function darken(hex, share) {
    var n = parseInt(hex.slice(1), 16);
    return '#' + [(n >> 16) & 255, (n >> 8) & 255, n & 255].map(function (v) {
      var x = Math.round(v * share); return (x < 16 ? '0' : '') + x.toString(16);
    }).join('');
  }

  // WCAG contrast of two "#rrggbb" colours.
  function contrast(a, b) {
    function lum(hex) {
      var n = parseInt(hex.slice(1), 16);
      var c = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map(function (v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    }
    var x = lum(a), y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  }
  // A § colour as drawn on the page's backgrounds: on light ones darkened to 55 % first, then
  // darker (towards black) or, on dark ones, lighter (towards white) until it reads at 4.5:1 on
  // every one of them.
  function motdColor(hex, light, bgs) {
    var c = light ? darken(hex, 0.55) : hex;
    var target = light ? '#000000' : '#ffffff';
    function ok(x) { return bgs.every(function (b) { return !/^#[0-9a-f]{6}$/i.test(b) || contrast(x, b) >= 4.5; }); }
    for (var k = 1; k <= 20 && !ok(c); k++) c = mix(light ? darken(hex, 0.55) : hex, target, k / 20);
    return c;
  }
  function mix(a, b, t) {
    var x = parseInt(a.slice(1), 16), y = parseInt(b.slice(1), 16);
    return '#' + [16, 8, 0].map(function (s) {
      var v = Math.round(((x >> s) & 255) * (1 - t) + ((y >> s) & 255) * t); return (v < 16 ? '0' : '') + v.toString(16);
    }).join('');
  }

  var CMD_WORDS = ['say', 'tell', 'op', 'deop', 'kick', 'ban', 'ban-ip', 'pardon', 'tp', 'give', 'gamemode', 'defaultgamemode', 'difficulty',
    'time set day', 'time set night', 'weather clear', 'weather rain', 'whitelist', 'gamerule', 'kill', 'xp', 'effect', 'title',
    'setworldspawn', 'list', 'save-all', 'save-off', 'save-on', 'seed', 'reload', 'stop'];
  var PLAYER_CMDS = ['op', 'deop', 'kick', 'ban', 'ban-ip', 'pardon', 'tp', 'kill', 'give', 'gamemode', 'xp', 'effect', 'tell', 'title'];
  // Suggestions for the console command field, at most 8.
  function cmdSuggest(text, players) {
    var words = text.split(' ');
    var out = [];
    var multi = CMD_WORDS.filter(function (c) { return c.indexOf(text) === 0 && c !== text; });
    function names(prefix, head) {
      return players.filter(function (p) { return p.toLowerCase().indexOf(prefix.toLowerCase()) === 0 && p !== prefix; }).map(function (p) { return head + p; });
    }
    if (words.length === 1) out = multi;
    else if (words.length === 2 && PLAYER_CMDS.indexOf(words[0]) >= 0) out = names(words[1], words[0] + ' ');
    else if (words[0] === 'whitelist' && words.length === 2) {
      out = ['add', 'remove', 'on', 'off', 'list', 'reload'].filter(function (w) { return w.indexOf(words[1]) === 0 && w !== words[1]; }).map(function (w) { return 'whitelist ' + w; });
    } else if (words[0] === 'whitelist' && (words[1] === 'add' || words[1] === 'remove') && words.length === 3) out = names(words[2], 'whitelist ' + words[1] + ' ');
    else out = multi;
    return out.slice(0, 8);
  }
  // Catalogue entries that apply to the server's version, grouped as in the catalogue.
  function propsFor(mc) {
    return (root.PROPS_CATALOG || []).filter(function (e) {
      if (e.since && compareVersion(e.since, mc) > 0) return false;
      if (e.removed && compareVersion(e.removed, mc) <= 0 && e.type !== 'gamerule-bool') return false;
      return true;
    });
  }
  // Optional parts of the program and the routes each one needs. A part is on only while the
  // program lists every one of its routes (GET /api/routes names the routes that answer in this
  // build); until then none of its entry points shows and none of its routes is called. Parts
  // that come as page objects (QVToolbox, QVWorldImport, …) are on when their object exists.
  var FEATURE_ROUTES = {
    tunnels: ['GET /api/tunnels'],
    ai: ['GET /api/ai/settings', 'PUT /api/ai/provider', 'POST /api/ai/models', 'POST /api/ai/test', 'PUT /api/ai/quota',
      'PUT /api/ai/prices', 'POST /api/ai/prices/refresh'],
    modpack: ['POST /api/import/modpack'],
    adopt: ['POST /api/adopt/scan', 'POST /api/adopt'],
    pending: ['GET /api/instances/{name}/import-pending', 'POST /api/instances/{name}/import-pending', 'POST /api/import/pending/{taskId}'],
    mods: ['GET /api/instances/{name}/mods', 'POST /api/instances/{name}/mods/toggle', 'POST /api/instances/{name}/mods/delete'],
    modcart: ['POST /api/instances/{name}/modcart/install']
  };
  // Whether a call (method and path, "{…}" for any segment value) is answered by a route of the
  // list ("METHOD /pattern" with "{name}" segments).
  function routeMatches(route, method, path) {
    var sp = route.indexOf(' ');
    if (route.slice(0, sp) !== method) return false;
    var a = route.slice(sp + 1).split('/'), b = path.split('?')[0].split('/');
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) {
      if (/^\{[^}]*\}$/.test(a[i])) { if (!b[i]) return false; continue; }
      if (a[i] !== b[i]) return false;
    }
    return true;
  }
  function featureOn(routes, name) {
    var need = FEATURE_ROUTES[name];
    if (!need || !Array.isArray(routes)) return false;
    return need.every(function (r) { return routes.indexOf(r) >= 0; });
  }

  var QVCore = {
    FEATURE_ROUTES: FEATURE_ROUTES, routeMatches: routeMatches, featureOn: featureOn,
    errSummary: errSummary, errRaw: errRaw, isTrace: isTrace, parseTimeOfDay: parseTimeOfDay, orderIPs: orderIPs,
    pickIP: pickIP, normColor: normColor, compareVersion: compareVersion, parseHash: parseHash,
    rewriteOldDetail: rewriteOldDetail, memMax: memMax, memCellMb: memCellMb, splitJvmArgs: splitJvmArgs,
    aikarFlags: aikarFlags, motdRuns: motdRuns, darken: darken, contrast: contrast, motdColor: motdColor, cmdSuggest: cmdSuggest, propsFor: propsFor
  };
  root.QVCore = QVCore;
  if (typeof module !== 'undefined' && module.exports) { module.exports = QVCore; return; }
  if (typeof document === 'undefined') return;

  /* ---------- DOM helpers ---------- */

  var doc = document, html = doc.documentElement;
  var hasHost = typeof window.hostWinClose === 'function';

  // Builds an element; strings become text nodes, so outside text never turns into markup.
  function h(tag, attrs) {
    var el = doc.createElement(tag);
    if (attrs) {
      for (var k in attrs) {
        var v = attrs[k];
        if (v == null || v === false) continue;
        if (k === 'class') el.className = v;
        else if (k === 'text') el.textContent = v;
        else if (k === 'svg') el.innerHTML = v; // only our own drawings
        else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') el.addEventListener(k.slice(2), v);
        else if (k === 'value') el.value = v;
        else if (k === 'checked' || k === 'disabled' || k === 'selected') el[k] = !!v;
        else if (k === 'dataset') Object.assign(el.dataset, v);
        else el.setAttribute(k, v === true ? '' : v);
      }
    }
    for (var i = 2; i < arguments.length; i++) add(el, arguments[i]);
    return el;
  }
  function add(el) {
    for (var i = 1; i < arguments.length; i++) {
      var c = arguments[i];
      if (c == null || c === false) continue;
      if (Array.isArray(c)) c.forEach(function (x) { add(el, x); });
      else el.appendChild(typeof c === 'object' ? c : doc.createTextNode(String(c)));
    }
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }
  function $(sel, el) { return (el || doc).querySelector(sel); }
  function enc(s) { return encodeURIComponent(s); }
  function btn(text, onclick, cls, attrs) { return h('button', Object.assign({ type: 'button', class: 'btn ' + (cls || ''), onclick: onclick }, attrs || {}), text); }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function store(k, v) { try { if (v == null) localStorage.removeItem(k); else localStorage.setItem(k, v); } catch (e) { /* storage off */ } }
  function load(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
  function sstore(k, v) { try { sessionStorage.setItem(k, v); } catch (e) { /* storage off */ } }
  function sload(k) { try { return sessionStorage.getItem(k); } catch (e) { return null; } }
  function gb(mb) { return (mb / 1024).toFixed(1) + ' GB'; }
  function fmtUptime(sec) {
    sec = sec || 0;
    var d = Math.floor(sec / 86400), hh = Math.floor(sec % 86400 / 3600), m = Math.floor(sec % 3600 / 60);
    if (d) return d + ' 天 ' + hh + ' 小时';
    if (hh) return hh + ' 小时 ' + m + ' 分';
    if (m) return m + ' 分钟';
    return sec + ' 秒';
  }
  function fmtBytes(n) {
    if (!(n >= 0)) return '';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
    return (n / 1073741824).toFixed(2) + ' GB';
  }

  var ICONS = {
    servers: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="7" rx="1.5"/><rect x="3" y="13" width="18" height="7" rx="1.5"/><path d="M7 7.5h.01M7 16.5h.01"/></svg>',
    plus: '<svg viewBox="0 0 24 24"><rect x="3" y="3" width="18" height="18" rx="2"/><path d="M12 8v8M8 12h8"/></svg>',
    globe: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/></svg>',
    box: '<svg viewBox="0 0 24 24"><path d="M3 7l9-4 9 4v10l-9 4-9-4z"/><path d="M3 7l9 4 9-4M12 11v10"/></svg>',
    mode: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="8"/><path d="M12 4a8 8 0 0 0 0 16z" fill="currentColor"/></svg>',
    power: '<svg viewBox="0 0 24 24"><path d="M12 3v8M6.3 6.8a8 8 0 1 0 11.4 0"/></svg>',
    gear: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/></svg>'
  };

  /* ---------- state ---------- */

  var S = {
    token: '', app: null, cores: {}, coreList: [], gen: 0, timer: null, stream: null, dirty: null, playerTimer: null,
    ips: [], drafts: {}, knownChrome: null, chromeReady: false, page: null, lastHash: '', routes: []
  };
  root.QV = { S: S }; // for feature pages

  /* ---------- run token ---------- */

  (function takeToken() {
    var q = new URLSearchParams(location.search);
    var t = q.get('token');
    if (t) {
      store('qv_token', t);
      history.replaceState(null, '', location.pathname + (location.hash || '#/instances'));
    }
    S.token = load('qv_token') || '';
  })();

  /* ---------- API ---------- */

  function ApiError(message, status, hint, needsLogin) {
    var e = new Error(message);
    e.status = status; e.hint = hint || ''; e.needsLogin = !!needsLogin;
    return e;
  }
  function api(path, opts) {
    opts = opts || {};
    var init = { method: opts.method || 'GET', headers: { 'X-Token': S.token }, credentials: 'same-origin' };
    if (opts.keepalive) init.keepalive = true;
    if (opts.body !== undefined) {
      if (opts.body instanceof FormData) init.body = opts.body;
      else { init.body = JSON.stringify(opts.body); init.headers['Content-Type'] = 'application/json'; }
    }
    if (opts.noToken) delete init.headers['X-Token'];
    return fetch(path, init).then(function (res) {
      return res.text().then(function (text) {
        var j;
        try { j = JSON.parse(text); } catch (e) { throw ApiError('服务异常 (HTTP ' + res.status + ')', res.status); }
        if (res.status === 401 && !opts.noLoginMask) {
          showLogin();
          throw ApiError((j && j.error) || '需要登录', 401, j && j.hint, true);
        }
        if (!j || j.ok === false || typeof j !== 'object') throw ApiError((j && j.error) || '未知错误', res.status, j && j.hint);
        return j.data;
      });
    });
  }
  function instPath(name, rest) { return '/api/instances/' + enc(name) + (rest || ''); }

  /* ---------- optional parts ---------- */

  // Whether an optional part of the program is there (see FEATURE_ROUTES); pages ask before
  // drawing an entry point of it.
  function feature(name) {
    var TB = root.QVToolbox, WI = root.QVWorldImport;
    switch (name) {
      case 'toolbox': return !!(TB && typeof TB.render === 'function');
      case 'transfer': return !!(TB && typeof TB.importView === 'function');
      case 'handover-export': return !!(TB && typeof TB.exportDialog === 'function');
      case 'world': return !!(WI && typeof WI.chooser === 'function');
      // The tray switch belongs to the program's own window with a tray icon.
      case 'tray': return hasHost && typeof window.hostWinHide === 'function';
      default: return featureOn(S.routes, name);
    }
  }
  // Whether the program answers this call ("{…}" for any segment value).
  function hasRoute(method, path) { return S.routes.some(function (r) { return routeMatches(r, method, path); }); }
  var VIEW_FEATURE = { tunnels: 'tunnels', toolbox: 'toolbox' };
  function viewOn(view) { return !VIEW_FEATURE[view] || feature(VIEW_FEATURE[view]); }
  function markSidebar() {
    doc.querySelectorAll('.sb-item').forEach(function (a) { a.hidden = !viewOn(a.dataset.view); });
  }

  /* ---------- notices ---------- */

  function toastBox() { return $('#toasts'); }
  // toast(text, {err, raw, actions:[{label, run}], sticky})
  function toast(text, o) {
    o = o || {};
    var box = toastBox();
    var long = o.err || (o.actions && o.actions.length);
    var life = long ? 20000 : 3500;
    var t = h('div', { class: 'toast' + (o.err ? ' err' : ''), role: o.err ? 'alert' : 'status' });
    add(t, h('div', null, text));
    var paused = 0, remaining = life, started = Date.now(), timer = null, gone = false;
    function close() {
      if (gone) return; gone = true; clearTimeout(timer);
      if (reducedMotion()) { t.remove(); return; }
      t.classList.add('leaving'); setTimeout(function () { t.remove(); }, 200);
    }
    function arm(ms) { clearTimeout(timer); started = Date.now(); remaining = ms; timer = setTimeout(close, ms); }
    function pause() { paused++; clearTimeout(timer); remaining = Math.max(0, remaining - (Date.now() - started)); }
    function resume() { if (--paused <= 0) { paused = 0; arm(Math.max(4000, remaining)); } }
    var acts = h('div', { class: 't-acts' });
    (o.actions || []).forEach(function (a) {
      add(acts, btn(a.label, function (ev) {
        ev.stopPropagation();
        Promise.resolve(a.run()).then(function (closeIt) { if (closeIt) close(); });
      }, 'small'));
    });
    function details() {
      pause();
      showErrorDialog(o.raw || text, o.actions || [], close).then(resume);
    }
    if (o.err) add(acts, btn('详情', function (ev) { ev.stopPropagation(); details(); }, 'small'));
    if (acts.childNodes.length) add(t, acts);
    t.addEventListener('click', function () { if (o.err) details(); else close(); });
    t.addEventListener('mouseenter', pause);
    t.addEventListener('mouseleave', resume);
    box.appendChild(t);
    arm(life);
    return { close: close };
  }
  function toastErr(conclusion, err, actions) {
    if (err && err.needsLogin) return null;
    return toast(errSummary(conclusion, err), { err: true, raw: conclusion + '\n' + errRaw(err), actions: actions });
  }
  function reducedMotion() { return window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches; }

  /* ---------- dialogs ---------- */

  var layers = [];
  // openDialog({title, body, danger, wide, buttons:[{label, cls, value, focus}], keepOnMask, noEscape, onOpen}) -> Promise(value|null)
  function openDialog(o) {
    return new Promise(function (resolve) {
      var prev = doc.activeElement;
      var layer = h('div', { class: 'layer' });
      var box = h('div', { class: 'dlg' + (o.wide ? ' wide' : ''), role: 'dialog', 'aria-modal': 'true' });
      var title = h('h3', null, o.danger ? h('span', { class: 'warn-tile', 'aria-hidden': 'true' }, '!') : null, o.title || '');
      var body = h('div', { class: 'body' }, o.body || null);
      var acts = h('div', { class: 'acts' });
      var rec = { layer: layer, leaving: false, close: done, noEscape: !!o.noEscape };
      function values() {
        var v = {};
        box.querySelectorAll('[data-k]').forEach(function (el) { v[el.dataset.k] = el.type === 'checkbox' ? el.checked : el.value; });
        return v;
      }
      function done(val) {
        if (rec.leaving) return;
        rec.leaving = true;
        var i = layers.indexOf(rec); if (i >= 0) layers.splice(i, 1);
        if (reducedMotion()) layer.remove(); else { layer.classList.add('leaving'); setTimeout(function () { layer.remove(); }, 160); }
        if (prev && prev.focus && doc.contains(prev)) { try { prev.focus(); } catch (e) { /* gone */ } }
        resolve(val);
      }
      var focusEl = null;
      (o.buttons || [{ label: '关闭', value: null }]).forEach(function (b) {
        var el = btn(b.label, function () {
          if (b.check && !b.check(values(), box)) return;
          done(b.value === 'values' ? values() : b.value);
        }, b.cls || '');
        if (b.disabled) el.disabled = true;
        if (b.id) el.dataset.role = b.id;
        if (b.focus) focusEl = el;
        add(acts, el);
      });
      add(box, [title, body, acts]);
      layer.appendChild(box);
      layer.addEventListener('mousedown', function (ev) {
        if (ev.target !== layer) return;
        if (o.keepOnMask || box.querySelector('input, select, textarea')) return;
        done(null);
      });
      $('#dialogs').appendChild(layer);
      layers.push(rec);
      if (o.onOpen) o.onOpen(box, done);
      setTimeout(function () {
        var f = focusEl || box.querySelector('input, select, textarea') || acts.lastChild;
        if (f) f.focus();
      }, 20);
    });
  }
  doc.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    for (var i = layers.length - 1; i >= 0; i--) {
      // A dialog that waits for a choice (the first-run dialog) stays until that choice is made.
      if (!layers[i].leaving) { ev.preventDefault(); if (!layers[i].noEscape) layers[i].close(null); return; }
    }
  });
  // A confirmation names the consequence on its button; a dangerous one focuses "取消".
  function confirmDlg(o) {
    return openDialog({
      title: o.title, danger: o.danger, body: o.body || (o.text ? h('p', null, o.text) : null),
      buttons: [{ label: o.cancel || '取消', value: null, focus: !!o.danger },
        { label: o.ok || '确定', cls: o.danger ? 'danger' : 'primary', value: 'values', focus: !o.danger, check: o.check, id: 'ok' }],
      onOpen: o.onOpen
    });
  }
  function showErrorDialog(raw, actions, closeToast) {
    var pre = h('pre', { class: 'raw' }, raw);
    var buttons = [{ label: '复制', value: '__copy' }];
    (actions || []).forEach(function (a, i) { buttons.push({ label: a.label, value: 'act' + i }); });
    buttons.push({ label: '关闭', value: null, focus: true });
    return openDialog({ title: '报错信息', body: pre, buttons: buttons }).then(function (v) {
      if (v === '__copy') { copyText(raw); return showErrorDialog(raw, actions, closeToast); }
      if (v && v.indexOf('act') === 0) {
        return Promise.resolve(actions[+v.slice(3)].run()).then(function (c) { if (c && closeToast) closeToast(); });
      }
    });
  }

  /* ---------- copying ---------- */

  function copyText(text, okText, button) {
    function ok() {
      toast(okText || '已复制');
      if (button) { var old = button.textContent; button.textContent = '✓'; setTimeout(function () { button.textContent = old; }, 1300); }
      return true;
    }
    function manual() {
      var ta = h('textarea', { readonly: true, rows: 6 }, text);
      openDialog({ title: '请手动复制', body: ta, buttons: [{ label: '关闭', value: null }], onOpen: function () { setTimeout(function () { ta.focus(); ta.select(); }, 30); } });
      return false;
    }
    function legacy() {
      var ta = h('textarea', { style: { position: 'fixed', left: '-9999px', top: '0' } }, text);
      doc.body.appendChild(ta); ta.select();
      var good = false;
      try { good = doc.execCommand('copy'); } catch (e) { good = false; }
      ta.remove();
      return good ? ok() : manual();
    }
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).then(ok, legacy);
    }
    return Promise.resolve(legacy());
  }
  function copyBtn(getText, label, okText) {
    var b = btn(label || '复制', function () { copyText(typeof getText === 'function' ? getText() : getText, okText, b); }, 'small');
    return b;
  }
  doc.addEventListener('click', function (ev) {
    var el = ev.target.closest && ev.target.closest('[data-copy-exact], [data-err-raw]');
    if (!el) return;
    copyText(el.getAttribute('data-copy-exact') || el.getAttribute('data-err-raw'), null, el.tagName === 'BUTTON' ? el : null);
  });

  // An error box: conclusion by the shell's rules, hint line, copy of the complete text.
  function errBox(conclusion, err, hint) {
    if (err && err.needsLogin) return h('div');
    return h('div', { class: 'errbox' }, h('div', { class: 'concl' }, errSummary(conclusion, err)),
      hint ? h('div', { class: 'muted small' }, hint) : null,
      h('div', { class: 'row', style: { marginTop: '6px' } }, h('button', { type: 'button', class: 'btn small', 'data-err-raw': conclusion + '\n' + errRaw(err) }, '复制报错')));
  }

  /* ---------- page state and routing ---------- */

  function alive(gen) { return gen === S.gen; }
  // The page's one repeating timer; a late call for a page the user has left does nothing.
  function every(gen, ms, fn) {
    if (!alive(gen)) return;
    if (S.timer) clearInterval(S.timer);
    S.timer = setInterval(function () { if (alive(gen)) fn(); }, ms);
  }
  function setDirty(fn) { S.dirty = fn; }
  function dirtyCount() { try { return S.dirty ? S.dirty() : 0; } catch (e) { return 0; } }
  function resetPage() {
    S.dirty = null;
    S.gen++;
    if (S.stream) { try { S.stream.close(); } catch (e) { /* closed */ } S.stream = null; }
    if (S.timer) { clearInterval(S.timer); S.timer = null; }
    if (S.playerTimer) { clearTimeout(S.playerTimer); S.playerTimer = null; }
    closeMenus();
    var tb = toastBox(); if (tb) tb.classList.remove('below-head');
    var bar = $('.savebar'); if (bar) bar.remove();
    doc.body.classList.remove('has-savebar');
  }
  function askDiscard(n) {
    return confirmDlg({ title: '放弃未保存的修改？', ok: '放弃 ' + n + ' 项修改', cancel: '继续编辑', danger: true });
  }
  // Runs fn only after the user agreed to drop unsaved changes (or there are none).
  function guard(fn) {
    var n = dirtyCount();
    if (!n) { fn(); return; }
    askDiscard(n).then(function (v) { if (v) { S.dirty = null; fn(); } });
  }

  var guardOpen = false;
  function onHashChange() {
    var target = location.hash;
    if (guardOpen) { history.replaceState(null, '', S.lastHash); return; }
    var n = dirtyCount();
    if (n && target !== S.lastHash) {
      guardOpen = true;
      history.replaceState(null, '', S.lastHash);
      askDiscard(n).then(function (v) {
        guardOpen = false;
        if (v) { S.dirty = null; location.hash = target; }
      });
      return;
    }
    navigate();
  }
  function navigate() {
    var re = rewriteOldDetail(location.hash);
    if (re) history.replaceState(null, '', re);
    S.lastHash = location.hash;
    resetPage();
    var r = parseHash(location.hash);
    var view = r.view;
    var known = ['instances', 'create', 'task', 'inst', 'tunnels', 'toolbox', 'settings'];
    if (known.indexOf(view) < 0 || !viewOn(view)) view = 'instances';
    var mark = view === 'inst' ? 'instances' : view === 'task' ? 'create' : view;
    doc.querySelectorAll('.sb-item').forEach(function (a) { a.classList.toggle('active', a.dataset.view === mark); });
    var main = $('#main');
    // Settings keep their left navigation; only the section body is redrawn.
    if (!(view === 'settings' && $('.settings-page', main))) { clear(main); main.scrollTop = 0; }
    var gen = S.gen;
    var pages = { instances: pageInstances, create: pageCreate, task: pageTask, inst: pageInst, tunnels: pageTunnels, toolbox: pageToolbox, settings: pageSettings };
    try { pages[view](main, r, gen); } catch (e) { main.appendChild(errBox('页面出错了', e)); }
  }
  function go(hash) { if (location.hash === hash) navigate(); else location.hash = hash; }

  // A click on a link to the current address redraws the page.
  doc.addEventListener('click', function (ev) {
    var a = ev.target.closest && ev.target.closest('a[href^="#/"]');
    if (a && a.getAttribute('href') === location.hash && !ev.defaultPrevented && ev.button === 0) {
      ev.preventDefault(); guard(navigate);
    }
  });
  window.addEventListener('beforeunload', function (ev) {
    if (dirtyCount()) { ev.preventDefault(); ev.returnValue = ''; }
  });

  // Unsaved-changes bar for form pages: snapshot() gives {key: text}; save() stores them.
  function formTracker(gen, snapshot, save, discard) {
    var saved = snapshot();
    function diff() { var now = snapshot(), n = 0; for (var k in now) if (now[k] !== saved[k]) n++; for (var j in saved) if (!(j in now)) n++; return n; }
    var bar = null;
    function update() {
      if (!alive(gen)) return;
      var n = diff();
      if (n && !bar) {
        bar = h('div', { class: 'savebar' }, h('span', { class: 'cnt' }), btn('放弃修改', function () { discard(); update(); }),
          btn('保存', function () { save(changedKeys()).then(function (ok) { if (ok !== false) { saved = snapshot(); update(); } }); }, 'primary'));
        doc.body.appendChild(bar);
        doc.body.classList.add('has-savebar');
        keepAboveBar();
      }
      if (!n && bar) { bar.remove(); bar = null; doc.body.classList.remove('has-savebar'); }
      if (bar) bar.querySelector('.cnt').textContent = n + ' 项未保存';
    }
    function changedKeys() { var now = snapshot(), out = {}; for (var k in now) if (now[k] !== saved[k]) out[k] = now[k]; return out; }
    setDirty(diff);
    return { update: update, reset: function () { saved = snapshot(); update(); }, saved: function () { return saved; }, changed: changedKeys };
  }

  // The field being edited is never left under the unsaved-changes bar.
  function keepAboveBar() {
    var bar = $('.savebar'), el = doc.activeElement, main = $('#main');
    if (!bar || !el || el === doc.body || !main || !main.contains(el)) return;
    var over = el.getBoundingClientRect().bottom - (bar.getBoundingClientRect().top - 12);
    if (over > 0) main.scrollTop += over;
  }
  doc.addEventListener('focusin', keepAboveBar);
  doc.addEventListener('input', keepAboveBar);

  /* ---------- menus ---------- */

  function closeMenus() { doc.querySelectorAll('.menu').forEach(function (m) { m.remove(); }); }
  function menuButton(label, build, cls) {
    var wrap = h('span', { class: 'menu-wrap' });
    var b = btn(label, function (ev) {
      ev.stopPropagation();
      var open = wrap.querySelector('.menu');
      closeMenus();
      if (open) return;
      var m = h('div', { class: 'menu', role: 'menu' });
      build(m);
      m.addEventListener('click', function (e) { if (e.target.closest('.mi')) closeMenus(); });
      wrap.appendChild(m);
    }, cls || '', { 'aria-haspopup': 'true' });
    wrap.appendChild(b);
    return wrap;
  }
  function mi(label, run, danger) { return h('button', { type: 'button', class: 'mi' + (danger ? ' danger' : ''), role: 'menuitem', onclick: run }, label); }
  doc.addEventListener('click', function (ev) { if (!ev.target.closest || !ev.target.closest('.menu-wrap')) closeMenus(); });

  /* ---------- appearance ---------- */

  var SCHEMES = [['craft', '方块'], ['fluent', 'Fluent'], ['github', 'GitHub'], ['graphite', '石墨'], ['nord', 'Nord'], ['catppuccin', 'Catppuccin'], ['solarized', 'Solarized']];
  var ACCENTS = ['blue', 'indigo', 'violet', 'teal', 'green', 'orange', 'rose', 'graphite'];
  var MODE_NAMES = { auto: '跟随系统', light: '浅色', dark: '深色' };
  var colorTimer = null;
  function resolveTheme(pref) {
    if (pref !== 'auto') return pref;
    return window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  }
  function applyAppearance(pref, scheme, accent) {
    pref = pref || html.dataset.themePref; scheme = scheme || html.dataset.scheme; accent = accent || html.dataset.accent;
    store('qv_theme', pref); store('qv_scheme', scheme); store('qv_accent', accent);
    html.classList.add('no-anim');
    html.dataset.themePref = pref; html.dataset.theme = resolveTheme(pref); html.dataset.scheme = scheme; html.dataset.accent = accent;
    requestAnimationFrame(function () { requestAnimationFrame(function () { html.classList.remove('no-anim'); }); });
    modeLabel();
    doc.querySelectorAll('[data-motd]').forEach(function (el) { drawMotd(el, el.dataset.motd); });
    reportChrome();
  }
  function modeLabel() {
    var b = $('#sb-mode .sb-label'); if (b) b.textContent = '外观：' + MODE_NAMES[html.dataset.themePref];
    var m = $('#sb-mode'); if (m) m.title = '外观：' + MODE_NAMES[html.dataset.themePref];
  }
  function reportChrome() {
    if (!hasHost || !S.chromeReady) return;
    clearTimeout(colorTimer);
    colorTimer = setTimeout(function () {
      var c = normColor(getComputedStyle(html).getPropertyValue('--chrome'));
      if (!c || c === S.knownChrome) return;
      api('/api/config', { method: 'PUT', body: { chromeColor: c } }).then(function () { S.knownChrome = c; }, function () { /* retried on the next change */ });
    }, 400);
  }
  if (window.matchMedia) {
    var mq = window.matchMedia('(prefers-color-scheme: light)');
    var follow = function () { if (html.dataset.themePref === 'auto') applyAppearance(); };
    if (mq.addEventListener) mq.addEventListener('change', follow); else if (mq.addListener) mq.addListener(follow);
  }

  // A description drawn with the game's § colour codes, darkened to 55 % on light backgrounds.
  function drawMotd(el, text) {
    el.dataset.motd = text;
    clear(el);
    var light = html.dataset.theme === 'light';
    var cs = getComputedStyle(html);
    var bgs = ['--panel', '--panel2', '--bg'].map(function (v) { return normColor(cs.getPropertyValue(v)); });
    motdRuns(text).forEach(function (r) {
      var sp = h('span', null, r.text);
      if (r.color) sp.style.color = motdColor(r.color, light, bgs);
      if (r.bold) sp.style.fontWeight = '700';
      if (r.italic) sp.style.fontStyle = 'italic';
      if (r.underline || r.strike) sp.style.textDecoration = (r.underline ? 'underline ' : '') + (r.strike ? 'line-through' : '');
      el.appendChild(sp);
    });
  }
  function motdEl(text) { var el = h('div', { class: 'motd' }); drawMotd(el, text); return el; }

  /* ---------- login mask ---------- */

  var loginShown = false;
  function showLogin() {
    if (loginShown) return;
    loginShown = true;
    var pw = h('input', { type: 'password', placeholder: '访问密码', autocomplete: 'current-password', 'aria-label': '访问密码' });
    function submit() {
      api('/api/login', { method: 'POST', body: { password: pw.value }, noToken: true, noLoginMask: true })
        .then(function () { location.reload(); }, function (e) { toastErr('登录失败', e); });
    }
    pw.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') submit(); });
    var mask = h('div', { class: 'mask', id: 'login-mask' }, h('div', { class: 'login-box card' },
      h('img', { src: 'img/logo-72.png', width: 72, height: 72, alt: '' }),
      h('h2', null, 'Quarvane 手机远程管理'), pw, btn('登录', submit, 'primary', { style: 'width:100%' })));
    doc.body.appendChild(mask);
    setTimeout(function () { pw.focus(); }, 30);
  }

  /* ---------- LAN address ---------- */

  function setIPs(ips) { if (Array.isArray(ips)) S.ips = ips; }
  function lanIP() { return pickIP(S.ips, load('qv_lan_ip')) || '127.0.0.1'; }
  function orderedIPs() { return orderIPs(S.ips); }
  function nextIP() {
    var list = orderedIPs(); if (list.length < 2) return;
    var i = list.indexOf(lanIP());
    store('qv_lan_ip', list[(i + 1) % list.length]);
  }

  /* ---------- window frame (only inside the program's window) ---------- */

  function hostCall(name) {
    var f = window[name];
    if (typeof f !== 'function') return Promise.resolve(undefined);
    try { return Promise.resolve(f.apply(window, Array.prototype.slice.call(arguments, 1))); } catch (e) { return Promise.reject(e); }
  }
  function setupFrame() {
    if (!hasHost) return;
    $('#tb-min').onclick = function () { hostCall('hostWinMin'); };
    $('#tb-close').onclick = function () { hostCall('hostWinClose'); };
    $('#tb-max').onclick = toggleMax;
    var dbl = 500;
    hostCall('hostDblClickTime').then(function (ms) { if (ms > 0) dbl = ms; }, function () { /* keep default */ });
    var last = null;
    $('#titlebar').addEventListener('mousedown', function (ev) {
      if (ev.button !== 0 || ev.target.closest('button, a, input, select, .tb-btns')) return;
      var now = Date.now();
      if (last && now - last.t <= dbl && Math.abs(ev.clientX - last.x) <= 4 && Math.abs(ev.clientY - last.y) <= 4) {
        last = null; toggleMax(); return;
      }
      last = { t: now, x: ev.clientX, y: ev.clientY };
      hostCall('hostWinDrag');
    });
  }
  function toggleMax() {
    hostCall('hostWinMaxToggle').then(function () {
      setTimeout(function () {
        hostCall('hostWinIsMax').then(function (isMax) {
          $('#tb-max').innerHTML = isMax
            ? '<svg viewBox="0 0 10 10"><rect x="1.5" y="3" width="5.5" height="5.5"/><path d="M3 3V1.5h5.5V7H7"/></svg>'
            : '<svg viewBox="0 0 10 10"><rect x="1.5" y="1.5" width="7" height="7"/></svg>';
        });
      }, 80);
    });
  }

  var closeAskOpen = null;
  window.__qvCloseAsk = function (opts) {
    opts = opts || {};
    if (closeAskOpen) { var f = closeAskOpen.querySelector('button'); if (f) f.focus(); return; }
    var n = opts.running | 0;
    var title = n > 0 ? '有 ' + n + ' 台服务器正在运行' : '有服务器正在运行';
    var box = opts.tray ? h('label', { class: 'check' }, h('input', { type: 'checkbox', 'data-k': 'always' }),
      '以后关闭窗口都最小化到托盘（可在「设置 → 启动与托盘」修改）') : null;
    var buttons = [{ label: '取消', value: null, focus: !opts.tray }, { label: '停止服务器并退出', value: 'quit', cls: 'danger' }];
    if (opts.tray) buttons.push({ label: '最小化到托盘', value: 'values', cls: 'primary', focus: true });
    openDialog({ title: title, body: box, buttons: buttons, keepOnMask: true, onOpen: function (b) { closeAskOpen = b; } })
      .then(function (v) {
        closeAskOpen = null;
        hostCall('hostCloseAck');
        if (v === 'quit') { hostCall('hostWinQuit'); return; }
        if (v && typeof v === 'object') {
          var p = v.always ? api('/api/config', { method: 'PUT', body: { minimizeToTray: true } }).then(function () {
            var sw = $('#set-tray'); if (sw) sw.checked = true;
          }, function (e) { toastErr('无法保存托盘设置', e); }) : Promise.resolve();
          p.then(function () { hostCall('hostWinHide'); });
        }
      });
  };
  window.__qvOpenURLFailed = function (err) { toastErr('没能用浏览器打开链接', err); };

  function isOutside(href) {
    try {
      var u = new URL(href, location.href);
      return (u.protocol === 'http:' || u.protocol === 'https:') && u.origin !== location.origin ? u.href : null;
    } catch (e) { return null; }
  }
  function openOutside(url) {
    hostCall('hostOpenURL', url).then(null, function (e) { toastErr('没能用浏览器打开链接', e); });
  }
  function setupLinks() {
    if (typeof window.hostOpenURL !== 'function') return;
    function handler(ev) {
      if (ev.type === 'click' && ev.button !== 0) return;
      if (ev.type === 'auxclick' && ev.button !== 1) return;
      if (ev.type === 'keydown' && ev.key !== 'Enter') return;
      var a = ev.target.closest && ev.target.closest('a[href]');
      if (!a) return;
      var url = isOutside(a.getAttribute('href'));
      if (!url) return;
      ev.preventDefault(); ev.stopPropagation();
      openOutside(url);
    }
    doc.addEventListener('click', handler, true);
    doc.addEventListener('auxclick', handler, true);
    doc.addEventListener('keydown', handler, true);
    var origOpen = window.open;
    window.open = function (url) {
      var out = url && isOutside(String(url));
      if (out) { openOutside(out); return null; }
      return origOpen.apply(window, arguments);
    };
  }
  // Files or pages dropped on the window would replace the page; only fields and page handlers take drops.
  function refuseDrops(ev) {
    if (ev.defaultPrevented) return;
    var t = ev.target;
    var textField = t && (t.tagName === 'TEXTAREA' || (t.tagName === 'INPUT' && /^(text|search|url|password|)$/.test(t.type || '')));
    var isText = ev.dataTransfer && Array.prototype.indexOf.call(ev.dataTransfer.types || [], 'Files') < 0;
    if (textField && isText) return;
    ev.preventDefault();
    if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'none';
  }
  window.addEventListener('dragover', refuseDrops);
  window.addEventListener('drop', refuseDrops);

  /* ---------- start animation ---------- */

  var readyFired = false;
  function playSplash() {
    if (html.dataset.splash !== 'play') return;
    var sp = $('#splash'), icon = $('#splash-icon'), bar = $('#splash-bar');
    var P = root.QVPixel;
    var rows = P ? P.LOGO : [];
    for (var r = 7; r >= 0; r--) {
      for (var c = 0; c < 8; c++) {
        var b = h('i');
        b.style.left = (c * 12) + 'px'; b.style.top = (r * 12) + 'px';
        b.style.background = P ? P.LOGO_PAL[rows[r][c]] : '#888';
        b.style.animationDelay = ((7 - r) * 34) + 'ms';
        icon.appendChild(b);
      }
    }
    var segs = [];
    for (var i = 0; i < 8; i++) { var s = h('i'); segs.push(s); bar.appendChild(s); }
    segs.forEach(function (s, k) { setTimeout(function () { s.classList.add('on'); }, 90 + k * 80); });
    var t0 = Date.now(), ended = false;
    function end() {
      if (ended) return; ended = true;
      sp.classList.add('out');
      setTimeout(function () { delete html.dataset.splash; }, 260);
      doc.removeEventListener('keydown', skipKey, true);
    }
    function skipKey(ev) { ev.preventDefault(); ev.stopPropagation(); end(); }
    doc.addEventListener('keydown', skipKey, true);
    sp.addEventListener('click', end);
    function check() {
      var el = Date.now() - t0;
      if ((readyFired && el >= 760) || el >= 1000) end(); else setTimeout(check, 40);
    }
    check();
  }

  /* ---------- keyboard shortcuts ---------- */

  doc.addEventListener('keydown', function (ev) {
    if (ev.ctrlKey || ev.altKey || ev.metaKey || layers.length || loginShown) return;
    var t = ev.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
    var map = { 1: '#/instances', 2: '#/create', 3: '#/tunnels', 4: '#/toolbox', 5: '#/settings' };
    if (map[ev.key] && viewOn(parseHash(map[ev.key]).view)) {
      ev.preventDefault();
      var target = map[ev.key];
      if (parseHash(location.hash).view === parseHash(target).view && location.hash.indexOf(target) === 0) guard(navigate);
      else location.hash = target;
      return;
    }
    if (ev.key === '/' || ev.key === 't' || ev.key === 'T') {
      var f = $('#con-cmd');
      if (f) { ev.preventDefault(); f.focus(); }
    }
  });

  /* ---------- quit ---------- */

  function quitApp() {
    confirmDlg({ title: '退出 Quarvane？', text: '会先保存世界，停掉正在运行的服务器，然后退出程序。', ok: '退出', danger: true }).then(function (v) {
      if (!v) return;
      api('/api/shutdown', { method: 'POST' }).then(function () {
        doc.body.textContent = '';
        doc.body.appendChild(h('div', { class: 'fatal' }, 'Quarvane 正在停止服务器并退出，可以关闭此页面了。'));
      }, function (e) { toastErr('无法退出 Quarvane', e); });
    });
  }

  /* ---------- first-run dialog ---------- */

  var SOURCES = [['auto', '自动（推荐）：国内镜像优先，失败自动切换官方源'], ['mirror', '仅国内镜像：仅使用 BMCLAPI 与清华镜像'], ['official', '仅官方源：仅使用官方源（海外网络适用）']];
  function firstRun(app) {
    var cfg = (app && app.config) || {};
    var cur = cfg.source === 'mirror' || cfg.source === 'official' ? cfg.source : 'auto';
    var agree = h('input', { type: 'checkbox' });
    var radios = SOURCES.map(function (s) {
      return h('label', { class: 'check', style: { display: 'flex', margin: '4px 0' } }, h('input', { type: 'radio', name: 'fr-src', value: s[0], checked: s[0] === cur }), s[1]);
    });
    var body = h('div', null,
      h('p', null, '欢迎使用 Quarvane。开始之前请阅读以下条款：'),
      h('div', { class: 'card small', style: { maxHeight: '180px', overflow: 'auto', marginBottom: '12px' } },
        h('p', null, '用户协议与免责声明：Quarvane 是在你自己电脑上开设和管理 Minecraft Java 版服务器的工具。服务器上的存档、文件与网络开放由你自行负责，请定期备份。Quarvane 按现状提供，不对数据丢失、服务中断或因开放服务器带来的后果承担责任。'),
        h('p', null, '运行 Minecraft 服务器需要同意 Mojang 的 Minecraft 最终用户许可协议（EULA）。Quarvane 不是 Mojang 或 Microsoft 的官方产品。')),
      h('label', { class: 'check', style: { marginBottom: '12px' } }, agree,
        h('span', null, '我已阅读并同意用户协议与免责声明，以及 ', h('a', { href: 'https://aka.ms/MinecraftEULA', target: '_blank', rel: 'noopener' }, 'Minecraft EULA'))),
      h('h3', null, '下载源'), radios,
      h('h3', null, '服务器存放位置'), h('div', { class: 'mono small' }, app && app.serversRoot ? app.serversRoot : '程序文件夹\\servers'),
      h('div', { class: 'field-note' }, '以后可以在「设置 → 存储位置」修改。'));
    var dlg = openDialog({
      title: '首次使用', body: body, keepOnMask: true, noEscape: true, wide: true,
      buttons: [{ label: '同意并开始使用', cls: 'primary', value: 'go', disabled: true, id: 'go' }],
      onOpen: function (box) {
        var go = box.querySelector('[data-role="go"]');
        agree.addEventListener('change', function () { go.disabled = !agree.checked; });
      }
    });
    dlg.then(function (v) {
      if (v !== 'go') return;
      var src = (body.querySelector('input[name="fr-src"]:checked') || {}).value || 'auto';
      api('/api/config', { method: 'PUT', body: { source: src, onboarded: true, tosAccepted: true } })
        .then(null, function (e) { toastErr('无法保存首次使用的设置', e); });
    });
  }

  /* ---------- start ---------- */

  function boot() {
    doc.querySelectorAll('[data-ico]').forEach(function (el) { el.innerHTML = ICONS[el.dataset.ico] || ''; });
    modeLabel();
    $('#sb-mode').onclick = function () {
      var order = ['auto', 'light', 'dark'];
      applyAppearance(order[(order.indexOf(html.dataset.themePref) + 1) % 3]);
    };
    $('#sb-quit').onclick = quitApp;
    setupFrame();
    setupLinks();
    playSplash();
    var routes = api('/api/routes').then(null, function () { return []; });
    api('/api/app').then(function (app) {
      S.app = app;
      setIPs(app.ips);
      $('#sb-ver').textContent = 'v' + (app.version || '');
      return Promise.all([api('/api/cores').then(null, function () { return []; }), routes]).then(function (res) {
        var cores = res[0];
        S.routes = Array.isArray(res[1]) ? res[1] : [];
        markSidebar();
        S.coreList = Array.isArray(cores) ? cores : [];
        S.coreList.forEach(function (c) { S.cores[c.id] = c; });
        started(app);
      });
    }, function (e) {
      if (e && e.needsLogin) return;
      doc.body.textContent = '';
      doc.body.appendChild(h('div', { class: 'fatal' }, '无法连接 Quarvane 后端。请通过程序窗口打开本页面。'));
    });
  }
  function started(app) {
    window.addEventListener('hashchange', onHashChange);
    navigate();
    ['QVAssist', 'QVMcp'].forEach(function (n) { var o = root[n]; if (o && typeof o.init === 'function') { try { o.init(); } catch (e) { /* feature page failed alone */ } } });
    readyFired = true;
    doc.dispatchEvent(new Event('qv-ready'));
    var cfg = app.config || {};
    S.knownChrome = normColor(cfg.chromeColor || '');
    S.chromeReady = true;
    reportChrome();
    api('/api/bg').then(function (bg) {
      var imgs = bg && bg.images;
      if (Array.isArray(imgs) && imgs.length) {
        var pick = imgs[Math.floor(Math.random() * imgs.length)];
        html.style.setProperty('--bg-image', 'url("/bg/' + enc(pick) + '")');
        doc.body.classList.add('has-bg');
      }
    }, function () { /* no pictures */ });
    if (!cfg.onboarded || !cfg.tosAccepted) firstRun(app);
  }
  function refreshApp() {
    return api('/api/app').then(function (app) { S.app = app; setIPs(app.ips); return app; });
  }
  function isLocal() { return !!(S.app && S.app.local); }
  // Texts that name system tools follow the machine the program runs on.
  function windowsHost(app) { return /windows/i.test(((app || S.app) || {}).os || ''); }

  /* ---------- servers: shared pieces ---------- */

  var STATUS_WORDS = { running: '运行中', starting: '启动中…', stopping: '停止中…', stopped: '已停止' };
  var MOD_CORES = ['fabric', 'forge', 'neoforge', 'mohist', 'banner'];
  var PLUGIN_CORES = ['paper', 'purpur', 'leaves', 'folia', 'mohist', 'banner', 'velocity', 'waterfall'];
  function statusEl(st) {
    return h('span', { class: 'status' }, h('i', { class: 'lamp ' + (STATUS_WORDS[st] ? st : 'stopped'), 'aria-hidden': 'true' }), STATUS_WORDS[st] || st || '已停止');
  }
  function avatar(core, cls) { return h('span', { svg: root.QVPixel ? root.QVPixel.avatar(core, cls) : '' }); }
  function coreName(id) { return (S.cores[id] && S.cores[id].name) || id || ''; }
  function isProxy(inst) { return inst.kind === 'proxy'; }
  function connPort(inst) { return isProxy(inst) ? (inst.connectPort || 0) : (inst.connectPort || inst.port || 0); }
  // The player limit a running server started with: the list reads max-players from the file,
  // and an edit there only takes effect at the next start. A run is the same while its uptime grows.
  var runMax = {};
  function maxPlayersOf(i) {
    if (i.status !== 'running' && i.status !== 'starting') { delete runMax[i.name]; return i.maxPlayers || 20; }
    var up = i.uptimeSec || 0, m = runMax[i.name];
    if (!m || up < m.up) m = runMax[i.name] = { max: i.maxPlayers || 20, up: up };
    else m.up = up;
    return m.max;
  }
  function connAddr(inst) { var p = connPort(inst); return p ? lanIP() + ':' + p : ''; }

  // Servers with a start or restart request under way: their buttons stay disabled until it answers.
  var instBusy = {};
  function startInst(inst, after) {
    instBusy[inst.name] = 'start';
    return api(instPath(inst.name, '/start'), { method: 'POST' }).then(function () {
      delete instBusy[inst.name];
      toast('正在启动「' + inst.name + '」'); if (after) after();
    }, function (e) {
      delete instBusy[inst.name];
      // The fix actions come from the server row, not from the error text.
      return api('/api/instances').then(function (list) {
        var row = (list || []).filter(function (x) { return x.name === inst.name; })[0] || inst;
        var acts = [];
        if (row.javaMissing) acts.push({ label: '去换 Java', run: function () { go('#/inst/' + enc(inst.name) + '/settings/jvm'); return true; } });
        if (row.startPortBusy) acts.push({ label: '改端口', run: function () { go('#/inst/' + enc(inst.name) + '/settings/common'); return true; } });
        toastErr('无法启动服务器', e, acts);
        if (after) after();
      }, function () { toastErr('无法启动服务器', e); if (after) after(); });
    });
  }
  function stopInst(inst, after) {
    var ask = inst.onlineCount > 0
      ? confirmDlg({ title: '停止「' + inst.name + '」？', text: '有 ' + inst.onlineCount + ' 名玩家在线，停止后他们会被断开。', ok: '停止并断开 ' + inst.onlineCount + ' 名玩家', danger: true })
      : Promise.resolve({});
    return ask.then(function (v) {
      if (!v) return;
      return api(instPath(inst.name, '/stop'), { method: 'POST' }).then(function () { toast('正在停止「' + inst.name + '」'); if (after) after(); },
        function (e) { toastErr('无法停止服务器', e); });
    });
  }
  function openDir(inst, sub) {
    api(instPath(inst.name, '/opendir') + (sub ? '?sub=' + enc(sub) : ''), { method: 'POST' }).then(null, function (e) { toastErr('无法打开文件夹', e); });
  }
  function openPath(path) {
    return api('/api/openpath', { method: 'POST', body: { path: path } }).then(null, function (e) { toastErr('无法打开文件夹', e); });
  }
  function folderEntries(m, inst) {
    add(m, h('div', { class: 'mh' }, '打开文件夹'));
    add(m, mi('服务器文件夹', function () { openDir(inst, ''); }));
    var subs = [];
    if (MOD_CORES.indexOf(inst.core) >= 0) subs.push('mods');
    if (PLUGIN_CORES.indexOf(inst.core) >= 0) subs.push('plugins');
    if (isProxy(inst)) subs.push('logs'); else subs.push('world', 'logs', 'crash-reports');
    subs.forEach(function (s) { add(m, mi(s, function () { openDir(inst, s); })); });
    if (inst.backupDir) add(m, mi('备份文件夹', function () { openPath(inst.backupDir); }));
  }
  function removeInst(inst, after) {
    // The program refuses to remove a server that runs; say so before anything is typed.
    if (inst.status !== 'stopped') {
      return confirmDlg({ title: '移除「' + inst.name + '」？', text: '这台服务器正在运行，要先停止才能移除。', ok: '停止服务器', cancel: '取消' })
        .then(function (v) { if (v) stopInst(inst, after); });
    }
    var sw = h('input', { type: 'checkbox', class: 'switch', 'data-k': 'files' });
    var nameIn = h('input', { type: 'text', placeholder: inst.name, 'aria-label': '输入服务器名确认', hidden: true });
    var adoptedNote = inst.adopted ? h('p', { class: 'small' }, '这是接管的服务器，文件夹 ', h('code', null, inst.dir || ''), ' 是你自己的。',
      inst.qvFiles && inst.qvFiles.length ? h('span', null, 'Quarvane 在里面留下了：', inst.qvFiles.join('、'), '。') : null) : null;
    var body = h('div', null, h('p', null, '默认只从列表里移除，服务器文件夹会留在磁盘上：'), h('p', { class: 'mono small' }, inst.dir || ''), adoptedNote,
      h('label', { class: 'check', style: { margin: '8px 0' } }, sw, '同时删除服务器文件夹（含世界，无法恢复）'), nameIn);
    return confirmDlg({
      title: '移除「' + inst.name + '」？', body: body, ok: '移除', danger: true,
      onOpen: function (box) {
        var ok = box.querySelector('[data-role="ok"]');
        function upd() {
          nameIn.hidden = !sw.checked;
          ok.textContent = sw.checked ? '删除服务器和文件夹' : '从列表移除';
          ok.disabled = sw.checked && nameIn.value !== inst.name;
        }
        sw.addEventListener('change', upd); nameIn.addEventListener('input', upd); upd();
      }
    }).then(function (v) {
      if (!v) return;
      var files = v.files && nameIn.value === inst.name;
      return api(instPath(inst.name) + (files ? '?files=1' : ''), { method: 'DELETE' }).then(function () {
        var acts = !files && isLocal() && inst.dir ? [{ label: '打开文件夹', run: function () { openPath(inst.dir); return true; } }] : [];
        toast(files ? '已删除「' + inst.name + '」和它的文件夹' : '已移除「' + inst.name + '」，文件夹还在：' + (inst.dir || ''), { actions: acts });
        if (after) after();
      }, function (e) { toastErr('无法移除服务器', e); });
    });
  }
  function exportHandover(inst) {
    if (inst.status !== 'stopped') { toast('请先停止服务器再导出交接包'); return; }
    root.QVToolbox.exportDialog(inst);
  }
  function instMenu(inst, after) {
    return menuButton('更多', function (m) {
      if (isLocal()) { folderEntries(m, inst); add(m, h('div', { class: 'msep' })); }
      if (feature('handover-export')) add(m, mi('导出交接包', function () { exportHandover(inst); }, true));
      add(m, mi('移除服务器', function () { removeInst(inst, after); }, true));
    });
  }

  /* ---------- background tasks block ---------- */

  var TASK_TITLES = { '': '正在创建服务器', adopt: '正在接管服务器', java: '正在更换 Java', 'transfer-out': '正在导出交接包',
    'transfer-in': '正在导入交接包', 'server-in': '正在导入服务端', mods: '正在安装待装清单', world: '正在更换地图' };
  function taskTitle(kind) { return TASK_TITLES[kind || ''] || TASK_TITLES['']; }
  function hiddenTasks() { try { return JSON.parse(sload('qv_task_hidden') || '[]'); } catch (e) { return []; } }
  function hideTask(t) { var l = hiddenTasks(); l.push(t.id + '|' + t.title); sstore('qv_task_hidden', JSON.stringify(l)); }
  function taskNeedsLook(t) {
    if (!t.ended || t.pendingCount > 0) return true;
    if ((t.error || t.warningCount > 0) && hiddenTasks().indexOf(t.id + '|' + t.title) < 0) return true;
    return false;
  }
  function taskBlock(tasks, onChange) {
    tasks = Array.isArray(tasks) ? tasks : [];
    if (!tasks.length) return null;
    var look = tasks.filter(taskNeedsLook), rest = tasks.filter(function (t) { return !taskNeedsLook(t); });
    var box = h('div', { class: 'panel' }, h('div', { class: 'row' }, h('b', null, '后台任务')));
    function row(t) {
      var state = !t.ended ? (t.label || '进行中') + (t.total > 0 ? ' · ' + Math.floor(t.done * 100 / t.total) + '%' : '')
        : t.cancelled ? '已取消' : t.error ? '失败' : t.pendingCount > 0 ? t.pendingCount + ' 个文件待处理' : t.warningCount > 0 ? '完成，有 ' + t.warningCount + ' 条提醒' : '已完成';
      var r = h('div', { class: 'task-row' }, h('a', { href: '#/task/' + enc(t.id), class: 'grow' }, t.title || taskTitle(t.kind)), h('span', { class: 'muted small' }, state));
      if (t.ended && !t.pendingCount) add(r, btn('收起', function () { hideTask(t); onChange(); }, 'small ghost'));
      return r;
    }
    look.forEach(function (t) { add(box, row(t)); });
    if (rest.length) {
      var more = h('div', { hidden: true }, rest.map(row));
      add(box, h('button', { type: 'button', class: 'btn ghost small', onclick: function () { more.hidden = !more.hidden; } }, '另有 ' + rest.length + ' 个已结束的任务'));
      add(box, more);
    }
    return box;
  }

  /* ---------- servers list ---------- */

  function pageInstances(main, r, gen) {
    var page = h('div', { class: 'page' });
    var eyebrow = h('div', { class: 'eyebrow' });
    add(page, h('div', { class: 'page-head' }, h('div', { class: 'grow' }, h('h1', null, '服务器'), eyebrow), h('a', { class: 'btn primary', href: '#/create' }, '新建服务器')));
    var search = h('input', { type: 'search', placeholder: '搜索服务器名', 'aria-label': '搜索服务器名' });
    var sort = h('select', { 'aria-label': '排序' }, h('option', { value: 'new' }, '最近创建'), h('option', { value: 'run' }, '运行中优先'), h('option', { value: 'name' }, '按名称'));
    var tools = h('div', { class: 'row', style: { marginBottom: '14px' } }, search, sort);
    var tasksEl = h('div'), listEl = h('div');
    add(page, [tools, tasksEl, listEl]);
    main.appendChild(page);
    var data = [], lastSig = null, lastTaskSig = null, failed = false;
    function sig(list) {
      return JSON.stringify([lanIP(), list.map(function (i) {
        var up = i.status === 'running' ? Math.floor(i.uptimeSec / 60) : i.status === 'starting' ? Math.floor(i.uptimeSec / 3) : 0;
        return [i.name, i.status, up, i.status === 'running' ? i.onlineCount : 0, connPort(i), i.lastStartError || '', !!i.javaMissing, i.motd];
      })]);
    }
    function draw() {
      clear(listEl);
      var running = data.filter(function (i) { return i.status !== 'stopped'; }).length;
      var players = data.reduce(function (a, i) { return a + (i.onlineCount || 0); }, 0);
      eyebrow.textContent = [data.length + ' 台服务器', running + ' 台运行中'].concat(players ? [players + ' 名玩家在线'] : []).join(' · ');
      if (!data.length) {
        add(listEl, h('div', { class: 'empty' }, h('span', { svg: root.QVPixel ? root.QVPixel.emptySVG(96) : '' }), h('h2', null, '还没有服务器'),
          h('p', null, h('a', { class: 'btn primary', href: '#/create/new' }, '从零创建')), h('a', { href: '#/create', class: 'muted small' }, '看看其他创建方式')));
        tools.hidden = true;
        return;
      }
      tools.hidden = false;
      var q = search.value.trim().toLowerCase();
      var list = data.filter(function (i) { return !q || i.name.toLowerCase().indexOf(q) >= 0; });
      if (sort.value === 'run') list = list.slice().sort(function (a, b) { return (a.status === 'stopped') - (b.status === 'stopped'); });
      if (sort.value === 'name') list = list.slice().sort(function (a, b) { return a.name.localeCompare(b.name, 'zh-CN'); });
      var cards = h('div', { class: 'cards' });
      list.forEach(function (i) { add(cards, card(i)); });
      add(listEl, cards);
    }
    function card(i) {
      var port = connPort(i);
      var meta = h('div', { class: 'inst-meta' }, h('span', { class: 'badge' }, coreName(i.core)), i.mc ? h('span', { class: 'badge' }, i.mc) : null,
        port ? h('span', { class: 'badge' }, '端口 ' + port) : null,
        port ? h('button', { type: 'button', class: 'btn small ghost', title: '复制连接地址', onclick: function (ev) { copyText(connAddr(i), '已复制连接地址 ' + connAddr(i), ev.currentTarget); } }, '复制地址') : null,
        h('span', { class: 'badge' }, gb(i.xmxMb || 0)), i.javaMajor ? h('span', { class: 'badge' }, 'Java ' + i.javaMajor) : null);
      var extra = null;
      if (i.javaMissing) extra = h('div', { class: 'line-err' }, '找不到这台服务器用的 Java，', h('a', { href: '#/inst/' + enc(i.name) + '/settings/jvm' }, '去重新选一个'));
      else if (i.status === 'stopped' && i.lastStartError) {
        var bz = i.startPortBusy;
        var why = bz && bz.port ? '端口 ' + bz.port + ' 被' + (bz.owner ? '服务器「' + bz.owner + '」' : '别的程序') + '占用' : errSummary('上次没能启动', { message: i.lastStartError }).replace(/^上次没能启动[：。]?/, '');
        extra = h('div', { class: 'line-warn' }, '上次没能启动' + (why ? '：' + why : ''));
      }
      var acts = h('div', { class: 'inst-actions' },
        i.status === 'stopped' ? btn('启动', function (ev) { ev.currentTarget.disabled = true; startInst(i, redrawNow); }, 'primary small', { disabled: !!instBusy[i.name] })
          : btn('停止', function () { stopInst(i, refresh); }, 'small', { disabled: i.status === 'stopping' }),
        h('a', { class: 'btn small', href: '#/inst/' + enc(i.name) }, '管理'), instMenu(i, refresh));
      var up = i.status === 'running' ? ' · ' + fmtUptime(i.uptimeSec) + ' · ' + (i.onlineCount || 0) + '/' + maxPlayersOf(i) + ' 人' : '';
      return h('div', { class: 'card inst-card' },
        h('div', { class: 'inst-top' }, avatar(i.core), h('div', { class: 'grow' }, h('a', { class: 'inst-name', href: '#/inst/' + enc(i.name), style: { color: 'inherit', textDecoration: 'none' } }, i.name),
          h('div', { class: 'inst-kind' }, isProxy(i) ? '群组代理' : '游戏服务器')), h('div', null, statusEl(i.status), h('span', { class: 'small muted' }, up))),
        meta, extra, i.motd ? motdEl(i.motd) : null, acts);
    }
    function refresh() {
      return Promise.all([api('/api/instances'), api('/api/tasks').then(null, function () { return null; })]).then(function (res) {
        if (!alive(gen)) return;
        data = res[0] || [];
        data.forEach(maxPlayersOf);
        var s = sig(data);
        if (s !== lastSig || failed) { lastSig = s; failed = false; draw(); }
        if (res[1]) {
          var ts = JSON.stringify(res[1]) + sload('qv_task_hidden');
          if (ts !== lastTaskSig) { lastTaskSig = ts; clear(tasksEl); add(tasksEl, taskBlock(res[1], function () { lastTaskSig = null; refresh(); })); }
        }
      }, function (e) {
        if (!alive(gen)) return;
        failed = true; lastSig = null;
        clear(listEl); add(listEl, errBox('无法获取服务器列表', e, '正在自动重试'));
      });
    }
    function redrawNow() { lastSig = null; refresh(); }
    search.addEventListener('input', draw); sort.addEventListener('change', draw);
    refreshApp().then(null, function () { /* keep the last */ });
    refresh();
    every(gen, 3000, refresh);
  }

  /* ---------- creation ---------- */

  var CREATE_MODES = {
    new: ['从零创建', '选一个服务端核心和游戏版本，几步就能开服'], import: ['导入整合包', 'Modrinth / CurseForge 整合包或现成的服务端压缩包'],
    world: ['用已有地图开服', '把单人存档或别人的地图变成服务器'], transfer: ['导入交接包', '把另一台电脑上 Quarvane 导出的整台服务器搬过来'],
    adopt: ['接管已有服务器', '原地接管电脑上已有的服务器文件夹']
  };
  var CORE_GROUPS = [['原版与轻量', ['vanilla']], ['插件服（Bukkit / Spigot 系）', ['paper', 'purpur', 'leaves', 'folia']],
    ['模组服（加载器）', ['fabric', 'forge', 'neoforge']], ['混合服（模组 + 插件）', ['mohist', 'banner']], ['群组代理', ['velocity', 'waterfall']]];

  var MODE_FEATURE = { import: 'modpack', world: 'world', transfer: 'transfer', adopt: 'adopt' };
  function modeOn(m) { return !!CREATE_MODES[m] && (!MODE_FEATURE[m] || feature(MODE_FEATURE[m])); }
  function pageCreate(main, r, gen) {
    var mode = r.arg.split('/')[0];
    if (modeOn(mode)) { createForm(main, mode, gen); return; }
    var page = h('div', { class: 'page' }, h('div', { class: 'page-head' }, h('div', null, h('h1', null, '新建服务器'), h('div', { class: 'eyebrow' }, '选一种方式开始'))));
    [['新建', ['new', 'import', 'world']], ['搬过来', ['transfer', 'adopt']]].forEach(function (g) {
      var modes = g[1].filter(modeOn);
      if (!modes.length) return;
      add(page, h('h2', null, g[0]));
      add(page, h('div', { class: 'mode-cards' }, modes.map(function (m) {
        return h('a', { class: 'card mode-card', href: '#/create/' + m }, h('b', null, CREATE_MODES[m][0]), h('span', { class: 'muted small' }, CREATE_MODES[m][1]));
      })));
    });
    var tasksEl = h('div', { style: { marginTop: '20px' } });
    add(page, tasksEl);
    main.appendChild(page);
    var last = null;
    function refresh() {
      api('/api/tasks').then(function (ts) {
        if (!alive(gen)) return;
        var s = JSON.stringify(ts) + sload('qv_task_hidden');
        if (s === last) return; last = s;
        clear(tasksEl); add(tasksEl, taskBlock(ts, function () { last = null; refresh(); }));
      }, function () { /* the block stays as it was */ });
    }
    refresh(); every(gen, 3000, refresh);
  }

  function backHead(title, sub) {
    return h('div', { class: 'page-head' }, h('a', { class: 'btn ghost small', href: '#/create' }, '← 返回'), h('div', { class: 'grow' }, h('h1', null, title), sub ? h('div', { class: 'eyebrow' }, sub) : null));
  }
  function field(label, input, note) { return h('label', { class: 'field' }, h('span', null, label), input, note || null); }
  function checkRow(input, label) { return h('label', { class: 'check', style: { margin: '4px 16px 8px 0' } }, input, label); }
  function ramMb() { return (S.app && S.app.ramMb) || 8192; }

  // Memory slider (512 MB steps) and number field (256 MB steps) kept in step.
  function memControl(value, proxy) {
    var max = memMax(ramMb());
    var v = Math.min(value || (proxy ? 1024 : 4096), max);
    var range = h('input', { type: 'range', min: 1024, max: max, step: 512, value: v, 'aria-label': '内存' });
    var num = h('input', { type: 'number', min: 1024, max: max, step: 256, value: v, style: { width: '110px' }, 'aria-label': '内存 MB' });
    var cells = h('div', { class: 'memcells' });
    var wrap = h('div', null, h('div', { class: 'row' }, range, num, h('span', { class: 'muted' }, 'MB')), cells);
    function drawCells() {
      clear(cells);
      var cell = memCellMb(ramMb());
      var avail = Math.min(ramMb(), (S.app && S.app.availRamMb) || ramMb());
      var other = Math.round((ramMb() - avail) / cell), mine = Math.ceil((+num.value || 0) / cell);
      var n = Math.max(8, Math.ceil(ramMb() / cell), other + mine);
      cells.style.gridTemplateColumns = 'repeat(' + n + ', 1fr)';
      for (var i = 0; i < n; i++) {
        var cls = i < other ? 'other' : i < other + mine ? ((i - other + 1) * cell > avail ? 'over' : 'mine') : '';
        add(cells, h('i', { class: cls, title: cls === 'other' ? '其他程序' : cls === 'mine' ? '这台服务器' : cls === 'over' ? '超出可用内存' : '' }));
      }
    }
    range.addEventListener('input', function () { num.value = range.value; drawCells(); wrap.dispatchEvent(new Event('change', { bubbles: true })); });
    num.addEventListener('input', function () { range.value = num.value; drawCells(); });
    drawCells();
    wrap.value = function () { return Math.max(1024, Math.min(max, parseInt(num.value, 10) || 1024)); };
    wrap.set = function (x) { num.value = range.value = x; drawCells(); };
    return wrap;
  }
  function folderField(value) {
    var inp = h('input', { type: 'text', value: value || '', placeholder: '留空用默认存放位置', style: { flex: '1' } });
    var row = h('div', { class: 'row' }, inp, isLocal() ? btn('选择…', function () {
      api('/api/pickdir', { method: 'POST' }).then(function (d) { if (d && d.path) inp.value = d.path; }, function (e) { toastErr('无法打开文件夹选择框', e); });
    }, 'small') : null);
    row.input = inp;
    return row;
  }
  // The warning for a typed port from the port check {port, tcp: {free, owners}, udp, instances}:
  // another of the user's servers set to it (only warned about: two servers that never run
  // together may share one), or a program listening on it now.
  function portWarning(c, self) {
    var others = (c.instances || []).filter(function (x) { return x.instance !== self; });
    if (others.length) return '服务器「' + others.map(function (x) { return x.instance; }).join('」「') + '」也用这个端口，两台不能同时运行。';
    var tcp = c.tcp || {};
    if (tcp.free !== false) return '';
    var o = (tcp.owners || [])[0] || {};
    if (o.instance && o.instance !== self) return '服务器「' + o.instance + '」正在用这个端口。';
    if (o.quarvane) return '这是 Quarvane 自己的网页端口，请换一个。';
    return '这个端口现在被' + (o.process ? '程序 ' + o.process : '别的程序') + '占用。';
  }
  function portField(gen, except, proxy) {
    var inp = h('input', { type: 'number', min: 1, max: 65535, value: 25565, style: { width: '120px' } });
    var note = h('div', { class: 'field-note' });
    var warn = h('div', { class: 'field-warn' });
    var wrap = h('div', null, inp, note, warn);
    if (proxy) { inp.disabled = true; note.textContent = '代理端的端口在它自己的配置文件里设置。'; return wrap; }
    api('/api/ports/suggest' + (except ? '?except=' + enc(except) : '')).then(function (p) {
      if (!alive(gen) || !p) return;
      if (p.port) inp.value = p.port;
      if (p.port && p.from && p.port !== p.from) {
        note.textContent = '端口 ' + p.from + ' 已被' + (p.usedBy ? '服务器「' + p.usedBy + '」' : p.fromProcess ? '程序 ' + p.fromProcess : '别的程序') + '占用，已换成 ' + p.port + '。';
      }
    }, function () { /* keep 25565 */ });
    var t = null;
    inp.addEventListener('input', function () {
      clearTimeout(t);
      t = setTimeout(function () {
        var n = parseInt(inp.value, 10);
        warn.textContent = '';
        if (!(n >= 1 && n <= 65535)) { warn.textContent = '端口要在 1 到 65535 之间'; return; }
        api('/api/ports/' + n).then(function (c) {
          if (!alive(gen) || !c || String(n) !== String(parseInt(inp.value, 10))) return;
          warn.textContent = portWarning(c, except);
        }, function () { /* only a hint */ });
      }, 300);
    });
    return wrap;
  }

  function createForm(main, mode, gen) {
    var d = S.restore && S.restore.mode === mode ? S.restore : null;
    S.restore = null;
    if (mode === 'new' || mode === 'world') { if (d) d.st.step = 4; return wizard(main, mode, gen, d && d.st); }
    if (mode === 'import') return importForm(main, gen, d);
    if (mode === 'adopt') return adoptForm(main, gen);
    return transferForm(main, gen);
  }

  function wizard(main, mode, gen, draft) {
    var st = draft || { step: 0, core: '', mc: '', build: '', snapshots: false };
    var page = h('div', { class: 'page' }, backHead(CREATE_MODES[mode][0]));
    var stepsEl = h('div', { class: 'wiz-steps' }), body = h('div');
    add(page, [stepsEl, body]);
    main.appendChild(page);
    var MC = root.QVModCart;
    function stepNames() {
      var n = ['选核心', '选版本', '选构建'];
      var modName = MC && typeof MC.tabLabel === 'function' ? '选' + (MC.tabLabel(st.core) || '模组') : '选模组';
      n.push(modName, '基本设置');
      return n;
    }
    function skipped(i) {
      if (st.core === 'vanilla' && (i === 2 || i === 3)) return true;
      if (i === 3 && !(MC && typeof MC.wizardStep === 'function')) return true;
      return false;
    }
    function goStep(i) { st.step = i; draw(); }
    function next() { var i = st.step + 1; while (skipped(i)) i++; goStep(i); }
    function draw() {
      if (!alive(gen)) return;
      clear(stepsEl);
      stepNames().forEach(function (n, i) {
        if (skipped(i)) return;
        var cls = 'wiz-step' + (i === st.step ? ' cur' : i < st.step ? ' done' : '');
        add(stepsEl, h('button', { type: 'button', class: cls, disabled: i > st.step, onclick: function () { if (i < st.step) goStep(i); } }, n));
      });
      clear(body);
      [stepCore, stepVersion, stepBuild, stepMods, stepSettings][st.step]();
    }
    function stepCore() {
      if (mode === 'world') {
        add(body, root.QVWorldImport.chooser(st));
      }
      CORE_GROUPS.forEach(function (g) {
        var ids = g[1].filter(function (id) { return !S.coreList.length || S.cores[id]; });
        if (!ids.length) return;
        add(body, h('h3', null, g[0]));
        add(body, h('div', { class: 'core-grid' }, ids.map(function (id) {
          return h('button', { type: 'button', class: 'core-opt' + (st.core === id ? ' sel' : ''), onclick: function () {
            if (st.core !== id) { st.mc = ''; st.build = ''; }
            st.core = id; next();
          } }, avatar(id, 'tiny'), h('span', null, h('b', null, coreName(id) || id), h('div', { class: 'small muted' }, S.cores[id] && S.cores[id].kind === 'proxy' ? '群组代理' : id)));
        })));
      });
    }
    function stepVersion() {
      var snap = h('input', { type: 'checkbox', class: 'switch', checked: st.snapshots });
      var q = h('input', { type: 'search', placeholder: '筛选版本' });
      var list = h('div', { class: 'ver-list' }, h('span', { class: 'muted' }, '正在读取版本列表…'));
      add(body, [h('div', { class: 'row', style: { marginBottom: '10px' } }, q, checkRow(snap, '显示快照版')), list]);
      var versions = [];
      function drawList() {
        clear(list);
        var f = q.value.trim();
        versions.filter(function (v) { return !f || v.indexOf(f) >= 0; }).forEach(function (v) {
          add(list, btn(v, function () { if (st.mc !== v) st.build = ''; st.mc = v; next(); }, st.mc === v ? 'sel' : ''));
        });
        if (!list.firstChild) add(list, h('span', { class: 'muted' }, '没有版本'));
      }
      function loadV() {
        api('/api/mcversions?core=' + enc(st.core) + '&snapshots=' + (st.snapshots ? 1 : 0)).then(function (vs) {
          if (!alive(gen)) return;
          versions = (vs || []).map(function (v) { return typeof v === 'string' ? v : v.id || v.version || v.name; }).filter(Boolean);
          drawList();
        }, function (e) { if (alive(gen)) { clear(list); add(list, errBox('无法获取版本列表', e)); } });
      }
      snap.addEventListener('change', function () { st.snapshots = snap.checked; loadV(); });
      q.addEventListener('input', drawList);
      loadV();
    }
    function stepBuild() {
      var list = h('div', { class: 'ver-list' }, h('span', { class: 'muted' }, '正在读取构建列表…'));
      add(body, list);
      api('/api/builds?core=' + enc(st.core) + '&mc=' + enc(st.mc)).then(function (bs) {
        if (!alive(gen)) return;
        clear(list);
        bs = (bs || []).map(function (b) { return typeof b === 'string' ? { id: b } : { id: b.id || b.build || b.version || b.name, tag: [b.label || '', b.recommended ? '推荐' : ''].filter(Boolean).join(' · ') }; });
        if (!bs.length) { st.build = ''; add(list, h('span', { class: 'muted' }, '这个版本没有可选的构建，直接下一步。')); add(body, btn('下一步', next, 'primary')); return; }
        bs.forEach(function (b, i) {
          add(list, btn([b.id, i === 0 ? ' · 最新' : '', b.tag ? ' · ' + b.tag : ''].join(''), function () { st.build = b.id; next(); }, st.build === b.id ? 'sel' : ''));
        });
      }, function (e) { if (alive(gen)) { clear(list); add(list, errBox('无法获取构建列表', e)); } });
    }
    function stepMods() {
      st.modStep = true;
      add(body, MC.wizardStep({ core: st.core, mc: st.mc, gen: gen }));
      add(body, h('div', { class: 'row', style: { marginTop: '12px' } }, btn('下一步', next, 'primary')));
    }
    function stepSettings() {
      var proxy = S.cores[st.core] && S.cores[st.core].kind === 'proxy';
      var v = st.values || {};
      var name = h('input', { type: 'text', value: v.name || '', placeholder: '比如：生存服', maxlength: 64 });
      var mem = memControl(v.xmxMb, proxy);
      var port = portField(gen, '', proxy);
      var motd = h('input', { type: 'text', value: v.motd || 'A Minecraft Server', style: { width: '100%' } });
      var online = h('input', { type: 'checkbox', class: 'switch', checked: v.onlineMode !== false });
      var flight = h('input', { type: 'checkbox', class: 'switch', checked: !!v.allowFlight });
      var wl = h('input', { type: 'checkbox', class: 'switch', checked: !!v.whitelist });
      var eula = h('input', { type: 'checkbox', checked: !!v.eula });
      var diff = h('select', null, [['peaceful', '和平'], ['easy', '简单'], ['normal', '普通'], ['hard', '困难']].map(function (o) { return h('option', { value: o[0], selected: (v.difficulty || 'easy') === o[0] }, o[1]); }));
      var gm = h('select', null, [['survival', '生存'], ['creative', '创造'], ['adventure', '冒险'], ['spectator', '旁观']].map(function (o) { return h('option', { value: o[0], selected: (v.gamemode || 'survival') === o[0] }, o[1]); }));
      var folder = folderField(v.root);
      var submit = btn('创建服务器', doSubmit, 'primary');
      add(body, h('div', { class: 'panel' },
        h('div', { class: 'grid2' }, field('服务器名', name), field('端口', port)),
        field('内存', mem), proxy ? null : field('服务器描述（MOTD）', motd),
        proxy ? null : h('div', { class: 'row' }, checkRow(online, '正版验证'), checkRow(flight, '允许飞行'), checkRow(wl, '白名单')),
        proxy ? null : h('div', { class: 'grid2' }, field('难度', diff), field('游戏模式', gm)),
        field('存放文件夹', folder),
        proxy ? null : h('label', { class: 'check', style: { margin: '8px 0 14px' } }, eula, h('span', null, '我同意 ', h('a', { href: 'https://aka.ms/MinecraftEULA', target: '_blank', rel: 'noopener' }, 'Minecraft EULA'))),
        h('div', { class: 'row' }, submit)));
      function doSubmit() {
        var n = name.value.trim();
        if (!n) { toast('请填写服务器名', { err: true }); name.focus(); return; }
        if (!proxy && !eula.checked) { toast('需要同意 Minecraft EULA 才能开服', { err: true }); eula.focus(); return; }
        var portInput = port.querySelector('input');
        var body2 = {
          name: n, core: st.core, mc: st.mc, build: st.build || '', root: folder.input.value.trim(), xmxMb: mem.value(),
          port: proxy ? 25565 : parseInt(portInput.value, 10) || 25565, eula: !proxy, onlineMode: online.checked, allowFlight: flight.checked,
          motd: motd.value, difficulty: diff.value, gamemode: gm.value, whitelist: wl.checked
        };
        if (st.worldPlan) { body2.worldPlan = st.worldPlan; body2.worldAck = !!st.worldAck; }
        st.values = Object.assign({}, body2, { eula: eula.checked });
        submit.disabled = true;
        api('/api/instances', { method: 'POST', body: body2 }).then(function (res) {
          var id = res && (res.taskId || res.id || res);
          S.drafts[id] = { mode: mode, st: JSON.parse(JSON.stringify(st)) };
          if (st.core !== 'vanilla' && st.modStep && MC && typeof MC.draftHasItems === 'function') return afterCreateWithCart(id, n, gen);
          go('#/task/' + enc(id));
        }, function (e) { submit.disabled = false; toastErr('无法创建服务器', e); });
      }
    }
    draw();
  }
  // Installs the draft cart once the creation task has succeeded, limited to what the mod step showed.
  function afterCreateWithCart(taskId, name, gen) {
    var MC = root.QVModCart;
    return Promise.resolve(MC.draftHasItems()).then(function (sel) {
      if (!sel) { go('#/task/' + enc(taskId)); return; }
      toast('服务器创建完成后会自动安装待装清单');
      function poll() {
        if (!alive(gen)) return;
        api('/api/tasks/' + enc(taskId)).then(function (t) {
          if (!alive(gen)) return;
          if (!t.ended) { setTimeout(poll, 1500); return; }
          if (t.error) { go('#/task/' + enc(taskId)); return; }
          api(instPath(name, '/modcart/install'), { method: 'POST', body: { includeDraft: true, expect: sel.expect || [], expectLocal: sel.expectLocal || [] } })
            .then(function (r) { go('#/task/' + enc((r && r.taskId) || taskId)); }, function (e) { toastErr('无法安装待装清单', e); go('#/task/' + enc(taskId)); });
        }, function () { setTimeout(poll, 1500); });
      }
      poll();
    });
  }

  var MAX_PACK = 4 * 1024 * 1024 * 1024;
  function importForm(main, gen, draft) {
    var v = (draft && draft.values) || {};
    var page = h('div', { class: 'page' }, backHead('导入整合包', '支持 Modrinth (.mrpack)、CurseForge 整合包 (.zip) 和现成的服务端压缩包'));
    var file = h('input', { type: 'file', accept: '.mrpack,.zip' });
    if (draft && draft.file && typeof DataTransfer !== 'undefined') {
      try { var dt = new DataTransfer(); dt.items.add(draft.file); file.files = dt.files; } catch (e) { /* the file must be chosen again */ }
    }
    var name = h('input', { type: 'text', value: v.name || '' });
    var mem = memControl(v.xmxMb || 6144);
    var port = portField(gen, '');
    var online = h('input', { type: 'checkbox', class: 'switch', checked: v.onlineMode !== false });
    var flight = h('input', { type: 'checkbox', class: 'switch', checked: v.allowFlight !== false });
    var wl = h('input', { type: 'checkbox', class: 'switch', checked: !!v.whitelist });
    var eula = h('input', { type: 'checkbox' });
    var folder = folderField(v.root);
    var local = folderField(v.localSource); local.input.placeholder = '可选：放着整合包缺失文件的本地文件夹';
    var submit = btn('开始导入', doSubmit, 'primary');
    var status = h('div', { class: 'muted small' });
    add(page, h('div', { class: 'panel' }, field('整合包文件', file, h('div', { class: 'field-note' }, '最大 4 GB；更大的服务端请解压后用「接管已有服务器」。')),
      h('div', { class: 'grid2' }, field('服务器名', name), field('端口', port)), field('内存', mem),
      h('div', { class: 'row' }, checkRow(online, '正版验证'), checkRow(flight, '允许飞行'), checkRow(wl, '白名单')),
      field('存放文件夹', folder), field('本地文件来源', local),
      h('label', { class: 'check', style: { margin: '8px 0 14px' } }, eula, '我同意 Minecraft EULA'), h('div', { class: 'row' }, submit, status)));
    main.appendChild(page);
    function doSubmit() {
      var f = file.files && file.files[0];
      if (!f) { toast('请先选择整合包文件', { err: true }); return; }
      if (f.size > MAX_PACK) { toast('文件超过 4 GB，请解压后用「接管已有服务器」或导入服务端文件夹', { err: true }); return; }
      if (!name.value.trim()) { toast('请填写服务器名', { err: true }); name.focus(); return; }
      if (!eula.checked) { toast('需要同意 Minecraft EULA 才能开服', { err: true }); return; }
      var fd = new FormData();
      fd.append('file', f); fd.append('name', name.value.trim()); fd.append('xmxMb', String(mem.value()));
      fd.append('port', port.querySelector('input').value); fd.append('eula', 'true');
      fd.append('onlineMode', String(online.checked)); fd.append('allowFlight', String(flight.checked));
      fd.append('whitelist', wl.checked ? 'true' : 'false'); fd.append('root', folder.input.value.trim()); fd.append('localSource', local.input.value.trim());
      submit.disabled = true; status.textContent = '正在上传…';
      api('/api/import/modpack', { method: 'POST', body: fd }).then(function (res) {
        var id = res && res.taskId;
        S.drafts[id] = { mode: 'import', values: { name: name.value, xmxMb: mem.value(), onlineMode: online.checked, allowFlight: flight.checked, whitelist: wl.checked, root: folder.input.value, localSource: local.input.value }, file: f };
        var p = (res && res.pack) || {};
        if (p.format === 'server') toast('这是现成的服务端压缩包，正在导入' + (p.name ? '：' + p.name : ''));
        else toast(['整合包「' + (p.name || '') + '」', p.core ? coreName(p.core) : '', p.mc || '', p.files != null ? p.files + ' 个组件' : '', p.pending ? p.pending + ' 个文件需要你处理' : ''].filter(Boolean).join(' · '));
        go('#/task/' + enc(id));
      }, function (e) { submit.disabled = false; status.textContent = ''; toastErr('无法导入整合包', e); });
    }
  }

  function adoptForm(main, gen) {
    var page = h('div', { class: 'page' }, backHead('接管已有服务器', '原地接管，不移动你的文件'));
    var dir = h('input', { type: 'text', placeholder: '服务器文件夹路径', style: { flex: '1' } });
    var formEl = h('div');
    add(page, h('div', { class: 'panel' }, field('服务器文件夹', h('div', { class: 'row' }, dir,
      isLocal() ? btn('选择…', function () { api('/api/pickdir', { method: 'POST' }).then(function (d) { if (d && d.path) { dir.value = d.path; scan(); } }, function (e) { toastErr('无法打开文件夹选择框', e); }); }, 'small') : null,
      btn('读取', scan, 'primary small'))), formEl));
    main.appendChild(page);
    function scan() {
      if (!dir.value.trim()) { dir.focus(); return; }
      clear(formEl); add(formEl, h('div', { class: 'muted' }, '正在读取文件夹…'));
      api('/api/adopt/scan', { method: 'POST', body: { dir: dir.value.trim() } }).then(function (sc) {
        if (!alive(gen)) return; clear(formEl); fill(sc || {});
      }, function (e) { if (alive(gen)) { clear(formEl); add(formEl, errBox('无法读取这个文件夹', e)); } });
    }
    function fill(sc) {
      var name = h('input', { type: 'text', value: sc.name || sc.suggestName || '' });
      var core = h('select', null, h('option', { value: '' }, '请选择'), S.coreList.map(function (c) { return h('option', { value: c.id, selected: c.id === sc.core }, c.name || c.id); }));
      var mc = h('input', { type: 'text', value: sc.mc || '', placeholder: '如 1.21.1' });
      var port = h('input', { type: 'number', min: 1, max: 65535, value: sc.port || '' });
      var mem = memControl(sc.xmxMb || 4096);
      var eula = h('input', { type: 'checkbox', checked: !!sc.eula });
      var needEula = !sc.eula;
      var targets = sc.targets || [];
      var target = h('select', null, targets.map(function (t) { return h('option', { value: t.target, selected: t.target === sc.launchTarget }, t.label || t.target); }));
      var chosen = function () { return targets.filter(function (t) { return t.target === target.value; })[0] || { target: sc.launchTarget, core: sc.core, mc: sc.mc, build: sc.build, javaMajor: sc.javaMajor }; };
      target.addEventListener('change', function () { var t = chosen(); if (t.core) core.value = t.core; if (t.mc) mc.value = t.mc; });
      add(formEl, (sc.notes || []).map(function (n) { return h('div', { class: 'pnotice' }, n); }));
      if (targets.length > 1) add(formEl, field('启动方式', target));
      add(formEl, [h('div', { class: 'grid2' }, field('服务器名', name), field('核心类型', core)), h('div', { class: 'grid2' }, field('游戏版本', mc), field('端口', port)), field('内存', mem),
        needEula ? h('label', { class: 'check', style: { margin: '8px 0 14px' } }, eula, '我同意 Minecraft EULA') : null,
        btn('接管', submit, 'primary')]);
      function submit() {
        var proxy = S.cores[core.value] && S.cores[core.value].kind === 'proxy';
        var p = parseInt(port.value, 10);
        var missing = !name.value.trim() ? name : !core.value ? core : !mc.value.trim() ? mc : (!proxy && !(p >= 1 && p <= 65535)) ? port : (needEula && !eula.checked) ? eula : null;
        if (missing) { missing.focus(); toast('还有必填项没填', { err: true }); return; }
        api('/api/adopt', { method: 'POST', body: {
          dir: dir.value.trim(), name: name.value.trim(), core: core.value, mc: mc.value.trim(), build: core.value === chosen().core ? (chosen().build || '') : '',
          launchTarget: chosen().target || '', xmxMb: mem.value(), javaMajor: chosen().javaMajor || sc.javaMajor || 0, eula: needEula ? eula.checked : true, port: proxy ? 0 : p
        } }).then(function (res) { go('#/task/' + enc((res && res.taskId) || res)); }, function (e) { toastErr('无法接管服务器', e); });
      }
    }
  }

  function transferForm(main, gen) {
    var page = h('div', { class: 'page' }, backHead('导入交接包'));
    main.appendChild(page);
    add(page, root.QVToolbox.importView(gen));
  }

  /* ---------- task page ---------- */

  function pageTask(main, r, gen) {
    var id = r.arg;
    var page = h('div', { class: 'page' });
    var head = h('div', { class: 'page-head' }, h('div', { class: 'grow' }, h('h1', null, '任务'), h('div', { class: 'eyebrow' }, id)));
    var errEl = h('div'), view = h('div');
    add(page, [head, errEl, view]);
    main.appendChild(page);
    var shown = false, lastText = '', lastChange = Date.now(), lastErr = '', announced = false;
    function refresh() {
      api('/api/tasks/' + enc(id)).then(function (t) {
        if (!alive(gen)) return;
        clear(errEl); lastErr = '';
        var txt = JSON.stringify([t.steps, t.log, t.done, t.label, t.ended, t.error, t.pending, t.warnings]);
        if (txt !== lastText) { lastText = txt; lastChange = Date.now(); draw(t); }
        else if (!t.ended && Date.now() - lastChange > 30000) draw(t);
        shown = true;
        if (t.ended) {
          if (S.timer) { clearInterval(S.timer); S.timer = null; }
          if (!announced) { announced = true; if (!t.error && !t.cancelled) toast(doneTitle(t)); }
        }
      }, function (e) {
        if (!alive(gen)) return;
        var gone = e && e.status === 404;
        if (gone && S.timer) { clearInterval(S.timer); S.timer = null; }
        var box = gone ? h('div', null, errBox('无法刷新任务进度', e), shown ? null : h('a', { class: 'btn', href: '#/create' }, '返回新建服务器'))
          : errBox('无法刷新任务进度', e, '正在自动重试');
        var t2 = box.textContent;
        if (t2 !== lastErr) { lastErr = t2; clear(errEl); add(errEl, box); }
      });
    }
    function doneTitle(t) { return (t.title || '任务') + ' 已完成'; }
    function draw(t) {
      clear(view);
      var h1 = head.querySelector('h1');
      h1.textContent = !t.ended ? taskTitle(t.kind) : t.cancelled ? '已取消' : t.error ? '没有完成' : '已完成';
      head.querySelector('.eyebrow').textContent = t.title || id;
      var ul = h('ul', { class: 'steps' }, (t.steps || []).map(function (s) {
        var mark = { done: '✓', error: '✗', cancelled: '–', running: '▶', pending: '·' }[s.status] || '·';
        return h('li', { class: s.status }, h('span', { class: 'st', 'aria-hidden': 'true' }, mark), s.name, h('span', { class: 'sr-only' }, s.status));
      }));
      var frac = t.ended && !t.error ? 1 : t.total > 0 ? Math.min(1, t.done / t.total) : 0;
      var doneSteps = (t.steps || []).filter(function (s) { return s.status === 'done'; }).length;
      if (t.steps && t.steps.length && !(t.total > 0)) frac = doneSteps / t.steps.length;
      var lit = Math.round(frac * 30);
      var bar = h('div', { class: 'progress30', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': Math.round(frac * 100) });
      for (var i = 0; i < 30; i++) add(bar, h('i', { class: i < lit ? 'on' : '' }));
      var slow = !t.ended && ((t.net && t.net.ago < 60) || Date.now() - lastChange > 30000);
      var acts = h('div', { class: 'row' });
      if (!t.ended && t.canCancel) add(acts, btn('取消', function () {
        api('/api/tasks/' + enc(id) + '/cancel', { method: 'POST' }).then(function () { toast('正在取消，等待清理半成品'); refresh(); }, function (e) { toastErr('暂时无法取消', e); });
      }, 'danger-text'));
      if (t.ended && !t.error && !t.cancelled) {
        var instName = t.result;
        if ((!t.kind || t.kind === 'adopt' || t.kind === 'server-in' || t.kind === 'transfer-in') && instName) add(acts, h('a', { class: 'btn primary', href: '#/inst/' + enc(instName) }, '进入服务器'));
        if (t.kind === 'transfer-out' && isLocal() && t.result) add(acts, btn('打开文件夹', function () { openPath(t.result); }));
        if (t.kind === 'java' || t.kind === 'mods' || t.kind === 'world') add(acts, btn('返回', function () { history.back(); }));
      }
      if (t.ended && (t.error || t.cancelled) && S.drafts[id]) add(acts, btn('返回修改', function () {
        var d = S.drafts[id]; delete S.drafts[id];
        restoreDraft(d);
      }, 'primary'));
      add(view, h('div', { class: 'panel' }, t.label ? h('div', { class: 'muted' }, t.label) : null, bar, ul,
        slow ? h('div', { class: 'line-warn' }, '下载有点慢' + (t.net ? '，正在重试' + (t.net.host ? '（' + t.net.host + '）' : '') : '') + '，请稍等…') : null,
        t.error ? h('div', { class: t.cancelled ? 'muted' : 'line-err' }, t.error) : null, acts));
      (t.warnings || []).forEach(function (w) {
        add(view, h('div', { class: 'panel' }, h('b', null, w.title), w.note ? h('div', { class: 'muted small' }, w.note) : null,
          w.items ? h('ul', null, w.items.map(function (it) { return h('li', null, it.url ? h('a', { href: it.url, target: '_blank', rel: 'noopener' }, it.name) : it.name); })) : null));
      });
      if (t.pending && t.pending.length && feature('pending')) add(view, pendingPanel(t.pending, function (items) {
        return api('/api/import/pending/' + enc(id), { method: 'POST', body: { items: items } });
      }, refresh));
      if (t.log && t.log.length) add(view, h('h3', null, '日志'), h('pre', { class: 'tasklog' }, t.log.join('\n')));
    }
    refresh();
    every(gen, 800, refresh);
  }
  // The create page picks the draft up when it draws; used once.
  function restoreDraft(d) { S.restore = d; go('#/create/' + d.mode); }
  // Unresolved files of an imported modpack: skip, replace by a local file, or trust the address.
  function pendingPanel(items, send, after) {
    var box = h('div', { class: 'panel' }, h('h3', null, '待处理的文件（' + items.length + '）'));
    items.forEach(function (p) {
      function has(a) { return !Array.isArray(p.options) || p.options.indexOf(a) >= 0; }
      var path = h('input', { type: 'text', placeholder: '本地文件路径', style: { flex: '1' } });
      function act(a, extra) {
        send([Object.assign({ id: p.id, act: a }, extra || {})]).then(function (res) {
          var bad = (res || []).filter(function (x) { return x.ok === false; })[0];
          if (bad) toast(bad.note || '没有处理成功', { err: true }); else toast('已处理 ' + p.path);
          after();
        }, function (e) { toastErr('无法处理这个文件', e); });
      }
      add(box, h('div', { class: 'task-row', style: { flexWrap: 'wrap' } }, h('div', { class: 'grow' }, h('div', { class: 'mono small' }, p.path), h('div', { class: 'muted small' }, p.reason || '', p.note ? ' · ' + p.note : '', p.host ? ' · ' + p.host : '')),
        has('skip') ? btn('跳过', function () { act('skip'); }, 'small') : null,
        has('local') ? h('span', { class: 'row' }, path, btn('用本地文件', function () { if (path.value.trim()) act('local', { path: path.value.trim() }); else path.focus(); }, 'small')) : null,
        has('trust') && p.urls && p.urls.length ? btn('信任这个地址', function () {
          confirmDlg({ title: '信任这个下载地址？', text: '文件会从 ' + p.urls[0] + ' 下载，无法校验内容，以后也会信任这个网站。', ok: '信任并下载', danger: true })
            .then(function (v) { if (v) act('trust', { url: p.urls[0], ack: true }); });
        }, 'small') : null));
    });
    return box;
  }

  /* ---------- server detail page ---------- */


  function tabsFor(inst) {
    var proxy = isProxy(inst), T = [];
    function applies(o) { try { return !!(o && typeof o.applies === 'function' && o.applies(inst)); } catch (e) { return false; } }
    T.push({ id: 'console', label: '控制台' });
    if (!proxy) {
      T.push({ id: 'players', label: '玩家' });
      var ws = [{ id: 'backups', label: '备份' }];
      if (applies(root.QVWorldImport)) ws.push({ id: 'import', label: '换地图' });
      T.push({ id: 'world', label: '世界与备份', subs: ws });
    }
    if (root.QVModCart ? applies(root.QVModCart) : feature('mods') && (MOD_CORES.indexOf(inst.core) >= 0 || PLUGIN_CORES.indexOf(inst.core) >= 0)) {
      // Without the mod cart the installed jars still get their tab, named after the folder they live in.
      var label = root.QVModCart && root.QVModCart.tabLabel ? root.QVModCart.tabLabel(inst.core) : MOD_CORES.indexOf(inst.core) >= 0 ? '模组' : '插件';
      T.push({ id: 'addons', label: label || '模组' });
    }
    T.push({ id: 'schedule', label: '定时任务' });
    T.push({ id: 'settings', label: '设置', subs: proxy ? [{ id: 'jvm', label: '启动与内存' }] : [{ id: 'common', label: '常用' }, { id: 'jvm', label: '启动与内存' }, { id: 'raw', label: '全部配置' }] });
    var ext = [];
    if (applies(root.QVGameChat)) ext.push({ id: 'gameai', label: '游戏内 AI' });
    if (applies(root.QVCompanion)) ext.push({ id: 'companion', label: 'AI 伙伴' });
    var M = root.QVMusic;
    if (M && typeof M.applies === 'function') { try { if (M.applies(inst.core)) ext.push({ id: 'music', label: '音乐共享' }); } catch (e) { /* feature failed alone */ } }
    if (ext.length) T.push({ id: 'ext', label: '扩展', subs: ext });
    return T;
  }

  function pageInst(main, r, gen) {
    var parts = r.raw.split('/').map(function (p) { try { return decodeURIComponent(p); } catch (e) { return p; } });
    var name = parts[0], tabId = parts[1] || 'console', subId = parts[2] || '';
    var page = h('div', { class: 'page' });
    var headEl = h('div'), noticeEl = h('div'), tabsEl = h('div', { class: 'tabs', role: 'tablist' }), subEl = h('div'), body = h('div');
    add(page, [headEl, noticeEl, tabsEl, subEl, body]);
    main.appendChild(page);
    toastBox().classList.add('below-head');
    var inst = null, headSig = '', noticeSig = '', players = [];
    var ctx = { gen: gen, name: name, get inst() { return inst; }, players: function () { return players; }, setPlayers: function (p) { players = p; }, refreshHead: refreshHead };

    function refreshHead() {
      return api('/api/instances').then(function (list) {
        if (!alive(gen)) return null;
        var row = (list || []).filter(function (x) { return x.name === name; })[0];
        if (!row) { clear(page); add(page, errBox('找不到服务器「' + name + '」', null), h('a', { class: 'btn', href: '#/instances' }, '返回服务器列表')); if (S.timer) clearInterval(S.timer); return null; }
        var first = !inst, statusChanged = inst && inst.status !== row.status;
        inst = row;
        if (statusChanged && typeof ctx.onStatus === 'function') { try { ctx.onStatus(row.status); } catch (e) { /* the tab redraws next time */ } }
        var sig = JSON.stringify([row.status, connPort(row), lanIP(), S.ips.length, row.status === 'running' ? Math.floor(row.uptimeSec / 60) : 0, row.onlineCount, maxPlayersOf(row), row.javaMajor, row.mc, row.core]);
        if (sig !== headSig) { headSig = sig; drawHead(); }
        drawNotices();
        if (first) drawTabs();
        return row;
      });
    }
    function drawHead() {
      clear(headEl);
      var i = inst;
      var addr = connAddr(i);
      var st = h('div', { class: 'row' }, statusEl(i.status), i.status === 'running' ? h('span', { class: 'muted small' }, fmtUptime(i.uptimeSec) + ' · ' + (i.onlineCount || 0) + '/' + maxPlayersOf(i) + ' 人在线') : null);
      var badges = h('div', { class: 'row' }, h('span', { class: 'badge' }, coreName(i.core)), i.mc ? h('span', { class: 'badge' }, i.mc) : null, i.javaMajor ? h('span', { class: 'badge' + (i.javaMissing ? ' err' : '') }, 'Java ' + i.javaMajor) : null,
        addr ? h('span', { class: 'addr' }, addr, copyBtn(function () { return connAddr(inst); }, '复制', '已复制连接地址')) : null,
        addr && orderedIPs().length > 1 ? btn('换一个 IP', function () { nextIP(); headSig = ''; refreshHead(); }, 'small ghost') : null);
      var acts = h('div', { class: 'row' },
        i.status === 'stopped' ? btn('启动', function (ev) { ev.currentTarget.disabled = true; startInst(i, redrawHead); }, 'primary', { disabled: !!instBusy[i.name] })
          : btn('停止', function () { stopInst(i, refreshHead); }, '', { disabled: i.status === 'stopping' }),
        i.status === 'running' ? btn('重启', function (ev) { restart(ev.currentTarget); }, '', { disabled: !!instBusy[i.name] }) : null,
        isLocal() ? btn('打开文件夹', function () { openDir(i, ''); }) : null,
        instMenu(i, function () { go('#/instances'); }));
      add(headEl, h('div', { class: 'dhead' }, avatar(i.core, 'big'), h('div', { class: 'names' }, h('h1', null, i.name), st, badges), acts));
      var rect = headEl.getBoundingClientRect();
      toastBox().style.setProperty('--toast-top', Math.max(16, rect.bottom + 8) + 'px');
    }
    function redrawHead() { headSig = ''; if (alive(gen)) refreshHead(); }
    function restart(button) {
      var i = inst;
      var ask = i.onlineCount > 0 ? confirmDlg({ title: '重启「' + i.name + '」？', text: '有 ' + i.onlineCount + ' 名玩家在线，重启时他们会被断开。', ok: '重启并断开 ' + i.onlineCount + ' 名玩家', danger: true }) : Promise.resolve({});
      ask.then(function (v) {
        if (!v) return;
        instBusy[name] = 'restart';
        if (button) button.disabled = true;
        setTimeout(function () { if (alive(gen)) refreshHead(); }, 400);
        api(instPath(name, '/restart'), { method: 'POST' }).then(function () { delete instBusy[name]; toast('正在重启'); redrawHead(); },
          function (e) { delete instBusy[name]; toastErr('无法重启服务器', e); redrawHead(); });
      });
    }
    var pendingView = null;
    function drawNotices() {
      var i = inst;
      var sig = JSON.stringify([i.status === 'stopped' ? i.lastStartError : '', i.startPortBusy, i.javaMissing, pendingView && pendingView.pending && pendingView.pending.length]);
      if (sig === noticeSig) return;
      noticeSig = sig;
      clear(noticeEl);
      if (i.status === 'stopped' && i.lastStartError) {
        var bz = i.startPortBusy || {};
        var fix = bz.owner && bz.suggest ? btn('改成 ' + bz.suggest + ' 并启动', function () {
          api(instPath(name, '/properties'), { method: 'PUT', body: { pairs: [{ key: 'server-port', value: String(bz.suggest) }] } })
            .then(function () { return startInst(inst, redrawHead); }, function (e) { toastErr('无法修改端口', e); });
        }, 'primary small') : bz.port ? btn('改端口', function () { go('#/inst/' + enc(name) + '/settings/common'); }, 'small') : null;
        add(noticeEl, h('div', { class: 'pnotice err' }, h('span', { class: 'grow' }, errSummary('上次没能启动', { message: i.lastStartError })), fix,
          h('button', { type: 'button', class: 'btn small', 'data-err-raw': i.lastStartError }, '复制报错')));
      }
      if (i.javaMissing) add(noticeEl, h('div', { class: 'pnotice err' }, h('span', { class: 'grow' }, '找不到这台服务器用的 Java。'), h('a', { class: 'btn small', href: '#/inst/' + enc(name) + '/settings/jvm' }, '去换 Java')));
      if (pendingView && pendingView.pending && pendingView.pending.length) {
        var pp = pendingView.pending;
        add(noticeEl, h('div', { class: 'pnotice' }, h('span', { class: 'grow' }, '整合包还有 ' + pp.length + ' 个文件没装上'), btn('处理', function () {
          openDialog({ title: '待处理的文件', wide: true, body: pendingPanel(pp, function (items) { return api(instPath(name, '/import-pending'), { method: 'POST', body: { items: items } }); }, loadPending) });
        }, 'small')));
      }
    }
    function loadPending() {
      if (!feature('pending')) return;
      api(instPath(name, '/import-pending')).then(function (v) { if (!alive(gen)) return; pendingView = v; noticeSig = ''; if (inst) drawNotices(); }, function () { /* no list */ });
    }
    function drawTabs() {
      var T = tabsFor(inst);
      var tab = T.filter(function (t) { return t.id === tabId; })[0];
      if (!tab) { tab = T[0]; tabId = tab.id; subId = ''; history.replaceState(null, '', '#/inst/' + enc(name) + '/' + tabId); S.lastHash = location.hash; }
      if (tab.subs && !tab.subs.some(function (s) { return s.id === subId; })) {
        subId = tab.subs[0].id;
        history.replaceState(null, '', '#/inst/' + enc(name) + '/' + tabId + '/' + subId); S.lastHash = location.hash;
      }
      clear(tabsEl);
      T.forEach(function (t) { add(tabsEl, h('a', { class: 'tab' + (t.id === tabId ? ' active' : ''), role: 'tab', href: '#/inst/' + enc(name) + '/' + t.id }, t.label)); });
      clear(subEl);
      if (tab.subs && tab.subs.length) add(subEl, h('div', { class: 'subtabs' }, tab.subs.map(function (s) { return h('a', { class: 'subtab' + (s.id === subId ? ' active' : ''), href: '#/inst/' + enc(name) + '/' + tabId + '/' + s.id }, s.label); })));
      var fn = { console: tabConsole, players: tabPlayers, world: tabWorld, addons: tabAddons, schedule: tabSchedule, settings: tabSettings, ext: tabExt }[tabId];
      try { fn(body, ctx, subId); } catch (e) { add(body, errBox('页面出错了', e)); }
    }
    refreshHead().then(null, function (e) { if (alive(gen)) { clear(headEl); add(headEl, errBox('无法获取服务器信息', e, '正在自动重试')); } });
    loadPending();
    every(gen, 2500, function () { refreshHead().then(null, function () { /* the head keeps its last view */ }); });
  }

  function tabLoadErr(body, gen, conclusion) { return function (e) { if (alive(gen)) { clear(body); add(body, errBox(conclusion, e)); } }; }

  /* console tab */
  function tabConsole(body, ctx) {
    var gen = ctx.gen, name = ctx.name;
    var fs = parseFloat(load('qv_con_fs')); if (!(fs >= 9 && fs <= 22)) fs = 12.5;
    var con = h('div', { class: 'console', role: 'log', 'aria-live': 'off', tabindex: 0, style: { fontSize: fs + 'px' } });
    var filter = h('input', { type: 'search', placeholder: '过滤', 'aria-label': '过滤控制台' });
    var follow = h('input', { type: 'checkbox', class: 'switch', checked: true });
    var encSel = h('select', { 'aria-label': '控制台编码' }, [['auto', '编码：自动'], ['utf-8', 'UTF-8'], ['gbk', 'GBK']].map(function (o) { return h('option', { value: o[0], selected: (ctx.inst && ctx.inst.consoleEncoding || 'auto') === o[0] }, o[1]); }));
    var banner = h('div');
    var lines = [];
    function setFs(d) { fs = Math.max(9, Math.min(22, fs + d)); con.style.fontSize = fs + 'px'; store('qv_con_fs', String(fs)); }
    function allText() { return lines.join('\n'); }
    add(body, [banner, h('div', { class: 'console-tools' }, filter, checkRow(follow, '跟随末尾'), btn('A-', function () { setFs(-1); }, 'small', { title: '缩小字体' }), btn('A+', function () { setFs(1); }, 'small', { title: '放大字体' }),
      copyBtn(allText, '复制全部'), btn('导出', function () {
        var a = h('a', { href: URL.createObjectURL(new Blob([allText()], { type: 'text/plain;charset=utf-8' })), download: name + '-console.txt' });
        doc.body.appendChild(a); a.click(); a.remove();
      }, 'small'), encSel), con]);
    encSel.addEventListener('change', function () {
      api(instPath(name, '/settings'), { method: 'PUT', body: { consoleEncoding: encSel.value } }).then(function () { toast('已保存，新的输出起生效'); }, function (e) { toastErr('无法保存控制台编码', e); });
    });
    var A = root.QVAssist;
    if (A && typeof A.banner === 'function') { try { A.banner(banner, name, gen); } catch (e) { /* feature failed alone */ } }
    function cls(line) {
      if (/^>|^\[Quarvane\]/.test(line)) return 'cmd';
      if (/ERROR|SEVERE|FATAL|Exception|^\tat |Caused by/.test(line)) return 'err';
      if (/WARN/.test(line)) return 'warn';
      return '';
    }
    function matches(line) { var f = filter.value.trim().toLowerCase(); return !f || line.toLowerCase().indexOf(f) >= 0; }
    // Lines arrive one message each, thousands at once when the backlog is replayed; they are
    // drawn together once per frame, so a full backlog costs one layout instead of thousands.
    var queued = [], flushing = false;
    function flush() {
      flushing = false;
      if (!alive(gen) || !queued.length) return;
      var batch = queued; queued = [];
      if (batch.length > 3000) batch = batch.slice(batch.length - 3000);
      var frag = doc.createDocumentFragment();
      batch.forEach(function (line) {
        var el = h('div', { class: 'cl ' + cls(line) }, line);
        if (!matches(line)) el.classList.add('hide');
        frag.appendChild(el);
      });
      lines = lines.concat(batch);
      var drop = Math.max(0, lines.length - 3000);
      if (drop) { lines = lines.slice(drop); for (var k = 0; k < drop && con.firstChild; k++) con.removeChild(con.firstChild); }
      con.appendChild(frag);
      if (follow.checked) con.scrollTop = con.scrollHeight;
    }
    function addLine(line) {
      queued.push(line);
      if (queued.length > 6000) queued = queued.slice(queued.length - 3000); // a hidden tab draws no frames
      if (!flushing) { flushing = true; requestAnimationFrame(flush); }
      if (/ joined the game| left the game/.test(line)) {
        if (S.playerTimer) clearTimeout(S.playerTimer);
        S.playerTimer = setTimeout(function () { if (alive(gen)) loadPlayers(); }, 600);
      }
      if (A && typeof A.consoleLine === 'function') { try { A.consoleLine(name, line); } catch (e) { /* feature failed alone */ } }
    }
    var pendingScroll = false;
    function scrollEnd() { if (pendingScroll || !follow.checked) return; pendingScroll = true; requestAnimationFrame(function () { pendingScroll = false; con.scrollTop = con.scrollHeight; }); }
    filter.addEventListener('input', function () { Array.prototype.forEach.call(con.children, function (el, k) { el.classList.toggle('hide', !matches(lines[k])); }); });
    function loadPlayers() {
      api(instPath(name, '/players')).then(function (p) { if (alive(gen) && p) ctx.setPlayers(p.online || []); }, function () { /* suggestions only */ });
    }
    loadPlayers();
    var es = new EventSource(instPath(name, '/console') + '?token=' + enc(S.token));
    S.stream = es;
    es.onmessage = function (ev) {
      if (!alive(gen)) return;
      var line;
      try { line = JSON.parse(ev.data); } catch (e) { line = String(ev.data); }
      addLine(typeof line === 'string' ? line : String(line));
      scrollEnd();
    };
    es.onerror = function () {
      if (!alive(gen) || S.stream !== es) return;
      es.close(); S.stream = null;
      addLine('[Quarvane] 控制台连接中断，切换页面可重连'); scrollEnd();
    };

    // command field with history and suggestions
    var cmd = h('input', { type: 'text', id: 'con-cmd', placeholder: '输入命令，回车发送（不用加 /）', autocomplete: 'off', 'aria-label': '控制台命令' });
    var sug = h('div', { class: 'suggest', hidden: true, role: 'listbox' });
    var histKey = 'qv_hist_' + name;
    var hist; try { hist = JSON.parse(load(histKey) || '[]'); } catch (e) { hist = []; }
    var hi = -1, draft = '', items = [], sel = -1;
    function drawSug() {
      items = cmd.value ? cmdSuggest(cmd.value, ctx.players()) : [];
      clear(sug); sel = Math.min(sel, items.length - 1);
      sug.hidden = !items.length;
      items.forEach(function (s, k) { add(sug, h('div', { class: k === sel ? 'on' : '', role: 'option', onmousedown: function (ev) { ev.preventDefault(); pick(k); } }, s)); });
    }
    function pick(k) { cmd.value = items[k] + ' '; sel = -1; drawSug(); cmd.focus(); }
    function send() {
      var c = cmd.value.trim().replace(/^\//, '');
      if (!c) return;
      api(instPath(name, '/command'), { method: 'POST', body: { cmd: c } }).then(function () {
        hist = hist.filter(function (x, k) { return !(k === 0 && x === c); });
        if (hist[0] !== c) hist.unshift(c);
        hist = hist.slice(0, 50); store(histKey, JSON.stringify(hist));
        cmd.value = ''; hi = -1; draft = ''; drawSug();
      }, function (e) { toastErr('无法发送命令', e); });
    }
    cmd.addEventListener('input', function () { sel = -1; drawSug(); });
    cmd.addEventListener('blur', function () { setTimeout(function () { sug.hidden = true; }, 100); });
    cmd.addEventListener('keydown', function (ev) {
      if (!sug.hidden && items.length) {
        if (ev.key === 'Tab') { ev.preventDefault(); pick(sel >= 0 ? sel : 0); return; }
        if (ev.key === 'ArrowDown') { ev.preventDefault(); sel = (sel + 1) % items.length; drawSug(); return; }
        if (ev.key === 'ArrowUp') { ev.preventDefault(); sel = sel <= 0 ? items.length - 1 : sel - 1; drawSug(); return; }
        if (ev.key === 'Enter' && sel >= 0) { ev.preventDefault(); pick(sel); return; }
        if (ev.key === 'Escape') { ev.stopPropagation(); sug.hidden = true; return; }
      }
      if (ev.key === 'Enter') { ev.preventDefault(); send(); return; }
      if (ev.key === 'ArrowUp' && hist.length) {
        ev.preventDefault(); if (hi < 0) draft = cmd.value; hi = Math.min(hist.length - 1, hi + 1); cmd.value = hist[hi];
      } else if (ev.key === 'ArrowDown' && hi >= 0) {
        ev.preventDefault(); hi--; cmd.value = hi < 0 ? draft : hist[hi];
      }
    });
    add(body, h('div', { class: 'cmdline' }, sug, cmd, btn('发送', send, 'primary')));
    add(body, h('div', { class: 'keyhint' }, 'Tab 补全 · ↑↓ 翻历史 · 按 / 或 T 聚焦命令框'));
  }

  /* players tab */
  function tabPlayers(body, ctx) {
    var gen = ctx.gen, name = ctx.name;
    var wrap = h('div', null, h('div', { class: 'muted' }, '正在读取玩家名单…'));
    add(body, wrap);
    function act(action, player) {
      return api(instPath(name, '/players'), { method: 'POST', body: { action: action, player: player } }).then(function () {
        setTimeout(function () { if (alive(gen)) load2(); }, 800);
      }, function (e) { toastErr('操作没有完成', e); });
    }
    function list(title, entries, addAction, removeAction, extra) {
      var inp = h('input', { type: 'text', placeholder: '玩家名，回车添加', 'aria-label': title + '：添加玩家' });
      inp.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && inp.value.trim()) { act(addAction, inp.value.trim()); inp.value = ''; } });
      return h('div', { class: 'panel' }, h('div', { class: 'row' }, h('h3', { class: 'grow', style: { margin: 0 } }, title + '（' + entries.length + '）'), extra || null),
        addAction ? inp : null,
        h('ul', { class: 'plist' }, entries.map(function (e) { var n = e.name || e; return h('li', null, h('span', { class: 'grow' }, n), btn('✕', function () { act(removeAction, n); }, 'small ghost', { title: '移除 ' + n, 'aria-label': '移除 ' + n })); })));
    }
    function load2() {
      api(instPath(name, '/players')).then(function (p) {
        if (!alive(gen)) return;
        p = p || {};
        ctx.setPlayers(p.online || []);
        clear(wrap);
        var inst = ctx.inst || {};
        var on = p.whitelistOn == null ? compareVersion(inst.mc, '26.3') >= 0 : !!p.whitelistOn;
        var sw = h('input', { type: 'checkbox', class: 'switch', checked: on, 'aria-label': '白名单开关' });
        sw.addEventListener('change', function () {
          var v = sw.checked;
          var pr = api(instPath(name, '/properties'), { method: 'PUT', body: { pairs: [{ key: 'white-list', value: String(v) }] } });
          if (inst.status === 'running') pr = pr.then(function () { return api(instPath(name, '/command'), { method: 'POST', body: { cmd: 'whitelist ' + (v ? 'on' : 'off') } }); });
          pr.then(function () { toast(v ? '白名单已打开' : '白名单已关闭'); }, function (e) { sw.checked = !v; toastErr('无法切换白名单', e); });
        });
        add(wrap, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '在线玩家（' + (p.online || []).length + '）'),
          (p.online || []).length ? h('ul', { class: 'plist' }, p.online.map(function (n) {
            return h('li', null, h('span', { class: 'grow' }, n), btn('设为管理员', function () { act('op', n); }, 'small'), btn('踢出', function () { act('kick', n); }, 'small'));
          })) : h('div', { class: 'muted' }, inst.status === 'running' ? '现在没有玩家在线' : '服务器没有运行')));
        add(wrap, h('div', { class: 'grid2' }, list('白名单', p.whitelist || [], 'whitelist-add', 'whitelist-remove', h('label', { class: 'check' }, sw, '启用')),
          list('管理员', p.ops || [], 'op', 'deop')));
        add(wrap, list('封禁名单', p.banned || [], 'ban', 'pardon'));
      }, tabLoadErr(wrap, gen, '无法读取玩家名单'));
    }
    load2();
  }

  /* world and backups tab */
  function tabWorld(body, ctx, sub) {
    var gen = ctx.gen, name = ctx.name;
    if (sub === 'import') {
      var WI = root.QVWorldImport;
      if (WI && typeof WI.render === 'function') WI.render(body, ctx.inst, gen); else add(body, h('div', { class: 'muted' }, '换地图功能还没有装好。'));
      return;
    }
    var label = h('input', { type: 'text', placeholder: '备注（可选）', maxlength: 60 });
    var listEl = h('div', null, h('div', { class: 'muted' }, '正在读取备份…'));
    add(body, h('div', { class: 'panel' }, h('div', { class: 'row' }, label, btn('立即备份', create, 'primary'),
      isLocal() && ctx.inst && ctx.inst.backupDir ? btn('打开备份文件夹', function () { openPath(ctx.inst.backupDir); }) : null)), listEl);
    function create() {
      api(instPath(name, '/backups'), { method: 'POST', body: { label: label.value.trim() } }).then(function () { label.value = ''; toast('备份已完成'); loadList(); },
        function (e) { toastErr('无法备份', e); });
    }
    function loadList() {
      api(instPath(name, '/backups')).then(function (bs) {
        if (!alive(gen)) return;
        clear(listEl);
        bs = bs || [];
        if (!bs.length) { add(listEl, h('div', { class: 'empty' }, '还没有备份')); return; }
        add(listEl, h('table', { class: 'table' }, h('thead', null, h('tr', null, h('th', null, '时间'), h('th', null, '备注'), h('th', null, '大小'), h('th'))),
          h('tbody', null, bs.map(function (b) {
            return h('tr', null, h('td', { class: 'mono small' }, b.time || b.file), h('td', null, b.label || ''), h('td', { class: 'small' }, b.sizeMb != null ? b.sizeMb.toFixed(1) + ' MB' : ''),
              h('td', { style: { textAlign: 'right' } }, btn('还原', function () { restore(b); }, 'small'), btn('删除', function () { del(b); }, 'small danger-text')));
          }))));
      }, tabLoadErr(listEl, gen, '无法读取备份列表'));
    }
    function restore(b) {
      var running = ctx.inst && ctx.inst.status !== 'stopped';
      confirmDlg({ title: '还原这份备份？', danger: true, text: (running ? '服务器会先停止。' : '') + '当前的世界会被替换成 ' + (b.time || b.file) + ' 的备份（替换前会自动再备份一次）。', ok: running ? '停止并还原' : '还原' })
        .then(function (v) {
          if (!v) return;
          api(instPath(name, '/backups/restore'), { method: 'POST', body: { file: b.file, stopFirst: running } }).then(function () { toast('已还原'); loadList(); ctx.refreshHead(); }, function (e) { toastErr('无法还原备份', e); });
        });
    }
    function del(b) {
      confirmDlg({ title: '删除这份备份？', text: b.file, ok: '删除', danger: true }).then(function (v) {
        if (!v) return;
        api(instPath(name, '/backups') + '?file=' + enc(b.file), { method: 'DELETE' }).then(function () { toast('已删除'); loadList(); }, function (e) { toastErr('无法删除备份', e); });
      });
    }
    loadList();
  }

  /* add-ons tab */
  function tabAddons(body, ctx) {
    var gen = ctx.gen, name = ctx.name;
    var listEl = h('div', null, h('div', { class: 'muted' }, '正在读取…'));
    var cartEl = h('div');
    if (!feature('mods')) listEl.hidden = true;
    add(body, [listEl, cartEl]);
    var MC = root.QVModCart;
    if (MC && typeof MC.render === 'function') { try { MC.render(cartEl, ctx.inst, gen); } catch (e) { add(cartEl, errBox('待装清单出错了', e)); } }
    var projects = {}, lastRes = null;
    // The buttons follow the run state: enabled once the server has stopped.
    ctx.onStatus = function () { if (lastRes && alive(gen)) draw(lastRes); };
    function title(m) { return m.name || m.id || String(m.file || '').replace(/\.jar(\.disabled)?$/, ''); }
    function draw(res) {
      lastRes = res;
      clear(listEl);
      var mods = (res && res.mods) || [];
      var stopped = ctx.inst && ctx.inst.status === 'stopped';
      add(listEl, h('div', { class: 'row', style: { marginBottom: '8px' } }, h('b', { class: 'grow' }, '已安装 ' + mods.length + ' 个' + (res && res.disabled ? '，停用 ' + res.disabled + ' 个' : '')),
        stopped ? null : h('span', { class: 'muted small' }, '停止服务器后才能启用、停用或删除；改动在下次启动时生效')));
      add(listEl, h('table', { class: 'table' }, h('tbody', null, mods.map(function (m) {
        return h('tr', null, h('td', null, h('div', null, title(m), m.disabled ? h('span', { class: 'badge', style: { marginLeft: '6px' } }, '已停用') : null),
          h('div', { class: 'mono small muted' }, m.file), m.err ? h('div', { class: 'line-err' }, '读不出这个文件：' + m.err) : null),
          h('td', { class: 'small' }, m.version || ''),
          h('td', { style: { textAlign: 'right', whiteSpace: 'nowrap' } },
            btn(m.disabled ? '启用' : '停用', function () { toggle(m); }, 'small', { disabled: !stopped }),
            btn('删除', function () { del(m); }, 'small danger-text', { disabled: !stopped })));
      }))));
    }
    function toggle(m) {
      api(instPath(name, '/mods/toggle'), { method: 'POST', body: { file: m.file, enable: !!m.disabled } }).then(function () { loadList(); }, function (e) { toastErr(m.disabled ? '无法启用' : '无法停用', e); });
    }
    function del(m) {
      confirmDlg({ title: '删除「' + title(m) + '」？', text: '文件会移到这台服务器的回收文件夹里，需要时还能找回来。', ok: '移到回收文件夹', danger: true }).then(function (v) {
        if (!v) return;
        api(instPath(name, '/mods/delete'), { method: 'POST', body: { file: m.file } }).then(function (res) {
          var acts = isLocal() && res && res.dir ? [{ label: '打开文件夹', run: function () { openPath(res.dir); return true; } }] : [];
          toast('已移到 ' + ((res && res.movedTo) || '回收文件夹'), { actions: acts });
          loadList();
        }, function (e) { toastErr('无法删除', e); });
      });
    }
    function loadList() {
      if (!feature('mods')) return;
      api(instPath(name, '/mods')).then(function (res) {
        if (!alive(gen)) return;
        draw(res);
        api(instPath(name, '/mods') + '?projects=1').then(function (r2) {
          if (!alive(gen)) return;
          ((r2 && r2.mods) || []).forEach(function (m) { if (m.projectId) projects[m.projectId] = m.file; });
          if (MC && typeof MC.setInstalled === 'function') { try { MC.setInstalled(projects); } catch (e) { /* feature failed alone */ } }
        }, function () { /* marks only */ });
      }, tabLoadErr(listEl, gen, '无法读取已安装的文件'));
    }
    loadList();
  }

  /* timed tasks tab */
  var SCHED_TYPES = { restart: '重启', command: '执行命令', backup: '备份' };
  function tabSchedule(body, ctx) {
    var gen = ctx.gen, name = ctx.name;
    var wrap = h('div', null, h('div', { class: 'muted' }, '正在读取…'));
    add(body, wrap);
    api(instPath(name, '/policies')).then(function (p) {
      if (!alive(gen)) return;
      p = p || {};
      clear(wrap);
      var saved = { crash: !!p.crashRestart, list: (p.schedules || []).map(function (s) { return { type: s.type, at: s.at, args: s.args || '' }; }) };
      var cur = { crash: saved.crash, list: saved.list.map(function (s) { return Object.assign({}, s); }) };
      var crash = h('input', { type: 'checkbox', class: 'switch', checked: cur.crash });
      crash.addEventListener('change', function () { cur.crash = crash.checked; tr.update(); });
      var listEl = h('div');
      var type = h('select', null, Object.keys(SCHED_TYPES).map(function (k) { return h('option', { value: k }, SCHED_TYPES[k]); }));
      var at = h('input', { type: 'text', placeholder: '时间，如 04:30', style: { width: '120px' }, 'aria-label': '时间' });
      var args = h('input', { type: 'text', placeholder: '命令，如 say 大家好', style: { flex: '1' }, hidden: true });
      type.addEventListener('change', function () { args.hidden = type.value !== 'command'; });
      function quick(min) { var d = new Date(Date.now() + min * 60000); at.value = (d.getHours() < 10 ? '0' : '') + d.getHours() + ':' + (d.getMinutes() < 10 ? '0' : '') + d.getMinutes(); }
      function key(s) { return s.type + '|' + s.at + '|' + (s.args || ''); }
      function addTask() {
        var t = parseTimeOfDay(at.value);
        if (!t) { toast('时间要写成 时:分，比如 04:30 或 0430（小时 0–23，分钟 0–59）', { err: true }); at.focus(); return; }
        if (type.value === 'command' && !args.value.trim()) { toast('请填写要执行的命令', { err: true }); args.focus(); return; }
        cur.list.push({ type: type.value, at: t, args: type.value === 'command' ? args.value.trim() : '' });
        at.value = ''; args.value = ''; drawList(); tr.update();
      }
      at.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') addTask(); });
      function drawList() {
        clear(listEl);
        var savedKeys = saved.list.map(key);
        if (!cur.list.length) add(listEl, h('div', { class: 'muted' }, '还没有定时任务'));
        cur.list.forEach(function (s, k) {
          add(listEl, h('div', { class: 'task-row' }, h('span', { class: 'mono' }, s.at), h('span', null, SCHED_TYPES[s.type] || s.type), h('span', { class: 'grow mono small' }, s.args || ''),
            savedKeys.indexOf(key(s)) < 0 ? h('span', { class: 'badge warn' }, '未保存') : null,
            btn('✕', function () { cur.list.splice(k, 1); drawList(); tr.update(); }, 'small ghost', { 'aria-label': '删除这个任务' })));
        });
      }
      add(wrap, h('div', { class: 'panel' }, h('label', { class: 'check' }, crash, h('b', null, '崩溃后自动重启')),
        h('div', { class: 'field-note', style: { marginTop: '6px' } }, '崩溃后分别等 10、30、60 秒再重启；连续崩溃三次就不再尝试。')));
      add(wrap, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '每日定时任务'), listEl,
        h('div', { class: 'row', style: { marginTop: '12px' } }, type, at, btn('5 分钟后', function () { quick(5); }, 'small'), btn('30 分钟后', function () { quick(30); }, 'small'), args, btn('添加', addTask, 'primary small'))));
      drawList();
      var tr = formTracker(gen, function () {
        var o = { crash: String(cur.crash) };
        cur.list.forEach(function (s) { o['s:' + key(s)] = '1'; });
        return o;
      }, function () {
        var sk = saved.list.map(key), ck = cur.list.map(key);
        var b = {};
        if (cur.crash !== saved.crash) b.crashRestart = cur.crash;
        var addL = cur.list.filter(function (s) { return sk.indexOf(key(s)) < 0; });
        var rem = saved.list.filter(function (s) { return ck.indexOf(key(s)) < 0; });
        if (addL.length) b.addSchedules = addL;
        if (rem.length) b.removeSchedules = rem;
        return api(instPath(name, '/policies'), { method: 'PUT', body: b }).then(function () {
          saved = { crash: cur.crash, list: cur.list.map(function (s) { return Object.assign({}, s); }) };
          drawList(); toast('已保存定时任务'); return true;
        }, function (e) { toastErr('无法保存定时任务', e); return false; });
      }, function () {
        cur = { crash: saved.crash, list: saved.list.map(function (s) { return Object.assign({}, s); }) };
        crash.checked = cur.crash; drawList();
      });
    }, tabLoadErr(wrap, gen, '无法读取定时任务'));
  }

  function tabExt(body, ctx, sub) {
    var o = { gameai: root.QVGameChat, companion: root.QVCompanion, music: root.QVMusic }[sub];
    if (o && typeof o.render === 'function') { try { o.render(body, ctx.inst, ctx.gen); } catch (e) { add(body, errBox('页面出错了', e)); } }
    else add(body, h('div', { class: 'muted' }, '这个扩展还没有装好。'));
  }

  /* settings tab of a server */
  function tabSettings(body, ctx, sub) {
    if (sub === 'jvm') return settingsJvm(body, ctx);
    var gen = ctx.gen, name = ctx.name, inst = ctx.inst;
    if (sub === 'common' && isProxy(inst)) { add(body, h('div', { class: 'muted' }, '代理端的端口在它自己的配置文件里。')); return; }
    var wrap = h('div', null, h('div', { class: 'muted' }, '正在读取 server.properties…'));
    add(body, wrap);
    api(instPath(name, '/properties')).then(function (res) {
      if (!alive(gen)) return;
      clear(wrap);
      var pairs = (res && res.pairs) || [];
      var saved = {}; pairs.forEach(function (p) { saved[p.key] = p.value; });
      if (inst.status !== 'stopped') add(wrap, h('div', { class: 'pnotice' }, '服务器正在运行，改动在下次启动后生效。'));
      var fields = {};
      var tracker;
      function snap() { var o = {}; for (var k in fields) o[k] = fields[k].get(); return o; }
      function save(changed) {
        var list = Object.keys(changed).filter(function (k) { return changed[k] !== undefined; }).map(function (k) { return { key: k, value: changed[k] }; });
        return api(instPath(name, '/properties'), { method: 'PUT', body: { pairs: list } }).then(function () {
          list.forEach(function (p) { saved[p.key] = p.value; }); toast('已保存，下次启动生效'); return true;
        }, function (e) { toastErr('无法保存配置', e); return false; });
      }
      function discard() { var sv = tracker.saved(); for (var k in fields) fields[k].set(sv[k]); }
      if (sub === 'raw') {
        if (!pairs.length) { add(wrap, h('div', { class: 'empty' }, '服务器第一次启动时会写出 server.properties，之后就能在这里修改。')); return; }
        var q = h('input', { type: 'search', placeholder: '搜索键名或说明' });
        var count = h('span', { class: 'muted small' });
        var rows = h('div');
        add(wrap, [h('div', { class: 'row', style: { marginBottom: '8px' } }, q, count), rows]);
        var byKey = {}; (root.PROPS_CATALOG || []).forEach(function (e) { byKey[e.key] = e; });
        pairs.forEach(function (p) {
          var inp = h('input', { type: 'text', value: p.value });
          inp.addEventListener('input', function () { tracker.update(); });
          fields[p.key] = { get: function () { return inp.value; }, set: function (v) { inp.value = v; } };
          var lab = byKey[p.key] ? byKey[p.key].label : '';
          var row = h('div', { class: 'prop-row' }, h('div', null, h('div', null, lab || p.key), h('div', { class: 'k' }, p.key)), inp);
          row.dataset.search = (p.key + ' ' + lab).toLowerCase();
          add(rows, row);
        });
        function filt() {
          var f = q.value.trim().toLowerCase(), n = 0;
          Array.prototype.forEach.call(rows.children, function (r2) { var show = !f || r2.dataset.search.indexOf(f) >= 0; r2.hidden = !show; if (show) n++; });
          count.textContent = n + ' / ' + pairs.length + ' 项';
        }
        q.addEventListener('input', filt); filt();
      } else {
        commonProps(wrap, inst, saved, fields, function () { tracker.update(); }, gen);
      }
      tracker = formTracker(gen, snap, save, discard);
    }, tabLoadErr(wrap, gen, '无法读取服务器配置'));
  }
  function commonProps(wrap, inst, saved, fields, changed, gen) {
    var groups = [];
    propsFor(inst.mc).forEach(function (e) { if (groups.indexOf(e.group) < 0) groups.push(e.group); });
    groups.forEach(function (g) {
      var panel = h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, g));
      propsFor(inst.mc).filter(function (e) { return e.group === g; }).forEach(function (e) {
        var def = e.defSince && compareVersion(inst.mc, e.defSince.v) >= 0 ? e.defSince.def : e.def;
        var has = Object.prototype.hasOwnProperty.call(saved, e.key);
        var val = has ? saved[e.key] : String(def);
        var asRule = e.type === 'gamerule-bool' && e.removed && compareVersion(e.removed, inst.mc) <= 0;
        var input, get, set;
        if (asRule) {
          input = h('input', { type: 'checkbox', class: 'switch', checked: val === 'true' });
          input.addEventListener('change', function () {
            if (inst.status !== 'running') { toast('游戏规则要在服务器运行时修改', { err: true }); input.checked = !input.checked; return; }
            api(instPath(inst.name, '/command'), { method: 'POST', body: { cmd: 'gamerule ' + e.gamerule + ' ' + input.checked } })
              .then(function () { toast('已发送 gamerule ' + e.gamerule + ' ' + input.checked); }, function (err) { input.checked = !input.checked; toastErr('无法修改游戏规则', err); });
          });
          add(panel, h('div', { class: 'prop-row' }, h('div', null, h('div', null, e.label), h('div', { class: 'k' }, 'gamerule ' + e.gamerule), h('div', { class: 'field-note' }, e.desc)), input));
          return;
        }
        if (e.type === 'bool' || e.type === 'gamerule-bool') {
          input = h('input', { type: 'checkbox', class: 'switch', checked: val === 'true' });
          get = function () { return String(input.checked); }; set = function (v) { input.checked = v === 'true'; };
          input.addEventListener('change', changed);
        } else if (e.type === 'sel' && !(e.key === 'level-type' && compareVersion(inst.mc, '1.16') < 0)) {
          input = h('select', null, e.opts.map(function (o, k) { return h('option', { value: o, selected: o === val }, (e.optNames && e.optNames[k]) || o); }));
          if (e.opts.indexOf(val) < 0) add(input, h('option', { value: val, selected: true }, val));
          get = function () { return input.value; }; set = function (v) { input.value = v; };
          input.addEventListener('change', changed);
        } else {
          input = h('input', { type: e.type === 'int' ? 'number' : 'text', value: val });
          get = function () { return input.value; }; set = function (v) { input.value = v == null ? '' : v; };
          input.addEventListener('input', changed);
        }
        var cell = h('div', null, input);
        if (e.key === 'motd') {
          var prev = motdEl(val);
          var pal = h('div', { class: 'palette' }, Object.keys(MC_COLORS).map(function (c) {
            return h('button', { type: 'button', title: '§' + c, style: { background: MC_COLORS[c] }, onclick: function () { input.value += '§' + c; input.dispatchEvent(new Event('input')); } });
          }), ['l', 'o', 'n', 'm', 'r'].map(function (c) { return h('button', { type: 'button', title: '§' + c, onclick: function () { input.value += '§' + c; input.dispatchEvent(new Event('input')); } }, c); }));
          input.addEventListener('input', function () { drawMotd(prev, input.value); });
          add(cell, [pal, prev]);
        }
        if (has) fields[e.key] = { get: get, set: set };
        else fields[e.key] = { get: function () { var v = get(); return v === String(def) ? undefined : v; }, set: function (v) { set(v == null ? String(def) : v); } };
        add(panel, h('div', { class: 'prop-row' }, h('div', null, h('div', null, e.label), h('div', { class: 'k' }, e.key), h('div', { class: 'field-note' }, e.desc)), cell));
      });
      add(wrap, panel);
    });
  }

  function settingsJvm(body, ctx) {
    var gen = ctx.gen, name = ctx.name, inst = ctx.inst;
    if (inst.status !== 'stopped') add(body, h('div', { class: 'pnotice' }, '服务器正在运行，改动在重启后生效。'));
    var mem = memControl(inst.xmxMb || 4096, isProxy(inst));
    var extra = h('textarea', { rows: 4, class: 'mono', placeholder: '每行一个，或用空格分开；不要写 -Xmx / -Xms' }, (inst.extraJvm || []).join('\n'));
    var javaSel = h('select', { style: { maxWidth: '100%' } }, h('option', { value: '' }, '正在读取 Java 列表…'));
    var dl = h('select', null, h('option', { value: '' }, '下载 Java…'), [8, 11, 17, 21, 25].map(function (m) { return h('option', { value: m }, 'Java ' + m); }));
    add(body, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '内存'), mem));
    add(body, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, 'Java'), h('div', { class: 'row' }, javaSel, dl), h('div', { class: 'field-note' }, '当前：' + (inst.javaPath || '未设置'))));
    add(body, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '自定义 JVM 参数'), extra,
      h('div', { class: 'row', style: { marginTop: '8px' } }, btn('填入 Aikar 优化参数', function () { extra.value = aikarFlags(mem.value()).join('\n'); extra.dispatchEvent(new Event('input')); }, 'small'))));
    add(body, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '服务器文件夹'), h('div', { class: 'row' }, h('code', { class: 'grow', style: { wordBreak: 'break-all' } }, inst.dir || ''),
      copyBtn(inst.dir || '', '复制路径'), isLocal() ? btn('打开', function () { openDir(inst, ''); }, 'small') : null)));
    var javas = [];
    api('/api/javas').then(function (j) {
      if (!alive(gen)) return;
      clear(javaSel);
      javas = [].concat((j && j.portable) || [], (j && j.scanned) || []);
      add(javaSel, h('option', { value: '' }, '保持不变'));
      javas.forEach(function (x, k) { add(javaSel, h('option', { value: String(k) }, 'Java ' + (x.major || '?') + ' · ' + (x.path || ''))); });
    }, function () { clear(javaSel); add(javaSel, h('option', { value: '' }, '读不到 Java 列表')); });
    dl.addEventListener('change', function () {
      var m = parseInt(dl.value, 10); dl.value = '';
      if (!m) return;
      api(instPath(name, '/java'), { method: 'PUT', body: { major: m, path: '' } }).then(function (r) {
        if (r && r.taskId) go('#/task/' + enc(r.taskId)); else toast('已切换到 Java ' + m);
      }, function (e) { toastErr('无法下载 Java', e); });
    });
    var savedX = inst.xmxMb || 4096;
    var tr = formTracker(gen, function () { return { xmx: String(mem.value()), extra: splitJvmArgs(extra.value).join(' '), java: javaSel.value }; }, function (ch) {
      var p = Promise.resolve();
      if ('xmx' in ch || 'extra' in ch) {
        var b = { xmxMb: 'xmx' in ch ? mem.value() : 0, xmsMb: 0 };
        if ('extra' in ch) b.extraJvm = splitJvmArgs(extra.value);
        p = p.then(function () { return api(instPath(name, '/settings'), { method: 'PUT', body: b }); });
      }
      if ('java' in ch && javaSel.value !== '') {
        var j = javas[+javaSel.value];
        p = p.then(function () { return api(instPath(name, '/java'), { method: 'PUT', body: { major: j.major, path: j.path } }); });
      }
      return p.then(function () { savedX = mem.value(); toast('已保存' + (inst.status !== 'stopped' ? '，重启后生效' : '')); ctx.refreshHead(); return true; }, function (e) { toastErr('无法保存设置', e); return false; });
    }, function () { mem.set(savedX); extra.value = (inst.extraJvm || []).join('\n'); javaSel.value = ''; });
    mem.addEventListener('change', tr.update); mem.addEventListener('input', tr.update); extra.addEventListener('input', tr.update); javaSel.addEventListener('change', tr.update);
  }

  /* ---------- tunnels and toolbox ---------- */

  function pageTunnels(main, r, gen) {
    var page = h('div', { class: 'page' }, h('div', { class: 'page-head' }, h('div', null, h('h1', null, '内网穿透'), h('div', { class: 'eyebrow' }, '让外网的朋友也能连上你的服务器'))));
    var listEl = h('div', null, h('div', { class: 'muted' }, '正在读取隧道…'));
    add(page, listEl);
    main.appendChild(page);
    api('/api/tunnels').then(function (ts) {
      if (!alive(gen)) return;
      clear(listEl);
      ts = Array.isArray(ts) ? ts : (ts && ts.tunnels) || [];
      if (!ts.length) { add(listEl, h('div', { class: 'empty' }, '还没有隧道')); return; }
      add(listEl, h('div', { class: 'cards' }, ts.map(function (t) {
        return h('div', { class: 'card' }, h('b', null, t.name || t.id), h('div', { class: 'muted small' }, [t.provider, t.boundInstance, t.publicAddr].filter(Boolean).join(' · ')));
      })));
    }, tabLoadErr(listEl, gen, '无法读取隧道列表'));
  }
  function pageToolbox(main, r, gen) {
    try { root.QVToolbox.render(r.arg, main, gen); } catch (e) { add(main, errBox('工具箱出错了', e)); }
  }

  /* ---------- settings ---------- */

  var SECTIONS = [['appearance', '外观'], ['download', '下载与网络'], ['storage', '存储位置'], ['java', 'Java 运行时'], ['lan', '手机远程管理'],
    ['notify', '通知与集成'], ['ai', 'AI（可选）'], ['startup', '启动与托盘'], ['about', '更新与关于']];
  var SECTION_FEATURE = { ai: 'ai' };
  function sectionsOn() { return SECTIONS.filter(function (s) { return !SECTION_FEATURE[s[0]] || feature(SECTION_FEATURE[s[0]]); }); }
  var settingsNav = null;
  function pageSettings(main, r, gen) {
    var sec = r.arg.split('/')[0] || 'appearance';
    if (!sectionsOn().some(function (s) { return s[0] === sec; })) sec = 'appearance';
    // The left navigation stays; only the section body is redrawn.
    var page = $('.page.settings-page', main);
    if (!page) {
      page = h('div', { class: 'page settings-page' }, h('div', { class: 'page-head' }, h('h1', null, '设置')));
      settingsNav = h('nav', { class: 'set-nav', 'aria-label': '设置分区' }, sectionsOn().map(function (s) { return h('a', { href: '#/settings/' + s[0], dataset: { sec: s[0] } }, s[1]); }));
      add(page, h('div', { class: 'settings' }, settingsNav, h('div', { class: 'set-body' })));
      main.appendChild(page);
    }
    settingsNav.querySelectorAll('a').forEach(function (a) { a.classList.toggle('active', a.dataset.sec === sec); });
    // On a narrow screen the sections are a strip that scrolls sideways; bring the active one in.
    var nav = settingsNav;
    function showActive() {
      var act = $('a.active', nav);
      if (!act || nav.scrollWidth <= nav.clientWidth) return;
      var nr = nav.getBoundingClientRect(), ar = act.getBoundingClientRect();
      nav.scrollLeft += (ar.left - nr.left) - (nr.width - ar.width) / 2;
    }
    showActive();
    // the labels' widths change once the page's fonts have loaded
    if (doc.fonts && doc.fonts.ready) doc.fonts.ready.then(showActive);
    var bodyEl = $('.set-body', page);
    clear(bodyEl);
    var fn = { appearance: secAppearance, download: secDownload, storage: secStorage, java: secJava, lan: secLan, notify: secNotify, ai: secAI, startup: secStartup, about: secAbout }[sec];
    refreshApp().then(function (app) { if (alive(gen)) fn(bodyEl, app, gen); }, tabLoadErr(bodyEl, gen, '无法读取设置'));
  }
  function cfg() { return (S.app && S.app.config) || {}; }
  function putConfig(body) { return api('/api/config', { method: 'PUT', body: body }).then(function (c) { if (S.app && c) S.app.config = c; return c; }); }
  // A switch saved at once and switched back on failure.
  function liveSwitch(checked, key, what, id) {
    var sw = h('input', { type: 'checkbox', class: 'switch', checked: checked, id: id || null });
    sw.addEventListener('change', function () {
      var v = sw.checked, b = {}; b[key] = v;
      putConfig(b).then(function () { toast('已保存'); }, function (e) { sw.checked = !v; toastErr('无法保存' + what, e); });
    });
    return sw;
  }
  function secTitle(el, t, sub) { add(el, h('h2', { style: { marginTop: 0 } }, t)); if (sub) add(el, h('p', { class: 'muted' }, sub)); }

  function secAppearance(el) {
    secTitle(el, '外观');
    var modes = h('div', { class: 'row' }, ['auto', 'light', 'dark'].map(function (m) {
      return btn(MODE_NAMES[m], function () { applyAppearance(m); redraw(); }, html.dataset.themePref === m ? 'primary' : '');
    }));
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '模式'), modes));
    var grid = h('div', { class: 'scheme-grid' });
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '配色'), grid));
    var accents = h('div', { class: 'row' });
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '强调色'), accents));
    function redraw() {
      clear(el); secAppearance(el);
    }
    SCHEMES.forEach(function (s) {
      var sel = html.dataset.scheme === s[0];
      var prev = h('div', { class: 'scheme-prev' });
      // Preview colours read from the scheme itself through a hidden probe.
      var probe = h('div', { 'data-scheme': s[0], 'data-theme': html.dataset.theme, 'data-accent': 'auto', style: { display: 'none' } });
      doc.body.appendChild(probe);
      var cs = getComputedStyle(probe);
      ['--bg', '--panel', '--fg', '--scheme-accent'].forEach(function (v) { add(prev, h('i', { style: { background: cs.getPropertyValue(v) } })); });
      probe.remove();
      add(grid, h('button', { type: 'button', class: 'scheme-opt' + (sel ? ' sel' : ''), 'aria-pressed': String(sel), onclick: function () { applyAppearance(null, s[0]); redraw(); } }, prev, s[1]));
    });
    add(accents, btn('跟随配色', function () { applyAppearance(null, null, 'auto'); redraw(); }, html.dataset.accent === 'auto' ? 'primary small' : 'small'));
    ACCENTS.forEach(function (a) {
      var probe = h('div', { 'data-theme': html.dataset.theme, 'data-accent': a, style: { display: 'none' } });
      doc.body.appendChild(probe);
      var c = getComputedStyle(probe).getPropertyValue('--accent');
      probe.remove();
      add(accents, h('button', { type: 'button', class: 'accent-dot' + (html.dataset.accent === a ? ' sel' : ''), title: a, 'aria-label': a, style: { background: c }, onclick: function () { applyAppearance(null, null, a); redraw(); } }));
    });
  }

  function secDownload(el, app, gen) {
    secTitle(el, '下载与网络');
    var c = cfg();
    var src = h('select', null, SOURCES.map(function (s) { return h('option', { value: s[0], selected: (c.source || 'auto') === s[0] }, s[1]); }));
    src.addEventListener('change', function () { putConfig({ source: src.value }).then(function () { toast('已保存下载源'); }, function (e) { toastErr('无法保存下载源', e); }); });
    add(el, h('div', { class: 'panel' }, field('下载源', src)));
    var key = h('input', { type: 'password', placeholder: app.cfKeySet ? '已保存（留空表示不改）' : '粘贴 CurseForge API Key', style: { flex: '1' }, autocomplete: 'off' });
    var save = btn('保存', function () {
      putConfig({ cfApiKey: key.value.trim() }).then(function () { key.value = ''; save.disabled = true; toast('已保存 CurseForge API Key'); }, function (e) { toastErr('无法保存 CurseForge API Key', e); });
    }, 'primary', { disabled: true });
    key.addEventListener('input', function () { save.disabled = !key.value.trim(); });
    key.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && !save.disabled) save.click(); });
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, 'CurseForge API Key'),
      app.cfKeyBroken ? h('div', { class: 'line-warn' }, '保存的 Key 读不出来了，请重新填一次。') : h('div', { class: 'field-note' }, app.cfKeySet ? '已保存一个 Key。' : '导入 CurseForge 整合包时需要。'),
      h('div', { class: 'row', style: { marginTop: '8px' } }, key, save,
        app.cfKeySet ? btn('清除', function () { putConfig({ cfApiKey: '' }).then(function () { toast('已清除'); go('#/settings/download'); }, function (e) { toastErr('无法清除 Key', e); }); }, 'danger-text') : null)));
  }

  function secStorage(el, app, gen) {
    secTitle(el, '存储位置');
    var c = cfg();
    function folderRow(label, key, cur, prevVal) {
      var acts = h('div', { class: 'row' },
        isLocal() ? btn('打开', function () { openPath(cur); }, 'small') : null,
        isLocal() ? btn('更改…', function () {
          api('/api/pickdir', { method: 'POST' }).then(function (d) {
            if (!d || !d.path) return;
            var b = {}; b[key] = d.path;
            putConfig(b).then(function () {
              toast('已改为 ' + d.path, { actions: [{ label: '撤销', run: function () { var u = {}; u[key] = prevVal || ''; return putConfig(u).then(function () { toast('已撤销'); go('#/settings/storage'); return true; }); } }] });
              go('#/settings/storage');
            }, function (e) { toastErr('无法更改' + label, e); });
          }, function (e) { toastErr('无法打开文件夹选择框', e); });
        }, 'small') : null);
      return h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, label), h('div', { class: 'row' }, h('code', { class: 'grow', style: { wordBreak: 'break-all' } }, cur || ''), acts));
    }
    add(el, folderRow('服务器文件夹', 'serversDir', app.serversRoot, c.serversDir));
    add(el, folderRow('备份文件夹', 'backupsDir', app.backupsRoot, c.backupsDir));
    if (app.serversRoot && app.serversRoot === app.backupsRoot) add(el, h('div', { class: 'pnotice err' }, '服务器和备份放在同一个文件夹里，硬盘坏了会一起丢。建议把备份放到另一块硬盘。'));
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '数据文件夹'), h('div', { class: 'row' }, h('code', { class: 'grow' }, app.base || ''), isLocal() ? btn('打开', function () { openPath(app.base); }, 'small') : null)));
    var keep = h('input', { type: 'number', min: 0, max: 1000, value: c.backupKeep || 10, style: { width: '100px' } });
    var saveK = btn('保存', function () {
      putConfig({ backupKeep: parseInt(keep.value, 10) || 0 }).then(function (cc) {
        if (cc && cc.backupKeep != null) keep.value = cc.backupKeep;
        saveK.disabled = true; keepSaved = keep.value; toast('已保存，每台服务器保留 ' + keep.value + ' 份');
      }, function (e) { toastErr('无法保存备份份数', e); });
    }, 'primary small', { disabled: true });
    var keepSaved = keep.value;
    keep.addEventListener('input', function () { saveK.disabled = keep.value === keepSaved; });
    keep.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && !saveK.disabled) saveK.click(); });
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '每台服务器保留的备份份数'), h('div', { class: 'row' }, keep, saveK)));
  }

  function secJava(el, app, gen) {
    secTitle(el, 'Java 运行时');
    var box = h('div', null, h('div', { class: 'muted' }, '正在读取…'));
    var path = h('input', { type: 'text', placeholder: windowsHost(app) ? 'java.exe 的完整路径' : 'java 程序的完整路径（如 /usr/lib/jvm/java-21-openjdk-amd64/bin/java）', style: { flex: '1' } });
    add(el, [box, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '手动添加'), h('div', { class: 'row' }, path, btn('添加', function () {
      if (!path.value.trim()) { path.focus(); return; }
      api('/api/javas/add', { method: 'POST', body: { path: path.value.trim() } }).then(function () { path.value = ''; toast('已添加'); load2(); }, function (e) { toastErr('添加失败', e); });
    }, 'primary')))]);
    function table(title, list) {
      return h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, title + '（' + list.length + '）'), list.length ? h('table', { class: 'table' }, h('tbody', null, list.map(function (j) {
        return h('tr', null, h('td', null, 'Java ' + (j.major || '?')), h('td', { class: 'small' }, j.version || ''), h('td', { class: 'mono small', style: { wordBreak: 'break-all' } }, j.path || ''));
      }))) : h('div', { class: 'muted' }, '没有'));
    }
    function load2() {
      api('/api/javas').then(function (j) {
        if (!alive(gen)) return;
        clear(box);
        add(box, [table('便携版（Quarvane 下载的）', (j && j.portable) || []), table('电脑上找到的', (j && j.scanned) || []),
          btn('重新扫描', function () { api('/api/javas/scan', { method: 'POST' }).then(function () { toast('扫描完成'); load2(); }, function (e) { toastErr('无法扫描 Java', e); }); })]);
      }, tabLoadErr(box, gen, '无法读取 Java 列表'));
    }
    load2();
  }

  function secLan(el, app, gen) {
    secTitle(el, '手机远程管理', '打开后，同一个局域网里的手机和电脑可以用访问密码登录管理服务器。');
    var c = cfg();
    var sw = h('input', { type: 'checkbox', class: 'switch', checked: !!c.listenLan });
    var pw = h('input', { type: 'password', placeholder: app.lanSet ? '已设置（输入新密码可修改）' : '设置访问密码', autocomplete: 'new-password' });
    var wantOn = false; // the switch was turned on before a password existed
    var savePw = btn('保存密码', function () {
      var b = { lanPassword: pw.value };
      if (wantOn && !c.listenLan) b.listenLan = true;
      putConfig(b).then(function () {
        pw.value = ''; savePw.disabled = true; app.lanSet = true; showPwState();
        if (b.listenLan) { c.listenLan = true; sw.checked = true; wantOn = false; }
        toast(b.listenLan ? '已保存密码并打开，下次启动 Quarvane 后生效' : '已保存访问密码');
      }, function (e) { toastErr('无法保存访问密码', e); });
    }, 'primary', { disabled: true });
    pw.addEventListener('input', function () { savePw.disabled = !pw.value; });
    pw.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && pw.value) savePw.click(); });
    sw.addEventListener('change', function () {
      var on = sw.checked;
      if (on && !app.lanSet && !pw.value) { sw.checked = false; wantOn = true; toast('请先设置访问密码', { err: true }); pw.focus(); return; }
      var b = { listenLan: on };
      if (on && pw.value) b.lanPassword = pw.value;
      putConfig(b).then(function () {
        if (b.lanPassword) { pw.value = ''; app.lanSet = true; savePw.disabled = true; showPwState(); }
        c.listenLan = on; toast(on ? '已打开，下次启动 Quarvane 后生效' : '已关闭，下次启动 Quarvane 后生效');
      }, function (e) { sw.checked = !on; toastErr('无法切换手机远程管理', e); });
    });
    var pwState = h('div', { class: 'field-note' });
    function showPwState() {
      pw.placeholder = app.lanSet ? '已设置（输入新密码可修改）' : '设置访问密码';
      pwState.textContent = app.lanSet ? '已设置访问密码。' : '还没有设置访问密码。';
    }
    showPwState();
    add(el, h('div', { class: 'panel' }, h('label', { class: 'check' }, sw, h('b', null, '允许局域网访问')), h('div', { class: 'row', style: { marginTop: '12px' } }, pw, savePw), pwState));
    var port = app.port || parseInt(location.port, 10) || 27333;
    if (app.lanActive) {
      var ips = orderIPs(app.ips);
      var qrEl = h('div', { class: 'qr' }), addrEl = h('code');
      var chooser = ips.length > 1 ? h('select', { 'aria-label': '选择局域网地址' }, ips.map(function (ip) { return h('option', { value: ip, selected: ip === lanIP() }, ip); })) : null;
      function drawQR() {
        var url = 'http://' + lanIP() + ':' + port + '/';
        addrEl.textContent = url;
        qrEl.innerHTML = root.QR ? root.QR.svg(url) : '';
      }
      if (chooser) chooser.addEventListener('change', function () { store('qv_lan_ip', chooser.value); drawQR(); });
      add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '用手机扫码打开'), qrEl, h('div', { class: 'row' }, addrEl, copyBtn(function () { return addrEl.textContent; })), chooser));
      drawQR();
    } else if (c.listenLan) add(el, h('div', { class: 'pnotice' }, '已打开，下次启动 Quarvane 后生效。'));
    var fwBox = h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '防火墙'));
    function fwLine(cmd) { return h('div', { class: 'row', style: { marginBottom: '6px' } }, h('code', { class: 'grow', style: { wordBreak: 'break-all' } }, cmd), copyBtn(cmd)); }
    if (windowsHost(app)) {
      add(fwBox, [h('p', { class: 'small muted' }, '手机连不上时，用管理员身份在命令提示符里运行：'),
        fwLine('netsh advfirewall firewall add rule name="Quarvane" dir=in action=allow protocol=TCP localport=' + port)]);
    } else {
      add(fwBox, [h('p', { class: 'small muted' }, '手机连不上时，在终端里运行你的防火墙对应的那条（ufw 或 firewalld，需要管理员密码）：'),
        fwLine('sudo ufw allow ' + port + '/tcp'),
        fwLine('sudo firewall-cmd --permanent --add-port=' + port + '/tcp && sudo firewall-cmd --reload')]);
    }
    add(fwBox, h('p', { class: 'small muted' }, '朋友进游戏用的地址在「服务器」页面的每台服务器上。'));
    add(el, fwBox);
  }

  function secNotify(el, app, gen) {
    secTitle(el, '通知与集成');
    var c = cfg();
    var url = h('input', { type: 'text', value: c.webhookUrl || '', placeholder: 'https://…（留空关闭）', style: { flex: '1' } });
    if (!isLocal()) url.addEventListener('focus', function () { url.select(); });
    var saved = url.value;
    var save = btn('保存', function () {
      putConfig({ webhookUrl: url.value.trim() }).then(function (cc) { saved = url.value; save.disabled = true; toast(url.value.trim() ? '已保存 Webhook 地址' : '已关闭 Webhook'); }, function (e) { toastErr('无法保存 Webhook 地址', e); });
    }, 'primary', { disabled: true });
    url.addEventListener('input', function () { save.disabled = url.value === saved; });
    url.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' && !save.disabled) save.click(); });
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, 'Webhook'), h('p', { class: 'small muted' }, '服务器启动、停止、崩溃、玩家进出、备份完成时，会向这个地址发送通知。'), h('div', { class: 'row' }, url, save)));
  }

  function secAI(el, app, gen) {
    secTitle(el, 'AI（可选）');
    add(el, h('div', { class: 'panel' }, h('p', { style: { marginTop: 0 } }, '三个 AI 功能共用一个服务商和 Key，每日额度分开计算：'),
      h('ul', null, h('li', null, h('b', null, 'AI 助手'), '：在 Quarvane 里用聊天帮你管服务器，危险操作要你确认。'),
        h('li', null, h('b', null, '游戏内 AI'), '：玩家在游戏聊天里提问，AI 回答。'), h('li', null, h('b', null, 'AI 伙伴'), '：在游戏里帮玩家干活的 AI 角色。'))));
    var box = h('div', null, h('div', { class: 'muted' }, '正在读取 AI 设置…'));
    add(el, box);
    var modelCache = {};
    function loadAI() {
      api('/api/ai/settings').then(function (v) { if (alive(gen)) { clear(box); draw(v || {}); } }, tabLoadErr(box, gen, '无法读取 AI 设置'));
    }
    function draw(v) {
      var ro = v.local === false;
      var pv = v.provider || {};
      var presets = v.presets || [];
      function presetOf(id) { return presets.filter(function (p) { return p.id === id; })[0] || null; }
      var preset = h('select', { disabled: ro }, h('option', { value: '', selected: !pv.preset }, '请选择服务商'), presets.map(function (p) { return h('option', { value: p.id, selected: p.id === pv.preset }, p.name || p.id); }));
      var protocol = h('select', { disabled: ro }, ['openai', 'anthropic'].map(function (x) { return h('option', { value: x, selected: (pv.protocol || 'openai') === x }, x === 'openai' ? 'OpenAI 兼容' : 'Anthropic 兼容'); }));
      var auth = h('select', { disabled: ro }, [['', '默认'], ['bearer', 'bearer'], ['api-key', 'api-key'], ['both', '两者都带']].map(function (x) { return h('option', { value: x[0], selected: (pv.auth || '') === x[0] }, x[1]); }));
      var echo = h('select', { disabled: ro }, [['auto', '自动'], ['on', '开'], ['off', '关']].map(function (x) { return h('option', { value: x[0], selected: (pv.echo || 'auto') === x[0] }, x[1]); }));
      var baseUrl = h('input', { type: 'text', value: pv.baseUrl || '', disabled: ro, style: { width: '100%' } });
      var key = h('input', { type: 'password', value: '', disabled: ro, placeholder: v.keySet ? '已保存 Key（留空表示不改）' : '填入 API Key', autocomplete: 'off', style: { width: '100%' } });
      var keyWarn = h('div', { class: 'field-warn' });
      var model = h('input', { type: 'text', value: pv.model || '', disabled: ro, list: 'ai-models', style: { flex: '1' } });
      var modelList = h('datalist', { id: 'ai-models' });
      var effort = h('select', { disabled: ro }, [['', '模型默认'], ['low', 'low'], ['medium', 'medium'], ['high', 'high'], ['xhigh', 'xhigh'], ['max', 'max']].map(function (x) { return h('option', { value: x[0], selected: (pv.effort || '') === x[0] }, x[1]); }));
      var note = h('div', { class: 'field-note' });
      var customRows = h('div', { class: 'grid2' }, field('协议', protocol), field('鉴权方式', auth), field('回传思考内容', echo));
      var effortRow = field('思考强度', effort);
      function proto() { var p = presetOf(preset.value); return preset.value === 'custom' || !p ? protocol.value : (altOf(p, baseUrl.value) || {}).protocol || p.protocol; }
      function altOf(p, url) { return (p.altUrls || []).filter(function (a) { return a.url === url; })[0]; }
      function sync() {
        var p = presetOf(preset.value);
        customRows.hidden = preset.value !== 'custom';
        effortRow.hidden = proto() !== 'anthropic';
        note.textContent = p ? (p.note || '') : '';
        hintCheck();
      }
      function hintCheck() {
        keyWarn.textContent = '';
        var k = key.value.trim(); if (!k) return;
        var best = null, bestLen = 0, host = '';
        try { host = new URL(baseUrl.value).host; } catch (e) { host = ''; }
        presets.forEach(function (p) {
          (p.keyHints || []).forEach(function (kh) {
            (kh.prefixes || []).forEach(function (pre) {
              if (k.indexOf(pre) === 0 && pre.length > bestLen) { best = kh; bestLen = pre.length; }
            });
          });
        });
        if (!best) return;
        var hosts = (best.urls || []).map(function (u) { try { return new URL(u).host; } catch (e) { return ''; } });
        if (host && hosts.indexOf(host) < 0) keyWarn.textContent = best.note || '';
      }
      preset.addEventListener('change', function () {
        var p = presetOf(preset.value);
        if (p) { baseUrl.value = p.baseUrl || ''; if (p.model) model.value = p.model; protocol.value = p.protocol || 'openai'; }
        sync();
      });
      [protocol, baseUrl].forEach(function (x) { x.addEventListener('change', sync); });
      key.addEventListener('input', hintCheck); baseUrl.addEventListener('input', hintCheck);
      function providerFields() {
        var b = { preset: preset.value, baseUrl: baseUrl.value.trim() };
        if (preset.value === 'custom') { b.protocol = protocol.value; b.auth = auth.value; b.echo = echo.value; }
        return b;
      }
      function fetchModels() {
        var b = providerFields(); if (key.value.trim()) b.key = key.value.trim();
        var ck = [b.preset, proto(), b.baseUrl, b.preset === 'custom' ? b.auth : ''].join('|');
        var have = modelCache[ck];
        (have ? Promise.resolve(have) : api('/api/ai/models', { method: 'POST', body: b })).then(function (res) {
          modelCache[ck] = res;
          var ids = (res && (res.models || res)) || [];
          clear(modelList);
          ids.forEach(function (m) { add(modelList, h('option', { value: typeof m === 'string' ? m : m.id })); });
          toast('已读取 ' + ids.length + ' 个模型');
          model.focus();
        }, function (e) { toastErr('无法读取模型列表', e); });
      }
      function siteOf(u) { try { var x = new URL(u); return x.protocol + '//' + x.host; } catch (e) { return u; } }
      function save() {
        var b = providerFields();
        b.model = model.value.trim();
        if (proto() === 'anthropic') b.effort = effort.value;
        b.rev = pv.rev;
        var typed = key.value.trim();
        var moved = v.keySet && !typed && (preset.value !== (pv.preset || '') || siteOf(b.baseUrl) !== siteOf(pv.baseUrl || ''));
        var ask = moved ? confirmDlg({ title: '保存后要重新填 Key', text: '换了服务商或接口地址，已保存的 Key 不会带过去。', ok: '保存并清空 Key', danger: true }) : Promise.resolve({});
        ask.then(function (ok) {
          if (!ok) return;
          if (typed) b.key = typed; else if (moved) b.key = '';
          api('/api/ai/provider', { method: 'PUT', body: b }).then(function () { toast('已保存 AI 设置'); modelCache = {}; loadAI(); }, function (e) {
            if (e && e.status === 409) {
              toast('AI 设置在别处被改过了，这次没有保存', { err: true, raw: errRaw(e), actions: [{ label: '重新读取', run: function () { loadAI(); return true; } }] });
            } else toastErr('无法保存 AI 设置', e);
          });
        });
      }
      add(box, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '服务商'), ro ? h('div', { class: 'pnotice' }, 'AI 设置只能在运行 Quarvane 的电脑上修改。') : null,
        field('预设', preset), note, customRows, field('接口地址', baseUrl), field('API Key', key, h('div', null, h('div', { class: 'field-note' }, v.keyBroken ? '保存的 Key 读不出来了，请重新填。' : v.keySet ? '已保存 Key。' : '还没有保存 Key。'), keyWarn)),
        field('模型', h('div', { class: 'row' }, model, modelList, ro ? null : btn('读取模型列表', fetchModels, 'small'))), effortRow,
        ro ? null : h('div', { class: 'row' }, btn('保存', save, 'primary'), btn('测试连接', function () {
          // The test runs on what is saved, so unsaved edits would test something else.
          var f = providerFields();
          if (f.preset !== (pv.preset || '') || f.baseUrl !== (pv.baseUrl || '') || model.value.trim() !== (pv.model || '') || key.value.trim()) {
            toast('请先保存，再测试连接', { err: true }); return;
          }
          api('/api/ai/test', { method: 'POST' }).then(function (r) { toast(r && r.ok === false ? (r.message || '连接失败') : '连接正常' + (r && r.ms ? '（' + r.ms + ' ms）' : '')); }, function (e) { toastErr('连接测试失败', e); });
        }), pv.preset ? btn('停用 AI', function () {
          confirmDlg({ title: '停用 AI？', text: '三个 AI 功能都会停用；用量记录、额度和自填单价会保留。', ok: '停用 AI', danger: true }).then(function (x) {
            if (x) api('/api/ai/provider', { method: 'PUT', body: { preset: '' } }).then(function () { toast('已停用 AI'); loadAI(); }, function (e) { toastErr('无法停用 AI', e); });
          });
        }, 'danger-text') : null)));
      sync();
      // daily quotas in units of 10,000 tokens
      var q = v.quota || {};
      var feats = [['assistant', 'AI 助手'], ['gamechat', '游戏内 AI'], ['companion', 'AI 伙伴']];
      var qIn = {};
      var qPanel = h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '每日额度（单位：万 token，留空不限）'));
      feats.forEach(function (f) {
        var cur = q[f[0]];
        qIn[f[0]] = h('input', { type: 'number', min: 0, step: 1, value: cur ? String(cur / 10000) : '', disabled: ro, style: { width: '120px' } });
        var td = (v.today && v.today[f[0]]) || {}, mo = (v.month && v.month[f[0]]) || {};
        add(qPanel, h('div', { class: 'task-row' }, h('span', { style: { width: '90px' } }, f[1]), qIn[f[0]], h('span', { class: 'muted small grow' }, usage('今天', td), ' · ', usage('本月', mo))));
      });
      function usage(label, u) {
        var tok = u.tokens || 0, parts = [label + ' ' + (tok / 10000).toFixed(1) + ' 万 token'];
        if (u.usd) parts.push('$' + Number(u.usd).toFixed(2)); if (u.cny) parts.push('¥' + Number(u.cny).toFixed(2));
        return parts.join(' ');
      }
      if (!ro) add(qPanel, btn('保存额度', function () {
        var b = {};
        feats.forEach(function (f) { var x = qIn[f[0]].value.trim(); b[f[0]] = x === '' ? 0 : Math.round(parseFloat(x) * 10000); });
        api('/api/ai/quota', { method: 'PUT', body: b }).then(function () { toast('已保存额度'); }, function (e) { toastErr('无法保存额度', e); });
      }, 'primary small'));
      add(box, qPanel);
      var mp = v.modelPrice;
      add(box, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '价格'),
        h('div', { class: 'small' }, mp ? '当前模型：输入 ' + mp.input + ' / 输出 ' + mp.output + ' ' + (mp.currency || 'USD') + ' 每百万 token' : '当前模型没有价格数据'),
        customPrices(v.customPrices || [], ro),
        ro ? null : btn('刷新公开价格', function () { api('/api/ai/prices/refresh', { method: 'POST' }).then(function () { toast('已刷新价格'); loadAI(); }, function (e) { toastErr('无法刷新价格', e); }); }, 'small')));
      function customPrices(list, readOnly) {
        var wrap = h('div', { style: { margin: '10px 0' } }, h('div', { class: 'small' }, '自填单价（每百万 token）'));
        list.forEach(function (p) {
          add(wrap, h('div', { class: 'task-row' }, h('span', { class: 'grow mono small' }, p.model), h('span', { class: 'small' }, (p.currency === 'CNY' ? '¥' : '$') + p.input + ' / ' + (p.currency === 'CNY' ? '¥' : '$') + p.output),
            readOnly ? null : btn('✕', function () {
              api('/api/ai/prices', { method: 'PUT', body: { removePrices: [p.model] } }).then(function () { toast('已删除'); loadAI(); }, function (e) { toastErr('无法删除单价', e); });
            }, 'small ghost', { 'aria-label': '删除 ' + p.model })));
        });
        if (readOnly) return wrap;
        var m = h('input', { type: 'text', placeholder: '模型名', style: { width: '160px' } });
        var cur = h('select', null, h('option', { value: 'USD' }, '美元'), h('option', { value: 'CNY' }, '人民币'));
        var pin = h('input', { type: 'number', min: 0, step: 'any', placeholder: '输入', style: { width: '90px' } });
        var pout = h('input', { type: 'number', min: 0, step: 'any', placeholder: '输出', style: { width: '90px' } });
        add(wrap, h('div', { class: 'row', style: { marginTop: '6px' } }, m, cur, pin, pout, btn('添加', function () {
          if (!m.value.trim() || pin.value === '' || pout.value === '') { toast('请填写模型名和输入、输出单价', { err: true }); return; }
          api('/api/ai/prices', { method: 'PUT', body: { addPrices: [{ model: m.value.trim(), currency: cur.value, input: +pin.value, output: +pout.value }] } })
            .then(function () { toast('已添加'); loadAI(); }, function (e) { toastErr('无法保存单价', e); });
        }, 'small')));
        return wrap;
      }
      [['QVAssist', 'settingsBlock'], ['QVMcp', 'settingsBlock']].forEach(function (x) {
        var o = root[x[0]];
        if (o && typeof o[x[1]] === 'function') { try { add(box, o[x[1]](v, gen)); } catch (e) { /* feature failed alone */ } }
      });
    }
    loadAI();
  }

  function secStartup(el, app) {
    secTitle(el, '启动与托盘');
    var c = cfg();
    if (feature('tray')) add(el, h('div', { class: 'panel' }, h('label', { class: 'check' }, liveSwitch(!!c.minimizeToTray, 'minimizeToTray', '托盘设置', 'set-tray'), '关闭窗口时最小化到托盘')));
    add(el, h('div', { class: 'panel' }, h('label', { class: 'check' }, liveSwitch(!!app.autoStart, 'autoStart', '开机自启'), '开机时自动启动 Quarvane')));
  }

  function secAbout(el, app, gen) {
    secTitle(el, '更新与关于');
    var c = cfg();
    var pre = /-/.test(app.version || '');
    var shownChannel = c.updateChannel || (pre ? 'latest' : 'stable');
    var channel = h('select', null, [['stable', '稳定版'], ['latest', '最新版（含预览）']].map(function (x) { return h('option', { value: x[0], selected: shownChannel === x[0] }, x[1]); }));
    var chanSeq = 0;
    channel.addEventListener('change', function () {
      chanSeq++;
      putConfig({ updateChannel: channel.value }).then(function () { toast('已保存更新渠道'); }, function (e) { toastErr('无法保存更新渠道', e); });
    });
    var repo = h('input', { type: 'text', value: c.updateRepo || '', style: { flex: '1' } });
    var repoSaved = repo.value;
    var saveRepo = btn('保存', function () { putConfig({ updateRepo: repo.value.trim() }).then(function () { repoSaved = repo.value; saveRepo.disabled = true; toast('已保存'); }, function (e) { toastErr('无法保存更新仓库', e); }); }, 'small', { disabled: true });
    repo.addEventListener('input', function () { saveRepo.disabled = repo.value === repoSaved; });
    var result = h('div');
    var check = btn('检查更新', function () {
      var seq = chanSeq;
      if (!c.updateChannel) { chanSeq++; seq = chanSeq; putConfig({ updateChannel: channel.value }).then(null, function () { /* shown value stays */ }); }
      check.disabled = true; clear(result); add(result, h('span', { class: 'muted' }, '正在检查…'));
      api('/api/update/check', { method: 'POST' }).then(function (r) {
        check.disabled = false;
        if (!alive(gen) || seq !== chanSeq) { clear(result); return; }
        clear(result);
        if (r && r.hasUpdate) {
          add(result, h('div', null, h('b', null, '有新版本 ' + (r.latest && r.latest.tag)), r.latest && r.latest.notes ? h('pre', { class: 'tasklog' }, r.latest.notes) : null,
            btn('立即更新并重启', function () {
              api('/api/update/apply', { method: 'POST' }).then(function () {
                doc.body.textContent = ''; doc.body.appendChild(h('div', { class: 'fatal' }, '正在下载更新，Quarvane 会自动重启，请稍候…'));
              }, function (e) { toastErr('无法更新', e); });
            }, 'primary')));
        } else add(result, h('div', null, '已是最新版本' + (r && r.latest ? '（' + r.latest.tag + '）' : '')));
      }, function (e) { check.disabled = false; clear(result); toastErr('检查更新失败', e); });
    }, 'primary');
    add(el, h('div', { class: 'panel' }, h('div', null, '当前版本 ', h('b', null, 'v' + (app.version || ''))), h('div', { class: 'muted small' }, app.os || ''),
      h('div', { class: 'row', style: { marginTop: '12px' } }, field('更新渠道', channel)),
      field('更新仓库', h('div', { class: 'row' }, repo, saveRepo)),
      h('label', { class: 'check', style: { marginBottom: '12px' } }, liveSwitch(!!c.checkUpdateOnStart, 'checkUpdateOnStart', '启动时检查更新'), '启动时检查更新'),
      h('div', { class: 'row' }, check), result));
    var lic = h('div', { class: 'row' });
    [['Geist / Geist Mono', 'fonts/LICENSE-Geist.txt'], ['Noto Sans SC', 'fonts/LICENSE-NotoSansSC.txt']].forEach(function (x) {
      add(lic, btn(x[0] + ' 字体许可', function () {
        fetch(x[1]).then(function (r) { return r.text(); }).then(function (t) { openDialog({ title: x[0] + '（SIL Open Font License 1.1）', wide: true, body: h('pre', { class: 'raw' }, t) }); }, function (e) { toastErr('无法读取许可文本', e); });
      }, 'small'));
    });
    add(el, h('div', { class: 'panel' }, h('h3', { style: { marginTop: 0 } }, '字体许可'), lic));
    add(el, h('div', { class: 'panel' }, btn('停止服务器并退出', quitApp, 'danger')));
  }

  /* ---------- go ---------- */

  root.QV = Object.assign(root.QV, { api: api, toast: toast, toastErr: toastErr, errSummary: errSummary, openDialog: openDialog, confirmDlg: confirmDlg,
    copyText: copyText, h: h, alive: alive, every: every, setDirty: setDirty, go: go, lanIP: lanIP, isLocal: isLocal,
    feature: feature, hasRoute: hasRoute, setAppearance: applyAppearance });
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', boot); else boot();
})(typeof window !== 'undefined' ? window : globalThis);
