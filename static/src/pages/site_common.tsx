// What the site list and a site's own page share: the site record as the list gives it, the one
// edit call, and the form of a site's domains and ports.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import { Field, Form, Input } from '../ui';

export const lines = (s: string) =>
  s
    .split(/[\s,]+/)
    .map((x) => x.trim())
    .filter(Boolean);

export interface Origin {
  id: string;
  address: string;
  status: string;
  weight: string;
  max_fails: string;
  fail_timeout: string;
  ps: string;
  add_time?: number;
}

export interface SiteRow {
  site_id: string;
  site_name: string;
  status: number;
  load_group_id: number;
  create_time?: number;
  server?: {
    listen_port?: string[] | null;
    listen_ssl_port?: string[] | null;
    listen_ipv6?: number;
    server_name?: string[] | null;
    user_include_text?: string;
    ssl?: {
      is_ssl: number;
      force_https?: number;
      not_after?: string;
      brand?: string;
      Domains?: string[] | null;
      ssl_protocols?: string[] | null;
      ssl_ciphers?: string[] | null;
      ssl_name?: string;
    };
    upstream?: {
      polling_algorithm?: string;
      host?: string;
      source_protocol?: string;
      server?: Origin[] | null;
      check_dns?: { status?: number; inspection_time?: number };
    };
    proxy_info?: { proxy_connect_timeout?: string; proxy_send_timeout?: string; proxy_read_timeout?: string };
    client?: { max_body_size?: string };
  };
}

export function siteDomains(site: SiteRow): string[] {
  return site.server?.server_name ?? [];
}

// One edit of a stored site; the server names the kind in "types".
export function modify(site: SiteRow, types: string, body: Record<string, unknown> = {}) {
  return api<string>('/api/wafmastersite/modify_site', { ...body, site_id: site.site_id, types });
}

// One site as the list gives it, with its certificate facts and origin watch state.
export async function loadSite(siteId: string): Promise<SiteRow> {
  const r = await api<{ list: SiteRow[] | null }>('/api/wafmastersite/get_site_list', { p: 1, p_size: 1, site_name: '', site_id: siteId });
  const site = (r.list ?? []).find((s) => s.site_id === siteId);
  if (!site) throw new Error(t('site.no_such_site') + siteId);
  return site;
}

// Domains, ports and name of one site, changed together as the server checks them together.
export function EditDomains({ site, onDone }: { site: SiteRow; onDone: () => void }) {
  const [name, setName] = useState(site.site_name);
  const [domains, setDomains] = useState(siteDomains(site).join('\n'));
  const [ports, setPorts] = useState((site.server?.listen_port ?? []).join(', '));
  const [sslPorts, setSslPorts] = useState((site.server?.listen_ssl_port ?? []).join(', '));
  return (
    <Form
      testid="edit-domains"
      submit={t('common.save')}
      onSubmit={async () => {
        await modify(site, 'updateDomain', { site_name: name, domain_list: lines(domains), server: { listen_port: lines(ports), listen_ssl_port: lines(sslPorts) } });
        onDone();
      }}
    >
      <Field label={t('site.site_name')}>
        <Input value={name} onValue={setName} required />
      </Field>
      <Field label={t('site.domains_one_a_line')}>
        <textarea rows={3} value={domains} onInput={(e) => setDomains((e.target as HTMLTextAreaElement).value)} required />
      </Field>
      <div class="inline-form">
        <Field label={t('site.http_ports')}>
          <Input value={ports} onValue={setPorts} />
        </Field>
        <Field label={t('site.https_ports')}>
          <Input value={sslPorts} onValue={setSslPorts} />
        </Field>
      </div>
    </Form>
  );
}

// The scheme nginx uses towards a site's origin servers.
export function ProtocolField({ value, onValue }: { value: string; onValue: (v: string) => void }) {
  return (
    <Field label={t('site.origin_protocol')}>
      <select value={value} onChange={(e) => onValue((e.target as HTMLSelectElement).value)}>
        <option value="http">http</option>
        <option value="https">https</option>
      </select>
    </Field>
  );
}

export { formatBytes } from '../format';

export function TextArea(props: { value: string; onValue: (v: string) => void; rows?: number; name?: string; required?: boolean; placeholder?: string }) {
  const { onValue, ...rest } = props;
  return <textarea {...rest} onInput={(e) => onValue((e.target as HTMLTextAreaElement).value)} />;
}
