// Pieces the load-balance, DNS and certificate pages share: whether this console keeps the
// cluster tables (a master), the server's multi-line texts, and the vendor choice list.
import type { ComponentChildren } from 'preact';
import { api } from '../api';
import { tr } from '../i18n';
import { useLoad, type Loaded } from '../ui';

// Groups and DNS accounts live in the master's cluster tables; a standalone console has none.
// The node-choice list reads the node registry, which exists on a master only.
export function useMaster(): Loaded<boolean> {
  return useLoad(
    () => api('/api/wafmasterload/get_dns_balance_node_list', {}).then(
      () => true,
      () => false,
    ),
    [],
  );
}

export function MasterOnly({ children }: { children: ComponentChildren }) {
  const master = useMaster();
  if (master.data === undefined) return <div class="muted">{tr('加载中…', 'Loading…')}</div>;
  if (!master.data)
    return (
      <div class="card muted" data-testid="needs-master">
        {tr('此功能需要集群主控：本控制台为单机版。', 'This needs a cluster master: this console runs standalone.')}
      </div>
    );
  return <>{children}</>;
}

// A server text that breaks its lines with HTML line breaks, shown as lines of plain text.
export function ServerText({ text, class: cls }: { text: string; class?: string }) {
  const lines = text.split(/<\/?br\s*\/?>|\n/i);
  return (
    <div class={cls}>
      {lines.map((l, i) => (
        <div key={i} class="wrap">
          {l}
        </div>
      ))}
    </div>
  );
}

export interface VendorEntry {
  label: string;
  value: string;
  method: { name: string; chinese_name: string }[];
}

// types "dns": the two vendors an account can be made for; "": the taken-over accounts and "none".
export function useVendors(types: 'dns' | ''): Loaded<VendorEntry[]> {
  return useLoad(async () => (await api<{ name: VendorEntry[] | null }>('/api/wafmaster/get_dns_manufacturer_list', { types })).name ?? [], [types]);
}

export const vendorName = (v: string) => (v === 'aliyun' ? tr('阿里云DNS', 'Alibaba Cloud DNS') : v === 'tencent' ? tr('腾讯云DNS', 'Tencent DNSPod') : v);
