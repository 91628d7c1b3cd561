'use strict';
// The background watch, the shell's events, diagnostics, the rating survey,
// the debug panel and the promotional spaces, against the recording bridge.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, disk } = require('./harness');

async function signedIn(handlers) {
  const p = await loadPage({ handlers });
  await p.signIn();
  return p;
}

const NOTICE = '⚠ Velmora non è al momento raggiungibile. La sessione resta attiva: le modifiche vanno in coda e si sincronizzano da sole.';
const INVITE = '☁ Velmora è di nuovo raggiungibile.';

// The prompt as [shown, text, action shown, later shown].
const prompt = (p) => [p.visible('cp-state-prompt'), p.text('cp-state-text'), p.visible('cp-state-action'), p.visible('cp-state-later')];

describe('service-state prompt', () => {
  const cases = [
    { name: 'status fails', status: fail('x'), want: [false, '', false, false] },
    { name: 'no cloud account', status: { connected: false }, want: [false, '', false, false] },
    { name: 'online, probe true', status: { connected: true, online: true }, probe: true, want: [false, '', false, false] },
    { name: 'online, probe fails', status: { connected: true, online: true }, probe: fail('x'), want: [false, '', false, false] },
    { name: 'online, probe false', status: { connected: true, online: true }, probe: false, want: [true, NOTICE, false, false] },
    { name: 'cache session, server down', status: { connected: true, online: false }, reach: false, want: [false, '', false, false] },
    { name: 'cache session, reach fails', status: { connected: true, online: false }, reach: fail('x'), want: [false, '', false, false] },
    { name: 'cache session, server back', status: { connected: true, online: false }, reach: true, want: [true, INVITE, true, true] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await signedIn({ cloud_status: c.status, cloud_probe: c.probe, cloud_server_reachable: c.reach });
      assert.deepEqual(prompt(p), c.want);
      if (c.status && c.status.online !== true) assert.equal(p.calls('cloud_probe').length, 0);
    });
  }

  test('idle on the sign-in view, every 45 s in the disk view, invite asked once', async () => {
    const p = await loadPage({ handlers: { cloud_status: { connected: true, online: false }, cloud_server_reachable: true } });
    await p.tick(45000);
    assert.equal(p.calls('cloud_server_reachable').length, 0, 'the sign-in view asks nothing');
    await p.signIn();
    assert.equal(p.calls('cloud_server_reachable').length, 1, 'entering the view evaluates at once');
    assert.equal(p.text('cp-state-action'), 'Blocca e riconnetti');
    await p.tick(45000 * 3);
    assert.equal(p.calls('cloud_server_reachable').length, 1, 'an invite on screen is not asked again');
  });

  test('"Più tardi" silences the invite for ten minutes', async () => {
    const p = await signedIn({ cloud_status: { connected: true, online: false }, cloud_server_reachable: true });
    await p.click('cp-state-later');
    assert.ok(!p.visible('cp-state-prompt'));
    await p.tick(9 * 60000);
    assert.ok(!p.visible('cp-state-prompt'));
    await p.tick(90000);
    assert.deepEqual(prompt(p), [true, INVITE, true, true]);
  });

  test('reconnecting names the mounted disks; cancel keeps the invite, no mount signs out at once', async () => {
    const mounted = [disk({ name: 'Foto', mounted_on: 'Z:' }), disk({ name: 'Note' }), disk({ name: 'Casa', mounted_on: 'Y:' })];
    const p = await signedIn({ cloud_status: { connected: true, online: false }, cloud_server_reachable: true, list_disks: mounted });
    await p.click('cp-state-action');
    assert.equal(p.text('confirm-title'), 'Riconnettersi a Velmora');
    assert.equal(p.text('confirm-msg'), "Per riconnetterti serve rifare l'accesso, e questo smonta i dischi aperti: Foto (Z:), Casa (Y:).\n\n"
      + "Le modifiche non ancora caricate restano al sicuro nella coda e riprendono da sole dopo l'accesso.");
    await p.click('confirm-cancel');
    assert.ok(p.visible('cp-state-prompt'));
    assert.equal(p.calls('logout').length, 0);

    p.bridge.handlers.list_disks = [disk({ name: 'Note' })];
    await p.click('cp-state-action');
    assert.equal(p.calls('logout').length, 1);
    assert.ok(p.visible('auth'));
  });
});

describe('offline notice', () => {
  test('one notice per raise; raises while it is open give one more after it closes', async () => {
    const answers = [true, true, true];
    const p = await loadPage({ handlers: { offline_notice: () => answers.shift() || false } });
    await p.tick(5000);
    assert.equal(p.text('confirm-title'), 'Backend non raggiungibile');
    await p.tick(20000);
    assert.equal(p.calls('offline_notice').length, 1, 'not asked while the notice is open');
    await p.click('confirm-ok');
    await p.tick(5000);
    assert.ok(p.visible('confirm-overlay'));
    await p.click('confirm-ok');
    await p.tick(5000);
    assert.ok(p.visible('confirm-overlay'));
    await p.click('confirm-ok');
    await p.tick(15000);
    assert.ok(!p.visible('confirm-overlay'));
  });
});

describe('shell events', () => {
  const quit = [
    { payload: 0, first: 'Una copia è ancora in corso su un disco Velmora.' },
    { payload: 'tre', first: 'Una copia è ancora in corso su un disco Velmora.' },
    { payload: undefined, first: 'Una copia è ancora in corso su un disco Velmora.' },
    { payload: 2, first: '2 copie sono ancora in corso su un disco Velmora.' },
  ];
  for (const c of quit) {
    test('quit with copies, payload ' + String(c.payload), async () => {
      const p = await signedIn({ quit_force: null });
      p.bridge.emit('quit-copia-in-corso', c.payload);
      await p.flush();
      assert.equal(p.text('confirm-title'), 'Uscire mentre una copia è in corso?');
      const paras = p.text('confirm-msg').split('\n\n');
      assert.equal(paras.length, 3);
      assert.equal(paras[0], c.first);
      assert.ok(paras[1].startsWith(c.payload === 2 ? 'Se esci adesso il trasferimento si interrompe e i file' : 'Se esci adesso il trasferimento si interrompe e il file'));
      assert.equal(p.text('confirm-ok'), 'Esci comunque');
      assert.equal(p.text('confirm-cancel'), 'Aspetta');
      await p.click('confirm-cancel');
      assert.equal(p.calls('quit_force').length, 0);
      p.bridge.emit('quit-copia-in-corso', c.payload);
      await p.flush();
      await p.click('confirm-ok');
      assert.equal(p.calls('quit_force').length, 1);
    });
  }

  test('offline pin request: set_offline, the dialog, then one reload', async () => {
    const p = await signedIn({ set_offline: 4 });
    const before = p.calls('list_disks').length;
    p.bridge.emit('offline-pin-request', { space: 'cloud', name: 'Lavoro', path: '/Foto', pinned: false });
    await p.flush();
    assert.deepEqual(p.calls('set_offline')[0].args, { name: 'Lavoro', path: '/Foto', pinned: false });
    assert.equal(p.text('confirm-title'), 'Fatto');
    assert.equal(p.text('confirm-msg'), 'Rimosso da offline: 4 file.');
    assert.equal(p.calls('list_disks').length, before, 'no reload before the dialog closes');
    await p.click('confirm-ok');
    assert.equal(p.calls('list_disks').length, before + 1);

    p.bridge.handlers.set_offline = fail('Questo disco non è in modalità Cached');
    p.bridge.emit('offline-pin-request', { space: 'cloud', name: 'Lavoro', path: '/', pinned: true });
    await p.flush();
    assert.equal(p.text('confirm-title'), 'Operazione non riuscita');
    assert.equal(p.text('confirm-msg'), 'Questo disco non è in modalità Cached');
    assert.ok(p.$('confirm-ok').classList.contains('danger'));
  });

  const errors = [
    { event: 'open-file-versions-error', title: 'Avviso' },
    { event: 'offline-pin-error', title: 'Disponibilità offline' },
  ];
  for (const c of errors) {
    test(c.event + ' shows the shell text unchanged', async () => {
      const p = await signedIn({});
      p.bridge.emit(c.event, 'Il percorso <b>non</b> è su un disco montato.');
      await p.flush();
      assert.equal(p.text('confirm-title'), c.title);
      assert.equal(p.text('confirm-msg'), 'Il percorso <b>non</b> è su un disco montato.');
    });
  }
});

describe('diagnostics', () => {
  const consent = [
    { answer: 'confirm-ok', mode: 'auto', sends: 1 },
    { answer: 'confirm-cancel', mode: 'manual', sends: 0 },
  ];
  for (const c of consent) {
    test('consent question answered ' + c.mode + ', asked once per page life', async () => {
      const p = await signedIn({ diag_consent_set: fail('disco pieno'), send_diag_report: null });
      p.bridge.emit('diag-consent-needed');
      await p.flush();
      assert.equal(p.text('confirm-title'), 'Inviare le diagnostiche?');
      assert.equal(p.text('confirm-ok'), 'Sì, invia');
      assert.equal(p.text('confirm-cancel'), 'No, grazie');
      assert.ok(!p.$('confirm-ok').classList.contains('danger'));
      await p.click(c.answer);
      assert.deepEqual(p.calls('diag_consent_set').map((x) => x.args), [{ mode: c.mode }]);
      assert.equal(p.calls('send_diag_report').length, c.sends, 'a failed store still sends after a yes');
      assert.ok(!p.visible('confirm-overlay'), 'nothing is shown');
      p.bridge.emit('diag-consent-needed');
      await p.flush();
      assert.ok(!p.visible('confirm-overlay'));
      assert.equal(p.calls('diag_consent_set').length, 1);
    });
  }

  test('reports: silent after the event, told from the button', async () => {
    const p = await signedIn({ send_diag_report: fail('servizio non raggiungibile') });
    p.bridge.emit('diag-auto-send');
    await p.flush();
    assert.deepEqual(p.calls('send_diag_report')[0].args, { context: null });
    assert.ok(!p.visible('confirm-overlay'));
    await p.click('diag-send-btn');
    assert.equal(p.text('confirm-title'), 'Diagnostica');
    assert.equal(p.text('confirm-msg'), 'Invio non riuscito: servizio non raggiungibile');
    assert.ok(p.$('confirm-ok').classList.contains('danger'));
    await p.click('confirm-ok');
    p.bridge.handlers.send_diag_report = null;
    await p.click('diag-send-btn');
    assert.equal(p.text('confirm-title'), 'Inviato');
  });

  test('the log button writes its failure into the sign-in error line', async () => {
    const p = await loadPage({ handlers: { open_diag_log: fail('nessun programma') } });
    await p.click('diaglog-btn');
    assert.equal(p.text('auth-err'), 'nessun programma');
  });
});

describe('rating survey', () => {
  const hot = (p) => [...p.$('feedback-stars').children].map((s) => (s.classList.contains('hot') ? 1 : 0)).join('');

  test('hover paints, leaving clears, a click sends after closing', async () => {
    const p = await signedIn({ feedback_send: null });
    await p.click('feedback-btn');
    assert.ok(p.visible('feedback-overlay'));
    const stars = [...p.$('feedback-stars').children];
    stars[2].dispatchEvent(new p.window.MouseEvent('mouseenter'));
    assert.equal(hot(p), '11100');
    p.$('feedback-stars').dispatchEvent(new p.window.MouseEvent('mouseleave'));
    assert.equal(hot(p), '00000');
    await p.key('Escape', 'feedback-overlay');
    assert.ok(p.visible('feedback-overlay'), 'no key closes it');
    await p.click(stars[3]);
    assert.ok(!p.visible('feedback-overlay'));
    assert.deepEqual(p.calls('feedback_send').map((c) => c.args), [{ rating: 4 }]);
    assert.equal(p.text('confirm-msg'), 'Grazie per il tuo voto!');
    await p.click('confirm-ok');
    // A new opening starts clean: one click sends once.
    await p.click('feedback-btn');
    await p.click(stars[0]);
    assert.deepEqual(p.calls('feedback_send').map((c) => c.args), [{ rating: 4 }, { rating: 1 }]);
  });

  test('a failed send says so; cancel sends nothing', async () => {
    const p = await signedIn({ feedback_send: fail('offline') });
    await p.click('feedback-btn');
    await p.click('feedback-cancel');
    assert.equal(p.calls('feedback_send').length, 0);
    await p.click('feedback-btn');
    await p.click(p.$('feedback-stars').children[4]);
    assert.equal(p.text('confirm-title'), 'Feedback');
    assert.equal(p.text('confirm-msg'), 'Invio non riuscito: offline');
  });

  const prompts = [
    { btn: 'feedback-later-btn', kind: 'later' },
    { btn: 'feedback-never-btn', kind: 'never' },
  ];
  for (const c of prompts) {
    test('the prompt is asked once per page life and ' + c.kind + ' dismisses it', async () => {
      const p = await signedIn({ feedback_should_prompt: '0.46.0', feedback_dismiss: null, logout: null });
      assert.ok(p.visible('feedback-prompt'));
      assert.equal(p.text('feedback-prompt-text'), 'Come ti trovi con Velmora 0.46.0?');
      await p.click(c.btn);
      assert.ok(!p.visible('feedback-prompt'));
      assert.deepEqual(p.calls('feedback_dismiss').map((x) => x.args), [{ kind: c.kind }]);
      await p.click('local-logout');
      await p.signIn();
      assert.equal(p.calls('feedback_should_prompt').length, 1);
    });
  }

  test('no version, no prompt', async () => {
    const p = await signedIn({ feedback_should_prompt: null });
    assert.ok(!p.visible('feedback-prompt'));
  });
});

const DEBUG_DISK = {
  id: '0123456789abcdef0123456789abcdef', name: '[locale] <i>Foto</i>', ec_data: 4, ec_parity: 2,
  logical_chunks: 10, live_chunks: 7, orphan_chunks_placement: 3, expected_fragments: 12, backend_objects: 14,
  physical_bytes: 1536, missing_objects: [], orphan_objects: ['disks/x/obj/a', 'disks/x/obj/<b>', 'disks/x/obj/c'], metadata_objects: [],
};

describe('debug cards', () => {
  const card = (p, d) => {
    const div = p.document.createElement('div');
    div.innerHTML = p.fn('debugDiskCard')(d);
    return div;
  };
  const rows = (div) => [...div.querySelectorAll('tr')].map((r) => [r.querySelector('th').textContent, r.querySelector('td').textContent, r.classList.contains('dbg-warn')]);

  test('counters, erasure coding, gap and lists', async () => {
    const p = await loadPage();
    const div = card(p, DEBUG_DISK);
    assert.equal(div.querySelector('h3').textContent, '[locale] <i>Foto</i> 0123456789abcdef0123456789abcdef');
    assert.equal(div.querySelectorAll('i, b').length, 0, 'names and keys stay text');
    assert.deepEqual(rows(div), [
      ['Chunk logici', '10', false], ['Chunk vivi', '7', false], ['Chunk orfani (placement)', '3', true],
      ['Frammenti attesi', '12', false], ['Oggetti reali sul backend', '14', false], ['Byte fisici', '1.5 KB', false],
      ['Erasure coding (data+parity)', '4+2', false], ['Scarto attesi−reali', '-2', true],
    ]);
    const lists = [...div.querySelectorAll('details.dbg-list')].map((d) => [d.querySelector('summary').textContent, d.open,
      d.querySelector('summary').classList.contains('dbg-warn'), d.querySelectorAll('li').length]);
    assert.deepEqual(lists, [['Frammenti mancanti: 0', false, false, 0], ['Oggetti orfani: 3', true, true, 3], ['File metadati (non-chunk): 0', false, false, 0]]);
    assert.equal(div.querySelectorAll('li')[1].textContent, 'disks/x/obj/<b>');

    const even = rows(card(p, { ...DEBUG_DISK, orphan_chunks_placement: 0, backend_objects: 12 }));
    assert.deepEqual(even[2], ['Chunk orfani (placement)', '0', false]);
    assert.deepEqual(even[7], ['Scarto attesi−reali', '0 ✅', false]);
  });

  test('a trash-filter card without recent deletions', async () => {
    const p = await loadPage();
    const div = p.document.createElement('div');
    div.innerHTML = p.fn('debugTrashFilterCard')({ disk: '[local] <Casa>', nome_tecnico: 2, vuoto: 1, vita_breve: 0, totale: 3, recenti: [] });
    assert.equal(div.querySelector('h3').textContent, '[local] <Casa> filtro cestino');
    assert.deepEqual(rows(div).map((r) => r.slice(0, 2)), [['Rumore per nome', '2'], ['File vuoti', '1'], ['Temporanei a vita breve', '0'], ['Totale scartate', '3']]);
    const d = div.querySelector('details');
    assert.ok(!d.open);
    assert.equal(d.querySelector('p.muted').textContent, 'Nessuna in questa sessione.');
  });
});

describe('debug panel', () => {
  const ctrlShiftD = { ctrlKey: true, shiftKey: true };

  test('on the sign-in view it opens with the shell text; the key again or Escape closes it', async () => {
    const p = await loadPage({ handlers: { debug_disk_info: fail('Non autenticato.'), cloud_server_get: 'https://cp.example', } });
    assert.ok(await p.key('D', null, ctrlShiftD), 'the key default is prevented');
    assert.ok(p.visible('debug-overlay'));
    assert.equal(p.text('debug-err'), 'Non autenticato.');
    assert.equal(p.text('debug-server-cur'), 'https://cp.example');
    await p.key('d', null, ctrlShiftD);
    assert.ok(!p.visible('debug-overlay'));
    await p.key('D', null, ctrlShiftD);
    await p.key('Escape');
    assert.ok(!p.visible('debug-overlay'));
  });

  test('Escape with a dialog above the panel closes only the dialog', async () => {
    const p = await signedIn({ debug_disk_info: [] });
    await p.key('D', null, ctrlShiftD);
    p.fn('confirmDialog')({ message: 'sopra' });
    await p.flush();
    await p.key('Escape');
    assert.ok(!p.visible('confirm-overlay'));
    assert.ok(p.visible('debug-overlay'));
  });

  const bodies = [
    { name: 'disks and filters', info: [DEBUG_DISK], filter: [{ disk: '[local] A', nome_tecnico: 0, vuoto: 0, vita_breve: 0, totale: 0, recenti: ['/x'] }], cards: 2 },
    { name: 'failing trash filter', info: [DEBUG_DISK], filter: fail('comando sconosciuto'), cards: 1 },
    { name: 'no disks', info: [], filter: [{ disk: '[local] A', nome_tecnico: 0, vuoto: 0, vita_breve: 0, totale: 0, recenti: [] }], cards: 0 },
  ];
  for (const c of bodies) {
    test('body: ' + c.name, async () => {
      const p = await signedIn({ debug_disk_info: c.info, debug_trash_filter: c.filter });
      await p.key('D', null, ctrlShiftD);
      assert.equal(p.$('debug-body').querySelectorAll('.dbg-disk').length, c.cards);
      if (c.cards === 0) assert.equal(p.text('debug-body'), 'Nessun disco (sei autenticato?).');
      assert.equal(p.text('debug-err'), '');
    });
  }

  test('server block: read-only while connected, editable and saved when not', async () => {
    let stored = 'https://cp.example';
    const p = await signedIn({
      debug_disk_info: [],
      cloud_status: { connected: true, online: true },
      cloud_server_get: () => stored,
      cloud_server_set: ({ url }) => {
        if (url !== '' && !/^https?:\/\//.test(url)) throw 'Indirizzo non valido (usa http:// o https://).';
        stored = url || 'https://built-in.example';
        return null;
      },
    });
    await p.key('D', null, ctrlShiftD);
    assert.ok(!p.visible('debug-server-edit'));
    assert.equal(p.text('debug-server-msg'), "Connesso: disconnettiti dal cloud per cambiare l'indirizzo.");
    await p.key('D', null, ctrlShiftD);

    p.bridge.handlers.cloud_status = { connected: false };
    await p.key('D', null, ctrlShiftD);
    assert.ok(p.visible('debug-server-edit'));
    assert.equal(p.$('debug-server-url').value, 'https://cp.example');
    await p.type('debug-server-url', 'ftp://x');
    await p.click('debug-server-save');
    assert.equal(p.text('debug-server-msg'), 'Indirizzo non valido (usa http:// o https://).');
    await p.type('debug-server-url', '   ');
    await p.click('debug-server-save');
    assert.deepEqual(p.calls('cloud_server_set').at(-1).args, { url: '' });
    assert.equal(p.text('debug-server-msg'), 'Indirizzo salvato.');
    assert.equal(p.text('debug-server-cur'), 'https://built-in.example');

    p.bridge.handlers.cloud_server_get = fail('comando sconosciuto');
    await p.key('D', null, ctrlShiftD);
    await p.key('D', null, ctrlShiftD);
    assert.ok(!p.visible('debug-server'));
  });

  test('offline switch reports the shell text in the error style', async () => {
    const p = await signedIn({ debug_disk_info: [], debug_simulate_offline: fail('Nessuna sessione cloud attiva da mettere offline.') });
    await p.key('D', null, ctrlShiftD);
    await p.click('debug-offline-btn');
    assert.equal(p.$('debug-offline-msg').className, 'err');
    assert.equal(p.text('debug-offline-msg'), 'Nessuna sessione cloud attiva da mettere offline.');
  });
});

function creative(over = {}) {
  return { id: 'c1', kind: 'banner', headline: 'Titolo <b>x</b>', body: 'Testo', cta: 'Scopri', image: '', target_url: 'https://velmora.example/p', weight: 1, ...over };
}
function manifest(slots) {
  return { enabled: true, slots };
}
const FOOTER = (rules = {}, creatives = [creative()]) => ({ slot: 'main_footer', rules: { dismissible: true, duration_secs: 0, on_startup: false, ...rules }, creatives });
const INTER = (rules = {}, creatives = [creative({ id: 'i1' })]) => ({ slot: 'interstitial', rules: { dismissible: false, duration_secs: 8, on_startup: false, ...rules }, creatives });

async function withAds(m, extra = {}) {
  const p = await loadPage({ handlers: { ads_fetch: m, ads_impression: null, ads_click: null, logout: null, ...extra } });
  Object.defineProperty(p.document, 'hidden', { value: false, configurable: true });
  await p.signIn();
  p.document.activeElement.blur();
  return p;
}

describe('promotions', () => {
  test('weighted choice: 3 and 1 split three to one; weight 0 counts as 1; empty gives none', async () => {
    const p = await loadPage();
    const pick = p.fn('adsScegli');
    const draws = [0, 0.5, 0.74, 0.76, 0.99];
    const a = { id: 'a', weight: 3 };
    const b = { id: 'b', weight: 1 };
    const seen = draws.map((r) => { p.window.Math.random = () => r; return pick([a, b]).id; });
    assert.deepEqual(seen, ['a', 'a', 'a', 'b', 'b']);
    p.window.Math.random = () => 0.6;
    assert.equal(pick([{ id: 'z', weight: 0 }, { id: 'y', weight: 0 }]).id, 'y');
    assert.equal(pick([]), null);
  });

  const footers = [
    { name: 'picture, action, close', slot: FOOTER(), c: creative({ image: 'data:image/png;base64,AAAA' }), img: true, cta: true, close: true },
    { name: 'no picture, not dismissible', slot: FOOTER({ dismissible: false }), c: creative(), img: false, cta: true, close: false },
    { name: 'action text without a target', slot: FOOTER(), c: creative({ target_url: null }), img: false, cta: false, close: true },
  ];
  for (const c of footers) {
    test('footer: ' + c.name, async () => {
      const p = await withAds(manifest([{ ...c.slot, creatives: [c.c] }]));
      assert.ok(p.visible('ad-footer'));
      assert.ok(p.document.body.classList.contains('has-ad-footer'));
      assert.equal(p.text('ad-footer-headline'), 'Titolo <b>x</b>');
      assert.deepEqual([p.visible('ad-footer-img'), p.visible('ad-footer-cta'), p.visible('ad-footer-close')], [c.img, c.cta, c.close]);
      assert.deepEqual(p.calls('ads_impression').map((x) => x.args), [{ creativeId: 'c1' }]);
      if (c.cta) {
        await p.click('ad-footer-cta');
        assert.deepEqual(p.calls('ads_click').map((x) => x.args), [{ creativeId: 'c1' }], 'only the id goes to the shell');
      }
    });
  }

  test('a closed footer stays closed after a lock; a disabled or failing manifest shows nothing', async () => {
    const p = await withAds(manifest([FOOTER()]));
    await p.click('ad-footer-close');
    assert.ok(!p.visible('ad-footer'));
    await p.click('local-logout');
    await p.signIn();
    assert.ok(!p.visible('ad-footer'));
    for (const m of [{ enabled: false, slots: [FOOTER(), INTER({ interval_minutes: 1 })] }, fail('rete')]) {
      const q = await withAds(m);
      assert.ok(!q.visible('ad-footer'));
      await q.tick(10 * 60000);
      assert.ok(!q.visible('ad-interstitial'));
      assert.equal(q.text('disks-err'), '');
    }
  });

  test('interstitial after ten minutes of active use, held back by a dialog, at most twice', async () => {
    const p = await withAds(manifest([INTER({ interval_minutes: 10, max_per_session: 2 })]));
    await p.tick(9 * 60000);
    assert.ok(!p.visible('ad-interstitial'));
    p.fn('confirmDialog')({ message: 'aperto' });
    await p.tick(2 * 60000);
    assert.ok(!p.visible('ad-interstitial'), 'never over a dialog');
    await p.click('confirm-cancel');
    await p.tick(5000);
    assert.ok(p.visible('ad-interstitial'));
    assert.deepEqual(p.calls('ads_impression').map((x) => x.args), [{ creativeId: 'i1' }]);
    const skip = () => [p.$('ad-full-skip').disabled, p.text('ad-full-skip')];
    assert.deepEqual(skip(), [true, 'Attendi 8s']);
    await p.tick(8000);
    assert.deepEqual(skip(), [false, 'Continua']);
    await p.click('ad-full-skip');
    assert.ok(!p.visible('ad-interstitial'));
    await p.tick(10 * 60000 + 5000);
    assert.ok(p.visible('ad-interstitial'));
    await p.tick(8000);
    await p.click('ad-full-skip');
    await p.tick(30 * 60000);
    assert.ok(!p.visible('ad-interstitial'), 'the third never shows');
    assert.equal(p.calls('ads_impression').length, 2);
  });

  const countdowns = [
    { rules: { duration_secs: 8, skippable_after_secs: 3 }, texts: ['Attendi 3s', 'Attendi 2s', 'Attendi 1s', 'Continua'] },
    { rules: { duration_secs: 8, skippable_after_secs: 20 }, texts: ['Attendi 8s', 'Attendi 7s', 'Attendi 6s', 'Attendi 5s', 'Attendi 4s', 'Attendi 3s', 'Attendi 2s', 'Attendi 1s', 'Continua'] },
    { rules: { duration_secs: 8, skippable_after_secs: 0 }, texts: ['Attendi 0s', 'Continua'] },
  ];
  for (const c of countdowns) {
    test('countdown with skippable_after_secs ' + c.rules.skippable_after_secs, async () => {
      const p = await withAds(manifest([INTER({ interval_minutes: 1, on_startup: true, ...c.rules })]));
      await p.tick(5000);
      assert.ok(p.visible('ad-interstitial'), 'the start-up interstitial at the first safe tick');
      const seen = [p.text('ad-full-skip')];
      while (seen.at(-1) !== 'Continua') {
        await p.tick(1000);
        seen.push(p.text('ad-full-skip'));
      }
      assert.deepEqual(seen, c.texts);
    });
  }

  test('a lock hides the interstitial and the footer at once; no start-up one after unlock', async () => {
    const p = await withAds(manifest([FOOTER(), INTER({ interval_minutes: 60, on_startup: true })]));
    await p.tick(5000);
    assert.ok(p.visible('ad-interstitial'));
    await p.click('local-logout');
    assert.ok(!p.visible('ad-interstitial'));
    assert.ok(!p.visible('ad-footer'));
    await p.signIn();
    await p.tick(60000);
    assert.ok(!p.visible('ad-interstitial'));
    assert.equal(p.calls('ads_impression').filter((x) => x.args.creativeId === 'i1').length, 1);
  });
});

describe('free letters', () => {
  test('one free_drives per drawn list, shared by every card', async () => {
    const disks = Array.from({ length: 5 }, (_, i) => disk({ name: 'd' + i }));
    const p = await signedIn({ list_disks: disks });
    await p.tick(10000);
    const lists = p.calls('list_disks').length;
    assert.ok(lists >= 1);
    assert.equal(p.calls('free_drives').length, lists);
    for (const sel of p.document.querySelectorAll('.drive-select')) assert.equal(sel.value, 'Z:');
    await p.fn('loadDisks')();
    assert.equal(p.calls('free_drives').length, lists + 1);
  });
});
