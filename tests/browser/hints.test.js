// Connection hints on the status card, from the text the simulated connector
// writes, in both languages; and "Use HTTP/2", which saves the protocol and
// restarts the connector with it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { assertClean, launch, openPage, refreshUntil, visit, waitFor, waitText } from './lib/browser.js';
import { startApp, TOKEN } from './lib/service.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const hintText = (page, id) => page.locator(`#hints .hintbox[data-id="${id}"] p:not(.detail)`).textContent();
const simArgs = app => fs.readFileSync(path.join(app.bin, 'sim.run'), 'utf8')
  .split('\n').filter(l => l.startsWith('arg=')).map(l => l.slice(4));

test('hints in both languages, and Use HTTP/2 saves and restarts', async () => {
  // No edge ever registers, so the hints stay.
  const app = await startApp({ token: TOKEN, sim: ['quiet=1', 'say=quic-blocked', 'say=origin-unreachable'] });
  const page = await openPage(browser);
  try {
    await visit(page);
    await refreshUntil(page, 'stateText', 'Connecting …');
    for (let i = 0; await page.locator('#hints .hintbox').count() < 2; i++) {
      assert.ok(i < 50, 'the hints never showed');
      await page.click('#refresh');
      await page.waitForTimeout(400);
    }
    // Errors first; the detail is plain text under the owner's words.
    assert.deepEqual(await page.locator('#hints .hintbox').evaluateAll(els => els.map(e => e.dataset.id)),
      ['quic-blocked', 'origin-unreachable']);
    assert.match(await hintText(page, 'quic-blocked'), /^The network blocks outbound UDP port 7844/);
    assert.equal(await page.locator('#hints [data-id="origin-unreachable"] .detail').textContent(), 'http://localhost:5001');

    await page.selectOption('#language', 'no');
    assert.match(await hintText(page, 'quic-blocked'), /^Nettverket blokkerer utgående UDP-port 7844/);
    assert.equal(await page.locator('#hints .useHttp2').textContent(), 'Bruk HTTP/2');
    await page.selectOption('#language', 'en');

    assert.equal(await page.inputValue('#protocol'), 'auto');
    assert.deepEqual(simArgs(app).slice(6, 7), ['run']);
    const runs = () => fs.readFileSync(path.join(app.bin, 'sim.events'), 'utf8').split('\n').filter(l => l.startsWith('start ')).length;
    const before = runs();
    await page.click('#hints .useHttp2');
    await waitText(page, 'protocolMessage', 'Saved. The tunnel is restarting.');
    assert.equal(await page.inputValue('#protocol'), 'http2');
    for (let i = 0; runs() === before; i++) {
      assert.ok(i < 200, 'the connector was not restarted');
      await page.waitForTimeout(50);
    }
    await waitFor(page, () => !document.querySelector('#hints .useHttp2'));
    const args = simArgs(app);
    assert.deepEqual(args.slice(6, 9), ['--protocol', 'http2', 'run']);
    assertClean(page);
  } finally {
    await page.context().close();
    await app.stop();
  }
});

test('Use HTTP/2 shows only where the service offers it', async t => {
  const app = await startApp({});
  const page = await openPage(browser);
  try {
    const cases = [
      // name, the hint's action, buttons
      ['the run already uses HTTP/2, or HTTP/2 fails too', undefined, 0],
      ['the service offers the switch', 'use-http2', 1],
    ];
    for (const [name, action, buttons] of cases) {
      await t.test(name, async () => {
        await page.unroute('**/api/status');
        await page.route('**/api/status', route => route.fulfill({
          status: 200, contentType: 'application/json',
          body: JSON.stringify({ configured: true, processRunning: true, connected: false, connections: 0,
            architecture: 'amd64', cloudflaredVersion: 'x', uptimeSeconds: 5,
            hints: [{ id: 'quic-blocked', severity: 'error', since: '2026-12-16T10:00:00Z', count: 1, detail: '', action }] }),
        }));
        await visit(page);
        await waitFor(page, () => document.querySelectorAll('#hints .hintbox').length === 1);
        assert.equal(await page.locator('#hints .useHttp2').count(), buttons, name);
      });
    }
    assertClean(page);
  } finally {
    await page.context().close();
    await app.stop();
  }
});

test('an id the page does not know shows only its detail', async () => {
  const app = await startApp({});
  const page = await openPage(browser);
  try {
    await page.route('**/api/status', route => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ configured: true, processRunning: true, connected: false, connections: 0,
        architecture: 'amd64', cloudflaredVersion: 'x', uptimeSeconds: 5,
        hints: [{ id: 'something-new', severity: 'info', since: '2026-12-16T10:00:00Z', count: 1, detail: '<b>as text</b>' }] }),
    }));
    await visit(page);
    await waitFor(page, () => document.querySelectorAll('#hints .hintbox').length === 1);
    assert.equal(await page.locator('#hints .hintbox').innerHTML(), '<p class="detail">&lt;b&gt;as text&lt;/b&gt;</p>');
    assertClean(page);
  } finally {
    await page.context().close();
    await app.stop();
  }
});
