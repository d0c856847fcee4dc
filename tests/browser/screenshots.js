// Draws docs/page-1280.png and docs/page-400.png: the page of a running
// service whose simulated connector holds its edge connections.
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
  await browser.close();
  await app.stop();
}
