// The rule editors an administrator reaches after login: a deny-list entry edited (after one
// refusal shown next to its form), lines imported and then deleted together, an IP group renamed
// with a new member, the malicious-IP view, a site's cache switched on with a rule, and a
// replacement rule added, edited and switched on. The C++ test checks what landed in the engine's
// files.
import assert from 'node:assert/strict';
import { env, login, run } from './browser.mjs';

const site = env('SITE_ID');

await run('lists', async (page, step) => {
  await login(page, step);

  step('a deny-list entry opens for editing');
  await page.click('[data-nav=lists]');
  const seeded = page.getByTestId('list-ip').locator('tr', { hasText: env('SEEDED_IP') });
  await seeded.getByTestId('edit-entry').click();
  const edit = page.getByTestId('edit-ip');
  assert.equal(await edit.locator('input[name=start]').inputValue(), env('SEEDED_IP'));

  step('a range that ends before it starts is refused next to the form, and what was typed stays');
  await edit.locator('input[name=end]').fill('192.0.2.5');
  await edit.locator('button[type=submit]').click();
  const refusal = page.getByTestId('edit-ip-error');
  await refusal.waitFor();
  assert.notEqual((await refusal.innerText()).trim(), '');
  assert.equal(await edit.locator('input[name=end]').inputValue(), '192.0.2.5');

  step('the corrected range is saved and listed');
  await edit.locator('input[name=start]').fill('192.0.2.20');
  await edit.locator('input[name=end]').fill('192.0.2.30');
  await edit.locator('input[name=notes]').fill('edited by browser');
  await edit.locator('button[type=submit]').click();
  await edit.waitFor({ state: 'detached' });
  const edited = page.getByTestId('list-ip').locator('tr', { hasText: '192.0.2.20-192.0.2.30' });
  await edited.getByText('edited by browser').waitFor();

  step('lines imported into the deny list are listed, and the server says so');
  await page.getByTestId('import').click();
  const imported = page.getByTestId('import-form');
  await imported.locator('textarea[name=lines]').fill('198.51.100.7\n\n198.51.100.8-198.51.100.9');
  await imported.locator('button[type=submit]').click();
  await page.getByTestId('import-summary').waitFor();
  await page.locator('.dialog-head button').click();
  const deny = page.getByTestId('list-ip');
  const one = deny.locator('tr', { hasText: '198.51.100.7' });
  const range = deny.locator('tr', { hasText: '198.51.100.8-198.51.100.9' });
  await one.waitFor();
  await range.waitFor();

  step('the two imported entries are ticked and deleted together');
  await one.locator('input[type=checkbox]').check();
  await range.locator('input[type=checkbox]').check();
  page.once('dialog', (d) => d.accept());
  await page.getByTestId('delete-picked').click();
  await one.waitFor({ state: 'detached' });
  await range.waitFor({ state: 'detached' });
  await edited.waitFor();

  step('an IP group is renamed and gets a new member');
  await page.getByRole('tab').filter({ hasText: 'IP 组' }).first().click();
  await page.locator('tr[data-group=office]').getByRole('button', { name: '编辑' }).click();
  const group = page.getByTestId('edit-group');
  await group.locator('textarea[name=ips]').waitFor();
  assert.equal((await group.locator('textarea[name=ips]').inputValue()).trim(), '192.0.2.0/28');
  await group.locator('input[name=name]').fill('office-hq');
  await group.locator('textarea[name=ips]').fill('192.0.2.0/28\n198.51.100.0/24');
  await group.locator('button[type=submit]').click();
  await page.locator('tr[data-group=office-hq]').getByText('198.51.100.0/24', { exact: false }).waitFor();
  assert.equal(await page.locator('tr[data-group=office]').count(), 0);

  step('the malicious-IP list is shown read-only');
  await page.getByRole('tab').filter({ hasText: '恶意 IP' }).click();
  await page.getByTestId('malicious').getByText(env('MALICIOUS_IP'), { exact: true }).waitFor();

  step("a site's cache acceleration is switched on and gets a cache rule");
  await page.click('[data-nav=content]');
  const row = page.locator(`[data-testid=content-cache] tr[data-site="${site}"]`);
  await row.getByTestId('speed-enable').click();
  await row.getByTestId('speed-rules-open').click();
  const add = page.getByTestId('add-speed-rule');
  await add.locator('select[name=obj]').selectOption('uri');
  await add.locator('select[name=type]').selectOption('prefix');
  await add.locator('input[name=value]').fill('/static/');
  await add.locator('button[type=submit]').click();
  await page.getByTestId('speed-rules').getByText('/static/', { exact: true }).waitFor();
  await page.locator('.dialog-head button').click();

  step('a replacement rule is added, edited and switched on for the site');
  await page.getByRole('tab').filter({ hasText: '内容替换' }).click();
  await page.locator(`[data-testid=content-replace] tr[data-site="${site}"]`).getByTestId('replace-expand').click();
  const replace = page.getByTestId('add-replace');
  await replace.locator('input[name=keyward]').fill('Old Corp');
  await replace.locator('input[name=re_value]').fill('New Corp');
  await replace.locator('button[type=submit]').click();
  const rule = page.getByTestId('replace-rules').locator('tr', { hasText: 'Old Corp' });
  await rule.getByText('New Corp', { exact: true }).waitFor();
  await rule.getByRole('button', { name: '编辑' }).click();
  const change = page.getByTestId('edit-replace');
  await change.locator('input[name=re_value]').fill('New Corp Ltd');
  await change.locator('button[type=submit]').click();
  await page.getByTestId('replace-rules').getByText('New Corp Ltd', { exact: true }).waitFor();
  await page.getByTestId('replace-on').click();
  await page.getByTestId('replace-on-done').waitFor();

  assert.deepEqual(page.pageErrors, []);
});
