// What the login page and the dashboard load (bytes on the wire, gzip, against the plain bytes)
// and the time to a painted dashboard, cold (empty browser cache) and warm (a reload that finds
// the immutable assets cached), in headless chromium against a running console.
import { env, launch } from './browser.mjs';

const base = env('PANEL_URL');
const entrance = env('PANEL_ENTRANCE');
const runs = Number(process.env.RUNS || 5);

// Bytes of the page's own files: on the wire (as the server sent them) and plain.
function tally(page) {
  const seen = [];
  page.on('requestfinished', async (req) => {
    const url = new URL(req.url());
    if (url.origin !== new URL(base).origin || url.pathname.startsWith('/api/')) return;
    const sizes = await req.sizes();
    const res = await req.response();
    const body = res ? await res.body().catch(() => Buffer.alloc(0)) : Buffer.alloc(0);
    seen.push({ path: url.pathname, wire: sizes.responseBodySize, plain: body.length });
  });
  return seen;
}

const sum = (list, k) => list.reduce((n, x) => n + x[k], 0);
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `min ${s[0].toFixed(0)} ms, median ${s[Math.floor(s.length / 2)].toFixed(0)} ms, max ${s[s.length - 1].toFixed(0)} ms`;
};

const browser = await launch();
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const login = tally(page);
  await page.goto(base + entrance);
  await page.getByTestId('login-form').waitFor();
  await page.waitForLoadState('networkidle');
  const loginFiles = [...login];
  await page.fill('input[name=username]', env('PANEL_USER'));
  await page.fill('input[name=password]', env('PANEL_PASSWORD'));
  await page.click('button[type=submit]');
  await page.getByTestId('page-title').waitFor();

  const print = (name, files) => {
    const wire = sum(files, 'wire');
    const plain = sum(files, 'plain');
    console.log(`${name}: ${files.length} files, ${wire} bytes on the wire (gzip where stored), ${plain} bytes plain, ratio ${(wire / plain).toFixed(3)}`);
    for (const f of files) console.log(`   ${f.path}: ${f.wire} / ${f.plain}`);
  };
  print('login page', loginFiles);

  // Painted: the counters hold the server's figures (not their placeholder) and the trend chart
  // is drawn.
  const painted = async (p) => {
    await p.locator('[data-testid=trend] canvas').waitFor();
    await p.locator('[data-testid=fig-requests]:not(.pending):not(.failed) .figure-value').waitFor();
    return p.evaluate(() => performance.now());
  };
  const token = await page.evaluate(() => localStorage.getItem('pl.token'));
  const expires = await page.evaluate(() => localStorage.getItem('pl.expires'));
  const cold = [];
  const warm = [];
  const calls = new Map();
  for (let i = 0; i < runs; i++) {
    // A fresh browser context each time: nothing cached, the same login.
    const ctx = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
    await ctx.addCookies(await context.cookies());
    await ctx.addInitScript(([t, e]) => {
      localStorage.setItem('pl.token', t);
      localStorage.setItem('pl.expires', e);
    }, [token, expires]);
    const p = await ctx.newPage();
    const files = i === 0 ? tally(p) : null;
    p.on('requestfinished', (req) => {
      const path = new URL(req.url()).pathname;
      if (!path.startsWith('/api/')) return;
      const t = req.timing();
      calls.set(path, [...(calls.get(path) ?? []), t.responseEnd]);
    });
    await p.goto(base + '/dashboard');
    cold.push(await painted(p));
    if (files) {
      // The map and the later charts come after the first paint: their files are counted apart.
      await p.locator('[data-testid=geo-map]').waitFor();
      await p.waitForLoadState('networkidle');
      // Where the time of the first cold load went: the page, its files, the first API call.
      const marks = await p.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const res = performance.getEntriesByType('resource').map((r) => [new URL(r.name).pathname, Math.round(r.startTime), Math.round(r.responseEnd)]);
        return { page: [Math.round(nav.requestStart), Math.round(nav.responseEnd), Math.round(nav.domContentLoadedEventEnd)], res };
      });
      console.log(`first cold load: page request ${marks.page[0]} ms, page received ${marks.page[1]} ms, DOM ready ${marks.page[2]} ms`);
      for (const [path, start, end] of marks.res) console.log(`   ${path}: ${start} -> ${end} ms`);
      // What the first figures waited for: the files in before the counters' and trend's replies
      // (page-side times; the map and later charts are asked for only after those replies).
      const ended = new Map(marks.res.map(([path, , end]) => [path, end]));
      const first = Math.max(ended.get('/api/overview/count') ?? 0, ended.get('/api/overview/infos') ?? 0);
      print('dashboard up to its first figures (empty cache)', files.filter((f) => (ended.get(f.path) ?? 0) <= first));
      print('dashboard with the map and later parts (empty cache)', files);
    }
    await p.reload();
    warm.push(await painted(p));
    await ctx.close();
  }
  console.log(`painted dashboard, cold cache (${runs} runs): ${stats(cold)}`);
  console.log(`painted dashboard, warm cache (${runs} runs): ${stats(warm)}`);
  for (const [path, times] of calls) console.log(`   ${path}: ${stats(times)} (request start to reply end)`);
} finally {
  await browser.close();
}
