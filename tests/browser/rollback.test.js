// The warning line of the update card while the service remembers a
// rollback, in both languages, as plain text; absent otherwise. The restore
// button while a previous version is kept, behind a confirmation.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { assertClean, COLOURS, css, json, launch, openPage, text, visit, waitText } from './lib/browser.js';
import { startApp } from './lib/service.js';

let app, browser;
before(async () => { app = await startApp(); browser = await launch(); });
after(async () => { await browser?.close(); await app?.stop(); });

const ROLLED = {
  currentVersion: '2026.8.2', latestVersion: '2026.9.0', updateAvailable: true,
  checkedAt: '2026-12-16T04:30:00Z',
  rolledBack: { version: '2026.9.0', restored: '2026.8.2', at: '2026-12-16T04:32:00Z' },
};

test('a remembered rollback shows its warning line in both languages', async () => {
  const page = await openPage(browser);
  let reply = ROLLED;
  await page.route('**/api/update-status*', route => json(route, reply));
  await visit(page);
  await waitText(page, 'rollbackWarning', 'Version 2026.9.0 did not connect and was rolled back to 2026.8.2.');
  assert.equal(await page.isVisible('#rollbackWarning'), true);
  assert.equal(await page.getAttribute('#rollbackWarning', 'role'), 'alert');
  assert.equal(await css(page, '#rollbackWarning', 'color'), COLOURS.orange);
  await page.selectOption('#language', 'no');
  assert.equal(await text(page, 'rollbackWarning'),
    'Versjon 2026.9.0 koblet ikke til og ble rullet tilbake til 2026.8.2.');
  // The reminder goes once the reply no longer carries it.
  reply = { ...ROLLED, rolledBack: undefined };
  await page.click('#refresh');
  await page.waitForFunction(() => document.getElementById('rollbackWarning').hidden);
  assertClean(page);
  await page.context().close();
});

test('versions in the warning are text, never markup', async () => {
  const page = await openPage(browser);
  const hostile = { ...ROLLED, rolledBack: { version: '<img src=x onerror=alert(1)>', restored: '$&$1', at: '' } };
  await page.route('**/api/update-status*', route => json(route, hostile));
  await visit(page);
  await waitText(page, 'rollbackWarning',
    'Version <img src=x onerror=alert(1)> did not connect and was rolled back to $&$1.');
  assert.equal(await page.locator('#rollbackWarning img').count(), 0);
  assertClean(page);
  await page.context().close();
});

test('the restore button: only with a kept version, both languages, after a confirmation', async () => {
  const page = await openPage(browser);
  let reply = { ...ROLLED, rolledBack: undefined };
  await page.route('**/api/update-status*', route => json(route, reply));
  const posts = [];
  await page.route('**/api/restore-cloudflared', route => {
    posts.push(route.request().method());
    return json(route, { ok: true, version: '2026.8.2' });
  });
  await visit(page);
  await page.waitForFunction(() => document.getElementById('updateText').textContent !== '');
  assert.equal(await page.isVisible('#restoreTunnel'), false);

  reply = { ...reply, previous: '2026.8.2' };
  await page.click('#refresh');
  await waitText(page, 'restoreTunnel', 'Restore 2026.8.2');
  await page.selectOption('#language', 'no');
  assert.equal(await text(page, 'restoreTunnel'), 'Gjenopprett 2026.8.2');

  // Declined: nothing is sent.
  const dialogs = [];
  page.once('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
  await page.click('#restoreTunnel');
  await page.waitForFunction(() => true);
  assert.deepEqual(posts, []);
  assert.equal(dialogs[0], 'Gjenopprett 2026.8.2?');

  await page.selectOption('#language', 'en');
  page.once('dialog', d => { dialogs.push(d.message()); d.accept(); });
  await page.click('#restoreTunnel');
  await waitText(page, 'updateMessage', '2026.8.2 is back in place.');
  assert.deepEqual(posts, ['POST']);
  assert.equal(dialogs[1], 'Restore 2026.8.2?');
  assertClean(page);
  await page.context().close();
});
