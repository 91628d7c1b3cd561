'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, deferred, SYS } = require('./harness');

describe('busy indicator', () => {
  // Each row: how long the call takes before it settles, whether the
  // spinner is up just before it settles.
  const cases = [
    { name: 'a call settling in 200 ms shows nothing', ms: 200, shown: false },
    { name: 'a call settling in 249 ms shows nothing', ms: 249, shown: false },
    { name: 'a call taking 300 ms shows the spinner', ms: 300, shown: true },
    { name: 'a failing call taking 1 s shows it too', ms: 1000, shown: true, failing: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await loadPage();
      const d = deferred();
      p.bridge.handlers.slow = () => d.promise;
      const call = p.fn('invoke')('slow', { a: 1 }).catch(() => {});
      await p.tick(c.ms - 1);
      assert.equal(p.visible('busy'), c.shown);
      if (c.failing) d.reject('no'); else d.resolve(1);
      await call;
      await p.tick(1000);
      assert.equal(p.visible('busy'), false, 'the spinner goes when the call settles');
    });
  }

  test('two overlapping slow calls keep one spinner until the second settles', async () => {
    const p = await loadPage();
    const a = deferred();
    const b = deferred();
    p.bridge.handlers.a = () => a.promise;
    p.bridge.handlers.b = () => b.promise;
    const invoke = p.fn('invoke');
    invoke('a');
    await p.tick(100);
    invoke('b');
    await p.tick(200);
    assert.ok(p.visible('busy'));
    a.resolve(1);
    await p.tick(10);
    assert.ok(p.visible('busy'));
    b.resolve(2);
    await p.flush();
    assert.ok(!p.visible('busy'));
  });

  test('commands of the silent list never show it, however long they take', async () => {
    const p = await loadPage();
    for (const cmd of ['upload_status', 'reclaim_active', 'cloud_probe', 'pick_space_dir', 'dropbox_connect']) {
      p.bridge.handlers[cmd] = () => new Promise(() => {});
      p.fn('invoke')(cmd, { name: 'x' });
    }
    await p.tick(5000);
    assert.ok(!p.visible('busy'));
  });

  test('withBusy keeps one spinner over a sequence: none when quick, no gap when slow', async () => {
    const p = await loadPage();
    p.bridge.handlers.q = () => new Promise((r) => p.window.setTimeout(() => r(1), 50));
    const withBusy = p.fn('withBusy');
    const invoke = p.fn('invoke');
    const quick = withBusy(async () => { await invoke('q'); await invoke('q'); await invoke('q'); });
    await p.tick(200);
    await quick;
    assert.ok(!p.visible('busy'), 'three calls in 150 ms show nothing');

    const seen = [];
    const slow = withBusy(async () => {
      for (let i = 0; i < 6; i += 1) {
        await invoke('q');
        seen.push(p.visible('busy'));
      }
    });
    await p.tick(400);
    await slow;
    assert.deepEqual(seen.slice(5), [true], 'shown at the end of a 300 ms sequence');
    assert.ok(!seen.slice(5).includes(false));
    assert.ok(!p.visible('busy'));
  });

  test('without a bridge every call rejects with the link message', async () => {
    const p = await loadPage({ bridge: false });
    await assert.rejects(p.fn('invoke')('list_disks'), (e) => e === 'Collegamento con il programma non disponibile.');
    assert.equal(p.text('status'), 'Errore: Collegamento con il programma non disponibile.');
  });

  test('arguments reach the bridge as given and are omitted for a command without them', async () => {
    const p = await loadPage();
    await p.fn('invoke')('mount_disk_test', { name: 'a', drive: 'E:', space: 'local' }).catch(() => {});
    await p.fn('invoke')('has_account');
    const calls = p.bridge.calls.slice(-2);
    assert.deepEqual(calls[0], { cmd: 'mount_disk_test', args: { name: 'a', drive: 'E:', space: 'local' } });
    assert.deepEqual(calls[1], { cmd: 'has_account', args: undefined });
  });
});

describe('error routing', () => {
  const cases = [
    { name: 'plain text to the toast', err: 'Disco già montato.', toast: 'Disco già montato.' },
    { name: 'an error object shows its message', err: { message: 'Non autenticato.' }, toast: 'Non autenticato.' },
    { name: 'the marker further on is no system error', err: 'x' + SYS + 'y', toast: 'x' + SYS + 'y' },
    { name: 'the marker at the start opens the popup without it', err: SYS + 'errore del disco', popup: 'errore del disco' },
    { name: 'a system error object too', err: { message: SYS + 'guasto' }, popup: 'guasto' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await loadPage();
      const err = typeof c.err === 'object' ? p.window.eval('(' + JSON.stringify(c.err) + ')') : c.err;
      p.fn('handleError')(err);
      await p.flush();
      if (c.toast !== undefined) {
        assert.ok(p.visible('user-error-toast'));
        assert.equal(p.text('user-error-toast'), c.toast);
        assert.ok(!p.visible('confirm-overlay'));
      } else {
        assert.ok(!p.visible('user-error-toast'));
        assert.ok(p.visible('confirm-overlay'));
        assert.equal(p.text('confirm-title'), 'Si è verificato un problema imprevisto');
        assert.ok(p.text('confirm-msg').startsWith(c.popup + '\n\nVuoi inviarci un report tecnico'));
        assert.equal(p.text('confirm-ok'), 'Invia');
        assert.equal(p.text('confirm-cancel'), 'Chiudi');
      }
    });
  }

  test('the toast is set as text, never as markup', async () => {
    const p = await loadPage();
    p.fn('showUserError')('<b>x</b>');
    assert.equal(p.$('user-error-toast').children.length, 0);
    assert.equal(p.text('user-error-toast'), '<b>x</b>');
  });

  test('toast timing: 6 s, fade 0.4 s, a new message restarts the full time', async () => {
    const p = await loadPage();
    const show = p.fn('showUserError');
    const toast = p.$('user-error-toast');
    show('uno');
    await p.tick(5000);
    show('due');
    await p.tick(5999);
    assert.ok(p.visible(toast) && !toast.classList.contains('fading'));
    assert.equal(toast.textContent, 'due');
    await p.tick(1);
    assert.ok(toast.classList.contains('fading'));
    await p.tick(200);
    show('tre');
    assert.ok(!toast.classList.contains('fading'), 'a message during the fade shows at once');
    await p.tick(6399);
    assert.ok(p.visible(toast));
    await p.tick(1);
    assert.ok(!p.visible(toast));
  });

  test('the same system error within 3 s opens one popup; a different one is not held back', async () => {
    const p = await loadPage();
    const handle = p.fn('handleError');
    handle(SYS + 'A');
    await p.flush();
    await p.click('confirm-cancel');
    await p.tick(2000);
    handle(SYS + 'A');
    await p.flush();
    assert.ok(!p.visible('confirm-overlay'), 'same text 2 s later: nothing');
    handle(SYS + 'B');
    await p.flush();
    assert.ok(p.visible('confirm-overlay'));
    assert.ok(p.text('confirm-msg').startsWith('B'));
    await p.click('confirm-cancel');
    await p.tick(2000);
    handle(SYS + 'A');
    await p.flush();
    assert.ok(p.visible('confirm-overlay'), 'same text 4 s after the first: shown again');
  });

  test('sending the report: the command with the text, then the thanks; a failure shows nothing', async () => {
    const p = await loadPage({ handlers: { send_diag_report: null } });
    p.fn('handleError')(SYS + 'guasto');
    await p.flush();
    await p.click('confirm-ok');
    assert.deepEqual(p.calls('send_diag_report').map((c) => c.args), [{ context: 'guasto' }]);
    assert.equal(p.text('confirm-title'), 'Inviato');
    assert.equal(p.text('confirm-msg'), 'Segnalazione inviata. Grazie.');
    assert.ok(!p.visible('confirm-cancel'));
    await p.click('confirm-ok');
    assert.ok(!p.visible('confirm-overlay'));

    p.bridge.handlers.send_diag_report = () => { throw SYS + 'rete assente'; };
    await p.tick(4000);
    p.fn('handleError')(SYS + 'guasto');
    await p.flush();
    await p.click('confirm-ok');
    assert.ok(!p.visible('confirm-overlay'), 'no thanks and no new popup after a failed report');
  });
});

describe('in-page dialogs', () => {
  const keyCases = [
    { key: 'Enter', focus: 'confirm-cancel', answer: true },
    { key: 'Escape', focus: 'confirm-ok', answer: false },
    { key: 'Escape', focus: 'confirm-cancel', answer: false },
    { key: 'Enter', focus: 'confirm-ok', answer: true },
  ];
  for (const c of keyCases) {
    test(`confirmDialog: ${c.key} with the focus on ${c.focus} answers ${c.answer}`, async () => {
      const p = await loadPage();
      let belowClosed = false;
      p.document.addEventListener('keydown', (e) => { if (e.key === 'Escape') belowClosed = true; });
      const answer = p.fn('confirmDialog')({ title: 'T', message: 'riga 1\nriga 2', danger: true });
      await p.flush();
      assert.equal(p.text('confirm-msg'), 'riga 1\nriga 2');
      assert.ok(p.$('confirm-ok').classList.contains('danger'));
      p.$(c.focus).focus();
      const prevented = await p.key(c.key, c.focus);
      assert.equal(await answer, c.answer);
      assert.ok(prevented);
      assert.ok(!belowClosed, 'the key never reaches what lies beneath');
      assert.ok(!p.visible('confirm-overlay'));
    });
  }

  test('confirmDialog: the buttons answer and a click outside the box does nothing', async () => {
    const p = await loadPage();
    const a = p.fn('confirmDialog')({});
    await p.click('confirm-overlay');
    assert.ok(p.visible('confirm-overlay'));
    await p.click('confirm-ok');
    assert.equal(await a, true);
    const b = p.fn('confirmDialog')({ confirmText: 'Sì', cancelText: 'No' });
    await p.flush();
    assert.equal(p.text('confirm-ok'), 'Sì');
    assert.ok(!p.$('confirm-ok').classList.contains('danger'));
    await p.click('confirm-cancel');
    assert.equal(await b, false);
  });

  // What is typed, and whether the button is enabled and Enter confirms.
  const typeCases = [
    { typed: '', match: false },
    { typed: 'Lavoro', match: false },
    { typed: 'lavoro ', match: false },
    { typed: ' lavoro', match: false },
    { typed: 'lavor', match: false },
    { typed: 'lavoro', match: true },
  ];
  for (const c of typeCases) {
    test(`confirmTypeName "lavoro", typed ${JSON.stringify(c.typed)}`, async () => {
      const p = await loadPage();
      const answer = p.fn('confirmTypeName')('lavoro', { title: 'Elimina' });
      await p.tick(1);
      assert.equal(p.document.activeElement, p.$('confirm-input'));
      assert.equal(p.$('confirm-input').placeholder, 'lavoro');
      assert.equal(p.text('confirm-ok'), 'Elimina definitivamente');
      assert.ok(p.$('confirm-ok').classList.contains('danger'));
      await p.type('confirm-input', c.typed);
      assert.equal(p.$('confirm-ok').disabled, !c.match);
      if (!c.match) {
        await p.click('confirm-ok');
        assert.ok(p.visible('confirm-overlay'), 'a click without the name answers nothing');
      }
      const prevented = await p.key('Enter', 'confirm-input');
      assert.equal(prevented, c.match);
      if (c.match) {
        assert.equal(await answer, true);
        assert.ok(!p.visible('confirm-input'));
        assert.equal(p.$('confirm-ok').disabled, false, 'the button is enabled again for the next dialog');
      } else {
        assert.ok(p.visible('confirm-overlay'));
        await p.key('Escape', 'confirm-input');
        assert.equal(await answer, false);
      }
    });
  }

  test('confirmTypeName shows its extra element only while its own dialog is open', async () => {
    const p = await loadPage();
    const first = p.fn('confirmDialog')({ message: 'prima' });
    const extra = p.document.createElement('label');
    extra.id = 'extra-x';
    const second = p.fn('confirmTypeName')('a', { extra });
    await p.flush();
    assert.equal(p.$('extra-x'), null, 'not under the first dialog');
    await p.click('confirm-ok');
    assert.equal(await first, true);
    assert.ok(p.$('extra-x'));
    await p.click('confirm-cancel');
    assert.equal(await second, false);
    assert.equal(p.$('extra-x'), null);
  });

  test('confirmations queue: the second waits, each is answered once, its own texts shown', async () => {
    const p = await loadPage();
    const answers = [];
    const a = p.fn('confirmDialog')({ title: 'Primo' }).then((v) => answers.push(['a', v]));
    const b = p.fn('infoDialog')('messaggio', { title: 'Secondo' }).then((v) => answers.push(['b', v]));
    const c = p.fn('confirmTypeName')('x', { title: 'Terzo' }).then((v) => answers.push(['c', v]));
    await p.flush();
    assert.equal(p.text('confirm-title'), 'Primo');
    await p.key('Enter');
    assert.equal(p.text('confirm-title'), 'Secondo');
    assert.ok(!p.visible('confirm-cancel'));
    await p.key('Escape');
    assert.equal(p.text('confirm-title'), 'Terzo');
    assert.ok(p.visible('confirm-cancel'), 'the cancel button is back after the info box');
    await p.type('confirm-input', 'x');
    await p.key('Enter', 'confirm-input');
    await p.key('Enter', 'confirm-input');
    await Promise.all([a, b, c]);
    assert.deepEqual(answers, [['a', true], ['b', undefined], ['c', true]]);
    assert.ok(!p.visible('confirm-overlay'));
  });
});

describe('helpers', () => {
  const fmtCases = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1280, '1.3 KB'],
    [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [5368709120, '5.00 GB'], [1099511627776, '1024.00 GB'],
  ];
  test('fmt', async () => {
    const p = await loadPage();
    for (const [b, want] of fmtCases) assert.equal(p.fn('fmt')(b), want, String(b));
  });

  test('escapeHtml shows markup literally and keeps accents', async () => {
    const p = await loadPage();
    const s = '<img src=x onerror="a()"> & l\'è così';
    const out = p.fn('escapeHtml')(s);
    assert.equal(out, '&lt;img src=x onerror=&quot;a()&quot;&gt; &amp; l&#39;è così');
    const div = p.document.createElement('div');
    div.innerHTML = out;
    assert.equal(div.textContent, s);
    assert.equal(div.children.length, 0);
  });

  test('show switches the two views and the bars with them', async () => {
    const p = await loadPage();
    p.fn('show')('disks');
    assert.deepEqual(['auth', 'disks', 'account-bar', 'bottom-bar'].map(p.visible), [false, true, true, true]);
    p.fn('show')('auth');
    assert.deepEqual(['auth', 'disks', 'account-bar', 'bottom-bar'].map(p.visible), [true, false, false, false]);
  });
});
