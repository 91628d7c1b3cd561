'use strict';
// The bridge test page: runs its cases once the document is parsed and
// leaves the results in window.__results (and reports them to the program).
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ directive: e.effectiveDirective || e.violatedDirective, uri: String(e.blockedURI) });
});
const bridge = window.__VELMORA__;
const early = [];
const live = [];
if (bridge) {
  bridge.listen('early-event', (e) => early.push(e.payload));
}

function settle(p) {
  return p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, type: typeof e, e: typeof e === 'string' ? e : String(e) }));
}

function loadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded');
    img.onerror = () => resolve('refused');
    img.src = src;
  });
}

function until(cond) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const tick = () => (cond() || Date.now() - t0 > 30000 ? resolve(cond()) : setTimeout(tick, 20));
    tick();
  });
}

async function run() {
  const r = { hasBridge: !!bridge };
  if (!bridge) { window.__results = r; return; }
  r.echo = await settle(bridge.invoke('echo', { a: 1, b: 'è' }));
  r.noArgs = await settle(bridge.invoke('echo'));
  r.fail = await settle(bridge.invoke('fail'));
  r.unknown = await settle(bridge.invoke('nessuno'));
  r.later = await settle(bridge.invoke('later'));
  await bridge.listen('live-event', (e) => live.push(e.payload));
  await bridge.invoke('emit', { event: 'live-event', payload: { n: 1, t: 'ciao' } });
  await bridge.invoke('emit-in-order');
  r.earlyReceived = await until(() => early.length > 0);
  r.liveReceived = await until(() => live.length >= 3);
  r.early = early;
  r.live = live;
  const external = location.protocol === 'http:'
    ? 'http://localhost:' + location.port + '/x.png'
    : 'http://127.0.0.1:9/x.png';
  r.externalImage = await loadImage(external);
  r.dataImage = await loadImage('data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==');
  r.inlineRan = window.__inlineRan === true;
  r.inlineStyle = getComputedStyle(document.getElementById('styled')).color;
  r.violations = violations;
  window.__results = r;
  await settle(bridge.invoke('report', r));
}
document.addEventListener('DOMContentLoaded', () => { run(); });
