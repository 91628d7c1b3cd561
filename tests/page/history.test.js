'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, disk } = require('./harness');

// Through JSON: the page's values belong to another realm.
const plain = (v) => JSON.parse(JSON.stringify(v));

/* ------------------------------------------------------- resizable columns */

describe('column grips', () => {
  test('the shift keeps both columns at 48 px or more', async () => {
    const p = await loadPage();
    const shift = p.fn('columnShift');
    const cases = [
      // [dx, start width, next start width, shift]
      [30, 200, 100, 30],
      [-30, 200, 100, -30],
      [500, 200, 100, 52], // far right: the next column stops at 48
      [-500, 200, 100, -152], // far left: the dragged column stops at 48
      [10, 48, 48, 0],
      [-10, 48, 48, 0],
      [20, 40, 40, 0], // too narrow for both: nothing moves, nothing negative
    ];
    for (const [dx, w0, w1, want] of cases) assert.equal(shift(dx, w0, w1), want, `${dx} ${w0} ${w1}`);
  });

  // A header of the given widths as laid out (jsdom lays out nothing).
  async function table(p, widths, onClick) {
    const doc = p.document;
    const t = doc.createElement('table');
    const row = t.createTHead().insertRow();
    for (const w of widths) {
      const th = doc.createElement('th');
      Object.defineProperty(th, 'offsetWidth', { get: () => parseInt(th.style.width, 10) || w });
      th.addEventListener('click', onClick || (() => {}));
      row.append(th);
    }
    doc.body.append(t);
    p.fn('makeColumnsResizable')(t);
    return [...row.cells];
  }

  const mouse = (p, target, type, pageX) => {
    const e = new p.window.MouseEvent(type, { bubbles: true, cancelable: true, clientX: pageX });
    target.dispatchEvent(e);
    return e;
  };

  test('n columns get n − 1 grips; one column gets none', async () => {
    const p = await loadPage();
    const cells = await table(p, [100, 100, 100]);
    assert.deepEqual(cells.map((c) => c.querySelectorAll('.col-grip').length), [1, 1, 0]);
    const single = await table(p, [100]);
    assert.equal(single[0].querySelectorAll('.col-grip').length, 0);
  });

  test('a drag moves width to the next column, stops at 48 px and ends outside the table', async () => {
    const p = await loadPage();
    const cells = await table(p, [200, 100, 80]);
    const grip = cells[0].querySelector('.col-grip');
    const down = mouse(p, grip, 'mousedown', 500);
    assert.ok(down.defaultPrevented);
    assert.equal(p.document.body.style.userSelect, 'none');
    mouse(p, p.document, 'mousemove', 530);
    assert.deepEqual([cells[0].style.width, cells[1].style.width], ['230px', '70px']);
    mouse(p, p.document, 'mousemove', 2000);
    assert.deepEqual([cells[0].style.width, cells[1].style.width], ['252px', '48px']);
    mouse(p, p.document, 'mousemove', -2000);
    assert.deepEqual([cells[0].style.width, cells[1].style.width], ['48px', '252px']);
    assert.equal(cells[2].style.width, '');
    mouse(p, p.document.body, 'mouseup', -2000);
    assert.equal(p.document.body.style.userSelect, '');
    mouse(p, p.document, 'mousemove', 600);
    assert.equal(cells[0].style.width, '48px');
  });

  test('a click on a grip does not reach its header', async () => {
    const p = await loadPage();
    let clicks = 0;
    const cells = await table(p, [100, 100], () => { clicks += 1; });
    await p.click(cells[0].querySelector('.col-grip'));
    assert.equal(clicks, 0);
    await p.click(cells[0]);
    assert.equal(clicks, 1);
  });
});

/* -------------------------------------------------------------- file trash */

const ITEMS = [
  { id: '5', original_path: '/Documenti/barca.txt', kind: 'file', deleted_at: 1_700_000_500, size: 300 },
  { id: '4', original_path: '/àbaco.txt', kind: 'file', deleted_at: 1_700_000_400, size: 100 },
  { id: '3', original_path: '/Zeta/Abaco.txt', kind: 'file', deleted_at: 1_700_000_300, size: 200 },
  { id: '2', original_path: '/Archivio', kind: 'dir', deleted_at: 1_700_000_200, size: 0 },
];

function trashHandlers(over = {}) {
  return {
    trash_list: ITEMS,
    trash_clean_technical: { items: [], bytes: 0, freed: null },
    list_disks: [disk({ name: 'lavoro' }), disk({ name: 'foto' })],
    ...over,
  };
}

async function trashOpen(over = {}, name = 'lavoro') {
  const p = await loadPage({ handlers: trashHandlers(over) });
  await p.fn('openTrash')(name, 'local');
  await p.flush();
  return p;
}

const names = (p) => [...p.$('trash-body').querySelectorAll('tbody tr')].map((r) => r.cells[0].title);
const headers = (p) => [...p.$('trash-body').querySelectorAll('th')].map((h) => h.firstChild ? h.firstChild.textContent : '');
const header = (p, label) => [...p.$('trash-body').querySelectorAll('th')].find((h) => h.textContent.startsWith(label));
const rowButton = (p, name, label) => [...p.$('trash-body').querySelectorAll('tbody tr')]
  .find((r) => r.cells[0].title === name).querySelector(`button[aria-label="${label}"]`);

describe('file trash', () => {
  test('splitPath', async () => {
    const p = await loadPage();
    const cases = [
      ['/Documenti/relazione.pdf', 'relazione.pdf', '/Documenti'],
      ['/relazione.pdf', 'relazione.pdf', '/'],
      ['relazione.pdf', 'relazione.pdf', '—'],
      ['/a/b/', '', '/a/b'],
    ];
    for (const [path, name, dir] of cases) assert.deepEqual(plain(p.fn('splitPath')(path)), { name, dir }, path);
  });

  test('sorting by the four columns, Italian collation at base strength, stable on ties', async () => {
    const p = await trashOpen();
    assert.ok(p.visible('trash-overlay'));
    assert.equal(p.text('trash-disk'), 'lavoro');
    assert.deepEqual(plain(p.calls('trash_list')[0].args), { name: 'lavoro', space: 'local' });
    assert.deepEqual(headers(p), ['Nome', 'Percorso originale', 'Dimensione', 'Eliminato il ▼', '']);
    assert.deepEqual(names(p), ['barca.txt', 'àbaco.txt', 'Abaco.txt', 'Archivio']);
    const steps = [
      ['Nome', 'Nome ▲', ['àbaco.txt', 'Abaco.txt', 'Archivio', 'barca.txt']],
      ['Nome', 'Nome ▼', ['barca.txt', 'Archivio', 'àbaco.txt', 'Abaco.txt']],
      ['Percorso originale', 'Percorso originale ▲', ['àbaco.txt', 'Archivio', 'barca.txt', 'Abaco.txt']],
      ['Dimensione', 'Dimensione ▲', ['Archivio', 'àbaco.txt', 'Abaco.txt', 'barca.txt']],
      ['Eliminato il', 'Eliminato il ▼', ['barca.txt', 'àbaco.txt', 'Abaco.txt', 'Archivio']],
      ['Eliminato il', 'Eliminato il ▲', ['Archivio', 'Abaco.txt', 'àbaco.txt', 'barca.txt']],
    ];
    for (const [click, mark, want] of steps) {
      await p.click(header(p, click));
      assert.ok(headers(p).includes(mark), mark);
      assert.deepEqual(names(p), want, mark);
    }
    assert.equal(p.calls('trash_list').length, 1); // redrawn from the kept list
    // The order chosen stays for another disk's trash.
    await p.click(header(p, 'Nome'));
    p.fn('closeTrash')();
    await p.fn('openTrash')('foto', 'local');
    assert.ok(headers(p).includes('Nome ▲'));
  });

  test('cells: icons, titles, sizes, and the restore goes back to its path', async () => {
    const p = await trashOpen();
    const row = [...p.$('trash-body').querySelectorAll('tbody tr')][0];
    assert.equal(row.cells[0].textContent, '📄 barca.txt');
    assert.equal(row.cells[1].textContent, '/Documenti');
    assert.equal(row.cells[1].title, '/Documenti/barca.txt');
    assert.equal(row.cells[2].textContent, '300 B');
    assert.ok(names(p).includes('Archivio'));
    assert.ok(p.$('trash-body').textContent.includes('📁 Archivio'));
    assert.ok(p.$('trash-body').querySelector('.hist-scroll > table.hist-table'));
    p.bridge.handlers.trash_restore = 'ok';
    await p.click(rowButton(p, 'àbaco.txt', 'Ripristina'));
    assert.deepEqual(plain(p.calls('trash_restore')[0].args), { name: 'lavoro', space: 'local', id: '4', replace: false });
    assert.equal(p.calls('trash_list').length, 2);
    assert.ok(p.calls('list_disks').length >= 1);
  });

  const freed = [
    { name: 'deleting one item that freed 4 chunks', button: 'delete', cmd: 'trash_delete',
      result: { chunks_removed: 4, bytes_freed: 1536 }, want: 'Liberati 4 chunk (1.5 KB).' },
    { name: 'emptying with every chunk still used', button: 'empty', cmd: 'trash_empty',
      result: { chunks_removed: 0, bytes_freed: 0 }, want: 'Nessuno spazio da liberare (chunk ancora in uso).' },
  ];
  for (const c of freed) {
    test(c.name, async () => {
      const p = await trashOpen({ [c.cmd]: c.result });
      if (c.button === 'delete') await p.click(rowButton(p, 'barca.txt', 'Elimina definitivamente'));
      else await p.click('trash-empty');
      assert.ok(p.visible('confirm-overlay'));
      assert.equal(p.text('confirm-msg'), c.button === 'delete'
        ? 'Eliminare definitivamente "/Documenti/barca.txt" dal cestino?'
        : 'Svuotare tutto il cestino? Gli elementi non saranno più ripristinabili.');
      await p.click('confirm-ok');
      assert.equal(p.text('trash-status'), c.want);
      assert.equal(p.calls(c.cmd).length, 1);
    });
  }

  test('cancel or Escape in a confirmation calls nothing and leaves the trash open', async () => {
    const p = await trashOpen({ trash_empty: { chunks_removed: 0, bytes_freed: 0 } });
    await p.click('trash-empty');
    await p.click('confirm-cancel');
    await p.click(rowButton(p, 'barca.txt', 'Elimina definitivamente'));
    await p.key('Escape');
    assert.ok(!p.visible('confirm-overlay'));
    assert.ok(p.visible('trash-overlay'));
    assert.equal(p.calls('trash_empty').length + p.calls('trash_delete').length, 0);
    await p.key('Escape');
    assert.ok(!p.visible('trash-overlay'));
  });

  test('a mounted disk: the shell text and an empty body', async () => {
    const p = await trashOpen({ trash_list: fail('Smonta il disco per gestire il cestino.') });
    assert.equal(p.text('trash-err'), 'Smonta il disco per gestire il cestino.');
    assert.equal(p.$('trash-body').children.length, 0);
  });

  test('an empty trash', async () => {
    const p = await trashOpen({ trash_list: [] });
    assert.equal(p.text('trash-body'), 'Cestino vuoto.');
  });

  const preview = (n) => ({
    items: Array.from({ length: n }, (_, i) => ({ original_path: `/t/f${i}`, reason: ['nome_tecnico', 'vuoto', 'strano'][i % 3] })),
    bytes: 2048, freed: null,
  });
  test('the clean-up button follows the dry run', async () => {
    const cases = [[0, null], [1, '🧹 Pulisci 1 elemento tecnico'], [15, '🧹 Pulisci 15 elementi tecnici']];
    for (const [n, label] of cases) {
      const p = await trashOpen({ trash_clean_technical: preview(n) });
      assert.deepEqual(plain(p.calls('trash_clean_technical')[0].args), { name: 'lavoro', space: 'local', dryRun: true });
      assert.equal(p.visible('trash-clean'), label !== null, String(n));
      if (label) {
        assert.equal(p.text('trash-clean'), label);
        assert.equal(p.$('trash-clean').title, 'Non sono file che hai eliminato tu (2.0 KB da liberare)');
      }
    }
    const failing = await trashOpen({ trash_clean_technical: fail('no') });
    assert.ok(!failing.visible('trash-clean'));
    assert.equal(failing.text('trash-err'), '');
  });

  test('the clean-up lists 12 items with their reasons, then runs for real', async () => {
    let real = 0;
    const p = await trashOpen({
      trash_clean_technical: (a) => (a.dryRun ? preview(15) : (real += 1, { ...preview(15), freed: { chunks_removed: 2, bytes_freed: 10 } })),
    });
    await p.click('trash-clean');
    const msg = p.text('confirm-msg').split('\n');
    assert.equal(msg[0], '15 elementi (2.0 KB) non sono file che hai eliminato tu: sono file di servizio delle applicazioni, gusci vuoti o copie già sostituite.');
    assert.equal(msg[2], "• /t/f0 — file di servizio di un'applicazione");
    assert.equal(msg[3], '• /t/f1 — file vuoto (0 byte)');
    assert.equal(msg[4], '• /t/f2 — strano');
    assert.equal(msg[14], '…e altri 3.');
    assert.equal(msg.at(-1), 'Toglierli dal cestino e liberare lo spazio?');
    await p.click('confirm-ok');
    assert.equal(real, 1);
    assert.equal(p.text('trash-status'), 'Liberati 2 chunk (10 B).');
  });

  test('the card of an unmounted disk opens its trash; a mounted one has no trash button', async () => {
    const p = await loadPage({ handlers: trashHandlers({ list_disks: [disk({ name: 'lavoro' }), disk({ name: 'su', mounted_on: 'Z:' })] }) });
    await p.signIn();
    const btn = (name, text) => [...p.document.querySelectorAll(`.card[data-name="${name}"] button`)].find((b) => b.textContent === text);
    assert.equal(btn('su', '🗑 Cestino'), undefined);
    assert.equal(btn('lavoro', '🕘 Cronologia'), undefined); // local disks keep no history
    await p.click(btn('lavoro', '🗑 Cestino'));
    assert.ok(p.visible('trash-overlay'));
    assert.equal(p.text('trash-disk'), 'lavoro');
  });
});

/* ------------------------------------------------------------ disk history */

const T = 1_700_000_000;
const snap = (seq, at, over = {}) => ({ seq, created_at: at, label: '', auto: false, summary: null, ...over });

describe('history merge', () => {
  const cases = [
    { name: 'a checkpoint 5 s from a point is absorbed, 6 s is not',
      snaps: [snap(1, T)], cps: [{ at: T + 5 }, { at: T - 6 }],
      want: [['snapshot', T], ['checkpoint', T - 6]] },
    { name: 'equal times: snapshots first, in list order',
      snaps: [snap(2, T + 100), snap(1, T + 100)], cps: [{ at: T + 200 }, { at: T - 100 }],
      want: [['checkpoint', T + 200], ['snapshot', T + 100, 2], ['snapshot', T + 100, 1], ['checkpoint', T - 100]] },
    { name: 'no points', snaps: [], cps: [{ at: T }, { at: T + 1 }], want: [['checkpoint', T + 1], ['checkpoint', T]] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await loadPage();
      const got = plain(p.fn('mergeTimeline')(c.snaps, c.cps)).map((i) => (i.kind === 'snapshot' ? [i.kind, i.at, i.seq] : [i.kind, i.at]));
      assert.deepEqual(got, c.want.map((w) => (w[0] === 'snapshot' && w.length === 2 ? [...w, 1] : w)));
    });
  }

  test('labels', async () => {
    const p = await loadPage();
    const cases = [['sync', 'Sincronizzato'], ['Sincronizzato', 'Sincronizzato'], ['publish', 'Pubblicato'],
      ['Pubblicato', 'Pubblicato'], ['prima di pulire', 'prima di pulire'], [null, ''], [undefined, '']];
    for (const [label, want] of cases) assert.equal(p.fn('snapshotLabelText')(label), want, String(label));
  });

  test('summary lines in order, overflow lines marked', async () => {
    const p = await loadPage();
    const lines = plain(p.fn('versionSummaryLines')({
      added: { names: ['a'], more: 2 }, modified: { names: ['m'], more: 0 }, deleted: { names: [], more: 0 },
      renamed: { pairs: [['x', 'y', true], ['u', 'v', false]], more: 1 },
    }));
    assert.deepEqual(lines.map((l) => [l.sym, l.cls, l.text, l.more]), [
      ['+', 'add', 'a', false], ['+', 'add', 'altri 2', true], ['m', 'mod', 'm', false],
      ['m', 'ren', 'x → y', false], ['', 'ren', 'u → v', false], ['', 'ren', 'altri 1 rinominati', true],
    ]);
  });
});

function historyHandlers(over = {}) {
  return {
    snapshot_list: [snap(3, T + 100, { label: 'sync' }), snap(2, T + 50, { auto: true }), snap(1, T, { summary: { added: { names: [], more: 0 }, modified: { names: [], more: 0 }, deleted: { names: [], more: 0 }, renamed: { pairs: [], more: 0 } } })],
    cloud_disk_versions: [{ at: T + 103 }, { at: T + 20 }, { at: T - 50 }],
    cloud_disk_version_summary: null,
    snapshot_view_status: null,
    cloud_disk_version_view_open: null,
    snapshot_would_duplicate: null,
    list_disks: [],
    ...over,
  };
}

async function historyOpen(over = {}) {
  const p = await loadPage({ handlers: historyHandlers(over) });
  await p.fn('openVersions')('Foto', 'local');
  await p.flush();
  return p;
}

const entries = (p) => [...p.$('versions-body').querySelectorAll('tbody tr')].map((r) => r.cells[1].textContent);
const histButton = (p, row, label) => p.$('versions-body').querySelectorAll('tbody tr')[row].querySelector(`button[aria-label="${label}"]`);

describe('history view', () => {
  test('points and checkpoints on one line, absorbed checkpoints keep their numbers', async () => {
    const p = await historyOpen();
    assert.ok(p.visible('versions-overlay'));
    assert.equal(p.text('versions-disk'), 'Foto');
    assert.deepEqual(plain(p.calls('snapshot_list')[0].args), { name: 'Foto', space: 'local' });
    // The newest checkpoint (3) lies within 5 s of point 3: two checkpoint rows, 2 and 1.
    assert.deepEqual(entries(p), ['📸 #3 Sincronizzato', '📸 #2 auto automatico', '🕘 Versione 2 checkpoint', '📸 #1 punto', '🕘 Versione 1 checkpoint']);
    const rows = p.$('versions-body').querySelectorAll('tbody tr');
    assert.equal(rows[1].cells[1].querySelector('.badge').textContent, 'auto');
    assert.equal(rows[3].cells[2].textContent, '—'); // a point whose summary has no lines
    assert.equal(rows[2].cells[2].textContent, '(punto di ripristino anti-ransomware)'); // null summary
    assert.equal(rows[2].querySelector('button[aria-label="Elimina questo punto"]'), null);
    assert.ok(rows[0].querySelector('button[aria-label="Elimina questo punto"]'));
    assert.equal(p.calls('cloud_disk_version_summary').length, 2);
  });

  test('both lists failing shows the empty text', async () => {
    const p = await historyOpen({ snapshot_list: fail('x'), cloud_disk_versions: fail('y') });
    assert.equal(p.text('versions-body'), 'Nessun punto in cronologia (serve la Protezione anti-ransomware attiva; finestra di 30 giorni).');
    assert.equal(p.text('versions-err'), '');
  });

  test('a summary of four lines shows three and a toggle', async () => {
    const summary = { added: { names: ['a', 'b', 'c'], more: 2 }, modified: { names: [], more: 0 }, deleted: { names: [], more: 0 }, renamed: { pairs: [], more: 0 } };
    const p = await historyOpen({ snapshot_list: [snap(1, T, { summary })], cloud_disk_versions: [] });
    const cell = p.$('versions-body').querySelector('tbody tr').cells[2];
    const hidden = () => [...cell.querySelectorAll('.ver-line')].map((l) => l.classList.contains('hidden'));
    assert.deepEqual(hidden(), [false, false, false, true]);
    assert.ok(cell.querySelectorAll('.ver-line')[3].classList.contains('ver-more'));
    const toggle = cell.querySelector('.ver-toggle');
    assert.equal(toggle.textContent, '… mostra tutte (4)');
    await p.click(toggle);
    assert.deepEqual(hidden(), [false, false, false, false]);
    assert.equal(toggle.textContent, 'mostra meno');
    await p.click(toggle);
    assert.deepEqual(hidden(), [false, false, false, true]);
  });

  test('creating a point: the duplicate question, cancel creates nothing, consent creates', async () => {
    const p = await historyOpen({ snapshot_would_duplicate: 7, snapshot_create: snap(8, T) });
    await p.type('versions-label', '  prima di pulire ');
    await p.click('versions-create');
    assert.equal(p.text('confirm-msg'), "Non ci sono modifiche dall'ultimo punto (#7): il nuovo punto sarebbe identico. Crearlo comunque?");
    await p.click('confirm-cancel');
    assert.equal(p.calls('snapshot_create').length, 0);
    await p.click('versions-create');
    await p.click('confirm-ok');
    assert.deepEqual(plain(p.calls('snapshot_create')[0].args), { name: 'Foto', space: 'local', label: 'prima di pulire' });
    assert.equal(p.text('versions-status'), 'Punto creato.');
    assert.equal(p.$('versions-label').value, '');
    assert.equal(p.calls('snapshot_list').length, 2);
  });

  test('a failing duplicate check is skipped; a failing create shows its text', async () => {
    const p = await historyOpen({ snapshot_would_duplicate: fail('x'), snapshot_create: fail('disco non trovato') });
    await p.click('versions-create');
    assert.ok(!p.visible('confirm-overlay'));
    assert.equal(p.text('versions-err'), 'disco non trovato');
  });

  const deletes = [
    [{ chunks_removed: 0, bytes_freed: 0 }, 'Nessuno spazio da liberare (blocchi ancora in uso).'],
    [{ chunks_removed: 3, bytes_freed: 2048 }, 'Liberati 3 blocchi (2.0 KB).'],
  ];
  for (const [stats, want] of deletes) {
    test(`deleting a point: ${want}`, async () => {
      const p = await historyOpen({ snapshot_delete: stats });
      await p.click(histButton(p, 0, 'Elimina questo punto'));
      assert.ok(p.text('confirm-msg').startsWith('Rimuove il **nome** del punto #3 ('));
      assert.ok(p.text('confirm-msg').includes('checkpoint "Versione N". Lo spazio'));
      await p.click('confirm-ok');
      assert.deepEqual(plain(p.calls('snapshot_delete')[0].args), { name: 'Foto', space: 'local', seq: 3 });
      assert.equal(p.text('versions-status'), want);
    });
  }

  test('restoring a point and a checkpoint; a refusal is shown as received', async () => {
    const p = await historyOpen({ snapshot_restore: null, cloud_recover_disk: fail('Smonta il disco prima di ripristinare una versione precedente.') });
    await p.click(histButton(p, 0, 'Ripristina'));
    assert.ok(p.text('confirm-msg').startsWith('Ripristinare il disco "Foto" a questo stato ('));
    await p.click('confirm-ok');
    assert.deepEqual(plain(p.calls('snapshot_restore')[0].args), { name: 'Foto', space: 'local', seq: 3 });
    assert.ok(p.text('versions-status').startsWith('Disco ripristinato allo stato del '));
    assert.equal(p.$('versions-status').className, 'ok-msg');
    await p.click(histButton(p, 2, 'Ripristina'));
    await p.click('confirm-ok');
    assert.deepEqual(plain(p.calls('cloud_recover_disk')[0].args), { name: 'Foto', at: T + 20 });
    assert.equal(p.text('versions-err'), 'Smonta il disco prima di ripristinare una versione precedente.');
    assert.equal(p.text('versions-status'), '');
  });

  test('views: the checkpoint view wins the bar; closing the overlay closes both', async () => {
    const p = await historyOpen({
      snapshot_view: { drive: 'Z:', seq: 3 },
      snapshot_view_status: { drive: 'Z:', seq: 3 },
      cloud_disk_version_view_open: { drive: 'Y:', at: T + 20 },
      snapshot_close_view: null,
      cloud_close_disk_version_view: null,
    });
    assert.ok(p.visible('versions-view-bar'));
    assert.equal(p.text('versions-view-bar'), '📂 Versione 2 — disco temporaneo in sola lettura su Y:. ApriChiudi Y:');
    p.bridge.handlers.cloud_disk_version_view_open = null;
    await p.click(histButton(p, 0, 'Visualizza in sola lettura'));
    assert.deepEqual(plain(p.calls('snapshot_view')[0].args), { name: 'Foto', space: 'local', seq: 3 });
    assert.ok(p.text('versions-view-bar').startsWith('📂 Punto #3 — disco temporaneo in sola lettura su Z:.'));
    await p.key('Escape');
    assert.ok(!p.visible('versions-overlay'));
    assert.deepEqual(plain(p.calls('snapshot_close_view').map((c) => c.args)), [{ name: 'Foto' }]);
    assert.deepEqual(plain(p.calls('cloud_close_disk_version_view').map((c) => c.args)), [{ name: 'Foto' }]);
  });

  test('a view that cannot get a letter shows the shell text', async () => {
    const p = await historyOpen({ snapshot_view: fail('Nessuna lettera di unità libera.') });
    await p.click(histButton(p, 0, 'Visualizza in sola lettura'));
    assert.equal(p.text('versions-err'), 'Nessuna lettera di unità libera.');
    assert.equal(p.text('versions-status'), '');
    assert.ok(!p.visible('versions-view-bar'));
  });

  test('a cloud card offers the history, mounted or not', async () => {
    const p = await loadPage({ handlers: historyHandlers({
      cloud_status: { connected: true, online: true, email: 'a@b.it' },
      list_disks: [disk({ name: 'Foto', space: 'cloud' }), disk({ name: 'Su', space: 'cloud', mounted_on: 'Z:' })],
      pending_status: null,
    }) });
    await p.signIn();
    const btn = (name) => [...p.document.querySelectorAll(`.card[data-name="${name}"] button`)].find((b) => b.textContent === '🕘 Cronologia');
    assert.ok(btn('su'));
    await p.click(btn('foto'));
    assert.ok(p.visible('versions-overlay'));
    assert.deepEqual(plain(p.calls('snapshot_list')[0].args), { name: 'Foto', space: 'cloud' });
  });
});

/* ------------------------------------------- automatic-snapshot default */

describe('debug panel: automatic-snapshot default', () => {
  test('opening fills the field from the settings, or hides the block without them', async () => {
    const cases = [
      // [snapshot_settings answer, field value, placeholder, block shown]
      [{ global: 1800, builtin: 600 }, '30', 'built-in 10', true],
      [{ global: null, builtin: 600 }, '', 'built-in 10', true],
      [{ global: 0, builtin: 600 }, '', 'built-in 10', true],
      [{ global: 90, builtin: 600 }, '2', 'built-in 10', true], // 1.5 min rounds to 2
      [fail('comando sconosciuto'), null, null, false],
    ];
    for (const [answer, value, placeholder, shown] of cases) {
      const p = await loadPage({ handlers: { snapshot_settings: answer, debug_disk_info: [] } });
      p.$('debug-snap-msg').textContent = 'vecchio';
      await p.fn('openDebugPanel')();
      await p.flush();
      const label = JSON.stringify(answer);
      assert.equal(p.visible('debug-snap'), shown, label);
      assert.equal(p.text('debug-snap-msg'), '', label);
      if (shown) {
        assert.equal(p.$('debug-snap-int-min').value, value, label);
        assert.equal(p.$('debug-snap-int-min').placeholder, placeholder, label);
      }
    }
  });

  test('"Salva" sends the minutes as seconds, or null when empty, and refuses what is not a number ≥ 1', async () => {
    const INVALID = 'Numero di minuti non valido (≥ 1) o lascia vuoto.';
    const cases = [
      // [typed, secs sent (undefined: no call), message class, message]
      ['15', 900, 'ok-msg', 'Default: snapshot ogni 15 min (dal prossimo montaggio).'],
      [' 1 5 ', 900, 'ok-msg', 'Default: snapshot ogni 15 min (dal prossimo montaggio).'],
      ['1440', 86400, 'ok-msg', 'Default: snapshot ogni 1440 min (dal prossimo montaggio).'],
      ['', null, 'ok-msg', 'Default: built-in per-build (dal prossimo montaggio).'],
      ['0', undefined, 'err', INVALID],
      ['abc', undefined, 'err', INVALID],
      ['-5', undefined, 'err', INVALID],
    ];
    for (const [typed, secs, cls, text] of cases) {
      const p = await loadPage({ handlers: { snapshot_settings: { global: null, builtin: 600 }, set_global_snapshot_interval: null } });
      // A number input drops text it cannot parse; the page must still read what it holds.
      Object.defineProperty(p.$('debug-snap-int-min'), 'value', { value: typed, writable: true });
      await p.click('debug-snap-int-save');
      const sent = p.calls('set_global_snapshot_interval');
      if (secs === undefined) assert.equal(sent.length, 0, typed);
      else assert.deepEqual(plain(sent[0].args), { secs }, typed);
      assert.equal(p.$('debug-snap-msg').className, cls, typed);
      assert.equal(p.text('debug-snap-msg'), text, typed);
    }
  });

  test('a failed save shows the shell\'s text as an error', async () => {
    const p = await loadPage({ handlers: { set_global_snapshot_interval: fail('scrittura impostazioni fallita') } });
    p.$('debug-snap-int-min').value = '20';
    await p.click('debug-snap-int-save');
    assert.equal(p.$('debug-snap-msg').className, 'err');
    assert.equal(p.text('debug-snap-msg'), 'scrittura impostazioni fallita');
  });
});

describe('disk trash explanation', () => {
  test('says how long cloud disks stay and that local ones are deleted at once', async () => {
    const p = await loadPage();
    const para = p.$('disk-trash-overlay').querySelector('p.muted.small');
    assert.equal(para.textContent,
      'I dischi cloud Velmora eliminati restano qui recuperabili per 30 giorni, poi vengono rimossi definitivamente '
      + '(e lo spazio liberato). Puoi Ripristinarli o eliminarli subito. (I dischi locali e BYO vengono invece eliminati subito.)');
    assert.deepEqual([...para.querySelectorAll('strong')].map((b) => b.textContent),
      ['cloud Velmora', 'recuperabili per 30 giorni', 'Ripristinarli']);
    assert.equal(para.querySelector('em').textContent, '(I dischi locali e BYO vengono invece eliminati subito.)');
  });
});
