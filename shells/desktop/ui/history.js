'use strict';
// The disk's file trash, the disk history of points and checkpoints, and the
// column grips their two tables share. Loaded after app.js, whose helpers
// ($, invoke, withBusy, confirmDialog, fmt, escapeHtml, _el, errText,
// loadDisks) it uses.

/* ------------------------------------------------------ resizable columns */

// No column is dragged narrower than this.
const COL_MIN = 48;

// The shift a drag of dx pixels gives the grip's column (start width w0) at
// the cost of the next one (start width w1): both stay at least COL_MIN.
// When the two together are too narrow for that, nothing moves, so neither
// can become negative.
function columnShift(dx, w0, w1) {
  const lo = COL_MIN - w0;
  const hi = w1 - COL_MIN;
  if (lo > hi) return 0;
  return Math.min(hi, Math.max(lo, dx));
}

// Gives every header cell but the last a grip that moves width between the
// cell and the next one; the table's width never changes.
function makeColumnsResizable(table) {
  const head = table.tHead && table.tHead.rows[0];
  if (!head) return;
  const cells = [...head.cells];
  for (let i = 0; i + 1 < cells.length; i += 1) {
    const cell = cells[i];
    const next = cells[i + 1];
    const grip = _el('span', 'col-grip');
    // A grab must not sort the table whose header sorts on a click.
    grip.addEventListener('click', (e) => e.stopPropagation());
    grip.addEventListener('mousedown', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const x0 = e.pageX;
      const w0 = Math.round(cell.offsetWidth);
      const w1 = Math.round(next.offsetWidth);
      document.body.style.userSelect = 'none';
      const move = (m) => {
        const shift = columnShift(m.pageX - x0, w0, w1);
        cell.style.width = (w0 + shift) + 'px';
        next.style.width = (w1 - shift) + 'px';
      };
      const up = () => {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        document.body.style.userSelect = '';
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
    cell.append(grip);
  }
}

// A header cell of the given width ('' leaves it to the table).
function _th(text, width) {
  const th = _el('th', '', text);
  if (width) th.style.width = width;
  return th;
}

function _scrollTable(table) {
  makeColumnsResizable(table);
  const wrap = _el('div', 'hist-scroll');
  wrap.append(table);
  return wrap;
}

function _iconBtn(label, title, aria, cls, onClick) {
  const b = _el('button', cls, label);
  b.title = title;
  b.setAttribute('aria-label', aria);
  b.addEventListener('click', onClick);
  return b;
}

/* ------------------------------------------------------------- file trash */

let currentTrashDisk = null;
let trashItems = [];
let trashSort = { key: 'deleted_at', dir: -1 };
let trashCleanPreview = null;

const TRASH_COLS = [
  { key: 'name', label: 'Nome', width: '30%' },
  { key: 'dir', label: 'Percorso originale', width: '' },
  { key: 'size', label: 'Dimensione', width: '110px' },
  { key: 'deleted_at', label: 'Eliminato il', width: '160px' },
];

const MOTIVO_RUMORE = {
  nome_tecnico: "file di servizio di un'applicazione",
  vuoto: 'file vuoto (0 byte)',
  percorso_rioccupato: 'copia superata: il file esiste ancora al suo posto',
  vita_breve: 'temporaneo di breve durata',
};

function splitPath(p) {
  const s = String(p);
  const i = s.lastIndexOf('/');
  if (i < 0) return { name: s, dir: '—' };
  return { name: s.slice(i + 1), dir: i > 0 ? s.slice(0, i) : '/' };
}

const _itCollator = new Intl.Collator('it', { sensitivity: 'base' });

function _trashValue(item, key) {
  if (key === 'name' || key === 'dir') return splitPath(item.original_path)[key];
  return Number(item[key]) || 0;
}

// A sorted copy; equal items keep the order received (the sort is stable).
function sortTrashItems(items, sort) {
  return [...items].sort((x, y) => {
    const a = _trashValue(x, sort.key);
    const b = _trashValue(y, sort.key);
    const c = typeof a === 'number' ? a - b : _itCollator.compare(a, b);
    return c * sort.dir;
  });
}

function _trashArgs(extra = {}) {
  return { name: currentTrashDisk.name, space: currentTrashDisk.space, ...extra };
}

async function openTrash(name, space) {
  currentTrashDisk = { name, space };
  $('trash-disk').textContent = name;
  for (const id of ['trash-err', 'trash-status']) $(id).textContent = '';
  $('trash-body').replaceChildren();
  $('trash-clean').classList.add('hidden');
  $('trash-overlay').classList.remove('hidden');
  await refreshTrash();
}

function closeTrash() {
  $('trash-overlay').classList.add('hidden');
  currentTrashDisk = null;
}

async function refreshTrash() {
  if (!currentTrashDisk) return;
  $('trash-err').textContent = '';
  let list;
  try {
    list = await invoke('trash_list', _trashArgs());
  } catch (e) {
    $('trash-body').replaceChildren();
    $('trash-err').textContent = errText(e);
    return;
  }
  trashItems = Array.isArray(list) ? list : [];
  renderTrash();
  await refreshTrashCleanButton();
}

async function refreshTrashCleanButton() {
  const btn = $('trash-clean');
  trashCleanPreview = null;
  btn.classList.add('hidden');
  if (!currentTrashDisk) return;
  let res;
  try {
    res = await invoke('trash_clean_technical', _trashArgs({ dryRun: true }));
  } catch {
    return;
  }
  if (!res || !Array.isArray(res.items) || res.items.length === 0) return;
  trashCleanPreview = res;
  const n = res.items.length;
  btn.textContent = '🧹 Pulisci ' + n + (n === 1 ? ' elemento tecnico' : ' elementi tecnici');
  btn.title = 'Non sono file che hai eliminato tu (' + fmt(res.bytes || 0) + ' da liberare)';
  btn.classList.remove('hidden');
}

function renderTrash() {
  const body = $('trash-body');
  body.replaceChildren();
  if (trashItems.length === 0) {
    body.append(_el('p', 'muted', 'Cestino vuoto.'));
    return;
  }
  const table = _el('table', 'hist-table');
  const hr = table.createTHead().insertRow();
  for (const col of TRASH_COLS) {
    const mark = trashSort.key === col.key ? (trashSort.dir === 1 ? ' ▲' : ' ▼') : '';
    const th = _th(col.label + mark, col.width);
    th.className = 'sortable';
    th.title = 'Ordina per ' + col.label;
    th.addEventListener('click', () => {
      if (trashSort.key === col.key) trashSort = { key: col.key, dir: -trashSort.dir };
      else trashSort = { key: col.key, dir: col.key === 'deleted_at' ? -1 : 1 };
      renderTrash();
    });
    hr.append(th);
  }
  hr.append(_th('', '80px'));
  const tb = table.createTBody();
  for (const item of sortTrashItems(trashItems, trashSort)) {
    const parts = splitPath(item.original_path);
    const tr = tb.insertRow();
    const name = _el('td', 'cell-ellipsis', (item.kind === 'dir' ? '📁' : '📄') + ' ' + parts.name);
    name.title = parts.name;
    const dir = _el('td', 'cell-ellipsis muted', parts.dir);
    dir.title = item.original_path;
    const size = _el('td', 'hist-when', fmt(Number(item.size) || 0));
    const when = _el('td', 'hist-when', new Date(Number(item.deleted_at) * 1000).toLocaleString('it-IT'));
    const acts = _el('td', 'hist-act');
    acts.append(
      _iconBtn('⟲', 'Ripristina al percorso originale', 'Ripristina', 'icon-btn',
        () => trashAction(() => invoke('trash_restore', _trashArgs({ id: item.id, replace: false })))),
      _iconBtn('🗑', 'Elimina definitivamente', 'Elimina definitivamente', 'icon-btn danger-text',
        () => deleteTrashItem(item)));
    tr.append(name, dir, size, when, acts);
  }
  body.append(_scrollTable(table));
}

async function deleteTrashItem(item) {
  const ok = await confirmDialog({
    title: 'Elimina definitivamente',
    message: 'Eliminare definitivamente "' + item.original_path + '" dal cestino?',
    confirmText: 'Elimina',
    danger: true,
  });
  if (!ok) return;
  showFreed(await trashAction(() => invoke('trash_delete', _trashArgs({ id: item.id }))));
}

async function emptyTrash() {
  if (!currentTrashDisk) return;
  const ok = await confirmDialog({
    title: 'Svuota cestino',
    message: 'Svuotare tutto il cestino? Gli elementi non saranno più ripristinabili.',
    confirmText: 'Svuota',
    danger: true,
  });
  if (!ok) return;
  showFreed(await trashAction(() => invoke('trash_empty', _trashArgs())));
}

// The confirmation's text: what goes and why, not only how much.
function trashCleanMessage(preview) {
  const items = preview.items;
  const lines = items.slice(0, 12).map((it) => '• ' + it.original_path + ' — ' + (MOTIVO_RUMORE[it.reason] || it.reason));
  if (items.length > 12) lines.push('…e altri ' + (items.length - 12) + '.');
  return items.length + ' elementi (' + fmt(preview.bytes || 0) + ') non sono file che hai eliminato tu: '
    + 'sono file di servizio delle applicazioni, gusci vuoti o copie già sostituite.'
    + '\n\n' + lines.join('\n') + '\n\n' + 'Toglierli dal cestino e liberare lo spazio?';
}

async function cleanTrash() {
  $('trash-err').textContent = '';
  const preview = trashCleanPreview;
  if (!currentTrashDisk || !preview || !preview.items || preview.items.length === 0) return;
  const ok = await confirmDialog({
    title: 'Pulisci elementi tecnici',
    message: trashCleanMessage(preview),
    confirmText: 'Pulisci',
    danger: true,
  });
  if (!ok) return;
  const res = await trashAction(() => invoke('trash_clean_technical', _trashArgs({ dryRun: false })));
  if (res) showFreed(res.freed);
}

async function trashAction(fn) {
  $('trash-err').textContent = '';
  try {
    return await withBusy(async () => {
      const out = await fn();
      await refreshTrash();
      await loadDisks();
      return out;
    });
  } catch (e) {
    $('trash-err').textContent = errText(e);
    return null;
  }
}

function showFreed(stats) {
  if (!stats) return;
  const n = Number(stats.chunks_removed) || 0;
  $('trash-status').textContent = n > 0
    ? 'Liberati ' + n + ' chunk (' + fmt(Number(stats.bytes_freed) || 0) + ').'
    : 'Nessuno spazio da liberare (chunk ancora in uso).';
}

/* ------------------------------------------------------------ disk history */

let currentVersionsDisk = null;
let currentVersionsSpace = 'cloud';
let versionNumberByAt = new Map();

// A stored version this close to a point is the same moment.
const TOL = 5;
const COMPACT = 3;

function _vWhen(at) {
  return new Date(Number(at) * 1000).toLocaleString('it-IT');
}

function _snapArgs(extra = {}) {
  return { name: currentVersionsDisk, space: currentVersionsSpace, ...extra };
}

function _vErr(e) {
  $('versions-err').textContent = errText(e);
}

function _vStatus(cls, text) {
  const st = $('versions-status');
  st.className = cls;
  if (text !== undefined) st.textContent = text;
}

// Checkpoint numbers: the oldest is 1, the newest the count.
function numberCheckpoints(checkpoints) {
  const sorted = [...checkpoints].sort((a, b) => b.at - a.at);
  const out = new Map();
  sorted.forEach((c, i) => out.set(Number(c.at), sorted.length - i));
  return out;
}

function mergeTimeline(snapshots, checkpoints) {
  const items = (snapshots || []).map((s) => ({
    kind: 'snapshot', at: Number(s.created_at), seq: s.seq, label: s.label, auto: !!s.auto, summary: s.summary || null,
  }));
  const snaps = items.slice();
  for (const c of checkpoints || []) {
    const at = Number(c.at);
    if (snaps.some((s) => Math.abs(s.at - at) <= TOL)) continue;
    items.push({ kind: 'checkpoint', at, summary: null });
  }
  return items.sort((a, b) => b.at - a.at);
}

function snapshotLabelText(label) {
  if (label === undefined || label === null) return '';
  if (label === 'sync' || label === 'Sincronizzato') return 'Sincronizzato';
  if (label === 'publish' || label === 'Pubblicato') return 'Pubblicato';
  return String(label);
}

async function openVersions(name, space) {
  currentVersionsDisk = name;
  currentVersionsSpace = space || 'cloud';
  $('versions-disk').textContent = name;
  for (const id of ['versions-err', 'versions-status']) $(id).textContent = '';
  $('versions-label').value = '';
  $('versions-body').replaceChildren();
  $('versions-overlay').classList.remove('hidden');
  await refreshVersions();
  await refreshVersionViewBar();
}

function closeVersions() {
  const name = currentVersionsDisk;
  $('versions-overlay').classList.add('hidden');
  currentVersionsDisk = null;
  if (name === null) return;
  // No temporary drive of this disk outlives the overlay.
  invoke('cloud_close_disk_version_view', { name }).catch(() => {});
  invoke('snapshot_close_view', { name }).catch(() => {});
}

async function refreshVersions() {
  if (currentVersionsDisk === null) return;
  $('versions-err').textContent = '';
  try {
    const quiet = (p) => p.then((l) => (Array.isArray(l) ? l : []), () => []);
    const [checkpoints, snapshots] = await Promise.all([
      quiet(invoke('cloud_disk_versions', { name: currentVersionsDisk })),
      quiet(invoke('snapshot_list', _snapArgs())),
    ]);
    versionNumberByAt = numberCheckpoints(checkpoints);
    renderTimeline(mergeTimeline(snapshots, checkpoints));
  } catch (e) {
    $('versions-body').replaceChildren();
    _vErr(e);
  }
}

function renderTimeline(items) {
  const body = $('versions-body');
  body.replaceChildren();
  if (items.length === 0) {
    body.append(_el('p', 'muted', 'Nessun punto in cronologia (serve la Protezione anti-ransomware attiva; finestra di 30 giorni).'));
    return;
  }
  const table = _el('table', 'hist-table');
  const hr = table.createTHead().insertRow();
  hr.append(_th('Quando', '150px'), _th('Voce', '26%'), _th('Modifiche', ''), _th('', '104px'));
  const tb = table.createTBody();
  for (const it of items) {
    const when = _vWhen(it.at);
    const tr = tb.insertRow();
    const entry = _el('td', 'cell-ellipsis');
    if (it.kind === 'snapshot') {
      entry.innerHTML = '📸 <b>#' + escapeHtml(it.seq) + '</b> ' + (it.auto
        ? '<span class="badge">auto</span> <span class="muted">automatico</span>'
        : (snapshotLabelText(it.label) ? escapeHtml(snapshotLabelText(it.label)) : '<span class="muted">punto</span>'));
    } else {
      const n = versionNumberByAt.get(it.at);
      entry.innerHTML = '🕘 <b>Versione ' + (n === undefined ? '' : n) + '</b> <span class="muted">checkpoint</span>';
    }
    entry.title = entry.textContent;
    const sumCell = _el('td', 'hist-sum');
    const sum = _el('div');
    sumCell.append(sum);
    if (it.kind === 'snapshot') {
      if (it.summary && versionSummaryLines(it.summary).length > 0) renderVersionSummary(sum, it.summary);
      else { sum.className = 'ver-summary muted small'; sum.textContent = '—'; }
    } else {
      sum.className = 'ver-summary muted small';
      sum.textContent = 'caricamento…';
      loadVersionSummary(it.at, sum);
    }
    const acts = _el('td', 'hist-act');
    acts.append(_iconBtn('👁', 'Visualizza in sola lettura (unità temporanea)', 'Visualizza in sola lettura', 'icon-btn',
      () => viewHistoryItem(it)));
    acts.append(_iconBtn('⟲', 'Ripristina il disco a questo stato', 'Ripristina', 'icon-btn',
      () => restoreHistoryItem(it, when)));
    if (it.kind === 'snapshot') {
      acts.append(_iconBtn('🗑', 'Elimina questo punto', 'Elimina questo punto', 'icon-btn danger-text',
        () => deleteHistoryPoint(it, when)));
    }
    tr.append(_el('td', 'hist-when', when), entry, sumCell, acts);
  }
  body.append(_scrollTable(table));
}

async function viewHistoryItem(it) {
  $('versions-err').textContent = '';
  _vStatus('muted small', 'Apertura in sola lettura…');
  try {
    if (it.kind === 'snapshot') await invoke('snapshot_view', _snapArgs({ seq: it.seq }));
    else await invoke('cloud_view_disk_version', { name: currentVersionsDisk, at: it.at });
    $('versions-status').textContent = '';
    await refreshVersionViewBar();
  } catch (e) {
    $('versions-status').textContent = '';
    _vErr(e);
  }
}

async function restoreHistoryItem(it, when) {
  const name = currentVersionsDisk;
  const ok = await confirmDialog({
    title: 'Ripristina',
    message: 'Ripristinare il disco "' + name + '" a questo stato (' + when + ')?\n\n'
      + 'Lo stato attuale verrà sostituito (resta a sua volta recuperabile).',
    confirmText: 'Ripristina',
  });
  if (!ok) return;
  $('versions-err').textContent = '';
  _vStatus('muted small');
  try {
    if (it.kind === 'snapshot') await invoke('snapshot_restore', _snapArgs({ seq: it.seq }));
    else await invoke('cloud_recover_disk', { name, at: it.at });
  } catch (e) {
    $('versions-status').textContent = '';
    _vErr(e);
    return;
  }
  _vStatus('ok-msg', 'Disco ripristinato allo stato del ' + when + '.');
  await refreshVersions();
  await loadDisks();
}

async function deleteHistoryPoint(it, when) {
  const ok = await confirmDialog({
    title: 'Elimina punto',
    message: 'Rimuove il **nome** del punto #' + it.seq + ' (' + when + ').\n\n'
      + 'Se è un restore-point creato online, la **versione resta recuperabile** per 30 giorni '
      + '(protezione anti-ransomware) e la riga diventa un checkpoint "Versione N". '
      + 'Lo spazio si libera solo se i blocchi non servono ad altri punti/versioni.',
    confirmText: 'Elimina',
    danger: true,
  });
  if (!ok) return;
  $('versions-err').textContent = '';
  let stats;
  try {
    stats = await invoke('snapshot_delete', _snapArgs({ seq: it.seq }));
  } catch (e) {
    _vErr(e);
    return;
  }
  const n = stats ? Number(stats.chunks_removed) || 0 : 0;
  _vStatus('muted small', n > 0
    ? 'Liberati ' + plural(n, 'blocco', 'blocchi') + ' (' + fmt(Number(stats.bytes_freed) || 0) + ').'
    : 'Nessuno spazio da liberare (blocchi ancora in uso).');
  await refreshVersions();
  await loadDisks();
}

async function createHistoryPoint() {
  $('versions-err').textContent = '';
  if (currentVersionsDisk === null) return;
  let same = null;
  try {
    same = await invoke('snapshot_would_duplicate', _snapArgs());
  } catch {
    same = null;
  }
  if (same !== null && same !== undefined) {
    const ok = await confirmDialog({
      title: 'Nessuna modifica',
      message: "Non ci sono modifiche dall'ultimo punto (#" + same + '): il nuovo punto sarebbe identico. Crearlo comunque?',
      confirmText: 'Crea comunque',
      cancelText: 'Annulla',
    });
    if (!ok) return;
  }
  try {
    await invoke('snapshot_create', _snapArgs({ label: $('versions-label').value.trim() }));
  } catch (e) {
    _vErr(e);
    return;
  }
  $('versions-label').value = '';
  _vStatus('ok-msg', 'Punto creato.');
  await refreshVersions();
  loadDisks();
}

async function refreshVersionViewBar() {
  const bar = $('versions-view-bar');
  bar.replaceChildren();
  const name = currentVersionsDisk;
  if (name === null) { bar.classList.add('hidden'); return; }
  const ask = (cmd) => invoke(cmd, { name }).then((v) => v || null, () => null);
  const cloudView = await ask('cloud_disk_version_view_open');
  const snapView = await ask('snapshot_view_status');
  if (!cloudView && !snapView) {
    bar.className = 'hidden';
    return;
  }
  const isCloud = !!cloudView;
  const view = cloudView || snapView;
  let label;
  if (isCloud) {
    const n = versionNumberByAt.get(Number(view.at));
    label = n === undefined ? 'Versione' : 'Versione ' + n;
  } else {
    label = 'Punto #' + view.seq;
  }
  bar.className = 'ok-msg ver-view-bar';
  bar.innerHTML = '📂 <b>' + escapeHtml(label) + '</b> — disco temporaneo in <b>sola lettura</b> su <b>'
    + escapeHtml(view.drive) + '</b>. ';
  const btn = (text, title, fn) => {
    const b = _el('button', 'ghost small', text);
    b.title = title;
    b.addEventListener('click', async () => {
      $('versions-err').textContent = '';
      try { await fn(); } catch (e) { _vErr(e); }
    });
    bar.append(b);
  };
  btn('Apri', 'Riapri la finestra del gestore di file su questo disco',
    () => invoke(isCloud ? 'cloud_open_disk_version_view' : 'snapshot_view_open', { name }));
  btn('Chiudi ' + view.drive, 'Smonta il disco temporaneo di sola lettura', async () => {
    await invoke(isCloud ? 'cloud_close_disk_version_view' : 'snapshot_close_view', { name });
    await refreshVersionViewBar();
  });
}

function versionSummaryLines(s) {
  const lines = [];
  if (!s) return lines;
  const group = (g, sym, cls) => {
    if (!g) return;
    for (const n of g.names || []) lines.push({ sym, cls, text: String(n), more: false });
    if (g.more) lines.push({ sym, cls, text: 'altri ' + g.more, more: true });
  };
  group(s.added, '+', 'add');
  group(s.modified, 'm', 'mod');
  group(s.deleted, '-', 'del');
  if (s.renamed) {
    for (const p of s.renamed.pairs || []) {
      lines.push({ sym: p[2] ? 'm' : '', cls: 'ren', text: p[0] + ' → ' + p[1], more: false });
    }
    if (s.renamed.more) lines.push({ sym: '', cls: 'ren', text: 'altri ' + s.renamed.more + ' rinominati', more: true });
  }
  return lines;
}

function renderVersionSummary(el, summary) {
  el.replaceChildren();
  if (!summary) {
    el.className = 'ver-summary muted small';
    el.textContent = '(punto di ripristino anti-ransomware)';
    return;
  }
  const lines = versionSummaryLines(summary);
  if (lines.length === 0) {
    el.className = 'ver-summary muted small';
    el.textContent = '(nessuna modifica ai file)';
    return;
  }
  el.className = 'ver-summary';
  lines.forEach((l, i) => {
    let cls = 'ver-line ver-' + l.cls;
    if (l.more) cls += ' ver-more';
    if (i >= COMPACT) cls += ' ver-extra hidden';
    const div = _el('div', cls);
    div.innerHTML = '<span class="ver-sym">' + escapeHtml(l.sym) + '</span><span class="ver-name">' + escapeHtml(l.text) + '</span>';
    el.append(div);
  });
  if (lines.length > COMPACT) {
    const all = '… mostra tutte (' + lines.length + ')';
    const t = _el('button', 'ghost small ver-toggle', all);
    t.addEventListener('click', () => {
      const open = t.textContent === all;
      for (const x of el.querySelectorAll('.ver-extra')) x.classList.toggle('hidden', !open);
      t.textContent = open ? 'mostra meno' : all;
    });
    el.append(t);
  }
}

async function loadVersionSummary(at, el) {
  try {
    const s = await invoke('cloud_disk_version_summary', { name: currentVersionsDisk, at });
    renderVersionSummary(el, s);
  } catch {
    el.className = 'ver-summary muted small';
    el.textContent = '';
  }
}

/* ------------------------------------------- automatic-snapshot default */

// A minutes field: empty means the built-in default (null); otherwise its
// leading whole number, at least 1, in seconds. NaN marks an invalid field.
function readIntervalSecs(id) {
  const text = String($(id).value || '').replace(/\s+/g, '');
  if (text === '') return null;
  const m = /^\d+/.exec(text);
  if (!m) return NaN;
  const n = parseInt(m[0], 10);
  return n >= 1 ? n * 60 : NaN;
}

async function loadDebugSnapInterval() {
  const block = $('debug-snap');
  const msg = $('debug-snap-msg');
  try {
    const st = await invoke('snapshot_settings', {});
    const field = $('debug-snap-int-min');
    field.value = st && st.global ? String(Math.round(st.global / 60)) : '';
    field.placeholder = 'built-in ' + Math.round(((st && st.builtin) || 0) / 60);
    block.classList.remove('hidden');
  } catch (_) {
    block.classList.add('hidden');
  }
  msg.textContent = '';
}

async function saveDebugSnapInterval() {
  const msg = $('debug-snap-msg');
  msg.className = 'muted small';
  msg.textContent = '';
  const secs = readIntervalSecs('debug-snap-int-min');
  if (Number.isNaN(secs)) {
    msg.className = 'err';
    msg.textContent = 'Numero di minuti non valido (≥ 1) o lascia vuoto.';
    return;
  }
  try {
    await invoke('set_global_snapshot_interval', { secs });
  } catch (e) {
    msg.className = 'err';
    msg.textContent = String(e);
    return;
  }
  msg.className = 'ok-msg';
  msg.textContent = secs === null
    ? 'Default: built-in per-build (dal prossimo montaggio).'
    : 'Default: snapshot ogni ' + (secs / 60) + ' min (dal prossimo montaggio).';
}

/* ------------------------------------------------------------------ wiring */

$('trash-close').addEventListener('click', closeTrash);
$('trash-empty').addEventListener('click', emptyTrash);
$('trash-clean').addEventListener('click', cleanTrash);
$('versions-close').addEventListener('click', closeVersions);
$('versions-create').addEventListener('click', createHistoryPoint);
$('debug-snap-int-save').addEventListener('click', saveDebugSnapInterval);
// Bubble phase: an open confirmation takes Escape first and stops it.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (!$('trash-overlay').classList.contains('hidden')) closeTrash();
  else if (!$('versions-overlay').classList.contains('hidden')) closeVersions();
});
