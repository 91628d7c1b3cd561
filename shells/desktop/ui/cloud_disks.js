'use strict';
// Cloud disk parts of the disk card: the size sparkline, the upload status
// line, the "Sincronizza ora" button, and the offline cache dialog.

/* --------------------------------------------------------------- sparkline */

const SPARK_W = 100;
const SPARK_H = 30;
const SPARK_PAD = 3;
const SPARK_MERGE = 3;
const _SVG_NS = 'http://www.w3.org/2000/svg';

function _sparkClusters(points, xs, t) {
  const clusters = [];
  points.forEach((p, i) => {
    const m = { kind: p.kind, seq: p.seq, title: p.title, at: p.at, bytes: p.bytes, x: xs[i] };
    const last = clusters[clusters.length - 1];
    if (last && Math.abs(xs[i] - last.members[last.members.length - 1].x) <= t) last.members.push(m);
    else clusters.push({ members: [m] });
  });
  for (const c of clusters) {
    c.x = c.members.reduce((s, m) => s + m.x, 0) / c.members.length;
    c.bytes = c.members[c.members.length - 1].bytes;
  }
  return clusters;
}

function _sparkPointLabel(m) {
  let tag;
  if (m.kind === 'manual') tag = m.title ? m.title : 'punto';
  else if (m.kind === 'sync') tag = 'Sincronizzato';
  else tag = 'automatico';
  return Number(m.seq) > 0 ? '#' + m.seq + ' ' + tag : tag;
}

function _sparkDateTime(secs) {
  return new Date(secs * 1000).toLocaleString('it-IT');
}

function _sparkTooltip(c) {
  if (c.members.length === 1) {
    const m = c.members[0];
    return [_sparkPointLabel(m), _sparkDateTime(m.at), fmt(m.bytes)].join('\n');
  }
  const first = c.members[0];
  const last = c.members[c.members.length - 1];
  const a = _sparkDateTime(first.at);
  const b = _sparkDateTime(last.at);
  const lines = [c.members.length + ' punti ravvicinati', a === b ? a : a + ' – ' + b];
  for (const m of c.members) lines.push('• ' + _sparkPointLabel(m) + ' — ' + fmt(m.bytes));
  return lines.join('\n');
}

function _sparkDayWord(secs, withTime) {
  const d = new Date(secs * 1000);
  const today = new Date(Date.now());
  today.setHours(0, 0, 0, 0);
  const start = new Date(d.getTime());
  start.setHours(0, 0, 0, 0);
  const days = Math.round((today.getTime() - start.getTime()) / 86400000);
  let word;
  if (days === 0) word = 'oggi';
  else if (days === 1) word = 'ieri';
  else word = d.toLocaleDateString('it-IT');
  if (withTime) word += ' ' + d.toLocaleTimeString('it-IT', { hour: '2-digit', minute: '2-digit' });
  return word;
}

function renderDiskSparkline(sizeHistory, diskName) { // eslint-disable-line no-unused-vars
  const points = Array.isArray(sizeHistory) ? sizeHistory : [];
  const n = points.length;
  const times = points.map((p) => Number(p.at) || 0);
  const tLast = n > 0 ? times[n - 1] : 0;
  const tSpan = n > 0 ? tLast - times[0] : 0;
  const xs = points.map((_, i) => {
    if (n <= 1) return 50;
    if (tSpan <= 0) return ((n - 1 - i) / (n - 1)) * 100;
    return ((tLast - times[i]) / tSpan) * 100;
  });
  let clusters = _sparkClusters(points, xs, SPARK_MERGE);
  if (clusters.length < 2 && n >= 2) clusters = _sparkClusters(points, xs, 0);

  const values = clusters.map((c) => Number(c.bytes) || 0);
  const yMin = values.length ? Math.min(...values) : 0;
  const yMax = values.length ? Math.max(...values) : 0;
  const range = yMax - yMin;
  for (const c of clusters) {
    c.y = range === 0 ? SPARK_H / 2 : SPARK_H - SPARK_PAD - ((Number(c.bytes) - yMin) / range) * (SPARK_H - 2 * SPARK_PAD);
  }
  const f2 = (v) => v.toFixed(2);
  const line = clusters.map((c, i) => (i === 0 ? 'M ' : 'L ') + f2(c.x) + ' ' + f2(c.y)).join(' ');
  let area = '';
  if (clusters.length) {
    const first = clusters[0];
    const last = clusters[clusters.length - 1];
    area = 'M ' + f2(first.x) + ' ' + f2(SPARK_H) + ' '
      + clusters.map((c) => 'L ' + f2(c.x) + ' ' + f2(c.y)).join(' ')
      + ' L ' + f2(last.x) + ' ' + f2(SPARK_H) + ' Z';
  }

  const ats = times.length ? times : [0];
  const from = new Date(Math.min(...ats) * 1000).toLocaleDateString('it-IT');
  const to = new Date(Math.max(...ats) * 1000).toLocaleDateString('it-IT');
  const label = 'Spazio del disco ai checkpoint: ' + plural(n, 'punto', 'punti') + ', dal ' + from + ' al ' + to
    + ' (da ' + fmt(yMin) + ' a ' + fmt(yMax) + '). Clicca per la cronologia.';

  const svg = document.createElementNS(_SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 ' + SPARK_W + ' ' + SPARK_H);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('class', 'disk-spark');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', label);
  const title = document.createElementNS(_SVG_NS, 'title');
  title.textContent = label;
  svg.append(title);
  if (range > 0) {
    const a = document.createElementNS(_SVG_NS, 'path');
    a.setAttribute('class', 'disk-spark-area');
    a.setAttribute('d', area);
    svg.append(a);
  }
  const l = document.createElementNS(_SVG_NS, 'path');
  l.setAttribute('class', 'disk-spark-line');
  l.setAttribute('d', line);
  l.setAttribute('vector-effect', 'non-scaling-stroke');
  svg.append(l);

  const wrap = _el('div', 'disk-spark-wrap');
  wrap.setAttribute('role', 'img');
  wrap.setAttribute('aria-label', label);
  wrap.append(svg);
  for (const c of clusters) {
    const dot = _el('span', 'disk-spark-dot' + (c.members.length > 1 ? ' disk-spark-dot-multi' : ''));
    dot.style.left = c.x + '%';
    dot.style.top = (c.y / SPARK_H) * 100 + '%';
    dot.title = _sparkTooltip(c);
    wrap.append(dot);
  }

  const axis = _el('div', 'disk-spark-axis');
  if (n > 0) {
    const firstAt = times[0];
    const lastAt = times[n - 1];
    const sameDay = new Date(firstAt * 1000).toDateString() === new Date(lastAt * 1000).toDateString();
    axis.append(_el('span', '', _sparkDayWord(lastAt, sameDay)), _el('span', '', _sparkDayWord(firstAt, sameDay)));
  }
  const outer = _el('div', 'disk-spark-outer');
  outer.append(wrap, axis);
  return outer;
}

/* ---------------------------------------------------------- upload status */

function fmtRate(kbps) {
  const k = Number(kbps);
  if (!k || k <= 0) return '';
  if (k >= 1024) return ' · ' + (k / 1024).toFixed(1) + ' MB/s';
  return ' · ' + k + ' KB/s';
}

// Per disk, what its upload line last showed: a reload of the list builds
// the card again, and the "done" that ends an upload must still show.
const _uploadLineState = new Map();

function mountUploadIndicator(card, actions, d, space) {
  const line = _el('div', 'disk-upload hidden');
  card.insertBefore(line, actions);
  const key = space + '\n' + d.name;
  if (!_uploadLineState.has(key)) _uploadLineState.set(key, { wasBusy: false, syncedUntil: 0 });
  const kept = _uploadLineState.get(key);
  let sawActive = false;
  const show = (state, text) => {
    line.className = 'disk-upload ' + state;
    if (text !== undefined) line.textContent = text;
  };
  let first = true;
  const poll = async () => {
    // A card replaced by a reload stops here; the first poll runs while the
    // card is still being built.
    if (!first && !line.isConnected) return;
    first = false;
    try {
      const st = await invoke('upload_status', { name: d.name, space });
      const now = Date.now();
      if (st === null || st === undefined) {
        show('hidden');
        kept.wasBusy = false;
        kept.syncedUntil = 0;
        if (sawActive) {
          sawActive = false;
          loadDisks(true).catch(() => {});
        }
      } else if (st.closing === true) {
        const pending = Number(st.pending) || 0;
        show('closing', pending > 0 ? '⏳ In chiusura · ' + pending + ' in caricamento…' + fmtRate(st.kbps) : '⏳ Chiusura…');
        kept.wasBusy = pending > 0;
        sawActive = true;
      } else if (Number(st.pending) > 0) {
        show('uploading', '⬆ ' + st.pending + ' in caricamento…' + fmtRate(st.kbps));
        kept.wasBusy = true;
        sawActive = true;
      } else {
        if (kept.wasBusy) {
          kept.syncedUntil = now + 4000;
          kept.wasBusy = false;
        }
        if (now < kept.syncedUntil) show('synced', '✓ Sincronizzato');
        else show('hidden');
      }
    } catch (_) { /* the next poll tries again */ }
    if (!line.isConnected) return;
    const fast = line.classList.contains('uploading') || line.classList.contains('closing');
    setTimeout(poll, fast ? 600 : 1000);
  };
  poll();
  return line;
}

/* ------------------------------------------------------- the card's parts */

function _syncNowButton(d) {
  const b = _button('🔄 Sincronizza ora', 'ghost hidden');
  b.title = 'Riversa subito sul cloud le modifiche fatte offline, senza smontare';
  invoke('pending_status', { name: d.name }).then((p) => {
    if (p && p.has_pending === true) b.classList.remove('hidden');
  }, () => {});
  b.addEventListener('click', async () => {
    $('disks-err').textContent = '';
    const label = b.textContent;
    b.disabled = true;
    b.textContent = 'Sincronizzazione…';
    try {
      await invoke('sync_now', { name: d.name });
      await infoDialog('Sincronizzato: le modifiche fatte offline sono state riversate sul cloud. Puoi continuare a lavorare.',
        { title: 'Sincronizzato' });
      b.classList.add('hidden');
    } catch (e) {
      handleError(e);
    } finally {
      b.disabled = false;
      b.textContent = label;
    }
  });
  return b;
}

// Called by diskCard for every normal card once its actions row is built.
function cloudCardParts(d, space, card, actions) { // eslint-disable-line no-unused-vars
  if (space !== 'cloud') return;
  const history = Array.isArray(d.size_history) ? d.size_history : [];
  if (history.length >= 2) {
    const spark = renderDiskSparkline(history, d.name);
    spark.addEventListener('click', () => {
      if (typeof openVersions === 'function') openVersions(d.name, space); // eslint-disable-line no-undef
    });
    card.insertBefore(spark, actions);
  }
  if (d.mounted_on) {
    const open = actions.firstChild;
    const sync = _syncNowButton(d);
    if (open && open.nextSibling) actions.insertBefore(sync, open.nextSibling);
    else actions.append(sync);
    mountUploadIndicator(card, actions, d, space);
  } else if (d.closing === true) {
    mountUploadIndicator(card, actions, d, space);
  }
}

/* ---------------------------------------------------- offline cache dialog */

let currentCacheDisk = null;

async function refreshCacheStats() {
  const line = $('cache-stats');
  try {
    const s = await invoke('cache_stats', { name: currentCacheDisk });
    if (s) {
      line.textContent = 'In cache: ' + fmt(s.bytes) + ' (di cui offline ' + fmt(s.pinned_bytes) + ') · limite '
        + fmt(s.cap) + ' · ' + s.entries + ' chunk';
    } else {
      line.textContent = 'Questo disco non usa la cache (modalità Ephemeral).';
    }
  } catch (e) {
    line.textContent = String(e);
  }
}

async function refreshPending() {
  const line = $('cache-pending');
  const publish = $('cache-publish');
  try {
    const p = await invoke('pending_status', { name: currentCacheDisk });
    const has = !!(p && p.has_pending === true);
    line.textContent = has
      ? '🔄 ' + p.files + ' file con modifiche da sincronizzare (' + plural(p.chunks, 'blocco', 'blocchi') + '). Si sincronizzano da sole quando sei online.'
      : 'Tutto sincronizzato.';
    publish.classList.toggle('hidden', !has);
  } catch (e) {
    line.textContent = String(e);
    publish.classList.add('hidden');
  }
}

async function openCacheOffline(name) { // eslint-disable-line no-unused-vars
  currentCacheDisk = name;
  $('cache-disk').textContent = name;
  $('cache-msg').textContent = '';
  $('cache-overlay').classList.remove('hidden');
  await refreshCacheStats();
  await refreshPending();
}

function _wireCacheDialog() {
  const msg = () => $('cache-msg');
  $('cache-close').addEventListener('click', () => $('cache-overlay').classList.add('hidden'));
  $('cache-pin-all').addEventListener('click', async () => {
    msg().textContent = 'Scaricamento in corso… (serve connessione)';
    try {
      await invoke('pin_disk', { name: currentCacheDisk });
      msg().textContent = 'Fatto: tutti i file sono ora disponibili offline.';
      await refreshCacheStats();
    } catch (e) {
      msg().textContent = String(e);
    }
  });
  $('cache-clear').addEventListener('click', async () => {
    msg().textContent = '';
    try {
      await invoke('clear_cache', { name: currentCacheDisk });
      msg().textContent = 'Cache svuotata (i file resi offline restano).';
      await refreshCacheStats();
    } catch (e) {
      msg().textContent = String(e);
    }
  });
  $('cache-publish').addEventListener('click', async () => {
    msg().textContent = 'Sincronizzazione in corso… (serve connessione)';
    try {
      await invoke('publish_disk', { name: currentCacheDisk });
      msg().textContent = 'Modifiche sincronizzate sul cloud.';
      await refreshPending();
      await refreshCacheStats();
    } catch (_) {
      msg().textContent = 'Sincronizzazione non riuscita.';
      await infoDialog('Non è stato possibile sincronizzare: il backend del disco potrebbe non essere raggiungibile. '
        + 'Le modifiche restano al sicuro nella coda — si sincronizzano da sole quando il backend torna online.',
      { title: 'Sincronizzazione non riuscita', danger: true });
    }
  });
}

if ($('cache-overlay')) _wireCacheDialog();
