// The Alerts card against the real service: the owner adds an e-mail and an
// ntfy target with the keyboard, saves, sees the secrets as "saved" (never
// their values) and sends a test, whose results (the targets point at a
// closed port of the sandbox's loopback) show under each target. Both
// languages, at 1280 and 400 px, without sideways scrolling; and nothing
// below the card moves when configured settings arrive.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { assertClean, BASE, launch, noSidewaysScroll, openPage, recordRequests, text, visit, waitText } from './lib/browser.js';
import { startApp } from './lib/service.js';

let app, browser;
before(async () => { app = await startApp(); browser = await launch(); });
after(async () => { await browser?.close(); await app?.stop(); });

const PASSWORD = 's3cr3t-pw';
const TOKEN = 'tk_s3cr3t';
const stored = () => JSON.parse(fs.readFileSync(path.join(app.dir, 'etc', 'alerts.json'), 'utf8'));
const put = (page, body) => page.request.put(BASE + '/api/alerts', { data: body });

// Fills the field `name` of target `n` (1-based).
const field = (page, n, name) => page.locator(`#alertsTargets .target:nth-child(${n}) [name="${name}"]`);

test('targets added with the keyboard, saved, secrets shown as saved, and a test sent', async () => {
  const page = await openPage(browser);
  await put(page, { enabled: false, targets: [] });
  const requests = recordRequests(page);
  await visit(page);
  await waitText(page, 'alertsToggle', 'Targets: 0');
  // The switch and the events work from the keyboard.
  await page.focus('#alertsEnabled');
  await page.keyboard.press('Space');
  assert.equal(await page.isChecked('#alertsEnabled'), true);
  await page.focus('#alertsToggle');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#alertsToggle', 'aria-expanded'), 'true');
  await page.selectOption('#alertsKind', 'email');
  await page.focus('#alertsAdd');
  await page.keyboard.press('Enter');
  // The new target's first field has the focus.
  assert.equal(await page.evaluate(() => document.activeElement.name), 'host');
  await page.keyboard.type('127.0.0.1');
  // The port follows the security while it is the usual one.
  await field(page, 1, 'security').selectOption('tls');
  assert.equal(await field(page, 1, 'port').inputValue(), '465');
  await field(page, 1, 'security').selectOption('starttls');
  assert.equal(await field(page, 1, 'port').inputValue(), '587');
  await field(page, 1, 'port').fill('1');
  await field(page, 1, 'username').fill('nas@example.com');
  await field(page, 1, 'password').fill(PASSWORD);
  await field(page, 1, 'from').fill('nas@example.com');
  await field(page, 1, 'to').fill('owner@example.com, other@example.org');
  await page.selectOption('#alertsKind', 'ntfy');
  await page.click('#alertsAdd');
  await field(page, 2, 'url').fill('https://127.0.0.1:1/s3cr3t-topic');
  await field(page, 2, 'token').fill(TOKEN);
  await page.check('#alertsEvents input[value="update"]');
  await page.click('#alertsSave');
  await waitText(page, 'alertsMessage', 'Alerts saved.');
  const file = stored();
  assert.equal(file.enabled, true);
  assert.deepEqual(file.events, ['down', 'recovered', 'update']);
  assert.deepEqual(file.targets[0], {
    type: 'email', host: '127.0.0.1', port: 1, security: 'starttls', username: 'nas@example.com',
    password: PASSWORD, from: 'nas@example.com', to: ['owner@example.com', 'other@example.org'],
  });
  assert.deepEqual(file.targets[1], { type: 'ntfy', url: 'https://127.0.0.1:1/s3cr3t-topic', token: TOKEN });

  // Read back: the secrets' fields are empty and say they are saved.
  await page.reload();
  await waitText(page, 'alertsToggle', 'Targets: 2');
  await page.click('#alertsToggle');
  assert.equal(await field(page, 1, 'password').inputValue(), '');
  assert.equal(await field(page, 1, 'password').getAttribute('placeholder'), 'saved');
  assert.equal(await field(page, 1, 'password').getAttribute('type'), 'password');
  assert.equal(await field(page, 2, 'token').getAttribute('placeholder'), 'saved');
  assert.equal(await field(page, 2, 'url').inputValue(), '');
  assert.equal(await field(page, 2, 'url').getAttribute('placeholder'), 'https://127.0.0.1:1/… (saved)');
  assert.equal(await field(page, 1, 'to').inputValue(), 'owner@example.com, other@example.org');
  const html = await page.content();
  assert.ok(!html.includes('s3cr3t'), 'no secret in the page');

  // Saving again without touching them keeps them.
  await field(page, 1, 'from').fill('alerts@example.com');
  await page.click('#alertsSave');
  await waitText(page, 'alertsMessage', 'Alerts saved.');
  assert.equal(stored().targets[0].password, PASSWORD);
  assert.equal(stored().targets[1].url, 'https://127.0.0.1:1/s3cr3t-topic');
  const sent = requests.filter(r => r.method === 'PUT').at(-1);
  assert.ok(!sent.body.includes('password') && !sent.body.includes('"url"'), sent.body);

  // A refusal from the service is shown as it words it.
  await field(page, 1, 'to').fill('');
  await page.click('#alertsSave');
  await waitText(page, 'alertsMessage', 'Invalid alert settings: target 1: to must list from 1 to 10 e-mail addresses');
  assert.equal(await page.getAttribute('#alertsMessage', 'class'), 'msg error');
  await field(page, 1, 'to').fill('owner@example.com');

  // The test: nothing listens on port 1, and each target says so.
  await page.click('#alertsTest');
  await waitText(page, 'alertsMessage', '2 of 2 targets did not get the test.');
  await page.waitForFunction(() => [...document.querySelectorAll('#alertsTargets .last')].every(p => p.classList.contains('error')));
  const last = await page.locator('#alertsTargets .last').allTextContents();
  assert.match(last[0], /^Last attempt failed .*: dial tcp 127\.0\.0\.1:1: Connection refused$/);
  assert.match(last[1], /^Last attempt failed .*Connection refused$/);
  assert.equal(await field(page, 1, 'to').inputValue(), 'owner@example.com', 'what was typed stays');

  // Removing a target moves the focus to the next one.
  await page.locator('#alertsTargets .target:nth-child(1) button').click();
  assert.equal(await page.evaluate(() => document.activeElement.name), 'url');
  await waitText(page, 'alertsToggle', 'Targets: 1');
  assertClean(page);
  await page.context().close();
});

const CONFIGURED = {
  enabled: true, after: 5, language: 'no', events: ['down', 'recovered', 'rollback'],
  targets: [
    { type: 'email', host: 'smtp.example.com', port: 465, security: 'tls', username: 'nas@example.com',
      password: PASSWORD, from: 'nas@example.com', to: ['owner@example.com'] },
    { type: 'telegram', botToken: '123456:s3cr3tB0t', chatId: '-100200' },
    { type: 'webhook', url: 'https://hooks.example/s3cr3t', format: 'discord' },
    { type: 'heartbeat', url: 'https://push.example/api/push/s3cr3t', every: 5 },
  ],
};

test('both languages at 1280 and 400 px, no sideways scrolling, nothing moves', async t => {
  const setup = await openPage(browser);
  assert.equal((await put(setup, CONFIGURED)).status(), 200);
  await setup.context().close();
  for (const width of [1280, 400]) {
    for (const [lang, locale] of [['en', 'en-US'], ['no', 'no-NO']]) {
      await t.test(`${lang}, ${width} px`, async () => {
        const page = await openPage(browser, { locale, width });
        await visit(page);
        const boxes = () => page.evaluate(() => [...document.querySelectorAll('.card, footer')]
          .map(el => Math.round(el.getBoundingClientRect().top)));
        await waitText(page, 'alertsToggle', lang === 'en' ? 'Targets: 4' : 'Mottakere: 4');
        assert.equal(await text(page, 'alertsTitle'), lang === 'en' ? 'Alerts' : 'Varsler');
        assert.equal(await page.isChecked('#alertsEnabled'), true);
        assert.equal(await page.inputValue('#alertsAfter'), '5');
        assert.equal(await page.inputValue('#alertsLanguage'), 'no');
        assert.deepEqual(await page.locator('#alertsEvents input:checked').evaluateAll(b => b.map(x => x.value)),
          ['down', 'recovered', 'rollback']);
        await page.click('#alertsToggle');
        const legends = await page.locator('#alertsTargets legend').allTextContents();
        assert.deepEqual(legends, lang === 'en' ? ['E-mail 1', 'Telegram 2', 'Webhook 3', 'Heartbeat 4']
          : ['E-post 1', 'Telegram 2', 'Webhook 3', 'Livstegn 4']);
        assert.equal(await page.locator('#alertsTargets .last').first().textContent(),
          lang === 'en' ? 'Nothing sent yet.' : 'Ingenting sendt ennå.');
        await noSidewaysScroll(page);
        if (width === 1280) {
          // Every control has its label in this language.
          const unnamed = await page.evaluate(() => [...document.querySelectorAll('#alertsCard input, #alertsCard select')]
            .filter(el => !(el.labels.length && el.labels[0].textContent.trim())).map(el => el.name || el.id));
          assert.deepEqual(unnamed, []);
        }
        if (lang === 'en' && width === 1280) {
          // The language switch redraws the card and keeps what was typed.
          await field(page, 1, 'host').fill('mail.example.org');
          await page.selectOption('#language', 'no');
          assert.equal(await text(page, 'alertsTitle'), 'Varsler');
          assert.equal(await field(page, 1, 'host').inputValue(), 'mail.example.org');
          assert.equal(await page.locator('#alertsTargets .target:nth-child(1) [data-al="password"]').textContent(), 'Passord');
        }
        assertClean(page);
        await page.context().close();
      });
    }
  }

  // The settings arrive after the page is drawn: the targets wait behind their button.
  const page = await openPage(browser);
  let release;
  const held = new Promise(resolve => { release = resolve; });
  await page.route('**/api/alerts', async route => { await held; await route.continue(); });
  await visit(page);
  assert.equal(await text(page, 'alertsToggle'), 'Targets: –');
  const tops = () => page.evaluate(() => [...document.querySelectorAll('.card, footer')].map(el => Math.round(el.getBoundingClientRect().top)));
  const before = await tops();
  release();
  await waitText(page, 'alertsToggle', 'Targets: 4');
  assert.deepEqual(await tops(), before);
  assertClean(page);
  await page.context().close();
});
