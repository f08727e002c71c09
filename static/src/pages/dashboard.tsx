// The dashboard: today's counters and live figures, the per-minute trend, the newest blocks,
// where attacks come from, and the host's resources.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { api } from '../api';
import { t, type TextKey } from '../i18n';
import { Card, formatNumber, formatTime, interceptCols, Loading, region, TableHead, useLoad } from '../ui';

interface Counts {
  request_total: number;
  proxy_total: number;
  server_total: number;
  malicious_total: number;
  avg_proxy_time: number;
}
interface Live {
  count: { request_total: number; malicious_total: number; qps: number; recv_bytes: number; send_bytes: number; proxy_time: number };
  sys: {
    cpu?: { percent?: number[] | number; logical_cores?: number };
    mem?: { used_percent?: number; total?: number; used?: number };
    disk_list?: { mountpoint: string; used_percent: number }[];
    loadavg?: { last1min: number; last5min: number; last15min: number };
  };
  slow: { host?: string; uri?: string; request_uri?: string; proxy_time?: number; time?: number }[];
}
interface TrendPoint {
  timestamp: number;
  request: number;
  err_499: number;
  err_502: number;
  err_504: number;
}
interface Intercept {
  id: number;
  time: number;
  ip: string;
  ip_country: string;
  ip_province: string;
  ip_city: string;
  host: string;
  request_uri: string;
  risk_type: string;
  action: string;
}
interface Infos {
  intercept: Intercept[];
  request: TrendPoint[];
}
interface AttackMap {
  top: { ip: string; country: string; province: string; city: string; visits: number }[];
  map: { country: string; visits: number }[];
}

function Figure({ label, value, testid }: { label: TextKey; value: unknown; testid: string }) {
  return (
    <div class="figure" data-testid={testid}>
      <div class="figure-value">{formatNumber(value ?? 0)}</div>
      <div class="figure-label">{t(label)}</div>
    </div>
  );
}

function Trend({ points }: { points: TrendPoint[] }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | undefined>(undefined);
  useEffect(() => {
    if (!box.current) return;
    const data: uPlot.AlignedData = [
      points.map((p) => p.timestamp),
      points.map((p) => p.request),
      points.map((p) => p.err_499 + p.err_502 + p.err_504),
    ];
    const width = box.current.clientWidth || 600;
    if (!plot.current) {
      plot.current = new uPlot(
        {
          width,
          height: 220,
          series: [
            {},
            { label: t('dash.requests'), stroke: '#2f6fde', fill: 'rgba(47,111,222,0.12)', width: 1.5 },
            { label: '499/502/504', stroke: '#d9534f', width: 1 },
          ],
          axes: [{}, { size: 60 }],
        },
        data,
        box.current,
      );
    } else {
      plot.current.setData(data);
    }
  }, [points]);
  useEffect(() => () => plot.current?.destroy(), []);
  return <div ref={box} class="chart" data-testid="trend" />;
}

function percent(v: unknown): string {
  const n = Array.isArray(v) ? Number(v[0]) : Number(v);
  return Number.isFinite(n) ? n.toFixed(1) + '%' : '-';
}

export function Dashboard() {
  const counts = useLoad(() => api<Counts>('/api/overview/count', {}), [], 5000);
  const live = useLoad(() => api<Live>('/api/overview/count_info', { sites: '' }), [], 3000);
  const infos = useLoad(() => api<Infos>('/api/overview/infos', {}), [], 30000);
  const map = useLoad(() => api<AttackMap>('/api/overview/attack_map', {}), [], 60000);
  const c = counts.data;
  const l = live.data;
  return (
    <div class="dashboard">
      <Loading state={counts} />
      <div class="figures">
        <Figure label="dash.requests" value={Math.max(c?.request_total ?? 0, l?.count.request_total ?? 0)} testid="fig-requests" />
        <Figure label="dash.blocked" value={c?.malicious_total} testid="fig-blocked" />
        <Figure label="dash.sites" value={c?.server_total} testid="fig-sites" />
        <Figure label="dash.proxied" value={c?.proxy_total} testid="fig-proxied" />
        <Figure label="dash.proxy_time" value={c?.avg_proxy_time} testid="fig-proxy-time" />
        <Figure label="dash.qps" value={l?.count.qps} testid="fig-qps" />
        <Figure label="dash.recv" value={l?.count.recv_bytes} testid="fig-recv" />
        <Figure label="dash.send" value={l?.count.send_bytes} testid="fig-send" />
      </div>
      <Card title={t('dash.trend')}>
        <Loading state={infos} />
        {infos.data && <Trend points={infos.data.request} />}
      </Card>
      <div class="columns">
        <Card title={t('dash.top_ip')}>
          <Loading state={map} />
          <table class="table compact" data-testid="top-ips">
            <thead>
              <tr>
                <th>{t('dash.ip')}</th>
                <th>{t('dash.region')}</th>
                <th class="num">{t('dash.visits')}</th>
              </tr>
            </thead>
            <tbody>
              {(map.data?.top ?? []).slice(0, 10).map((r) => (
                <tr>
                  <td>{r.ip}</td>
                  <td>{region(r.country, r.province, r.city)}</td>
                  <td class="num">{formatNumber(r.visits)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
        <Card title={t('dash.top_region')}>
          <table class="table compact" data-testid="top-regions">
            <tbody>
              {(map.data?.map ?? []).slice(0, 10).map((r) => {
                const max = Math.max(1, ...(map.data?.map ?? []).map((x) => Number(x.visits)));
                return (
                  <tr>
                    <td>{r.country}</td>
                    <td class="bar-cell">
                      <span class="bar" style={{ width: (100 * Number(r.visits)) / max + '%' }} />
                    </td>
                    <td class="num">{formatNumber(r.visits)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </Card>
        <Card title={t('dash.host')}>
          <dl class="facts" data-testid="host">
            <dt>{t('dash.cpu')}</dt>
            <dd>{percent(l?.sys.cpu?.percent)}</dd>
            <dt>{t('dash.memory')}</dt>
            <dd>{percent(l?.sys.mem?.used_percent)}</dd>
            <dt>{t('dash.load')}</dt>
            <dd>{l?.sys.loadavg ? [l.sys.loadavg.last1min, l.sys.loadavg.last5min, l.sys.loadavg.last15min].map((x) => Number(x).toFixed(2)).join(' / ') : '-'}</dd>
            {(l?.sys.disk_list ?? []).slice(0, 4).map((d) => (
              <>
                <dt>
                  {t('dash.disk')} {d.mountpoint}
                </dt>
                <dd>{percent(d.used_percent)}</dd>
              </>
            ))}
          </dl>
        </Card>
      </div>
      <Card title={t('dash.intercepts')}>
        <table class="table" data-testid="intercepts">
          <TableHead cols={interceptCols()} />
          <tbody>
            {(infos.data?.intercept ?? []).map((r) => (
              <tr>
                <td>{formatTime(r.time)}</td>
                <td>{r.ip}</td>
                <td>{region(r.ip_country, r.ip_province, r.ip_city)}</td>
                <td>{r.host}</td>
                <td class="wrap">{r.request_uri}</td>
                <td>{r.risk_type}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      {l && l.slow.length > 0 && (
        <Card title={t('dash.slow')}>
          <table class="table compact">
            <tbody>
              {l.slow.map((s) => (
                <tr>
                  <td>{s.host}</td>
                  <td class="wrap">{s.uri ?? s.request_uri}</td>
                  <td class="num">{formatNumber(s.proxy_time)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}
    </div>
  );
}
