// The certificate store: every pair with its names, issuer and end of validity; upload of a
// pair, optionally deployed to sites at once (a long operation: the button stays busy until
// every site is done and the server's summary is shown); deletion.
import { useEffect, useState } from 'preact/hooks';
import { api, message } from '../api';
import { t } from '../i18n';
import { DeleteButton, Card, Field, Form, Input, Loading, SitePicker, TableHead, Tick, useLoad, PemField, EmptyRow } from '../ui';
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
      submit={t('cert.save_and_deploy')}
      done=""
      onSubmit={async () => {
        setResult('');
        setResult(await api<string>('/api/wafmastersite/deploy_ssl', { ssl_name: name, full_chain: chain, private_key: key, site_ids: sites }));
        setKey('');
        onDone();
      }}
    >
      <Field label={t('cert.name_optional')}>
        <Input value={name} onValue={setName} />
      </Field>
      <PemField label={t('common.certificate_chain_pem')} name="full_chain" value={chain} onValue={setChain} required />
      <PemField label={t('common.private_key_pem')} name="private_key" value={key} onValue={setKey} required />
      <Field label={t('cert.deploy_to_sites')}>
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
      <Card title={t('cert.certificate_store')}>
        <Loading state={list} />
        <table class="table" data-testid="certificates">
          <thead>
            <tr>
              <th>{t('common.name')}</th>
              <th>{t('common.names')}</th>
              <th>{t('cert.issuer')}</th>
              <th>{t('cert.expires')}</th>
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
                    {c.not_after.slice(0, 10)} {Number.isFinite(days) && `(${days} ${t('cert.days')})`}
                  </td>
                  <td>
                    <DeleteButton what={t('del.certificate', { name: c.ssl_name })} run={() => api('/api/wafmastersite/delete_ssl', { ssl_name: c.ssl_name })} done={list.reload} />
                  </td>
                </tr>
              );
            })}
            <EmptyRow cols={5} show={list.data?.length === 0} />
          </tbody>
        </table>
      </Card>
      <Card title={t('cert.upload_a_certificate')}>
        <Upload onDone={list.reload} />
      </Card>
      <Card title={t('cert.free_certificate_lets_encrypt')}>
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
        <Field label={t('cert.names_on_the_certificate')}>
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
        label={t('cert.validation')}
        hint={
          method === 'http'
            ? t('cert.the_names_must_already_point')
            : t('cert.after_applying_add_the_txt')
        }
      >
        <select name="types" value={method} onChange={(e) => (setMethod((e.target as HTMLSelectElement).value as 'http' | 'dns'), setRecords([]))}>
          <option value="http">{t('cert.http_file')}</option>
          <option value="dns">{t('cert.dns_txt_records_by_hand')}</option>
        </select>
      </Field>
      {records.length > 0 && (
        <div data-testid="acme-records">
          <p>{t('cert.add_these_txt_records_at')}</p>
          <table class="table compact">
            <TableHead cols={[t('cert.name'), t('common.value')]} />
            <tbody>
              {records.map(([name, value]) => (
                <tr key={name + value}>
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
            {t('login.two_auth.submit')}
          </button>
        ) : (
          <button type="button" class="btn primary" disabled={!ready} aria-busy={!!busy} onClick={() => run('apply')}>
            {t('cert.apply')}
          </button>
        )}
        <button type="button" class="btn plain" disabled={!ready} onClick={() => run('renew')} title={t('cert.renew_the_issued_certificate_into')}>
          {t('cert.renew')}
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
