// Debian's chromium under playwright-core for the browser tests and the benchmark: never a
// browser of Playwright's own, and none of chromium's calls to outside services.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const env = (name) => {
  const v = process.env[name];
  if (v === undefined) throw new Error(`${name} is not set`);
  return v;
};

export async function launch() {
  return chromium.launch({
    executablePath: process.env.PALISOR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    timeout: 60_000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

// Runs the steps; on a failure leaves a screenshot and the page's text in the artifacts folder
// and ends the process with status 1.
export async function run(name, steps) {
  const browser = await launch();
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  context.setDefaultTimeout(20_000);
  const page = await context.newPage();
  const log = [];
  const pageErrors = [];
  page.on('console', (m) => log.push(`[console.${m.type()}] ${m.text()}`));
  page.on('pageerror', (e) => {
    log.push(`[pageerror] ${e.message}`);
    pageErrors.push(e.message);
  });
  page.pageErrors = pageErrors;
  // The requests still open, for saying what a wait for a quiet network was waiting on.
  const open = new Map();
  page.on('request', (r) => open.set(r, Date.now()));
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => open.delete(r));
  page.openRequests = () => [...open].map(([r, t]) => `${r.method()} ${r.url()} (${Date.now() - t} ms)`);
  let step = '';
  try {
    await steps(page, (s) => {
      step = s;
      console.log('step: ' + s);
    });
    console.log(`${name}: passed`);
  } catch (e) {
    const dir = process.env.PANEL_ARTIFACTS || '.';
    mkdirSync(dir, { recursive: true });
    const shot = join(dir, `${name}-failure.png`);
    await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
    console.error(`${name}: failed at "${step}" on ${page.url()}\n${e.stack || e}`);
    console.error(`screenshot: ${shot}`);
    if (log.length) console.error(log.join('\n'));
    process.exitCode = 1;
  } finally {
    await browser.close();
  }
}

// Waits for the page's requests to end. On a busy machine one answer may take longer than the
// wait: the requests still open are named in the output and the step goes on with what the page
// shows, since the checks that follow wait for what they need themselves.
export async function settle(page, timeout = 20_000) {
  try {
    await page.waitForLoadState('networkidle', { timeout });
  } catch (e) {
    if (!/Timeout/.test(String(e))) throw e;
    console.log(`still open after ${timeout} ms: ${page.openRequests().join(', ') || 'none'}`);
  }
}

// The administrator's login through the panel entrance (another user's when given): the first
// step of most scripts.
export async function login(page, step, user = env('PANEL_USER'), password = env('PANEL_PASSWORD')) {
  step('log in through the entrance as ' + user);
  await page.goto(env('PANEL_URL') + env('PANEL_ENTRANCE'));
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.getByTestId('page-title').waitFor();
}

// A new site made through the site list's form; gives its row in the list.
export async function addSite(page, domain, origin) {
  await page.click('[data-nav=sites]');
  await page.getByTestId('add-site').click();
  const form = page.getByTestId('new-site');
  await form.locator('textarea[name=domains]').fill(domain);
  await form.locator('textarea[name=origins]').fill(origin);
  await form.locator('button[type=submit]').click();
  const row = page.getByTestId('sites').locator('tr', { hasText: domain });
  await row.waitFor();
  return row;
}
