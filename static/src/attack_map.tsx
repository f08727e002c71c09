// The attack map: the world's countries or China's provinces shaded by their requests or blocks,
// with the top regions and client addresses beside it. Its outlines are large, so pages load
// this file on its own (import()) once their first figures are on screen.
import type { ComponentChildren } from 'preact';
import { lang, t, type TextKey } from './i18n';
import shapes, { type Outline } from './map_shapes';
import { regionKey, regionName } from './regions';
import { Card, formatNumber, EmptyRow } from './ui';

export interface MapQuery {
  china: boolean; // provinces of China, else the world's countries
  blocked: boolean; // intercepted requests, else all requests
  days: number; // 0 today, else that many days back
}
export interface MapRegion {
  name: string;
  visits: number;
}
export interface MapClient {
  ip: string;
  region: string;
  visits: number;
}
export interface MapData {
  regions: MapRegion[];
  clients: MapClient[];
}

const indexes = new Map<Outline, Map<string, number>>();
function indexOf(o: Outline): Map<string, number> {
  let idx = indexes.get(o);
  if (!idx) {
    idx = new Map();
    o.shapes.forEach((s, i) => s.n.forEach((n) => idx!.set(regionKey(n), i)));
    indexes.set(o, idx);
  }
  return idx;
}

// Visits by shape; rows naming no shape (unknown, reserved or foreign in the China view) are left
// to the lists.
export function shade(o: Outline, regions: MapRegion[]): Map<number, number> {
  const idx = indexOf(o);
  const out = new Map<number, number>();
  for (const r of regions) {
    const i = idx.get(regionKey(r.name || ''));
    if (i !== undefined && r.visits > 0) out.set(i, (out.get(i) ?? 0) + r.visits);
  }
  return out;
}

// Light to dark on a log scale: one region with a flood must not leave the others blank.
function colour(v: number, max: number): string {
  if (!v) return '#e6ebf1';
  const t = max > 1 ? Math.log1p(v) / Math.log1p(max) : 1;
  return `hsl(${Math.round(28 - 20 * t)}, ${Math.round(70 + 15 * t)}%, ${Math.round(82 - 42 * t)}%)`;
}

export function ShadedMap({ china, regions }: { china: boolean; regions: MapRegion[] }) {
  const o = china ? shapes.china : shapes.world;
  const visits = shade(o, regions);
  const max = Math.max(0, ...visits.values());
  const en = lang() === 'EN';
  return (
    <div class="geo-map">
      <svg viewBox={`0 0 ${o.w} ${o.h}`} role="img" aria-label={china ? t('map.map_of_china') : t('map.world_map')} data-testid="geo-map" data-scope={china ? 'china' : 'world'}>
        {o.shapes.map((s, i) => {
          const v = visits.get(i) ?? 0;
          const name = (en && s.n[1]) || s.n[0];
          return (
            <path d={s.d} fill={colour(v, max)} fill-rule="evenodd" data-region={s.n[0]} data-visits={v || undefined}>
              <title>{`${name}: ${formatNumber(v)}`}</title>
            </path>
          );
        })}
      </svg>
      <div class="geo-legend">
        <span>0</span>
        <span class="geo-scale" />
        <span>{formatNumber(max)}</span>
      </div>
    </div>
  );
}

const kDays: [number, TextKey][] = [
  [0, 'range.today'],
  [7, 'range.l7'],
  [30, 'range.l30'],
];

function Choice<T extends string | number | boolean>({ value, options, onChange, label, name }: { value: T; options: [T, string][]; onChange: (v: T) => void; label: string; name: string }) {
  return (
    <select name={name} aria-label={label} value={String(value)} onChange={(e) => onChange(options.find(([v]) => String(v) === (e.target as HTMLSelectElement).value)![0])}>
      {options.map(([v, text]) => (
        <option value={String(v)}>{text}</option>
      ))}
    </select>
  );
}

// The map with its controls and top lists; the page loads the figures for the query it is given.
export function AttackMapCard(props: { query: MapQuery; onQuery: (q: MapQuery) => void; data?: MapData; status?: ComponentChildren }) {
  const { query: q, onQuery, data } = props;
  const regions = (data?.regions ?? []).filter((r) => r.visits > 0);
  const top = regions.slice(0, 10);
  const most = Math.max(1, ...top.map((r) => r.visits));
  return (
    <Card
      title={q.blocked ? t('common.attack_map') : t('map.request_map')}
      class="map-card"
      extra={
        <div class="toolbar tight">
          <Choice name="scope" label={t('map.scope')} value={q.china} options={[[false, t('map.world')], [true, t('map.china')]]} onChange={(china) => onQuery({ ...q, china })} />
          <Choice name="kind" label={t('map.kind')} value={q.blocked} options={[[true, t('logs.blocked')], [false, t('map.all_requests')]]} onChange={(blocked) => onQuery({ ...q, blocked })} />
          <Choice name="days" label={t('map.days')} value={q.days} options={kDays.map(([d, k]) => [d, t(k)] as [number, string])} onChange={(days) => onQuery({ ...q, days })} />
        </div>
      }
    >
      {props.status}
      <div class="map-layout">
        <ShadedMap china={q.china} regions={regions} />
        <div class="map-side">
          <table class="table compact" data-testid="top-regions">
            <thead>
              <tr>
                <th>{q.china ? t('map.province') : t('map.country')}</th>
                <th />
                <th class="num">{t('dash.visits')}</th>
              </tr>
            </thead>
            <tbody>
              {top.map((r) => (
                <tr key={r.name}>
                  <td>{regionName(r.name) || t('region.unknown')}</td>
                  <td class="bar-cell">
                    <span class="bar" style={{ width: (100 * r.visits) / most + '%' }} />
                  </td>
                  <td class="num">{formatNumber(r.visits)}</td>
                </tr>
              ))}
              <EmptyRow cols={3} show={data !== undefined && top.length === 0} />
            </tbody>
          </table>
          <table class="table compact" data-testid="top-ips">
            <thead>
              <tr>
                <th>IP</th>
                <th>{t('dash.region')}</th>
                <th class="num">{t('dash.visits')}</th>
              </tr>
            </thead>
            <tbody>
              {(data?.clients ?? []).slice(0, 10).map((c) => (
                <tr key={c.ip}>
                  <td>{c.ip}</td>
                  <td>{c.region}</td>
                  <td class="num">{formatNumber(c.visits)}</td>
                </tr>
              ))}
              <EmptyRow cols={3} show={data !== undefined && !data.clients.length} />
            </tbody>
          </table>
        </div>
      </div>
    </Card>
  );
}
