// The certificate store: every pair with its names, issuer and end of validity; upload of a
// pair, optionally deployed to sites at once (a long operation: the button stays busy until
// every site is done and the server's summary is shown); deletion.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
import { DeleteButton, Card, Field, Form, Input, Loading, SitePicker, useLoad } from '../ui';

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
    </div>
  );
}
