// A time chart of a few series (uPlot): x is unix seconds, one line per series, on a left and an
// optional right-hand scale, so rates and counts can share a chart without one flattening the
// other. The plot is made once and fed new data afterwards; it follows its box's width.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { formatNumber } from './ui';

export interface Line {
  label: string;
  values: (number | null)[];
  color: string;
  fill?: boolean;
  right?: boolean; // on the right-hand scale
  dash?: boolean;
}

const kPalette = ['#2f6fde', '#e67e22', '#27ae60', '#c0392b', '#8e44ad', '#16a085', '#7f8c8d'];

export function color(i: number): string {
  return kPalette[i % kPalette.length];
}

function fillOf(c: string): string {
  const n = parseInt(c.slice(1), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},0.12)`;
}

// 1.2K, 3.4M: axis labels stay narrow whatever the magnitude.
export function compact(v: number): string {
  const a = Math.abs(v);
  if (a >= 1e9) return +(v / 1e9).toFixed(1) + 'G';
  if (a >= 1e6) return +(v / 1e6).toFixed(1) + 'M';
  if (a >= 1e4) return +(v / 1e3).toFixed(1) + 'K';
  return formatNumber(+v.toFixed(2));
}

const fromZero: uPlot.Range.Function = (_u, min, max) => [Math.min(0, min ?? 0), max > 0 ? max * 1.1 : 1];

export function LineChart(props: {
  x: number[];
  lines: Line[];
  height?: number;
  testid?: string;
  format?: (v: number) => string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | undefined>(undefined);
  const drawn = useRef('');
  const height = props.height ?? 200;
  useEffect(() => {
    if (!box.current) return;
    const data = [props.x, ...props.lines.map((l) => l.values)] as uPlot.AlignedData;
    // A new set of series (labels changed, e.g. the language) needs a new plot; the same
    // series only new data.
    const shape = props.lines.map((l) => l.label + (l.right ? '>' : '') + l.color).join('\n');
    if (plot.current && drawn.current === shape) {
      plot.current.setData(data);
      return;
    }
    plot.current?.destroy();
    drawn.current = shape;
    const format = props.format ?? compact;
    const axisValues = (_: uPlot, vs: number[]) => vs.map(format);
    const right = props.lines.some((l) => l.right);
    plot.current = new uPlot(
      {
        width: box.current.clientWidth || 600,
        height,
        series: [
          {},
          ...props.lines.map((l) => ({
            label: l.label,
            stroke: l.color,
            width: 1.5,
            dash: l.dash ? [5, 4] : undefined,
            fill: l.fill ? fillOf(l.color) : undefined,
            scale: l.right ? 'r' : 'y',
            value: (_: uPlot, v: number | null) => (v == null ? '-' : format(v)),
          })),
        ],
        scales: {
          // One point (or none) gives no span of time: show the minutes around it.
          x: {
            time: true,
            range: (_u, min, max) =>
              min == null || max == null ? [Date.now() / 1000 - 3600, Date.now() / 1000] : max - min >= 60 ? [min, max] : [min - 60, max + 60],
          },
          y: { range: fromZero },
          r: { range: fromZero },
        },
        axes: [{}, { size: 60, values: axisValues }, ...(right ? [{ scale: 'r', side: 1, size: 60, values: axisValues, grid: { show: false } }] : [])],
      },
      data,
      box.current,
    );
  }, [props.x, props.lines]);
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

// Bytes in the units a person reads.
export function formatBytes(v: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let n = Math.abs(v);
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  const s = (v < 0 ? -n : n).toFixed(n >= 100 || i === 0 ? 0 : 1);
  return s + ' ' + units[i];
}
