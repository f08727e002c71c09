// What each row and chart of the English panel says as the administrator works through it: a
// note stays on the row it belongs to; a deletion's question names what goes; a release shows
// every row of that address released, and a release of an address no longer blocked says so;
// switching a site's protection off asks first; the panel settings save with one button and
// the navigation shows a new title at once; charts keep their labels apart and their colours
// their own, and leave a gap where there was no sample; a phone-wide screen keeps the tab rows
// and the row actions in view.
import assert from 'node:assert/strict';
import { addSite, env, login, run, settle } from './browser.mjs';

const blocked = env('BLOCKED_IP');
const gone = env('GONE_IP');

// Every question the page asks, answered as told; the questions asked are kept.
function answering(page) {
  const asked = [];
  let accept = true;
  page.on('dialog', (d) => {
    asked.push(d.message());
    (accept ? d.accept() : d.dismiss()).catch(() => {});
  });
  return {
    asked,
    set: (yes) => {
      accept = yes;
      asked.length = 0;
    },
  };
}

// The time labels of each chart on the page that overlap a neighbour, or read as their
// neighbour does; and the series of a chart that share a colour.
async function chartFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = '12px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", sans-serif';
    for (const el of document.querySelectorAll('.chart[data-x-labels]')) {
      const name = el.getAttribute('data-testid');
      const labels = el.dataset.xLabels.split('|');
      const at = el.dataset.xAt.split(' ').map(Number);
      for (let i = 1; i < labels.length; i++) {
        const room = at[i] - at[i - 1];
        const need = (ctx.measureText(labels[i - 1]).width + ctx.measureText(labels[i]).width) / 2;
        if (room < need) out.push(`${name}: "${labels[i - 1]}" and "${labels[i]}" overlap (${room} px for ${Math.round(need)})`);
        if (labels[i] === labels[i - 1]) out.push(`${name}: two labels read "${labels[i]}"`);
      }
      const colours = el.dataset.colours.split(' ');
      if (new Set(colours).size !== colours.length) out.push(`${name}: series share a colour (${colours.join(' ')})`);
    }
    return out;
  });
}

await run('rows', async (page, step) => {
  await login(page, step);
  await page.getByTestId('language').selectOption('EN');
  await page.getByTestId('page-title').getByText('Dashboard', { exact: true }).waitFor();
  const dialogs = answering(page);

  step('after one site is switched and deleted, the one listed next keeps no note of it');
  const kept = await addSite(page, env('SITE_DOMAIN'), '10.0.0.3:8080');
  const siteId = await kept.getAttribute('data-site');
  // The newest site is listed first: the deleted row is the one above the kept one.
  const doomed = await addSite(page, 'doomed.example.com', '10.0.0.2:8080');
  assert.equal(await page.getByTestId('sites').locator('tbody tr').first().getAttribute('data-site'), await doomed.getAttribute('data-site'));
  await doomed.locator('td').nth(5).getByRole('button').click();
  await doomed.getByText('Done', { exact: true }).waitFor();
  dialogs.set(true);
  await doomed.getByRole('button', { name: 'Delete' }).click();
  await doomed.waitFor({ state: 'detached' });
  assert.equal(dialogs.asked.length, 1);
  assert.match(dialogs.asked[0], /^Delete the site “doomed\.example\.com”\? This cannot be undone\.\nIts nginx configuration, certificate, access and error logs/);
  await settle(page);
  assert.deepEqual(await kept.locator('[role=status], [role=alert]').allInnerTexts(), []);

  step('after one IP group is deleted, the next keeps no note of it; the question names the group');
  await page.click('[data-nav=lists]');
  await page.getByRole('tab', { name: 'IP groups' }).first().click();
  for (const [name, ip] of [
    ['alpha', '192.0.2.1'],
    ['beta', '192.0.2.2'],
  ]) {
    const add = page.getByTestId('add-group');
    await add.locator('input[name=name]').fill(name);
    await add.locator('textarea[name=ips]').fill(ip);
    await add.locator('button[type=submit]').click();
    await page.locator(`tr[data-group=${name}]`).waitFor();
  }
  dialogs.set(true);
  await page.locator('tr[data-group=alpha]').getByRole('button', { name: 'Delete' }).click();
  await page.locator('tr[data-group=alpha]').waitFor({ state: 'detached' });
  assert.deepEqual(dialogs.asked, ['Delete the IP group “alpha”? This cannot be undone.']);
  await settle(page);
  assert.deepEqual(await page.locator('tr[data-group=beta]').locator('[role=status]').allInnerTexts(), []);

  step("a list entry's deletion names the entry and the list");
  await page.getByRole('tab', { name: 'IP', exact: true }).click();
  const add = page.getByTestId('add-ip');
  await add.locator('input[name=start]').fill('198.51.100.9');
  await add.locator('button[type=submit]').click();
  const entry = page.getByTestId('list-ip').locator('tr', { hasText: '198.51.100.9' });
  dialogs.set(false);
  await entry.getByRole('button', { name: 'Delete' }).click();
  assert.deepEqual(dialogs.asked, ['Delete “198.51.100.9” from the IP Deny list? This cannot be undone.']);

  step('a release shows every row of that address released');
  await page.click('[data-nav=logs]');
  await page.getByRole('tab', { name: 'Blocked addresses' }).click();
  const log = page.getByTestId('log-block');
  const rows = log.locator('tr', { hasText: blocked });
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);
  assert.equal(await rows.getByRole('button', { name: 'Release' }).count(), 3);
  dialogs.set(true);
  await rows.nth(1).getByRole('button', { name: 'Release' }).click();
  await rows.nth(1).getByText(`Released ${blocked}`).waitFor();
  await settle(page);
  assert.equal(await rows.getByRole('button', { name: 'Release' }).count(), 0);
  for (let i = 0; i < 3; i++) assert.equal((await rows.nth(i).locator('td').nth(6).innerText()).trim(), 'Released');
  await page.reload();
  await page.getByRole('tab', { name: 'Blocked addresses' }).click();
  await rows.first().waitFor();
  assert.equal(await rows.getByRole('button', { name: 'Release' }).count(), 0);

  step('a release of an address the engine no longer blocks says so plainly');
  const stale = log.locator('tr', { hasText: gone });
  await stale.getByRole('button', { name: 'Release' }).click();
  await stale.getByText(`${gone} is not blocked now: there is nothing to release`).waitFor();
  await settle(page);
  assert.equal((await stale.locator('td').nth(6).innerText()).trim(), 'Released');
  assert.equal(await page.locator('[role=alert]').count(), 0);

  step("switching a site's protection off asks first, and nothing changes when the answer is no");
  await page.click('[data-nav=protection]');
  await page.getByTestId('settings-scope').selectOption({ label: env('SITE_DOMAIN') });
  const mode = page.getByTestId('run-mode');
  await mode.waitFor();
  const before = await mode.inputValue();
  let sent = 0;
  page.on('request', (r) => r.url().endsWith('/api/wafrules/set_site_run_mode') && sent++);
  dialogs.set(false);
  await mode.selectOption('0');
  assert.deepEqual(dialogs.asked, [`Switch the protection of “${env('SITE_DOMAIN')}” off? The engine then lets every request to it through unchecked.`]);
  await settle(page);
  assert.equal(await mode.inputValue(), before);
  assert.equal(sent, 0);

  step('the panel settings save with one button, and the navigation shows the new title at once');
  await page.click('[data-nav=settings]');
  const general = page.getByTestId('settings-general');
  await general.waitFor();
  assert.equal(await general.locator('xpath=ancestor::section[1]').locator('button[type=submit]').count(), 1);
  await general.locator('input[name=title]').fill('Acme WAF');
  await general.locator('button[type=submit]').click();
  await page.getByTestId('settings-general-done').waitFor();
  await page.locator('#panel-nav .brand').getByText('Acme WAF', { exact: true }).waitFor();

  for (const width of [1280, 1920]) {
    step(`at ${width} px the charts keep their time labels apart and each series its own colour`);
    await page.setViewportSize({ width, height: 900 });
    await page.click('[data-nav=reports]');
    await page.getByRole('tab', { name: 'Site statistics' }).click();
    await page.getByTestId('stats-site').selectOption({ label: env('SITE_DOMAIN') });
    await page.locator('[data-testid=site-chart][data-x-labels]').waitFor();
    await settle(page);
    assert.deepEqual(await chartFaults(page), []);
    await page.click('[data-nav=dashboard]');
    await page.locator('[data-testid=errors][data-x-labels]').waitFor();
    await settle(page);
    assert.deepEqual(await chartFaults(page), []);
  }

  step("a fresh console's host history: labels apart, and no sample drawn before its first minute");
  await page.click('[data-nav=monitor]');
  const cpu = page.locator('[data-testid=host-chart-system][data-x-labels]');
  await cpu.waitFor();
  await settle(page);
  assert.deepEqual(await chartFaults(page), []);
  // The request counts reach back before the console ran; its own samples do not.
  const gaps = (await cpu.getAttribute('data-gaps')).split(' ').map(Number);
  assert.ok(gaps.every((n) => n > 0), `CPU and memory drawn where there was no sample: ${gaps}`);

  step('on a phone-wide screen the tab rows wrap and the row actions stay in view');
  await page.setViewportSize({ width: 390, height: 800 });
  await page.goto(env('PANEL_URL') + '/sites?site=' + encodeURIComponent(siteId));
  await page.getByTestId('site-page').waitFor();
  const logsTab = page.getByRole('tab', { name: 'Logs' });
  const tabBox = await logsTab.boundingBox();
  assert.ok(tabBox && tabBox.x + tabBox.width <= 390, `the Logs tab ends at ${tabBox && tabBox.x + tabBox.width} px`);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'the page scrolls sideways');
  await page.goto(env('PANEL_URL') + '/logs');
  await page.getByRole('tab', { name: 'Blocked addresses' }).click();
  const detail = page.getByTestId('log-block').locator('tr', { hasText: blocked }).first().getByRole('button', { name: 'Detail' });
  await detail.waitFor();
  const box = await detail.boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `Detail stands at ${box && box.x}-${box && box.x + box.width} px`);
  assert.deepEqual(page.pageErrors, []);
});
