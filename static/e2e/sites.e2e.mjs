// A site's own page and port forwarding: a site made in the list is opened, gets a second
// origin, its certificate switched on and custom nginx text (first a text nginx refuses, shown
// as nginx words it, then a good one); a TCP forwarding rule is added and its note edited. The
// C++ side checks what landed in the rows and the rendered files.
import assert from 'node:assert/strict';
import { addSite, env, login, run } from './browser.mjs';

const domain = env('SITE_DOMAIN');

await run('sites', async (page, step) => {
  await login(page, step);

  step('a new site is made in the list and opened');
  await (await addSite(page, domain, env('SITE_ORIGIN'))).getByTestId('open-site').click();
  const sitePage = page.getByTestId('site-page');
  await sitePage.waitFor();
  assert.match(page.url(), /\?site=/);
  await page.getByTestId('site-figures').waitFor();

  step('an origin server is added and listed');
  await page.getByRole('tab', { name: '源站' }).click();
  const add = page.getByTestId('add-origin');
  await add.locator('input[name=address]').fill(env('NEW_ORIGIN'));
  await add.locator('input[name=ps]').fill('second origin');
  await add.locator('button[type=submit]').click();
  await page.getByTestId('origins').locator(`tr[data-origin="${env('NEW_ORIGIN')}"]`).waitFor();

  step('the certificate is switched on with a pasted pair');
  await page.getByRole('tab', { name: 'HTTPS' }).click();
  const cert = page.getByTestId('open-cert');
  await cert.locator('textarea[name=full_chain]').fill(env('CERT_PEM'));
  await cert.locator('textarea[name=private_key]').fill(env('KEY_PEM'));
  await cert.locator('button[type=submit]').click();
  await page.getByTestId('cert-names').getByText(domain).waitFor();

  step('custom nginx text that nginx refuses is shown as nginx words it, and stays typed');
  await page.getByRole('tab', { name: '配置' }).click();
  const custom = page.getByTestId('user-include');
  await custom.locator('textarea[name=user_include_text]').fill(env('BAD_INCLUDE'));
  await custom.locator('button[type=submit]').click();
  const refusal = page.getByTestId('user-include-error');
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /unknown directive/);
  assert.equal(await custom.locator('textarea[name=user_include_text]').inputValue(), env('BAD_INCLUDE'));

  step('good custom nginx text is saved');
  await custom.locator('textarea[name=user_include_text]').fill(env('GOOD_INCLUDE'));
  await custom.locator('button[type=submit]').click();
  await page.getByTestId('user-include-done').waitFor();
  assert.equal(await page.getByTestId('user-include-error').count(), 0);

  step('the logs tab opens without a refusal');
  await page.getByRole('tab', { name: '日志' }).click();
  await page.getByTestId('site-log').waitFor();
  await page.waitForLoadState('networkidle');
  assert.deepEqual(await sitePage.locator('[role=alert]').allInnerTexts(), []);

  step('back in the list, a TCP forwarding rule is added and listed');
  await page.getByTestId('back-to-sites').click();
  await page.getByRole('tab', { name: '端口转发' }).click();
  await page.getByTestId('add-forward-open').click();
  const fwd = page.getByTestId('add-forward');
  await fwd.locator('input[name=listen_port]').fill(env('FORWARD_PORT'));
  await fwd.locator('input[name=node_address]').fill('127.0.0.1');
  await fwd.locator('input[name=node_port]').fill(env('FORWARD_TARGET_PORT'));
  await fwd.locator('button[type=submit]').click();
  const rule = page.getByTestId('forwards').locator('tr', { hasText: '0.0.0.0:' + env('FORWARD_PORT') });
  await rule.waitFor();

  step("the rule's note is edited and listed");
  await rule.getByRole('button', { name: '编辑' }).click();
  const edit = page.getByTestId('edit-forward');
  await edit.locator('input[name=ps]').fill('database');
  await edit.locator('button[type=submit]').click();
  await rule.getByText('database', { exact: true }).waitFor();
  assert.deepEqual(page.pageErrors, []);
});
