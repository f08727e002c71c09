// The dashboard: today's counters and live figures, the per-minute trend and the newest blocks
// first; once those are on screen, the attack map (its own chunk), the last hour's traffic and
// origin times, the day's error responses, the live throughput, the host's resources and a
// site's slow requests.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import type { MapClient, MapData, MapQuery, MapRegion } from '../attack_map';
import { LineChart } from '../chart';
import { formatMs, formatPercent, formatRate } from '../format';
import { t } from '../i18n';
import { Card, EmptyRow, ErrorText, Figure, formatNumber, Loading, TableHead, useChunk, useLoad, useSites } from '../ui';
import { region } from '../regions';
import { InterceptCells, interceptCols, type InterceptRow } from '../intercepts';

interface Counts {
  request_total: number;
  proxy_total: number;
  server_total: number;
  malicious_total: number;
  avg_proxy_time: number;
}
interface Disk {
  mountpoint: string;
  used_percent: number;
}
interface Live {
  count: { request_total: number; malicious_total: number; qps: number; recv_bytes: number; send_bytes: number; proxy_time: number };
  sys: {
    cpu?: { percent?: number[] | number; logical_cores?: number };
    mem?: { used_percent?: number; total?: number; used?: number };
    disk_list?: Disk[];
    loadavg?: { last1min: number; last5min: number; last15min: number };
  };
}
interface TrendPoint {
  timestamp: number;
  request: number;
  err_499: number;
  err_502: number;
  err_504: number;
}
interface Infos {
  intercept: InterceptRow[];
  request: TrendPoint[];
}
// One minute of the last hour's charts, as website_flow and back_to_source give it.
interface MinuteRow {
  date: string;
  hour: number;
  minute: number;
  request: number;
  sec_send_bytes?: number;
  sec_receive_bytes?: number;
  avg_proxy_time?: number;
  proxy_count?: number;
}
interface SlowEntry {
  uri: string;
  times: number;
  date: string;
  server_name: string;
  host: string;
}

// Charts want time ascending; the server gives most lists newest first.
function ascending<T>(rows: T[], time: (r: T) => number): T[] {
  return rows.slice().sort((a, b) => time(a) - time(b));
}

// The local minute of a row named by its date, hour and minute.
function minuteOf(r: { date: string; hour: number; minute: number }): number {
  const [y, m, d] = r.date.split('-').map(Number);
  return new Date(y, m - 1, d, r.hour, r.minute).getTime() / 1000;
}

function Trend({ points }: { points: TrendPoint[] }) {
  const rows = ascending(points, (p) => p.timestamp);
  return (
    <LineChart
      testid="trend"
      height={220}
      x={rows.map((p) => p.timestamp)}
      lines={[
        { label: t('dash.requests_per_minute'), color: '#2f6fde', values: rows.map((p) => p.request), fill: true },
        { label: t('dash.errors_per_minute'), color: '#d9534f', values: rows.map((p) => p.err_499 + p.err_502 + p.err_504), right: true },
      ]}
    />
  );
}


function regionRow(china: boolean) {
  return (r: { country?: string; province?: string; visits: number }): MapRegion => ({ name: (china ? r.province : r.country) ?? '', visits: Number(r.visits) || 0 });
}
function clientRow(r: { ip: string; country?: string; province?: string; city?: string; visits: number }): MapClient {
  return { ip: r.ip, region: region(r.country, r.province, r.city), visits: Number(r.visits) || 0 };
}
type MapReply = { list: any[] | null; top: any[] | null };

// Regions shade the map; the client ranking goes beside it. For all requests one reply holds both;
// for blocks the region ranking is its own query.
async function loadMap(q: MapQuery): Promise<MapData> {
  const base = { request: q.blocked ? 1 : 0, country: q.china ? 1 : 0, query_data: q.days };
  if (!q.blocked) {
    const r = await api<MapReply>('/api/overview/map', { ...base, type: 0 });
    return { regions: (r.list ?? []).map(regionRow(q.china)), clients: (r.top ?? []).map(clientRow) };
  }
  const [regions, clients] = await Promise.all([api<MapReply>('/api/overview/map', { ...base, type: 1 }), api<MapReply>('/api/overview/map', { ...base, type: 0 })]);
  return { regions: (regions.list ?? []).map(regionRow(q.china)), clients: (clients.top ?? []).map(clientRow) };
}

function MapPart() {
  const view = useChunk(() => import('../attack_map'));
  const [query, setQuery] = useState<MapQuery>({ china: false, blocked: true, days: 30 });
  const data = useLoad(() => loadMap(query), [query], 60000);
  if (!view) return <Card title={t('common.attack_map')}>{<div class="muted">{t('common.loading')}</div>}</Card>;
  return <view.AttackMapCard query={query} onQuery={setQuery} data={data.data} status={<Loading state={data} />} />;
}

function LastHour() {
  const flow = useLoad(() => api<MinuteRow[]>('/api/overview/website_flow', {}), [], 60000);
  const origin = useLoad(() => api<{ proxy_time: number; list: MinuteRow[] }>('/api/overview/back_to_source', {}), [], 60000);
  const f = ascending(flow.data ?? [], minuteOf);
  const o = ascending(origin.data?.list ?? [], minuteOf);
  return (
    <div class="columns">
      <Card title={t('dash.traffic_last_hour')}>
        <Loading state={flow} />
        <LineChart
          testid="flow"
          rightUnit="rate"
          x={f.map(minuteOf)}
          lines={[
            { label: t('dash.requests_s'), color: '#2f6fde', values: f.map((r) => r.request) },
            { label: t('dash.recv'), color: '#27ae60', values: f.map((r) => r.sec_receive_bytes ?? 0), right: true },
            { label: t('dash.send'), color: '#8e44ad', values: f.map((r) => r.sec_send_bytes ?? 0), right: true },
          ]}
        />
      </Card>
      <Card title={t('dash.origin_last_hour')} extra={origin.data && <span class="muted">{t('dash.origin_time_now')} {formatMs(origin.data.proxy_time)}</span>}>
        <Loading state={origin} />
        <LineChart
          testid="origin"
          rightUnit="ms"
          x={o.map(minuteOf)}
          lines={[
            { label: t('common.requests'), color: '#2f6fde', values: o.map((r) => r.request) },
            { label: t('dash.proxied'), color: '#27ae60', values: o.map((r) => r.proxy_count ?? 0) },
            { label: t('node.origin_time'), color: '#e67e22', values: o.map((r) => r.avg_proxy_time ?? 0), right: true },
          ]}
        />
      </Card>
    </div>
  );
}

const kLiveSpan = 100; // points kept: five minutes at one every 3 s

// The engine's live throughput, sampled while the page is open.
function LiveThroughput() {
  const samples = useRef<{ at: number; qps: number; recv: number; send: number }[]>([]);
  const live = useLoad(
    async () => {
      const n = await api<{ qps: number; recv_bytes: number; send_bytes: number; proxy_time: number }>('/api/overview/nginx_count', {});
      samples.current = [...samples.current, { at: Date.now() / 1000, qps: n.qps, recv: n.recv_bytes, send: n.send_bytes }].slice(-kLiveSpan);
      return n;
    },
    [],
    3000,
  );
  const s = samples.current;
  return (
    <Card title={t('dash.live_throughput')} extra={live.data && <span class="muted">QPS {formatNumber(live.data.qps)}</span>}>
      <Loading state={live} />
      <LineChart
        testid="live"
        step={5}
        rightUnit="rate"
        x={s.map((p) => p.at)}
        lines={[
          { label: 'QPS', color: '#2f6fde', values: s.map((p) => p.qps), fill: true },
          { label: t('dash.recv'), color: '#27ae60', values: s.map((p) => p.recv), right: true },
          { label: t('dash.send'), color: '#8e44ad', values: s.map((p) => p.send), right: true },
        ]}
      />
    </Card>
  );
}

function Errors() {
  const list = useLoad(() => api<TrendPoint[]>('/api/overview/error_request', {}), [], 60000);
  const rows = ascending(list.data ?? [], (p) => p.timestamp);
  return (
    <Card title={t('dash.error_responses_24_hours')}>
      <Loading state={list} />
      <LineChart
        testid="errors"
        x={rows.map((p) => p.timestamp)}
        lines={[
          { label: '499', color: '#f39c12', values: rows.map((p) => p.err_499) },
          { label: '502', color: '#d9534f', values: rows.map((p) => p.err_502) },
          { label: '504', color: '#8e44ad', values: rows.map((p) => p.err_504) },
        ]}
      />
    </Card>
  );
}

function HostFacts({ live }: { live?: Live }) {
  const sys = live?.sys;
  return (
    <Card
      title={t('dash.host')}
      extra={
        // Their minute-by-minute history has a page of its own.
        <a
          href="/monitor"
          onClick={(e) => {
            e.preventDefault();
            history.pushState(null, '', '/monitor');
            dispatchEvent(new PopStateEvent('popstate'));
          }}
        >
          {t('dash.history')}
        </a>
      }
    >
      <dl class="facts" data-testid="host">
        <dt>{t('dash.cpu')}</dt>
        <dd>{formatPercent(sys?.cpu?.percent)}</dd>
        <dt>{t('dash.memory')}</dt>
        <dd>{formatPercent(sys?.mem?.used_percent)}</dd>
        <dt>{t('dash.load')}</dt>
        <dd>{sys?.loadavg ? [sys.loadavg.last1min, sys.loadavg.last5min, sys.loadavg.last15min].map((x) => Number(x).toFixed(2)).join(' / ') : '-'}</dd>
        {(sys?.disk_list ?? []).slice(0, 4).map((d) => (
          <>
            <dt>
              {t('dash.disk')} {d.mountpoint}
            </dt>
            <dd>{formatPercent(d.used_percent)}</dd>
          </>
        ))}
      </dl>
    </Card>
  );
}

function SlowRequests() {
  const sites = useSites();
  const [site, setSite] = useState('');
  const chosen = site || sites.data?.[0]?.site_id || '';
  const slow = useLoad(() => (chosen ? api<SlowEntry[]>('/api/overview/slow_request', { sites: chosen }) : Promise.resolve([])), [chosen], 60000);
  return (
    <Card
      title={t('dash.slow')}
      extra={
        (sites.data?.length ?? 0) > 0 && (
          <select name="site" aria-label={t('common.site')} value={chosen} onChange={(e) => setSite((e.target as HTMLSelectElement).value)}>
            {sites.data!.map((s) => (
              <option value={s.site_id}>{s.site_name}</option>
            ))}
          </select>
        )
      }
    >
      <ErrorText text={sites.error || slow.error} />
      <table class="table compact" data-testid="slow">
        <TableHead cols={[t('common.time'), t('dash.ip'), t('dash.host_name'), t('dash.uri'), [t('dash.duration'), 'num']]} />
        <tbody>
          {(slow.data ?? []).map((s) => (
            <tr key={s.date + s.uri}>
              <td>{s.date}</td>
              <td>{s.host}</td>
              <td>{s.server_name}</td>
              <td class="wrap">{s.uri}</td>
              <td class="num">{formatMs(s.times)}</td>
            </tr>
          ))}
          <EmptyRow cols={5} show={slow.data?.length === 0} />
        </tbody>
      </table>
    </Card>
  );
}

export function Dashboard() {
  const counts = useLoad(() => api<Counts>('/api/overview/count', {}), [], 5000);
  const live = useLoad(() => api<Live>('/api/overview/count_info', { sites: '' }), [], 5000);
  const [day, setDay] = useState('');
  const infos = useLoad(() => api<Infos>('/api/overview/infos', day ? { start_time: day } : {}), [day], 30000);
  // The rest is asked for once the first figures are on screen, so it never delays them.
  const [more, setMore] = useState(false);
  const first = (counts.data !== undefined || counts.error !== '') && (infos.data !== undefined || infos.error !== '');
  useEffect(() => {
    if (first && !more) setMore(true);
  }, [first]);
  const c = counts.data;
  const l = live.data;
  return (
    <div class="dashboard">
      <Loading state={counts} />
      <div class="figures eight">
        <Figure label={t('dash.requests')} value={c && Math.max(c.request_total ?? 0, l?.count.request_total ?? 0)} state={counts} testid="fig-requests" />
        <Figure label={t('dash.blocked')} value={c?.malicious_total} state={counts} testid="fig-blocked" />
        <Figure label={t('dash.sites')} value={c?.server_total} state={counts} testid="fig-sites" />
        <Figure label={t('dash.proxied')} value={c?.proxy_total} state={counts} testid="fig-proxied" />
        <Figure label={t('dash.proxy_time')} value={c?.avg_proxy_time} state={counts} format={formatMs} testid="fig-proxy-time" />
        <Figure label={t('dash.qps')} value={l?.count.qps} state={live} testid="fig-qps" />
        <Figure label={t('dash.recv')} value={l?.count.recv_bytes} state={live} format={formatRate} testid="fig-recv" />
        <Figure label={t('dash.send')} value={l?.count.send_bytes} state={live} format={formatRate} testid="fig-send" />
      </div>
      <Card
        title={day ? `${t('dash.trend')} · ${day}` : t('dash.trend')}
        extra={<input type="date" name="day" aria-label={t('dash.day')} value={day} max={new Date().toLocaleDateString('sv-SE')} onChange={(e) => setDay((e.target as HTMLInputElement).value)} />}
      >
        <Loading state={infos} />
        {infos.data && <Trend points={infos.data.request} />}
      </Card>
      {more && <MapPart />}
      <Card title={t('dash.intercepts')}>
        <table class="table" data-testid="intercepts">
          <TableHead cols={interceptCols()} />
          <tbody>
            {(infos.data?.intercept ?? []).map((r) => (
              <tr key={r.id}>
                <InterceptCells r={r} />
              </tr>
            ))}
            <EmptyRow cols={6} show={infos.data?.intercept?.length === 0} />
          </tbody>
        </table>
      </Card>
      {more && (
        <>
          <LastHour />
          <div class="columns">
            <Errors />
            <LiveThroughput />
          </div>
          <div class="columns">
            <HostFacts live={l} />
            <SlowRequests />
          </div>
        </>
      )}
    </div>
  );
}
