// A time chart of a few series (uPlot): x is unix seconds, one line per series, on a left and an
// optional right-hand scale, so rates and counts can share a chart without one flattening the
// other. Each scale has a unit, and its axis and legend write values with the panel's one
// formatter (format.ts). The plot is made once and fed new data afterwards; it follows its
// box's width.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { byteUnit, compact, formatBytes, formatMs, formatNumber, formatPercent, formatTicks, formatTime } from './format';
import { t } from './i18n';

export type Unit = 'count' | 'bytes' | 'rate' | 'percent' | 'ms';

export interface Line {
  label: string;
  values: (number | null)[];
  color: string;
  fill?: boolean;
  right?: boolean; // on the right-hand scale
  dash?: boolean;
}

const kPalette = ['#2f6fde', '#e67e22', '#27ae60', '#c0392b', '#8e44ad', '#16a085', '#7f8c8d', '#b7950b'];

export function color(i: number): string {
  return kPalette[i % kPalette.length];
}

function fillOf(c: string): string {
  const n = parseInt(c.slice(1), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},0.12)`;
}

// What the legend shows of a series: the value under the cursor or, with the cursor off the
// chart, the latest minute's, so a legend never reads as a row of dashes.
function shown(u: uPlot, s: number, v: number | null, i: number | null, format: (v: number) => string): string {
  const at = i ?? u.data[0].length - 1;
  const x = i == null ? (at >= 0 ? u.data[s][at] : null) : v;
  return x == null ? '-' : format(x);
}

// One value as the legend shows it.
export function unitFormat(unit: Unit): (v: number) => string {
  switch (unit) {
    case 'bytes':
      return (v) => formatBytes(v);
    case 'rate':
      return (v) => formatBytes(v) + '/s';
    case 'percent':
      return formatPercent;
    case 'ms':
      return formatMs;
    default:
      return formatNumber;
  }
}

// Tick labels of one axis: byte ticks share the unit of the largest and as many decimals as
// their step needs, so neighbouring ticks never read the same.
export function axisLabels(unit: Unit, ticks: number[]): string[] {
  if (unit !== 'bytes' && unit !== 'rate') {
    if (unit === 'percent') return ticks.map((v) => +v.toFixed(1) + '%');
    if (unit === 'ms') return ticks.map((v) => compact(v) + ' ms');
    return ticks.map(compact);
  }
  const top = Math.max(...ticks.map(Math.abs), 0);
  const u = byteUnit(top);
  const step = ticks.length > 1 ? Math.abs(ticks[1] - ticks[0]) / 1024 ** u : 1;
  const decimals = u === 0 ? 0 : Math.min(2, Math.max(0, Math.ceil(-Math.log10(step) - 1e-9)));
  return ticks.map((v) => formatBytes(v, u, decimals) + (unit === 'rate' ? '/s' : ''));
}

// Whole bytes, then steps of 1, 2, 5 times powers of ten within each binary unit.
const kByteIncrs = [0, 1, 2, 3, 4].flatMap((p) => [1, 2, 5, 10, 20, 50, 100, 200, 500].map((m) => m * 1024 ** p));
const kCountIncrs = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12].flatMap((p) => [1, 2, 5].map((m) => m * 10 ** p));

// Time ticks in seconds; a chart of samples a step apart gets none closer than its step.
const kTimeIncrs = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400];

const fromZero: uPlot.Range.Function = (_u, min, max) => [Math.min(0, min ?? 0), max > 0 ? max * 1.1 : 1];

let measurer: CanvasRenderingContext2D | null = null;
// An axis as wide as its longest label, so none is clipped.
function axisWidth(_u: uPlot, values: string[] | null): number {
  if (!values?.length) return 40;
  measurer ??= document.createElement('canvas').getContext('2d');
  if (!measurer) return 60;
  measurer.font = '12px system-ui, sans-serif';
  return Math.ceil(Math.max(...values.map((v) => measurer!.measureText(v ?? '').width))) + 18;
}

// Room for one time label: its widest form ("12-18 00:00", or with seconds under a minute's
// span) and a gap, so uPlot picks no more ticks than fit and labels never run together.
function timeSpace(_u: uPlot, _axis: number, min: number, max: number): number {
  measurer ??= document.createElement('canvas').getContext('2d');
  const sample = max - min < 600 ? '12-18 00:00:00' : '12-18 00:00';
  if (!measurer) return sample.length * 8 + 24;
  measurer.font = '12px system-ui, sans-serif';
  return Math.ceil(measurer.measureText(sample).width) + 24;
}

function yAxis(unit: Unit, scale: string, right: boolean): uPlot.Axis {
  return {
    scale,
    side: right ? 1 : 3,
    size: axisWidth,
    values: (_u, ticks) => axisLabels(unit, ticks),
    incrs: unit === 'bytes' || unit === 'rate' ? kByteIncrs : unit === 'count' ? kCountIncrs : undefined,
    grid: right ? { show: false } : undefined,
  };
}

// The points with an empty one after each where the next sample is more than one step (and a
// half) later: uPlot breaks a line at an empty value, so time without a sample is a gap.
export function withGaps(x: number[], lines: Line[], step?: number): { x: number[]; values: (number | null)[][] } {
  const values: (number | null)[][] = lines.map(() => []);
  const xs: number[] = [];
  x.forEach((at, i) => {
    if (step && i > 0 && at - x[i - 1] > step * 1.5) {
      xs.push(x[i - 1] + step);
      values.forEach((v) => v.push(null));
    }
    xs.push(at);
    lines.forEach((l, j) => values[j].push(l.values[i] ?? null));
  });
  return { x: xs, values };
}

// step: the seconds between samples, where a missing sample is to show as a gap.
export function LineChart(props: { x: number[]; lines: Line[]; height?: number; testid?: string; unit?: Unit; rightUnit?: Unit; step?: number }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | undefined>(undefined);
  const drawn = useRef('');
  const height = props.height ?? 200;
  const unit = props.unit ?? 'count';
  const rightUnit = props.rightUnit ?? unit;
  useEffect(() => {
    if (!box.current) return;
    const gapped = withGaps(props.x, props.lines, props.step);
    const data = [gapped.x, ...gapped.values] as uPlot.AlignedData;
    // A new set of series (labels changed, e.g. the language) needs a new plot; the same
    // series only new data.
    const shape = [unit, rightUnit, props.step, t('chart.time'), ...props.lines.map((l) => l.label + (l.right ? '>' : '') + l.color)].join('\n');
    if (plot.current && drawn.current === shape) {
      plot.current.setData(data);
      return;
    }
    plot.current?.destroy();
    drawn.current = shape;
    const right = props.lines.some((l) => l.right);
    // What the chart shows, on the box, for whoever checks it: the time span drawn, the time
    // labels with where their middles stand (CSS pixels from the plot's left), each series'
    // colour and how many of its points are empty (gaps).
    const el = box.current;
    el.dataset.colours = props.lines.map((l) => l.color).join(' ');
    el.dataset.gaps = gapped.values.map((v) => v.filter((x) => x == null).length).join(' ');
    let ticks: { at: number[]; text: string[] } = { at: [], text: [] };
    const span = (u: uPlot) => {
      el.dataset.from = String(Math.round(u.scales.x.min ?? 0));
      el.dataset.to = String(Math.round(u.scales.x.max ?? 0));
    };
    const labels = (u: uPlot, at: number[]) => {
      ticks = { at, text: formatTicks(at) };
      return ticks.text;
    };
    const placed = (u: uPlot) => {
      el.dataset.xLabels = ticks.text.join('|');
      el.dataset.xAt = ticks.at.map((v) => Math.round(u.valToPos(v, 'x'))).join(' ');
      el.dataset.xRoom = String(Math.round(u.bbox.width / devicePixelRatio));
    };
    plot.current = new uPlot(
      {
        width: box.current.clientWidth || 600,
        height,
        series: [
          { label: t('chart.time'), value: (u: uPlot, v: number | null, _s: number, i: number | null) => shown(u, 0, v, i, formatTime) },
          ...props.lines.map((l) => ({
            label: l.label,
            stroke: l.color,
            width: 1.5,
            dash: l.dash ? [5, 4] : undefined,
            fill: l.fill ? fillOf(l.color) : undefined,
            scale: l.right ? 'r' : 'y',
            value: (u: uPlot, v: number | null, s: number, i: number | null) => shown(u, s, v, i, unitFormat(l.right ? rightUnit : unit)),
          })),
        ],
        scales: {
          // One point (or none) gives no span of time: show the minutes around it.
          x: {
            time: true,
            range: (u, min, max) => {
              // uPlot hands a single point's minute on padded by about a thousand days.
              const xs = u.data[0];
              if (xs.length === 1) return [xs[0] - 300, xs[0] + 300];
              return min == null || max == null ? [Date.now() / 1000 - 3600, Date.now() / 1000] : max - min >= 60 ? [min, max] : [min - 60, max + 60];
            },
          },
          y: { range: fromZero },
          r: { range: fromZero },
        },
        axes: [{ values: labels, space: timeSpace, incrs: kTimeIncrs.filter((i) => i >= (props.step ?? 0)) }, yAxis(unit, 'y', false), ...(right ? [yAxis(rightUnit, 'r', true)] : [])],
        hooks: { ready: [span], setScale: [(u, key) => key === 'x' && span(u)], draw: [placed] },
      },
      data,
      box.current,
    );
  }, [props.x, props.lines, unit, rightUnit, props.step]);
  useEffect(() => () => plot.current?.destroy(), []);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      const w = el.clientWidth;
      if (plot.current && w > 0 && Math.abs(w - plot.current.width) > 4) plot.current.setSize({ width: w, height: plot.current.height });
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return <div ref={box} class="chart" style={{ minHeight: height + 'px' }} data-testid={props.testid} />;
}
