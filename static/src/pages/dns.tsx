// DNS vendor accounts (Alibaba Cloud DNS, Tencent DNSPod), the domains and records they hold,
// and the records that point each site's domains at the nodes of its load-balance group. A
// saved key pair is never shown again: the list gives the key id masked, and editing starts
// with empty key fields (left empty, the stored pair stays).
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
import { ActionButton, Card, DeleteButton, Dialog, Field, Form, Input, Loading, SearchBox, TableHead, Tabs, formatTime, useLoad } from '../ui';
import { useGroups } from './cluster_lb';
import { MasterOnly, useVendors, vendorName } from './cluster_lb_shared';

interface Account {
  api_key: string;
  dns_name: string;
  name_chinese: string;
  domains: string;
  ps: string;
  create_time: number;
  status: number;
  domain_total: number;
}

function useAccounts() {
  return useLoad(async () => (await api<{ list: Account[] | null }>('/api/wafmaster/get_dns_list', { p: 1, p_size: 100, keyword: '', id: 0 })).list ?? [], []);
}

// ---- accounts ----

function KeyFields(props: { id: string; setId: (v: string) => void; secret: string; setSecret: (v: string) => void; required: boolean }) {
  return (
    <>
      <Field label="SecretId / AccessKey ID">
        <Input name="secret_id" value={props.id} onValue={props.setId} required={props.required} autoComplete="off" />
      </Field>
      <Field label="SecretKey / AccessKey Secret" hint={props.required ? undefined : tr('留空则保留已保存的密钥', 'Leave empty to keep the stored pair')}>
        <Input name="secret_key" type="password" value={props.secret} onValue={props.setSecret} required={props.required} autoComplete="new-password" />
      </Field>
    </>
  );
}

function NewAccount({ onDone }: { onDone: () => void }) {
  const vendors = useVendors('dns');
  const [types, setTypes] = useState('tencent');
  const [id, setId] = useState('');
  const [secret, setSecret] = useState('');
  const [ps, setPs] = useState('');
  return (
    <Form
      testid="dns-account"
      submit={t('common.add')}
      onSubmit={async () => {
        await api('/api/wafmaster/create_api_key', { types, secret_id: id, secret_key: secret, ps });
        // The secret leaves the page once the server holds it.
        setId('');
        setSecret('');
        setPs('');
        onDone();
      }}
    >
      <Field label={tr('服务商', 'Vendor')}>
        <Loading state={vendors} />
        <select name="types" value={types} onChange={(e) => setTypes((e.target as HTMLSelectElement).value)}>
          {(vendors.data ?? []).map((v) => (
            <option value={v.value}>{vendorName(v.value)}</option>
          ))}
        </select>
      </Field>
      <KeyFields id={id} setId={setId} secret={secret} setSecret={setSecret} required />
      <Field label={t('common.notes')}>
        <Input name="ps" value={ps} onValue={setPs} />
      </Field>
    </Form>
  );
}

function EditAccount({ account, onDone }: { account: Account; onDone: () => void }) {
  const [id, setId] = useState('');
  const [secret, setSecret] = useState('');
  const [ps, setPs] = useState(account.ps);
  return (
    <Form
      testid="dns-account-edit"
      submit={t('common.save')}
      onSubmit={async () => {
        // Without a new pair the server keeps the stored one and takes the status sent.
        await api('/api/wafmaster/update_dns_record', { types: account.dns_name, secret_id: id, secret_key: secret, ps, status: account.status });
        setId('');
        setSecret('');
        onDone();
      }}
    >
      <Field label={tr('已保存的密钥', 'Stored key')}>
        <code>{account.api_key}</code>
      </Field>
      <KeyFields id={id} setId={setId} secret={secret} setSecret={setSecret} required={false} />
      <Field label={t('common.notes')}>
        <Input name="ps" value={ps} onValue={setPs} />
      </Field>
    </Form>
  );
}

function Accounts({ accounts }: { accounts: ReturnType<typeof useAccounts> }) {
  const [editing, setEditing] = useState<Account | null>(null);
  const [note, setNote] = useState('');
  const rows = accounts.data ?? [];
  return (
    <>
      <Card title={tr('DNS 账号', 'DNS accounts')}>
        <Loading state={accounts} />
        {note && <div class="muted" data-testid="dns-note">{note}</div>}
        <table class="table" data-testid="dns-accounts">
          <TableHead cols={[tr('服务商', 'Vendor'), tr('密钥', 'Key'), tr('域名数', 'Domains'), tr('接管', 'Takeover'), t('common.notes'), t('common.time'), t('common.actions')]} />
          <tbody>
            {rows.length === 0 && !accounts.loading && (
              <tr>
                <td colSpan={7} class="muted">
                  {t('common.empty')}
                </td>
              </tr>
            )}
            {rows.map((a) => (
              <tr data-vendor={a.dns_name}>
                <td>{a.name_chinese || a.dns_name}</td>
                <td>
                  <code>{a.api_key}</code>
                </td>
                <td>{a.domain_total}</td>
                <td>
                  <ActionButton
                    title={tr('关闭后，负载均衡分组不能再选此服务商', 'Off: groups can no longer choose this vendor')}
                    onClick={async () => {
                      await api('/api/wafmaster/update_dns_record', { types: a.dns_name, secret_id: '', secret_key: '', ps: '', status: a.status ? 0 : 1 });
                      accounts.reload();
                    }}
                  >
                    {a.status ? t('common.enabled') : t('common.disabled')}
                  </ActionButton>
                </td>
                <td>{a.ps}</td>
                <td>{formatTime(a.create_time)}</td>
                <td>
                  <button type="button" class="btn plain" onClick={() => setEditing(a)}>
                    {t('common.edit')}
                  </button>
                  {a.dns_name === 'tencent' && (
                    <ActionButton onClick={() => (setNote(''), api('/api/wafmaster/get_free_info', { types: a.dns_name }).then(() => setNote(tr('腾讯云DNS 密钥可用', 'The DNSPod key works'))))}>
                      {tr('检查密钥', 'Check key')}
                    </ActionButton>
                  )}
                  <DeleteButton run={() => api('/api/wafmaster/delete_dns_record', { name_list: [a.dns_name] })} done={accounts.reload} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Card title={tr('添加 DNS 账号', 'Add a DNS account')}>
        <NewAccount onDone={accounts.reload} />
      </Card>
      {editing && (
        <Dialog title={tr('编辑 DNS 账号', 'Edit DNS account') + ' · ' + (editing.name_chinese || editing.dns_name)} onClose={() => setEditing(null)}>
          <EditAccount
            account={editing}
            onDone={() => {
              setEditing(null);
              accounts.reload();
            }}
          />
        </Dialog>
      )}
    </>
  );
}

// ---- domains and records ----

interface DomainInfo {
  root_domain: string;
  version: string;
  dns_server: boolean;
  parse_list: { host: string; address: string; ttl: number; line: string; type: string; status: number }[] | null;
}

// One record as both vendors' answers carry it, with its id for changes.
interface RecordRow {
  id: number;
  host: string;
  type: string;
  value: string;
  line: string;
  ttl: number;
  enabled: boolean;
}

async function loadRecords(vendor: string, domain: string): Promise<RecordRow[]> {
  if (vendor === 'tencent') {
    const r = await api<{ Response?: { RecordList?: any[] } }>('/api/wafmaster/get_dns_record', { domain });
    return (r.Response?.RecordList ?? []).map((x) => ({
      id: Number(x.RecordId),
      host: x.Name,
      type: x.Type,
      value: x.Value,
      line: x.Line,
      ttl: Number(x.TTL),
      enabled: x.Status === 'ENABLE',
    }));
  }
  const r = await api<{ body?: { DomainRecords?: { Record?: any[] } } }>('/api/wafmaster/get_aliyun_dns_record', { domain });
  return (r.body?.DomainRecords?.Record ?? []).map((x) => ({
    id: Number(x.RecordId),
    host: x.RR,
    type: x.Type,
    value: x.Value,
    line: x.Line,
    ttl: Number(x.TTL),
    enabled: x.Status === 'ENABLE',
  }));
}

const kRecordTypes = ['A', 'AAAA', 'CNAME', 'TXT', 'MX', 'NS', 'CAA', 'SRV'];

function AddRecord({ vendor, domain, onDone }: { vendor: string; domain: string; onDone: () => void }) {
  const [host, setHost] = useState('');
  const [type, setType] = useState('A');
  const [value, setValue] = useState('');
  const [line, setLine] = useState(vendor === 'tencent' ? '默认' : 'default');
  return (
    <Form
      class="inline-form"
      testid="add-record"
      submit={t('common.add')}
      onSubmit={async () => {
        const record = { domain, sub_domain: host.trim(), record_type: type, record_line: line, value: value.trim() };
        await api(vendor === 'tencent' ? '/api/wafmaster/create_record' : '/api/wafmaster/create_aliyun_record', record);
        setHost('');
        setValue('');
        onDone();
      }}
    >
      <Input name="sub_domain" placeholder={tr('主机记录，如 www 或 @', 'Host, e.g. www or @')} value={host} onValue={setHost} required />
      <select name="record_type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
        {kRecordTypes.map((k) => (
          <option value={k}>{k}</option>
        ))}
      </select>
      <Input name="value" placeholder={tr('记录值', 'Value')} value={value} onValue={setValue} required />
      <Input name="record_line" placeholder={tr('线路', 'Line')} value={line} onValue={setLine} required />
    </Form>
  );
}

function Records({ vendor, domain }: { vendor: string; domain: string }) {
  const records = useLoad(() => loadRecords(vendor, domain), [vendor, domain]);
  const change = async (r: RecordRow, enabled: boolean) => {
    await api('/api/wafmaster/modify_record', {
      domain,
      record_id: r.id,
      record_type: r.type,
      sub_domain: r.host,
      status: enabled ? 'ENABLE' : 'DISABLE',
      record_line: r.line,
      value: r.value,
    });
    records.reload();
  };
  return (
    <div data-testid="dns-records">
      <AddRecord vendor={vendor} domain={domain} onDone={records.reload} />
      <Loading state={records} />
      <table class="table compact">
        <TableHead cols={[tr('主机记录', 'Host'), t('dash.type'), tr('记录值', 'Value'), tr('线路', 'Line'), 'TTL', t('common.status'), t('common.actions')]} />
        <tbody>
          {(records.data ?? []).length === 0 && !records.loading && (
            <tr>
              <td colSpan={7} class="muted">
                {t('common.empty')}
              </td>
            </tr>
          )}
          {(records.data ?? []).map((r) => (
            <tr data-host={r.host}>
              <td>{r.host}</td>
              <td>{r.type}</td>
              <td class="wrap">{r.value}</td>
              <td>{r.line}</td>
              <td>{r.ttl}</td>
              <td>
                {vendor === 'tencent' ? (
                  <ActionButton onClick={() => change(r, !r.enabled)}>{r.enabled ? t('common.enabled') : t('common.disabled')}</ActionButton>
                ) : r.enabled ? (
                  t('common.enabled')
                ) : (
                  t('common.disabled')
                )}
              </td>
              <td>
                <DeleteButton
                  run={() =>
                    vendor === 'tencent'
                      ? api('/api/wafmaster/delete_record', { domain, record_id: r.id })
                      : api('/api/wafmaster/delete_aliyun_record', { record_id: r.id })
                  }
                  done={records.reload}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function CheckDomains({ vendor }: { vendor: string }) {
  const [text, setText] = useState('');
  const [result, setResult] = useState<Record<string, { add_status: boolean; dns_status: boolean }> | null>(null);
  const yes = (b: boolean) => (b ? '✓' : '✗');
  return (
    <Form
      testid="dns-check"
      submit={tr('检查', 'Check')}
      onSubmit={async () => {
        setResult(null);
        const domains = text.split(/[\s,]+/).filter(Boolean);
        setResult(await api('/api/wafmaster/check_dns_domain', { domains, types: vendor }));
      }}
    >
      <Field label={tr('网站域名（每行一个）', 'Site domains (one a line)')} hint={tr('检查主域名是否在此账号中，且 NS 指向该服务商', 'Is each root domain in this account, with its name servers at the vendor')}>
        <textarea rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} required />
      </Field>
      {result && (
        <table class="table compact">
          <TableHead cols={[tr('主域名', 'Root domain'), tr('在账号中', 'In account'), tr('NS 正确', 'Name servers')]} />
          <tbody>
            {Object.entries(result).map(([root, s]) => (
              <tr>
                <td>{root}</td>
                <td>{yes(s.add_status)}</td>
                <td>{yes(s.dns_status)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Form>
  );
}

function AddDomain({ onDone }: { onDone: () => void }) {
  const [domain, setDomain] = useState('');
  return (
    <Form
      class="inline-form"
      testid="dns-add-domain"
      submit={tr('添加域名到 DNSPod', 'Add domain to DNSPod')}
      onSubmit={async () => {
        await api('/api/wafmaster/create_domain_dns_record', { domain: domain.trim() });
        setDomain('');
        onDone();
      }}
    >
      <Input name="domain" placeholder="example.com" value={domain} onValue={setDomain} required />
    </Form>
  );
}

function Domains({ accounts }: { accounts: Account[] }) {
  const [vendor, setVendor] = useState(accounts[0]?.dns_name ?? '');
  const [keyword, setKeyword] = useState('');
  const [open, setOpen] = useState('');
  const domains = useLoad(
    async () => (vendor ? ((await api<{ list: DomainInfo[] | null }>('/api/wafmaster/get_dns_domain_list', { types: vendor, keyword, p: 1, p_size: 100 })).list ?? []) : []),
    [vendor, keyword],
  );
  if (accounts.length === 0) return <Card title={tr('域名与解析', 'Domains and records')}><div class="muted">{tr('请先添加 DNS 账号', 'Add a DNS account first')}</div></Card>;
  return (
    <>
      <Card
        title={tr('域名与解析', 'Domains and records')}
        extra={
          <select data-testid="dns-vendor" value={vendor} onChange={(e) => (setOpen(''), setVendor((e.target as HTMLSelectElement).value))}>
            {accounts.map((a) => (
              <option value={a.dns_name}>{a.name_chinese || a.dns_name}</option>
            ))}
          </select>
        }
      >
        <div class="toolbar">
          <SearchBox onSearch={setKeyword} class="" />
          {vendor === 'tencent' && <AddDomain onDone={domains.reload} />}
        </div>
        <Loading state={domains} />
        <table class="table" data-testid="dns-domains">
          <TableHead cols={[tr('域名', 'Domain'), tr('套餐', 'Edition'), tr('NS 指向服务商', 'Name servers at vendor'), tr('记录数', 'Records'), t('common.actions')]} />
          <tbody>
            {(domains.data ?? []).length === 0 && !domains.loading && (
              <tr>
                <td colSpan={5} class="muted">
                  {t('common.empty')}
                </td>
              </tr>
            )}
            {(domains.data ?? []).map((d) => [
              <tr data-domain={d.root_domain}>
                <td>{d.root_domain}</td>
                <td>{d.version}</td>
                <td class={d.dns_server ? '' : 'error'}>{d.dns_server ? tr('是', 'yes') : tr('否', 'no')}</td>
                <td>{(d.parse_list ?? []).length}</td>
                <td>
                  <button type="button" class="btn plain" data-testid="open-records" onClick={() => setOpen(open === d.root_domain ? '' : d.root_domain)}>
                    {open === d.root_domain ? tr('收起', 'Close') : tr('解析记录', 'Records')}
                  </button>
                </td>
              </tr>,
              open === d.root_domain && (
                <tr>
                  <td colSpan={5}>
                    <Records vendor={vendor} domain={d.root_domain} />
                  </td>
                </tr>
              ),
            ])}
          </tbody>
        </table>
      </Card>
      <Card title={tr('检查网站域名', 'Check site domains')}>
        <CheckDomains vendor={vendor} />
      </Card>
    </>
  );
}

// ---- one-key records of the sites ----

interface SiteParse {
  domain_info: Record<string, { ip: string; id: string; ps: string; is_parse: boolean }[] | null>;
  parse_status: number;
}

interface SiteRow {
  site_id: string;
  site_name: string;
  load_group_id?: number;
}

const parseStatus = (s: number) =>
  s === 1 ? tr('已全部解析', 'All resolved') : s === 2 ? tr('部分解析或经服务商记录', 'Partly, or through vendor records') : tr('未解析', 'Not resolved');

function OneKey({ site, onDone }: { site: SiteRow; onDone: () => void }) {
  const groups = useGroups('', 1, 1000);
  const [group, setGroup] = useState(String(site.load_group_id ?? ''));
  const [result, setResult] = useState('');
  return (
    <Form
      testid="one-key"
      submit={tr('一键解析', 'Create records')}
      onSubmit={async () => {
        setResult('');
        setResult(await api<string>('/api/wafmastersite/one_key_parse', { site_id: site.site_id, load_group_id: Number(group) }));
        onDone();
      }}
    >
      <Field label={tr('负载均衡分组', 'Load-balance group')} hint={tr('为网站的每个域名在分组所选服务商处添加指向各节点的 A 记录', "Adds an A record to each of the group's nodes for every domain of the site, at the group's vendor")}>
        <Loading state={groups} />
        <select value={group} onChange={(e) => setGroup((e.target as HTMLSelectElement).value)} required>
          <option value="" />
          {(groups.data ?? []).map((g) => (
            <option value={String(g.id)}>
              {g.load_name} {g.chinese_name && `· ${g.chinese_name}`}
            </option>
          ))}
        </select>
      </Field>
      {result && <div class="muted">{result}</div>}
    </Form>
  );
}

function Lookup() {
  const [domain, setDomain] = useState('');
  const [result, setResult] = useState('');
  return (
    <Form
      class="inline-form"
      testid="dns-lookup"
      submit={tr('查询解析', 'Look up')}
      onSubmit={async () => {
        setResult('');
        setResult(await api<string>('/api/wafmastersite/get_parse_record_by_domain', { domain: domain.trim() }));
      }}
    >
      <Input placeholder="www.example.com" value={domain} onValue={setDomain} required />
      {result && <span class="muted">{result}</span>}
    </Form>
  );
}

function SiteRecords() {
  const sites = useLoad(async () => (await api<{ list: SiteRow[] | null }>('/api/wafmastersite/get_site_list', { p: 1, p_size: 1000, site_name: '', site_id: '' })).list ?? [], []);
  const parse = useLoad(() => api<Record<string, SiteParse> | null>('/api/wafmastersite/get_site_domain_parse', {}).then((p) => p ?? {}), []);
  const [acting, setActing] = useState<SiteRow | null>(null);
  const rows = sites.data ?? [];
  return (
    <Card title={tr('网站解析', 'Site records')} extra={<button type="button" class="btn plain" onClick={parse.reload}>{t('common.refresh')}</button>}>
      <Lookup />
      <Loading state={sites} />
      <Loading state={parse} />
      {parse.loading && parse.data !== undefined && <div class="muted">{t('common.loading')}</div>}
      <table class="table" data-testid="site-records">
        <TableHead cols={[tr('网站', 'Site'), tr('域名与节点', 'Domains and nodes'), t('common.status'), t('common.actions')]} />
        <tbody>
          {rows.length === 0 && !sites.loading && (
            <tr>
              <td colSpan={4} class="muted">
                {t('common.empty')}
              </td>
            </tr>
          )}
          {rows.map((s) => {
            const p = parse.data?.[s.site_id];
            return (
              <tr>
                <td>{s.site_name}</td>
                <td class="wrap">
                  {p
                    ? Object.entries(p.domain_info).map(([domain, nodes]) => (
                        <div>
                          <b>{domain}</b>:{' '}
                          {(nodes ?? []).map((n) => (
                            <span class={n.is_parse ? '' : 'muted'} title={n.id}>
                              {n.ip || n.id.slice(0, 8)} {n.is_parse ? '✓' : '✗'}{' '}
                            </span>
                          ))}
                        </div>
                      ))
                    : <span class="muted">{tr('网站未绑定含节点的分组', 'No group with nodes')}</span>}
                </td>
                <td>{p ? parseStatus(p.parse_status) : ''}</td>
                <td>
                  <button type="button" class="btn plain" onClick={() => setActing(s)}>
                    {tr('一键解析', 'Create records')}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {acting && (
        <Dialog title={tr('一键解析', 'Create records') + ' · ' + acting.site_name} onClose={() => setActing(null)}>
          <OneKey site={acting} onDone={parse.reload} />
        </Dialog>
      )}
    </Card>
  );
}

function DnsPages() {
  const [tab, setTab] = useState<'accounts' | 'domains' | 'sites'>('accounts');
  const accounts = useAccounts();
  return (
    <div>
      <Tabs
        tabs={[
          ['accounts', tr('DNS 账号', 'Accounts')],
          ['domains', tr('域名与解析', 'Domains and records')],
          ['sites', tr('网站解析', 'Site records')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'accounts' && <Accounts accounts={accounts} />}
      {tab === 'domains' && (accounts.data ? <Domains accounts={accounts.data} /> : <Loading state={accounts} />)}
      {tab === 'sites' && <SiteRecords />}
    </div>
  );
}

export function Dns() {
  return (
    <MasterOnly>
      <DnsPages />
    </MasterOnly>
  );
}

