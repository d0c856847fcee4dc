// Draws docs/page-1280.png and docs/page-400.png: the page of a running
// service whose simulated connector holds its edge connections and publishes
// a few local services (one of them down); docs/published.png, that card
// alone; and docs/hint-en.png and docs/hint-no.png: the status card of a
// connector that cannot reach the edge over QUIC, with its hints; and
// docs/history-{en,no}-{1280,400}.png: the History card with a week of
// history (mocked: the service's route is drawn as it will answer), outages open;
// docs/alerts-{en,no}-{1280,400}.png: the Alerts card with its targets open
// after a test.
// Run through tests/browser/run --screenshots (needs the sandbox).

import net from 'node:net';
import path from 'node:path';

import { BASE, launch, openPage, visit, waitText } from './lib/browser.js';
import { historyPage, mockHistory } from './lib/history.js';
import { startApp, TOKEN } from './lib/service.js';

const docs = path.join(process.env.TUI_SOURCE_DIR, 'docs');
// Local services that answer (the sandbox has its own loopback, so the ports are free); 8080 does not.
const servers = [];
const listen = async port => {
  const server = net.createServer(c => c.destroy());
  await new Promise(resolve => server.listen(port, '127.0.0.1', resolve));
  servers.push(server);
  return port;
};
const rule = (hostname, service, extra = {}) => ({ hostname, ...extra, service, originRequest: {} });
const config = {
  ingress: [
    rule('nas.example.com', `https://localhost:${await listen(5001)}`),
    rule('photos.example.com', `http://127.0.0.1:${await listen(2342)}`),
    rule('files.example.com', 'http://127.0.0.1:8080', { path: '^/share/' }),
    rule('ssh.example.com', `ssh://127.0.0.1:${await listen(22)}`),
    { service: 'http_status:404' },
  ],
  'warp-routing': { enabled: false },
};
const app = await startApp({ token: TOKEN, sim: ['config=' + JSON.stringify(config), 'config_version=6'] });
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
    await page.locator('#publishedContent tbody tr').nth(4).waitFor();
    if (panel) await page.click('#connections');
    const file = path.join(docs, `page-${width}.png`);
    await page.screenshot({ path: file, fullPage: true });
    console.log('wrote', file);
    if (panel) {
      const card = path.join(docs, 'published.png');
      await page.locator('#publishedCard').screenshot({ path: card });
      console.log('wrote', card);
    }
    await page.context().close();
    for (const [lang, locale] of [['en', 'en-US'], ['no', 'no-NO']]) {
      const history = await historyPage(browser, openPage, { locale, width });
      await mockHistory(history);
      await visit(history);
      await history.waitForFunction(() => !document.getElementById('toggleOutages').disabled);
      await history.click('#toggleOutages');
      const card = path.join(docs, `history-${lang}-${width}.png`);
      await history.locator('section.card').nth(1).screenshot({ path: card });
      console.log('wrote', card);
      await history.context().close();
    }
  }
  // The Alerts card with an e-mail and an ntfy target after a test that the
  // e-mail's server (a closed port here) refused.
  const alertsSetup = await openPage(browser);
  await alertsSetup.request.put(BASE + '/api/alerts', { data: {
    enabled: true, after: 3, language: 'en', events: ['down', 'recovered', 'update'],
    targets: [
      { type: 'email', host: '127.0.0.1', port: 1, security: 'starttls', username: 'nas@example.com', password: 'secret',
        from: 'nas@example.com', to: ['owner@example.com'] },
      { type: 'ntfy', url: 'https://127.0.0.1:1/nas-alerts' },
    ] } });
  await alertsSetup.request.post(BASE + '/api/alerts/test');
  await alertsSetup.context().close();
  for (const width of [1280, 400]) {
    for (const [lang, locale] of [['en', 'en-US'], ['no', 'no-NO']]) {
      const page = await openPage(browser, { locale, width, height: 900 });
      await visit(page);
      await page.waitForFunction(() => !document.getElementById('alertsToggle').disabled);
      await page.click('#alertsToggle');
      const card = path.join(docs, `alerts-${lang}-${width}.png`);
      await page.locator('#alertsCard').screenshot({ path: card });
      console.log('wrote', card);
      await page.context().close();
    }
  }
} finally {
  await app.stop();
  for (const server of servers) server.close();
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
