// The update card and the automatic-update block. The release check fails on
// the real service here (no way out of the sandbox to a feed); the refusals
// come from fulfilled replies. The automatic-update block talks to the real
// settings route, and the file it saves is read back.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  assertClean, BASE, COLOURS, css, json, launch, openPage, recordRequests, text, visit, waitText,
} from './lib/browser.js';
import { startApp } from './lib/service.js';

let app, browser;
before(async () => { app = await startApp(); browser = await launch(); });
after(async () => { await browser?.close(); await app?.stop(); });

test('real service: check-failed card; the settings load from the route', async () => {
  const page = await openPage(browser);
  await putSettings(page, OFF);
  await visit(page);
  await waitText(page, 'updateText', 'Could not check for a new version.');
  assert.equal(await page.isDisabled('#updateTunnel'), true);
  // A failed check still names the installed version.
  assert.equal(await text(page, 'currentVersion'), '2026.8.2');
  assert.equal(await text(page, 'latestVersion'), '–');
  await waitText(page, 'autoToggle', 'Auto update tunnel · Off');
  assert.equal(await page.isEnabled('#autoToggle'), true);
  assert.equal(await text(page, 'autoStatus'), '');
  assert.equal(await page.isVisible('#autoSchedule'), false);
  assert.equal(await page.isVisible('#autoInterval'), false);
  // The script's arrangement: one row of buttons with the update button first.
  assert.deepEqual(await page.locator('#autoActions > button').evaluateAll(b => b.map(x => x.id)),
    ['updateTunnel', 'autoToggle', 'autoSchedule']);
  assert.deepEqual(await page.locator('#updateMessage ~ *').evaluateAll(e => e.map(x => x.id)),
    ['autoForm', 'autoInterval', 'autoStatus']);
  assertClean(page);
  await page.context().close();
});

test('a failed settings load shows the failure line and no settings', async () => {
  const page = await openPage(browser);
  await page.route('**/api/auto-update', route => json(route, { error: 'boom' }, 500));
  await visit(page);
  await waitText(page, 'autoStatus', 'Could not load or save automatic updates.');
  assert.equal(await text(page, 'autoToggle'), 'Auto update tunnel · Off');
  assert.equal(await page.isDisabled('#autoToggle'), true, 'no settings received');
  assert.equal(await page.isVisible('#autoSchedule'), false);
  assert.equal(await page.isVisible('#autoInterval'), false);
  assertClean(page);
  await page.context().close();
});

test('the refresh button forces the release check; the first load does not', async () => {
  const page = await openPage(browser);
  const requests = recordRequests(page);
  await visit(page);
  await Promise.all([page.waitForRequest(r => r.url().endsWith('/api/update-status?force=1')), page.click('#refresh')]);
  assert.deepEqual(requests.filter(r => r.path.startsWith('/api/update-status')).map(r => r.path),
    ['/api/update-status', '/api/update-status?force=1']);
  assertClean(page);
  await page.context().close();
});

const AVAILABLE = { currentVersion: '2026.8.2', latestVersion: '2026.9.0', updateAvailable: true };

// The successful paths run against the local release feed (update_feed.test.js);
// these are the refusals the feed cannot stage.
test('updating: refusals with and without a text', async t => {
  const cases = [
    ['refused with a text', 409, { error: 'An update is already running' }, 'An update is already running', COLOURS.red],
    ['refused without a text', 500, {}, 'Could not check for a new version.', COLOURS.red],
  ];
  for (const [name, status, reply, message, colour] of cases) {
    await t.test(name, async () => {
      const page = await openPage(browser);
      const requests = recordRequests(page);
      let update = AVAILABLE;
      await page.route('**/api/update-status*', route => json(route, update));
      let answer;
      const answered = new Promise(resolve => { answer = resolve; });
      await page.route('**/api/update-cloudflared', async route => { await answered; await json(route, reply, status); });
      await visit(page);
      await waitText(page, 'updateText', 'A new cloudflared version is available.');
      await page.click('#updateTunnel');
      await waitText(page, 'updateMessage', 'Downloading, validating and installing …');
      assert.equal(await css(page, '#updateMessage', 'color'), COLOURS.muted);
      assert.equal(await page.isDisabled('#updateTunnel'), true);
      update = { currentVersion: '2026.9.0', latestVersion: '2026.9.0', updateAvailable: false };
      answer();
      await waitText(page, 'updateMessage', message);
      const doneAt = Date.now();
      assert.equal(await css(page, '#updateMessage', 'color'), colour);
      if (status !== 200) {
        // Drawn again from the last data, which still offers the update.
        assert.equal(await page.isEnabled('#updateTunnel'), true);
      } else {
        assert.equal(await page.isDisabled('#updateTunnel'), true);
        // A language switch in the wait must not enable it either.
        await page.selectOption('#language', 'no');
        await page.selectOption('#language', 'en');
        assert.equal(await page.isDisabled('#updateTunnel'), true);
        await page.waitForRequest(r => r.url().endsWith('/api/update-status?force=1'), { timeout: 5000 });
        // doneAt is taken once the text has been seen, which may be a while
        // after it was drawn: half the wait tells it from a reload at once.
        assert.ok(Date.now() - doneAt >= 1250, 'reloads after 2.5 s');
        await waitText(page, 'updateText', 'The tunnel is up to date.');
        const after = requests.slice(requests.findIndex(r => r.path === '/api/update-cloudflared'));
        assert.ok(after.some(r => r.path === '/api/status'), 'the status is reloaded too');
      }
      assert.equal(requests.find(r => r.path === '/api/update-cloudflared').method, 'POST');
      assertClean(page);
      await page.context().close();
    });
  }
});

// The settings route of the real service, and the file it keeps.
const OFF = { enabled: false, schedule: '', at: '', day: 0 };
const settingsFile = () => path.join(app.etc, 'auto-update.json');
const savedSettings = () => JSON.parse(fs.readFileSync(settingsFile(), 'utf8'));

async function putSettings(page, settings) {
  const r = await page.request.put(BASE + '/api/auto-update', { data: settings });
  assert.equal(r.status(), 200);
}

// The page's PUTs to the settings route, as sent; `hold`, while set, keeps
// each one from the service until it resolves.
async function watchPuts(page) {
  const seen = { puts: [], hold: null };
  await page.route('**/api/auto-update', async route => {
    if (route.request().method() === 'PUT') {
      seen.puts.push(JSON.parse(route.request().postData()));
      if (seen.hold) await seen.hold;
    }
    await route.continue();
  });
  return seen;
}

test('automatic updates against the real route: switch, schedule form, summary, clear', async () => {
  const page = await openPage(browser);
  await putSettings(page, OFF);
  const seen = await watchPuts(page);
  await visit(page);
  await waitText(page, 'autoToggle', 'Auto update tunnel · Off');
  assert.equal(await page.isEnabled('#autoToggle'), true);
  assert.equal(await page.getAttribute('#autoToggle', 'aria-pressed'), 'false');
  assert.equal(await text(page, 'autoStatus'), '');
  assert.equal(await page.isVisible('#autoSchedule'), false);

  // On, with no schedule: as soon as possible. Controls are disabled while the request runs.
  let release;
  seen.hold = new Promise(resolve => { release = resolve; });
  await page.click('#autoToggle');
  await page.waitForFunction(() => document.getElementById('autoToggle').disabled);
  assert.equal(await page.isDisabled('#autoSave'), true);
  release();
  seen.hold = null;
  await waitText(page, 'autoToggle', 'Auto update tunnel · On');
  assert.deepEqual(seen.puts.at(-1), { enabled: true, schedule: '', at: '', day: 0 });
  assert.deepEqual(savedSettings(), { enabled: true, schedule: '', at: '', day: 0 });
  assert.equal(await page.getAttribute('#autoToggle', 'aria-pressed'), 'true');
  assert.equal(await text(page, 'autoInterval'), 'Update interval:');
  assert.equal(await page.isVisible('#autoInterval'), true);
  assert.equal(await text(page, 'autoStatus'), 'As soon as possible');
  const clearShown = () => page.locator('#autoClear').evaluate(b => !b.hidden);
  assert.equal(await clearShown(), false, 'nothing to clear');
  // The service's task took the change at once.
  await app.waitLog(/Automatic tunnel update check failed: /, 30000);

  // The form, with its defaults and the field rule.
  assert.equal(await page.getAttribute('#autoSchedule', 'aria-expanded'), 'false');
  await page.click('#autoSchedule');
  assert.equal(await page.getAttribute('#autoSchedule', 'aria-expanded'), 'true');
  assert.equal(await page.inputValue('#autoFrequency'), 'daily');
  assert.equal(await page.inputValue('#autoTime'), '03:00');
  assert.equal(await page.isVisible('#autoWeekField'), false);
  assert.equal(await page.isVisible('#autoMonthField'), false);
  assert.deepEqual(await page.locator('#autoWeek option').evaluateAll(o => o.map(x => [x.value, x.text])), [
    ['1', 'Monday'], ['2', 'Tuesday'], ['3', 'Wednesday'], ['4', 'Thursday'], ['5', 'Friday'], ['6', 'Saturday'], ['0', 'Sunday']]);

  const cases = [
    // frequency, time, weekday, day of month, saved, summary
    ['weekly', '04:30', '3', null, { enabled: true, schedule: 'weekly', at: '04:30', day: 3 }, 'Weekly · Wednesday · 04:30'],
    ['weekly', '23:59', '0', null, { enabled: true, schedule: 'weekly', at: '23:59', day: 0 }, 'Weekly · Sunday · 23:59'],
    ['monthly', '03:00', null, '15', { enabled: true, schedule: 'monthly', at: '03:00', day: 15 }, 'Monthly · 15 · 03:00'],
    ['monthly', '00:00', null, '31', { enabled: true, schedule: 'monthly', at: '00:00', day: 31 }, 'Monthly · 31 · 00:00'],
    ['daily', '7:05', null, null, { enabled: true, schedule: 'daily', at: '07:05', day: 0 }, 'Daily · 07:05'],
    ['daily', '03:00', null, null, { enabled: true, schedule: 'daily', at: '03:00', day: 0 }, 'Daily · 03:00'],
  ];
  for (const [frequency, time, weekday, monthDay, saved, summary] of cases) {
    if (await page.isHidden('#autoForm')) await page.click('#autoSchedule');
    await page.selectOption('#autoFrequency', frequency);
    assert.equal(await page.isVisible('#autoWeekField'), frequency === 'weekly');
    assert.equal(await page.isVisible('#autoMonthField'), frequency === 'monthly');
    assert.equal(await page.isEnabled('#autoMonth'), frequency === 'monthly');
    await page.fill('#autoTime', time);
    if (weekday) await page.selectOption('#autoWeek', weekday);
    if (monthDay) await page.fill('#autoMonth', monthDay);
    await page.click('#autoSave');
    await waitText(page, 'autoStatus', summary);
    assert.deepEqual(seen.puts.at(-1), saved);
    assert.deepEqual(savedSettings(), saved);
    assert.equal(await page.isHidden('#autoForm'), true, 'hidden after a save');
    assert.equal(await clearShown(), true);
  }

  // Opening again fills the form from the settings.
  await page.click('#autoSchedule');
  assert.equal(await page.inputValue('#autoFrequency'), 'daily');
  await page.selectOption('#autoFrequency', 'monthly');
  // The browser refuses a day outside 1–31 and a missing or malformed time.
  const before = seen.puts.length;
  for (const [day, time] of [['32', '03:00'], ['0', '03:00'], ['1.5', '03:00'], ['10', ''], ['10', '24:00'], ['10', '3 pm']]) {
    await page.fill('#autoMonth', day);
    await page.fill('#autoTime', time);
    await page.click('#autoSave');
    assert.equal(await page.locator('#autoForm').evaluate(f => f.checkValidity()), false, `${day} ${time}`);
  }
  assert.equal(seen.puts.length, before, 'nothing sent');
  await page.click('#autoSchedule');
  assert.equal(await page.isHidden('#autoForm'), true);

  // The block redraws in the other language.
  await page.selectOption('#language', 'no');
  assert.equal(await text(page, 'autoToggle'), 'Autooppdater tunnel · På');
  assert.equal(await text(page, 'autoInterval'), 'Oppdateringsintervall:');
  assert.equal(await text(page, 'autoStatus'), 'Daglig · 03:00');
  assert.equal(await text(page, 'autoClear'), 'Fjern tidsplan');
  assert.equal(await text(page, 'autoSchedule'), 'Planlegg');
  await page.click('#autoSchedule');
  assert.deepEqual(await page.locator('#autoFrequency option').evaluateAll(o => o.map(x => x.text)),
    ['Daglig', 'Ukentlig', 'Månedlig']);
  assert.equal(await text(page, 'autoSave'), 'Lagre');
  await page.click('#autoSchedule');
  await page.selectOption('#language', 'en');

  // Clear (in the form): enabled, no schedule.
  await page.click('#autoSchedule');
  await page.click('#autoClear');
  await waitText(page, 'autoStatus', 'As soon as possible');
  assert.deepEqual(seen.puts.at(-1), { enabled: true, schedule: '', at: '', day: 0 });
  assert.deepEqual(savedSettings(), { enabled: true, schedule: '', at: '', day: 0 });
  assert.equal(await clearShown(), false);

  // A save the service refuses (its file cannot be written) shows only the
  // failure line; what is shown and what is stored stay.
  fs.mkdirSync(settingsFile() + '.new');
  try {
    await page.click('#autoToggle');
    await waitText(page, 'autoStatus', 'Could not load or save automatic updates.');
  } finally {
    fs.rmdirSync(settingsFile() + '.new');
  }
  assert.equal(await text(page, 'autoToggle'), 'Auto update tunnel · On');
  assert.equal(await page.isVisible('#autoInterval'), false);
  assert.deepEqual(savedSettings(), { enabled: true, schedule: '', at: '', day: 0 });

  // Off: the current settings with enabled inverted; the schedule controls go.
  await page.click('#autoToggle');
  await waitText(page, 'autoToggle', 'Auto update tunnel · Off');
  assert.deepEqual(seen.puts.at(-1), OFF);
  assert.deepEqual(savedSettings(), OFF);
  assert.equal(await text(page, 'autoStatus'), '');
  assert.equal(await page.isVisible('#autoSchedule'), false);
  assertClean(page);
  await page.context().close();
});

test('automatic updates: a stored weekly schedule fills the summary at load', async () => {
  const page = await openPage(browser, { locale: 'no' });
  await putSettings(page, { enabled: true, schedule: 'weekly', at: '04:30', day: 1 });
  await visit(page);
  await waitText(page, 'autoStatus', 'Ukentlig · Mandag · 04:30');
  assert.equal(await text(page, 'autoSchedule'), 'Planlegg');
  await page.click('#autoSchedule');
  assert.equal(await page.inputValue('#autoFrequency'), 'weekly');
  assert.equal(await page.inputValue('#autoWeek'), '1');
  assert.equal(await page.inputValue('#autoTime'), '04:30');
  assert.equal(await text(page, 'autoSave'), 'Lagre');
  await putSettings(page, OFF);
  assertClean(page);
  await page.context().close();
});
