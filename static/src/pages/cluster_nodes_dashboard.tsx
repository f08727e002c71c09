// One node's dashboard: its state and live figures, today's totals, its machine, and the
// per-minute charts of the last hour, day or week.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { color, LineChart, type Line, type Unit } from '../chart';
import { formatBytes, formatMs, formatRate } from '../format';
import { t } from '../i18n';
import { Card, formatNumber, formatTime, Loading, Tabs, useLoad } from '../ui';
import { loadGroups, percentText, statusText, type NodeRow } from './cluster_nodes_model';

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
          ['1', t('node.last_hour')],
          ['2', t('node.last_day')],
          ['3', t('node.last_week')],
        ]}
        value={props.span}
        onChange={props.onSpan}
      />
      <label>
        {t('dash.disk')}{' '}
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

// A minute without a sample of its chart's source: a gap in the line, never a 0.
type Sampled = (p: Minute) => boolean;

function lines(points: Minute[], members: [string, string][], sampled: Sampled): Line[] {
  return members.map(([key, label], i) => ({ label, values: points.map((p) => (sampled(p) ? Number(p[key]) || 0 : null)), color: color(i), fill: i === 0 }));
}

// A fresh console's history starts with placeholder rows of time 0: they are no minute to draw.
export function realMinutes(points: Minute[]): Minute[] {
  return points.filter((p) => Number(p.create_time) > 0);
}

// The host's own figures come from its samples, which a real host never reports as no memory
// in use; a minute the host history has no sample of (before the console ran) keeps the
// request counts of that minute but has none of these.
const hostSampled: Sampled = (p) => !('mem' in p) || Number(p.mem) > 0 || Number(p.cpu) > 0;
const diskSampled: Sampled = (p) => !('disk_used' in p) || Number(p.disk_used) > 0;
const anySampled: Sampled = () => true;

function ChartCard(props: { title: string; points: Minute[]; members: [string, string][]; testid: string; unit?: Unit; sampled?: Sampled }) {
  const points = realMinutes(props.points)
    .slice()
    .sort((a, b) => Number(a.create_time) - Number(b.create_time));
  return (
    <Card title={props.title}>
      <LineChart x={points.map((p) => Number(p.create_time))} step={60} lines={lines(points, props.members, props.sampled ?? anySampled)} testid={props.testid} unit={props.unit} />
    </Card>
  );
}

export type ChartKind = 'qps' | 'resource_time' | 'website_flow' | 'errcode' | 'system' | 'host_flow' | 'disk';

interface ChartDef {
  title: string;
  members: [string, string][];
  unit?: Unit;
  sampled?: Sampled;
}

// What each chart draws; the disk's value members differ between a node's and the host's history.
function chartDefs(mountpoint: string, disk: [read: string, write: string]): Record<ChartKind, ChartDef> {
  const inOut: [string, string][] = [
    ['download', t('node.in')],
    ['upload', t('node.out')],
  ];
  return {
    qps: { title: 'QPS', members: [['qps', 'QPS']], sampled: hostSampled },
    resource_time: { title: t('node.origin_time'), members: [['resource_time', t('node.origin_time')]], unit: 'ms' },
    website_flow: { title: t('node.site_traffic'), members: inOut, unit: 'rate' },
    errcode: {
      title: t('node.error_responses'),
      members: [['total_request', t('common.requests')], ...['40x', '499', '500', '502', '503', '504'].map((c): [string, string] => ['err_' + c, c])],
    },
    system: {
      title: t('node.cpu_and_memory'),
      members: [
        ['cpu', 'CPU'],
        ['mem', t('dash.memory')],
      ],
      unit: 'percent',
      sampled: hostSampled,
    },
    host_flow: { title: t('node.host_traffic'), members: inOut, unit: 'rate', sampled: hostSampled },
    disk: {
      title: t('node.disk_reads_and_writes_of', { disk: mountpoint }),
      members: [
        [disk[0], t('common.read')],
        [disk[1], t('common.write')],
      ],
      unit: 'rate',
      sampled: diskSampled,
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

// Added or not, online or not, and whether the node is a temporary one (with its release time).
export function NodeStatus({ node }: { node: NodeRow }) {
  return (
    <>
      <span class={'badge ' + (node.status !== 1 ? 'warn' : node.is_online ? 'ok' : 'off')}>{statusText(node)}</span>
      {node.type === 2 && (
        <span class="badge" title={node.release_time ? formatTime(node.release_time) : t('node.released_by_hand')}>
          {t('node.temporary')}
        </span>
      )}
    </>
  );
}

function uptime(seconds: number | undefined): string {
  const s = Number(seconds) || 0;
  if (!s) return '-';
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  return d ? t('unit.days_hours', { d, h }) : t('unit.hours', { h });
}

export function NodeDashboard({ sid, onBack }: { sid: string; onBack: () => void }) {
  const dash = useLoad(() => api<Dashboard>('/api/cluster_lower/dashboard', { sid }), [sid], 10000);
  const groups = useLoad(loadGroups, []);
  const d = dash.data;
  const n = d?.state;
  const rt = n?.realtime;
  const detail = n?.detail;
  const disks = rt?.disk_list ?? [];
  return (
    <div class="node-dashboard" data-testid="node-dashboard">
      <div class="toolbar">
        <button type="button" class="btn plain" data-testid="back-to-nodes" onClick={onBack}>
          ← {t('node.nodes')}
        </button>
        {n && (
          <h2 data-testid="node-title">
            {n.remark || n.sid} <NodeStatus node={n} />
          </h2>
        )}
      </div>
      <Loading state={dash} />
      {d && n && (
        <>
          <div class="figures">
            <Figure label={t('dash.requests')} value={formatNumber(d.today_request)} testid="node-requests" />
            <Figure label={t('dash.blocked')} value={formatNumber(d.today_malicious)} testid="node-blocked" />
            <Figure label={t('dash.sites')} value={formatNumber(d.sites)} testid="node-sites" />
            <Figure label="QPS" value={formatNumber(rt?.qps)} />
            <Figure label={t('node.in')} value={formatRate(Number(rt?.download) || 0)} />
            <Figure label={t('node.out')} value={formatRate(Number(rt?.upload) || 0)} />
            <Figure label={t('node.origin_time')} value={formatMs(rt?.resource_time)} />
            <Figure label="CPU" value={percentText(rt?.cpu?.percent)} />
            <Figure label={t('dash.memory')} value={percentText(rt?.mem?.used_percent)} />
          </div>
          <div class="columns">
            <Card title={t('common.node')}>
              <dl class="facts" data-testid="node-facts">
                <dt>{t('node.node_id')}</dt>
                <dd class="mono">{n.sid}</dd>
                <dt>{t('node.public_address')}</dt>
                <dd>
                  {detail?.server_ip} {detail?.server_ip_location}
                </dd>
                <dt>{t('node.local_address')}</dt>
                <dd>{detail?.local_ip || '-'}</dd>
                <dt>{t('common.group')}</dt>
                <dd>{n.group_id ? (groups.data?.find((g) => g.id === n.group_id)?.load_name ?? '#' + n.group_id) : t('node.none')}</dd>
                <dt>{t('common.added')}</dt>
                <dd>{n.create_time ? formatTime(n.create_time) : '-'}</dd>
                <dt>{t('common.last_heartbeat')}</dt>
                <dd>{n.last_heartbeat_time ? formatTime(n.last_heartbeat_time) : '-'}</dd>
                <dt>{t('node.bandwidth_mbps')}</dt>
                <dd>
                  ↑ {formatNumber(detail?.bandwidth?.upload ?? 0)} / ↓ {formatNumber(detail?.bandwidth?.download ?? 0)}
                </dd>
              </dl>
            </Card>
            <Card title={t('node.machine')}>
              <dl class="facts">
                <dt>{t('common.host_name')}</dt>
                <dd>{detail?.host?.host_name || '-'}</dd>
                <dt>{t('common.system')}</dt>
                <dd>{[detail?.host?.platform, detail?.host?.platform_version, detail?.host?.kernel_arch].filter(Boolean).join(' ') || '-'}</dd>
                <dt>{t('node.kernel')}</dt>
                <dd>{detail?.host?.kernel_version || '-'}</dd>
                <dt>CPU</dt>
                <dd>
                  {detail?.cpu?.model_name || '-'}
                  {detail?.cpu?.logical_cores ? ` × ${detail.cpu.logical_cores}` : ''}
                </dd>
                <dt>{t('dash.memory')}</dt>
                <dd>{detail?.mem?.total ? formatBytes(detail.mem.total) : '-'}</dd>
                <dt>{t('common.up')}</dt>
                <dd>{uptime(detail?.host?.up_time)}</dd>
                <dt>{t('dash.load')}</dt>
                <dd>{rt?.loadavg ? [rt.loadavg.last1min, rt.loadavg.last5min, rt.loadavg.last15min].map((x) => Number(x).toFixed(2)).join(' / ') : '-'}</dd>
              </dl>
            </Card>
            {disks.length > 0 && (
              <Card title={t('node.disks')}>
                <table class="table compact">
                  <tbody>
                    {disks.map((k) => (
                      <tr key={k.mountpoint}>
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
