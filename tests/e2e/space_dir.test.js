'use strict';
// The data-space folder changed from the sign-in view: the folder picker is
// a fake at the page's bridge (the loopback host has no window for a native
// one); everything else is the real program, which moves the data, records
// the folder and, started again, opens the account there.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// Answers pick_space_dir with `folder`; every other call goes to the program,
// on the page's socket or, without one, over HTTP.
async function fakeFolderPicker(page, folder) {
  await page.routeWebSocket(/\/bridge\/socket$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      let body = null;
      try { body = JSON.parse(message); } catch (_) { body = null; }
      if (body && body.cmd === 'pick_space_dir') ws.send(JSON.stringify({ id: body.id, ok: true, value: folder }));
      else server.send(message);
    });
  });
  await page.route('**/bridge/invoke', async (route) => {
    let body = null;
    try { body = JSON.parse(route.request().postData() || 'null'); } catch (_) { body = null; }
    if (body && body.cmd === 'pick_space_dir') {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: folder }) });
    } else {
      await route.continue();
    }
  });
}

test('data space: moving to a new folder takes the account and disks along and survives a restart', async () => {
  const s = new h.Session();
  try {
    const target = path.join(s.root, 'chiavetta', 'velmora');
    let program = s.start();
    const page = await s.page(program, (p) => fakeFolderPicker(p, target));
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
