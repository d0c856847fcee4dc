// Draws docs/page-1280.png and docs/page-400.png: the page of a running
// service whose simulated connector holds its edge connections.
// Run through tests/browser/run --screenshots (needs the sandbox).

import path from 'node:path';

import { launch, openPage, visit, waitText } from './lib/browser.js';
import { startApp, TOKEN } from './lib/service.js';

const docs = path.join(process.env.TUI_SOURCE_DIR, 'docs');
const app = await startApp({ token: TOKEN });
const browser = await launch();
try {
  for (const [width, panel] of [[1280, true], [400, false]]) {
    const page = await openPage(browser, { width, height: 900 });
    await visit(page);
    await waitText(page, 'connections', '4');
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
