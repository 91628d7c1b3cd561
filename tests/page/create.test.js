'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, deferred, fail, disk } = require('./harness');

async function signedIn(handlers) {
  const p = await loadPage({ handlers });
  await p.signIn();
  return p;
}

// The type cards as [id, disabled card, action text, action disabled].
const cards = (p) => [...p.$('create-types').querySelectorAll('.type-card')].map((c) => {
  const a = c.querySelector('.type-action');
  return [c.dataset.type, c.classList.contains('disabled'), a.textContent, a.disabled];
});
const action = (p, id) => p.$('create-types').querySelector(`[data-type="${id}"] .type-action`);

describe('availability', () => {
  const cases = [
    { name: 'no cloud account', status: { connected: false }, probe: true, reason: 'Abilita prima il cloud (chip ☁ in alto)', probed: false },
    { name: 'cloud from the cache', status: { connected: true, online: false }, probe: true, reason: 'Sessione offline: riconnettiti', probed: false },
    { name: 'server unreachable', status: { connected: true, online: true }, probe: false, reason: 'Server Velmora non raggiungibile', probed: true },
    { name: 'failing probe', status: { connected: true, online: true }, probe: fail('timeout'), reason: 'Server Velmora non raggiungibile', probed: true },
    { name: 'failing status', status: fail('x'), probe: true, reason: 'Abilita prima il cloud (chip ☁ in alto)', probed: false },
    { name: 'all available', status: { connected: true, online: true }, probe: true, reason: null, probed: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await signedIn({ list_disks: [] });
      p.bridge.handlers.cloud_status = c.status;
      p.bridge.handlers.cloud_probe = c.probe;
      await p.type('new-name', '  foto  ');
      await p.click('create-btn');
      assert.equal(p.$('create-name').value, 'foto');
      const velmora = c.reason ? ['velmora', true, c.reason, true] : ['velmora', false, 'Crea', false];
      assert.deepEqual(cards(p), [
        velmora,
        ['local', false, 'Crea', false],
        // The brought-storage kind is gated like the hosted one, whatever the name.
        c.reason ? ['byo', true, c.reason, true] : ['byo', false, 'Scegli provider', false],
      ]);
      assert.equal(p.calls('cloud_probe').length, c.probed ? 1 : 0);
    });
  }

  test('while the checks run the panel says what it waits for', async () => {
    const p = await signedIn({ list_disks: [] });
    const d = deferred();
    p.bridge.handlers.cloud_status = () => d.promise;
    await p.click('create-btn');
    assert.equal(p.text('create-types'), 'Verifico la disponibilità del cloud…');
    d.resolve({ connected: false });
    await p.flush();
    assert.equal(cards(p).length, 3);
  });
});

describe('local creation', () => {
  // The name typed and whether "Crea" of the local card is enabled.
  const names = [
    ['', false], ['   ', false], ['Lavoro', false], ['LAVORO', false], ['  lavoro ', false], ['cloudy', false],
    ['lavoro2', true], ['  Nuovo  ', true],
  ];
  for (const [name, ok] of names) {
    test(`name ${JSON.stringify(name)}: Crea ${ok ? 'enabled' : 'disabled'}`, async () => {
      const p = await signedIn({ list_disks: [disk({ name: 'Lavoro' }), disk({ name: 'Cloudy', space: 'cloud' })] });
      await p.click('create-btn');
      await p.type('create-name', name);
      assert.equal(action(p, 'local').disabled, !ok);
    });
  }

  test('a click that still comes through with a bad name writes the reason', async () => {
    const p = await signedIn({ list_disks: [disk({ name: 'Lavoro' })] });
    await p.click('create-btn');
    for (const [name, msg] of [['', 'Inserisci un nome per il disco.'], ['LAVORO', 'Esiste già un disco con questo nome.']]) {
      p.$('create-name').value = name;
      action(p, 'local').disabled = false;
      await p.click(action(p, 'local'));
      assert.equal(p.text('create-err'), msg);
    }
    assert.equal(p.calls('create_disk').length, 0);
  });

  test('"Crea" sends only the trimmed name, closes the panel and draws the new card', async () => {
    const listed = [];
    const p = await signedIn({ list_disks: () => listed, create_disk: (a) => { listed.push(disk({ name: a.name })); return null; } });
    await p.click('create-btn');
    await p.check('create-cached', false);
    await p.type('create-name', '  Foto ');
    await p.click(action(p, 'local'));
    assert.deepEqual(p.calls('create_disk').map((c) => c.args), [{ name: 'Foto' }]);
    assert.ok(!p.visible('create-overlay'));
    assert.ok(p.$('disk-list').querySelector('.disk[data-name="foto"]'));
    await p.click('create-btn');
    await p.type('create-name', 'FOTO');
    assert.ok(action(p, 'local').disabled, 'the new name is taken now');
  });

  test('a failed creation keeps the panel, the name and the text; the next click clears it', async () => {
    const p = await signedIn({ list_disks: [], create_disk: fail('Un disco con questo nome è nel Cestino dischi.') });
    await p.click('create-btn');
    await p.type('create-name', 'foto');
    await p.click(action(p, 'local'));
    assert.ok(p.visible('create-overlay'));
    assert.equal(p.$('create-name').value, 'foto');
    assert.equal(p.text('create-err'), 'Un disco con questo nome è nel Cestino dischi.');
    assert.ok(!p.visible('user-error-toast'));
    const d = deferred();
    p.bridge.handlers.create_disk = () => d.promise;
    await p.click(action(p, 'local'));
    assert.equal(p.text('create-err'), '');
    d.resolve(null);
    await p.flush();
  });

  test('a hosted disk sends the cache choice', async () => {
    const p = await signedIn({ list_disks: [], cloud_status: { connected: true, online: true }, cloud_probe: true, create_velmora_disk: null });
    await p.click('create-btn');
    await p.check('create-cached', false);
    await p.type('create-name', 'remoto');
    await p.click(action(p, 'velmora'));
    assert.deepEqual(p.calls('create_velmora_disk').map((c) => c.args), [{ name: 'remoto', ephemeral: true }]);
  });

  test('Enter in the name creates nothing', async () => {
    const p = await signedIn({ list_disks: [], create_disk: null });
    await p.click('create-btn');
    await p.type('create-name', 'foto');
    assert.ok(await p.key('Enter', 'create-name'));
    assert.equal(p.calls('create_disk').length, 0);
  });
});

describe('layers', () => {
  test('the info popup opens on every card; Escape closes it first, then the panel', async () => {
    const p = await signedIn({ list_disks: [] });
    await p.click('create-btn');
    for (const c of p.$('create-types').querySelectorAll('.type-card')) {
      await p.click(c.querySelector('.type-info'));
      assert.ok(p.visible('info-popup'));
      assert.equal(p.text('info-title'), c.querySelector('.type-icon').textContent + ' ' + c.querySelector('.type-name').textContent);
      assert.ok(p.text('info-body').includes('\n\n'));
      await p.click('info-close');
    }
    await p.click(p.$('create-types').querySelector('.type-info'));
    await p.key('Escape');
    assert.ok(!p.visible('info-popup'));
    assert.ok(p.visible('create-overlay'));
    await p.key('Escape');
    assert.ok(!p.visible('create-overlay'));
  });

  test('Escape in a confirmation above the panel closes only the confirmation', async () => {
    const p = await signedIn({ list_disks: [] });
    await p.click('create-btn');
    const answer = p.fn('confirmDialog')({});
    await p.flush();
    await p.key('Escape');
    assert.equal(await answer, false);
    assert.ok(p.visible('create-overlay'));
  });
});

describe('the new disk is in sight', () => {
  test('the search text that named it is cleared, and a filter hiding its space opens', async () => {
    const cases = [
      // [space filter before, filter after]
      ['all', 'all'],
      ['local', 'local'],
      ['cloud', 'all'],
    ];
    for (const [before, after] of cases) {
      const listed = [disk({ name: 'altro', space: 'cloud' })];
      const p = await signedIn({
        list_disks: () => listed,
        cloud_status: { connected: true, online: true },
        cloud_probe: true,
        create_disk: ({ name }) => { listed.push(disk({ name })); return null; },
      });
      await p.click(p.$('space-filter').querySelector(`[data-space="${before}"]`));
      await p.type('new-name', 'foto');
      await p.click('create-btn');
      await p.click(action(p, 'local'));
      assert.equal(p.$('new-name').value, '', before);
      assert.ok(!p.visible('clear-name'), before);
      const card = p.$('disk-list').querySelector('.disk[data-name="foto"]');
      assert.ok(card && !card.classList.contains('hidden'), before);
      const active = p.$('space-filter').querySelector('.seg.active').dataset.space;
      assert.equal(active, after, before);
    }
  });

  test('a name longer than 128 code points is refused, one of 128 is taken', async () => {
    const p = await signedIn({ list_disks: [], create_disk: null });
    await p.click('create-btn');
    await p.type('create-name', '€'.repeat(129));
    assert.equal(action(p, 'local').disabled, true);
    await p.type('create-name', '€'.repeat(128));
    assert.equal(action(p, 'local').disabled, false);
    assert.equal(p.$('create-name').getAttribute('maxlength'), '128');
  });
});
