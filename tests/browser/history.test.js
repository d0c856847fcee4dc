// The History card: a week by the hour, the uptime of three windows and the
// last outages, from /api/history (mocked: a week with outages and unknown
// hours), in both languages, at 1280 and 400 px; and the card when the
// service has no history to give (404, or no answer at all).

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { assertClean, json, launch, noSidewaysScroll, openPage, recordRequests, visit, waitText } from './lib/browser.js';
import { historyPage, mockHistory } from './lib/history.js';
import { startApp } from './lib/service.js';

let app, browser;
before(async () => { app = await startApp(); browser = await launch(); });
after(async () => { await browser?.close(); await app?.stop(); });

// Each day row, today first: its label, the hours by class and what a screen reader hears.
const days = page => page.$$eval('#days li:not(#axis)', rows => rows.map(li => ({
  label: li.firstChild.textContent,
  hours: [...li.querySelectorAll('.bar i')].map(i => i.className),
  said: li.textContent,
})));
const run = (cls, n) => Array(n).fill(cls);

const EN = {
  tiles: [['Uptime 24\u00a0h', '71.2%', '100% known'], ['Uptime 7\u00a0d', '90%', '95% known'], ['Uptime 30\u00a0d', '–', '– known']],
  labels: ['Sun 3', 'Sat 2', 'Fri 1', 'Thu 31', 'Wed 30', 'Tue 29', 'Mon 28'],
  said: [
    'Sun 3: Down 7 h, Unknown 8 h',
    'Sat 2: Down 1 h, Up 22 h, Unknown 1 h',
    'Fri 1: Down 3 h, Connecting 1 h, Up 18 h, Unknown 2 h',
    'Thu 31: Up 21 h, Unknown 3 h',
    'Wed 30: Degraded 3 h, Up 21 h',
    'Tue 29: Down 12 h, Up 12 h',
    'Mon 28: Connecting 1 h, Up 16 h, Unknown 7 h',
  ],
  outages: 'Outages: 10',
  first: ['3 Jan 2027, 08:00 · 6 h 29 min (ongoing)', 'The saved text is not a tunnel token. Paste it again from the Cloudflare dashboard.'],
  second: ['2 Jan 2027, 19:00 · < 1 min', 'No known cause.'],
  third: ['1 Jan 2027, 10:00 · 2 h 30 min', 'Outbound port 7844 is blocked for TCP as well. Allow outbound TCP and UDP port 7844 to Cloudflare.'],
};
const NO = {
  tiles: [['Oppetid 24\u00a0t', '71,2\u00a0%', '100\u00a0% kjent'], ['Oppetid 7\u00a0d', '90\u00a0%', '95\u00a0% kjent'], ['Oppetid 30\u00a0d', '–', '– kjent']],
  said0: /: Nede 7 t, Ukjent 8 t$/,
  outages: 'Avbrudd: 10',
  first: [/08:00 · 6 t 29 min \(pågår\)$/, 'Den lagrede teksten er ikke et tunnel-token. Lim det inn på nytt fra Cloudflare-dashbordet.'],
};

const tiles = page => page.$$eval('#historyTiles .tile', ts => ts.map(t => [...t.children].map(c => c.textContent)));
const outageRows = page => page.$$eval('#outagePanel > div', rows => rows.map(r => [r.firstChild.textContent, r.lastChild.textContent]));

test('a week by the hour, the uptime figures and the last 10 outages, in both languages and widths', async t => {
  for (const width of [1280, 400]) {
    await t.test(`English, ${width} px`, async () => {
      const page = await historyPage(browser, openPage, { width });
      await mockHistory(page);
      await visit(page);
      await waitText(page, 'historyNote', 'Last 7 days');
      assert.deepEqual(await tiles(page), EN.tiles);
      const shown = await days(page);
      assert.deepEqual(shown.map(d => d.label), EN.labels);
      assert.deepEqual(shown.map(d => d.said), EN.said);
      // Hours by their worst state: unknown before the first event, after a crash and without a token.
      assert.deepEqual(shown[0].hours, [...run('unknown', 8), ...run('down', 7), ...run('later', 9)]);
      assert.deepEqual(shown[2].hours, [...run('unknown', 2), 'connecting', ...run('healthy', 7), ...run('down', 3), ...run('healthy', 11)]);
      assert.deepEqual(shown[4].hours, [...run('healthy', 13), ...run('degraded', 3), ...run('healthy', 8)]);
      assert.deepEqual(shown[6].hours, [...run('unknown', 7), 'connecting', ...run('healthy', 16)]);
      // Colour is not the only sign: worse states are drawn taller, and the hours are read out as text.
      const heights = await page.$$eval('#days li:nth-child(4) .bar i', cells => cells.map(i => i.getBoundingClientRect().height));
      assert.ok(heights[10] > heights[2] && heights[2] > heights[0], JSON.stringify(heights));
      assert.equal(await page.getAttribute('#days li:nth-child(2) .bar', 'aria-hidden'), 'true');

      // The outages open from the keyboard.
      assert.equal(await page.textContent('#toggleOutages'), EN.outages);
      assert.equal(await page.isVisible('#outagePanel'), false);
      await page.focus('#toggleOutages');
      await page.keyboard.press('Enter');
      assert.equal(await page.getAttribute('#toggleOutages', 'aria-expanded'), 'true');
      const rows = await outageRows(page);
      assert.equal(rows.length, 10);
      assert.deepEqual(rows.slice(0, 3), [EN.first, EN.second, EN.third]);
      // Then seven of the eleven short ones, latest first.
      assert.deepEqual(rows.slice(3).map(r => r[0]), [18, 17, 16, 15, 14, 13, 12].map(h => `29 Dec 2026, ${h}:10 · 5 min`));
      await noSidewaysScroll(page);
      assertClean(page);
      await page.context().close();
    });
    await t.test(`Norwegian, ${width} px`, async () => {
      const page = await historyPage(browser, openPage, { width, locale: 'no-NO' });
      await mockHistory(page);
      await visit(page);
      await waitText(page, 'historyNote', 'Siste 7 dager');
      assert.equal(await page.textContent('#historyTitle'), 'Historikk');
      assert.deepEqual(await tiles(page), NO.tiles);
      assert.match((await days(page))[0].said, NO.said0);
      assert.equal(await page.textContent('#toggleOutages'), NO.outages);
      await page.click('#toggleOutages');
      const [first] = await outageRows(page);
      assert.match(first[0], NO.first[0]);
      assert.equal(first[1], NO.first[1]);
      // A change of language redraws the card from the reply it has.
      await page.selectOption('#language', 'en');
      assert.deepEqual(await tiles(page), EN.tiles);
      assert.deepEqual((await outageRows(page))[0], EN.first);
      await noSidewaysScroll(page);
      assertClean(page);
      await page.context().close();
    });
  }
});

test('nothing moves when the history arrives', async t => {
  for (const [locale, width] of [['en-US', 1280], ['no-NO', 400]]) {
    await t.test(`${locale}, ${width} px`, async () => {
      const page = await historyPage(browser, openPage, { locale, width });
      let release;
      const held = new Promise(resolve => { release = resolve; });
      // The route added last answers first: it holds the request, then lets the mock answer.
      await mockHistory(page);
      await page.route('**/api/history', async route => { await held; await route.fallback(); });
      await visit(page);
      const boxes = () => page.$$eval('.card, .tile, footer', els => els.map(el => {
        const r = el.getBoundingClientRect();
        return [Math.round(r.top), Math.round(r.height)];
      }));
      const before = await boxes();
      assert.equal(await page.textContent('#historyNote'), locale === 'en-US' ? 'Reading …' : 'Leser …');
      release();
      await page.waitForFunction(() => !document.getElementById('toggleOutages').disabled);
      assert.deepEqual(await boxes(), before);
      assertClean(page);
      await page.context().close();
    });
  }
});

test('read when the page opens and every 5 minutes, not at each status poll', async () => {
  const page = await historyPage(browser, openPage);
  const seen = await mockHistory(page);
  const requests = recordRequests(page);
  await visit(page);
  await waitText(page, 'historyNote', 'Last 7 days');
  assert.equal(seen.length, 1);
  await page.clock.runFor(4 * 60 * 1000 + 50 * 1000);
  assert.ok(requests.filter(r => r.path === '/api/status').length >= 25, 'the status polls go on meanwhile');
  assert.equal(seen.length, 1);
  await page.clock.runFor(10 * 1000);
  for (let i = 0; i < 100 && seen.length < 2; i++) await new Promise(resolve => setTimeout(resolve, 20));
  assert.equal(seen.length, 2);
  assert.equal(new URL(seen[1]).search, '');
  assertClean(page);
  await page.context().close();
});

test('without history (an older service answers 404, or nothing answers): a note, and no errors', async t => {
  const cases = [
    ['404 from an older service', route => route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: 'Not found\n' })],
    ['no answer', route => route.abort()],
    ['a JSON error', route => json(route, { error: 'history unavailable' }, 500)],
  ];
  for (const [name, answer] of cases) {
    await t.test(name, async () => {
      const page = await openPage(browser);
      if (answer) await page.route('**/api/history', answer);
      await visit(page);
      await waitText(page, 'historyNote', 'History not available.');
      assert.deepEqual(await tiles(page), EN.tiles.map(([label]) => [label, '–', '– known']));
      assert.equal(await page.isDisabled('#toggleOutages'), true);
      assert.equal(await page.locator('#days .bar .unknown').count() > 0, true);
      await page.selectOption('#language', 'no');
      await waitText(page, 'historyNote', 'Historikk er ikke tilgjengelig.');
      assertClean(page);
      await page.context().close();
    });
  }
});

test('the service\'s own history of a fresh start draws without errors', async () => {
  const page = await openPage(browser);
  await visit(page);
  await waitText(page, 'historyNote', 'Last 7 days');
  assertClean(page);
  await page.context().close();
});

test('the hours\' colours stand out from the card at 3:1 or more (WCAG AA for graphics)', async () => {
  const page = await historyPage(browser, openPage);
  await mockHistory(page);
  await visit(page);
  await waitText(page, 'historyNote', 'Last 7 days');
  const ratios = await page.evaluate(() => {
    const lin = c => (c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    const lum = c => 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
    // The card: its colour at 91 % over the page background.
    const card = [14, 28, 47].map((c, i) => c * 0.91 + [7, 17, 31][i] * 0.09);
    const out = {};
    for (const cls of ['healthy', 'degraded', 'connecting', 'down', 'unknown']) {
      const cell = document.querySelector('#days .bar .' + cls);
      const c = getComputedStyle(cell).backgroundColor.match(/\d+/g).map(Number);
      const [a, b] = [lum(c), lum(card)].sort((x, y) => y - x);
      out[cls] = Math.round((a + 0.05) / (b + 0.05) * 100) / 100;
    }
    return out;
  });
  for (const [cls, ratio] of Object.entries(ratios)) assert.ok(ratio >= 3, `${cls}: ${ratio}`);
  assertClean(page);
  await page.context().close();
});
