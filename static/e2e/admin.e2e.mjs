// An administrator's own pages: a role's name changed, a switch turned off, the block page edited
// and previewed without its scripts running in the panel, a restart waited out; then a user whose
// role grants two menu rows sees only their pages.
import assert from 'node:assert/strict';
import { env, login, run } from './browser.mjs';

const base = env('PANEL_URL');

const navPages = (page) => page.locator('nav a[data-nav]').evaluateAll((as) => as.map((a) => a.getAttribute('data-nav')));

await run('admin', async (page, step) => {
  await login(page, step);
  step('the administrator sees every page, his own among them');
  await page.locator('nav a[data-nav=settings]').waitFor();
  for (const p of ['users', 'settings', 'system', 'account']) assert.ok((await navPages(page)).includes(p), p);

  step('the role of the limited user is listed and renamed');
  await page.click('[data-nav=users]');
  await page.locator(`[data-user="${env('LIMITED_USER')}"]`).waitFor();
  const role = page.locator(`[data-role="${env('ROLE_NAME')}"]`);
  await role.locator('input').fill(env('ROLE_RENAMED'));
  await role.locator('button[type=submit]').click();
  await page.locator(`[data-role="${env('ROLE_RENAMED')}"]`).waitFor();

  step('the CC-attack alerts are switched off');
  await page.click('[data-nav=settings]');
  const warning = page.getByTestId('switch-warning');
  await warning.locator('[data-state=on]').waitFor();
  await warning.locator('button').click();
  await warning.locator('[data-state=off]').waitFor();

  step('the block page preview shows the edited HTML with its scripts kept out');
  const title = await page.title();
  const editor = page.getByTestId('intercept-page');
  await editor.locator('textarea[name=description]').fill(env('INTERCEPT_HTML'));
  // Looked at where the administrator would see it; inside the sandboxed frame only its content is
  // waited for, as the browser may leave a frame in another process unpainted on a busy machine.
  await page.getByTestId('intercept-preview').scrollIntoViewIfNeeded();
  const preview = page.frameLocator('[data-testid=intercept-preview]');
  const previewText = preview.getByText(env('INTERCEPT_TEXT'));
  await previewText.waitFor({ state: 'attached' });
  assert.equal((await previewText.textContent()).trim(), env('INTERCEPT_TEXT'));
  assert.equal(await page.getByTestId('intercept-preview').getAttribute('sandbox'), '');
  await page.waitForTimeout(300);
  assert.equal(await page.title(), title);
  assert.equal(await page.evaluate(() => window.__previewRan), undefined);

  step('the block page is saved');
  await editor.locator('button[type=submit]').click();
  await page.getByTestId('intercept-page-saved').waitFor();

  step('a restart keeps the button busy until the console answers again');
  await page.click('[data-nav=system]');
  await page.getByTestId('version').waitFor();
  page.once('dialog', (d) => d.accept());
  await page.getByTestId('restart').click();
  await page.locator('[data-testid=restart][aria-busy=true]').waitFor();
  await page.locator('[data-testid=restart][aria-busy=false]').waitFor({ timeout: 120_000 });
  assert.equal((await page.getByTestId('restart-note').innerText()).trim(), env('BACK_TEXT'));
  await page.click('[data-nav=account]');
  await page.getByTestId('profile-name').waitFor();

  step('the administrator logs out');
  await page.getByTestId('logout').click();
  await page.getByTestId('login-form').waitFor();

  await login(page, step, env('LIMITED_USER'), env('LIMITED_PASSWORD'));
  step('the limited user sees only the pages of the granted menu rows');
  await page.locator('nav a[data-nav]').first().waitFor();
  const seen = await navPages(page);
  for (const p of env('LIMITED_PAGES').split(',')) assert.ok(seen.includes(p), `${p} missing from ${seen}`);
  for (const p of env('HIDDEN_PAGES').split(',')) assert.ok(!seen.includes(p), `${p} shown in ${seen}`);

  step('the address of a page outside the menu shows an allowed page');
  await page.goto(base + '/settings');
  await page.getByTestId('page-title').waitFor();
  await page.locator('nav a.active[data-nav]').waitFor();
  const shown = await page.locator('nav a.active').getAttribute('data-nav');
  assert.notEqual(shown, 'settings');
  assert.equal(new URL(page.url()).pathname, '/' + shown);
  assert.equal(await page.getByTestId('settings-general').count(), 0);

  step('the limited user reads his own account');
  await page.click('[data-nav=account]');
  await page.getByTestId('profile-name').getByText(env('LIMITED_USER'), { exact: true }).waitFor();
});
