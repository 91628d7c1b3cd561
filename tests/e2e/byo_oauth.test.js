'use strict';
// A Dropbox disk linked from the page: the storage dialog's "Collega" runs
// the real link, the system opener hands the consent address to a small
// browser that follows the fake provider's redirect to the program's
// loopback listener, and the disk created with that grant mounts and keeps
// its files on the Dropbox fake. Then the provider revokes the grant: the
// card says so, its "Riconnetti" links the account again, and the disk comes
// back on its letter with every file.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');
const { ByoServer } = require('./byo_servers');
const { followOpenedConsent, openedUrls } = require('./services');

const EMAIL = 'bea@example.com';
const APP_KEY = 'velmora-e2e';

// The file count the Dropbox fake holds.
async function storedFiles(dropbox) {
  const line = await dropbox.ask('files');
  assert.match(line, /^files \d+$/);
  return Number(line.slice(6));
}

// "Chiudi" on the mounted card (a cloud card's first ghost button is the
// hidden "Sincronizza ora"); the card then reads closed.
// Closed, and the closing uploads done: an "Apri" while they still run takes
// the closing drive back on its own letter.
async function closeFromCard(page, program, name) {
  await page.click(h.card(name) + ' .disk-actions button:text-is("Chiudi")');
  await h.untilText(page, h.card(name) + ' .disk-head .badge:last-child', 'non montato');
  await h.until('the closing uploads done', async () =>
    (await program.invoke('upload_status', { name, space: 'cloud' })) === null);
  await page.evaluate(() => loadDisks()); // eslint-disable-line no-undef
  await h.until('the card shows no closing', async () =>
    !(await page.$(h.card(name) + ' .disk-upload.closing')));
}

test('a Dropbox disk linked through the browser, revoked and reconnected from its card', async () => {
  const vendor = new Vendor();
  const dropbox = new ByoServer('dropbox');
  const s = new h.Session();
  try {
    const browser = followOpenedConsent(s.root);
    const base = await dropbox.url;
    const program = s.start({
      env: {
        ...programEnv(await vendor.url),
        VELMORA_DROPBOX_APP_KEY: APP_KEY,
        VELMORA_DROPBOX_API_HOST: base,
        VELMORA_DROPBOX_CONTENT_HOST: base,
        VELMORA_DROPBOX_WEB_HOST: base,
      },
    });
    await program.invoke('create', { password: h.PASSWORD });
    await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
    const page = await s.page(program);
    await h.signIn(page);

    // The type chooser hands the name to the storage dialog; Dropbox's form
    // starts unlinked, with "Crea disco" disabled.
    await page.click('#create-btn');
    await h.untilVisible(page, '#create-overlay');
    await page.fill('#create-name', 'scatola');
    const action = '#create-types .type-card[data-type="byo"] .type-action';
    await h.untilText(page, action, 'Scegli provider');
    await page.click(action);
    await h.untilVisible(page, '#byo-overlay');
    await page.click('#byo-providers [data-provider="dropbox"]');
    await h.untilVisible(page, '#byo-step-form');
    const status = '#byo-fields .byo-oauth-status';
    await h.untilText(page, status, 'Non collegato.');
    assert.equal(await h.disabled(page, '#byo-create'), true);

    // The consent in the browser: the program opened the provider's consent
    // address, and the listener answered the redirect with its page.
    await page.click('#byo-fields .byo-oauth button');
    await h.untilText(page, status, /^Collegato come .+\.$/);
    const opened = openedUrls(browser.log);
    assert.equal(opened.length, 1);
    const consent = new URL(opened[0]);
    assert.equal(consent.origin + consent.pathname, base + '/oauth2/authorize');
    assert.equal(consent.searchParams.get('client_id'), APP_KEY);
    assert.equal(consent.searchParams.get('code_challenge_method'), 'S256');
    // The browser keeps the answer on its own clock, maybe after the link ended.
    await h.until('the listener\'s page reached the browser', () =>
      fs.existsSync(browser.answers) && /Dropbox collegato/.test(fs.readFileSync(browser.answers, 'utf8')));

    await h.until('Crea disco enabled', async () => !(await h.disabled(page, '#byo-create')));
    await page.click('#byo-create');
    await h.until('dialog closed', async () => !(await h.visible(page, '#byo-overlay')));
    await h.untilVisible(page, h.card('scatola'));
    const listed = (await program.invoke('list_disks')).find((d) => d.name === 'scatola');
    assert.equal(listed.byo_provider, 'Dropbox');
    assert.equal(listed.space, 'cloud');

    // Written through the drive, closed (the uploads finish), opened again.
    const before = await storedFiles(dropbox);
    let drive = await h.mountFromCard(page, 'scatola');
    let root = program.mountFolder(drive);
    const big = Buffer.alloc(200 * 1024);
    for (let i = 0; i < big.length; i++) big[i] = (i * 131 + (i >> 7)) & 0xff;
    fs.writeFileSync(path.join(root, 'grande.bin'), big);
    fs.writeFileSync(path.join(root, 'nota.txt'), 'ciao dal browser\n');
    await closeFromCard(page, program, 'scatola');
    await h.until('the chunks reached Dropbox', async () => (await storedFiles(dropbox)) > before);
    drive = await h.mountFromCard(page, 'scatola');
    root = program.mountFolder(drive);
    assert.equal(fs.readFileSync(path.join(root, 'nota.txt'), 'utf8'), 'ciao dal browser\n');
    assert.ok(fs.readFileSync(path.join(root, 'grande.bin')).equals(big));

    // The provider revokes the grant: the next upload is refused and the
    // card, refreshed, shows the revoked-access notice.
    assert.equal(await dropbox.ask('revoke'), 'ok');
    const atRevoke = await storedFiles(dropbox);
    // Big enough to make chunks of its own, which wait for the upload.
    const after = Buffer.alloc(120 * 1024);
    for (let i = 0; i < after.length; i++) after[i] = (i * 197 + (i >> 5) + 11) & 0xff;
    fs.writeFileSync(path.join(root, 'dopo.bin'), after);
    // Still mounted: the worker's upload meets the refusal. (A closing disk
    // would end its closing there and leave the list of open disks.)
    await h.until('uploads stopped on the revoked grant', async () =>
      (await program.invoke('list_disks')).find((d) => d.name === 'scatola').needs_reauth);
    await page.click('#refresh-btn');
    const notice = h.card('scatola') + ' .disk-reauth';
    await h.untilText(page, notice + ' .disk-reauth-msg', '⚠ Accesso a Dropbox revocato: riconnetti per riprendere.');

    // "Riconnetti": a second consent in the browser, the disk takes the new
    // grant and is mounted again on the same letter.
    await page.click(notice + ' button.warn');
    await h.until('notice gone', async () => !(await page.$(notice)));
    await h.untilText(page, h.card('scatola') + ' .badge.ok', 'montato su ' + drive);
    assert.equal(await h.text(page, '#disks-err'), '');
    assert.equal(openedUrls(browser.log).length, 2);
    root = program.mountFolder(drive);
    assert.equal(fs.readFileSync(path.join(root, 'nota.txt'), 'utf8'), 'ciao dal browser\n');
    assert.ok(fs.readFileSync(path.join(root, 'dopo.bin')).equals(after));
    assert.ok(fs.readFileSync(path.join(root, 'grande.bin')).equals(big));

    // The held upload now reaches Dropbox under the new grant: after a close
    // and a new mount, the file written during the revocation reads back.
    await closeFromCard(page, program, 'scatola');
    await h.until('the held upload reached Dropbox', async () => (await storedFiles(dropbox)) > atRevoke);
    drive = await h.mountFromCard(page, 'scatola');
    root = program.mountFolder(drive);
    assert.ok(fs.readFileSync(path.join(root, 'dopo.bin')).equals(after));
    await closeFromCard(page, program, 'scatola');
  } finally {
    try {
      await s.close();
    } finally {
      await dropbox.stop();
      await vendor.stop();
    }
  }
});
