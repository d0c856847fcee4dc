// The token form against the real token endpoint: a saved token restarts the
// connector and the page follows; a refused one keeps what was typed.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  assertClean, COLOURS, css, launch, openPage, recordRequests, refreshUntil, text, visit, waitText,
} from './lib/browser.js';
import { startApp, TOKEN } from './lib/service.js';

let app, browser;
before(async () => { app = await startApp(); browser = await launch(); });
after(async () => { await browser?.close(); await app?.stop(); });

test('a saved token empties the field, says so and reloads the status 1.5 s later', async () => {
  const page = await openPage(browser);
  const requests = recordRequests(page);
  await visit(page);
  await waitText(page, 'stateText', 'Not configured');
  assert.equal(await page.getAttribute('#token', 'autocomplete'), 'off');
  assert.equal(await page.getAttribute('#token', 'spellcheck'), 'false');

  // Pasted inside an installation command, the way the owner copies it.
  await page.fill('#token', `docker run cloudflare/cloudflared:latest tunnel --no-autoupdate run --token ${TOKEN}`);
  const saved = page.waitForResponse(r => r.url().endsWith('/api/token'));
  await page.click('#save');
  const savedAt = Date.now();
  assert.equal((await saved).status(), 200);
  await waitText(page, 'message', 'Token saved. The tunnel is restarting.');
  assert.equal(await css(page, '#message', 'color'), COLOURS.green);
  assert.equal(await page.inputValue('#token'), '');
  assert.equal(await page.isEnabled('#save'), true);
  assert.equal(app.tokenFile(), TOKEN + '\n');

  const post = requests.find(r => r.path === '/api/token');
  assert.equal(post.method, 'POST');
  assert.ok(post.body.includes(`--token ${TOKEN}`), 'the field is sent as typed');

  const reload = await page.waitForRequest(r => r.url().endsWith('/api/status'), { timeout: 5000 });
  assert.ok(Date.now() - savedAt >= 1300, 'the reload waits 1.5 s');
  assert.ok(reload);
  await refreshUntil(page, 'stateText', 'Tunnel is online');
  assert.equal(await text(page, 'tokenTitle'), 'Change token');
  for (const r of requests) assert.equal(r.origin, 'https://127.0.0.1:38083', 'same origin only');
  assertClean(page);
  await page.context().close();
});

test('a refused token shows the server\'s text and keeps the field', async () => {
  const page = await openPage(browser);
  await visit(page);
  const typed = 'this is not a tunnel token';
  await page.fill('#token', typed);
  await page.click('#save');
  await waitText(page, 'message', 'Tokenet ser ikke gyldig ut. Lim inn tunnel-tokenet eller hele installasjonskommandoen.');
  assert.equal(await css(page, '#message', 'color'), COLOURS.red);
  assert.equal(await page.inputValue('#token'), typed);
  assert.equal(await page.isEnabled('#save'), true);

  // A message keeps the language it was written in; labels follow the switch.
  await page.fill('#token', TOKEN + ' extra');
  await page.selectOption('#language', 'no');
  assert.equal(await text(page, 'save'), 'Lagre og start på nytt');
  assert.equal(await text(page, 'message'), 'Tokenet ser ikke gyldig ut. Lim inn tunnel-tokenet eller hele installasjonskommandoen.');
  assertClean(page);
  await page.context().close();
});

test('an empty field is refused by the browser, with nothing sent', async () => {
  const page = await openPage(browser);
  const requests = recordRequests(page);
  await visit(page);
  await page.click('#save');
  assert.equal(await page.locator('#token').evaluate(el => el.validity.valueMissing), true);
  assert.equal(requests.filter(r => r.path === '/api/token').length, 0);
  assert.equal(await text(page, 'message'), '');
  assertClean(page);
  await page.context().close();
});

// Waits until the token form has finished its request with an error.
function waitDone(page) {
  return page.waitForFunction(() => !document.getElementById('save').disabled
    && document.getElementById('message').className.includes('error'), null, { timeout: 10000 });
}

test('a reply that is not JSON, or no reply, shows a failure text in the error colour', async t => {
  for (const [name, handler, shown] of [
    ['plain-text 502', route => route.fulfill({ status: 502, contentType: 'text/plain', body: 'bad gateway\n' }), /^bad gateway$/],
    ['HTML 502', route => route.fulfill({ status: 502, contentType: 'text/html', body: '<h1>502</h1>' }), /^HTTP 502$/],
    ['connection refused', route => route.abort('connectionrefused'), /\S/],
  ]) {
    await t.test(name, async () => {
      const page = await openPage(browser);
      await page.route('**/api/token', handler);
      await visit(page);
      await page.fill('#token', TOKEN);
      await page.click('#save');
      await waitDone(page);
      assert.match(await text(page, 'message'), shown);
      assert.equal(await css(page, '#message', 'color'), COLOURS.red);
      assert.equal(await page.inputValue('#token'), TOKEN);
      assert.equal(await page.isEnabled('#save'), true);
      assertClean(page);
      await page.context().close();
    });
  }
});

