// The panel's one way of writing numbers, bytes, rates, durations and times, so a figure reads
// the same on every page and in every chart. Bytes use binary units (KiB = 1,024 B).

export function formatNumber(n: unknown): string {
  const v = Number(n);
  return Number.isFinite(v) ? v.toLocaleString('en-US', { maximumFractionDigits: 2 }) : String(n ?? '');
}

const kByteUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// The unit a byte figure of this size is best read in (its power of 1,024).
export function byteUnit(v: number): number {
  let i = 0;
  let n = Math.abs(v);
  while (n >= 1024 && i < kByteUnits.length - 1) {
    n /= 1024;
    i++;
  }
  return i;
}

// 0 B, 512 B, 1.5 KiB, 23 MiB: three significant figures at most, whole bytes.
export function formatBytes(value: unknown, unit = byteUnit(Number(value) || 0), decimals?: number): string {
  const n = (Number(value) || 0) / 1024 ** unit;
  const d = decimals ?? (unit === 0 || Math.abs(n) >= 100 ? 0 : Math.abs(n) >= 10 ? 1 : 2);
  return (unit === 0 ? Math.round(n) : +n.toFixed(d)).toLocaleString('en-US', { maximumFractionDigits: d }) + ' ' + kByteUnits[unit];
}

// A byte rate: "1.5 KiB/s".
export function formatRate(bytesPerSecond: unknown): string {
  return formatBytes(bytesPerSecond) + '/s';
}

// 1.2K, 3.4M: counts where space is short (chart axes).
export function compact(v: number): string {
  const a = Math.abs(v);
  if (a >= 1e9) return +(v / 1e9).toFixed(1) + 'G';
  if (a >= 1e6) return +(v / 1e6).toFixed(1) + 'M';
  if (a >= 1e4) return +(v / 1e3).toFixed(1) + 'K';
  return formatNumber(+v.toFixed(2));
}

export function formatMs(ms: unknown): string {
  const v = Number(ms);
  if (!Number.isFinite(v)) return '-';
  return v >= 10_000 ? formatNumber(+(v / 1000).toFixed(1)) + ' s' : formatNumber(Math.round(v * 10) / 10) + ' ms';
}

export function formatPercent(v: unknown): string {
  const n = Array.isArray(v) ? Number(v[0]) : Number(v);
  return Number.isFinite(n) ? n.toFixed(1) + '%' : '-';
}

const p2 = (x: number) => String(x).padStart(2, '0');

// 2026-12-17 14:05:09, local time.
export function formatTime(unix: number | string | undefined): string {
  const n = Number(unix);
  if (!n) return String(unix ?? '');
  const d = new Date(n * 1000);
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())} ${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
}

// A chart's time ticks: the time of day within a day, the date (with the time where a tick
// falls inside a day) over longer spans. Numbers only, so they read alike in both languages.
export function formatTicks(ticks: number[]): string[] {
  if (!ticks.length) return [];
  const span = ticks[ticks.length - 1] - ticks[0];
  const step = ticks.length > 1 ? ticks[1] - ticks[0] : 0;
  let lastDay = '';
  return ticks.map((v) => {
    const d = new Date(v * 1000);
    const day = `${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
    // Ticks less than a minute apart would read alike without their seconds.
    const time = `${p2(d.getHours())}:${p2(d.getMinutes())}` + (step > 0 && step < 60 ? `:${p2(d.getSeconds())}` : '');
    if (span <= 86400 && step < 86400) {
      // The date only where it changes, so a day's axis is not crowded.
      const text = day !== lastDay && lastDay ? `${day} ${time}` : time;
      lastDay = day;
      return text;
    }
    return step >= 86400 ? day : `${day} ${time}`;
  });
}
