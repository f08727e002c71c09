// Pieces the load-balance, DNS and certificate pages share: the server's multi-line texts and
// the vendor choice list.
import { api } from '../api';
import { t } from '../i18n';
import { useLoad, type Loaded } from '../ui';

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

export const vendorName = (v: string) => (v === 'aliyun' ? t('lb.alibaba_cloud_dns') : v === 'tencent' ? t('lb.tencent_dnspod') : v);
