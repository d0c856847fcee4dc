// The update card against the real service and the local release feed: an
// update offered, the updating text, the outcome, the versions reloaded,
// and a failed installation showing the server's own text.

import assert from 'node:assert/strict';
import { afterEach, beforeEach, test } from 'node:test';

import {
  assertClean, COLOURS, css, launch, openPage, recordRequests, text, visit, waitText,
} from './lib/browser.js';
import { startApp, startFeed, TOKEN } from './lib/service.js';

let app, feed, browser;
beforeEach(async () => {
  app = await startApp({ token: TOKEN });
  feed = await startFeed(app, {});
  browser = await launch();
});
afterEach(async () => {
  await browser?.close();
  await app?.stop();
  await feed?.stop();
});

test('an offered update installs, restarts and reloads the versions', async () => {
  feed.configure({ asset: 'slow', slow_seconds: 2 });
  const page = await openPage(browser);
  const requests = recordRequests(page);
  await visit(page);
  await waitText(page, 'updateText', 'A new cloudflared version is available.');
  assert.equal(await text(page, 'currentVersion'), '2026.8.2');
  assert.equal(await text(page, 'latestVersion'), '2026.9.0');
  assert.equal(await page.isEnabled('#updateTunnel'), true);

  await page.click('#updateTunnel');
  await waitText(page, 'updateMessage', 'Downloading, validating and installing …');
  assert.equal(await css(page, '#updateMessage', 'color'), COLOURS.muted);
  assert.equal(await page.isDisabled('#updateTunnel'), true);

  await waitText(page, 'updateMessage', 'The tunnel was updated and is restarting.');
  const doneAt = Date.now();
  assert.equal(await css(page, '#updateMessage', 'color'), COLOURS.green);
  assert.equal(await page.isDisabled('#updateTunnel'), true);
  // A language switch in the wait must not enable it either.
  await page.selectOption('#language', 'no');
  await page.selectOption('#language', 'en');
  assert.equal(await page.isDisabled('#updateTunnel'), true);
  // 2.5 s later the card asks again (forced) and shows the new connector.
  await page.waitForRequest(r => r.url().endsWith('/api/update-status?force=1'), { timeout: 10000 });
  // doneAt is taken once the text has been seen, which may be a while
  // after it was drawn: half the wait tells it from a reload at once.
  assert.ok(Date.now() - doneAt >= 1250, 'reloads after 2.5 s');
  await waitText(page, 'updateText', 'The tunnel is up to date.');
  assert.equal(await text(page, 'currentVersion'), '2026.9.0');
  assert.equal(await text(page, 'latestVersion'), '2026.9.0');
  assert.equal(await page.isDisabled('#updateTunnel'), true);
  const after = requests.slice(requests.findIndex(r => r.path === '/api/update-cloudflared'));
  assert.ok(after.some(r => r.path === '/api/status'), 'the status is reloaded too');
  assertClean(page);
  await page.context().close();
});

test('a failed installation shows the server text and offers the update again', async () => {
  feed.configure({ asset: 'wrong-digest' });
  const page = await openPage(browser);
  await visit(page);
  await waitText(page, 'updateText', 'A new cloudflared version is available.');
  await page.click('#updateTunnel');
  await waitText(page, 'updateMessage', 'SHA-256 verification failed');
  assert.equal(await css(page, '#updateMessage', 'color'), COLOURS.red);
  assert.equal(await page.isEnabled('#updateTunnel'), true);
  assert.equal(await text(page, 'currentVersion'), '2026.8.2');
  assertClean(page);
  await page.context().close();
});

test('an update that finds nothing newer; up to date in Norwegian', async () => {
  const page = await openPage(browser, { locale: 'no' });
  await visit(page);
  await waitText(page, 'updateText', 'En ny cloudflared-versjon er tilgjengelig.');
  // The feed takes the release back before the owner clicks.
  feed.configure({ version: '2026.8.2' });
  await page.click('#updateTunnel');
  await waitText(page, 'updateMessage', 'Tunnelen har allerede nyeste versjon.');
  assert.equal(await css(page, '#updateMessage', 'color'), COLOURS.green);
  await waitText(page, 'updateText', 'Tunnelen er oppdatert.');
  assert.equal(await page.isDisabled('#updateTunnel'), true);
  assert.equal(await text(page, 'currentVersion'), '2026.8.2');
  assert.equal(await text(page, 'latestVersion'), '2026.8.2');
  assertClean(page);
  await page.context().close();
});
