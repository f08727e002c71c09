// The panel in each of its languages: every page and every tab of it, first in Chinese (no
// dictionary key and no English label shows), then in English (no Chinese text shows outside
// what is stored data); and a fresh browser's login page in the panel's language.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { addSite, env, launch, login, run, settle } from './browser.mjs';

const base = env('PANEL_URL');

// The dictionary's keys, as texts.ts and texts_login.ts write them.
const keys = ['texts.ts', 'texts_login.ts', 'texts_refusals.ts'].flatMap((f) =>
  [...readFileSync(new URL('../src/' + f, import.meta.url), 'utf8').matchAll(/^ {2}'([a-z0-9_.-]+)': \[/gm)].map((m) => m[1]),
);
assert.ok(keys.length > 100, 'dictionary keys found');

// What a page shows as text: its text nodes, the placeholders of its fields and the tooltips,
// leaving out stored data ([data-raw]), texts marked with their own language ([lang]) and
// anything hidden.
const shownTexts = (page) =>
  page.evaluate(() => {
    const out = [];
    const skip = (el) => el.closest('[data-raw],[lang]:not(html)') || el.closest('svg');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      const text = n.textContent.trim();
      if (!text || !el || skip(el) || el.closest('script,style')) continue;
      if (!el.getClientRects().length && el.tagName !== 'OPTION') continue;
      out.push({ text, label: true });
    }
    for (const f of document.querySelectorAll('input[placeholder],textarea[placeholder]')) if (!skip(f) && f.placeholder.trim()) out.push({ text: f.placeholder.trim(), label: true });
    // Tooltips too: a region's or a button's.
    for (const el of document.querySelectorAll('[title]')) if (!skip(el) && el.getAttribute('title').trim()) out.push({ text: el.getAttribute('title').trim(), label: true });
    return out;
  });

// Latin words a Chinese label may carry: names of protocols, formats and products.
const kTerms = new Set(
  'IP IPv4 IPv6 URL URI CC QPS CPU CSV PEM DNS TLS SSL HTTP HTTPS GET POST HEAD PUT DELETE PATCH OPTIONS TRACE CONNECT TCP UDP SMTP SSRF XSS SQL PHP IDC WAF HTML Cookie User-Agent UA Logo Referer Webhook BasicAuth Basic Auth nginx Mbps ID NS TXT CNAME AAAA MX Let Encrypt DNSPod Google Baidu ms KiB MiB GiB JSON PV UV TTL ACME Palisor'.split(' '),
);
// Words of a label, leaving out what reads as data: paths, addresses, names with dots or digits.
const englishWords = (text) =>
  text
    .split(/\s+/)
    .filter((tok) => !/[/.:@_=0-9]/.test(tok))
    .flatMap((tok) => tok.split(/[,;()（）|·、，。：？！!?"“”'‘’]+/))
    .filter((w) => /^[A-Za-z][A-Za-z-]{2,}$/.test(w) && !kTerms.has(w));
const cjk = /[\u3400-\u9fff\uf900-\ufaff]/;

// Every page of the navigation and every tab of each page, with a check of what it shows.
async function walk(page, check) {
  const pages = await page.locator('nav a[data-nav]').evaluateAll((as) => as.map((a) => a.getAttribute('data-nav')));
  assert.ok(pages.length >= 10, pages.join(','));
  for (const name of pages) {
    await page.click(`[data-nav="${name}"]`);
    await settle(page);
    await page.waitForTimeout(400);
    await check(name);
    const tabs = await page.locator('main [role=tablist]').first().locator('[role=tab]').count();
    for (let i = 1; i < tabs; i++) {
      await page.locator('main [role=tablist]').first().locator('[role=tab]').nth(i).click();
      await settle(page);
      await page.waitForTimeout(300);
      await check(`${name} tab ${i + 1}`);
    }
  }
}

await run('language', async (page, step) => {
  await login(page, step);
  step('a site to show, with the statistics the test wrote');
  await addSite(page, env('SITE_DOMAIN'), '10.0.0.2:8080');

  step('in Chinese, no page shows a dictionary key or an English label');
  assert.equal(await page.getByTestId('language').inputValue(), 'CN');
  const faults = [];
  await walk(page, async (where) => {
    for (const { text, label } of await shownTexts(page)) {
      if (keys.includes(text)) faults.push(`${where}: the key "${text}"`);
      else if (label && englishWords(text).length) faults.push(`${where}: English in the label "${text}"`);
    }
  });
  assert.deepEqual([...new Set(faults)], []);

  step('in English, no page shows Chinese outside stored data');
  await page.click('[data-nav=dashboard]');
  await page.getByTestId('language').selectOption('EN');
  await page.getByTestId('page-title').getByText('Dashboard', { exact: true }).waitFor();
  // The seeded regions read in English, the parts without an English name left out.
  await page.getByTestId('intercepts').getByText(env('EXPECT_REGION_EN'), { exact: true }).waitFor();
  await walk(page, async (where) => {
    for (const { text } of await shownTexts(page)) if (cjk.test(text)) faults.push(`${where}: "${text}"`);
  });
  assert.deepEqual([...new Set(faults)], []);
  assert.deepEqual(page.pageErrors, []);

  step("a fresh browser's login page speaks the panel's language");
  const browser = await launch();
  try {
    const fresh = await (await browser.newContext({ ignoreHTTPSErrors: true })).newPage();
    await fresh.goto(base + env('PANEL_ENTRANCE'));
    await fresh.getByTestId('login-form').getByText('User name', { exact: true }).waitFor();
    assert.equal(await fresh.locator('html').getAttribute('lang'), 'en');
    const icon = await fresh.request.get(base + '/favicon.ico');
    assert.equal(icon.status(), 200);
    assert.equal(icon.headers()['content-type'], 'image/x-icon');
  } finally {
    await browser.close();
  }
});
