// What the panel says when the console refuses, in each language: on the English panel the
// common refusals read in English from the panel's dictionary (a list's bad line named), any
// other in its own words beside "Refused:"; on the Chinese panel the console's own words. Then
// the English panel's own names where it once showed internal ones: a site by its name, the Host
// header by what it means, one note for one save; and every address field says what it takes.
import assert from 'node:assert/strict';
import { addSite, env, login, run, settle } from './browser.mjs';

const site = env('SITE_ID');
const siteName = env('SITE_NAME');

// The refusal shown for one thing done, by page; text is the whole refusal in English, then in
// Chinese (the console's own words).
const refusals = [
  {
    what: 'a deny-list entry written as a network',
    open: async (page) => {
      await page.click('[data-nav=lists]');
    },
    act: async (page) => {
      const add = page.getByTestId('add-ip');
      await add.locator('input[name=start]').fill('192.0.2.0/24');
      await add.locator('button[type=submit]').click();
      return page.getByTestId('add-ip-error');
    },
    en: 'The address is not in a form this field takes',
    cn: 'IP格式不正确',
  },
  {
    what: 'an IP group with a range on its second line',
    open: async (page) => {
      await page.click('[data-nav=lists]');
      await page.getByRole('tab', { name: /^(IP groups|IP 组)$/ }).first().click();
    },
    act: async (page) => {
      const add = page.getByTestId('add-group');
      await add.locator('input[name=name]').fill('office');
      await add.locator('textarea[name=ips]').fill('192.0.2.7\n192.0.2.1-192.0.2.9\n198.51.100.0/24');
      await add.locator('button[type=submit]').click();
      return page.getByTestId('add-group-error');
    },
    en: 'Line 2: The address is not in a form this field takes',
    cn: '第2行：IP格式不正确',
  },
  {
    what: 'a panel allow-list address that is no address',
    open: async (page) => {
      await page.click('[data-nav=settings]');
    },
    act: async (page) => {
      const form = page.getByTestId('settings-accept-ip');
      await form.locator('textarea').fill('127.0.0.1\n10.0.0.300');
      await form.locator('button[type=submit]').click();
      return page.getByTestId('settings-accept-ip-error');
    },
    en: '“10.0.0.300” is not a single IPv4 or IPv6 address',
    cn: 'IP格式不合法：10.0.0.300',
  },
  {
    what: 'an origin that is no host',
    open: async (page) => {
      await page.goto(env('PANEL_URL') + '/sites?site=' + encodeURIComponent(site));
      await page.getByRole('tab', { name: /^(Origins|源站)$/ }).click();
    },
    act: async (page) => {
      const add = page.getByTestId('add-origin');
      await add.locator('input[name=address]').fill('not a host');
      await add.locator('button[type=submit]').click();
      return page.getByTestId('add-origin-error');
    },
    en: '“not a host” is not a host name or address (for example 192.168.10.11)',
    cn: '域名地址【not a host】不正确,正确填写示例：\n192.168.10.11',
  },
  {
    what: 'basic authentication without a user name (a refusal the dictionary has no words for)',
    open: async (page) => {
      await page.click('[data-nav=settings]');
    },
    act: async (page) => {
      const form = page.getByTestId('settings-basic-auth');
      if (!(await form.locator('input[type=password]').count())) await form.locator('input[type=checkbox]').check();
      await form.locator('input:not([type=checkbox]):not([type=password])').fill('   ');
      await form.locator('input[type=password]').fill('secret');
      await form.locator('button[type=submit]').click();
      return page.getByTestId('settings-basic-auth-error');
    },
    en: 'Refused: 用户名不能为空',
    cn: '用户名不能为空',
  },
];

await run('refusals', async (page, step) => {
  await login(page, step);
  await page.getByTestId('language').selectOption('EN');
  await page.getByTestId('page-title').getByText('Dashboard', { exact: true }).waitFor();
  step('a site to refuse an origin of');
  assert.equal(await (await addSite(page, siteName, '10.0.0.2:8080')).getAttribute('data-site'), site);

  for (const language of ['EN', 'CN']) {
    if (language === 'CN') {
      await page.click('[data-nav=dashboard]');
      await page.getByTestId('language').selectOption('CN');
      await page.getByTestId('page-title').getByText('概览', { exact: true }).waitFor();
    }
    for (const r of refusals) {
      step(`${language}: ${r.what}`);
      await r.open(page);
      await settle(page);
      const shown = await r.act(page);
      await shown.waitFor();
      const text = (await shown.innerText()).trim();
      console.log(`  shown: ${text}`);
      const want = language === 'EN' ? r.en : r.cn;
      if (want instanceof RegExp) assert.match(text, want, `${r.what}: "${text}"`);
      else assert.equal(text, want, r.what);
      // On the English panel a refusal in the console's own words is marked as Chinese text.
      if (language === 'EN' && /[\u3400-\u9fff]/.test(text)) assert.equal(await shown.locator('[lang=zh]').count(), 1, text);
    }
  }
  await page.click('[data-nav=dashboard]');
  await page.getByTestId('language').selectOption('EN');
  await page.getByTestId('page-title').getByText('Dashboard', { exact: true }).waitFor();

  step('the rule editor names the part of a condition the console would refuse');
  await page.click('[data-nav=protection]');
  await page.getByRole('tab', { name: 'Custom rules' }).click();
  await page.getByTestId('new-rule').click();
  const form = page.getByTestId('rule-form');
  await form.locator('input[name=name]').fill('inner networks');
  const parsed = form.getByTestId('parsed');
  for (const [expr, part, said] of [
    ["ip not in '10.0.0.0/8'", 'value', '“10.0.0.0/8” is not a single address (for a network write ip_range):'],
    ["uri == '/admin'", 'operator', '“==” is not an operator of the rules:'],
    ["colour = 'red'", 'type', 'There is no condition “colour”:'],
  ]) {
    await form.locator('textarea[name=expr]').fill(expr);
    const bad = parsed.locator(`[data-understood=no][data-part=${part}]`);
    await bad.waitFor();
    assert.equal((await bad.innerText()).trim(), `${said} ${expr}`);
  }
  await form.locator('textarea[name=expr]').fill("ip not in '10.0.0.0/8'");
  await parsed.locator('[data-part=value]').waitFor();
  await form.locator('button[type=submit]').click();
  await form.getByTestId('condition-error').getByText('“10.0.0.0/8” is not a single address', { exact: false }).waitFor();
  await form.locator('textarea[name=expr]').fill("ip_range in {'10.0.0.0/8'}");
  await parsed.locator('[data-understood=yes]').waitFor();
  assert.equal(await parsed.locator('[data-understood=no]').count(), 0);
  await form.locator('button[type=submit]').click();
  await page.getByTestId('custom-rules').locator('tr[data-rule="inner networks"]').waitFor();

  step('every address field says the forms it takes');
  await page.click('[data-nav=lists]');
  const forms = page.getByTestId('add-ip').getByTestId('address-forms');
  assert.match(await forms.innerText(), /range \(192\.0\.2\.1 to 192\.0\.2\.9\).*192\.0\.2\.0\/24 is not taken/);
  await page.getByTestId('add-ip').locator('select[name=ip_type]').selectOption('1');
  assert.match(await forms.innerText(), /IPv6 address .* or network \(2001:db8::\/32/);
  await page.getByRole('tab', { name: 'IP groups' }).first().click();
  assert.match(await page.getByTestId('add-group').locator('.hint').innerText(), /Ranges \(192\.0\.2\.1-192\.0\.2\.9\) are not taken/);
  await page.click('[data-nav=settings]');
  assert.match(await page.getByTestId('settings-accept-ip').locator('.hint').innerText(), /no networks or ranges/);

  step('the block page figures name the site, not its id');
  const figures = page.getByTestId('intercept-figures');
  await figures.getByText(`${siteName}: `, { exact: false }).waitFor();
  assert.ok(!(await figures.innerText()).includes(site), await figures.innerText());

  step("a site's Host header reads as what it means, and one save gives one note");
  await page.goto(env('PANEL_URL') + '/sites?site=' + encodeURIComponent(site));
  await page.getByRole('tab', { name: 'Origins' }).click();
  const upstream = page.getByTestId('upstream');
  assert.equal(await upstream.locator('select[name=host_kind]').inputValue(), 'visitor');
  assert.equal(await upstream.locator('select[name=host_kind] option:checked').innerText(), 'The host name the visitor asked for');
  assert.ok(!(await page.locator('main').innerText()).includes('$host'), 'an internal placeholder is shown');
  await upstream.locator('button[type=submit]').click();
  await page.getByTestId('upstream-done').getByText('Saved', { exact: true }).waitFor();
  assert.deepEqual(await upstream.locator('[role=status], .notice, .muted').allInnerTexts(), ['Saved']);
  assert.deepEqual(page.pageErrors, []);
});
