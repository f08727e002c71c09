// A cluster master's views of all its nodes at once: the dashboard (today's totals, the two-day
// trend, the map, live throughput, the nodes with their figures, newest blocks and slow requests)
// and the reports merged from every node (intercept and block logs, rule hits).
import { useState } from 'preact/hooks';
import { api } from '../api';
import type { MapData, MapQuery } from '../attack_map';
import { LineChart } from '../chart';
import { t } from '../i18n';
import { Card, formatNumber, formatTime, Loading, TableHead, Tabs, useChunk, useLoad, EmptyRow, Figure, formatRate } from '../ui';
import { region } from '../regions';
import { InterceptCells, interceptCols, type InterceptRow } from '../intercepts';
import { MasterOnly } from '../cluster';
import { LogView } from './logs';
import { RuleHits } from './reports';
import { formatMs, formatPercent } from '../format';

interface NodeRealtime {
  qps: number;
  upload: number;
  download: number;
  resource_time: number;
  cpu?: { percent?: number[] | number };
  mem?: { used_percent?: number };
  loadavg?: { last1min: number };
}
interface ClusterNode {
  id: number;
  sid: string;
  remark: string;
  group_name: string;
  status: number;
  is_online: number;
  itself: number;
  last_heartbeat_time: number;
  detail?: { server_ip?: string; host?: { host_name?: string } };
  realtime: NodeRealtime;
}
interface MapRow {
  ip?: string;
  ip_country?: string;
  ip_province?: string;
  ip_city?: string;
  visits: number;
}
interface ClusterOverview {
  count: { total: number; malicious: number; ip: number; site: number };
  request: { total: number; err_499: number; err_502: number; err_504: number; timestamp_minute: number }[];
  intercept: (InterceptRow & { node_id: number })[];
  slow: { id: number; server_name: string; domain: string; ip: string; method: string; request_uri: string; times: number; timestamp: number }[];
  map: { list: MapRow[] | null; top: MapRow[] | null };
  real_time_data: { net_recv: number; net_send: number; proxy_time: number; qps: number; recv_bytes: number; send_bytes: number };
  node: ClusterNode[];
}


function cpuOf(rt: NodeRealtime): string {
  return formatPercent(rt.cpu?.percent);
}

function nodeName(n: ClusterNode): string {
  return n.remark || n.detail?.host?.host_name || n.detail?.server_ip || n.sid.slice(0, 8);
}

function Nodes({ nodes }: { nodes: ClusterNode[] }) {
  return (
    <Card title={t('common.nodes')}>
      <table class="table compact" data-testid="cluster-nodes">
        <TableHead
          cols={[
            t('common.node'),
            'IP',
            t('common.group'),
            t('common.status'),
            t('common.last_heartbeat'),
            ['QPS', 'num'],
            ['CPU', 'num'],
            [t('dash.memory'), 'num'],
            [t('dash.recv'), 'num'],
            [t('dash.send'), 'num'],
          ]}
        />
        <tbody>
          {nodes.map((n) => (
            <tr key={n.id} data-node={n.id}>
              <td>
                {nodeName(n)} {n.itself === 1 && <span class="tag on">{t('cluster.master')}</span>}
              </td>
              <td>{n.detail?.server_ip ?? ''}</td>
              <td>{n.group_name || '-'}</td>
              <td>
                <span class={n.is_online ? 'dot on' : 'dot off'} />
                {n.status !== 1 ? t('cluster.disabled') : n.is_online ? t('common.online') : t('common.offline')}
              </td>
              <td>{n.last_heartbeat_time ? formatTime(n.last_heartbeat_time) : '-'}</td>
              <td class="num">{formatNumber(n.realtime.qps)}</td>
              <td class="num">{cpuOf(n.realtime)}</td>
              <td class="num">{n.realtime.mem?.used_percent != null ? formatPercent(n.realtime.mem.used_percent) : '-'}</td>
              <td class="num">{formatRate(Number(n.realtime.download) || 0)}</td>
              <td class="num">{formatRate(Number(n.realtime.upload) || 0)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Card>
  );
}

function mapData(reply: ClusterOverview['map'] | undefined, china: boolean): MapData {
  return {
    regions: (reply?.list ?? []).map((r) => ({ name: (china ? r.ip_province : r.ip_country) ?? '', visits: Number(r.visits) || 0 })),
    clients: (reply?.top ?? []).filter((r) => r.ip).map((r) => ({ ip: r.ip!, region: region(r.ip_country, r.ip_province, r.ip_city), visits: Number(r.visits) || 0 })),
  };
}

function ClusterOverview() {
  const [query, setQuery] = useState<MapQuery>({ china: false, blocked: true, days: 7 });
  const view = useLoad(
    () => api<ClusterOverview>('/api/overview/cluster_over_view', { country: query.china ? 1 : 0, request: query.blocked ? 1 : 0, type: 0, query_data: query.days }),
    [query],
    5000,
  );
  const map = useChunk(() => import('../attack_map'), view.data !== undefined);
  const v = view.data;
  if (v && v.node.length === 0)
    return (
      <Card>
        <div class="muted" data-testid="cluster-none">
          {t('cluster.no_node_is_online_this')}
        </div>
      </Card>
    );
  const trend = (v?.request ?? []).slice().sort((a, b) => a.timestamp_minute - b.timestamp_minute);
  const rt = v?.real_time_data;
  const names = new Map((v?.node ?? []).map((n) => [n.id, nodeName(n)]));
  return (
    <div class="dashboard">
      <Loading state={view} />
      <div class="figures" data-testid="cluster-figures">
        <Figure label={t('dash.requests')} value={v?.count.total} state={view} testid="cluster-requests" />
        <Figure label={t('dash.blocked')} value={v?.count.malicious} state={view} testid="cluster-blocked" />
        <Figure label={t('cluster.addresses_today')} value={v?.count.ip} state={view} testid="cluster-ips" />
        <Figure label={t('dash.sites')} value={v?.count.site} state={view} testid="cluster-sites" />
        <Figure label={t('dash.qps')} value={rt?.qps} state={view} testid="cluster-qps" />
        <Figure label={t('dash.recv')} value={rt?.recv_bytes} state={view} format={formatRate} testid="cluster-recv" />
        <Figure label={t('dash.send')} value={rt?.send_bytes} state={view} format={formatRate} testid="cluster-send" />
        <Figure label={t('node.origin_time')} value={rt?.proxy_time} state={view} format={formatMs} testid="cluster-proxy-time" />
        <Figure label={t('cluster.nic_in')} value={rt?.net_recv} state={view} format={formatRate} testid="cluster-net-recv" />
        <Figure label={t('cluster.nic_out')} value={rt?.net_send} state={view} format={formatRate} testid="cluster-net-send" />
      </div>
      <Nodes nodes={v?.node ?? []} />
      <Card title={t('cluster.requests_per_minute_last_two')}>
        <LineChart
          testid="cluster-trend"
          height={220}
          x={trend.map((p) => p.timestamp_minute)}
          lines={[
            { label: t('dash.requests'), color: '#2f6fde', values: trend.map((p) => Number(p.total)), fill: true },
            { label: '499/502/504', color: '#d9534f', values: trend.map((p) => Number(p.err_499) + Number(p.err_502) + Number(p.err_504)), right: true },
          ]}
        />
      </Card>
      {map ? <map.AttackMapCard query={query} onQuery={setQuery} data={mapData(v?.map, query.china)} /> : <Card title={t('common.attack_map')}>{<div class="muted">{t('common.loading')}</div>}</Card>}
      <Card title={t('dash.intercepts')}>
        <table class="table" data-testid="cluster-intercepts">
          <TableHead cols={[...interceptCols(), t('common.node')]} />
          <tbody>
            {(v?.intercept ?? []).map((r) => (
              <tr key={r.id}>
                <InterceptCells r={r} />
                <td>{names.get(r.node_id) ?? r.node_id}</td>
              </tr>
            ))}
            <EmptyRow cols={interceptCols().length + 1} show={v !== undefined && !v?.intercept?.length} />
          </tbody>
        </table>
      </Card>
      <Card title={t('dash.slow')}>
        <table class="table compact" data-testid="cluster-slow">
          <TableHead cols={[t('common.time'), t('dash.ip'), t('dash.host_name'), t('cluster.method'), t('dash.uri'), [t('common.time_ms'), 'num']]} />
          <tbody>
            {(v?.slow ?? []).map((s) => (
              <tr key={s.id}>
                <td>{formatTime(s.timestamp)}</td>
                <td>{s.ip}</td>
                <td>{s.domain || s.server_name}</td>
                <td>{s.method}</td>
                <td class="wrap">{s.request_uri}</td>
                <td class="num">{formatNumber(s.times)}</td>
              </tr>
            ))}
            <EmptyRow cols={6} show={v !== undefined && !v?.slow?.length} />
          </tbody>
        </table>
      </Card>
    </div>
  );
}

function ClusterReports() {
  const [tab, setTab] = useState<'intercept' | 'block' | 'hits'>('intercept');
  return (
    <Card>
      <Tabs<'intercept' | 'block' | 'hits'>
        tabs={[
          ['intercept', t('logs.intercepts')],
          ['block', t('logs.blocks')],
          ['hits', t('common.rule_hits')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'hits' ? <RuleHits cluster /> : <LogView key={tab} kind={tab} cluster />}
    </Card>
  );
}

// Only a cluster master has these tables and routes; elsewhere the pages say so and ask nothing.
export function ClusterOverviewPage() {
  return (
    <MasterOnly>
      <ClusterOverview />
    </MasterOnly>
  );
}

export function ClusterReportsPage() {
  return (
    <MasterOnly>
      <ClusterReports />
    </MasterOnly>
  );
}
