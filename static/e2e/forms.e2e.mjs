// Forms that speak their fields, in English: an alert channel takes its recipients as a list and
// shows the server's refusal at the form, a robot's webhook is sent a test before it is kept and
// its removal names it; the CC counting mode is a choice of meanings; the copy to sites names its
// sections; a certificate comes from a chosen file; an English export reads in English; releasing every block says what goes; the
// dashboard's figures say they are loading or failed instead of showing a 0.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { env, login, run } from './browser.mjs';

// A chat robot on loopback that takes every message and answers as the vendor does.
const robot = { bodies: [] };
const server = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    robot.bodies.push(body);
    res.setHeader('Content-Type', 'application/json');
    res.end('{"errcode":0,"errmsg":"ok"}');
  });
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const robotUrl = `http://127.0.0.1:${server.address().port}/robot/send`;

const pem = '-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n';

try {
  await run('forms', async (page, step) => {
    await login(page, step);
    await page.getByTestId('language').selectOption('EN');
    await page.getByTestId('page-title').getByText('Dashboard', { exact: true }).waitFor();

    step('an e-mail channel sends its recipients as a list and shows why the server refused the test');
    await page.click('[data-nav=alerts]');
    const mail = page.getByTestId('alert-email');
    await mail.locator('input[name=email]').fill('waf@example.com');
    await mail.locator('input[name=host]').fill('127.0.0.1');
    await mail.locator('input[name=port]').fill(env('CLOSED_PORT'));
    await mail.locator('input[name=password]').fill('app-key');
    await mail.locator('textarea[name=receivers]').fill('ops@example.com\nsec@example.com, noc@example.com');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/notification/update'));
    await mail.locator('button[type=submit]').click();
    assert.deepEqual((await sent).postDataJSON().config.receivers, ['ops@example.com', 'sec@example.com', 'noc@example.com']);
    const refusal = mail.getByTestId('alert-email-error');
    await refusal.waitFor();
    assert.ok((await refusal.innerText()).trim().length > 0);
    assert.equal((await page.getByTestId('alert-email-state').innerText()).trim(), 'Not set up');

    step('a robot channel is kept once its test message went out, and its removal names it');
    const ding = page.getByTestId('alert-dingding');
    await ding.locator('input[name=url]').fill(robotUrl);
    await ding.locator('button[type=submit]').click();
    await page.getByTestId('alert-dingding-done').getByText('Test message sent; settings saved').waitFor();
    await page.getByTestId('alert-dingding-state').getByText('Set up', { exact: true }).waitFor();
    assert.equal(robot.bodies.length, 1);
    assert.equal(JSON.parse(robot.bodies[0]).msgtype, 'markdown');
    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Remove the DingTalk channel? Alerts no longer go there.');
      d.dismiss();
    });
    await page.getByTestId('alert-dingding-state').locator('xpath=..').getByRole('button', { name: 'Remove' }).click();

    step('the CC counting mode is a choice of meanings, saved as its number');
    await page.click('[data-nav=protection]');
    const cc = page.getByTestId('cc-form');
    // The page fills its choices once its settings arrive; reading them at once may see none.
    await cc.locator('select[name=cc_type_status] option').nth(2).waitFor({ state: 'attached' });
    const modes = await cc.locator('select[name=cc_type_status] option').allInnerTexts();
    assert.deepEqual(modes, ['Relaxed: count per address', 'Standard: count per address and URL', 'Strict: count per address, check the browser first']);
    await cc.locator('select[name=cc_type_status]').selectOption({ label: 'Strict: count per address, check the browser first' });
    await cc.locator('button[type=submit]').click();
    await page.getByTestId('cc-form-done').waitFor();

    step('the copy to sites names the sections, not their keys');
    const sectionChoices = page.getByTestId('copy-form').locator('select').first().locator('option');
    await sectionChoices.filter({ hasText: 'Basic CC protection' }).waitFor({ state: 'attached' });
    const sections = await sectionChoices.allInnerTexts();
    assert.ok(sections.includes('Basic CC protection'), sections.join(', '));
    for (const key of ['cc', 'number_attacks', 'php_eval', 'rce']) assert.ok(!sections.includes(key), `the section ${key} shows its key`);

    step('a certificate is read from a chosen file, and a file that is no PEM is named as such');
    await page.click('[data-nav=certificates]');
    const upload = page.getByTestId('cert-upload');
    await upload.getByTestId('full_chain-file').setInputFiles({ name: 'chain.pem', mimeType: 'application/x-pem-file', buffer: Buffer.from(pem) });
    await page.waitForFunction(() => document.querySelector('[data-testid=cert-upload] textarea[name=full_chain]')?.value.startsWith('-----BEGIN CERTIFICATE-----'));
    await upload.getByTestId('private_key-file').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not a key') });
    await upload.getByText('notes.txt is no PEM file').waitFor();
    assert.equal(await upload.locator('textarea[name=private_key]').inputValue(), '');

    step('an export in English is named and headed in English, its rows as stored');
    await page.click('[data-nav=logs]');
    const saving = page.waitForEvent('download');
    await page.getByTestId('export-csv').click();
    const file = await saving;
    assert.match(file.suggestedFilename(), /^blocked-requests-\d{4}-\d{2}-\d{2}\.csv$/);
    const csv = readFileSync(await file.path(), 'utf8').split('\n');
    assert.equal(csv[0], 'Time,Status,Site,URL,Address,Region,Attack kind');
    assert.ok(csv.some((line) => line.includes(env('INTERCEPT_IP'))), csv.join('\n'));

    step('releasing every block says what goes');
    await page.getByRole('tab', { name: 'Blocked addresses' }).click();
    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Release every blocked address? The engine lets them through again at once.');
      d.dismiss();
    });
    await page.getByTestId('release-all').click();

    step('the dashboard figures show loading, then failure, never a 0 they did not read');
    await page.route('**/api/overview/count', async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      await route.abort();
    });
    await page.click('[data-nav=dashboard]');
    const blocked = page.getByTestId('fig-blocked');
    await page.locator('[data-testid=fig-blocked][aria-busy=true]').waitFor();
    assert.equal((await blocked.locator('.figure-value').innerText()).trim(), '…');
    await page.locator('[data-testid=fig-blocked].failed').waitFor();
    assert.equal((await blocked.locator('.figure-value').innerText()).trim(), '—');
    assert.ok(await blocked.getAttribute('title'), 'the failed figure says why');
    await page.unroute('**/api/overview/count');
    assert.deepEqual(page.pageErrors, []);
  });
} finally {
  server.close();
}
