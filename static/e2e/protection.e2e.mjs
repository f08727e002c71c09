// The protection pages in use: a site's smart CC and upload settings, an exclusion rule, custom
// rules imported from a file, and a verification rule refused for a reversed address range,
// then saved once mended; regions chosen from the catalogue. The C++ side checks what reached the
// engine's files.
import assert from 'node:assert/strict';
import { addSite, env, login, run } from './browser.mjs';

const domain = env('SITE_DOMAIN');

// One custom rule as an export file holds it.
const exported = [
  {
    id: 1,
    name: env('IMPORT_RULE'),
    servers: [],
    create_time: 1700000000,
    priority: 0,
    status: 1,
    is_global: 1,
    src: 0,
    execute_phase: 'access',
    action: { type: 'deny', response: { type: 'no_response', response_id: 0, status: 403, headers: null, body: '' }, cc: null, block_time: 0 },
    root: {
      type: 'block',
      logic: 'or',
      children: [{ type: 'block', logic: 'and', children: [{ type: 'option', logic: '', option: { type: 'uri', left_factor: '', operator: 'eq', right_factor: '/imported' }, children: null }] }],
    },
  },
];

const noAlerts = async (page, where) => assert.deepEqual(await page.locator('[role=alert]').allInnerTexts(), [], where);

await run('protection', async (page, step) => {
  await login(page, step);

  step('a site to protect');
  await addSite(page, domain, env('SITE_ORIGIN'));

  step("the site's smart CC is switched on and its upload protection set to observe");
  await page.click('[data-nav=protection]');
  await page.getByTestId('settings-scope').selectOption({ label: domain });
  const smart = page.getByTestId('smart-cc');
  await smart.waitFor();
  assert.equal(await smart.isChecked(), false);
  await smart.check();
  await page.waitForLoadState('networkidle');
  assert.equal(await smart.isChecked(), true);
  const upload = page.getByTestId('upload-form');
  await upload.locator('select[name=mode]').selectOption('1');
  await upload.locator('input[name=status]').fill('403');
  await upload.locator('button[type=submit]').click();
  await page.waitForLoadState('networkidle');
  await noAlerts(page, 'site settings');

  step('an exclusion rule gives the site the slider');
  await page.getByRole('tab', { name: '专属规则' }).click();
  const excl = page.getByTestId('excl-form');
  await excl.locator('select[name=site_name]').selectOption(domain);
  await excl.locator('select[name=rule_name]').selectOption('huadong');
  await excl.locator('input[name=ps]').fill('browser exclusion');
  await excl.locator('button[type=submit]').click();
  await page.getByTestId('exclusive').locator('tr', { hasText: 'browser exclusion' }).getByText(domain).waitFor();

  step('custom rules are imported from a file, with the server summary shown');
  await page.getByRole('tab', { name: '自定义规则' }).click();
  await page.getByTestId('import-rules').click();
  const imp = page.getByTestId('rule-import');
  await imp.locator('input[type=file]').setInputFiles({ name: 'rules.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(exported)) });
  await imp.locator('button[type=submit]').click();
  await page.getByTestId('import-summary').getByText('导入成功').waitFor();
  await page.getByTestId('custom-rules').getByText(env('IMPORT_RULE') + '__FROM_IMPORT').waitFor();

  step('a reversed address range is refused next to the verification form, and what was typed stays');
  await page.getByRole('tab', { name: '人机验证' }).click();
  await page.getByTestId('new-verify').click();
  const form = page.getByTestId('verify-form');
  const cond = form.getByTestId('condition').first();
  await cond.locator('select[name=t]').selectOption('ip');
  await cond.locator('select[name=match]').selectOption('ip_section');
  await cond.locator('input[name=value]').fill('10.0.0.9');
  await cond.locator('input[name=sub_v]').fill('10.0.0.1');
  await form.locator('input[name=ps]').fill('browser verification');
  await form.locator('button[type=submit]').click();
  await page.getByTestId('verify-form-error').getByText('IP范围错误', { exact: false }).waitFor();
  assert.equal(await cond.locator('input[name=value]').inputValue(), '10.0.0.9');
  assert.equal(await form.locator('input[name=ps]').inputValue(), 'browser verification');

  step('mended, the rule is saved and listed');
  await cond.locator('input[name=sub_v]').fill('10.0.0.20');
  await form.locator('button[type=submit]').click();
  await page.getByTestId('verification').locator('tr', { hasText: 'browser verification' }).getByText('10.0.0.9', { exact: false }).waitFor();
  await noAlerts(page, 'verification');

  step('regions are chosen from the catalogue: a country blocked for the site, a province allowed only for all');
  await page.getByRole('tab', { name: '地区限制' }).click();
  const region = page.getByTestId('add-region');
  await region.locator('button[type=submit]').click();
  await page.getByTestId('add-region-error').getByText('请至少选择一个地区').waitFor();
  await region.locator('select[name=site]').selectOption({ label: domain });
  await region.locator('select[name=kind]').selectOption('city');
  await region.getByLabel('美国', { exact: true }).check();
  await region.getByLabel('海外', { exact: true }).check();
  await region.locator('button[type=submit]').click();
  await page.getByTestId('add-region-done').waitFor();
  await page.getByTestId('regions').getByText('美国', { exact: false }).waitFor();
  await region.locator('select[name=site]').selectOption('allsite');
  await region.locator('select[name=types]').selectOption('accept');
  await region.locator('select[name=kind]').selectOption('province');
  await region.getByLabel('广东', { exact: true }).check();
  await region.locator('button[type=submit]').click();
  await page.getByTestId('regions').getByText('广东').waitFor();
  await noAlerts(page, 'regions');
  assert.deepEqual(page.pageErrors, []);
});
