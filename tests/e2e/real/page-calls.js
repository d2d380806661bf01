// Reads the page's scripts and lists every API call they can make: method and path, with "{}"
// for a part only known at run time. Calls go through api(path, {method}), QV.api(…), fetch,
// new EventSource, navigator.sendBeacon, XMLHttpRequest's open(method, path) and the page's
// uploadProgress(path, form, …).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const acorn = require('acorn');

const UI = path.resolve(__dirname, '../../../src/web/ui');
const ANY = '{}';

function walk(node, visit) {
  if (!node || typeof node.type !== 'string') return;
  visit(node);
  for (const key of Object.keys(node)) {
    const v = node[key];
    if (Array.isArray(v)) v.forEach((x) => walk(x, visit));
    else if (v && typeof v.type === 'string') walk(v, visit);
  }
}

function calleeName(c) {
  if (c.type === 'Identifier') return c.name;
  if (c.type === 'MemberExpression' && !c.computed && c.property.type === 'Identifier') return c.property.name;
  return '';
}

// The texts an expression can take, unknown parts as "{}".
function texts(n) {
  if (!n) return [''];
  switch (n.type) {
    case 'Literal': return [typeof n.value === 'string' ? n.value : String(n.value)];
    case 'TemplateLiteral': return [n.quasis.map((q) => q.value.cooked).join(ANY)];
    case 'BinaryExpression':
      if (n.operator !== '+') return [ANY];
      return texts(n.left).flatMap((a) => texts(n.right).map((b) => a + b));
    case 'ConditionalExpression': return [...texts(n.consequent), ...texts(n.alternate)];
    case 'CallExpression': {
      const name = calleeName(n.callee);
      // The page's helper for a server's routes.
      if (name === 'instPath') return texts(n.arguments[1]).map((rest) => '/api/instances/' + ANY + rest);
      return [ANY];
    }
    default: return [ANY];
  }
}

// The method of an options object: its literal "method" (default GET); null when not literal.
function methods(opts) {
  if (!opts) return ['GET'];
  if (opts.type !== 'ObjectExpression') return null;
  const p = opts.properties.find((x) => x.type === 'Property' && !x.computed && (x.key.name === 'method' || x.key.value === 'method'));
  if (!p) return ['GET'];
  const m = texts(p.value);
  return m.every((x) => /^[A-Z]+$/.test(x)) ? m : null;
}

// {file, line, method, path, raw} for each call; unresolved api(…) calls get method or path null.
function callsIn(file, src) {
  const out = [];
  const ast = acorn.parse(src, { ecmaVersion: 'latest', sourceType: 'script', locations: true, allowHashBang: true });
  walk(ast, (n) => {
    if (n.type !== 'CallExpression' && n.type !== 'NewExpression') return;
    const name = calleeName(n.callee);
    const line = n.loc.start.line;
    let pathNode = null, ms = null, strict = false;
    if (n.type === 'NewExpression' && name === 'EventSource') { pathNode = n.arguments[0]; ms = ['GET']; }
    else if (n.type === 'CallExpression' && name === 'api') { pathNode = n.arguments[0]; ms = methods(n.arguments[1]); strict = true; }
    else if (n.type === 'CallExpression' && name === 'fetch') { pathNode = n.arguments[0]; ms = methods(n.arguments[1]); }
    else if (n.type === 'CallExpression' && name === 'sendBeacon') { pathNode = n.arguments[0]; ms = ['POST']; }
    // the page's upload with its progress line posts its form to the path
    else if (n.type === 'CallExpression' && name === 'uploadProgress' && n.arguments.length >= 2) { pathNode = n.arguments[0]; ms = ['POST']; strict = true; }
    else if (n.type === 'CallExpression' && name === 'open' && n.arguments.length >= 2 && n.arguments[0].type === 'Literal' &&
      /^(GET|POST|PUT|DELETE|PATCH)$/.test(n.arguments[0].value)) { pathNode = n.arguments[1]; ms = [n.arguments[0].value]; }
    else return;
    const paths = [...new Set(texts(pathNode).map((p) => p.split('?')[0]))];
    const isApi = paths.every((p) => p.startsWith('/api/'));
    // fetch(x) of something other than the API (a licence text) is not a route call.
    if (!strict && !paths.some((p) => p.startsWith('/api/'))) return;
    const raw = src.slice(n.start, Math.min(n.end, n.start + 160)).replace(/\s+/g, ' ');
    if (!isApi || !ms) { out.push({ file, line, method: ms ? ms.join('|') : null, path: isApi ? paths.join('|') : null, raw }); return; }
    for (const m of ms) for (const p of paths) out.push({ file, line, method: m, path: p, raw });
  });
  return out;
}

// Every call of every script of the page.
function pageCalls() {
  const out = [];
  for (const f of fs.readdirSync(UI).filter((x) => x.endsWith('.js')).sort()) {
    out.push(...callsIn(f, fs.readFileSync(path.join(UI, f), 'utf8')));
  }
  return out;
}

// Whether a route "METHOD /a/{x}/b" answers a call: a "{}" part only fits a "{…}" segment.
function answers(route, method, p) {
  const sp = route.indexOf(' ');
  if (route.slice(0, sp) !== method) return false;
  const a = route.slice(sp + 1).split('/'), b = p.split('/');
  if (a.length !== b.length) return false;
  return a.every((seg, i) => (/^\{[^}]*\}$/.test(seg) ? b[i] !== '' : !b[i].includes(ANY) && seg === b[i]));
}

module.exports = { UI, pageCalls, callsIn, answers };
