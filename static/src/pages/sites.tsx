// Sites: the list with search and paging, a new site with its domains, ports, origin servers
// and an optional certificate, each site's own page (?site=<id>), and TCP/UDP port forwarding.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import { ActionButton, Card, DeleteButton, Dialog, Field, Form, Input, Loading, Pager, SearchBox, Tabs, useLoad, PemField, EmptyRow } from '../ui';
import { EditDomains, ProtocolField, lines, modify, siteDomains, type SiteRow } from './site_common';
import { PortForwarding } from './site_forwarding';
import { SitePage } from './site_page';

function NewSite({ onDone }: { onDone: () => void }) {
  const [name, setName] = useState('');
  const [domains, setDomains] = useState('');
  const [ports, setPorts] = useState('80');
  const [sslPorts, setSslPorts] = useState('443');
  const [origins, setOrigins] = useState('');
  const [protocol, setProtocol] = useState('http');
  const [chain, setChain] = useState('');
  const [key, setKey] = useState('');
  const submit = async () => {
    const domainList = lines(domains);
    const ssl = chain.trim() && key.trim();
    await api('/api/wafmastersite/create_site', {
      site_name: name || domainList[0] || '',
      domain_list: domainList,
      status: 1,
      is_cdn: 0,
      server: {
        listen_port: lines(ports),
        listen_ssl_port: ssl ? lines(sslPorts) : [],
        listen_ipv6: 0,
        ssl: ssl ? { is_ssl: 1, force_https: 0, full_chain: chain, private_key: key } : { is_ssl: 0, force_https: 0 },
        upstream: {
          polling_algorithm: 'round_robin',
          host: '$host_optimize',
          source_protocol: protocol,
          server: lines(origins).map((address) => ({ address })),
        },
        user_include_text: '',
      },
    });
    onDone();
  };
  return (
    <Form onSubmit={submit} submit={t('common.save')} testid="new-site">
      <Field label={t('site.site_name')}>
        <Input name="site_name" value={name} onValue={setName} placeholder={t('site.first_domain_when_empty')} />
      </Field>
      <Field label={t('site.domains_one_a_line')}>
        <textarea name="domains" rows={3} value={domains} onInput={(e) => setDomains((e.target as HTMLTextAreaElement).value)} required />
      </Field>
      <div class="inline-form">
        <Field label={t('site.http_ports')}>
          <Input name="ports" value={ports} onValue={setPorts} />
        </Field>
        <Field label={t('site.https_ports')}>
          <Input name="ssl_ports" value={sslPorts} onValue={setSslPorts} />
        </Field>
        <ProtocolField value={protocol} onValue={setProtocol} />
      </div>
      <Field label={t('site.origin_servers_one_a_line')}>
        <textarea name="origins" rows={2} value={origins} onInput={(e) => setOrigins((e.target as HTMLTextAreaElement).value)} required />
      </Field>
      <details>
        <summary>{t('site.certificate_optional')}</summary>
        <PemField label={t('common.certificate_chain_pem')} name="full_chain" rows={4} value={chain} onValue={setChain} />
        <PemField label={t('common.private_key_pem')} name="private_key" rows={4} value={key} onValue={setKey} />
      </details>
    </Form>
  );
}

// The site named in the address (?site=<id>), followed through the browser's back and forward.
function useOpenSite(): [string, (id: string) => void] {
  const read = () => new URLSearchParams(location.search).get('site') ?? '';
  const [id, setId] = useState(read);
  useEffect(() => {
    const pop = () => setId(read());
    addEventListener('popstate', pop);
    return () => removeEventListener('popstate', pop);
  }, []);
  const open = (next: string) => {
    history.pushState(null, '', location.pathname + (next ? '?site=' + encodeURIComponent(next) : ''));
    setId(next);
  };
  return [id, open];
}

function SiteList({ onOpen }: { onOpen: (id: string) => void }) {
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<SiteRow>();
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: SiteRow[] | null }>('/api/wafmastersite/get_site_list', { p: page, p_size: size, site_name: search, site_id: '' }), [page, search]);
  return (
    <Card>
      <div class="toolbar">
        <button type="button" class="btn primary" data-testid="add-site" onClick={() => setCreating(true)}>
          {t('common.add')}
        </button>
        <SearchBox class="search" onSearch={(k) => (setPage(1), setSearch(k))} />
      </div>
      <Loading state={list} />
      <table class="table" data-testid="sites">
        <thead>
          <tr>
            <th>{t('common.site')}</th>
            <th>{t('site.domains')}</th>
            <th>{t('site.ports')}</th>
            <th>{t('site.origins')}</th>
            <th>HTTPS</th>
            <th>{t('common.status')}</th>
            <th>{t('common.actions')}</th>
          </tr>
        </thead>
        <tbody>
          {(list.data?.list ?? []).map((s) => (
            <tr key={s.site_id} data-site={s.site_id}>
              <td>
                <a
                  href={'?site=' + encodeURIComponent(s.site_id)}
                  data-testid="open-site"
                  onClick={(e) => {
                    e.preventDefault();
                    onOpen(s.site_id);
                  }}
                >
                  {s.site_name}
                </a>
              </td>
              <td class="wrap">{siteDomains(s).join(', ')}</td>
              <td>{[...(s.server?.listen_port ?? []), ...(s.server?.listen_ssl_port ?? [])].join(', ')}</td>
              <td class="wrap">{(s.server?.upstream?.server ?? []).map((o) => o.address).join(', ')}</td>
              <td>{s.server?.ssl?.is_ssl ? (s.server.ssl.not_after ?? '').slice(0, 10) || '✓' : '-'}</td>
              <td>
                <ActionButton onClick={async () => (await modify(s, 'startStopSite', { status: s.status ? 0 : 1 }), list.reload())}>
                  {s.status ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
              </td>
              <td>
                <button type="button" class="btn plain" onClick={() => setEditing(s)}>
                  {t('common.edit')}
                </button>
                {s.server?.ssl?.is_ssl ? (
                  <ActionButton onClick={async () => (await modify(s, s.server?.ssl?.force_https ? 'closeForceHttps' : 'openForceHttps', { server: { ssl: { force_https: s.server?.ssl?.force_https ? 0 : 1 } } }), list.reload())}>
                    {s.server.ssl.force_https ? t('site.stop_forcing_https') : t('site.force_https')}
                  </ActionButton>
                ) : null}
                <DeleteButton what={t('del.site', { name: s.site_name })} also={t('del.site_also')} run={() => api('/api/wafmastersite/delete_site', { site_id: s.site_id })} done={list.reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={7} show={list.data !== undefined && !list.data?.list?.length} text={search ? t('common.empty') : t('site.none_yet')} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
      {editing && (
        <Dialog title={editing.site_name} onClose={() => setEditing(undefined)}>
          <EditDomains site={editing} onDone={() => (setEditing(undefined), list.reload())} />
        </Dialog>
      )}
      {creating && (
        <Dialog title={t('site.new_site')} onClose={() => setCreating(false)}>
          <NewSite onDone={() => (setCreating(false), list.reload())} />
        </Dialog>
      )}
    </Card>
  );
}

export function Sites() {
  const [site, openSite] = useOpenSite();
  const [tab, setTab] = useState<'sites' | 'forwarding'>('sites');
  if (site) return <SitePage siteId={site} onBack={() => openSite('')} />;
  return (
    <div>
      <Tabs
        value={tab}
        onChange={setTab}
        tabs={[
          ['sites', t('site.sites')],
          ['forwarding', t('site.port_forwarding')],
        ]}
      />
      {tab === 'sites' ? <SiteList onOpen={openSite} /> : <PortForwarding />}
    </div>
  );
}
