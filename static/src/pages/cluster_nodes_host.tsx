// This console's own host history, minute by minute: what a node's dashboard charts for a
// cluster node, a console that is not a master keeps for itself (a master keeps its nodes'
// history instead, so there the page points to the node list).
import { useState } from 'preact/hooks';
import { api } from '../api';
import { formatBytes } from '../chart';
import { isMaster, useClusterRole } from '../cluster';
import { t, tr } from '../i18n';
import { Loading, useLoad } from '../ui';
import { ChartCard, ChartControls, type Minute, type Span } from './cluster_nodes_dashboard';

interface Live {
  sys: { disk_list?: { mountpoint: string }[] | null };
}

function HostCharts() {
  const live = useLoad(() => api<Live>('/api/overview/count_info', { sites: '' }), []);
  const mountpoints = (live.data?.sys.disk_list ?? []).map((d) => d.mountpoint).filter(Boolean);
  const [span, setSpan] = useState<Span>('1');
  const [mount, setMount] = useState('');
  const mountpoint = mount || mountpoints[0] || '/';
  const history = useLoad(
    () => api<Minute[] | null>('/api/monitor/history', { show_type: Number(span), mountpoint }),
    [span, mountpoint],
    60000,
  );
  const points = history.data ?? [];
  const percent = (v: number) => v.toFixed(1) + '%';
  return (
    <div data-testid="host-history">
      <ChartControls span={span} onSpan={setSpan} mountpoint={mountpoint} mountpoints={mountpoints} onMountpoint={setMount} />
      <Loading state={history} />
      {history.data && (
        <div class="columns">
          <ChartCard
            title={tr('CPU 与内存', 'CPU and memory')}
            points={points}
            members={[
              ['cpu', 'CPU'],
              ['mem', tr('内存', 'Memory')],
            ]}
            format={percent}
            testid="host-chart-system"
          />
          <ChartCard title="QPS" points={points} members={[['qps', 'QPS']]} testid="host-chart-qps" />
          <ChartCard
            title={tr('状态码', 'Error responses')}
            points={points}
            members={[
              ['total_request', tr('请求', 'Requests')],
              ['err_40x', '40x'],
              ['err_499', '499'],
              ['err_500', '500'],
              ['err_502', '502'],
              ['err_503', '503'],
              ['err_504', '504'],
            ]}
            testid="host-chart-errcode"
          />
          <ChartCard
            title={tr('回源耗时 (ms)', 'Origin time (ms)')}
            points={points}
            members={[['resource_time', tr('回源耗时', 'Origin time')]]}
            testid="host-chart-resource-time"
          />
          <ChartCard
            title={tr('主机流量', 'Host traffic')}
            points={points}
            members={[
              ['download', tr('下行', 'In')],
              ['upload', tr('上行', 'Out')],
            ]}
            format={formatBytes}
            testid="host-chart-flow"
          />
          <ChartCard
            title={tr('磁盘读写 (每秒)', 'Disk reads and writes (per second)') + ' ' + mountpoint}
            points={points}
            members={[
              ['disk_read', tr('读', 'Read')],
              ['disk_write', tr('写', 'Write')],
            ]}
            format={formatBytes}
            testid="host-chart-disk"
          />
        </div>
      )}
    </div>
  );
}

export function HostHistory() {
  const role = useClusterRole();
  if (role === undefined) return <div class="muted">{t('common.loading')}</div>;
  if (isMaster(role))
    return (
      <div class="card muted" data-testid="host-history-master">
        {tr('集群主控按节点记录历史，请在节点管理中打开各节点的概览。', "A cluster master keeps each node's history: open a node's dashboard under Nodes.")}
      </div>
    );
  return <HostCharts />;
}
