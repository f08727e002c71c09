// A time chart of a few series (uPlot): x is unix seconds, one line per series. The plot is
// made once and fed new data afterwards; it follows its box's width.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

export interface Line {
  label: string;
  values: number[];
  color: string;
  fill?: boolean;
}

const kPalette = ['#2f6fde', '#e67e22', '#27ae60', '#c0392b', '#8e44ad', '#16a085', '#7f8c8d'];

export function color(i: number): string {
  return kPalette[i % kPalette.length];
}

function fillOf(c: string): string {
  const n = parseInt(c.slice(1), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},0.12)`;
}

export function LineChart(props: {
  x: number[];
  lines: Line[];
  height?: number;
  testid?: string;
  format?: (v: number) => string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | undefined>(undefined);
  const shape = props.lines.map((l) => l.label).join('\n');
  useEffect(() => {
    if (!box.current) return;
    const data: uPlot.AlignedData = [props.x, ...props.lines.map((l) => l.values)];
    if (plot.current) {
      plot.current.setData(data);
      return;
    }
    const format = props.format;
    plot.current = new uPlot(
      {
        width: box.current.clientWidth || 600,
        height: props.height ?? 200,
        series: [
          {},
          ...props.lines.map((l) => ({
            label: l.label,
            stroke: l.color,
            width: 1.5,
            fill: l.fill ? fillOf(l.color) : undefined,
            value: format ? (_: uPlot, v: number | null) => (v == null ? '-' : format(v)) : undefined,
          })),
        ],
        axes: [{}, { size: 70, values: format ? (_: uPlot, vs: number[]) => vs.map(format) : undefined }],
      },
      data,
      box.current,
    );
  }, [props.x, props.lines]);
  // A new set of series (labels changed, e.g. the language) makes a new plot.
  useEffect(
    () => () => {
      plot.current?.destroy();
      plot.current = undefined;
    },
    [shape],
  );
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
  return <div ref={box} class="chart" data-testid={props.testid} />;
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
