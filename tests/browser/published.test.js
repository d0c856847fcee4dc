// The "Published on the internet" card: shown once the tunnel has connected,
// one row per rule of the simulated connector's configuration, in both
// languages; names and paths from outside only ever shown as text.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { assertClean, COLOURS, css, json, launch, openPage, recordRequests, visit, waitText } from './lib/browser.js';
import { App, TOKEN } from './lib/service.js';

let browser, server, port;
before(async () => {
  browser = await launch();
  // A local service that answers (accepts connections).
  server = net.createServer(c => c.destroy());
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
});
after(async () => {
  await browser?.close();
  server?.close();
});

const config = () => JSON.stringify({
  ingress: [
    { hostname: 'nas.example.com', service: `http://127.0.0.1:${port}`, originRequest: {} },
    { hostname: 'files.example.com', path: '^/share/', service: 'http://127.0.0.1:9', originRequest: {} },
    { hostname: 'hello.example.com', service: 'hello_world', originRequest: {} },
    { service: 'http_status:404' },
  ],
  'warp-routing': { enabled: false },
});

async function withApp(options, fn) {
  const app = await new App(options).start();
  const page = await openPage(browser);
  try {
    await fn(app, page);
    assertClean(page);
  } finally {
    await page.context().close();
    await app.stop();
  }
}

const rows = page => page.locator('#publishedContent tbody tr');

// Clicks the refresh button until the card shows: it waits for the tunnel to connect.
async function openCard(page) {
  const deadline = Date.now() + 20000;
  while (!(await page.isVisible('#publishedCard'))) {
    if (Date.now() > deadline) assert.fail('the card never showed');
    await page.click('#refresh');
    await page.waitForTimeout(400);
  }
}
const cells = (page, n) => rows(page).locator(`td:nth-child(${n})`).allTextContents();

test('the card in both languages, from the connector\'s configuration', () =>
  withApp({ token: TOKEN, sim: ['config=' + config(), 'config_version=3'] }, async (app, page) => {
    const requests = recordRequests(page);
    await visit(page);
    await openCard(page);
    await waitText(page, 'publishedTitle', 'Published on the internet');
    await page.locator('#publishedContent tbody tr').first().waitFor();
    assert.deepEqual(await page.locator('#publishedContent th').allTextContents(),
      ['Public name', 'Local service', 'Answers']);
    assert.deepEqual(await cells(page, 1),
      ['nas.example.com', 'files.example.com^/share/', 'hello.example.com', 'All other names']);
    assert.deepEqual(await cells(page, 2),
      [`http://127.0.0.1:${port}`, 'http://127.0.0.1:9', 'hello_world', 'http_status:404']);
    assert.deepEqual(await cells(page, 3), ['Answers', 'Does not answer', 'Not a local service', 'Not a local service']);
    const link = page.locator('#publishedContent a').first();
    assert.equal(await link.getAttribute('href'), 'https://nas.example.com/');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await page.locator('#publishedContent a').count(), 3, 'the catch-all is no link');
    const dots = page.locator('#publishedContent .dot');
    assert.equal(await dots.nth(0).evaluate(el => getComputedStyle(el).backgroundColor), COLOURS.green);
    assert.equal(await dots.nth(1).evaluate(el => getComputedStyle(el).backgroundColor), COLOURS.red);
    assert.equal(await dots.nth(2).evaluate(el => getComputedStyle(el).backgroundColor), COLOURS.muted);
    assert.equal(await page.isVisible('#publishedNote'), false, 'no note for the connector\'s own answer');

    await page.selectOption('#language', 'no');
    await waitText(page, 'publishedTitle', 'Publisert på internett');
    assert.deepEqual(await page.locator('#publishedContent th').allTextContents(),
      ['Offentlig navn', 'Lokal tjeneste', 'Svarer']);
    assert.deepEqual(await cells(page, 3), ['Svarer', 'Svarer ikke', 'Ikke en lokal tjeneste', 'Ikke en lokal tjeneste']);
    assert.equal((await cells(page, 1))[3], 'Alle andre navn');

    // Read when the card opened and again on the refresh button, never by the status poll alone.
    const reads = () => requests.filter(r => r.path === '/api/published').length;
    assert.equal(reads(), 1);
    await Promise.all([page.waitForResponse(r => r.url().endsWith('/api/published')), page.click('#refresh')]);
    assert.equal(reads(), 2);
  }));

test('a hostile name, path and service are shown as text', () =>
  withApp({ token: TOKEN }, async (app, page) => {
    const hostile = '<img src=x onerror="window.pwned=1">';
    await page.route('**/api/published', route => json(route, {
      version: 1, source: 'connector', routes: [
        { hostname: hostile, path: '<script>window.pwned=2</script>', service: '<b>bold</b>', reachable: true },
        { hostname: 'javascript:alert(1)', path: '', service: 'http://x', reachable: false },
        { hostname: '', path: '', service: 'http_status:404', reachable: null },
      ],
    }));
    await visit(page);
    await openCard(page);
    await page.locator('#publishedContent tbody tr').first().waitFor();
    assert.deepEqual(await cells(page, 1),
      [hostile + '<script>window.pwned=2</script>', 'javascript:alert(1)', 'All other names']);
    assert.equal((await cells(page, 2))[0], '<b>bold</b>');
    assert.equal(await page.locator('#publishedContent img, #publishedContent script, #publishedContent b').count(), 0);
    assert.equal(await page.locator('#publishedContent a').count(), 0, 'neither becomes a link');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  }));

test('notes: nothing published yet, read from the log, not readable', async t => {
  const catchAll = { hostname: '', path: '', service: 'http_status:404', reachable: null };
  const nas = { hostname: 'nas.example.com', path: '', service: 'http://127.0.0.1:9', reachable: false };
  const cases = [
    // name, reply, note, content
    ['only the catch-all', { version: 2, source: 'connector', routes: [catchAll] },
      null, 'This tunnel publishes nothing yet'],
    ['from the log', { version: 2, source: 'log', routes: [nas, catchAll], reason: 'read /config: status 404' },
      'Read from the connector\'s log: the connector did not answer with its configuration.', null],
    ['no source', { version: null, source: 'none', routes: [], reason: 'read /config: status 500' },
      'Could not read what the tunnel publishes.', ''],
    ['not sent yet: the connector\'s local default',
      { version: -1, source: 'connector', routes: [], reason: 'no configuration from Cloudflare yet (version -1)' },
      'Cloudflare has not sent this tunnel\'s configuration yet.', ''],
  ];
  await withApp({ token: TOKEN }, async (app, page) => {
    for (const [name, reply, note, content] of cases) {
      await t.test(name, async () => {
        await page.unroute('**/api/published');
        await page.route('**/api/published', route => json(route, reply));
        await visit(page);
        await openCard(page);
        if (content === null) await rows(page).first().waitFor();
        else await waitText(page, 'publishedContent', content);
        if (note === null) assert.equal(await page.isVisible('#publishedNote'), false, name);
        else await waitText(page, 'publishedNote', note);
        if (note && reply.reason) assert.equal(await page.getAttribute('#publishedNote', 'title'), reply.reason);
        if (content === null) assert.equal(await rows(page).count(), 2);
        assert.equal(await css(page, '#publishedCard', 'display'), 'block');
      });
    }
  });
});

test('rules past the first 256 are counted under the table, in both languages', () =>
  withApp({ token: TOKEN }, async (app, page) => {
    const routes = Array.from({ length: 256 }, (_, i) =>
      ({ hostname: `h${i}.example.com`, path: '', service: 'http_status:404', reachable: null }));
    await page.route('**/api/published', route => json(route, {
      version: 4, source: 'connector', routes, truncated: 4744,
    }));
    await visit(page);
    await openCard(page);
    await rows(page).first().waitFor();
    assert.equal(await rows(page).count(), 256);
    const note = page.locator('#publishedContent table + p.hint');
    assert.equal(await note.textContent(), 'Only the first 256 rules are shown; 4744 more are left out.');
    await page.selectOption('#language', 'no');
    await waitText(page, 'publishedTitle', 'Publisert på internett');
    assert.equal(await note.textContent(), 'Bare de første 256 reglene vises; 4744 til er utelatt.');
  }));
