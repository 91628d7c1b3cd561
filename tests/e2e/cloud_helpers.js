'use strict';
// Steps the cloud-disk scenarios share: a cloud account created from the
// page, an information dialog answered, a text awaited that names what was
// shown last, the disk list reloaded.
const assert = require('node:assert/strict');
const h = require('./harness');

async function createCloudAccount(page, email) {
  await h.untilText(page, '#auth-title', 'Crea il tuo account');
  await page.fill('#pw', h.PASSWORD);
  await page.fill('#pw2', h.PASSWORD);
  await page.check('#auth-cloud');
  await page.fill('#auth-email', email);
  await page.check('#ack');
  await page.click('#auth-btn');
  await h.untilVisible(page, '#recovery-overlay');
  await page.check('#recovery-ack');
  await page.click('#recovery-done');
  await h.until('verification asked or disk view shown', async () =>
    (await h.visible(page, '#verify-overlay')) || (await h.visible(page, '#disks')));
  if (await h.visible(page, '#verify-overlay')) await page.click('#verify-ov-later');
  await h.untilVisible(page, '#disks');
}

async function answerInfo(page, title, message) {
  await h.untilVisible(page, '#confirm-overlay');
  await h.untilText(page, '#confirm-title', title);
  if (message) assert.match(await h.text(page, '#confirm-msg'), message);
  await page.click('#confirm-ok');
  await h.until('dialog closed', async () => !(await h.visible(page, '#confirm-overlay')));
}

// As h.untilText, and a failure names the text last shown.
async function untilShows(page, sel, expected) {
  let last = null;
  try {
    await h.until(sel + ' reads ' + expected, async () => {
      last = await h.text(page, sel);
      return last === expected;
    });
  } catch (e) {
    throw new Error(e.message + ' (last shown: ' + JSON.stringify(last) + ')');
  }
}

async function reloadList(page) {
  await page.evaluate(() => loadDisks()); // eslint-disable-line no-undef
}

module.exports = { createCloudAccount, answerInfo, untilShows, reloadList };
