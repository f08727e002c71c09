// Time charts of the statistics pages (uPlot): one x axis of unix seconds, lines on a left and an
// optional right scale, so rates and counts can share a chart without one flattening the other.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { formatNumber } from './ui';

export interface Line {
  label: string;
  color: string;
  values: (number | null)[];
  right?: boolean; // on the right-hand scale
  dash?: boolean;
  fill?: boolean;
}

// 1.2K, 3.4M: axis labels stay narrow whatever the magnitude.
export function compact(v: number): string {
  const a = Math.abs(v);
  if (a >= 1e9) return +(v / 1e9).toFixed(1) + 'G';
  if (a >= 1e6) return +(v / 1e6).toFixed(1) + 'M';
  if (a >= 1e4) return +(v / 1e3).toFixed(1) + 'K';
  return formatNumber(+v.toFixed(2));
}

export function TimeChart({ x, lines, height = 200, testid }: { x: number[]; lines: Line[]; height?: number; testid?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | undefined>(undefined);
  const drawn = useRef('');
  useEffect(() => {
    if (!box.current) return;
    const data = [x, ...lines.map((l) => l.values)] as uPlot.AlignedData;
    // A different set of lines needs a new chart; the same lines only new data.
    const shape = lines.map((l) => l.label + (l.right ? '>' : '') + l.color).join('|');
    if (plot.current && drawn.current === shape) {
      plot.current.setData(data);
      return;
    }
    plot.current?.destroy();
    drawn.current = shape;
    const right = lines.some((l) => l.right);
    const axisValues = (_: uPlot, ticks: number[]) => ticks.map(compact);
    plot.current = new uPlot(
      {
        width: box.current.clientWidth || 600,
        height,
        series: [
          {},
          ...lines.map((l) => ({
            label: l.label,
            stroke: l.color,
            width: 1.5,
            dash: l.dash ? [5, 4] : undefined,
            fill: l.fill ? l.color + '22' : undefined,
            scale: l.right ? 'r' : 'y',
            value: (_: uPlot, v: number | null) => (v == null ? '-' : formatNumber(+v.toFixed(2))),
          })),
        ],
        // One point (or none) gives no span of time: show the minute around it.
        scales: { x: { time: true, range: (_u, min, max) => (min == null || max == null ? [Date.now() / 1000 - 3600, Date.now() / 1000] : max - min >= 60 ? [min, max] : [min - 60, max + 60]) }, y: { range: (_u, min, max) => [Math.min(0, min), max > 0 ? max * 1.1 : 1] }, r: { range: (_u, min, max) => [Math.min(0, min), max > 0 ? max * 1.1 : 1] } },
        axes: [{}, { size: 56, values: axisValues }, ...(right ? [{ scale: 'r', side: 1, size: 56, values: axisValues, grid: { show: false } }] : [])],
      },
      data,
      box.current,
    );
  }, [x, lines]);
  useEffect(() => () => plot.current?.destroy(), []);
  useEffect(() => {
    if (!box.current || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      const w = box.current?.clientWidth;
      if (w && plot.current && Math.abs(plot.current.width - w) > 4) plot.current.setSize({ width: w, height });
    });
    ro.observe(box.current);
    return () => ro.disconnect();
  }, [height]);
  return <div ref={box} class="chart" style={{ minHeight: height + 'px' }} data-testid={testid} />;
}
