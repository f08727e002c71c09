// The maps and the cluster views on a cluster master: the dashboard's map shaded by the seeded
// regions (asked for only after the first figures), the world and China views; the cluster
// dashboard with the seeded node rows and figures; the merged intercept log.
import assert from 'node:assert/strict';
import { env, login, run } from './browser.mjs';

const figure = (n) => Number(n).toLocaleString('en-US');
// "美国=120,日本=30" as pairs.
const regions = (name) =>
  env(name)
    .split(',')
    .map((p) => p.split('='));

async function shaded(page, scope, expected, exact = true) {
  const map = page.locator(`[data-testid=geo-map][data-scope=${scope}]`);
  await map.waitFor();
  for (const [region, visits] of expected) {
    await map.locator(`path[data-region="${region}"][data-visits="${visits}"]`).waitFor();
  }
  if (!exact) return;
  // Only the seeded regions are shaded.
  const all = await map.locator('path[data-visits]').evaluateAll((ps) => ps.map((p) => p.getAttribute('data-region')).sort());
  assert.deepEqual(all, expected.map(([r]) => r).sort(), `${scope} regions shaded`);
}

await run('views', async (page, step) => {
  const order = [];
  page.on('request', (r) => order.push('ask ' + new URL(r.url()).pathname));
  page.on('requestfinished', (r) => order.push('got ' + new URL(r.url()).pathname));

  await login(page, step);

  step('the dashboard map shades the countries the seeded blocks came from');
  await shaded(page, 'world', regions('WORLD_REGIONS'));
  await page.getByTestId('top-ips').getByText(env('MAP_IP'), { exact: true }).waitFor();

  step('the map code came after the first figures');
  const chunk = order.findIndex((e) => /^ask \/static\/assets\/attack_map-.*\.js$/.test(e));
  const figures = order.indexOf('got /api/overview/count');
  assert.ok(chunk > 0 && figures >= 0 && figures < chunk, order.join('\n'));

  step('the China view shades the provinces');
  await page.locator('.map-card select[name=scope]').selectOption('true');
  await shaded(page, 'china', regions('CHINA_REGIONS'));

  step('the cluster dashboard shows the nodes and the figures of the collected tables');
  await page.click('[data-nav="cluster/overview"]');
  await page.getByTestId('cluster-requests').getByText(figure(env('CLUSTER_REQUESTS')), { exact: true }).waitFor();
  await page.getByTestId('cluster-blocked').getByText(figure(env('CLUSTER_BLOCKED')), { exact: true }).waitFor();
  await page.getByTestId('cluster-ips').getByText(figure(env('CLUSTER_IPS')), { exact: true }).waitFor();
  const nodes = page.getByTestId('cluster-nodes');
  const edge = nodes.locator('tr', { hasText: env('NODE_REMARK') });
  await edge.waitFor();
  assert.match(await edge.innerText(), new RegExp(env('NODE_IP')));
  assert.match(await edge.innerText(), /离线/); // its heartbeat was never seen
  assert.match(await nodes.locator('tr', { hasText: '主控' }).innerText(), /在线/);
  assert.equal(await nodes.locator('tbody tr').count(), 2);
  await page.getByTestId('cluster-trend').locator('canvas').waitFor();

  step("the cluster map shades the nodes' regions");
  // The master's own statistics may be collected meanwhile: other regions may join these.
  await shaded(page, 'world', regions('CLUSTER_WORLD'), false);
  await page.getByTestId('top-ips').getByText(env('CLUSTER_IP'), { exact: true }).waitFor();
  await page.locator('.map-card select[name=scope]').selectOption('true');
  await shaded(page, 'china', regions('CLUSTER_CHINA'), false);
  const intercept = page.getByTestId('cluster-intercepts').locator('tr', { hasText: env('CLUSTER_IP') });
  assert.match(await intercept.innerText(), new RegExp(env('NODE_REMARK')));

  step('the merged intercept log lists the row with its node');
  await page.click('[data-nav="cluster/logs"]');
  const row = page.getByTestId('log-intercept').locator('tr', { hasText: env('CLUSTER_IP') });
  await row.waitFor();
  assert.match(await row.innerText(), new RegExp(env('CLUSTER_URI').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));

  assert.deepEqual(page.pageErrors, []);
});
