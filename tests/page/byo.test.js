'use strict';
// The brought-storage dialog: the provider list, the credential forms and
// what they send, the account link with its cancel, and that no typed
// credential stays in the page once the dialog is left or the session locks.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, deferred, fail, disk } = require('./harness');

const ONLINE = {
  cloud_status: { connected: true, online: true, email: 'a@b.it' },
  cloud_probe: true,
  oauth_linked: false,
  create_byo_disk: null,
};

// Signed in with a live cloud, the type chooser open with the name typed, and
// the brought-storage card chosen.
async function openDialog(handlers = {}, { name = 'foto', cached = true } = {}) {
  const p = await loadPage({ handlers: { ...ONLINE, ...handlers } });
  await p.signIn();
  await p.type('new-name', name);
  await p.click('create-btn');
  await p.check('create-cached', cached);
  await p.click(p.$('create-types').querySelector('[data-type="byo"] .type-action'));
  return p;
}

const card = (p, id) => p.$('byo-providers').querySelector(`[data-provider="${id}"]`);
const field = (p, key) => p.$('byo-fields').querySelector(`input.byo-f[data-key="${key}"]`);
const oauthBtn = (p) => p.$('byo-fields').querySelector('.byo-oauth button');
const oauthStatus = (p) => p.$('byo-fields').querySelector('.byo-oauth-status');

async function fill(p, values) {
  for (const [k, v] of Object.entries(values)) await p.type(field(p, k), v);
}

describe('step 1', () => {
  test('consumer drives first, then the closed section with WebDAV and S3, each with its badge', async () => {
    const p = await openDialog();
    assert.ok(p.visible('byo-overlay'));
    assert.ok(!p.visible('create-overlay'));
    assert.equal(p.text('byo-modal-close'), 'Chiudi');
    const box = p.$('byo-providers');
    const top = [...box.children].map((c) => c.dataset.provider || c.tagName.toLowerCase());
    assert.deepEqual(top, ['gdrive', 'onedrive', 'dropbox', 'details']);
    const more = box.querySelector('details.byo-more');
    assert.equal(more.open, false);
    assert.equal(more.querySelector('summary.byo-more-summary').textContent, 'Altri provider (WebDAV, S3)');
    assert.deepEqual([...more.querySelectorAll('.byo-provider')].map((c) => c.dataset.provider), ['webdav', 's3']);
    const badges = [...box.querySelectorAll('.byo-provider')].map((c) => [c.dataset.provider, c.querySelector('.prot-badge').className, c.querySelector('.prot-badge').textContent]);
    assert.deepEqual(badges, [
      ['gdrive', 'prot-badge prot-best', 'Anti-ransomware best-effort'],
      ['onedrive', 'prot-badge prot-best', 'Anti-ransomware best-effort'],
      ['dropbox', 'prot-badge prot-best', 'Anti-ransomware best-effort'],
      ['webdav', 'prot-badge prot-best', 'Anti-ransomware best-effort'],
      ['s3', 'prot-badge prot-forte', 'Anti-ransomware forte (con Object Lock)'],
    ]);
  });

  test('a provider announced but not ready cannot be chosen', async () => {
    const p = await openDialog();
    p.fn('BYO_PROVIDERS').find((r) => r.id === 'gdrive').available = false;
    p.fn('renderByoProviders')();
    const c = card(p, 'gdrive');
    assert.ok(c.classList.contains('disabled'));
    assert.equal(c.querySelector('.soon-badge').textContent, 'Prossimamente');
    await p.click(c);
    assert.ok(!p.visible('byo-step-form'));
  });

  test('the link commands of disk labels, without anything inherited', async () => {
    const p = await loadPage();
    const map = p.fn('PROVIDER_CONNECT_CMD');
    const cases = [['Dropbox', 'dropbox_connect'], ['Google Drive', 'gdrive_connect'], ['OneDrive', 'onedrive_connect'],
      ['S3', undefined], ['WebDAV', undefined], ['constructor', undefined], ['__proto__', undefined], [undefined, undefined]];
    for (const [label, cmd] of cases) assert.equal(map[label], cmd, String(label));
  });
});

describe('credential forms', () => {
  const cases = [
    {
      name: 'S3 with an empty region, keys with spaces',
      provider: 's3',
      values: { endpoint: ' http://127.0.0.1:9000 ', region: '', bucket: 'b', access: '  AK  ', secret: '  s e  ' },
      backend: { kind: 's3', endpoint: 'http://127.0.0.1:9000', region: 'us-east-1', bucket: 'b', access: 'AK', secret: '  s e  ' },
    },
    {
      name: 'S3 with its region',
      provider: 's3',
      values: { endpoint: 'e', region: 'eu-south-1', bucket: 'b', access: 'a', secret: 's' },
      backend: { kind: 's3', endpoint: 'e', region: 'eu-south-1', bucket: 'b', access: 'a', secret: 's' },
    },
    {
      name: 'WebDAV',
      provider: 'webdav',
      values: { base_url: 'http://127.0.0.1/dav/ ', username: ' u ', password: ' p ' },
      backend: { kind: 'webdav', base_url: 'http://127.0.0.1/dav/', username: 'u', password: ' p ' },
    },
  ];
  for (const c of cases) {
    test(c.name + ': sends one backend with 1 + 0 and the cache choice', async () => {
      const p = await openDialog({}, { cached: false });
      await p.click(card(p, c.provider));
      assert.equal(p.text('byo-modal-close'), '← Indietro');
      assert.equal(p.$('byo-name').value, 'foto');
      assert.ok(p.$('byo-create').disabled);
      await fill(p, c.values);
      assert.ok(!p.$('byo-create').disabled);
      p.bridge.handlers.list_disks = [disk({ name: 'foto', space: 'cloud', is_byo: true })];
      await p.click('byo-create');
      assert.deepEqual(p.calls('create_byo_disk').map((x) => x.args),
        [{ name: 'foto', backends: [c.backend], data: 1, parity: 0, ephemeral: true }]);
      assert.ok(!p.visible('byo-overlay'));
      assert.equal(p.$('byo-fields').querySelectorAll('input').length, 0);
      assert.ok(p.calls('list_disks').length >= 2);
    });
  }

  test('secret fields are password inputs and placeholders carry the hints', async () => {
    const p = await openDialog();
    await p.click(card(p, 's3'));
    const inputs = [...p.$('byo-fields').querySelectorAll('input.byo-f')];
    assert.deepEqual(inputs.map((i) => [i.dataset.key, i.type, i.dataset.pw || '']),
      [['endpoint', 'text', ''], ['region', 'text', ''], ['bucket', 'text', ''], ['access', 'text', ''], ['secret', 'password', '1']]);
    assert.equal(inputs[1].placeholder, 'Region (us-east-1)');
    assert.equal(inputs[2].placeholder, 'Bucket');
  });

  const incomplete = [
    ['s3', { endpoint: 'e', region: '', bucket: '', access: 'a', secret: 's' }, 'Compila endpoint, bucket, access e secret.'],
    ['webdav', { base_url: 'u', username: 'n', password: '' }, 'Compila URL, username e app-password.'],
  ];
  for (const [provider, values, text] of incomplete) {
    test(provider + ' incomplete keeps "Crea disco" disabled and a forced click explains', async () => {
      const p = await openDialog();
      await p.click(card(p, provider));
      await fill(p, values);
      assert.ok(p.$('byo-create').disabled);
      p.$('byo-create').disabled = false;
      await p.click('byo-create');
      assert.equal(p.text('byo-msg'), text);
      assert.equal(p.calls('create_byo_disk').length, 0);
    });
  }

  test('a name taken in any letter case, or empty, is refused', async () => {
    const p = await openDialog({ list_disks: [disk({ name: 'Lavoro' })] });
    await p.click(card(p, 'webdav'));
    await fill(p, { base_url: 'u', username: 'n', password: 'p' });
    for (const [name, text] of [['LAVORO', 'Esiste già un disco con questo nome.'], ['  ', 'Inserisci un nome per il disco.']]) {
      await p.type('byo-name', name);
      assert.ok(p.$('byo-create').disabled, name);
      p.$('byo-create').disabled = false;
      await p.click('byo-create');
      assert.equal(p.text('byo-msg'), text);
    }
    assert.equal(p.calls('create_byo_disk').length, 0);
  });

  test('a refused creation keeps the dialog with what was typed', async () => {
    const p = await openDialog({ create_byo_disk: fail('Offline: non puoi creare dischi. Riconnettiti quando torni online.') });
    await p.click(card(p, 'webdav'));
    await fill(p, { base_url: 'u', username: 'n', password: 'p' });
    await p.click('byo-create');
    assert.equal(p.text('byo-msg'), 'Offline: non puoi creare dischi. Riconnettiti quando torni online.');
    assert.ok(p.visible('byo-step-form'));
    assert.equal(field(p, 'password').value, 'p');
  });
});

describe('typed credentials do not outlive the form', () => {
  const leave = [
    ['back to the providers', async (p) => { await p.click('byo-modal-close'); }],
    ['Escape twice', async (p) => { await p.key('Escape'); await p.key('Escape'); }],
    ['the session locks', async (p) => { p.bridge.emit('sessione-bloccata'); await p.flush(); }],
  ];
  for (const [what, act] of leave) {
    test(what, async () => {
      const p = await openDialog();
      await p.click(card(p, 's3'));
      await fill(p, { endpoint: 'e', bucket: 'b', access: 'AKIA', secret: 'TOPSECRET' });
      await act(p);
      const html = p.document.documentElement.outerHTML;
      const values = [...p.document.querySelectorAll('input')].map((i) => i.value);
      assert.ok(!values.includes('TOPSECRET') && !values.includes('AKIA'), values.join('|'));
      assert.ok(!html.includes('TOPSECRET'));
      assert.equal(p.$('byo-fields').querySelectorAll('input').length, 0);
      // Choosing the provider again starts from empty fields and the handed-over name.
      if (p.visible('byo-overlay')) {
        await p.type('byo-name', 'altro');
        await p.click('byo-modal-close');
        await p.click(card(p, 's3'));
        assert.equal(field(p, 'secret').value, '');
        assert.equal(p.$('byo-name').value, 'foto');
      }
    });
  }
});

describe('account link', () => {
  test('link, waiting state, then the label and an enabled "Crea disco"', async () => {
    const d = deferred();
    const p = await openDialog({ gdrive_connect: () => d.promise });
    await p.click(card(p, 'gdrive'));
    assert.equal(oauthBtn(p).textContent, 'Collega Google Drive');
    assert.equal(oauthStatus(p).textContent, 'Non collegato.');
    assert.deepEqual(p.calls('oauth_linked').map((c) => c.args), [{ provider: 'gdrive' }]);
    assert.ok(p.$('byo-create').disabled);
    await p.click(oauthBtn(p));
    assert.equal(oauthBtn(p).textContent, 'Annulla');
    assert.equal(oauthStatus(p).textContent, "In attesa: completa l'autorizzazione nel browser, oppure premi Annulla.");
    assert.ok(!p.$('byo-fields').querySelector('.inline-spinner').classList.contains('hidden'));
    // The wait must not hide the dialog behind the global busy overlay.
    assert.ok(!p.visible('busy'));
    d.resolve({ account_label: 'ada@example.com' });
    await p.flush();
    assert.equal(oauthStatus(p).className, 'ok-msg byo-oauth-status');
    assert.equal(oauthStatus(p).textContent, 'Collegato come ada@example.com.');
    assert.equal(oauthBtn(p).textContent, 'Collega Google Drive');
    assert.ok(p.$('byo-fields').querySelector('.inline-spinner').classList.contains('hidden'));
    assert.ok(!p.$('byo-create').disabled);
    await p.click('byo-create');
    assert.deepEqual(p.calls('create_byo_disk').map((x) => x.args),
      [{ name: 'foto', backends: [{ kind: 'gdrive' }], data: 1, parity: 0, ephemeral: false }]);
  });

  test('"Annulla" cancels; the shell\'s text shows in red and the button links again', async () => {
    const d = deferred();
    const p = await openDialog({
      dropbox_connect: () => d.promise,
      dropbox_connect_cancel: () => { d.reject('Collegamento a Dropbox annullato.'); return null; },
    });
    await p.click(card(p, 'dropbox'));
    await p.click(oauthBtn(p));
    await p.click(oauthBtn(p));
    assert.equal(p.calls('dropbox_connect_cancel').length, 1);
    assert.equal(oauthStatus(p).className, 'err byo-oauth-status');
    assert.equal(oauthStatus(p).textContent, 'Collegamento a Dropbox annullato.');
    assert.equal(oauthBtn(p).textContent, 'Collega Dropbox');
    assert.ok(p.$('byo-create').disabled);
  });

  test('Escape while waiting cancels and goes back; a second Escape closes', async () => {
    const d = deferred();
    const p = await openDialog({
      onedrive_connect: () => d.promise,
      onedrive_connect_cancel: () => { d.reject('Collegamento a OneDrive annullato.'); return null; },
    });
    await p.click(card(p, 'onedrive'));
    await p.click(oauthBtn(p));
    await p.key('Escape');
    assert.equal(p.calls('onedrive_connect_cancel').length, 1);
    assert.ok(p.visible('byo-step-provider'));
    assert.ok(p.visible('byo-overlay'));
    await p.key('Escape');
    assert.ok(!p.visible('byo-overlay'));
    assert.equal(p.calls('onedrive_connect_cancel').length, 1);
  });

  test('an account linked earlier in the session needs no second consent', async () => {
    const p = await openDialog({ oauth_linked: ({ provider }) => provider === 'dropbox' });
    await p.click(card(p, 'dropbox'));
    assert.equal(oauthStatus(p).textContent, 'Già collegato in questa sessione.');
    assert.equal(oauthBtn(p).textContent, 'Ricollega Dropbox');
    assert.ok(!p.$('byo-create').disabled);
    assert.equal(p.calls('dropbox_connect').length, 0);
    // Another provider's form starts from not linked.
    await p.click('byo-modal-close');
    await p.click(card(p, 'gdrive'));
    assert.equal(oauthStatus(p).textContent, 'Non collegato.');
    assert.ok(p.$('byo-create').disabled);
  });

  test('a late "already linked" answer never overrides a link under way', async () => {
    const linked = deferred();
    const link = deferred();
    const p = await openDialog({ oauth_linked: () => linked.promise, gdrive_connect: () => link.promise });
    await p.click(card(p, 'gdrive'));
    await p.click(oauthBtn(p));
    linked.resolve(true);
    await p.flush();
    assert.equal(oauthBtn(p).textContent, 'Annulla');
    link.reject('Tempo scaduto per l\'autorizzazione Google Drive.');
    await p.flush();
    assert.equal(oauthStatus(p).textContent, 'Tempo scaduto per l\'autorizzazione Google Drive.');
    assert.ok(p.$('byo-create').disabled);
  });

  test('a forced click before linking explains; a lost token comes back from the shell', async () => {
    const p = await openDialog({
      oauth_linked: true,
      create_byo_disk: fail("Collega prima l'account Dropbox, poi crea il disco."),
    });
    await p.click(card(p, 'onedrive'));
    p.fn('byoOauthLinked = false');
    p.$('byo-create').disabled = false;
    await p.click('byo-create');
    assert.equal(p.text('byo-msg'), 'Collega prima OneDrive.');
    await p.click('byo-modal-close');
    await p.click(card(p, 'dropbox'));
    await p.click('byo-create');
    assert.equal(p.text('byo-msg'), "Collega prima l'account Dropbox, poi crea il disco.");
  });
});
