'use strict';
// The status bar follows the vendor's service: with a signed-in cloud
// account the prompt stays hidden while the service answers, shows the
// informative notice once it stops answering, and goes away when it is back.
// The page's clock runs as usual but is moved on to its next 45-second tick
// instead of waiting for it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { Vendor } = require('./services');
const { createCloudAccount } = require('./cloud_helpers');

const NOTICE = '⚠ Velmora non è al momento raggiungibile. La sessione resta attiva: le modifiche vanno in coda e si sincronizzano da sole.';

test('service state: hidden while reachable, the notice while down, hidden again when back', async () => {
  const s = new h.Session();
  const vendor = new Vendor();
  try {
    const program = s.start({ env: { VELMORA_CP_URL: await vendor.base } });
    const page = await s.page(program, (p) => p.clock.install());
    await createCloudAccount(page, 'ada@example.it');
    const st = await program.invoke('cloud_status');
    assert.equal(st.connected, true);
    assert.equal(st.online, true);
    assert.equal(await h.visible(page, '#cp-state-prompt'), false);

    assert.equal(await vendor.ask('down'), 'ok');
    await page.clock.fastForward(45000);
    await h.untilVisible(page, '#cp-state-prompt');
    assert.equal(await h.text(page, '#cp-state-text'), NOTICE);
    assert.equal(await h.visible(page, '#cp-state-action'), false, 'a notice only: nothing to do');

    assert.equal(await vendor.ask('up'), 'ok');
    await page.clock.fastForward(45000);
    await h.until('prompt hidden again', async () => !(await h.visible(page, '#cp-state-prompt')));
  } finally {
    await s.close();
    await vendor.stop();
  }
});
