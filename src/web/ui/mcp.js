/* Quarvane page: the MCP interface. The "MCP 接口" group of the AI settings (switch, address,
   token, copy menu, clients seen), and on the host, while the interface is on, the stream of
   operations proposed by outside AI tools: a notice for each new one, and the list handed to the
   assistant panel, which draws them as confirmation cards. */
(function (root) {
  'use strict';

  var TOKEN_MARK = '<令牌，复制时自动带上>';
  var status = null;   // the last view read from /api/mcp
  var stream = null;   // the open event stream
  var items = [];      // waiting outside proposals
  var announced = {};  // ids already announced in this page's life
  var firstList = true;
  var drawGen = 0;     // the settings drawing in force

  function QV() { return root.QV || {}; }
  function h() { return QV().h.apply(null, arguments); }
  function toast(t, o) { return QV().toast ? QV().toast(t, o) : null; }
  function toastErr(t, e) { return QV().toastErr ? QV().toastErr(t, e) : null; }
  function token() { return (QV().S && QV().S.token) || ''; }
  function available() { return QV().hasRoute && QV().hasRoute('GET', '/api/mcp'); }

  function panel(fn) {
    var A = root.QVAssist;
    if (A && typeof A[fn] === 'function') { try { A[fn](); } catch (e) { /* the panel failed alone */ } }
  }

  function setItems(list) {
    items = Array.isArray(list) ? list : [];
    var fresh = items.filter(function (p) { return !announced[p.id]; });
    fresh.forEach(function (p) { announced[p.id] = true; });
    if (firstList && fresh.length > 1) {
      notice('外部 AI 有 ' + fresh.length + ' 个操作等你确认：在右上角「AI 助手」里处理');
    } else {
      fresh.forEach(function (p) { notice('外部 AI「' + (p.actor || 'MCP 客户端') + '」请求：' + p.title + '。点这里打开「AI 助手」确认'); });
    }
    firstList = false;
    panel('ext');
  }

  function notice(text) {
    toast(text, { cls: 'qv-mcp-notice', icon: QV().icon ? QV().icon('plug') : null, title: '打开 AI 助手确认', onClick: function () { panel('open'); } });
  }

  function wanted() { return !!(status && status.local && status.enabled); }

  function connect() {
    if (!wanted()) {
      if (stream) { stream.close(); stream = null; }
      if (items.length) setItems([]);
      return;
    }
    if (stream || typeof root.EventSource !== 'function') return;
    var es = new root.EventSource('/api/mcp/events?token=' + encodeURIComponent(token()));
    stream = es;
    es.onmessage = function (ev) {
      var d = null;
      try { d = JSON.parse(ev.data); } catch (e) { return; }
      if (d && d.type === 'pending') setItems(d.items);
    };
    es.onerror = function () {
      if (es.readyState === 2 && stream === es) stream = null; // given up for good: the next refresh reopens
    };
  }

  function refresh() {
    if (!available()) return Promise.resolve(null);
    return QV().api('/api/mcp').then(function (v) { status = v; connect(); return v; }, function () { status = null; connect(); return null; });
  }

  function ago(iso) {
    var t = new Date(iso), now = new Date(), s = (now - t) / 1000;
    function two(n) { return (n < 10 ? '0' : '') + n; }
    if (!(s >= 0) || s < 60) return '刚刚';
    if (s < 3600) return Math.floor(s / 60) + ' 分钟前';
    if (t.toDateString() === now.toDateString()) return two(t.getHours()) + ':' + two(t.getMinutes());
    return two(t.getMonth() + 1) + '-' + two(t.getDate()) + ' ' + two(t.getHours()) + ':' + two(t.getMinutes());
  }

  function clientsGroup(v) {
    var box = h('div', { class: 'qv-mcp-clients' });
    var list = v.clients || [];
    if (!list.length) {
      box.appendChild(h('div', { class: 'muted small' }, h('div', null, '还没有 AI 工具连过'),
        h('div', null, '配置好以后，在那个 AI 工具里问一句「Quarvane 里有哪些服务器」试试')));
      return box;
    }
    list.forEach(function (c) {
      var bits = [c.transport === 'stdio' ? 'stdio' : 'HTTP', '协议 ' + (c.protocol || '')];
      if (c.calls) bits.push('调用了 ' + c.calls + ' 次工具');
      bits.push(ago(c.last));
      box.appendChild(h('div', { class: 'qv-mcp-client' },
        h('div', null, h('strong', null, c.title || c.name), c.version ? h('span', { class: 'badge' }, c.version) : null),
        h('div', { class: 'muted small' }, bits.join(' · '))));
    });
    return box;
  }

  function row(title, line, control) {
    return h('div', { class: 'qv-mcp-row' }, h('div', { class: 'qv-mcp-row-text' }, h('div', { class: 'qv-mcp-row-title' }, title),
      line ? h('div', { class: 'muted small' }, line) : null), control || null);
  }

  function copyMenu(anchor) {
    QV().api('/api/mcp/config').then(function (cfg) {
      var old = document.querySelector('.qv-mcp-menu');
      if (old) old.remove();
      var menu = h('div', { class: 'qv-mcp-menu', role: 'menu' }, h('div', { class: 'qv-mcp-menu-head' }, '复制给哪个 AI 工具'));
      (cfg.snippets || []).forEach(function (s) {
        var tag = s.transport === 'stdio' ? '（stdio）' : '（HTTP）';
        var label = s.name.toLowerCase().endsWith(tag.toLowerCase()) ? s.name : s.name + tag;
        var item = h('button', { class: 'qv-mcp-menu-item', role: 'menuitem', type: 'button' }, QV().icon ? QV().icon(s.transport === 'stdio' ? 'keyboard' : 'globe') : null, ' ' + label);
        item.addEventListener('click', function () { menu.remove(); snippetDialog(s, cfg.token); });
        menu.appendChild(item);
      });
      function away(ev) { if (!menu.contains(ev.target)) { menu.remove(); document.removeEventListener('mousedown', away); } }
      document.addEventListener('mousedown', away);
      document.addEventListener('keydown', function esc(ev) { if (ev.key === 'Escape') { menu.remove(); document.removeEventListener('keydown', esc); } });
      anchor.parentNode.appendChild(menu);
    }, function (e) { toastErr('无法读取 MCP 配置', e); });
  }

  function snippetDialog(s, tok) {
    var preview = tok ? s.text.split(tok).join(TOKEN_MARK) : s.text;
    QV().openDialog({
      title: s.name + ' 的配置', wide: true,
      body: h('div', null, h('p', null, s.where), h('pre', { class: 'qv-mcp-pre' }, preview)),
      buttons: [{ label: '关闭', value: null },
        { label: '复制这段配置', cls: 'primary', value: 'copy', id: 'ok', aria: '复制这段配置（' + s.name + '）' }]
    }).then(function (v) {
      if (v) QV().copyText(s.text, '已复制 ' + s.name + ' 的配置');
    });
  }

  // The settings group; a drawing superseded by a newer one (or whose slot left the page) stops.
  function settings(slot, gen) {
    var mine = ++drawGen;
    function live() { return mine === drawGen && slot.isConnected !== false && (!QV().alive || gen === undefined || QV().alive(gen)); }
    while (slot.firstChild) slot.removeChild(slot.firstChild);
    slot.classList.add('qv-mcp-slot');
    if (!available()) return slot;
    slot.appendChild(h('div', { class: 'muted small' }, '加载中…'));
    QV().api('/api/mcp').then(function (v) {
      if (!live()) return;
      status = v;
      connect();
      paint(v);
    }, function () {
      if (!live()) return;
      while (slot.firstChild) slot.removeChild(slot.firstChild);
      slot.appendChild(h('div', { class: 'panel err' }, '无法读取 MCP 接口的设置'));
    });

    var clientsBox = null, lastClients = '', timer = null;
    function tick() {
      if (!live()) { clearInterval(timer); return; }
      QV().api('/api/mcp').then(function (v) {
        if (!live()) return;
        status = v;
        if (!v.enabled) { clearInterval(timer); return; }
        var key = JSON.stringify(v.clients || []);
        if (clientsBox && key !== lastClients) {
          lastClients = key;
          var fresh = clientsGroup(v);
          clientsBox.replaceWith(fresh);
          clientsBox = fresh;
        }
      }, function () { /* retried at the next tick */ });
    }

    function paint(v) {
      while (slot.firstChild) slot.removeChild(slot.firstChild);
      var ro = !v.local;
      var group = h('div', { class: 'panel qv-mcp' }, h('h3', { style: { marginTop: 0 } }, 'MCP 接口'),
        h('p', { class: 'muted small' }, '让这台电脑上的其他 AI 工具（Claude Desktop、Cherry Studio、Cursor、VS Code）通过 MCP 使用 Quarvane：查服务器、日志和配置可以直接查；要改动时，Quarvane 里会出现确认卡片，点了才执行。默认关闭，只接受本机连接。'));
      if (ro) {
        group.appendChild(h('div', { class: 'panel warn' }, h('strong', null, 'MCP 接口的设置仅支持在本机修改'),
          h('div', { class: 'small' }, '这里只能查看。令牌和配置只给运行 Quarvane 的那台电脑。外部 AI 提出的操作，也只能在那台电脑上点确认。')));
      }
      var sw = h('input', { type: 'checkbox', class: 'switch', checked: !!v.enabled, disabled: ro, 'aria-label': '开启 MCP 接口' });
      sw.addEventListener('change', function () {
        var on = sw.checked;
        sw.disabled = true;
        QV().api('/api/mcp', { method: 'PUT', body: { enabled: on } }).then(function (nv) {
          toast(on ? 'MCP 接口已打开' : 'MCP 接口已关闭：外部 AI 连不上了，没处理的请求已作废');
          status = nv;
          connect();
          if (live()) paint(nv);
        }, function (e) {
          sw.checked = !on;
          sw.disabled = false;
          toastErr(on ? '无法打开 MCP 接口' : '无法关闭 MCP 接口', e);
        });
      });
      group.appendChild(row('开启 MCP 接口', v.enabled ? '已开启。外部 AI 能用 ' + v.tools + ' 个工具。写操作和危险操作要你在这里点了才执行。'
        : '关掉的时候，外部 AI 连不上 Quarvane。打开的时候，会生成一个访问令牌。', sw));
      if (v.enabled) {
        var copyBtn = h('button', { type: 'button', class: 'small', disabled: ro }, '复制');
        copyBtn.addEventListener('click', function () { QV().copyText(v.url, '已复制接口地址', copyBtn); });
        var addrLine = v.portChanged
          ? h('div', { class: 'warn small' }, '想用的端口被占用，这次用的是 ' + v.port + '：HTTP 方式的配置要跟着改，或者改用 stdio 方式')
          : 'HTTP 方式连这个地址。stdio 方式（quarvane -mcp）不受这个端口影响。';
        group.appendChild(row('接口地址', null, null));
        group.lastChild.querySelector('.qv-mcp-row-text').appendChild(h('code', { class: 'qv-mcp-url' }, v.url));
        group.lastChild.querySelector('.qv-mcp-row-text').appendChild(typeof addrLine === 'string' ? h('div', { class: 'muted small' }, addrLine) : addrLine);
        group.lastChild.appendChild(copyBtn);
        var reset = h('button', { type: 'button', class: 'small', disabled: ro }, '重置令牌');
        reset.addEventListener('click', function () {
          QV().confirmDlg({ title: '重置 MCP 访问令牌？', danger: true, ok: '重置',
            text: '旧令牌马上失效。用 HTTP 方式连接的 AI 工具要换上新令牌才能连上，包括 Cherry Studio、Cursor、VS Code。stdio 方式（Claude Desktop）不用改。' }).then(function (x) {
            if (!x) return;
            QV().api('/api/mcp/token', { method: 'POST' }).then(function (nv) {
              toast('已重置令牌：记得更新 HTTP 方式的配置');
              status = nv;
              if (live()) paint(nv);
            }, function (e) { toastErr('无法重置令牌', e); });
          });
        });
        group.appendChild(row('访问令牌', v.tokenBroken ? null : '已经生成，加密保存在这台电脑上。复制配置的时候才带上。泄露了就重置。用 HTTP 方式的客户端要换新令牌。stdio 方式不用改。', reset));
        if (v.tokenBroken) group.lastChild.querySelector('.qv-mcp-row-text').appendChild(h('div', { class: 'warn small' }, '令牌解不开，可能换了电脑或系统用户：请重置'));
        var menuBtn = h('button', { type: 'button', class: 'small', disabled: ro, 'aria-haspopup': 'menu' }, '复制配置…');
        menuBtn.addEventListener('click', function () { copyMenu(menuBtn); });
        group.appendChild(row('复制配置', '选你用的 AI 工具，复制后按说明粘贴进它的 MCP 配置', h('div', { class: 'qv-mcp-menu-anchor' }, menuBtn)));
        group.appendChild(h('h4', null, '连过的 AI 工具（本次启动以来）'));
        clientsBox = clientsGroup(v);
        lastClients = JSON.stringify(v.clients || []);
        group.appendChild(clientsBox);
        clearInterval(timer);
        timer = setInterval(tick, 3000);
      }
      group.appendChild(h('p', { class: 'muted small' }, '发给外部 AI 的内容会先做替换：路径里的用户名和程序所在的文件夹、局域网 IP、计算机名、Key 会换掉。玩家名保留。删除服务器、修改设置不会交给外部 AI。访问令牌只给这台电脑上的程序用，不要发给别人。'));
      slot.appendChild(group);
    }
    return slot;
  }

  root.QVMcp = {
    init: function () { refresh(); },
    refresh: refresh,
    settings: settings,
    pending: function () { return items.slice(); },
    drop: function (id) {
      items = items.filter(function (p) { return p.id !== id; });
      panel('ext');
    }
  };
})(typeof window !== 'undefined' ? window : globalThis);
