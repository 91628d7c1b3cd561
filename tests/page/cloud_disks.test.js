'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, disk, SYS } = require('./harness');

const DAY = 86400;
const T0 = 1_700_000_000; // the fake clock's now, in seconds

async function signedIn(handlers) {
  const p = await loadPage({ handlers });
  await p.signIn();
  return p;
}
const card = (p, name) => p.$('disk-list').querySelector(`.disk[data-name="${name}"]`);
const pt = (at, bytes, over = {}) => ({ at, bytes, seq: 1, kind: 'auto', title: '', ...over });

describe('fmtRate', () => {
  const cases = [[undefined, ''], [0, ''], [-5, ''], [512, ' · 512 KB/s'], [1023, ' · 1023 KB/s'],
    [1024, ' · 1.0 MB/s'], [1536, ' · 1.5 MB/s']];
  test('table', async () => {
    const p = await loadPage();
    for (const [kbps, text] of cases) assert.equal(p.fn('fmtRate')(kbps), text, String(kbps));
  });
});

describe('disk size sparkline', () => {
  const draw = async (points) => {
    const p = await loadPage();
    const outer = p.fn('renderDiskSparkline')(points, 'd');
    const dots = [...outer.querySelectorAll('.disk-spark-dot')];
    return {
      outer,
      dots,
      lefts: dots.map((d) => parseFloat(d.style.left)),
      tops: dots.map((d) => parseFloat(d.style.top)),
      area: outer.querySelector('.disk-spark-area'),
      line: outer.querySelector('.disk-spark-line').getAttribute('d'),
      label: outer.querySelector('.disk-spark-wrap').getAttribute('aria-label'),
      svg: outer.querySelector('svg'),
    };
  };

  test('two sizes: newest at the left edge, oldest at the right, a line and an area', async () => {
    const s = await draw([pt(T0 - 2 * DAY, 1000), pt(T0, 3000)]);
    assert.deepEqual(s.lefts, [100, 0]);
    assert.deepEqual(s.tops, [90, 10], 'smallest at y 27, largest at y 3');
    assert.equal(s.line, 'M 100.00 27.00 L 0.00 3.00');
    assert.equal(s.area.getAttribute('d'), 'M 100.00 30.00 L 100.00 27.00 L 0.00 3.00 L 0.00 30.00 Z');
    assert.equal(s.svg.namespaceURI, 'http://www.w3.org/2000/svg');
    assert.equal(s.svg.getAttribute('viewBox'), '0 0 100 30');
    assert.equal(s.svg.getAttribute('preserveAspectRatio'), 'none');
    assert.equal(s.svg.firstChild.tagName.toLowerCase(), 'title');
    assert.match(s.label, /^Spazio del disco ai checkpoint: 2 punti, dal .+ al .+ \(da 1000 B a 2\.9 KB\)\. Clicca per la cronologia\.$/);
    const axis = [...s.outer.querySelectorAll('.disk-spark-axis span')].map((e) => e.textContent);
    assert.equal(axis[0], 'oggi', 'the newest end is on the left');
    assert.notEqual(axis[1], 'ieri');
  });

  test('a constant size draws a flat line at mid height and no area', async () => {
    const s = await draw([pt(T0 - 100, 500), pt(T0 - 50, 500), pt(T0, 500)]);
    assert.equal(s.area, null);
    assert.deepEqual(s.tops, [50, 50, 50]);
  });

  test('points of one moment are spread evenly, the last of the list at the left', async () => {
    const s = await draw([pt(T0, 1), pt(T0, 2), pt(T0, 3)]);
    assert.deepEqual(s.lefts, [100, 50, 0]);
  });

  test('merging: a gap of exactly 3 merges, slightly more does not', async () => {
    // Raw x of the middle point: (tLast - at) / span * 100 with span 1000.
    const merged = await draw([pt(T0 - 1000, 1), pt(T0 - 30, 2), pt(T0, 3)]);
    assert.equal(merged.dots.length, 2);
    assert.ok(merged.dots[1].classList.contains('disk-spark-dot-multi'));
    assert.equal(merged.lefts[1], 1.5, 'the mean of the members');
    const apart = await draw([pt(T0 - 1000, 1), pt(T0 - 31, 2), pt(T0, 3)]);
    assert.equal(apart.dots.length, 3);
    assert.match(apart.label, /: 3 punti,/);
  });

  test('ten checkpoints within minutes and one a month older: ringed dot listing them', async () => {
    const pts = [pt(T0 - 30 * DAY, 100, { seq: 1 })];
    for (let i = 0; i < 10; i += 1) pts.push(pt(T0 - 600 + i * 60, 200 + i, { seq: i + 2, kind: i === 9 ? 'sync' : 'manual', title: i === 0 ? '' : 'p' + i }));
    const s = await draw(pts);
    assert.equal(s.dots.length, 2);
    const lines = s.dots[1].title.split('\n');
    assert.equal(lines[0], '10 punti ravvicinati');
    assert.match(lines[1], / – /);
    assert.equal(lines[2], '• #2 punto — 200 B');
    assert.equal(lines[11], '• #11 Sincronizzato — 209 B');
    assert.match(s.label, /: 11 punti,.*\(da 100 B a 209 B\)/, 'all points counted; min and max over the dots');
    assert.equal(s.dots[0].title.split('\n')[0], '#1 automatico');
  });

  test('a merge that would leave one dot is redrawn unmerged; a technical point shows only its tag', async () => {
    const s = await draw([pt(T0 - 1, 10, { seq: 0 }), pt(T0, 20, { seq: 0, kind: 'sync' })]);
    assert.equal(s.dots.length, 2);
    assert.match(s.line, /^M [\d.]+ [\d.]+ L /);
    assert.equal(s.dots[0].title.split('\n')[0], 'automatico');
    assert.equal(s.dots[1].title.split('\n')[0], 'Sincronizzato');
    const axis = [...s.outer.querySelectorAll('.disk-spark-axis span')].map((e) => e.textContent);
    for (const a of axis) assert.match(a, /^oggi \d{1,2}[:.]\d\d/, 'same day: the day word and the time');
  });
});

describe('cloud card', () => {
  const cloud = (over = {}) => disk({ name: 'Foto', space: 'cloud', ...over });

  test('a cloud card with history shows its sparkline above the actions; a local one does not', async () => {
    const hist = [pt(T0 - DAY, 1), pt(T0, 2)];
    const p = await signedIn({ list_disks: [cloud({ size_history: hist }), disk({ name: 'L', size_history: hist })],
      upload_status: null, pending_status: { has_pending: false, files: 0, chunks: 0 } });
    const c = card(p, 'foto');
    const spark = c.querySelector('.disk-spark-outer');
    assert.ok(spark);
    assert.equal(spark.nextElementSibling.className, 'disk-actions');
    assert.equal(card(p, 'l').querySelector('.disk-spark-outer'), null);
  });

  test('upload line of a mounted disk: count and rate, then "✓ Sincronizzato" for about 4 s, at the right pace', async () => {
    let answer = { pending: 12, closing: false, kbps: 0 };
    const p = await signedIn({ list_disks: [cloud({ mounted_on: 'E:' })], upload_status: () => answer,
      pending_status: { has_pending: false, files: 0, chunks: 0 } });
    await p.tick(3000); // the sign-in's own reloads are over
    const reloads = p.calls('list_disks').length;
    const line = () => card(p, 'foto').querySelector('.disk-upload');
    assert.equal(line().nextElementSibling.className, 'disk-actions');
    assert.equal(line().className, 'disk-upload uploading');
    assert.equal(line().textContent, '⬆ 12 in caricamento…');
    answer = { pending: 12, closing: false, kbps: 512 };
    await p.tick(600);
    assert.equal(line().textContent, '⬆ 12 in caricamento… · 512 KB/s');
    answer = { pending: 3, closing: false, kbps: 1536 };
    await p.tick(600);
    assert.equal(line().textContent, '⬆ 3 in caricamento… · 1.5 MB/s');
    answer = { pending: 0, closing: false, kbps: 0 };
    await p.tick(600);
    assert.equal(line().className, 'disk-upload synced');
    assert.equal(line().textContent, '✓ Sincronizzato');
    const polls = p.calls('upload_status').length;
    await p.tick(999);
    assert.equal(p.calls('upload_status').length, polls, 'one second between polls once idle');
    await p.tick(1);
    assert.equal(p.calls('upload_status').length, polls + 1);
    await p.tick(3000);
    assert.equal(line().className, 'disk-upload hidden');
    assert.equal(p.calls('list_disks').length, reloads, 'a non-null answer never reloads the list');
    assert.deepEqual(p.calls('upload_status')[0].args, { name: 'Foto', space: 'cloud' });
  });

  test('a reload of the list as the last chunks go up still ends the upload line with "✓ Sincronizzato"', async () => {
    let answer = { pending: 4, closing: false, kbps: 0 };
    const p = await signedIn({ list_disks: [cloud({ mounted_on: 'E:' })], upload_status: () => answer,
      pending_status: { has_pending: false, files: 0, chunks: 0 } });
    await p.tick(3000);
    const line = () => card(p, 'foto').querySelector('.disk-upload');
    assert.equal(line().textContent, '⬆ 4 in caricamento…');
    // The last chunk goes up and the list is reloaded before the line's
    // next poll: the new card's first answer is already 0.
    const before = line();
    answer = { pending: 0, closing: false, kbps: 0 };
    await p.fn('loadDisks')(true);
    await p.flush();
    assert.notEqual(line(), before, 'the card was built again');
    assert.equal(line().className, 'disk-upload synced');
    assert.equal(line().textContent, '✓ Sincronizzato');
    await p.tick(4000);
    assert.equal(line().className, 'disk-upload hidden');
  });

  test('deferred close: closing count, then "⏳ Chiusura…", then hidden and one silent reload; then the polling ends', async () => {
    let answer = { pending: 5, closing: true, kbps: 0 };
    const p = await signedIn({
      list_disks: () => [cloud({ closing: answer !== null })],
      upload_status: () => answer,
      free_drives: ['E:'],
    });
    await p.tick(3000); // the sign-in's own reloads are over
    const reloads = p.calls('list_disks').length;
    const line = () => card(p, 'foto').querySelector('.disk-upload');
    assert.equal(line().className, 'disk-upload closing');
    assert.equal(line().textContent, '⏳ In chiusura · 5 in caricamento…');
    answer = { pending: 0, closing: true, kbps: 0 };
    await p.tick(600);
    assert.equal(line().textContent, '⏳ Chiusura…');
    answer = null;
    await p.tick(600);
    assert.equal(p.calls('list_disks').length, reloads + 1, 'reloaded once');
    assert.equal(line(), null, 'the new card of a closed disk has no upload line');
    const polls = p.calls('upload_status').length;
    await p.tick(5000);
    assert.equal(p.calls('upload_status').length, polls, 'the old card stopped polling');
    assert.equal(p.calls('list_disks').length, reloads + 1);
  });

  test('a null answer without earlier activity does not reload; a failed poll keeps the pace', async () => {
    let answer = null;
    const p = await signedIn({ list_disks: [cloud({ mounted_on: 'E:' })],
      upload_status: () => { if (answer === 'fail') throw 'x'; return answer; },
      pending_status: fail('no') });
    await p.tick(3000); // the sign-in's own reloads are over
    const reloads = p.calls('list_disks').length;
    await p.tick(3000);
    assert.equal(p.calls('list_disks').length, reloads);
    answer = { pending: 2, closing: false, kbps: 0 };
    await p.tick(1000);
    answer = 'fail';
    const n = p.calls('upload_status').length;
    await p.tick(600);
    assert.equal(p.calls('upload_status').length, n + 1);
    await p.tick(600);
    assert.equal(p.calls('upload_status').length, n + 2, 'still at the uploading pace');
    assert.equal(card(p, 'foto').querySelector('.disk-upload').textContent, '⬆ 2 in caricamento…');
  });

  test('"🔄 Sincronizza ora" shows with pending changes, syncs and hides; a failure goes to the error routing', async () => {
    let sync = null;
    const p = await signedIn({ list_disks: [cloud({ mounted_on: 'E:' })], upload_status: null,
      pending_status: { has_pending: true, files: 1, chunks: 4 }, sync_now: () => sync });
    const btn = () => [...card(p, 'foto').querySelectorAll('button')].find((b) => b.textContent.startsWith('🔄'));
    assert.ok(!btn().classList.contains('hidden'));
    assert.equal(btn().previousElementSibling.textContent, 'Apri');
    await p.click(btn());
    assert.deepEqual(p.calls('sync_now')[0].args, { name: 'Foto' });
    assert.equal(p.text('confirm-title'), 'Sincronizzato');
    await p.click('confirm-ok');
    assert.ok(btn().classList.contains('hidden'));
    assert.equal(btn().textContent, '🔄 Sincronizza ora');

    btn().classList.remove('hidden');
    sync = fail('Offline: riconnettiti per sincronizzare le modifiche.');
    p.bridge.handlers.sync_now = sync;
    await p.click(btn());
    assert.ok(!btn().disabled);
    assert.equal(btn().textContent, '🔄 Sincronizza ora');
    assert.ok(!btn().classList.contains('hidden'));
    assert.match(p.document.body.textContent, /Offline: riconnettiti per sincronizzare le modifiche\./);
  });
});

describe('offline cache dialog', () => {
  const open = async (handlers) => {
    const p = await signedIn({ list_disks: [disk({ name: 'Foto', space: 'cloud' })], upload_status: null, ...handlers });
    const c = card(p, 'foto');
    const entry = [...c.querySelectorAll('.menu-item')].find((b) => b.textContent.includes('Offline'));
    await p.click(entry);
    return p;
  };

  test('figures, pending changes and the three actions', async () => {
    let pending = { has_pending: true, files: 3, chunks: 17 };
    const p = await open({
      cache_stats: { entries: 12, bytes: 1572864, pinned_bytes: 524288, cap: 2147483648 },
      pending_status: () => pending,
      pin_disk: null, clear_cache: null,
      publish_disk: () => { pending = { has_pending: false, files: 0, chunks: 0 }; return null; },
    });
    assert.ok(p.visible('cache-overlay'));
    assert.equal(p.text('cache-disk'), 'Foto');
    assert.equal(p.text('cache-stats'), 'In cache: 1.5 MB (di cui offline 512.0 KB) · limite 2.00 GB · 12 chunk');
    assert.equal(p.text('cache-pending'), '🔄 3 file con modifiche da sincronizzare (17 blocchi). Si sincronizzano da sole quando sei online.');
    assert.ok(p.visible('cache-publish'));
    await p.click('cache-pin-all');
    assert.deepEqual(p.calls('pin_disk')[0].args, { name: 'Foto' });
    assert.equal(p.text('cache-msg'), 'Fatto: tutti i file sono ora disponibili offline.');
    await p.click('cache-clear');
    assert.equal(p.text('cache-msg'), 'Cache svuotata (i file resi offline restano).');
    await p.click('cache-publish');
    assert.equal(p.text('cache-msg'), 'Modifiche sincronizzate sul cloud.');
    assert.equal(p.text('cache-pending'), 'Tutto sincronizzato.');
    assert.ok(!p.visible('cache-publish'));
    await p.click('cache-close');
    assert.ok(!p.visible('cache-overlay'));
  });

  test('an Ephemeral disk, a failed pin and a failed synchronisation', async () => {
    const p = await open({
      cache_stats: null,
      pending_status: { has_pending: true, files: 1, chunks: 2 },
      pin_disk: fail('storage: offline: server non raggiungibile'),
      publish_disk: fail(SYS + 'rotto'),
    });
    assert.equal(p.text('cache-stats'), 'Questo disco non usa la cache (modalità Ephemeral).');
    await p.click('cache-pin-all');
    assert.equal(p.text('cache-msg'), 'storage: offline: server non raggiungibile');
    await p.click('cache-publish');
    assert.equal(p.text('cache-msg'), 'Sincronizzazione non riuscita.');
    assert.equal(p.text('confirm-title'), 'Sincronizzazione non riuscita');
    assert.doesNotMatch(p.text('confirm-msg'), /rotto/);
    assert.match(p.text('cache-pending'), /1 file con modifiche/);
  });
});
