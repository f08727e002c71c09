// One node's dashboard: its state and live figures, today's totals, its machine, and the
// per-minute charts of the last hour, day or week.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { color, formatBytes, LineChart, type Line } from '../chart';
import { t, tr } from '../i18n';
import { Card, formatNumber, formatTime, Loading, Tabs, useLoad } from '../ui';
import { percentText, statusText, type NodeRow } from './cluster_nodes_model';

interface Dashboard {
  state: NodeRow;
  today_request: number;
  today_malicious: number;
  sites: number;
}

export interface Minute {
  create_time: number;
  [k: string]: number | string;
}

interface Charts {
  qps: Minute[];
  resource_time: Minute[];
  website_flow: Minute[];
  errcode: Minute[];
  system: Minute[];
  disk: Minute[];
}

export type Span = '1' | '2' | '3';

// The range of the per-minute charts (the routes' show_type) and the disk they show.
export function ChartControls(props: { span: Span; onSpan: (s: Span) => void; mountpoint: string; mountpoints: string[]; onMountpoint: (m: string) => void }) {
  return (
    <div class="toolbar">
      <Tabs
        tabs={[
          ['1', tr('最近 1 小时', 'Last hour')],
          ['2', tr('最近 24 小时', 'Last day')],
          ['3', tr('最近 7 天', 'Last week')],
        ]}
        value={props.span}
        onChange={props.onSpan}
      />
      <label>
        {tr('磁盘', 'Disk')}{' '}
        <select data-testid="mountpoint" value={props.mountpoint} onChange={(e) => props.onMountpoint((e.target as HTMLSelectElement).value)}>
          {(props.mountpoints.length ? props.mountpoints : [props.mountpoint]).map((m) => (
            <option value={m}>{m}</option>
          ))}
        </select>
      </label>
    </div>
  );
}

function Figure({ label, value, testid }: { label: string; value: string; testid?: string }) {
  return (
    <div class="figure" data-testid={testid}>
      <div class="figure-value">{value}</div>
      <div class="figure-label">{label}</div>
    </div>
  );
}

function lines(points: Minute[], members: [string, string][]): Line[] {
  return members.map(([key, label], i) => ({ label, values: points.map((p) => Number(p[key]) || 0), color: color(i), fill: i === 0 }));
}

function ChartCard(props: { title: string; points: Minute[]; members: [string, string][]; testid: string; format?: (v: number) => string }) {
  return (
    <Card title={props.title}>
      <LineChart x={props.points.map((p) => Number(p.create_time))} lines={lines(props.points, props.members)} testid={props.testid} format={props.format} />
    </Card>
  );
}

export type ChartKind = 'qps' | 'resource_time' | 'website_flow' | 'errcode' | 'system' | 'host_flow' | 'disk';

interface ChartDef {
  title: string;
  members: [string, string][];
  format?: (v: number) => string;
}

// What each chart draws; the disk's value members differ between a node's and the host's history.
function chartDefs(mountpoint: string, disk: [read: string, write: string]): Record<ChartKind, ChartDef> {
  const inOut: [string, string][] = [
    ['download', tr('下行', 'In')],
    ['upload', tr('上行', 'Out')],
  ];
  return {
    qps: { title: 'QPS', members: [['qps', 'QPS']] },
    resource_time: { title: tr('回源耗时 (ms)', 'Origin time (ms)'), members: [['resource_time', tr('回源耗时', 'Origin time')]] },
    website_flow: { title: tr('网站流量', 'Site traffic'), members: inOut, format: formatBytes },
    errcode: {
      title: tr('状态码', 'Error responses'),
      members: [['total_request', tr('请求', 'Requests')], ...['40x', '499', '500', '502', '503', '504'].map((c): [string, string] => ['err_' + c, c])],
    },
    system: {
      title: tr('CPU 与内存', 'CPU and memory'),
      members: [
        ['cpu', 'CPU'],
        ['mem', tr('内存', 'Memory')],
      ],
      format: (v) => v.toFixed(1) + '%',
    },
    host_flow: { title: tr('主机流量', 'Host traffic'), members: inOut, format: formatBytes },
    disk: {
      title: tr('磁盘读写 (每秒)', 'Disk reads and writes (per second)') + ' ' + mountpoint,
      members: [
        [disk[0], tr('读', 'Read')],
        [disk[1], tr('写', 'Write')],
      ],
      format: formatBytes,
    },
  };
}

// The per-minute charts, each over its own points; test ids are the prefix and the kind.
export function MinuteCharts(props: { charts: [ChartKind, Minute[]][]; mountpoint: string; disk: [string, string]; testid: string }) {
  const defs = chartDefs(props.mountpoint, props.disk);
  return (
    <div class="columns">
      {props.charts.map(([kind, points]) => (
        <ChartCard key={kind} {...defs[kind]} points={points} testid={props.testid + '-' + kind.replace('_', '-')} />
      ))}
    </div>
  );
}

function NodeCharts({ sid, mountpoints }: { sid: string; mountpoints: string[] }) {
  const [span, setSpan] = useState<Span>('1');
  const [mount, setMount] = useState('');
  const mountpoint = mount || mountpoints[0] || '/';
  const charts = useLoad(
    () => api<Charts>('/api/cluster_lower/chart_data', { sid, show_type: Number(span), mountpoint }),
    [sid, span, mountpoint],
    60000,
  );
  const c = charts.data;
  return (
    <>
      <ChartControls span={span} onSpan={setSpan} mountpoint={mountpoint} mountpoints={mountpoints} onMountpoint={setMount} />
      <Loading state={charts} />
      {c && (
        <MinuteCharts
          charts={[
            ['qps', c.qps],
            ['resource_time', c.resource_time],
            ['website_flow', c.website_flow],
            ['errcode', c.errcode],
            ['system', c.system],
            ['host_flow', c.system],
            ['disk', c.disk],
          ]}
          mountpoint={mountpoint}
          disk={['read', 'write']}
          testid="chart"
        />
      )}
    </>
  );
}

function uptime(seconds: number | undefined): string {
  const s = Number(seconds) || 0;
  if (!s) return '-';
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  return d ? tr(`${d} 天 ${h} 小时`, `${d} d ${h} h`) : tr(`${h} 小时`, `${h} h`);
}

export function NodeDashboard({ sid, onBack }: { sid: string; onBack: () => void }) {
  const dash = useLoad(() => api<Dashboard>('/api/cluster_lower/dashboard', { sid }), [sid], 10000);
  const d = dash.data;
  const n = d?.state;
  const rt = n?.realtime;
  const detail = n?.detail;
  const disks = rt?.disk_list ?? [];
  return (
    <div class="node-dashboard" data-testid="node-dashboard">
      <div class="toolbar">
        <button type="button" class="btn plain" data-testid="back-to-nodes" onClick={onBack}>
          ← {tr('节点列表', 'Nodes')}
        </button>
        {n && (
          <h2 data-testid="node-title">
            {n.remark || n.sid} <span class={'badge ' + (n.status !== 1 ? 'warn' : n.is_online ? 'ok' : 'off')}>{statusText(n)}</span>
          </h2>
        )}
      </div>
      <Loading state={dash} />
      {d && n && (
        <>
          <div class="figures">
            <Figure label={tr('今日请求', 'Requests today')} value={formatNumber(d.today_request)} testid="node-requests" />
            <Figure label={tr('今日拦截', 'Blocked today')} value={formatNumber(d.today_malicious)} testid="node-blocked" />
            <Figure label={tr('网站数', 'Sites')} value={formatNumber(d.sites)} testid="node-sites" />
            <Figure label="QPS" value={formatNumber(rt?.qps)} />
            <Figure label={tr('下行', 'In')} value={formatBytes(Number(rt?.download) || 0)} />
            <Figure label={tr('上行', 'Out')} value={formatBytes(Number(rt?.upload) || 0)} />
            <Figure label={tr('回源耗时 (ms)', 'Origin time (ms)')} value={formatNumber(rt?.resource_time)} />
            <Figure label="CPU" value={percentText(rt?.cpu?.percent)} />
            <Figure label={tr('内存', 'Memory')} value={percentText(rt?.mem?.used_percent)} />
          </div>
          <div class="columns">
            <Card title={tr('节点', 'Node')}>
              <dl class="facts" data-testid="node-facts">
                <dt>{tr('节点 ID', 'Node id')}</dt>
                <dd class="mono">{n.sid}</dd>
                <dt>{tr('公网 IP', 'Public address')}</dt>
                <dd>
                  {detail?.server_ip} {detail?.server_ip_location}
                </dd>
                <dt>{tr('内网 IP', 'Local address')}</dt>
                <dd>{detail?.local_ip || '-'}</dd>
                <dt>{tr('分组', 'Group')}</dt>
                <dd>{n.group_id ? '#' + n.group_id : tr('未分组', 'None')}</dd>
                <dt>{tr('添加时间', 'Added')}</dt>
                <dd>{n.create_time ? formatTime(n.create_time) : '-'}</dd>
                <dt>{tr('最后心跳', 'Last heartbeat')}</dt>
                <dd>{n.last_heartbeat_time ? formatTime(n.last_heartbeat_time) : '-'}</dd>
                <dt>{tr('带宽 (Mbps)', 'Bandwidth (Mbps)')}</dt>
                <dd>
                  ↑ {formatNumber(detail?.bandwidth?.upload ?? 0)} / ↓ {formatNumber(detail?.bandwidth?.download ?? 0)}
                </dd>
              </dl>
            </Card>
            <Card title={tr('主机', 'Machine')}>
              <dl class="facts">
                <dt>{tr('主机名', 'Host name')}</dt>
                <dd>{detail?.host?.host_name || '-'}</dd>
                <dt>{tr('系统', 'System')}</dt>
                <dd>{[detail?.host?.platform, detail?.host?.platform_version, detail?.host?.kernel_arch].filter(Boolean).join(' ') || '-'}</dd>
                <dt>{tr('内核', 'Kernel')}</dt>
                <dd>{detail?.host?.kernel_version || '-'}</dd>
                <dt>CPU</dt>
                <dd>
                  {detail?.cpu?.model_name || '-'}
                  {detail?.cpu?.logical_cores ? ` × ${detail.cpu.logical_cores}` : ''}
                </dd>
                <dt>{tr('内存', 'Memory')}</dt>
                <dd>{detail?.mem?.total ? formatBytes(detail.mem.total) : '-'}</dd>
                <dt>{tr('运行时间', 'Up')}</dt>
                <dd>{uptime(detail?.host?.up_time)}</dd>
                <dt>{t('dash.load')}</dt>
                <dd>{rt?.loadavg ? [rt.loadavg.last1min, rt.loadavg.last5min, rt.loadavg.last15min].map((x) => Number(x).toFixed(2)).join(' / ') : '-'}</dd>
              </dl>
            </Card>
            {disks.length > 0 && (
              <Card title={tr('磁盘', 'Disks')}>
                <table class="table compact">
                  <tbody>
                    {disks.map((k) => (
                      <tr>
                        <td>{k.mountpoint}</td>
                        <td class="num">{percentText(k.used_percent)}</td>
                        <td class="num">{k.total ? formatBytes(k.total) : '-'}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </Card>
            )}
          </div>
          <NodeCharts sid={sid} mountpoints={disks.map((k) => k.mountpoint).filter(Boolean)} />
        </>
      )}
    </div>
  );
}
