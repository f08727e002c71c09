// The node registry's records as the master's node routes give them, and what the node pages
// share about them.
import { api } from '../api';
import { t } from '../i18n';

export interface Bandwidth {
  upload: number;
  download: number;
}

export interface NodeDetail {
  server_ip: string;
  server_ip_location: string;
  local_ip: string;
  host?: {
    host_name?: string;
    boot_time?: number;
    up_time?: number;
    procs?: number;
    os?: string;
    platform?: string;
    platform_version?: string;
    kernel_version?: string;
    kernel_arch?: string;
  };
  cpu?: { model_name?: string; logical_cores?: number; percent?: number };
  mem?: { total?: number; used?: number; used_percent?: number };
  bandwidth?: Bandwidth;
}

export interface Disk {
  mountpoint: string;
  total?: number;
  used?: number;
  used_percent?: number;
  read_bytes_per_second?: number;
  write_bytes_per_second?: number;
}

export interface NetIO {
  name: string;
  sent_per_second?: number;
  recv_per_second?: number;
}

export interface Realtime {
  qps: number;
  upload: number;
  download: number;
  resource_time: number;
  loadavg?: { last1min: number; last5min: number; last15min: number };
  cpu?: { percent?: number; logical_cores?: number };
  mem?: { used_percent?: number; total?: number; used?: number };
  disk_list?: Disk[] | null;
  net_io_list?: NetIO[] | null;
}

export interface NodeRow {
  id: number;
  group_id: number;
  status: number;
  is_online: number;
  type: number;
  create_time: number;
  release_time: number;
  itself: number;
  sid: string;
  last_heartbeat_time: number;
  remark: string;
  detail: NodeDetail;
  realtime: Realtime;
  group_name?: string;
}

export interface Group {
  id: number;
  load_name: string;
}

// The load-balance groups a node may join (all of them; a master has few).
export async function loadGroups(): Promise<Group[]> {
  const r = await api<{ list: Group[] | null }>('/api/wafmasterload/get_load_balance_list', { p: 1, p_size: 1000 });
  return r.list ?? [];
}

// The facts to store with a node: what it reported, with the address and bandwidth the
// administrator set.
export function detailWith(base: NodeDetail, serverIp: string, bandwidth: Bandwidth): NodeDetail {
  return { ...base, server_ip: serverIp.trim(), bandwidth };
}

export function statusText(n: Pick<NodeRow, 'status' | 'is_online'>): string {
  if (n.status !== 1) return t('node.not_added_yet');
  return n.is_online ? t('common.online') : t('common.offline');
}

export { formatPercent as percentText } from '../format';

// Replaces the page's query without leaving the page (the shell routes by path alone).
export function setQuery(query: string): void {
  const url = location.pathname + (query ? '?' + query : '');
  if (url === location.pathname + location.search) return;
  history.pushState(null, '', url);
  dispatchEvent(new PopStateEvent('popstate'));
}
