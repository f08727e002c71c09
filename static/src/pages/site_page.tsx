// A site's own page, opened from the site list: live figures and the nodes that serve it, its
// origins and origin watch, its certificate and TLS settings, proxy settings, IPv6, custom nginx
// text and load-balance group, and its logs with their daily archives.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { api, download } from '../api';
import { isMaster, useClusterRole } from '../cluster';
import { t } from '../i18n';
import { said, ActionButton, Card, DeleteButton, Dialog, ErrorText, Field, Form, Input, Loading, Tabs, TableHead, Tick, formatNumber, formatTime, useLoad, PemField, EmptyRow } from '../ui';
import { EditDomains, ProtocolField, TextArea, formatBytes, lines, loadSite, modify, siteDomains, type Origin, type SiteRow } from './site_common';
import { formatRate } from '../format';

// A form that shows the server's success text beside its button, its refusal under it.
// One note for one save: the server's own words, else "Saved".
function SaveForm(props: { testid: string; onSubmit: () => Promise<unknown>; children: ComponentChildren; submit?: string }) {
  return (
    <Form testid={props.testid} submit={props.submit ?? t('common.save')} onSubmit={props.onSubmit} done={(r) => said(r, t('common.saved'))}>
      {props.children}
    </Form>
  );
}

const statusName = (s: string) => (s === '1' ? t('site.on') : s === '2' ? t('site.backup') : s === '0' ? t('site.off') : s);

// ---- Overview: live figures, state, the nodes that serve the site ----

interface Figures {
  site_id: string;
  access_num: number;
  interception_num: number;
  real_time_send: number;
  real_time_recv: number;
}

function Overview({ site, reload }: { site: SiteRow; reload: () => void }) {
  const figures = useLoad(async () => {
    const all = await api<Figures[] | null>('/api/wafmastersite/get_real_time_data', {});
    return (all ?? []).find((f) => f.site_id === site.site_id);
  }, [site.site_id], 5000);
  const f = figures.data;
  const s = site.server;
  return (
    <div>
      <div class="figures" data-testid="site-figures">
        <Figure label={t('dash.requests')} value={f ? formatNumber(f.access_num) : '-'} />
        <Figure label={t('dash.blocked')} value={f ? formatNumber(f.interception_num) : '-'} />
        <Figure label={t('dash.send')} value={f ? formatRate(f.real_time_send) : '-'} />
        <Figure label={t('dash.recv')} value={f ? formatRate(f.real_time_recv) : '-'} />
      </div>
      {figures.error && <ErrorText text={figures.error} />}
      <div class="columns">
        <Card title={t('site.domains_and_ports')}>
          <dl class="facts">
            <dt>{t('site.domains')}</dt>
            <dd class="wrap">{siteDomains(site).join(', ')}</dd>
            <dt>{t('site.http_ports')}</dt>
            <dd>{(s?.listen_port ?? []).join(', ') || '-'}</dd>
            <dt>{t('site.https_ports')}</dt>
            <dd>{(s?.listen_ssl_port ?? []).join(', ') || '-'}</dd>
            <dt>{t('common.status')}</dt>
            <dd>
              <ActionButton testid="site-status" onClick={async () => (await modify(site, 'startStopSite', { status: site.status ? 0 : 1 }), reload())}>
                {site.status ? t('site.running_pause') : t('site.paused_start')}
              </ActionButton>
            </dd>
          </dl>
          <details>
            <summary>{t('site.change_domains_and_ports')}</summary>
            <EditDomains site={site} onDone={reload} />
          </details>
        </Card>
        <ServingNodes site={site} />
      </div>
    </div>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div class="figure">
      <div class="figure-value">{value}</div>
      <div class="figure-label">{label}</div>
    </div>
  );
}

interface GroupNode {
  sid: string;
  itself: number;
  remark: string;
}

// The online nodes of the site's load-balance group; an ungrouped site is served by this console.
function useGroupNodes(site: SiteRow) {
  return useLoad(
    async () => (site.load_group_id > 0 ? ((await api<GroupNode[] | null>('/api/wafmastersite/get_site_all_node', { load_group_id: site.load_group_id })) ?? []) : []),
    [site.load_group_id],
  );
}

function ServingNodes({ site }: { site: SiteRow }) {
  const nodes = useGroupNodes(site);
  return (
    <Card title={t('site.serving_nodes')}>
      {site.load_group_id > 0 ? (
        <>
          <Loading state={nodes} />
          <table class="table compact" data-testid="site-nodes">
            <TableHead cols={['SID', t('common.notes')]} />
            <tbody>
              {(nodes.data ?? []).map((n) => (
                <tr key={n.sid}>
                  <td>
                    {n.sid}
                    {n.itself ? ' ' + t('site.master') : ''}
                  </td>
                  <td>{n.remark}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {nodes.data?.length === 0 && <div class="muted">{t('site.no_node_of_the_group')}</div>}
        </>
      ) : (
        <div class="muted">{t('site.in_no_load_balance_group')}</div>
      )}
    </Card>
  );
}

// ---- Origins ----

function OriginFields({ o, set, withStatus }: { o: Origin; set: (o: Origin) => void; withStatus?: boolean }) {
  const f = (k: keyof Origin) => (v: string) => set({ ...o, [k]: v });
  return (
    <>
      <Field label={t('site.address_e_g_10_0')}>
        <Input name="address" value={o.address} onValue={f('address')} required />
      </Field>
      <div class="inline-form">
        {withStatus && (
          <Field label={t('common.status')}>
            <select value={o.status} onChange={(e) => f('status')((e.target as HTMLSelectElement).value)}>
              {['1', '2', '0'].map((s) => (
                <option value={s}>{statusName(s)}</option>
              ))}
            </select>
          </Field>
        )}
        <Field label={t('common.weight')}>
          <Input name="weight" value={o.weight} onValue={f('weight')} size={4} />
        </Field>
        <Field label={t('common.max_fails')}>
          <Input name="max_fails" value={o.max_fails} onValue={f('max_fails')} size={4} />
        </Field>
        <Field label={t('common.fail_timeout_s')}>
          <Input name="fail_timeout" value={o.fail_timeout} onValue={f('fail_timeout')} size={6} />
        </Field>
        <Field label={t('common.notes')}>
          <Input name="ps" value={o.ps} onValue={f('ps')} />
        </Field>
      </div>
    </>
  );
}

const originBody = (o: Partial<Origin>) => ({ server: { upstream: { server: [o] } } });

function Origins({ site, reload }: { site: SiteRow; reload: () => void }) {
  const up = site.server?.upstream ?? {};
  const [editing, setEditing] = useState<Origin>();
  const blank: Origin = { id: '', address: '', status: '1', weight: '1', max_fails: '2', fail_timeout: '600', ps: '' };
  const [adding, setAdding] = useState<Origin>(blank);
  return (
    <div>
      <Card title={t('site.origin_servers')}>
        <table class="table" data-testid="origins">
          <TableHead cols={[t('common.address'), t('common.status'), t('common.weight'), t('common.max_fails'), t('site.fail_timeout'), t('common.notes'), t('common.actions')]} />
          <tbody>
            {(up.server ?? []).map((o) => (
              <tr key={o.id} data-origin={o.address}>
                <td class="wrap">{o.address}</td>
                <td>
                  <ActionButton
                    title={t('site.switch_on_or_off')}
                    onClick={async () => (await modify(site, 'modifyUpstreamNode', originBody({ id: o.id, address: '', status: o.status === '0' ? '1' : '0' })), reload())}
                  >
                    {statusName(o.status)}
                  </ActionButton>
                </td>
                <td>{up.polling_algorithm === 'round_robin' || !up.polling_algorithm ? o.weight : '-'}</td>
                <td>{o.max_fails}</td>
                <td>{/^\d+$/.test(o.fail_timeout) ? o.fail_timeout + 's' : o.fail_timeout}</td>
                <td>{o.ps}</td>
                <td>
                  <button type="button" class="btn plain" onClick={() => setEditing({ ...o })}>
                    {t('common.edit')}
                  </button>
                  <DeleteButton what={t('del.origin', { name: o.address })} run={() => modify(site, 'delUpstreamNode', originBody({ id: o.id }))} done={reload} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <h3 class="sub">{t('site.add_an_origin_server')}</h3>
        <SaveForm
          testid="add-origin"
          submit={t('common.add')}
          onSubmit={async () => {
            const { id: _id, status: _status, ...o } = adding;
            const r = await modify(site, 'addUpstreamNode', originBody(o));
            setAdding(blank);
            reload();
            return r;
          }}
        >
          <OriginFields o={adding} set={setAdding} />
        </SaveForm>
      </Card>
      <Card title={t('site.proxying_to_the_origins')}>
        <UpstreamSettings site={site} reload={reload} />
      </Card>
      <Card title={t('site.origin_host_name_watch')}>
        <DnsWatch site={site} reload={reload} />
      </Card>
      {editing && (
        <Dialog title={editing.address} onClose={() => setEditing(undefined)}>
          <Form
            testid="edit-origin"
            submit={t('common.save')}
            onSubmit={async () => {
              await modify(site, 'modifyUpstreamNode', originBody(editing));
              setEditing(undefined);
              reload();
            }}
          >
            <OriginFields o={editing} set={setEditing} withStatus />
          </Form>
        </Dialog>
      )}
    </div>
  );
}

// nginx's names for "the host name the visitor asked for": the console's own variable (a
// request without a Host header gets "default"), and nginx's.
const kVisitorHosts = ['$host_optimize', '$host', '$http_host'];

function UpstreamSettings({ site, reload }: { site: SiteRow; reload: () => void }) {
  const up = site.server?.upstream ?? {};
  const [algorithm, setAlgorithm] = useState(up.polling_algorithm || 'round_robin');
  const stored = up.host ?? '';
  const [hostKind, setHostKind] = useState<'visitor' | 'other'>(!stored || kVisitorHosts.includes(stored) ? 'visitor' : 'other');
  const [other, setOther] = useState(kVisitorHosts.includes(stored) ? '' : stored);
  // The visitor's host keeps the stored variable; a new choice of it takes the console's own.
  const host = hostKind === 'visitor' ? (kVisitorHosts.includes(stored) ? stored : '$host_optimize') : other.trim();
  const [protocol, setProtocol] = useState(up.source_protocol || 'http');
  return (
    <SaveForm
      testid="upstream"
      onSubmit={async () => {
        const r = await modify(site, 'modifyUpstream', { server: { upstream: { polling_algorithm: algorithm, host, source_protocol: protocol } } });
        reload();
        return r;
      }}
    >
      <div class="inline-form">
        <Field label={t('site.balancing')}>
          <select value={algorithm} onChange={(e) => setAlgorithm((e.target as HTMLSelectElement).value)}>
            <option value="round_robin">{t('site.round_robin_weighted')}</option>
            <option value="ip_hash">{t('site.by_client_address')}</option>
            <option value="least_conn">{t('site.fewest_connections')}</option>
            <option value="sticky">{t('site.sticky')}</option>
          </select>
        </Field>
        <ProtocolField value={protocol} onValue={setProtocol} />
        <Field label={t('site.host_header_sent')}>
          <select name="host_kind" value={hostKind} onChange={(e) => setHostKind((e.target as HTMLSelectElement).value as 'visitor' | 'other')}>
            <option value="visitor">{t('site.host_visitor')}</option>
            <option value="other">{t('site.host_other')}</option>
          </select>
        </Field>
        {hostKind === 'other' && (
          <Field label={t('site.host_name_sent')} hint={t('site.host_name_sent_hint')}>
            <Input name="host" value={other} onValue={setOther} required placeholder="origin.example.com" />
          </Field>
        )}
      </div>
    </SaveForm>
  );
}

function DnsWatch({ site, reload }: { site: SiteRow; reload: () => void }) {
  const watch = site.server?.upstream?.check_dns ?? {};
  const on = watch.status === 1;
  const [every, setEvery] = useState(String(watch.inspection_time || 30));
  return (
    <SaveForm
      testid="dns-watch"
      submit={on ? t('site.stop_watching') : t('site.start_watching')}
      onSubmit={async () => {
        const r = await api<string>('/api/wafmastersite/modify_resolver', { site_id: site.site_id, status: on ? 0 : 1, inspection_time: Number(every) || 30 });
        reload();
        return r;
      }}
    >
      <p class="muted">
        {t('site.origins_given_by_host_name')}{' '}
        {on ? t('site.now_on') : t('site.now_off')}
      </p>
      {!on && (
        <Field label={t('site.interval_s')}>
          <Input type="number" min={1} value={every} onValue={setEvery} style={{ width: '8em' }} />
        </Field>
      )}
    </SaveForm>
  );
}

// ---- HTTPS ----

function CertForm({ site, reload, replace }: { site: SiteRow; reload: () => void; replace?: boolean }) {
  const [chain, setChain] = useState('');
  const [key, setKey] = useState('');
  const [ports, setPorts] = useState((site.server?.listen_ssl_port ?? []).join(', ') || '443');
  return (
    <SaveForm
      testid="open-cert"
      submit={replace ? t('site.replace_certificate') : t('site.switch_https_on')}
      onSubmit={async () => {
        const r = await modify(site, 'openCert', { server: { listen_ssl_port: lines(ports), ssl: { is_ssl: 1, full_chain: chain, private_key: key } } });
        setKey('');
        setChain('');
        reload();
        return r;
      }}
    >
      <PemField label={t('common.certificate_chain_pem')} name="full_chain" value={chain} onValue={setChain} required />
      <PemField label={t('common.private_key_pem')} name="private_key" value={key} onValue={setKey} required />
      <Field label={t('site.https_ports')}>
        <Input name="ssl_ports" value={ports} onValue={setPorts} />
      </Field>
    </SaveForm>
  );
}

function TlsSettings({ site, reload }: { site: SiteRow; reload: () => void }) {
  const ssl = site.server?.ssl;
  const offered = useLoad(() => api<string[]>('/api/wafmastersite/get_ssl_protocols', {}), []);
  // Older records keep the names in one blank-separated text.
  const [protocols, setProtocols] = useState<string[]>((ssl?.ssl_protocols ?? []).flatMap((p) => p.split(/\s+/)).filter(Boolean));
  const [ciphers, setCiphers] = useState((ssl?.ssl_ciphers ?? []).join('\n'));
  return (
    <SaveForm
      testid="tls"
      onSubmit={async () => {
        const r = await modify(site, 'modifySsl', { server: { ssl: { ssl_protocols: protocols, ssl_ciphers: lines(ciphers) } } });
        reload();
        return r;
      }}
    >
      <Field label={t('site.protocols')}>
        <div class="checks">
          <Loading state={offered} />
          {(offered.data ?? []).map((p) => (
            <Tick item={p} chosen={protocols} onChange={setProtocols}>
              {p}
            </Tick>
          ))}
        </div>
      </Field>
      <Field label={t('site.cipher_suites')} hint={t('site.as_nginx_ssl_ciphers_takes')}>
        <TextArea rows={2} value={ciphers} onValue={setCiphers} />
      </Field>
    </SaveForm>
  );
}

function Https({ site, reload }: { site: SiteRow; reload: () => void }) {
  const ssl = site.server?.ssl;
  if (!ssl?.is_ssl)
    return (
      <Card title={t('site.switch_https_on')}>
        <CertForm site={site} reload={reload} />
      </Card>
    );
  return (
    <div>
      <Card
        title={t('site.certificate')}
        extra={
          <span>
            <ActionButton onClick={() => download('/api/wafmastersite/download_ssl', { site_id: site.site_id }, site.site_id + '.zip')}>{t('site.download')}</ActionButton>{' '}
            <ActionButton
              testid="close-cert"
              kind="danger"
              confirm={t('site.the_site_will_be_served')}
              onClick={async () => (await modify(site, 'closeCert', { server: { ssl: { is_ssl: 0 } } }), reload())}
            >
              {t('site.switch_https_off')}
            </ActionButton>
          </span>
        }
      >
        <dl class="facts" data-testid="cert-facts">
          <dt>{t('site.issuer')}</dt>
          <dd>{ssl.brand || '-'}</dd>
          <dt>{t('common.names')}</dt>
          <dd class="wrap" data-testid="cert-names">{(ssl.Domains ?? []).join(', ') || '-'}</dd>
          <dt>{t('site.valid_until')}</dt>
          <dd>{(ssl.not_after ?? '').replace('T', ' ').replace('Z', ' UTC')}</dd>
          <dt>{t('site.https_ports')}</dt>
          <dd>{(site.server?.listen_ssl_port ?? []).join(', ')}</dd>
          <dt>{t('site.force_https')}</dt>
          <dd>
            <ActionButton onClick={async () => (await modify(site, ssl.force_https ? 'closeForceHttps' : 'openForceHttps', { server: { ssl: { force_https: ssl.force_https ? 0 : 1 } } }), reload())}>
              {ssl.force_https ? t('site.on_switch_off') : t('site.off_switch_on')}
            </ActionButton>
          </dd>
        </dl>
        <details>
          <summary>{t('site.replace_the_certificate')}</summary>
          <CertForm site={site} reload={reload} replace />
        </details>
      </Card>
      <Card title={t('site.tls_settings')}>
        <TlsSettings site={site} reload={reload} />
      </Card>
    </div>
  );
}

// ---- Settings: proxy time-outs, IPv6, custom nginx text, load-balance group ----

function ProxySettings({ site, reload }: { site: SiteRow; reload: () => void }) {
  const p = site.server?.proxy_info ?? {};
  const [connect, setConnect] = useState(p.proxy_connect_timeout ?? '');
  const [send, setSend] = useState(p.proxy_send_timeout ?? '');
  const [read, setRead] = useState(p.proxy_read_timeout ?? '');
  const [body, setBody] = useState(site.server?.client?.max_body_size ?? '');
  return (
    <SaveForm
      testid="proxy"
      onSubmit={async () => {
        const r = await modify(site, 'modifyCommon', {
          server: { proxy_info: { proxy_connect_timeout: connect, proxy_send_timeout: send, proxy_read_timeout: read }, client: { max_body_size: body } },
        });
        reload();
        return r;
      }}
    >
      <div class="inline-form">
        <Field label={t('site.connect_time_out')} >
          <Input name="proxy_connect_timeout" value={connect} onValue={setConnect} size={8} placeholder="60s" />
        </Field>
        <Field label={t('site.send_time_out')} >
          <Input name="proxy_send_timeout" value={send} onValue={setSend} size={8} placeholder="60s" />
        </Field>
        <Field label={t('site.read_time_out')} >
          <Input name="proxy_read_timeout" value={read} onValue={setRead} size={8} placeholder="60s" />
        </Field>
        <Field label={t('site.largest_request_body')} >
          <Input name="max_body_size" value={body} onValue={setBody} size={8} placeholder="50m" />
        </Field>
      </div>
    </SaveForm>
  );
}

function UserInclude({ site, reload }: { site: SiteRow; reload: () => void }) {
  const [text, setText] = useState(site.server?.user_include_text ?? '');
  return (
    <SaveForm
      testid="user-include"
      onSubmit={async () => {
        const r = await modify(site, 'modifyUserIncludeText', { server: { user_include_text: text } });
        reload();
        return r;
      }}
    >
      <Field
        label={t('site.custom_nginx_text_inside_the')}
        hint={t('site.text_nginx_refuses_is_not')}
      >
        <TextArea name="user_include_text" rows={10} value={text} onValue={setText} />
      </Field>
    </SaveForm>
  );
}

interface LoadGroup {
  id: number;
  load_name: string;
}

function GroupMove({ site, reload }: { site: SiteRow; reload: () => void }) {
  const master = isMaster(useClusterRole());
  const [group, setGroup] = useState(String(site.load_group_id || ''));
  // Only a master has the groups' table: elsewhere nothing is asked.
  const groups = useLoad(
    async () => (master ? ((await api<{ list: LoadGroup[] | null }>('/api/wafmasterload/get_load_balance_list', { keyword: '', p: 1, p_size: 1000 })).list ?? []) : []),
    [master],
  );
  const current = (groups.data ?? []).find((g) => String(g.id) === String(site.load_group_id));
  return (
    <div>
      <p>
        {t('site.group_now')}
        {site.load_group_id ? (current ? `${current.load_name} (${site.load_group_id})` : site.load_group_id) : t('site.none')}
      </p>
      {!master ? (
        <div class="muted">{t('site.load_balance_groups_are_kept')}</div>
      ) : (
        <SaveForm
          testid="group-move"
          submit={t('site.move')}
          onSubmit={async () => {
            const r = await modify(site, 'modifyLoadBalance', { load_group_id: Number(group) });
            reload();
            return r;
          }}
        >
          <Loading state={groups} />
          <Field label={t('common.load_balance_group')}>
            <select value={group} onChange={(e) => setGroup((e.target as HTMLSelectElement).value)} required>
              <option value="">-</option>
              {(groups.data ?? []).map((g) => (
                <option value={String(g.id)}>{g.load_name}</option>
              ))}
            </select>
          </Field>
        </SaveForm>
      )}
    </div>
  );
}

function Settings({ site, reload }: { site: SiteRow; reload: () => void }) {
  const ipv6 = site.server?.listen_ipv6 === 1;
  return (
    <div>
      <Card title={t('site.proxy_time_outs_and_request')}>
        <ProxySettings site={site} reload={reload} />
      </Card>
      <Card title="IPv6">
        <p>
          {ipv6 ? t('site.the_site_listens_on_ipv6') : t('site.the_site_listens_on_ipv4')}{' '}
          <ActionButton testid="ipv6" onClick={async () => (await modify(site, 'ipv6', { server: { listen_ipv6: ipv6 ? 0 : 1 } }), reload())}>
            {ipv6 ? t('site.stop_listening_on_ipv6') : t('site.listen_on_ipv6')}
          </ActionButton>
        </p>
      </Card>
      <Card title={t('site.custom_nginx_text')}>
        <UserInclude site={site} reload={reload} />
      </Card>
      <Card title={t('common.load_balance_group')}>
        <GroupMove site={site} reload={reload} />
      </Card>
    </div>
  );
}

// ---- Logs ----

interface Archive {
  name: string;
  timestamp: number;
  size: number;
}

// Which copy of the logs: this console's own, or one node of the site's group.
function NodePicker({ site, value, onChange }: { site: SiteRow; value: string; onChange: (sid: string) => void }) {
  const nodes = useGroupNodes(site);
  const others = (nodes.data ?? []).filter((n) => !n.itself);
  if (!others.length) return null;
  return (
    <Field label={t('common.node')}>
      <select value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        <option value="">{t('site.this_console')}</option>
        {others.map((n) => (
          <option value={n.sid}>{n.remark || n.sid}</option>
        ))}
      </select>
    </Field>
  );
}

function Logs({ site }: { site: SiteRow }) {
  const [kind, setKind] = useState<'access' | 'error'>('access');
  const [node, setNode] = useState('');
  const where = { site_id: site.site_id, load_group_id: node ? site.load_group_id : 0, node_id: node, itself: 0 };
  const live = useLoad(() => api<string>('/api/wafmastersite/get_site_log', { ...where, types: kind }), [kind, node]);
  return (
    <div>
      <Card
        title={t('site.live_log_last_1000_lines')}
        extra={
          <span class="toolbar">
            <NodePicker site={site} value={node} onChange={setNode} />
            <select data-testid="log-kind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as 'access' | 'error')}>
              <option value="access">{t('site.access_log')}</option>
              <option value="error">{t('site.error_log')}</option>
            </select>
            <button type="button" class="btn plain" onClick={live.reload}>
              {t('common.refresh')}
            </button>
            <ActionButton
              kind="danger"
              confirm={t('site.empty_this_log')}
              onClick={async () => (await api('/api/wafmastersite/clear_site_log', { ...where, types: kind }), live.reload())}
            >
              {t('common.clear')}
            </ActionButton>
          </span>
        }
      >
        <Loading state={live} />
        <pre class="code log" data-testid="site-log">
          {live.data || t('common.empty')}
        </pre>
      </Card>
      <Archives site={site} where={where} local={!node} />
    </div>
  );
}

function Archives({ site, where, local }: { site: SiteRow; where: Record<string, unknown>; local: boolean }) {
  const [kind, setKind] = useState('access');
  const list = useLoad(() => api<Archive[] | null>('/api/wafmastersite/get_log_list', { ...where, types: kind }), [kind, JSON.stringify(where)]);
  return (
    <Card
      title={t('site.log_archives')}
      extra={
        <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
          <option value="access">{t('site.access_log')}</option>
          <option value="error">{t('site.error_log')}</option>
          <option value="slow">{t('site.slow_requests')}</option>
        </select>
      }
    >
      <Loading state={list} />
      <table class="table compact" data-testid="log-archives">
        <TableHead cols={[t('site.file'), t('common.time'), [t('site.size'), 'num'], t('common.actions')]} />
        <tbody>
          {(list.data ?? []).map((a) => (
            <tr key={a.name}>
              <td>{a.name}</td>
              <td>{formatTime(a.timestamp)}</td>
              <td class="num">{formatBytes(a.size)}</td>
              <td>
                {local && (
                  <ActionButton onClick={() => download('/api/wafmastersite/download_log', { ...where, types: kind, filename: a.name, download: 1 }, a.name)}>
                    {t('site.download')}
                  </ActionButton>
                )}
                <DeleteButton what={t('del.log_archive', { name: a.name })} run={() => api('/api/wafmastersite/download_log', { ...where, types: kind, filename: a.name, delete: 1 })} done={list.reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={4} show={list.data?.length === 0} />
        </tbody>
      </table>
      {!list.loading && !(list.data ?? []).length && <div class="muted">{t('common.empty')}</div>}
    </Card>
  );
}

// ---- The page ----

type TabKey = 'overview' | 'origins' | 'https' | 'settings' | 'logs';

export function SitePage({ siteId, onBack }: { siteId: string; onBack: () => void }) {
  const site = useLoad(() => loadSite(siteId), [siteId]);
  const [tab, setTab] = useState<TabKey>('overview');
  const s = site.data;
  return (
    <div class="site-page" data-testid="site-page" data-site={siteId}>
      <div class="toolbar">
        <button type="button" class="btn plain" data-testid="back-to-sites" onClick={onBack}>
          ← {t('site.all_sites')}
        </button>
        {s && <h2>{s.site_name}</h2>}
        {s && <span class="muted">{siteDomains(s).join(', ')}</span>}
      </div>
      <Loading state={site} />
      {s && (
        <>
          <Tabs<TabKey>
            value={tab}
            onChange={setTab}
            tabs={[
              ['overview', t('site.overview')],
              ['origins', t('site.origins')],
              ['https', 'HTTPS'],
              ['settings', t('site.settings')],
              ['logs', t('site.logs')],
            ]}
          />
          {tab === 'overview' && <Overview site={s} reload={site.reload} />}
          {tab === 'origins' && <Origins site={s} reload={site.reload} />}
          {tab === 'https' && <Https site={s} reload={site.reload} />}
          {tab === 'settings' && <Settings site={s} reload={site.reload} />}
          {tab === 'logs' && <Logs site={s} />}
        </>
      )}
    </div>
  );
}
