// A site's own page, opened from the site list: live figures and the nodes that serve it, its
// origins and origin watch, its certificate and TLS settings, proxy settings, IPv6, custom nginx
// text and load-balance group, and its logs with their daily archives.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { api, download } from '../api';
import { isMaster, useClusterRole } from '../cluster';
import { t, tr } from '../i18n';
import { ActionButton, Card, DeleteButton, Dialog, ErrorText, Field, Form, Input, Loading, Tabs, TableHead, Tick, formatNumber, formatTime, useLoad } from '../ui';
import { EditDomains, ProtocolField, TextArea, formatBytes, lines, loadSite, modify, siteDomains, type Origin, type SiteRow } from './site_common';

// A form that shows the server's success text beside its button, its refusal under it.
function SaveForm(props: { testid: string; onSubmit: () => Promise<unknown>; children: ComponentChildren; submit?: string }) {
  const [saved, setSaved] = useState('');
  return (
    <Form
      testid={props.testid}
      submit={props.submit ?? t('common.save')}
      onSubmit={async () => {
        setSaved('');
        const r = await props.onSubmit();
        setSaved(typeof r === 'string' && r ? r : t('common.saved'));
      }}
      extra={saved && <span class="muted" data-testid={props.testid + '-saved'}>{saved}</span>}
    >
      {props.children}
    </Form>
  );
}

const statusName = (s: string) => (s === '1' ? tr('开启', 'On') : s === '2' ? tr('备用', 'Backup') : s === '0' ? tr('关闭', 'Off') : s);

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
        <Figure label={t('dash.send')} value={f ? formatBytes(f.real_time_send) + '/s' : '-'} />
        <Figure label={t('dash.recv')} value={f ? formatBytes(f.real_time_recv) + '/s' : '-'} />
      </div>
      {figures.error && <ErrorText text={figures.error} />}
      <div class="columns">
        <Card title={tr('域名与端口', 'Domains and ports')}>
          <dl class="facts">
            <dt>{tr('域名', 'Domains')}</dt>
            <dd class="wrap">{siteDomains(site).join(', ')}</dd>
            <dt>{tr('HTTP 端口', 'HTTP ports')}</dt>
            <dd>{(s?.listen_port ?? []).join(', ') || '-'}</dd>
            <dt>{tr('HTTPS 端口', 'HTTPS ports')}</dt>
            <dd>{(s?.listen_ssl_port ?? []).join(', ') || '-'}</dd>
            <dt>{t('common.status')}</dt>
            <dd>
              <ActionButton testid="site-status" onClick={async () => (await modify(site, 'startStopSite', { status: site.status ? 0 : 1 }), reload())}>
                {site.status ? tr('运行中，点击暂停', 'Running; pause') : tr('已暂停，点击启动', 'Paused; start')}
              </ActionButton>
            </dd>
          </dl>
          <details>
            <summary>{tr('修改域名与端口', 'Change domains and ports')}</summary>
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
    <Card title={tr('服务节点', 'Serving nodes')}>
      {site.load_group_id > 0 ? (
        <>
          <Loading state={nodes} />
          <table class="table compact" data-testid="site-nodes">
            <TableHead cols={['SID', t('common.notes')]} />
            <tbody>
              {(nodes.data ?? []).map((n) => (
                <tr>
                  <td>
                    {n.sid}
                    {n.itself ? ' ' + tr('（主控）', '(master)') : ''}
                  </td>
                  <td>{n.remark}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {nodes.data?.length === 0 && <div class="muted">{tr('分组内暂无在线节点', 'No node of the group is online')}</div>}
        </>
      ) : (
        <div class="muted">{tr('未加入负载均衡分组，由本机提供服务', 'In no load-balance group: this console serves it')}</div>
      )}
    </Card>
  );
}

// ---- Origins ----

function OriginFields({ o, set, withStatus }: { o: Origin; set: (o: Origin) => void; withStatus?: boolean }) {
  const f = (k: keyof Origin) => (v: string) => set({ ...o, [k]: v });
  return (
    <>
      <Field label={tr('地址（如 10.0.0.2:8080 或 https://origin.example.com）', 'Address (e.g. 10.0.0.2:8080 or https://origin.example.com)')}>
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
        <Field label={tr('权重', 'Weight')}>
          <Input name="weight" value={o.weight} onValue={f('weight')} size={4} />
        </Field>
        <Field label={tr('失败次数', 'Max fails')}>
          <Input name="max_fails" value={o.max_fails} onValue={f('max_fails')} size={4} />
        </Field>
        <Field label={tr('重连时间（秒）', 'Fail timeout (s)')}>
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
      <Card title={tr('源站', 'Origin servers')}>
        <table class="table" data-testid="origins">
          <TableHead cols={[tr('地址', 'Address'), t('common.status'), tr('权重', 'Weight'), tr('失败次数', 'Max fails'), tr('重连时间', 'Fail timeout'), t('common.notes'), t('common.actions')]} />
          <tbody>
            {(up.server ?? []).map((o) => (
              <tr data-origin={o.address}>
                <td class="wrap">{o.address}</td>
                <td>
                  <ActionButton
                    title={tr('点击切换开启/关闭', 'Switch on or off')}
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
                  <DeleteButton run={() => modify(site, 'delUpstreamNode', originBody({ id: o.id }))} done={reload} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <h3 class="sub">{tr('添加源站', 'Add an origin server')}</h3>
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
      <Card title={tr('回源设置', 'Proxying to the origins')}>
        <UpstreamSettings site={site} reload={reload} />
      </Card>
      <Card title={tr('回源域名解析巡检', 'Origin host-name watch')}>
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

function UpstreamSettings({ site, reload }: { site: SiteRow; reload: () => void }) {
  const up = site.server?.upstream ?? {};
  const [algorithm, setAlgorithm] = useState(up.polling_algorithm || 'round_robin');
  const [host, setHost] = useState(up.host ?? '');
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
        <Field label={tr('负载方式', 'Balancing')}>
          <select value={algorithm} onChange={(e) => setAlgorithm((e.target as HTMLSelectElement).value)}>
            <option value="round_robin">{tr('轮询（按权重）', 'Round robin (weighted)')}</option>
            <option value="ip_hash">{tr('按来源 IP', 'By client address')}</option>
            <option value="least_conn">{tr('最少连接', 'Fewest connections')}</option>
            <option value="sticky">{tr('会话保持', 'Sticky')}</option>
          </select>
        </Field>
        <ProtocolField value={protocol} onValue={setProtocol} />
        <Field label={tr('发送域名（Host）', 'Host header sent')} hint={tr('留空则不变', 'Empty keeps the stored one')}>
          <Input name="host" value={host} onValue={setHost} />
        </Field>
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
      submit={on ? tr('关闭巡检', 'Stop watching') : tr('开启巡检', 'Start watching')}
      onSubmit={async () => {
        const r = await api<string>('/api/wafmastersite/modify_resolver', { site_id: site.site_id, status: on ? 0 : 1, inspection_time: Number(every) || 30 });
        reload();
        return r;
      }}
    >
      <p class="muted">
        {tr(
          '源站以域名给出时，定期重新解析，地址变化后自动重载 nginx。',
          'Origins given by host name are resolved again and again; nginx reloads when their addresses change.',
        )}{' '}
        {on ? tr('当前：已开启', 'Now: on') : tr('当前：未开启', 'Now: off')}
      </p>
      {!on && (
        <Field label={tr('巡检间隔（秒）', 'Interval (s)')}>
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
      submit={replace ? tr('更换证书', 'Replace certificate') : tr('开启 HTTPS', 'Switch HTTPS on')}
      onSubmit={async () => {
        const r = await modify(site, 'openCert', { server: { listen_ssl_port: lines(ports), ssl: { is_ssl: 1, full_chain: chain, private_key: key } } });
        setKey('');
        setChain('');
        reload();
        return r;
      }}
    >
      <Field label={tr('证书（PEM，含中间证书）', 'Certificate chain (PEM)')}>
        <TextArea name="full_chain" rows={5} value={chain} onValue={setChain} required />
      </Field>
      <Field label={tr('私钥（PEM）', 'Private key (PEM)')}>
        <TextArea name="private_key" rows={5} value={key} onValue={setKey} required />
      </Field>
      <Field label={tr('HTTPS 端口', 'HTTPS ports')}>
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
      <Field label={tr('安全协议', 'Protocols')}>
        <div class="checks">
          <Loading state={offered} />
          {(offered.data ?? []).map((p) => (
            <Tick item={p} chosen={protocols} onChange={setProtocols}>
              {p}
            </Tick>
          ))}
        </div>
      </Field>
      <Field label={tr('加密套件', 'Cipher suites')} hint={tr('nginx 的 ssl_ciphers 写法，如 EECDH+AES128:RSA+AES128', 'As nginx ssl_ciphers takes them, e.g. EECDH+AES128:RSA+AES128')}>
        <TextArea rows={2} value={ciphers} onValue={setCiphers} />
      </Field>
    </SaveForm>
  );
}

function Https({ site, reload }: { site: SiteRow; reload: () => void }) {
  const ssl = site.server?.ssl;
  if (!ssl?.is_ssl)
    return (
      <Card title={tr('开启 HTTPS', 'Switch HTTPS on')}>
        <CertForm site={site} reload={reload} />
      </Card>
    );
  return (
    <div>
      <Card
        title={tr('证书', 'Certificate')}
        extra={
          <span>
            <ActionButton onClick={() => download('/api/wafmastersite/download_ssl', { site_id: site.site_id }, site.site_id + '.zip')}>{tr('下载', 'Download')}</ActionButton>{' '}
            <ActionButton
              testid="close-cert"
              kind="danger"
              confirm={tr('关闭后网站只以 HTTP 提供服务，确定吗？', 'The site will be served over HTTP only. Go on?')}
              onClick={async () => (await modify(site, 'closeCert', { server: { ssl: { is_ssl: 0 } } }), reload())}
            >
              {tr('关闭 HTTPS', 'Switch HTTPS off')}
            </ActionButton>
          </span>
        }
      >
        <dl class="facts" data-testid="cert-facts">
          <dt>{tr('颁发者', 'Issuer')}</dt>
          <dd>{ssl.brand || '-'}</dd>
          <dt>{tr('域名', 'Names')}</dt>
          <dd class="wrap" data-testid="cert-names">{(ssl.Domains ?? []).join(', ') || '-'}</dd>
          <dt>{tr('到期时间', 'Valid until')}</dt>
          <dd>{(ssl.not_after ?? '').replace('T', ' ').replace('Z', ' UTC')}</dd>
          <dt>{tr('HTTPS 端口', 'HTTPS ports')}</dt>
          <dd>{(site.server?.listen_ssl_port ?? []).join(', ')}</dd>
          <dt>{tr('强制 HTTPS', 'Force HTTPS')}</dt>
          <dd>
            <ActionButton onClick={async () => (await modify(site, ssl.force_https ? 'closeForceHttps' : 'openForceHttps', { server: { ssl: { force_https: ssl.force_https ? 0 : 1 } } }), reload())}>
              {ssl.force_https ? tr('已开启，点击关闭', 'On; switch off') : tr('未开启，点击开启', 'Off; switch on')}
            </ActionButton>
          </dd>
        </dl>
        <details>
          <summary>{tr('更换证书', 'Replace the certificate')}</summary>
          <CertForm site={site} reload={reload} replace />
        </details>
      </Card>
      <Card title={tr('TLS 设置', 'TLS settings')}>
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
        <Field label={tr('连接超时', 'Connect time-out')} >
          <Input name="proxy_connect_timeout" value={connect} onValue={setConnect} size={8} placeholder="60s" />
        </Field>
        <Field label={tr('发送超时', 'Send time-out')} >
          <Input name="proxy_send_timeout" value={send} onValue={setSend} size={8} placeholder="60s" />
        </Field>
        <Field label={tr('读取超时', 'Read time-out')} >
          <Input name="proxy_read_timeout" value={read} onValue={setRead} size={8} placeholder="60s" />
        </Field>
        <Field label={tr('请求体上限', 'Largest request body')} >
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
        label={tr('自定义 nginx 配置（写入网站的 server 块）', "Custom nginx text (inside the site's server block)")}
        hint={tr('nginx 检测不通过时不保存，并显示 nginx 的提示；空内容保留原有配置。', 'Text nginx refuses is not kept and nginx says why; an empty text keeps the stored one.')}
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
        {tr('当前分组：', 'Group now: ')}
        {site.load_group_id ? (current ? `${current.load_name} (${site.load_group_id})` : site.load_group_id) : tr('未分组', 'none')}
      </p>
      {!master ? (
        <div class="muted">{tr('负载均衡分组在集群主控上管理。', 'Load-balance groups are kept on a cluster master.')}</div>
      ) : (
        <SaveForm
          testid="group-move"
          submit={tr('移动', 'Move')}
          onSubmit={async () => {
            const r = await modify(site, 'modifyLoadBalance', { load_group_id: Number(group) });
            reload();
            return r;
          }}
        >
          <Loading state={groups} />
          <Field label={tr('负载均衡分组', 'Load-balance group')}>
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
      <Card title={tr('回源超时与请求体', 'Proxy time-outs and request body')}>
        <ProxySettings site={site} reload={reload} />
      </Card>
      <Card title="IPv6">
        <p>
          {ipv6 ? tr('网站也在 IPv6 上监听。', 'The site listens on IPv6 too.') : tr('网站只在 IPv4 上监听。', 'The site listens on IPv4 only.')}{' '}
          <ActionButton testid="ipv6" onClick={async () => (await modify(site, 'ipv6', { server: { listen_ipv6: ipv6 ? 0 : 1 } }), reload())}>
            {ipv6 ? tr('关闭 IPv6 监听', 'Stop listening on IPv6') : tr('开启 IPv6 监听', 'Listen on IPv6')}
          </ActionButton>
        </p>
      </Card>
      <Card title={tr('自定义配置', 'Custom nginx text')}>
        <UserInclude site={site} reload={reload} />
      </Card>
      <Card title={tr('负载均衡分组', 'Load-balance group')}>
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
    <Field label={tr('节点', 'Node')}>
      <select value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        <option value="">{tr('本机', 'This console')}</option>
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
        title={tr('实时日志（最后 1000 行）', 'Live log (last 1000 lines)')}
        extra={
          <span class="toolbar">
            <NodePicker site={site} value={node} onChange={setNode} />
            <select data-testid="log-kind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as 'access' | 'error')}>
              <option value="access">{tr('访问日志', 'Access log')}</option>
              <option value="error">{tr('错误日志', 'Error log')}</option>
            </select>
            <button type="button" class="btn plain" onClick={live.reload}>
              {t('common.refresh')}
            </button>
            <ActionButton
              kind="danger"
              confirm={tr('确定清空此日志吗？', 'Empty this log?')}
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
      title={tr('日志归档', 'Log archives')}
      extra={
        <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
          <option value="access">{tr('访问日志', 'Access log')}</option>
          <option value="error">{tr('错误日志', 'Error log')}</option>
          <option value="slow">{tr('慢请求日志', 'Slow requests')}</option>
        </select>
      }
    >
      <Loading state={list} />
      <table class="table compact" data-testid="log-archives">
        <TableHead cols={[tr('文件', 'File'), t('common.time'), [tr('大小', 'Size'), 'num'], t('common.actions')]} />
        <tbody>
          {(list.data ?? []).map((a) => (
            <tr>
              <td>{a.name}</td>
              <td>{formatTime(a.timestamp)}</td>
              <td class="num">{formatBytes(a.size)}</td>
              <td>
                {local && (
                  <ActionButton onClick={() => download('/api/wafmastersite/download_log', { ...where, types: kind, filename: a.name, download: 1 }, a.name)}>
                    {tr('下载', 'Download')}
                  </ActionButton>
                )}
                <DeleteButton run={() => api('/api/wafmastersite/download_log', { ...where, types: kind, filename: a.name, delete: 1 })} done={list.reload} />
              </td>
            </tr>
          ))}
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
          ← {tr('网站列表', 'All sites')}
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
              ['overview', tr('概览', 'Overview')],
              ['origins', tr('源站', 'Origins')],
              ['https', 'HTTPS'],
              ['settings', tr('配置', 'Settings')],
              ['logs', tr('日志', 'Logs')],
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
