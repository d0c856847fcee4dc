// Which language the page opens in, and what a choice in the selector changes.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { assertClean, launch, openPage, text, visit, waitText } from './lib/browser.js';
import { startApp } from './lib/service.js';

let app, browser;
before(async () => { app = await startApp(); browser = await launch(); });
after(async () => { await browser?.close(); await app?.stop(); });

// A few texts of each language, as a service without a token shows them.
const SUBTITLE = { no: 'BRIMVALE-kobling og status', en: 'BRIMVALE connection and status' };
const SHOWN = {
  no: {
    stateText: 'Ikke konfigurert', tokenTitle: 'Konfigurer tunnel',
    autoToggle: 'Autooppdater tunnel · Av', pinButton: 'Sett PIN', toggleLog: 'Vis logg',
  },
  en: {
    stateText: 'Not configured', tokenTitle: 'Configure tunnel',
    autoToggle: 'Auto update tunnel · Off', pinButton: 'Set PIN', toggleLog: 'Show log',
  },
};

async function assertLanguage(page, lang) {
  assert.equal(await page.getAttribute('html', 'lang'), lang);
  assert.equal(await page.inputValue('#language'), lang);
  assert.equal(await page.locator('.sub').textContent(), SUBTITLE[lang]);
  for (const [id, expected] of Object.entries(SHOWN[lang])) await waitText(page, id, expected);
}

test('first visit follows the browser language: only no… gives Norwegian', async t => {
  for (const [locale, lang] of [['no', 'no'], ['no-NO', 'no'], ['nb-NO', 'en'], ['nn', 'en'], ['de', 'en'], ['en-US', 'en']]) {
    await t.test(locale, async () => {
      const page = await openPage(browser, { locale });
      await visit(page);
      await assertLanguage(page, lang);
      assert.equal(await page.evaluate(() => localStorage.getItem('language')), null, 'nothing stored on a visit');
      assertClean(page);
      await page.context().close();
    });
  }
});

test('a choice in the selector applies at once and holds for later visits', async () => {
  const page = await openPage(browser, { locale: 'de' });
  await visit(page);
  await assertLanguage(page, 'en');
  await page.selectOption('#language', 'no');
  await assertLanguage(page, 'no');
  assert.equal(await page.evaluate(() => localStorage.getItem('language')), 'no');
  assert.equal(await page.getAttribute('#language', 'aria-label'), 'Language');

  const later = await openPage(browser, { context: page.context() });
  await visit(later);
  await assertLanguage(later, 'no');

  await later.selectOption('#language', 'en');
  const third = await openPage(browser, { context: page.context() });
  await visit(third);
  await assertLanguage(third, 'en');
  for (const p of [page, later, third]) assertClean(p);
  await page.context().close();
});

test('a stored value without a translation table gives English', async () => {
  const page = await openPage(browser, { locale: 'no-NO' });
  await page.addInitScript(() => localStorage.setItem('language', 'sv'));
  await visit(page);
  await assertLanguage(page, 'en');
  assertClean(page);
  await page.context().close();
});

test('the static texts carry the exact characters', async () => {
  const page = await openPage(browser, { locale: 'no' });
  await visit(page);
  assert.equal(await page.title(), 'Cloudflare Tunnel');
  assert.equal(await text(page, 'tokenHelp'),
    'Lim inn tunnel-tokenet (starter vanligvis med eyJ) eller hele installasjonskommandoen for Windows eller Docker fra Cloudflare. Eksisterende token vises aldri.');
  assert.equal(await page.locator('#tokenHelp code').textContent(), 'eyJ', 'tokenHelp is markup');
  assert.equal(await page.locator('footer').textContent(), 'Administrasjonssiden er kun ment brukt på et betrodd lokalnett.');
  assert.deepEqual(await page.locator('#language option').allTextContents(), ['Norsk', 'English']);
  await page.selectOption('#language', 'en');
  assert.equal(await page.locator('footer').textContent(), 'This administration page is intended for use on a trusted local network only.');
  assert.equal(await page.locator('[data-i18n=edgeHelp]').textContent(),
    'These are the tunnel connections to Cloudflare\'s network, not visitors or signed-in users.');
  assertClean(page);
  await page.context().close();
});
