// The certificate store: every pair with its names, issuer and end of validity; upload of a
// pair, optionally deployed to sites at once (a long operation: the button stays busy until
// every site is done and the server's summary is shown); deletion.
import { useEffect, useState } from 'preact/hooks';
import { api, message } from '../api';
import { t, tr } from '../i18n';
import { DeleteButton, Card, Field, Form, Input, Loading, SitePicker, TableHead, Tick, useLoad } from '../ui';
import { ServerText } from './cluster_lb_shared';

interface Cert {
  ssl_name: string;
  Domains: string[] | null;
  brand: string;
  not_after: string;
}


function Upload({ onDone }: { onDone: () => void }) {
  const [name, setName] = useState('');
  const [chain, setChain] = useState('');
  const [key, setKey] = useState('');
  const [sites, setSites] = useState<string[]>([]);
  const [result, setResult] = useState('');
  return (
    <Form
      testid="cert-upload"
      submit={tr('保存并部署', 'Save and deploy')}
      onSubmit={async () => {
        setResult('');
        setResult(await api<string>('/api/wafmastersite/deploy_ssl', { ssl_name: name, full_chain: chain, private_key: key, site_ids: sites }));
        setKey('');
        onDone();
      }}
    >
      <Field label={tr('名称（可选）', 'Name (optional)')}>
        <Input value={name} onValue={setName} />
      </Field>
      <Field label={tr('证书（PEM，含中间证书）', 'Certificate chain (PEM)')}>
        <textarea rows={5} value={chain} onInput={(e) => setChain((e.target as HTMLTextAreaElement).value)} required />
      </Field>
      <Field label={tr('私钥（PEM）', 'Private key (PEM)')}>
        <textarea rows={5} value={key} onInput={(e) => setKey((e.target as HTMLTextAreaElement).value)} required />
      </Field>
      <Field label={tr('部署到网站', 'Deploy to sites')}>
        <SitePicker value={sites} onChange={setSites} />
      </Field>
      {result && <div class="muted">{result}</div>}
    </Form>
  );
}

export function Certificates() {
  const list = useLoad(() => api<Cert[] | null>('/api/wafmastersite/get_all_ssl', {}), []);
  const now = Date.now();
  return (
    <div>
      <Card title={tr('证书夹', 'Certificate store')}>
        <Loading state={list} />
        <table class="table" data-testid="certificates">
          <thead>
            <tr>
              <th>{tr('名称', 'Name')}</th>
              <th>{tr('域名', 'Names')}</th>
              <th>{tr('签发者', 'Issuer')}</th>
              <th>{tr('到期时间', 'Expires')}</th>
              <th>{t('common.actions')}</th>
            </tr>
          </thead>
          <tbody>
            {(list.data ?? []).length === 0 && !list.loading && (
              <tr>
                <td colSpan={5} class="muted">
                  {t('common.empty')}
                </td>
              </tr>
            )}
            {(list.data ?? []).map((c) => {
              const end = Date.parse(c.not_after);
              const days = Number.isFinite(end) ? Math.floor((end - now) / 86400000) : NaN;
              return (
                <tr>
                  <td>{c.ssl_name}</td>
                  <td class="wrap">{(c.Domains ?? []).join(', ')}</td>
                  <td>{c.brand}</td>
                  <td class={days < 15 ? 'error' : ''}>
                    {c.not_after.slice(0, 10)} {Number.isFinite(days) && `(${days} ${tr('天', 'days')})`}
                  </td>
                  <td>
                    <DeleteButton run={() => api('/api/wafmastersite/delete_ssl', { ssl_name: c.ssl_name })} done={list.reload} />
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </Card>
      <Card title={tr('上传证书', 'Upload a certificate')}>
        <Upload onDone={list.reload} />
      </Card>
      <Card title={tr("免费证书（Let's Encrypt）", "Free certificate (Let's Encrypt)")}>
        <AcmeApply onDone={list.reload} />
      </Card>
    </div>
  );
}

// ---- automatic certificates ----

interface AcmeSite {
  site_id: string;
  site_name: string;
  domain_list?: string[] | null;
  server?: { server_name?: string[] | null };
}

// A site's host names: the listing's domains, else the names its server block answers to.
function siteNames(s: AcmeSite | undefined): string[] {
  const list = s?.domain_list?.length ? s.domain_list : (s?.server?.server_name ?? []);
  return [...new Set(list)];
}

// acme.sh may wait on the certificate authority for minutes; the server bounds each run.
const kAcmeTimeoutMs = 15 * 60_000;
const kDeployed = '证书申请并部署到网站成功';

// The reply of a DNS issuance: one line per record, its name and value apart by white space.
function txtRecords(text: string): [string, string][] {
  return text
    .split('\n')
    .map((l) => l.trim().split(/\s+/))
    .filter((p) => p.length >= 2 && p[0] !== '')
    .map((p) => [p[0], p.slice(1).join(' ')]);
}

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  return <span>{Math.floor((now - since) / 1000)} s</span>;
}

function AcmeApply({ onDone }: { onDone: () => void }) {
  const sites = useLoad(async () => (await api<{ list: AcmeSite[] | null }>('/api/wafmastersite/get_site_list', { p: 1, p_size: 1000, site_name: '', site_id: '' })).list ?? [], []);
  const [siteId, setSiteId] = useState('');
  const [domains, setDomains] = useState<string[]>([]);
  const [method, setMethod] = useState<'http' | 'dns'>('http');
  const [busy, setBusy] = useState<{ since: number; what: string } | null>(null);
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const [records, setRecords] = useState<[string, string][]>([]);
  const site = (sites.data ?? []).find((s) => s.site_id === siteId);
  const choose = (id: string) => {
    setSiteId(id);
    const s = (sites.data ?? []).find((x) => x.site_id === id);
    // Addresses get no certificate from the authority; host names are ticked.
    setDomains(siteNames(s).filter((d) => !/^[\d.]+$|:/.test(d)));
    setRecords([]);
    setDone('');
    setError('');
  };
  const run = async (what: 'apply' | 'renew') => {
    if (busy) return;
    setBusy({ since: Date.now(), what });
    setError('');
    setDone('');
    try {
      const body = { domain: domains, types: method, site_id: siteId };
      const reply = await api<string>(what === 'apply' ? '/api/acmesh/apply_cert' : '/api/acmesh/renew_cert', body, kAcmeTimeoutMs);
      const txt = method === 'dns' && reply !== kDeployed ? txtRecords(reply) : [];
      setRecords(txt);
      if (txt.length === 0) {
        setDone(reply);
        onDone();
      }
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(null);
    }
  };
  const ready = !!siteId && domains.length > 0 && !busy;
  return (
    <div class="form" data-testid="acme">
      <Field label={t('nav.sites')}>
        <Loading state={sites} />
        <select name="site_id" value={siteId} onChange={(e) => choose((e.target as HTMLSelectElement).value)}>
          <option value="" />
          {(sites.data ?? []).map((s) => (
            <option value={s.site_id}>{s.site_name}</option>
          ))}
        </select>
      </Field>
      {site && (
        <Field label={tr('证书域名', 'Names on the certificate')}>
          <div class="site-picker">
            {siteNames(site).map((d) => (
              <Tick item={d} chosen={domains} onChange={setDomains}>
                {d}
              </Tick>
            ))}
          </div>
        </Field>
      )}
      <Field
        label={tr('验证方式', 'Validation')}
        hint={
          method === 'http'
            ? tr('域名须已解析到本 WAF，且 80 端口可从公网访问', 'The names must already point at this WAF, with port 80 reachable')
            : tr('申请后按提示添加 TXT 记录，生效后点击“验证”', 'After applying, add the TXT records shown, then press Verify once they resolve')
        }
      >
        <select name="types" value={method} onChange={(e) => (setMethod((e.target as HTMLSelectElement).value as 'http' | 'dns'), setRecords([]))}>
          <option value="http">{tr('文件验证（HTTP）', 'HTTP (file)')}</option>
          <option value="dns">{tr('DNS 验证（手动添加 TXT 记录）', 'DNS (TXT records by hand)')}</option>
        </select>
      </Field>
      {records.length > 0 && (
        <div data-testid="acme-records">
          <p>{tr('请在域名的 DNS 服务商处添加以下 TXT 记录：', "Add these TXT records at the domain's DNS provider:")}</p>
          <table class="table compact">
            <TableHead cols={[tr('记录名', 'Name'), tr('记录值', 'Value')]} />
            <tbody>
              {records.map(([name, value]) => (
                <tr>
                  <td>
                    <code>{name}</code>
                  </td>
                  <td class="wrap">
                    <code>{value}</code>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {error && (
        <div class="error" role="alert" data-testid="acme-error">
          <ServerText text={error} />
        </div>
      )}
      {done && <ServerText class="muted" text={done} />}
      <div class="form-actions">
        {records.length > 0 ? (
          <button type="button" class="btn primary" disabled={!ready} aria-busy={!!busy} onClick={() => run('renew')}>
            {tr('验证', 'Verify')}
          </button>
        ) : (
          <button type="button" class="btn primary" disabled={!ready} aria-busy={!!busy} onClick={() => run('apply')}>
            {tr('申请', 'Apply')}
          </button>
        )}
        <button type="button" class="btn plain" disabled={!ready} onClick={() => run('renew')} title={tr('用已签发的证书续签并放入证书夹', 'Renew the issued certificate into the store')}>
          {tr('续签', 'Renew')}
        </button>
        {busy && (
          <span class="muted">
            {t('common.busy')} <Elapsed since={busy.since} />
          </span>
        )}
      </div>
    </div>
  );
}
