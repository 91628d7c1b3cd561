'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, deferred, fail, disk } = require('./harness');

// The rendered children of the list, as [class-ish tag, data-space, text].
function layout(p) {
  return [...p.$('disk-list').children].map((c) => {
    if (c.classList.contains('disk')) return ['card', c.dataset.space, c.dataset.name];
    // The head's title; its action buttons are checked where they are built.
    if (c.classList.contains('space-head')) return ['head', c.dataset.space, c.firstChild.textContent];
    return ['hint', c.dataset.space, c.textContent];
  });
}

async function signedIn(handlers) {
  const p = await loadPage({ handlers });
  await p.signIn();
  return p;
}

describe('sections', () => {
  const cases = [
    {
      name: 'no cloud, no disks',
      disks: [], cloud: { connected: false },
      want: [['head', 'local', '💻 Questo PC'], ['hint', 'local', 'Nessun disco locale. Creane uno qui sopra.']],
      filter: false,
    },
    {
      name: 'cloud with an e-mail and no cloud disk',
      disks: [disk({ name: 'A' })], cloud: { connected: true, email: 'x<y>&z@e.it' },
      want: [['head', 'cloud', '☁ Velmora — x<y>&z@e.it'], ['hint', 'cloud', 'Nessun disco cloud. Creane uno qui sopra.'],
        ['head', 'local', '💻 Questo PC'], ['card', 'local', 'a']],
      filter: true,
    },
    {
      name: 'cloud disks listed while not connected',
      disks: [disk({ name: 'L1' }), disk({ name: 'C1', space: 'cloud' }), disk({ name: 'L2' })], cloud: { connected: false, email: 'm@e.it' },
      want: [['head', 'cloud', '☁ Velmora'], ['card', 'cloud', 'c1'], ['head', 'local', '💻 Questo PC'], ['card', 'local', 'l1'], ['card', 'local', 'l2']],
      filter: false,
    },
    {
      name: 'a failing cloud check draws the local space only',
      disks: [disk({ name: 'L1' })], cloud: fail('rete'),
      want: [['head', 'local', '💻 Questo PC'], ['card', 'local', 'l1']],
      filter: false,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await signedIn({ list_disks: c.disks, cloud_status: c.cloud });
      assert.deepEqual(layout(p), c.want);
      assert.equal(p.visible('space-filter'), c.filter);
      assert.ok(!p.visible('empty'));
      assert.equal(p.$('disk-list').querySelectorAll('b, script').length, 0, 'texts never become markup');
    });
  }

  test('diskNames holds every listed disk, trimmed and lower case, reclaiming and damaged ones too', async () => {
    const p = await signedIn({
      list_disks: [disk({ name: ' Foto ' }), disk({ name: 'Vecchio', reclaiming: true }), disk({ name: 'Rotto', damaged: true }),
        disk({ name: 'Cloud', space: 'cloud' })],
    });
    assert.deepEqual([...p.fn('diskNames')], ['foto', 'vecchio', 'rotto', 'cloud']);
  });
});

describe('reloads', () => {
  test('two reloads answered in reverse order: only the newer draws, each disk once', async () => {
    const p = await signedIn({ list_disks: [] });
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    p.bridge.handlers.list_disks = () => answers.shift().promise;
    const a = p.fn('loadDisks')();
    const b = p.fn('loadDisks')();
    second.resolve([disk({ name: 'nuovo' })]);
    await b;
    first.resolve([disk({ name: 'vecchio' }), disk({ name: 'nuovo' })]);
    await a;
    assert.deepEqual(layout(p).filter((r) => r[0] === 'card'), [['card', 'local', 'nuovo']]);
  });

  test('a failure shows only for the newest reload, and keeps the cards', async () => {
    const p = await signedIn({ list_disks: [disk()] });
    const stale = deferred();
    const answers = [stale.promise, Promise.resolve([disk()])];
    p.bridge.handlers.list_disks = () => answers.shift();
    const a = p.fn('loadDisks')();
    await p.fn('loadDisks')();
    stale.reject('Non autenticato.');
    await a;
    assert.equal(p.text('disks-err'), '');
    p.bridge.handlers.list_disks = fail('Non autenticato.');
    await p.fn('loadDisks')(true);
    assert.equal(p.text('disks-err'), 'Non autenticato.');
    assert.equal(layout(p).filter((r) => r[0] === 'card').length, 1);
    p.bridge.handlers.list_disks = [disk()];
    await p.fn('loadDisks')(true);
    assert.equal(p.text('disks-err'), '', 'the next reload clears the line');
  });

  test('a silent reload never shows the busy indicator, a user one does', async () => {
    const p = await signedIn({ list_disks: [] });
    const d = deferred();
    p.bridge.handlers.list_disks = () => d.promise;
    p.fn('loadDisks')(true);
    await p.tick(1000);
    assert.ok(!p.visible('busy'));
    p.fn('loadDisks')();
    await p.tick(1000);
    assert.ok(p.visible('busy'));
    d.resolve([]);
    await p.flush();
  });

  test('the disk-trash button shows only while the trash holds a disk', async () => {
    const p = await signedIn({ list_disks: [], trashed_disks: [{ name: 'x', deleted_at: 1, retention_secs: 2592000, is_byo: false }] });
    assert.ok(p.visible('disk-trash-btn'));
    p.bridge.handlers.trashed_disks = [];
    await p.fn('loadDisks')();
    await p.flush();
    assert.ok(!p.visible('disk-trash-btn'));
  });
});

describe('filters', () => {
  const DISKS = [disk({ name: 'Lavoro' }), disk({ name: 'Foto 2024' }), disk({ name: 'Lavori cloud', space: 'cloud' })];
  // Query typed, segment chosen, then the visible rows and the no-match line.
  const cases = [
    { q: '', seg: 'all', shown: ['head:cloud', 'lavori cloud', 'head:local', 'lavoro', 'foto 2024'], none: '' },
    { q: '  LAVOR ', seg: 'all', shown: ['head:cloud', 'lavori cloud', 'head:local', 'lavoro'], none: '' },
    { q: '', seg: 'cloud', shown: ['head:cloud', 'lavori cloud'], none: '' },
    { q: 'foto', seg: 'cloud', shown: ['head:cloud'], none: 'Nessun disco corrisponde a «foto».' },
    { q: '  XyZ ', seg: 'local', shown: ['head:local'], none: 'Nessun disco corrisponde a «xyz».' },
  ];
  for (const c of cases) {
    test(`query ${JSON.stringify(c.q)} in ${c.seg}`, async () => {
      const p = await signedIn({ list_disks: DISKS, cloud_status: { connected: true, email: 'a@b.it' } });
      await p.click(p.$('space-filter').querySelector(`[data-space="${c.seg}"]`));
      await p.type('new-name', c.q);
      const shown = [...p.$('disk-list').children].filter((x) => !x.classList.contains('hidden'))
        .map((x) => (x.classList.contains('space-head') ? 'head:' + x.dataset.space : x.dataset.name));
      assert.deepEqual(shown, c.shown);
      assert.equal(p.text('no-match'), c.none);
      assert.equal(p.visible('no-match'), c.none !== '');
      const active = [...p.$('space-filter').querySelectorAll('.seg.active')].map((x) => x.dataset.space);
      assert.deepEqual(active, [c.seg]);
    });
  }

  test('a reload that finds the cloud gone falls back to "Tutti"', async () => {
    const p = await signedIn({ list_disks: DISKS, cloud_status: { connected: true } });
    await p.click(p.$('space-filter').querySelector('[data-space="local"]'));
    p.bridge.handlers.cloud_status = { connected: false };
    await p.fn('loadDisks')();
    assert.ok(!p.visible('space-filter'));
    assert.equal(p.fn('spaceFilter'), 'all');
    assert.deepEqual([...p.$('space-filter').querySelectorAll('.seg.active')].map((x) => x.dataset.space), ['all']);
    assert.ok([...p.$('disk-list').children].every((x) => !x.classList.contains('hidden')));
  });

  test('the clearing cross follows the box, blanks included, and empties it', async () => {
    const p = await signedIn({ list_disks: DISKS });
    assert.ok(!p.visible('clear-name'));
    await p.type('new-name', ' ');
    assert.ok(p.visible('clear-name'));
    await p.type('new-name', 'zzz');
    assert.ok(p.visible('no-match'));
    await p.click('clear-name');
    assert.equal(p.$('new-name').value, '');
    assert.ok(!p.visible('clear-name'));
    assert.ok(!p.visible('no-match'));
    assert.equal(p.document.activeElement, p.$('new-name'));
  });

  test('the refresh button reloads the list', async () => {
    const p = await signedIn({ list_disks: [] });
    p.bridge.handlers.list_disks = [disk({ name: 'arrivato' })];
    await p.click('refresh-btn');
    assert.ok(layout(p).some((r) => r[2] === 'arrivato'));
  });
});

describe('the program goes away', () => {
  test('every card says its state is unknown until the program answers again', async () => {
    const NO_LINK = 'Collegamento con il programma non disponibile.';
    const p = await loadPage({ handlers: { list_disks: [disk({ name: 'a', mounted_on: 'E:' }), disk({ name: 'b' })], offline_notice: null } });
    await p.signIn();
    const badges = () => [...p.$('disk-list').querySelectorAll('.mount-badge')].map((b) => b.textContent);
    assert.deepEqual(badges(), ['montato su E:', 'non montato']);
    const lists = p.calls('list_disks').length;
    p.bridge.handlers.offline_notice = fail(NO_LINK);
    await p.tick(5000);
    assert.deepEqual(badges(), ['stato sconosciuto', 'stato sconosciuto']);
    assert.ok([...p.$('disk-list').querySelectorAll('.disk')].every((c) => c.classList.contains('link-lost')));
    p.bridge.handlers.offline_notice = null;
    await p.tick(5000);
    assert.ok(p.calls('list_disks').length > lists);
    assert.deepEqual(badges(), ['montato su E:', 'non montato']);
  });
});
