// The cluster's DNS and load-balance pages on a master: a DNS account (a wrong key refused next
// to its form first, the right one listed masked), the vendor's domain and its records, a new
// record on a line of the domain's grade, a load-balance group with the vendor and a node; then a
// site's certificate by DNS validation: the TXT records to set, and the verification.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { addSite, env, login, run } from './browser.mjs';

const secretId = env('DNS_ID');
const secret = env('DNS_SECRET');

await run('dns', async (page, step) => {
  await login(page, step);

  step('a key pair the vendor refuses is refused next to its form, and what was typed stays');
  await page.click('[data-nav="cluster/dns"]');
  const form = page.getByTestId('dns-account');
  await form.locator('select[name=types]').selectOption('tencent');
  await form.locator('input[name=secret_id]').fill(secretId);
  await form.locator('input[name=secret_key]').fill('not-the-secret');
  await form.locator('input[name=ps]').fill('browser test');
  await form.locator('button[type=submit]').click();
  const refusal = page.getByTestId('dns-account-error');
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /密钥验证不通过/);
  assert.equal(await form.locator('input[name=secret_id]').inputValue(), secretId);

  step('the right pair is stored, listed with its key id masked, and the secret leaves the page');
  await form.locator('input[name=secret_key]').fill(secret);
  await form.locator('button[type=submit]').click();
  const account = page.getByTestId('dns-accounts').locator('tr[data-vendor=tencent]');
  await account.waitFor();
  assert.match(await account.innerText(), new RegExp(secretId.slice(0, 10).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\*{10}'));
  assert.equal(await form.locator('input[name=secret_key]').inputValue(), '');
  assert.ok(!(await page.content()).includes(secret), 'the secret is on the page');

  step("the vendor's domain and its records are listed");
  await page.getByRole('tab').nth(1).click();
  const domain = page.getByTestId('dns-domains').locator(`tr[data-domain="${env('DNS_DOMAIN')}"]`);
  await domain.waitFor();
  await domain.getByTestId('open-records').click();
  const records = page.getByTestId('dns-records');
  await records.locator('tr[data-host=www]').getByText('198.51.100.7').waitFor();

  step("a record added there on one of the domain's lines reaches the vendor and is listed");
  const add = page.getByTestId('add-record');
  await add.locator('input[name=sub_domain]').fill('shop');
  await add.locator('input[name=value]').fill(env('RECORD_VALUE'));
  await add.locator('select[name=record_line] option', { hasText: '电信' }).waitFor({ state: 'attached' });
  await add.locator('select[name=record_line]').selectOption('电信');
  await add.locator('button[type=submit]').click();
  await records.locator('tr[data-host=shop]').getByText(env('RECORD_VALUE')).waitFor();

  step('the new record is deleted by its id');
  page.once('dialog', (d) => d.accept());
  await records.locator('tr[data-host=shop]').locator('button.danger').click();
  await records.locator('tr[data-host=shop]').waitFor({ state: 'detached' });

  step('a load-balance group with the vendor and a node is listed');
  await page.click('[data-nav="cluster/load-balance"]');
  await page.getByTestId('add-lb').click();
  const group = page.getByTestId('lb-form');
  await group.locator('input[name=load_name]').fill(env('GROUP_NAME'));
  await group.locator('select[name=dns_name]').selectOption('tencent');
  await group.locator(`input[type=checkbox][value="${env('NODE_SID')}"]`).check();
  await group.locator('button[type=submit]').click();
  const row = page.getByTestId('lb-groups').locator(`tr[data-group="${env('GROUP_NAME')}"]`);
  await row.waitFor();
  assert.match(await row.innerText(), new RegExp(env('NODE_IP').replace(/\./g, '\\.')));
  assert.match(await row.innerText(), /腾讯云DNS/);

  step('a site to certify');
  const site = env('CERT_SITE');
  await addSite(page, site, '10.0.0.2:8080');

  step('a certificate by DNS validation shows the TXT records to set');
  await page.click('[data-nav=certificates]');
  const acme = page.getByTestId('acme');
  await acme.locator('select[name=site_id]').selectOption({ label: site });
  await acme.locator('select[name=types]').selectOption('dns');
  await acme.getByRole('button', { name: '申请', exact: true }).click();
  const txt = page.getByTestId('acme-records');
  await txt.getByText('_acme-challenge.' + site, { exact: true }).waitFor();
  await txt.getByText('v-' + site, { exact: true }).waitFor();

  step('once the records resolve, verification issues the certificate and puts it on the site');
  writeFileSync(env('ACME_MODE_FILE'), 'resolved');
  await acme.getByRole('button', { name: '验证', exact: true }).click();
  await acme.getByText('证书申请并部署到网站成功').waitFor({ timeout: 60_000 });
  await page.getByTestId('certificates').getByText(site).first().waitFor();

  assert.deepEqual(page.pageErrors, []);
});
