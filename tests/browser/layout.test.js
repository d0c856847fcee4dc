// What a person sees and how they reach it: the page as served, its policy,
// layout stability, narrow screens, labels, focus and the keyboard.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { assertClean, BASE, css, json, launch, openPage, recordRequests, text, visit, waitText } from './lib/browser.js';
import { startApp } from './lib/service.js';

const WEB = path.join(process.env.TUI_SOURCE_DIR, 'web');
let app, browser;
before(async () => { app = await startApp(); browser = await launch(); });
after(async () => { await browser?.close(); await app?.stop(); });

test('page and icon are served unchanged; the page keeps to its policy', async () => {
  const page = await openPage(browser);
  const requests = recordRequests(page);
  const html = fs.readFileSync(path.join(WEB, 'index.html'));
  const icon = fs.readFileSync(path.join(WEB, 'icon.png'));
  const reply = await page.request.get(BASE + '/');
  assert.ok(Buffer.from(await reply.body()).equals(html));
  // A tripwire for a page that grows by accident, not a budget: each card adds a few KiB.
  assert.ok(html.length < 72 * 1024, `page is ${html.length} bytes`);
  assert.match(reply.headers()['content-security-policy'], /script-src 'self' 'unsafe-inline'; connect-src 'self'/);
  const iconReply = await page.request.get(BASE + '/icon.png');
  assert.ok(Buffer.from(await iconReply.body()).equals(icon));
  // 256 x 256, 8-bit RGB, no alpha (PNG colour type 2).
  assert.deepEqual([icon.readUInt32BE(16), icon.readUInt32BE(20), icon[24], icon[25]], [256, 256, 8, 2]);

  await visit(page);
  await page.click('#connections');
  await page.click('#toggleLog');
  const found = await page.evaluate(() => ({
    handlers: [...document.querySelectorAll('*')].flatMap(el => [...el.attributes].filter(a => a.name.startsWith('on')).map(a => a.name)),
    external: [...document.querySelectorAll('[src],[href]')].map(el => el.getAttribute('src') || el.getAttribute('href'))
      .filter(u => /^([a-z]+:)?\/\//i.test(u)),
    scripts: document.querySelectorAll('script[src]').length,
    icon: document.querySelector('header img').getBoundingClientRect().width,
    radius: getComputedStyle(document.querySelector('header img')).borderRadius,
  }));
  assert.deepEqual(found, { handlers: [], external: [], scripts: 0, icon: 52, radius: '12px' });
  assert.ok(requests.length > 3);
  for (const r of requests) assert.equal(r.origin, BASE, r.path);
  assertClean(page);
  await page.context().close();
});

test('nothing moves when the data arrives', async () => {
  const page = await openPage(browser);
  let release;
  const held = new Promise(resolve => { release = resolve; });
  await page.route('**/api/**', async route => { await held; await route.continue(); });
  await page.goto(BASE + '/');
  assert.equal(await css(page, '#dot', 'backgroundColor'), 'rgb(255, 159, 67)', 'orange before the first reply');
  assert.equal(await text(page, 'stateText'), 'Checking …');
  assert.equal(await text(page, 'updateText'), 'Checking for a new version …');
  for (const id of ['connections', 'uptime', 'arch', 'version', 'currentVersion', 'latestVersion']) {
    assert.equal(await text(page, id), '–', id);
  }
  const boxes = () => page.evaluate(() => [...document.querySelectorAll('.tile, .card, footer')].map(el => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.top), Math.round(r.height), Math.round(r.width)];
  }));
  const before = await boxes();
  await page.evaluate(() => {
    window.shifts = 0;
    new PerformanceObserver(list => { for (const e of list.getEntries()) window.shifts += e.value; })
      .observe({ type: 'layout-shift' });
  });
  release();
  await waitText(page, 'stateText', 'Not configured');
  // Every block has had its first reply: update line, settings (or their failure), PIN state.
  await page.waitForFunction(() => document.getElementById('updateText').dataset.i18n !== 'checkingUpdate'
    && (document.getElementById('autoStatus').textContent || !document.getElementById('autoToggle').disabled)
    && !document.getElementById('pinButton').disabled, null, { timeout: 10000 });
  await page.waitForTimeout(200);
  assert.deepEqual(await boxes(), before);
  assert.equal(await page.evaluate(() => window.shifts), 0);
  assertClean(page);
  await page.context().close();
});

const LONG = {
  configured: true, processRunning: true, connected: true, connections: 1234567, architecture: 'amd64',
  cloudflaredVersion: 'cloudflared version 2026.12.345 (built 2026-12-01-0000 UTC) with a very long tail of text that goes on',
  uptimeSeconds: 86400 * 999 + 23 * 3600 + 59 * 60,
  logs: ['x'.repeat(500), '2026-12-15T14:00:00Z ERR ' + 'averyveryverylongwordwithoutanyspaces'.repeat(8)],
  edgeConnections: Array.from({ length: 4 }, (_, i) => ({
    index: i, id: 'f'.repeat(36), ip: '2606:4700:a0::1234:5678:9abc', location: 'osl0' + i, protocol: 'http2',
  })),
};

test('narrow screens: one column from 560 px, nothing overflows at 320 px', async t => {
  for (const width of [320, 400, 560, 561, 1280]) {
    await t.test(`${width} px`, async () => {
      const page = await openPage(browser, { width, height: 800 });
      await page.route('**/api/status', route => json(route, LONG));
      await page.route('**/api/update-status*', route => json(route, { currentVersion: LONG.cloudflaredVersion, latestVersion: '2026.12.345', updateAvailable: true }));
      await page.route('**/api/auto-update', route => json(route, { enabled: true, schedule: 'monthly', at: '03:00', day: 31 }));
      await visit(page);
      await waitText(page, 'connections', '1234567');
      await page.click('#connections');
      await page.click('#toggleLog');
      await page.click('#autoSchedule');
      const layout = await page.evaluate(() => {
        const tiles = [...document.querySelectorAll('.tiles')[0].children].map(el => el.getBoundingClientRect());
        const tooWide = [...document.querySelectorAll('body *')].filter(el => {
          const r = el.getBoundingClientRect();
          // Inside the connection list the table may be wider: its box scrolls sideways.
          return r.width > 0 && r.right > document.documentElement.clientWidth + 0.5 && !el.closest('#connectionContent table');
        }).map(el => el.id || el.tagName);
        return {
          scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth, tooWide,
          columns: new Set(tiles.map(r => Math.round(r.left))).size,
          top: getComputedStyle(document.querySelector('.top')).flexDirection,
        };
      });
      assert.equal(layout.scroll, layout.client, 'no sideways scrolling');
      assert.deepEqual(layout.tooWide, []);
      assert.equal(layout.columns, width <= 560 ? 1 : 2);
      assert.equal(layout.top, width <= 560 ? 'column' : 'row');
      assert.equal(await page.locator('#version').evaluate(el => el.title), LONG.cloudflaredVersion);
      // The PIN dialog fits too.
      await page.click('#pinButton');
      await page.waitForFunction(() => document.getElementById('pinDialog').open);
      const dialog = await page.locator('#pinDialog').boundingBox();
      assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= width, JSON.stringify(dialog));
      assertClean(page);
      await page.context().close();
    });
  }
});

test('every field has a label, every control a name, and focus is visible', async () => {
  const page = await openPage(browser);
  await visit(page);
  const snapshot = await page.locator('body').ariaSnapshot();
  for (const name of ['button "Refresh status"', 'button "Connections 0"', 'combobox "Language"', 'textbox "New tunnel token"']) {
    assert.ok(snapshot.includes(name), `${name} in\n${snapshot}`);
  }
  await page.focus('#refresh');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'refresh');
  assert.equal(await css(page, '#refresh', 'outline'), 'rgb(54, 163, 255) solid 3px');
  // The PIN fields get their labels when the dialog opens.
  await page.click('#pinButton');
  await page.waitForFunction(() => document.getElementById('pinDialog').open);
  const unnamed = await page.evaluate(() => [...document.querySelectorAll('input, select, textarea')]
    .filter(el => !(el.labels.length && el.labels[0].textContent.trim()) && !el.getAttribute('aria-label'))
    .map(el => el.id));
  assert.deepEqual(unnamed, []);
  assertClean(page);
  await page.context().close();
});

test('keyboard alone: panels open and a token is saved', async () => {
  const page = await openPage(browser);
  await visit(page);
  const focused = () => page.evaluate(() => document.activeElement.id);
  const tabTo = async id => {
    for (let i = 0; i < 30 && await focused() !== id; i++) await page.keyboard.press('Tab');
    assert.equal(await focused(), id);
  };
  await tabTo('connections');
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#connectionPanel'), true);
  assert.equal(await page.getAttribute('#connections', 'aria-expanded'), 'true');
  await tabTo('toggleLog');
  await page.keyboard.press('Space');
  assert.equal(await page.isVisible('#logPanel'), true);
  await tabTo('logPanel'); // scrollable, so reachable to scroll by keys
  await tabTo('token');
  await page.keyboard.type('eyJhIjoia2V5Ym9hcmQtb25seS10ZXN0IiwidCI6InR1bm5lbCJ9AAAA');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'save');
  await page.keyboard.press('Enter');
  await waitText(page, 'message', 'Token saved. The tunnel is restarting.');
  assertClean(page);
  await page.context().close();
});

test('text contrast is at least 4.5:1 (WCAG AA) in every state shown', async () => {
  const page = await openPage(browser);
  await page.route('**/api/status', route => json(route, LONG));
  await page.route('**/api/auto-update', route => json(route, { enabled: true, schedule: 'weekly', at: '03:00', day: 1 }));
  await visit(page);
  await page.click('#connections');
  await page.click('#toggleLog');
  await page.click('#autoSchedule');
  await page.fill('#token', 'x');
  await page.route('**/api/token', route => json(route, { error: 'Unlock administration first' }, 401));
  await page.click('#save');
  await waitText(page, 'message', 'Unlock administration first');
  const low = await page.evaluate(() => {
    const rgba = s => (s.match(/[\d.]+/g) || []).map(Number).concat(1).slice(0, 4);
    const over = (top, under) => top.slice(0, 3).map((c, i) => c * top[3] + under[i] * (1 - top[3]));
    const lum = c => 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
    function lin(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    // The page ground, and the glow at the top left where it is strongest.
    const grounds = [[7, 17, 31], [18, 52, 93]];
    const found = [];
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].some(n => n.nodeType === 3 && n.textContent.trim());
      if (!own || !el.getClientRects().length || el.closest('[disabled]')) continue;
      const layers = [];
      for (let a = el; a !== document.body; a = a.parentElement) { // the body is one of the grounds
        const bg = rgba(getComputedStyle(a).backgroundColor);
        if (bg[3] > 0) layers.push(bg);
        if (bg[3] === 1) break;
      }
      for (const ground of grounds) {
        let back = ground;
        for (const l of layers.reverse()) back = over(l, back);
        layers.reverse();
        const r = ratio(over(rgba(getComputedStyle(el).color), back), back);
        if (r < 4.5) found.push(`${el.id || el.tagName}: ${r.toFixed(2)}`);
        if (layers.length && layers.at(-1)[3] === 1) break; // opaque: the glow does not matter
      }
    }
    return found;
  });
  assert.deepEqual(low, []);
  assertClean(page);
  await page.context().close();
});
