// This console's own host history, minute by minute: what a node's dashboard charts for a
// cluster node, a console that is not a master keeps for itself (a master keeps its nodes'
// history instead, so there the page points to the node list).
import { useState } from 'preact/hooks';
import { api } from '../api';
import { isMaster, useClusterRole } from '../cluster';
import { t } from '../i18n';
import { Loading, useLoad } from '../ui';
import { ChartControls, MinuteCharts, type Minute, type Span } from './cluster_nodes_dashboard';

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
  return (
    <div data-testid="host-history">
      <ChartControls span={span} onSpan={setSpan} mountpoint={mountpoint} mountpoints={mountpoints} onMountpoint={setMount} />
      <Loading state={history} />
      {history.data && (
        <MinuteCharts
          charts={(['system', 'qps', 'errcode', 'resource_time', 'host_flow', 'disk'] as const).map((k) => [k, points])}
          mountpoint={mountpoint}
          disk={['disk_read', 'disk_write']}
          testid="host-chart"
        />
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
        {t('node.a_cluster_master_keeps_each')}
      </div>
    );
  return <HostCharts />;
}
