'use strict';
// The data-space folder changed from the sign-in view as in the window: the
// program's folder picker answers from a file the test writes (the loopback
// host has no window for a native one); everything else is the real program,
// which moves the data, records the folder and, started again, opens the
// account there.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

test('data space: moving to a new folder takes the account and disks along and survives a restart', async () => {
  const s = new h.Session();
  try {
    const target = path.join(s.root, 'chiavetta', 'velmora');
    const answers = path.join(s.root, 'answers.txt');
    fs.writeFileSync(answers, target + '\n', { mode: 0o600 });
    let program = s.start({ env: { VELMORA_TEST_DIALOG_ANSWERS: answers } });
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Lavoro');
    await h.lock(page);
    const old = program.spaceFolder();
    assert.ok(fs.existsSync(path.join(old, 'account')));

    await page.click('.auth-help summary');
    await h.untilText(page, '#datadir-path', old);
    await page.click('#datadir-btn');
    await h.untilText(page, '#confirm-title', 'Spostare i dati?');
    await page.click('#confirm-ok');
    await h.untilText(page, '#datadir-path', target);
    await h.untilText(page, '#auth-title', 'Accedi');
    assert.equal(await h.text(page, '#auth-err'), '');
    assert.equal(fs.readFileSync(answers + '.asked', 'utf8'), 'folder:Scegli la cartella dello spazio dati Velmora\n');
    for (const name of ['account', 'account.bak', 'catalog', 'disks']) {
      assert.ok(fs.existsSync(path.join(target, name)), name + ' moved');
      assert.ok(!fs.existsSync(path.join(old, name)), name + ' gone from the old folder');
    }
    await h.signIn(page);
    await h.untilVisible(page, h.card('Lavoro'));
    await h.lock(page);

    // The settings name the new folder: a new start opens it.
    await page.close();
    await program.stop();
    program = s.start();
    const again = await s.page(program);
    await h.untilText(again, '#auth-title', 'Accedi');
    await h.untilText(again, '#datadir-path', target);
    await h.signIn(again);
    await h.untilVisible(again, h.card('Lavoro'));
  } finally {
    await s.close();
  }
});
