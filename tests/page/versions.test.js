'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail } = require('./harness');

const FILE = { space: 'cloud', name: 'Foto', path: '/doc/nota.txt' };
const V = [
  { node: 'c'.repeat(64), at: 1_700_000_300, size: 12 },
  { node: 'b'.repeat(64), at: 1_700_000_200, size: 8 },
  { node: 'a'.repeat(64), at: 1_700_000_100, size: 4 },
];
const TEXTS = { ['a'.repeat(64)]: 'p\nq\nr', ['b'.repeat(64)]: 'p\nX\nr', ['c'.repeat(64)]: 'p\r\nX\r\nr' };

async function opened(handlers = {}) {
  const p = await loadPage({
    handlers: {
      live_file_versions: V,
      live_file_version_text: (a) => ({ text: TEXTS[a.node], reason: null }),
      live_file_current_text: { text: 'p\nX\nr\n', reason: null },
      ...handlers,
    },
  });
  p.bridge.emit('open-file-versions', FILE);
  await p.flush();
  return p;
}

// [kind, left number, left text, right number, right text] per row.
function rows(p) {
  return [...p.$('diff-body').querySelectorAll('.diff-row')].map((r) => {
    const [ln, lt, rn, rt] = [...r.querySelectorAll('span')].map((s) => s.textContent);
    return [r.classList[1], ln, lt, rn, rt];
  });
}

describe('lineDiff', () => {
  const cases = [
    { name: 'one changed line', a: 'p\nq\nr', b: 'p\nX\nr',
      want: [['eq', 'p', 'p'], ['del', 'q', null], ['add', null, 'X'], ['eq', 'r', 'r']] },
    { name: 'line endings only', a: 'x\r\ny\r\n', b: 'x\ny\n', want: [['eq', 'x', 'x'], ['eq', 'y', 'y'], ['eq', '', '']] },
    { name: 'lone CR', a: 'x\ry', b: 'x\ny', want: [['eq', 'x', 'x'], ['eq', 'y', 'y']] },
    { name: 'empty against one letter', a: '', b: 'z', want: [['del', '', null], ['add', null, 'z']] },
    { name: 'removals before additions in a block', a: 'k\na\nb\nk', b: 'k\nc\nd\nk',
      want: [['eq', 'k', 'k'], ['del', 'a', null], ['del', 'b', null], ['add', null, 'c'], ['add', null, 'd'], ['eq', 'k', 'k']] },
    { name: 'the suffix never eats the prefix', a: 'a\na', b: 'a', want: [['eq', 'a', 'a'], ['del', 'a', null]] },
    { name: 'case and spaces count', a: 'Riga', b: 'riga ', want: [['del', 'Riga', null], ['add', null, 'riga ']] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await loadPage();
      // Through JSON: the page's arrays belong to another realm.
      const got = JSON.parse(JSON.stringify(p.fn('lineDiff')(c.a, c.b).map((r) => [r.t, r.a, r.b])));
      assert.deepEqual(got, c.want);
    });
  }

  test('the alignment cap: 1,000 × 1,000 is aligned, 1,001 × 1,000 is a replacement', async () => {
    const p = await loadPage();
    const lines = (n, tag) => Array.from({ length: n }, (_, i) => (i % 2 ? 'same' : `${tag}${i}`));
    const aligned = p.fn('alignMiddle')(lines(1000, 'a'), lines(1000, 'b'));
    assert.equal(aligned.filter((r) => r.t === 'eq').length, 500);
    const replaced = p.fn('alignMiddle')(lines(1001, 'a'), lines(1000, 'b'));
    assert.equal(replaced.length, 2001);
    assert.ok(replaced.slice(0, 1001).every((r) => r.t === 'del'));
    assert.ok(replaced.slice(1001).every((r) => r.t === 'add'));
  });
});

// The first row's "⇄ corrente" button.
const current = (p) => [...p.$('hist-body').querySelectorAll('button')].find((b) => b.textContent === '⇄ corrente');

describe('versions dialog', () => {
  test('the event opens the list; A and B toggle and exclude each other', async () => {
    const p = await opened();
    assert.ok(p.visible('hist-overlay'));
    assert.equal(p.text('hist-disk'), 'Foto');
    assert.equal(p.text('hist-path'), '/doc/nota.txt');
    assert.deepEqual(p.calls('live_file_versions')[0].args, { name: 'Foto', space: 'cloud', path: '/doc/nota.txt' });
    const toggles = () => [...p.$('hist-body').querySelectorAll('.cmp-tog')];
    const active = () => toggles().map((b) => b.classList.contains('active') ? b.textContent : '-').join('');
    assert.equal(toggles().length, 6);
    assert.ok(p.$('hist-compare').disabled);
    await p.click(toggles()[0]);
    assert.equal(active(), 'A-----');
    await p.click(toggles()[0]);
    assert.equal(active(), '------');
    await p.click(toggles()[0]);
    await p.click(toggles()[1]);
    assert.equal(active(), '-B----');
    assert.ok(p.$('hist-compare').disabled);
    await p.click(toggles()[4]);
    assert.equal(active(), '-B--A-');
    assert.equal(p.$('hist-compare').disabled, false);
  });

  test('comparing A with B numbers each side on its own lines', async () => {
    const p = await opened();
    const toggles = () => [...p.$('hist-body').querySelectorAll('.cmp-tog')];
    await p.click(toggles()[4]); // A: the oldest
    await p.click(toggles()[3]); // B: the middle one
    await p.click('hist-compare');
    assert.ok(p.visible('diff-overlay'));
    assert.ok(p.text('diff-a-label').startsWith('◀ A · '));
    assert.ok(p.text('diff-b-label').endsWith(' ▶'));
    assert.deepEqual(rows(p), [['eq', '1', 'p', '1', 'p'], ['del', '2', 'q', '', ''], ['add', '', '', '2', 'X'], ['eq', '3', 'r', '3', 'r']]);
    // Escape closes the comparison first, then the dialog.
    await p.key('Escape');
    assert.ok(!p.visible('diff-overlay'));
    assert.ok(p.visible('hist-overlay'));
    await p.key('Escape');
    assert.ok(!p.visible('hist-overlay'));
  });

  test('contents differing only in line endings are identical; markup in a line is text', async () => {
    const p = await opened({ live_file_version_text: { text: 'x <b>&\r\n', reason: null }, live_file_current_text: { text: 'x <b>&\n', reason: null } });
    await p.click(current(p));
    assert.equal(p.text('diff-body'), 'I due contenuti sono identici.');
    assert.equal(p.$('diff-body').querySelector('b'), null);
  });

  const reasons = [
    { name: 'too large', reason: 'too_large', want: 'File troppo grande per il confronto testuale (usa Scarica).' },
    { name: 'binary', reason: 'binary', want: 'Confronto non disponibile: questo file non è testo. Usa Scarica.' },
  ];
  for (const r of reasons) {
    test(`a side that is ${r.name} is reported and nothing opens`, async () => {
      const p = await opened({ live_file_current_text: { text: null, reason: r.reason } });
      await p.click(current(p));
      assert.equal(p.text('hist-err'), r.want);
      assert.ok(!p.visible('diff-overlay'));
    });
  }

  test('a failed left fetch asks nothing more and shows the text in the dialog', async () => {
    const p = await opened({ live_file_version_text: fail('Monta il disco per vedere le versioni dei file.') });
    await p.click(current(p));
    assert.equal(p.text('hist-err'), 'Monta il disco per vedere le versioni dei file.');
    assert.equal(p.calls('live_file_current_text').length, 0);
    assert.equal(p.text('hist-status'), '');
  });

  test('restore asks first, then reloads and clears the selection; save reports the path', async () => {
    const p = await opened({ live_file_version_restore: null, live_file_version_export: (a) => (a.node === V[1].node ? '/home/u/copia.txt' : null) });
    const row = (i) => p.$('hist-body').querySelectorAll('.trash-row')[i];
    const button = (i, text) => [...row(i).querySelectorAll('button')].find((b) => b.textContent === text);
    await p.click(row(2).querySelector('.cmp-tog'));
    await p.click(button(2, 'Ripristina'));
    assert.ok(p.visible('confirm-overlay'));
    assert.ok(p.text('confirm-msg').startsWith('Ripristinare "/doc/nota.txt" alla versione del '));
    await p.click('confirm-ok');
    assert.deepEqual(p.calls('live_file_version_restore')[0].args, { name: 'Foto', space: 'cloud', path: '/doc/nota.txt', node: V[2].node });
    assert.ok(p.text('hist-status').startsWith('Ripristinata la versione del '));
    assert.equal(p.$('hist-status').className, 'ok-msg');
    assert.equal(p.calls('live_file_versions').length, 2);
    assert.equal(p.$('hist-body').querySelectorAll('.cmp-tog.active').length, 0);

    await p.click(button(0, 'Scarica'));
    assert.ok(p.text('hist-status').startsWith('Ripristinata'));
    await p.click(button(1, 'Scarica'));
    assert.equal(p.text('hist-status'), 'Versione salvata in /home/u/copia.txt.');
  });

  test('a file without versions says so and cannot compare', async () => {
    const p = await opened({ live_file_versions: [] });
    assert.equal(p.text('hist-body'), 'Nessuna versione per questo file.');
    assert.ok(p.$('hist-compare').disabled);
  });
});
