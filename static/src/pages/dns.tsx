// DNS vendor accounts (Alibaba Cloud DNS, Tencent DNSPod), the domains and records they hold,
// and the records that point each site's domains at the nodes of its load-balance group. A
// saved key pair is never shown again: the list gives the key id masked, and editing starts
// with empty key fields (left empty, the stored pair stays).
import { useState } from 'preact/hooks';
import { JsonText, api } from '../api';
import { t } from '../i18n';
import { ActionButton, Card, DeleteButton, Dialog, EmptyRow, Field, Form, Input, Loading, SearchBox, TableHead, Tabs, formatTime, useLoad } from '../ui';
import { useGroups } from './cluster_lb';
import { MasterOnly } from '../cluster';
import { useVendors, vendorName } from './cluster_lb_shared';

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
      <Field label="SecretKey / AccessKey Secret" hint={props.required ? undefined : t('dns.leave_empty_to_keep_the')}>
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
        done={t('common.added_done')}
      onSubmit={async () => {
        await api('/api/wafmaster/create_api_key', { types, secret_id: id, secret_key: secret, ps });
        // The secret leaves the page once the server holds it.
        setId('');
        setSecret('');
        setPs('');
        onDone();
      }}
    >
      <Field label={t('dns.vendor')}>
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
      <Field label={t('dns.stored_key')}>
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
      <Card title={t('dns.dns_accounts')}>
        <Loading state={accounts} />
        {note && <div class="muted" data-testid="dns-note">{note}</div>}
        <table class="table" data-testid="dns-accounts">
          <TableHead cols={[t('dns.vendor'), t('dns.key'), t('dns.domains'), t('dns.takeover'), t('common.notes'), t('common.time'), t('common.actions')]} />
          <tbody>
            <EmptyRow cols={7} show={rows.length === 0 && !accounts.loading} />
            {rows.map((a) => (
              <tr key={a.dns_name} data-vendor={a.dns_name}>
                <td>{a.name_chinese || a.dns_name}</td>
                <td>
                  <code>{a.api_key}</code>
                </td>
                <td>{a.domain_total}</td>
                <td>
                  <ActionButton
                    title={t('dns.off_groups_can_no_longer')}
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
                    <ActionButton onClick={() => (setNote(''), api('/api/wafmaster/get_free_info', { types: a.dns_name }).then(() => setNote(t('dns.the_dnspod_key_works'))))}>
                      {t('dns.check_key')}
                    </ActionButton>
                  )}
                  <DeleteButton what={t('del.dns_account', { name: a.name_chinese || a.dns_name })} run={() => api('/api/wafmaster/delete_dns_record', { name_list: [a.dns_name] })} done={accounts.reload} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </Card>
      <Card title={t('dns.add_a_dns_account')}>
        <NewAccount onDone={accounts.reload} />
      </Card>
      {editing && (
        <Dialog title={t('dns.edit_dns_account') + ' · ' + (editing.name_chinese || editing.dns_name)} onClose={() => setEditing(null)}>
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
  id: string; // decimal text: the vendors' ids may pass 2^53
  host: string;
  type: string;
  value: string;
  line: string;
  ttl: number;
  enabled: boolean;
}

// A record request with its id written as the number it is, whatever its size.
function withId(id: string, fields: Record<string, unknown>): JsonText {
  if (!/^\d+$/.test(id)) throw new Error('record id ' + id);
  return new JsonText(JSON.stringify({ ...fields, record_id: 0 }).replace(/"record_id":0/, '"record_id":' + id));
}

async function loadRecords(vendor: string, domain: string): Promise<RecordRow[]> {
  if (vendor === 'tencent') {
    const r = await api<{ Response?: { RecordList?: any[] } }>('/api/wafmaster/get_dns_record', { domain });
    return (r.Response?.RecordList ?? []).map((x) => ({
      id: String(x.RecordId),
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
    id: String(x.RecordId),
    host: x.RR,
    type: x.Type,
    value: x.Value,
    line: x.Line,
    ttl: Number(x.TTL),
    enabled: x.Status === 'ENABLE',
  }));
}

const kRecordTypes = ['A', 'AAAA', 'CNAME', 'TXT', 'MX', 'NS', 'CAA', 'SRV'];
const kAliyunLines = ['default', 'telecom', 'unicom', 'mobile', 'oversea', 'edu', 'drpeng', 'btvn'];

// The resolution lines a record may take: DNSPod's for the domain's grade (asked of the vendor),
// Alibaba Cloud's fixed names. The default line is always offered, also when the vendor says nothing.
function useLines(vendor: string, domain: string) {
  return useLoad(async () => {
    if (vendor !== 'tencent') return kAliyunLines;
    const info = await api<{ DomainInfo?: { Grade?: string } }>('/api/wafmaster/get_dns_status_by_domain', { domain }).catch(() => ({}) as { DomainInfo?: { Grade?: string } });
    const grade = info.DomainInfo?.Grade ?? '';
    const lines = grade
      ? await api<{ Response?: { LineList?: { Name: string }[] } }>('/api/wafmaster/get_allow_line', { domain, domain_grade: grade, types: 'tencent' }).catch(() => ({}) as { Response?: { LineList?: { Name: string }[] } })
      : {};
    const names = (lines.Response?.LineList ?? []).map((l) => l.Name);
    return names.includes('默认') ? names : ['默认', ...names];
  }, [vendor, domain]);
}

// The fields of a record, for a new one and for an edit.
function RecordFields(props: {
  lines: string[];
  host: string;
  setHost: (v: string) => void;
  type: string;
  setType: (v: string) => void;
  value: string;
  setValue: (v: string) => void;
  line: string;
  setLine: (v: string) => void;
}) {
  const lines = props.lines.includes(props.line) ? props.lines : [props.line, ...props.lines];
  return (
    <>
      <Input name="sub_domain" placeholder={t('dns.host_e_g_www_or')} value={props.host} onValue={props.setHost} required />
      <select name="record_type" value={props.type} onChange={(e) => props.setType((e.target as HTMLSelectElement).value)}>
        {kRecordTypes.map((k) => (
          <option value={k}>{k}</option>
        ))}
      </select>
      <Input name="value" placeholder={t('common.value')} value={props.value} onValue={props.setValue} required />
      <select name="record_line" value={props.line} onChange={(e) => props.setLine((e.target as HTMLSelectElement).value)}>
        {lines.map((l) => (
          <option value={l}>{l}</option>
        ))}
      </select>
    </>
  );
}

const defaultLine = (vendor: string) => (vendor === 'tencent' ? '默认' : 'default');

function AddRecord({ vendor, domain, lines, onDone }: { vendor: string; domain: string; lines: string[]; onDone: () => void }) {
  const [host, setHost] = useState('');
  const [type, setType] = useState('A');
  const [value, setValue] = useState('');
  const [line, setLine] = useState(defaultLine(vendor));
  return (
    <Form
      class="inline-form"
      testid="add-record"
      submit={t('common.add')}
        done={t('common.added_done')}
      onSubmit={async () => {
        const record = { domain, sub_domain: host.trim(), record_type: type, record_line: line, value: value.trim() };
        await api(vendor === 'tencent' ? '/api/wafmaster/create_record' : '/api/wafmaster/create_aliyun_record', record);
        setHost('');
        setValue('');
        onDone();
      }}
    >
      <RecordFields lines={lines} host={host} setHost={setHost} type={type} setType={setType} value={value} setValue={setValue} line={line} setLine={setLine} />
    </Form>
  );
}

function EditRecord({ vendor, domain, record, lines, onDone }: { vendor: string; domain: string; record: RecordRow; lines: string[]; onDone: () => void }) {
  const [host, setHost] = useState(record.host);
  const [type, setType] = useState(record.type);
  const [value, setValue] = useState(record.value);
  const [line, setLine] = useState(record.line);
  return (
    <Form
      class="inline-form"
      testid="edit-record"
      submit={t('common.save')}
      onSubmit={async () => {
        const fields = { sub_domain: host.trim(), record_type: type, record_line: line, value: value.trim() };
        if (vendor === 'tencent') await api('/api/wafmaster/modify_record', withId(record.id, { ...fields, domain, status: record.enabled ? 'ENABLE' : 'DISABLE' }));
        else await api('/api/wafmaster/modify_aliyun_record', withId(record.id, { ...fields, ttl: String(record.ttl || 600) }));
        onDone();
      }}
    >
      <RecordFields lines={lines} host={host} setHost={setHost} type={type} setType={setType} value={value} setValue={setValue} line={line} setLine={setLine} />
    </Form>
  );
}

function Records({ vendor, domain }: { vendor: string; domain: string }) {
  const records = useLoad(() => loadRecords(vendor, domain), [vendor, domain]);
  const lines = useLines(vendor, domain);
  const [editing, setEditing] = useState('');
  const change = async (r: RecordRow, enabled: boolean) => {
    await api(
      '/api/wafmaster/modify_record',
      withId(r.id, { domain, record_type: r.type, sub_domain: r.host, status: enabled ? 'ENABLE' : 'DISABLE', record_line: r.line, value: r.value }),
    );
    records.reload();
  };
  const lineList = lines.data ?? [defaultLine(vendor)];
  return (
    <div data-testid="dns-records">
      <AddRecord vendor={vendor} domain={domain} lines={lineList} onDone={records.reload} />
      <Loading state={records} />
      <table class="table compact">
        <TableHead cols={[t('dns.host'), t('dash.type'), t('common.value'), t('dns.line'), 'TTL', t('common.status'), t('common.actions')]} />
        <tbody>
          <EmptyRow cols={7} show={(records.data ?? []).length === 0 && !records.loading} />
          {(records.data ?? []).map((r) =>
            editing === r.id ? (
              <tr key={r.id}>
                <td colSpan={7}>
                  <EditRecord
                    vendor={vendor}
                    domain={domain}
                    record={r}
                    lines={lineList}
                    onDone={() => {
                      setEditing('');
                      records.reload();
                    }}
                  />
                  <button type="button" class="btn plain" onClick={() => setEditing('')}>
                    {t('common.cancel')}
                  </button>
                </td>
              </tr>
            ) : (
              <tr key={r.id} data-host={r.host}>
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
                  <button type="button" class="btn plain" onClick={() => setEditing(r.id)}>
                    {t('common.edit')}
                  </button>
                  <DeleteButton
                    what={t('del.dns_record', { name: `${r.host} ${r.type}` })}
                    run={() =>
                      vendor === 'tencent'
                        ? api('/api/wafmaster/delete_record', withId(r.id, { domain }))
                        : api('/api/wafmaster/delete_aliyun_record', withId(r.id, {}))
                    }
                    done={records.reload}
                  />
                </td>
              </tr>
            ),
          )}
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
      done=""
      submit={t('dns.check')}
      onSubmit={async () => {
        setResult(null);
        const domains = text.split(/[\s,]+/).filter(Boolean);
        setResult(await api('/api/wafmaster/check_dns_domain', { domains, types: vendor }));
      }}
    >
      <Field label={t('dns.site_domains_one_a_line')} hint={t('dns.is_each_root_domain_in')}>
        <textarea rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} required />
      </Field>
      {result && (
        <table class="table compact">
          <TableHead cols={[t('dns.root_domain'), t('dns.in_account'), t('dns.name_servers')]} />
          <tbody>
            {Object.entries(result).map(([root, s]) => (
              <tr key={root}>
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
      submit={t('dns.add_domain_to_dnspod')}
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
  if (accounts.length === 0) return <Card title={t('dns.domains_and_records')}><div class="muted">{t('dns.add_a_dns_account_first')}</div></Card>;
  return (
    <>
      <Card
        title={t('dns.domains_and_records')}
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
          <TableHead cols={[t('dns.domain'), t('dns.edition'), t('dns.name_servers_at_vendor'), t('dns.records'), t('common.actions')]} />
          <tbody>
            <EmptyRow cols={5} show={(domains.data ?? []).length === 0 && !domains.loading} />
            {(domains.data ?? []).map((d) => [
              <tr key={d.root_domain} data-domain={d.root_domain}>
                <td>{d.root_domain}</td>
                <td>{d.version}</td>
                <td class={d.dns_server ? '' : 'error'}>{d.dns_server ? t('dns.yes') : t('dns.no')}</td>
                <td>{(d.parse_list ?? []).length}</td>
                <td>
                  <button type="button" class="btn plain" data-testid="open-records" onClick={() => setOpen(open === d.root_domain ? '' : d.root_domain)}>
                    {open === d.root_domain ? t('dns.close') : t('dns.records_2')}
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
      <Card title={t('dns.check_site_domains')}>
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
  s === 1 ? t('dns.all_resolved') : s === 2 ? t('dns.partly_or_through_vendor_records') : t('dns.not_resolved');

function OneKey({ site, onDone }: { site: SiteRow; onDone: () => void }) {
  const groups = useGroups('', 1, 1000);
  const [group, setGroup] = useState(String(site.load_group_id ?? ''));
  const [result, setResult] = useState('');
  return (
    <Form
      testid="one-key"
      done=""
      submit={t('dns.create_records')}
      onSubmit={async () => {
        setResult('');
        setResult(await api<string>('/api/wafmastersite/one_key_parse', { site_id: site.site_id, load_group_id: Number(group) }));
        onDone();
      }}
    >
      <Field label={t('common.load_balance_group')} hint={t('dns.adds_an_a_record_to')}>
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
      done=""
      submit={t('dns.look_up')}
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
    <Card title={t('dns.site_records')} extra={<button type="button" class="btn plain" onClick={parse.reload}>{t('common.refresh')}</button>}>
      <Lookup />
      <Loading state={sites} />
      <Loading state={parse} />
      {parse.loading && parse.data !== undefined && <div class="muted">{t('common.loading')}</div>}
      <table class="table" data-testid="site-records">
        <TableHead cols={[t('common.site'), t('dns.domains_and_nodes'), t('common.status'), t('common.actions')]} />
        <tbody>
          <EmptyRow cols={4} show={rows.length === 0 && !sites.loading} />
          {rows.map((s) => {
            const p = parse.data?.[s.site_id];
            return (
              <tr key={s.site_id}>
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
                    : <span class="muted">{t('dns.no_group_with_nodes')}</span>}
                </td>
                <td>{p ? parseStatus(p.parse_status) : ''}</td>
                <td>
                  <button type="button" class="btn plain" onClick={() => setActing(s)}>
                    {t('dns.create_records')}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {acting && (
        <Dialog title={t('dns.create_records') + ' · ' + acting.site_name} onClose={() => setActing(null)}>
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
          ['accounts', t('dns.accounts')],
          ['domains', t('dns.domains_and_records')],
          ['sites', t('dns.site_records')],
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

