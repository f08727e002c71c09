// What the panel tells an administrator as he works: a save says it saved; a blocked request
// reads as a request (when, who, where, what matched and why, the request itself) with copy and
// release; the rule editor shows what the server's parser understood as he types; a fresh
// console's host history spans only its own minutes. The login holds for the browser (a second
// tab needs none) and a logout ends it in every tab; a phone-wide screen gets a menu, not a
// sidebar, and no page wider than the screen.
import assert from 'node:assert/strict';
import { env, login, run } from './browser.mjs';

const base = env('PANEL_URL');

await run('everyday', async (page, step) => {
  await login(page, step);

  step('a save says so beside the form');
  await page.click('[data-nav=settings]');
  const general = page.getByTestId('settings-general');
  await general.locator('input[name=session_timeout]').fill('90');
  await general.locator('button[type=submit]').click();
  await page.getByTestId('settings-general-done').getByText('已保存').waitFor();

  step("a blocked request's detail reads as a request");
  await page.click('[data-nav=logs]');
  await page.getByTestId('log-intercept').locator('tr', { hasText: env('INTERCEPT_IP') }).getByRole('button', { name: '详情' }).click();
  const detail = page.getByTestId('log-detail');
  await detail.waitFor();
  assert.equal((await detail.getByTestId('detail-action').innerText()).trim(), '拦截');
  assert.equal((await detail.getByTestId('detail-kind').innerText()).trim(), 'SQL 注入');
  assert.match(await detail.getByTestId('detail-client').innerText(), new RegExp(`${env('INTERCEPT_IP').replace(/\./g, '\\.')}.*中国 · 广东 · 深圳`));
  assert.match(await detail.getByTestId('detail-request-line').innerText(), /^GET \/search\?q=1' or '1'='1$/);
  assert.equal((await detail.getByTestId('detail-value').innerText()).trim(), "q=1' or '1'='1");
  assert.match(await detail.getByTestId('detail-request').innerText(), /^GET \/search\?q=1' or '1'='1 HTTP\/1\.1/);
  for (const raw of ['filter_rule', 'is_inland', 'ip_latitude', 'action'])
    assert.ok(!(await detail.innerText()).includes(raw), `the detail shows the key ${raw}`);
  await detail.getByRole('button', { name: '复制 IP' }).waitFor();
  await detail.getByRole('button', { name: '加入 IP 白名单' }).waitFor();
  await page.locator('.dialog-head button').click();

  step("a blocked address's detail releases it");
  await page.getByRole('tab', { name: '封锁记录' }).click();
  await page.getByTestId('log-block').locator('tr', { hasText: env('BLOCKED_IP') }).getByRole('button', { name: '详情' }).click();
  await page.getByTestId('log-detail').getByTestId('detail-action').getByText('封锁至', { exact: false }).waitFor();
  page.once('dialog', (d) => {
    assert.equal(d.message(), `解封 ${env('BLOCKED_IP')}？`);
    d.accept();
  });
  await page.getByTestId('detail-release').click();
  await page.getByTestId('detail-notice').getByText(`已解封 ${env('BLOCKED_IP')}`).waitFor();
  await page.getByTestId('log-detail').getByTestId('detail-action').getByText('已解封', { exact: true }).waitFor();
  await page.locator('.dialog-head button').click();

  step('clearing a whole range says what goes');
  page.once('dialog', (d) => {
    assert.match(d.message(), /^删除今天的 1 条封锁记录？/);
    d.dismiss();
  });
  await page.getByTestId('clear-log').click();

  step('the rule editor reads a condition back as it is typed, and marks what it does not understand');
  await page.click('[data-nav=protection]');
  await page.getByRole('tab', { name: '自定义规则' }).click();
  await page.getByTestId('new-rule').click();
  const form = page.getByTestId('rule-form');
  await form.locator('input[name=name]').fill('browser rule');
  await form.locator('textarea[name=expr]').pressSequentially("uri ^= '/admin' and colour = 'red'", { delay: 10 });
  const parsed = form.getByTestId('parsed');
  await parsed.locator('[data-understood=yes]').getByText('URI（不带参数） 开头是 /admin').waitFor();
  await parsed.locator('[data-understood=no]').getByText("colour = 'red'").waitFor();
  await form.locator('button[type=submit]').click();
  await form.getByTestId('condition-error').waitFor();
  assert.equal(await form.getByTestId('rule-form-error').count(), 0);
  await form.locator('textarea[name=expr]').fill("uri ^= '/admin' and method = 'POST'");
  await parsed.locator('[data-understood=yes]').nth(1).waitFor();
  assert.equal(await parsed.locator('[data-understood=no]').count(), 0);
  await form.locator('button[type=submit]').click();
  const row = page.getByTestId('custom-rules').locator('tr[data-rule="browser rule"]');
  await row.getByText('URI（不带参数） 开头是 /admin 且 请求方式 等于 POST').waitFor();
  await row.getByTestId('rule-switch').uncheck();
  await page.waitForLoadState('networkidle');
  assert.equal(await row.getByTestId('rule-switch').isChecked(), false);

  step("a fresh console's host history spans its own last hour, not the years before");
  await page.click('[data-nav=monitor]');
  const chart = page.getByTestId('host-chart-qps');
  await chart.locator('canvas').waitFor();
  const from = Number(await chart.getAttribute('data-from'));
  assert.ok(from > Date.now() / 1000 - 2 * 3600, `the axis begins at ${new Date(from * 1000).toISOString()}`);

  step('a second tab of the same browser needs no new login');
  const second = await page.context().newPage();
  await second.goto(base + '/sites');
  await second.getByTestId('page-title').getByText('网站', { exact: true }).waitFor();
  assert.equal(await second.getByTestId('login-form').count(), 0);

  step('on a phone-wide screen the navigation is a menu and the page is no wider than the screen');
  await second.setViewportSize({ width: 390, height: 800 });
  await second.click('[data-testid=nav-toggle]');
  await second.locator('[data-nav=logs]').click();
  await second.getByTestId('log-intercept').waitFor();
  await second.waitForLoadState('networkidle');
  assert.equal(await second.locator('.shell.nav-open').count(), 0);
  assert.ok(await second.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'the page scrolls sideways');

  step('a logout in one tab ends the login in the other');
  const token = await page.evaluate(() => localStorage.getItem('pl.token'));
  assert.ok(token);
  await page.getByTestId('logout').click();
  await page.getByTestId('login-form').waitFor();
  await second.getByTestId('login-form').waitFor();
  const after = await page.request.post(base + '/api/config/get_config', {
    headers: { Authorization: 'pl ' + token, 'Content-Type': 'application/json' },
    data: {},
  });
  assert.equal(after.status(), 401);
  assert.deepEqual(page.pageErrors, []);
});
