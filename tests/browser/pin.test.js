// The PIN button and dialog against the real PIN endpoint and guard, in the
// order an owner goes through them: set, locked, unlock, lock.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  assertClean, COLOURS, css, json, launch, openPage, recordRequests, text, visit, waitText,
} from './lib/browser.js';
import { startApp, TOKEN } from './lib/service.js';

const PIN = '246810';
let app, browser, context;
before(async () => {
  app = await startApp();
  browser = await launch();
  // One browser context throughout, so the session cookie carries from test to test.
  context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 900 }, ignoreHTTPSErrors: true });
});
after(async () => { await browser?.close(); await app?.stop(); });

async function page() {
  const p = await openPage(browser, { context });
  const requests = recordRequests(p);
  await visit(p);
  return [p, requests.filter.bind(requests)];
}
const pinPosts = filter => filter(r => r.path === '/api/pin' && r.method === 'POST');
const dialogOpen = p => p.locator('#pinDialog').evaluate(d => d.open);
// The button first asks for the PIN state, then opens the dialog.
async function openDialog(p) {
  await p.click('#pinButton');
  await p.waitForFunction(() => document.getElementById('pinDialog').open, null, { timeout: 5000 });
}

test('without a PIN state the button is disabled and reads Set PIN', async () => {
  const p = await openPage(browser, { context });
  await p.route('**/api/pin', route => json(route, { error: 'broken' }, 500));
  await visit(p);
  await waitText(p, 'pinButton', 'Set PIN');
  assert.equal(await p.isDisabled('#pinButton'), true);
  assert.equal(await p.locator('#tools #pinButton').count(), 1, 'the button sits in the top bar');
  assertClean(p);
  await p.close();
});

test('setting a PIN: the browser refuses malformed PINs, different entries send nothing', async () => {
  const [p, filter] = await page();
  await waitText(p, 'pinButton', 'Set PIN');
  await openDialog(p);
  assert.equal(await text(p, 'pinLabel'), 'PIN (6–12 digits)');
  assert.equal(await text(p, 'pinConfirmText'), 'Confirm PIN');
  assert.equal(await text(p, 'pinSubmit'), 'Set PIN');
  assert.equal(await text(p, 'pinCancel'), 'Cancel');
  assert.equal(await p.isVisible('#pinConfirm'), true);
  for (const id of ['pinValue', 'pinConfirm']) {
    assert.equal(await p.getAttribute('#' + id, 'type'), 'password');
    assert.equal(await p.getAttribute('#' + id, 'inputmode'), 'numeric');
  }

  for (const bad of ['12345', 'abcdef', '1234567890123']) {
    await p.fill('#pinValue', bad);
    await p.fill('#pinConfirm', bad);
    await p.click('#pinSubmit');
    assert.equal(await p.locator('#pinValue').evaluate(el => el.validity.valid), false, bad);
    assert.equal(await dialogOpen(p), true);
  }
  await p.fill('#pinValue', '123456');
  await p.fill('#pinConfirm', '654321');
  await p.click('#pinSubmit');
  await waitText(p, 'pinError', 'The PINs do not match.');
  assert.equal(await p.getAttribute('#pinError', 'role'), 'alert');
  assert.equal(pinPosts(filter).length, 0, 'nothing sent');

  // Cancel closes; opening again starts clean.
  await p.click('#pinCancel');
  assert.equal(await dialogOpen(p), false);
  await openDialog(p);
  assert.equal(await p.inputValue('#pinValue'), '');
  assert.equal(await text(p, 'pinError'), '');

  await p.fill('#pinValue', PIN);
  await p.fill('#pinConfirm', PIN);
  await p.click('#pinSubmit');
  await waitText(p, 'pinButton', 'Unlock');
  assert.equal(await dialogOpen(p), false);
  assert.deepEqual(pinPosts(filter).map(r => JSON.parse(r.body)), [{ action: 'set', pin: PIN }]);
  assert.equal(fs.statSync(path.join(app.etc, 'admin-pin')).size, 48);
  assertClean(p);
  await p.close();
});

test('locked: a guarded save is refused with the server\'s 401 text', async () => {
  const [p] = await page();
  await waitText(p, 'pinButton', 'Unlock');
  await p.fill('#token', TOKEN);
  const reply = p.waitForResponse(r => r.url().endsWith('/api/token'));
  await p.click('#save');
  assert.equal((await reply).status(), 401);
  await waitText(p, 'message', 'Unlock administration first');
  assert.equal(await css(p, '#message', 'color'), COLOURS.red);
  assert.equal(await p.inputValue('#token'), TOKEN);
  assertClean(p);
  await p.close();
});

test('locked: switching automatic updates shows the failure line and keeps the switch', async () => {
  const p = await openPage(browser, { context });
  await visit(p);
  await waitText(p, 'autoToggle', 'Auto update tunnel · Off');
  assert.equal(await p.isEnabled('#autoToggle'), true);
  const reply = p.waitForResponse(r => r.url().endsWith('/api/auto-update') && r.request().method() === 'PUT');
  await p.click('#autoToggle');
  assert.equal((await reply).status(), 401, 'refused by the guard');
  assert.equal(fs.existsSync(path.join(app.etc, 'auto-update.json')), false, 'nothing saved');
  await waitText(p, 'autoStatus', 'Could not load or save automatic updates.');
  assert.equal(await text(p, 'autoToggle'), 'Auto update tunnel · Off');
  assert.equal(await p.getAttribute('#autoToggle', 'aria-pressed'), 'false');
  assert.equal(await p.isEnabled('#autoToggle'), true);
  assert.equal(await p.isVisible('#autoSchedule'), false);
  assert.equal(await p.isVisible('#autoInterval'), false);
  assertClean(p);
  await p.close();
});

test('unlocking: a wrong PIN shows the server\'s text, the right one unlocks', async () => {
  const [p, filter] = await page();
  await waitText(p, 'pinButton', 'Unlock');
  await openDialog(p);
  assert.equal(await p.isVisible('#pinConfirmGroup'), false);
  assert.equal(await p.isDisabled('#pinConfirm'), true);
  assert.equal(await text(p, 'pinSubmit'), 'Unlock');
  await p.fill('#pinValue', '999999');
  await p.click('#pinSubmit');
  await waitText(p, 'pinError', 'Incorrect PIN');
  assert.equal(await dialogOpen(p), true);
  await p.fill('#pinValue', PIN);
  await p.click('#pinSubmit');
  await waitText(p, 'pinButton', 'Lock');
  assert.equal(await dialogOpen(p), false);
  assert.deepEqual(pinPosts(filter).map(r => JSON.parse(r.body).action), ['unlock', 'unlock']);

  // Unlocked, the guarded save goes through.
  await p.fill('#token', TOKEN);
  await p.click('#save');
  await waitText(p, 'message', 'Token saved. The tunnel is restarting.');
  assertClean(p);
  await p.close();
});

test('while unlocked a click locks at once, without a dialog', async () => {
  const [p, filter] = await page();
  await waitText(p, 'pinButton', 'Lock');
  await p.click('#pinButton');
  await waitText(p, 'pinButton', 'Unlock');
  assert.equal(await dialogOpen(p), false);
  assert.deepEqual(pinPosts(filter).map(r => JSON.parse(r.body)), [{ action: 'lock', pin: '' }]);
  assertClean(p);
  await p.close();
});

test('keyboard alone: unlock from the top bar, then lock, in Norwegian', async () => {
  const [p] = await page();
  await p.selectOption('#language', 'no');
  await waitText(p, 'pinButton', 'Lås opp');
  await p.focus('#language');
  await p.keyboard.press('Tab');
  assert.equal(await p.evaluate(() => document.activeElement.id), 'pinButton');
  assert.equal(await css(p, '#pinButton', 'outlineStyle'), 'solid', 'focus ring');
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.getElementById('pinDialog').open, null, { timeout: 5000 });
  assert.equal(await p.evaluate(() => document.activeElement.id), 'pinValue');
  assert.equal(await text(p, 'pinLabel'), 'PIN (6–12 sifre)');
  assert.equal(await text(p, 'pinCancel'), 'Avbryt');
  await p.keyboard.type(PIN);
  await p.keyboard.press('Enter');
  await waitText(p, 'pinButton', 'Lås');
  await p.focus('#pinButton');
  await p.keyboard.press('Enter');
  await waitText(p, 'pinButton', 'Lås opp');
  // Escape closes the dialog.
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.getElementById('pinDialog').open, null, { timeout: 5000 });
  await p.keyboard.press('Escape');
  assert.equal(await dialogOpen(p), false);
  assertClean(p);
  await p.close();
});
