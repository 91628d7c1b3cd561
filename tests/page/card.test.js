'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, deferred, fail, disk, SYS } = require('./harness');

async function signedIn(handlers) {
  const p = await loadPage({ handlers });
  await p.signIn();
  return p;
}

const card = (p, name) => p.$('disk-list').querySelector(`.disk[data-name="${name}"]`);
const buttons = (el) => [...el.querySelectorAll('.disk-actions > button')].map((b) => b.textContent);
const byText = (el, text) => [...el.querySelectorAll('button')].find((b) => b.textContent === text);

describe('card states', () => {
  const cases = [
    {
      name: 'unmounted local',
      d: disk({ name: 'Lavoro', description: '<i>note</i>' }),
      badges: ['Locale', 'non montato'], buttons: ['Apri', '🗑 Cestino'], select: true, menu: true,
      figures: '3 file · 1 cartella · 1.5 KB logici · 2.0 KB fisici',
    },
    {
      name: 'mounted local',
      d: disk({ name: 'Lavoro', mounted_on: 'X:' }),
      badges: ['Locale', 'montato su X:'], buttons: ['Apri', 'Chiudi'], select: false, menu: false,
    },
    {
      name: 'mounted local with its folder',
      d: disk({ name: 'Lavoro', mounted_on: 'X:', mount_path: '/run/user/1000/velmora/X' }),
      badges: ['Locale', 'montato su X:'], buttons: ['Apri', 'Chiudi'], select: false, menu: false,
      path: '📁 /run/user/1000/velmora/X',
    },
    {
      name: 'reclaiming and damaged: the reclaim placeholder wins, without a count',
      d: disk({ name: 'Lavoro', reclaiming: true, damaged: true }),
      badges: ['🧹 in eliminazione…'], buttons: [], select: false, menu: false, reclaiming: true,
    },
    {
      name: 'reclaiming with progress',
      d: disk({ name: 'Lavoro', reclaiming: true, reclaiming_done: 120, reclaiming_total: 4000 }),
      badges: ['🧹 in eliminazione… 120 / 4000 blocchi'], buttons: [], select: false, menu: false, reclaiming: true,
    },
    {
      name: 'damaged',
      d: disk({ name: 'Lavoro', damaged: true, mounted_on: 'E:' }),
      badges: ['⚠ danneggiato'], buttons: ['🗑 Elimina'], select: false, menu: false,
    },
    {
      name: 'hosted cloud badge',
      d: disk({ name: 'Lavoro', space: 'cloud' }),
      badges: ['Velmora', 'non montato'], buttons: ['Apri', '🗑 Cestino', '🕘 Cronologia'], select: true, menu: true,
    },
    {
      name: 'brought storage badge',
      d: disk({ name: 'Lavoro', space: 'cloud', is_byo: true, byo_provider: '<Dropbox>' }),
      badges: ['BYO · <Dropbox>', 'non montato'], buttons: ['Apri', '🗑 Cestino', '🕘 Cronologia'], select: true, menu: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await signedIn({ list_disks: [c.d], cloud_status: { connected: true } });
      const el = card(p, 'lavoro');
      assert.ok(el);
      assert.deepEqual([...el.querySelectorAll('.disk-head .badge')].map((b) => b.textContent), c.badges);
      assert.deepEqual(buttons(el), c.buttons);
      assert.equal(!!el.querySelector('select'), c.select);
      assert.equal(!!el.querySelector('.disk-kebab'), c.menu);
      assert.equal(el.classList.contains('reclaiming'), !!c.reclaiming);
      assert.ok(el.classList.contains(c.d.space === 'cloud' ? 'disk-cloud' : 'disk-local'));
      assert.equal(el.querySelectorAll('i, b').length, 0, 'user and provider texts stay text');
      if (c.figures) assert.ok(el.textContent.includes(c.figures));
      const path = el.querySelector('.disk-path');
      assert.equal(path ? path.textContent : undefined, c.path);
      if (c.d.description && !c.d.reclaiming) {
        assert.equal(el.querySelector('.disk-desc').textContent, c.d.description);
        assert.equal(el.querySelector('.disk-desc').title, c.d.description);
      }
    });
  }
});

describe('mounting', () => {
  const letters = [
    { name: 'free letters with Z:', answer: ['E:', 'F:', 'Z:'], options: ['E:', 'F:', 'Z:'], selected: 'Z:', enabled: true },
    { name: 'free letters without Z:', answer: ['G:', 'H:'], options: ['G:', 'H:'], selected: 'G:', enabled: true },
    { name: 'no free letter', answer: [], options: ['—'], selected: '—', enabled: false },
    { name: 'the lookup fails', answer: fail('x'), options: ['E:', 'F:', 'G:', 'N:', 'O:', 'P:', 'W:', 'X:', 'Y:', 'Z:'], selected: 'Z:', enabled: true },
  ];
  for (const c of letters) {
    test(c.name, async () => {
      const p = await signedIn({ list_disks: [disk()], free_drives: c.answer });
      const el = card(p, 'lavoro');
      const sel = el.querySelector('select');
      assert.deepEqual([...sel.options].map((o) => o.value), c.options);
      assert.equal(sel.value, c.selected);
      const mount = byText(el, 'Apri');
      assert.equal(mount.disabled, !c.enabled);
      if (!c.enabled) assert.match(mount.title, /^Nessuna lettera di unità libera/);
    });
  }

  test('"Apri" mounts on the chosen letter and the new card shows it; "Chiudi" unmounts', async () => {
    const state = { mounted: null };
    const p = await signedIn({
      list_disks: () => [disk({ mounted_on: state.mounted })],
      mount_disk: (a) => { state.mounted = a.drive; return false; },
      unmount_disk: () => { state.mounted = null; return null; },
      open_in_explorer: null,
    });
    const el = card(p, 'lavoro');
    el.querySelector('select').value = 'F:';
    await p.click(byText(el, 'Apri'));
    assert.deepEqual(p.calls('mount_disk').map((c) => c.args), [{ name: 'lavoro', drive: 'F:', space: 'local' }]);
    const mounted = card(p, 'lavoro');
    assert.ok(mounted.textContent.includes('montato su F:'));
    await p.click(byText(mounted, 'Apri'));
    assert.deepEqual(p.calls('open_in_explorer').map((c) => c.args), [{ name: 'lavoro', space: 'local' }]);
    await p.click(byText(mounted, 'Chiudi'));
    assert.deepEqual(p.calls('unmount_disk').map((c) => c.args), [{ name: 'lavoro', space: 'local' }]);
    assert.ok(card(p, 'lavoro').textContent.includes('non montato'));
  });

  const failures = [
    { name: 'a user error goes to the toast, the list is not reloaded', err: 'La lettera F: è già in uso: scegline un\'altra.', toast: true },
    { name: 'a system error opens the report popup', err: SYS + 'montaggio fallito', toast: false },
  ];
  for (const c of failures) {
    test(`mount failure: ${c.name}`, async () => {
      const p = await signedIn({ list_disks: [disk()], mount_disk: fail(c.err) });
      const loads = p.calls('list_disks').length;
      await p.click(byText(card(p, 'lavoro'), 'Apri'));
      assert.equal(p.calls('list_disks').length, loads);
      assert.equal(p.visible('user-error-toast'), c.toast);
      assert.equal(p.visible('confirm-overlay'), !c.toast);
    });
  }

  test('a failing "Apri" of a mounted disk writes into the error line', async () => {
    const p = await signedIn({ list_disks: [disk({ mounted_on: 'E:' })], open_in_explorer: fail('Nessun programma per aprire la cartella.') });
    await p.click(byText(card(p, 'lavoro'), 'Apri'));
    assert.equal(p.text('disks-err'), 'Nessun programma per aprire la cartella.');
  });
});

describe('deleting', () => {
  const openDelete = async (p, name = 'lavoro') => {
    const el = card(p, name);
    await p.click(el.querySelector('.kebab-btn'));
    await p.click(byText(el, '🗑Elimina'));
    await p.tick(1);
  };

  const cases = [
    { name: 'local, secure ticked', d: disk(), tick: true, cmd: 'purge_disk', args: { name: 'lavoro', space: 'local', secure: true }, title: 'Elimina definitivamente il disco' },
    { name: 'local, secure unticked', d: disk(), tick: false, cmd: 'purge_disk', args: { name: 'lavoro', space: 'local', secure: false }, title: 'Elimina definitivamente il disco' },
    { name: 'brought storage: no option', d: disk({ space: 'cloud', is_byo: true }), cmd: 'purge_disk', args: { name: 'lavoro', space: 'cloud', secure: false }, title: 'Elimina definitivamente il disco' },
    { name: 'hosted cloud: into the disk trash', d: disk({ space: 'cloud' }), cmd: 'delete_disk', args: { name: 'lavoro', space: 'cloud' }, title: 'Elimina disco' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await signedIn({ list_disks: [c.d], purge_disk: null, delete_disk: null, cloud_status: { connected: true } });
      await openDelete(p);
      assert.equal(p.text('confirm-title'), c.title);
      const cb = p.$('secure-del-cb');
      assert.equal(!!cb, c.tick !== undefined);
      if (c.d.space === 'local') {
        assert.ok(p.text('confirm-msg').startsWith('Stai per eliminare DEFINITIVAMENTE il disco locale "lavoro".\n\n'));
        assert.ok(p.text('confirm-msg').endsWith('Se vuoi conservarli, fai prima un Export backup.\n\nScrivi il nome del disco per confermare:'));
      }
      if (cb) await p.check(cb, c.tick);
      assert.ok(p.$('confirm-ok').disabled);
      await p.type('confirm-input', 'Lavoro');
      assert.ok(p.$('confirm-ok').disabled, 'the name in another case does not do');
      await p.type('confirm-input', 'lavoro');
      await p.click('confirm-ok');
      assert.deepEqual(p.calls(c.cmd).map((x) => x.args), [c.args]);
      assert.equal(p.$('secure-del-cb'), null);
    });
  }

  test('cancelling deletes nothing and removes the secure option for the next dialog', async () => {
    const p = await signedIn({ list_disks: [disk()] });
    await openDelete(p);
    await p.click('confirm-cancel');
    assert.equal(p.calls('purge_disk').length, 0);
    assert.equal(p.$('secure-del-cb'), null);
    const next = p.fn('confirmDialog')({});
    await p.flush();
    assert.equal(p.$('secure-del-cb'), null);
    await p.click('confirm-ok');
    await next;
  });

  test('a damaged local disk is purged without the secure key and followed by the reclaim poll', async () => {
    const p = await signedIn({ list_disks: [disk({ damaged: true })], purge_disk: null });
    const polls = p.calls('reclaim_active').length;
    await p.tick(10000);
    await p.click(byText(card(p, 'lavoro'), '🗑 Elimina'));
    assert.equal(p.text('confirm-title'), 'Elimina disco danneggiato');
    assert.ok(p.text('confirm-msg').includes('Verrà eliminato definitivamente.'));
    await p.type('confirm-input', 'lavoro');
    await p.click('confirm-ok');
    assert.deepEqual(p.calls('purge_disk').map((x) => x.args), [{ name: 'lavoro', space: 'local' }]);
    assert.ok(p.calls('reclaim_active').length > polls + 1);
  });

  test('purge progress: the poll redraws the count until two idle ticks end it', async () => {
    let left = 3;
    const p = await signedIn({
      list_disks: () => (left > 0 ? [disk({ reclaiming: true, reclaiming_done: 3 - left, reclaiming_total: 3 })] : []),
      reclaim_active: () => (left > 0 ? 1 : 0),
    });
    // The sign-in starts the poll; its first tick has already run.
    const before = 0;
    const seen = [];
    p.fn('startReclaimPoll')();
    for (let i = 0; i < 4; i += 1) {
      await p.flush();
      const el = card(p, 'lavoro');
      seen.push([el ? el.querySelector('.badge').textContent : null, p.text('reclaim-chip')]);
      left -= 1;
      await p.tick(3000);
    }
    assert.deepEqual(seen, [
      ['🧹 in eliminazione… 0 / 3 blocchi', '🧹 1 in eliminazione'],
      ['🧹 in eliminazione… 1 / 3 blocchi', '🧹 1 in eliminazione'],
      ['🧹 in eliminazione… 2 / 3 blocchi', '🧹 1 in eliminazione'],
      [null, ''],
    ]);
    assert.equal(p.calls('reclaim_active').length - before, 5, 'three busy ticks, two idle ones');
    await p.tick(30000);
    assert.equal(p.calls('reclaim_active').length - before, 5, 'then the poll has ended');
    assert.ok(!p.visible('reclaim-chip'));
  });

  test('one poll at a time: two starts with nothing running make two ticks 3 s apart', async () => {
    const p = await signedIn({ list_disks: [] });
    await p.tick(10000);
    const before = p.calls('reclaim_active').length;
    p.fn('startReclaimPoll')();
    p.fn('startReclaimPoll')();
    await p.tick(2999);
    assert.equal(p.calls('reclaim_active').length, before + 1);
    await p.tick(1);
    assert.equal(p.calls('reclaim_active').length, before + 2);
    await p.tick(30000);
    assert.equal(p.calls('reclaim_active').length, before + 2);
  });
});

describe('menu', () => {
  test('one menu open at a time; a click outside closes it, inside the wrapper does not', async () => {
    const p = await signedIn({ list_disks: [disk({ name: 'a' }), disk({ name: 'b' })] });
    const [ma, mb] = ['a', 'b'].map((n) => card(p, n).querySelector('.disk-kebab'));
    await p.click(ma.querySelector('.kebab-btn'));
    assert.ok(!ma.querySelector('.menu').classList.contains('hidden'));
    await p.click(mb.querySelector('.kebab-btn'));
    assert.ok(ma.querySelector('.menu').classList.contains('hidden'));
    assert.ok(!mb.querySelector('.menu').classList.contains('hidden'));
    await p.click(mb);
    assert.ok(!mb.querySelector('.menu').classList.contains('hidden'));
    await p.click('disk-list');
    assert.ok(mb.querySelector('.menu').classList.contains('hidden'));
  });
});

describe('disk trash', () => {
  test('restore brings the disk back, purge asks the exact name, failures in the line', async () => {
    const trash = [{ name: 'Vecchio', id: '0'.repeat(32), deleted_at: 1700000000, is_byo: false, retention_secs: 2592000 }];
    const listed = [];
    const p = await signedIn({
      list_disks: () => listed,
      trashed_disks: (a) => (a.space === 'local' ? trash : []),
      restore_disk: (a) => { trash.splice(0); listed.push(disk({ name: a.name })); return null; },
    });
    await p.click('disk-trash-btn');
    assert.ok(p.visible('disk-trash-overlay'));
    const row = p.$('disk-trash-body').querySelector('.trash-row');
    assert.ok(row.textContent.startsWith('💽 Vecchio 💻 locale'));
    await p.click(byText(row, 'Ripristina'));
    assert.deepEqual(p.calls('restore_disk').map((x) => x.args), [{ name: 'Vecchio', space: 'local' }]);
    assert.equal(p.text('disk-trash-body'), 'Nessun disco nel cestino.');
    assert.ok(card(p, 'vecchio'));

    trash.push({ name: 'Altro', deleted_at: 1700000000, is_byo: false, retention_secs: 2592000 });
    p.bridge.handlers.purge_disk = fail('disco non trovato');
    await p.fn('refreshDiskTrash')();
    await p.click(byText(p.$('disk-trash-body'), 'Elimina definitivamente'));
    assert.ok(p.text('confirm-msg').startsWith('Stai per eliminare DEFINITIVAMENTE "Altro" dal Cestino dischi.'));
    await p.type('confirm-input', 'Altro');
    await p.click('confirm-ok');
    assert.deepEqual(p.calls('purge_disk').map((x) => x.args), [{ name: 'Altro', space: 'local' }]);
    assert.equal(p.text('disk-trash-err'), 'disco non trovato');
    await p.key('Escape');
    assert.ok(p.visible('disk-trash-overlay'), 'Escape does not close the disk trash');
    await p.click('disk-trash-close');
    assert.ok(!p.visible('disk-trash-overlay'));
  });
});

describe('deferred answers', () => {
  test('an action still running at a lock reloads nothing afterwards', async () => {
    const d = deferred();
    const p = await signedIn({ list_disks: [disk()], mount_disk: () => d.promise });
    await p.click(byText(card(p, 'lavoro'), 'Apri'));
    p.bridge.emit('sessione-bloccata', null);
    await p.flush();
    const loads = p.calls('list_disks').length;
    d.resolve(false);
    await p.flush();
    assert.equal(p.calls('list_disks').length, loads);
    assert.equal(p.$('disk-list').children.length, 0);
  });
});
