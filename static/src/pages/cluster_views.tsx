// A cluster master's views of all its nodes at once: the dashboard (today's totals, the two-day
// trend, the map, live throughput, the nodes with their figures, newest blocks and slow requests)
// and the reports merged from every node (intercept and block logs, rule hits).
import { useState } from 'preact/hooks';
import { api } from '../api';
import type { MapData, MapQuery } from '../attack_map';
import { LineChart } from '../chart';
import { t, tr } from '../i18n';
import { Card, formatNumber, formatTime, InterceptCells, interceptCols, Loading, region, TableHead, Tabs, useChunk, useLoad, type InterceptRow } from '../ui';
import { MasterOnly } from '../cluster';
import { LogView } from './logs';
import { RuleHits } from './reports';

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

function figure(label: string, value: unknown, testid: string) {
  return (
    <div class="figure" data-testid={testid}>
      <div class="figure-value">{formatNumber(value ?? 0)}</div>
      <div class="figure-label">{label}</div>
    </div>
  );
}

function cpuOf(rt: NodeRealtime): string {
  const p = rt.cpu?.percent;
  const n = Array.isArray(p) ? Number(p[0]) : Number(p);
  return Number.isFinite(n) ? n.toFixed(1) + '%' : '-';
}

function nodeName(n: ClusterNode): string {
  return n.remark || n.detail?.host?.host_name || n.detail?.server_ip || n.sid.slice(0, 8);
}

function Nodes({ nodes }: { nodes: ClusterNode[] }) {
  return (
    <Card title={tr('节点', 'Nodes')}>
      <table class="table compact" data-testid="cluster-nodes">
        <TableHead
          cols={[
            tr('节点', 'Node'),
            'IP',
            tr('分组', 'Group'),
            t('common.status'),
            tr('最后心跳', 'Last heartbeat'),
            ['QPS', 'num'],
            ['CPU', 'num'],
            [t('dash.memory'), 'num'],
            [t('dash.recv'), 'num'],
            [t('dash.send'), 'num'],
          ]}
        />
        <tbody>
          {nodes.map((n) => (
            <tr data-node={n.id}>
              <td>
                {nodeName(n)} {n.itself === 1 && <span class="tag on">{tr('主控', 'Master')}</span>}
              </td>
              <td>{n.detail?.server_ip ?? ''}</td>
              <td>{n.group_name || '-'}</td>
              <td>
                <span class={n.is_online ? 'dot on' : 'dot off'} />
                {n.status !== 1 ? tr('已停用', 'Disabled') : n.is_online ? tr('在线', 'Online') : tr('离线', 'Offline')}
              </td>
              <td>{n.last_heartbeat_time ? formatTime(n.last_heartbeat_time) : '-'}</td>
              <td class="num">{formatNumber(n.realtime.qps)}</td>
              <td class="num">{cpuOf(n.realtime)}</td>
              <td class="num">{n.realtime.mem?.used_percent != null ? Number(n.realtime.mem.used_percent).toFixed(1) + '%' : '-'}</td>
              <td class="num">{formatNumber(n.realtime.download)}</td>
              <td class="num">{formatNumber(n.realtime.upload)}</td>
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
          {tr('没有在线的节点：此控制台不是集群主控，或其节点都不在线。', 'No node is online: this console is not a cluster master, or none of its nodes is online.')}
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
        {figure(t('dash.requests'), v?.count.total, 'cluster-requests')}
        {figure(t('dash.blocked'), v?.count.malicious, 'cluster-blocked')}
        {figure(tr('今日独立 IP', 'Addresses today'), v?.count.ip, 'cluster-ips')}
        {figure(t('dash.sites'), v?.count.site, 'cluster-sites')}
        {figure(t('dash.qps'), rt?.qps, 'cluster-qps')}
        {figure(t('dash.recv'), rt?.recv_bytes, 'cluster-recv')}
        {figure(t('dash.send'), rt?.send_bytes, 'cluster-send')}
        {figure(tr('回源耗时 (ms)', 'Origin time (ms)'), rt?.proxy_time, 'cluster-proxy-time')}
        {figure(tr('网卡下行 (B/s)', 'NIC in (B/s)'), rt?.net_recv, 'cluster-net-recv')}
        {figure(tr('网卡上行 (B/s)', 'NIC out (B/s)'), rt?.net_send, 'cluster-net-send')}
      </div>
      <Nodes nodes={v?.node ?? []} />
      <Card title={tr('请求趋势（近两天，每分钟）', 'Requests per minute, last two days')}>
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
      {map ? <map.AttackMapCard query={query} onQuery={setQuery} data={mapData(v?.map, query.china)} /> : <Card title={tr('攻击地图', 'Attack map')}>{<div class="muted">{t('common.loading')}</div>}</Card>}
      <Card title={t('dash.intercepts')}>
        <table class="table" data-testid="cluster-intercepts">
          <TableHead cols={[...interceptCols(), tr('节点', 'Node')]} />
          <tbody>
            {(v?.intercept ?? []).map((r) => (
              <tr>
                <InterceptCells r={r} />
                <td>{names.get(r.node_id) ?? r.node_id}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Card title={t('dash.slow')}>
        <table class="table compact" data-testid="cluster-slow">
          <TableHead cols={[t('common.time'), t('dash.ip'), t('dash.host_name'), tr('方法', 'Method'), t('dash.uri'), [tr('耗时 (ms)', 'Time (ms)'), 'num']]} />
          <tbody>
            {(v?.slow ?? []).map((s) => (
              <tr>
                <td>{formatTime(s.timestamp)}</td>
                <td>{s.ip}</td>
                <td>{s.domain || s.server_name}</td>
                <td>{s.method}</td>
                <td class="wrap">{s.request_uri}</td>
                <td class="num">{formatNumber(s.times)}</td>
              </tr>
            ))}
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
          ['hits', tr('规则命中', 'Rule hits')],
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
