// An administrator's first session: the entrance, a wrong password, the captcha, the
// dashboard's figures, a new site, an address on the deny list, every page, the panel language,
// the logout.
import assert from 'node:assert/strict';
import { env, run, settle } from './browser.mjs';

const base = env('PANEL_URL');
const entrance = env('PANEL_ENTRANCE');
const figure = (n) => Number(n).toLocaleString('en-US');

await run('panel', async (page, step) => {
  step('a browser that has not been through the entrance sees nothing');
  const hidden = await page.goto(base + '/dashboard');
  assert.equal(hidden.status(), 404);

  step('the entrance shows the login page');
  await page.goto(base + entrance);
  await page.getByTestId('login-form').waitFor();

  step('a wrong password is refused with the server text, and the captcha is asked for');
  await page.fill('input[name=username]', env('PANEL_USER'));
  await page.fill('input[name=password]', 'not-the-password');
  await page.click('button[type=submit]');
  const error = page.getByTestId('login-error');
  await error.waitFor();
  assert.notEqual((await error.innerText()).trim(), '');
  await page.locator('input[name=validate_code]').waitFor();

  step('the right password with the captcha opens the panel at the entrance');
  await page.fill('input[name=password]', env('PANEL_PASSWORD'));
  await page.fill('input[name=validate_code]', env('PANEL_CAPTCHA'));
  await page.click('button[type=submit]');
  await page.getByTestId('page-title').waitFor();
  assert.equal(new URL(page.url()).pathname, entrance);

  step('the dashboard shows the figures of the statistics tables');
  await page.getByTestId('fig-requests').getByText(figure(env('EXPECT_REQUESTS')), { exact: true }).waitFor();
  await page.getByTestId('fig-blocked').getByText(figure(env('EXPECT_BLOCKED')), { exact: true }).waitFor();
  await page.getByTestId('intercepts').getByText(env('EXPECT_BLOCKED_IP'), { exact: true }).waitFor();
  await page.getByTestId('top-ips').getByText(env('EXPECT_BLOCKED_IP'), { exact: true }).waitFor();

  step('a new site is found in the site list');
  await page.click('[data-nav=sites]');
  await page.getByTestId('add-site').click();
  const site = page.getByTestId('new-site');
  await site.locator('textarea[name=domains]').fill(env('SITE_DOMAIN'));
  await site.locator('textarea[name=origins]').fill(env('SITE_ORIGIN'));
  await site.locator('button[type=submit]').click();
  await page.getByTestId('sites').locator('tr', { hasText: env('SITE_DOMAIN') }).getByText(env('SITE_ORIGIN')).waitFor();

  step('an address added to the deny list is listed');
  await page.click('[data-nav=lists]');
  const form = page.getByTestId('add-ip');
  await form.locator('input[name=start]').fill(env('DENY_IP'));
  await form.locator('input[name=notes]').fill('browser test');
  await form.locator('button[type=submit]').click();
  const row = page.getByTestId('list-ip').locator('tr', { hasText: env('DENY_IP') });
  await row.waitFor();
  assert.match(await row.innerText(), /browser test/);

  step('a bad address is refused next to the form, and what was typed stays');
  await form.locator('input[name=start]').fill('300.1.2.3');
  await form.locator('button[type=submit]').click();
  await page.getByTestId('add-ip-error').waitFor();
  assert.equal(await form.locator('input[name=start]').inputValue(), '300.1.2.3');

  step('every page of the panel opens with what the server gives it: no refusal, no script error');
  const pages = await page.locator('nav a[data-nav]').evaluateAll((as) => as.map((a) => a.getAttribute('data-nav')));
  assert.ok(pages.length >= 5, pages.join(','));
  for (const name of pages) {
    await page.click(`[data-nav="${name}"]`);
    await settle(page);
    await page.waitForTimeout(300);
    const refusals = await page.locator('[role=alert]').allInnerTexts();
    assert.deepEqual(refusals, [], `page ${name}`);
  }
  assert.deepEqual(page.pageErrors, []);

  step("the new site's own protection settings open");
  await page.click('[data-nav=protection]');
  await page.getByTestId('settings-scope').selectOption({ label: env('SITE_DOMAIN') });
  await page.getByTestId('modes').waitFor();
  await page.waitForLoadState('networkidle');
  assert.deepEqual(await page.locator('[role=alert]').allInnerTexts(), []);

  step('the panel follows the language chosen, also after a reload');
  await page.click('[data-nav=lists]');
  await page.getByTestId('language').selectOption('EN');
  await page.getByTestId('page-title').getByText('Access lists', { exact: true }).waitFor();
  await page.reload();
  await page.getByTestId('page-title').getByText('Access lists', { exact: true }).waitFor();
  await page.locator('[data-nav=dashboard]').getByText('Dashboard', { exact: true }).waitFor();

  step('logout ends the token and brings back the login page');
  const token = await page.evaluate(() => localStorage.getItem('pl.token'));
  assert.ok(token);
  await page.getByTestId('logout').click();
  await page.getByTestId('login-form').waitFor();
  assert.equal(new URL(page.url()).pathname, entrance);
  const after = await page.request.post(base + '/api/config/get_config', {
    headers: { Authorization: 'pl ' + token, 'Content-Type': 'application/json' },
    data: {},
  });
  assert.equal(after.status(), 401);
});
