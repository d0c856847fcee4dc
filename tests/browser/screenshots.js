// Draws docs/page-1280.png and docs/page-400.png: the page of a running
// service whose simulated connector holds its edge connections; and
// docs/hint-en.png and docs/hint-no.png: the status card of a connector that
// cannot reach the edge over QUIC, with its hints.
// Run through tests/browser/run --screenshots (needs the sandbox).

import path from 'node:path';

import { BASE, launch, openPage, visit, waitText } from './lib/browser.js';
import { startApp, TOKEN } from './lib/service.js';

const docs = path.join(process.env.TUI_SOURCE_DIR, 'docs');
const app = await startApp({ token: TOKEN });
const browser = await launch();
try {
  // Automatic updates on a weekly schedule, so that the block shows its summary.
  const setup = await openPage(browser);
  await setup.request.put(BASE + '/api/auto-update', { data: { enabled: true, schedule: 'weekly', at: '04:30', day: 1 } });
  await setup.context().close();
  for (const [width, panel] of [[1280, true], [400, false]]) {
    const page = await openPage(browser, { width, height: 900 });
    await visit(page);
    await waitText(page, 'connections', '4');
    await waitText(page, 'autoStatus', 'Weekly · Monday · 04:30');
    if (panel) await page.click('#connections');
    const file = path.join(docs, `page-${width}.png`);
    await page.screenshot({ path: file, fullPage: true });
    console.log('wrote', file);
    await page.context().close();
  }
} finally {
  await app.stop();
}
const blocked = await startApp({ token: TOKEN, sim: ['quiet=1', 'say=quic-blocked', 'say=origin-unreachable'] });
try {
  for (const [lang, locale] of [['en', 'en-US'], ['no', 'no-NO']]) {
    const page = await openPage(browser, { locale, width: 1000, height: 900 });
    await visit(page);
    while (await page.locator('#hints .hintbox').count() < 2) {
      await page.click('#refresh');
      await page.waitForTimeout(400);
    }
    const file = path.join(docs, `hint-${lang}.png`);
    await page.locator('section.card').first().screenshot({ path: file });
    console.log('wrote', file);
    await page.context().close();
  }
} finally {
  await browser.close();
  await blocked.stop();
}
