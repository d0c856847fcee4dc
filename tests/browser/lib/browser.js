// Debian's chromium through playwright-core, with the flags our CI machines
// need, and pages that record every script error and policy violation.

import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';

import { BASE } from './service.js';

export { BASE };

export function launch() {
  // launch() gives every browser a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--ignore-certificate-errors'],
  });
}

// A fresh context (own storage and cookies) and one page in it. `problems`
// collects uncaught errors and console errors, such as a refused inline script
// or a blocked request. A failed request is reported by chromium as "Failed
// to load resource"; those are expected where a route answers 404 or the
// service is stopped, and the page shows them itself.
export async function openPage(browser, { locale = 'en-US', width = 1280, height = 900, context = null } = {}) {
  const ctx = context || await browser.newContext({ locale, viewport: { width, height }, ignoreHTTPSErrors: true });
  ctx.setDefaultTimeout(5000);
  const page = await ctx.newPage();
  const problems = [];
  page.on('pageerror', e => problems.push('page error: ' + e.message));
  page.on('console', m => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push('console: ' + m.text());
  });
  page.problems = problems;
  return page;
}

export function assertClean(page) {
  assert.deepEqual(page.problems, [], 'no script error or policy violation');
}

// Loads the page and waits until the first status poll has been drawn.
export async function visit(page, { waitStatus = true } = {}) {
  await page.goto(BASE + '/');
  if (waitStatus) await waitFor(page, () => document.getElementById('stateText').dataset.i18n !== 'checking');
}

export const text = (page, id) => page.locator('#' + id).textContent();

export function waitFor(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: 10000, polling: 50 });
}

// Waits until element `id` shows exactly `expected`.
export async function waitText(page, id, expected) {
  try {
    await waitFor(page, ([i, e]) => document.getElementById(i)?.textContent === e, [id, expected]);
  } catch (e) {
    assert.equal(await text(page, id), expected, `#${id}`);
  }
}

export function json(route, body, status = 200) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) + '\n' });
}

// Clicks the refresh button until element `id` shows `expected` (a text or a
// pattern): the service needs a moment after start before the connector has
// registered and its lines have been captured.
export async function refreshUntil(page, id, expected, timeout = 20000) {
  const deadline = Date.now() + timeout;
  const matches = s => (expected instanceof RegExp ? expected.test(s) : s === expected);
  for (;;) {
    const shown = await text(page, id);
    if (matches(shown)) return;
    if (Date.now() > deadline) assert.fail(`#${id} shows ${JSON.stringify(shown)}, expected ${expected}`);
    await page.click('#refresh');
    await page.waitForTimeout(400);
  }
}

// The page fits its width: nothing sticks out, nothing scrolls sideways.
export async function noSidewaysScroll(page) {
  const layout = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth,
    tooWide: [...document.querySelectorAll('body *')].filter(el => el.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
      .map(el => el.id || el.tagName),
  }));
  assert.equal(layout.scroll, layout.client, 'no sideways scrolling');
  assert.deepEqual(layout.tooWide, []);
}

export const css = (page, selector, property) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el)[p], property);

// Colours of the page's palette as getComputedStyle reports them.
export const COLOURS = {
  green: 'rgb(57, 217, 138)',
  red: 'rgb(255, 100, 124)',
  orange: 'rgb(255, 159, 67)',
  muted: 'rgb(158, 178, 201)',
};

// Every request the page makes, in order, as "METHOD path" plus its body.
export function recordRequests(page) {
  const seen = [];
  page.on('request', r => {
    const u = new URL(r.url());
    seen.push({ method: r.method(), path: u.pathname + u.search, body: r.postData(), origin: u.origin });
  });
  return seen;
}
