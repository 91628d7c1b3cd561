'use strict';
// A sign-in from the page that passes the second step: the account has a
// passkey (software authenticator) and the service asks for it; the program
// answers the challenge and this computer becomes a trusted one.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');

const EMAIL = 'cleo@example.com';

test('sign out and in with two-step verification', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    await program.invoke('create', { password: h.PASSWORD });
    await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
    await program.invoke('mfa_aggiungi_passkey', { nome: 'Portatile' });
    assert.deepEqual((await program.invoke('mfa_stato')).dispositivi, []);
    await vendor.secondFactor(EMAIL, true);
    await program.invoke('logout');

    const page = await s.page(program);
    await h.signIn(page);
    const st = await program.invoke('cloud_status');
    assert.equal(st.online, true, 'the second step passed: ' + JSON.stringify(st));
    await h.untilText(page, '#cloud-chip', /^☁ cleo@example\.com/);
    const mfa = await program.invoke('mfa_stato');
    // Only the second step's finish makes a computer trusted.
    assert.equal(mfa.dispositivi.length, 1, JSON.stringify(mfa));
    assert.equal(mfa.passkey.length, 1);
  } finally {
    try {
      const [r] = await s.close();
      assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM');
    } finally {
      await vendor.stop();
    }
  }
});
