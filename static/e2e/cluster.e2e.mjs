// A cluster master's nodes: the list with the registered nodes, the install command of a new
// node, adding a node that has reported, editing and removing one, one node's dashboard.
import assert from 'node:assert/strict';
import { env, login, run } from './browser.mjs';

const figure = (n) => Number(n).toLocaleString('en-US');

await run('cluster', async (page, step) => {
  page.on('dialog', (d) => d.accept());
  const row = (sid) => page.locator(`[data-testid=nodes] tr[data-sid="${sid}"]`);
  const noAlerts = async (where) => assert.deepEqual(await page.locator('[role=alert]').allInnerTexts(), [], where);

  await login(page, step);

  step('the cluster section lists the nodes, the master itself among them');
  await page.click('[data-nav="cluster/nodes"]');
  await row(env('EDIT_SID')).getByText(env('EDIT_NAME'), { exact: true }).waitFor();
  await row(env('EDIT_SID')).getByText(env('EDIT_IP'), { exact: true }).waitFor();
  await row(env('MASTER_SID')).waitFor();
  await noAlerts('node list');

  step('a new node gets its install command for the master address chosen');
  await page.getByTestId('add-node').click();
  const install = page.getByTestId('install-form');
  await install.locator('input[name=server_ip]').fill(env('MASTER_IP'));
  await install.locator('button[type=submit]').click();
  const command = page.getByTestId('install-command');
  await command.waitFor();
  assert.match(await command.inputValue(), new RegExp(`https://${env('MASTER_IP').replaceAll('.', '\\.')}:\\d+ \\S+$`));
  await page.getByTestId('install-waiting').waitFor();
  await page.locator('[role=dialog] .dialog-head button').click();

  step('a node that has reported is added with a name and a group');
  await row(env('ADD_SID')).getByTestId('edit-node').click();
  const form = page.getByTestId('node-form');
  await form.locator('input[name=remark]').fill(env('ADD_NAME'));
  await form.locator('select[name=group_id]').selectOption({ label: env('GROUP_NAME') });
  await form.locator('button[type=submit]').click();
  await row(env('ADD_SID')).getByText(env('ADD_NAME'), { exact: true }).waitFor();
  await row(env('ADD_SID')).getByText(env('GROUP_NAME'), { exact: true }).waitFor();

  step('a bad address is refused in the edit form, and what was typed stays');
  await row(env('EDIT_SID')).getByTestId('edit-node').click();
  await form.locator('input[name=remark]').fill(env('EDIT_RENAME'));
  await form.locator('input[name=upload]').fill('100');
  await form.locator('input[name=server_ip]').fill('not-an-address');
  await form.locator('button[type=submit]').click();
  await page.getByTestId('node-form-error').waitFor();
  assert.equal(await form.locator('input[name=remark]').inputValue(), env('EDIT_RENAME'));

  step('the corrected edit is saved');
  await form.locator('input[name=server_ip]').fill(env('EDIT_IP'));
  await form.locator('button[type=submit]').click();
  await row(env('EDIT_SID')).getByText(env('EDIT_RENAME'), { exact: true }).waitFor();

  step('a removed node leaves the list');
  await row(env('REMOVE_SID')).getByRole('button', { name: '删除' }).click();
  await row(env('REMOVE_SID')).waitFor({ state: 'detached' });
  await noAlerts('after the changes');

  step("a node's dashboard shows today's totals and draws its charts");
  await row(env('EDIT_SID')).getByRole('link').click();
  const dash = page.getByTestId('node-dashboard');
  await dash.getByTestId('node-requests').getByText(figure(env('EXPECT_REQUESTS')), { exact: true }).waitFor();
  await dash.getByTestId('node-blocked').getByText(figure(env('EXPECT_BLOCKED')), { exact: true }).waitFor();
  for (const chart of ['chart-qps', 'chart-errcode', 'chart-system', 'chart-disk']) await dash.getByTestId(chart).locator('canvas').waitFor();
  await page.getByRole('tab', { name: '最近 24 小时' }).click();
  await page.waitForLoadState('networkidle');
  await dash.getByTestId('chart-qps').locator('canvas').waitFor();
  await noAlerts('node dashboard');
  assert.match(page.url(), /\?sid=/);

  step('back to the list, also after a reload');
  await page.reload();
  await page.getByTestId('node-dashboard').waitFor();
  await page.getByTestId('back-to-nodes').click();
  await row(env('EDIT_SID')).waitFor();
  assert.deepEqual(page.pageErrors, []);
});
