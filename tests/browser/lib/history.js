// A week of the tunnel's history as /api/history answers it, seen at a fixed
// time in Oslo (UTC+1 in winter): unknown hours before the first event and
// after a crash, a degraded afternoon, a day of short outages, a token
// removed overnight, and an outage still going on now.

export const NOW = Date.parse('2027-01-03T13:30:00Z'); // Sunday 14:30 in Oslo
export const ZONE = 'Europe/Oslo';

const at = (day, time, state, cause = '') => ({ at: `${day}T${time}Z`, state, cause });
const flaps = Array.from({ length: 11 }, (_, i) => {
  const h = String(7 + i).padStart(2, '0');
  return [at('2026-12-29', `${h}:10:00`, 'down', 'quic-blocked'), at('2026-12-29', `${h}:15:00`, 'healthy')];
}).flat();

export const HISTORY = {
  events: [
    at('2026-12-28', '06:00:00', 'connecting'),
    at('2026-12-28', '06:00:30', 'healthy'),
    at('2026-12-29', '02:10:00', 'down', 'dns-failed'),
    at('2026-12-29', '02:55:00', 'healthy'),
    ...flaps,
    at('2026-12-30', '12:00:00', 'degraded', 'edge-unreachable'),
    at('2026-12-30', '15:00:00', 'healthy'),
    at('2026-12-31', '20:00:00', 'unknown'),
    at('2027-01-01', '01:00:00', 'connecting'),
    at('2027-01-01', '01:00:30', 'healthy'),
    at('2027-01-01', '09:00:00', 'down', 'edge-unreachable'),
    at('2027-01-01', '09:00:40', 'down', 'dns-failed'),
    at('2027-01-01', '11:30:00', 'healthy'),
    at('2027-01-02', '18:00:00', 'down'),
    at('2027-01-02', '18:00:20', 'healthy'),
    at('2027-01-02', '22:00:00', 'inactive'),
    at('2027-01-03', '07:00:00', 'connecting'),
    at('2027-01-03', '07:00:30', 'down', 'token-invalid'),
  ],
  uptime: { '1d': 0.71234, '7d': 0.9, '30d': null },
  known: { '1d': 1, '7d': 0.95, '30d': null },
};

// The route answers with HISTORY; each request is counted in `seen`.
export async function mockHistory(page, seen = []) {
  await page.route('**/api/history', route => {
    seen.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(HISTORY) + '\n' });
  });
  return seen;
}

// A context in Oslo at NOW, with the page's timers under the test's control.
export async function historyPage(browser, openPage, { locale = 'en-US', width = 1280 } = {}) {
  const context = await browser.newContext({ locale, timezoneId: ZONE, viewport: { width, height: 900 }, ignoreHTTPSErrors: true });
  const page = await openPage(browser, { context });
  await page.clock.install({ time: NOW });
  return page;
}
