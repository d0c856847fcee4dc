// The status card: state line, tiles, connection table and log panel, drawn
// from the real service with the simulated connector; exact values that the
// service cannot be made to report on demand come from a fulfilled status.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  assertClean, COLOURS, css, json, launch, openPage, refreshUntil, text, visit, waitText,
} from './lib/browser.js';
import { App, startApp, TOKEN } from './lib/service.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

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

const dotColour = page => css(page, '#dot', 'backgroundColor');

test('state line for each state of the real service', async t => {
  const cases = [
    // name, app options, state text, dot colour
    ['not configured', {}, 'Not configured', COLOURS.red],
    ['connected', { token: TOKEN }, 'Tunnel is online', COLOURS.green],
    ['connecting: running, no connection yet', { token: TOKEN, sim: ['connections=0'] }, 'Connecting …', COLOURS.red],
    ['offline: the connector keeps failing', { token: TOKEN, sim: ['quiet=1', 'metrics=0', 'exit=1'] }, 'Tunnel is offline', COLOURS.red],
  ];
  for (const [name, options, expected, colour] of cases) {
    await t.test(name, () => withApp(options, async (app, page) => {
      await visit(page);
      await refreshUntil(page, 'stateText', expected);
      assert.equal(await dotColour(page), colour);
    }));
  }
});

test('connected: tiles, connection table and log from the simulated connector', () =>
  withApp({ token: TOKEN }, async (app, page) => {
    await visit(page);
    await refreshUntil(page, 'connections', '4');
    assert.equal(await text(page, 'arch'), 'amd64');
    assert.match(await text(page, 'version'), /^cloudflared version \d{4}\.\d+\.\d+/);
    // Uptime counts whole seconds: "–" in the first second, minutes after.
    await refreshUntil(page, 'uptime', '0 min');
    assert.equal(await text(page, 'tokenTitle'), 'Change token');

    // The connection panel opens from the count, which reads like a link.
    assert.equal(await page.getAttribute('#connections', 'aria-expanded'), 'false');
    assert.equal(await page.isVisible('#connectionPanel'), false);
    await page.click('#connections');
    assert.equal(await page.getAttribute('#connections', 'aria-expanded'), 'true');
    assert.deepEqual(await page.locator('#connectionContent th').allTextContents(),
      ['Index', 'Location', 'Protocol', 'Address', 'Connection ID']);
    const rows = page.locator('#connectionContent tbody tr');
    assert.equal(await rows.count(), 4);
    assert.deepEqual(await rows.locator('td:first-child').allTextContents(), ['0', '1', '2', '3']);
    const id = rows.first().locator('td.id');
    const full = await id.getAttribute('title');
    assert.equal(await id.textContent(), full, 'the cell holds the whole id; CSS cuts it');
    assert.ok(full.length > 20);
    assert.equal(await css(page, '#connectionContent td.id', 'textOverflow'), 'ellipsis');
    assert.ok(await id.evaluate(el => el.scrollWidth > el.clientWidth && el.clientWidth <= 145), 'cut at 145 px');
    await page.click('#connections');
    assert.equal(await page.isVisible('#connectionPanel'), false);

    // The log panel: the connector's cleaned lines, newest last.
    assert.equal(await text(page, 'toggleLog'), 'Show log');
    await page.click('#toggleLog');
    assert.equal(await page.getAttribute('#toggleLog', 'aria-expanded'), 'true');
    assert.equal(await text(page, 'toggleLog'), 'Hide log');
    await refreshUntil(page, 'logPanel', /Registered tunnel connection connIndex=3 /);
    assert.equal(await css(page, '#logPanel', 'whiteSpace'), 'pre-wrap');
    await page.click('#toggleLog');
    assert.equal(await page.isVisible('#logPanel'), false);
    assert.equal(await page.getAttribute('#toggleLog', 'aria-expanded'), 'false');
  }));

test('not configured: dashes and empty panels', () =>
  withApp({}, async (app, page) => {
    await visit(page);
    await waitText(page, 'stateText', 'Not configured');
    assert.equal(await text(page, 'uptime'), '–', 'uptime 0 shows a dash');
    assert.equal(await text(page, 'connections'), '0');
    await page.click('#toggleLog');
    assert.equal(await text(page, 'logPanel'), 'No log messages yet.');
    await page.click('#connections');
    assert.equal(await page.locator('#connectionContent').textContent(), 'No registered edge connections.');
  }));

test('a failed poll keeps the tiles and the log, and says so in every language', () =>
  withApp({ token: TOKEN }, async (app, page) => {
    await visit(page);
    await refreshUntil(page, 'connections', '4');
    await refreshUntil(page, 'logPanel', /Registered tunnel connection/);
    const before = {};
    for (const id of ['connections', 'uptime', 'arch', 'version']) before[id] = await text(page, id);
    await app.stop();
    await page.click('#refresh');
    await waitText(page, 'stateText', 'Status unavailable');
    assert.equal(await dotColour(page), COLOURS.red);
    for (const id of Object.keys(before)) assert.equal(await text(page, id), before[id], id);
    await page.click('#toggleLog');
    assert.match(await text(page, 'logPanel'), /Registered tunnel connection/);
    // Redrawing in the other language must not bring back the stale "online".
    await page.selectOption('#language', 'no');
    assert.equal(await text(page, 'stateText'), 'Status utilgjengelig');
    assert.equal(await dotColour(page), COLOURS.red);
    assert.equal(await text(page, 'connections'), before.connections);
  }));

// Exact values through a fulfilled /api/status; everything else is the real service.
test('durations, cells and empty lists from exact status values', async () => {
  const app = await startApp();
  const page = await openPage(browser);
  let status = {};
  await page.route('**/api/status', route => json(route, status));
  let shown = 0;
  const show = async s => {
    // A new platform text each time tells when this reply has been drawn.
    const marker = 'amd64-' + ++shown;
    status = { configured: true, processRunning: true, connected: true, connections: 2, architecture: marker,
      cloudflaredVersion: 'cloudflared version 2026.8.2', uptimeSeconds: 0, ...s };
    await page.click('#refresh');
    await waitText(page, 'arch', marker);
  };
  try {
    await visit(page);
    const durations = [[0, '–', '–'], [59, '0 min', '0 min'], [3600, '1 h 0 min', '1 t 0 min'],
      [90061, '1 d 1 h 1 min', '1 d 1 t 1 min'], [86400 * 3 + 120, '3 d 2 min', '3 d 2 min']];
    for (const [seconds, en, no] of durations) {
      await show({ uptimeSeconds: seconds });
      await page.selectOption('#language', 'en');
      assert.equal(await text(page, 'uptime'), en, `${seconds} s`);
      await page.selectOption('#language', 'no');
      assert.equal(await text(page, 'uptime'), no, `${seconds} s`);
    }
    await page.selectOption('#language', 'en');

    await show({
      logs: ['first line', '<b>second</b> line'],
      edgeConnections: [
        { index: 0, id: 'aaaaaaaa-1111-2222-3333-444444444444', ip: '198.41.192.7', location: '', protocol: 'quic' },
        { index: 3, id: '<img src=x>', ip: '2606:4700::1', location: 'osl01' },
      ],
    });
    await page.click('#connections');
    const cells = await page.locator('#connectionContent tbody tr').evaluateAll(
      rows => rows.map(r => [...r.cells].map(c => c.textContent)));
    assert.deepEqual(cells, [
      ['0', '–', 'quic', '198.41.192.7', 'aaaaaaaa-1111-2222-3333-444444444444'],
      ['3', 'osl01', '–', '2606:4700::1', '<img src=x>'],
    ]);
    assert.equal(await page.locator('#connectionContent img').count(), 0, 'cells are plain text');
    assert.equal(await page.locator('#connectionContent td.id').last().getAttribute('title'), '<img src=x>');
    await page.click('#toggleLog');
    assert.equal(await text(page, 'logPanel'), 'first line\n<b>second</b> line');

    await show({ logs: [], uptimeSeconds: 61 });
    assert.equal(await text(page, 'logPanel'), 'No log messages yet.');
    assert.equal(await page.locator('#connectionContent').textContent(), 'No registered edge connections.');
    assert.equal(await text(page, 'tokenTitle'), 'Change token');
    await show({ configured: false, connected: false, processRunning: false });
    assert.equal(await text(page, 'tokenTitle'), 'Configure tunnel');
    assert.equal(await text(page, 'stateText'), 'Not configured');
    assertClean(page);
  } finally {
    await page.context().close();
    await app.stop();
  }
});
