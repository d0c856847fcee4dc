// The Advanced section's connector settings in both languages: each control
// saves its member alone, the service keeps the others, and the connector
// starts again with the flags before "run"; a refusal puts the control back.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { assertClean, json, launch, openPage, visit, waitFor, waitText } from './lib/browser.js';
import { startApp, TOKEN } from './lib/service.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const simArgs = app => fs.readFileSync(path.join(app.bin, 'sim.run'), 'utf8')
  .split('\n').filter(l => l.startsWith('arg=')).map(l => l.slice(4));
const starts = app => fs.readFileSync(path.join(app.bin, 'sim.events'), 'utf8')
  .split('\n').filter(l => l.startsWith('start ')).length;
// The labels, choices and note of the section, as shown.
const texts = page => page.evaluate(() => ({
  labels: [...document.querySelectorAll('#advanced label span')].map(s => s.textContent),
  edge: [...document.querySelectorAll('#edgeIpVersion option')].map(o => o.textContent),
  region: [...document.querySelectorAll('#region option')].map(o => o.textContent),
  note: document.querySelector('#advanced .hint').textContent,
}));

test('each network choice saves alone and restarts the connector with its flag', async () => {
  const app = await startApp({ token: TOKEN });
  const page = await openPage(browser);
  const puts = [];
  page.on('request', r => {
    if (r.method() === 'PUT' && r.url().endsWith('/api/connector-settings')) puts.push(r.postData());
  });
  try {
    await visit(page);
    await page.click('#advanced summary');
    const words = {
      en: { labels: ['Connection protocol', 'IP version to Cloudflare', 'Region', 'Post-quantum encryption'],
        edge: ["Connector's default", 'Automatic', 'IPv4', 'IPv6'], region: ['Global', 'United States only (us)'],
        note: 'cloudflared releases before 2026.5.0 use post-quantum encryption over QUIC only.' },
      no: { labels: ['Tilkoblingsprotokoll', 'IP-versjon mot Cloudflare', 'Region', 'Kvantesikker kryptering'],
        edge: ['cloudflareds standard', 'Automatisk', 'IPv4', 'IPv6'], region: ['Global', 'Bare USA (us)'],
        note: 'Versjoner av cloudflared før 2026.5.0 bruker kvantesikker kryptering bare over QUIC.' },
    };
    for (const lang of ['en', 'no', 'en']) {
      await page.selectOption('#language', lang);
      assert.deepEqual(await texts(page), words[lang], lang);
    }
    assert.deepEqual([await page.inputValue('#edgeIpVersion'), await page.inputValue('#region'),
      await page.isChecked('#postQuantum')], ['', '', false]);
    assert.deepEqual(simArgs(app).slice(6, 7), ['run']);

    const steps = [
      // what the owner does, the body sent, the flags the next run gets
      [() => page.selectOption('#edgeIpVersion', '6'), '{"edgeIpVersion":"6"}', ['--edge-ip-version', '6']],
      [() => page.selectOption('#region', 'us'), '{"region":"us"}', ['--edge-ip-version', '6', '--region', 'us']],
      [() => page.check('#postQuantum'), '{"postQuantum":true}',
        ['--edge-ip-version', '6', '--region', 'us', '--post-quantum']],
      [() => page.selectOption('#protocol', 'quic'), '{"protocol":"quic"}',
        ['--protocol', 'quic', '--edge-ip-version', '6', '--region', 'us', '--post-quantum']],
    ];
    for (const [act, body, flags] of steps) {
      const before = starts(app);
      await page.evaluate(() => { document.getElementById('protocolMessage').textContent = ''; });
      await act();
      await waitText(page, 'protocolMessage', 'Saved. The tunnel is restarting.');
      assert.equal(puts.at(-1), body);
      for (let i = 0; starts(app) === before; i++) {
        assert.ok(i < 200, `the connector was not restarted for ${body}`);
        await page.waitForTimeout(50);
      }
      assert.deepEqual(simArgs(app).slice(6, 7 + flags.length), [...flags, 'run'], body);
    }

    // A fresh page shows what was saved.
    await visit(page);
    await waitFor(page, () => document.getElementById('region').value === 'us');
    assert.deepEqual([await page.inputValue('#protocol'), await page.inputValue('#edgeIpVersion'),
      await page.isChecked('#postQuantum')], ['quic', '6', true]);

    // A refusal: its words show and the control goes back to what is saved.
    await page.route('**/api/connector-settings', route => route.request().method() === 'PUT'
      ? json(route, { error: 'Invalid connector settings: region must be empty or us' }, 400)
      : route.continue());
    await page.click('#advanced summary');
    await page.selectOption('#region', '');
    await waitText(page, 'protocolMessage', 'Invalid connector settings: region must be empty or us');
    assert.equal(await page.inputValue('#region'), 'us');
    assert.equal(await page.isDisabled('#region'), false);
    assertClean(page);
  } finally {
    await page.context().close();
    await app.stop();
  }
});

test('the post-quantum refusal is told in both languages', async () => {
  const app = await startApp({});
  const page = await openPage(browser);
  try {
    await page.route('**/api/status', route => json(route, {
      configured: true, processRunning: false, connected: false, connections: 0,
      architecture: 'amd64', cloudflaredVersion: 'x', uptimeSeconds: 0,
      hints: [{ id: 'post-quantum-http2', severity: 'error', since: '2026-12-16T10:00:00Z', count: 2, detail: '' }],
    }));
    await visit(page);
    const hint = page.locator('#hints .hintbox[data-id="post-quantum-http2"] p');
    const told = {
      en: 'This cloudflared refuses post-quantum encryption over HTTP/2 (releases before 2026.5.0 take it over QUIC only). '
        + 'Choose QUIC or Automatic, turn post-quantum off, or install a current release with "Update tunnel".',
      no: 'Denne cloudflared avviser kvantesikker kryptering over HTTP/2 (versjoner før 2026.5.0 tar den bare over QUIC). '
        + 'Velg QUIC eller Automatisk, slå av kvantesikker kryptering, eller installer en ny versjon med «Oppdater tunnel».',
    };
    for (const lang of ['en', 'no']) {
      await page.selectOption('#language', lang);
      assert.equal(await hint.textContent(), told[lang], lang);
    }
    assertClean(page);
  } finally {
    await page.context().close();
    await app.stop();
  }
});
