// Panel and access settings: language, title and logo, session time, password lifetime, the
// switches and the server clock, the block page, entrance, client-address and host-name
// allow-lists.
import { useEffect, useState } from 'preact/hooks';
import { renderSVG } from 'uqr';
import { api } from '../api';
import { lang, setLang, t, type Lang } from '../i18n';
import { said, Card, Field, Form, Input, Loading, useLoad, PemField, FileButton } from '../ui';
import { kBrandChanged } from '../login_form';
import { InterceptPageEditor } from './settings_intercept';
import { Switch, Switches, type SwitchConfig } from './settings_switches';

interface Config {
  config: SwitchConfig & {
    interceptPage?: string;
    language?: string;
    title?: string;
    session_timeout?: number;
    password_expire?: number;
    admin_path?: string;
    accept_ip?: string[];
    accept_domain?: string;
  };
  port: number;
  two_step_auth: boolean;
  basic_auth?: { open?: boolean };
  systemdate?: string;
}

function readFile(f: File): Promise<string> {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(String(r.result));
    r.onerror = () => fail(r.error);
    r.readAsDataURL(f);
  });
}

// The panel's language, title and logo, session time and password lifetime: one form, one Save,
// which sends what changed, each to its own route, and stops at the first refusal.
function General({ cfg, reload }: { cfg: Config; reload: () => void }) {
  const c = cfg.config;
  const [title, setTitle] = useState(c.title ?? 'Palisor');
  const [logo, setLogo] = useState<string>();
  const [timeout, setTimeout_] = useState(String(c.session_timeout ?? 120));
  const [expire, setExpire] = useState(String(c.password_expire ?? 0));
  const [language, setLanguage] = useState<Lang>(lang());
  useEffect(() => setLanguage(lang()), [cfg]);
  const save = async () => {
    if (language !== lang()) {
      await api('/api/config/set_language', { lan: language });
      setLang(language);
    }
    if (title !== (c.title ?? 'Palisor') || logo !== undefined) {
      const current = logo ?? (await api<{ logo: string }>('/api/config/title', {})).logo ?? '';
      await api('/api/config/set_title', { title, logo: current });
      setLogo(undefined);
      dispatchEvent(new Event(kBrandChanged));
    }
    if (Number(timeout) !== Number(c.session_timeout ?? 120)) await api('/api/config/set_timeout', { session_timeout: Number(timeout) });
    if (Number(expire) !== Number(c.password_expire ?? 0)) await api('/api/config/set_pwd_expire', { password_expire: Number(expire) });
    reload();
  };
  return (
    <Card title={t('settings.general')}>
      <Form testid="settings-general" submit={t('common.save')} onSubmit={save}>
        <Field label={t('settings.language')}>
          <select name="language" value={language} onChange={(e) => setLanguage((e.target as HTMLSelectElement).value as Lang)}>
            <option value="CN" lang="zh">
              中文
            </option>
            <option value="EN" lang="en">
              English
            </option>
          </select>
        </Field>
        <Field label={t('settings.title')}>
          <Input name="title" value={title} onValue={setTitle} required />
        </Field>
        <div class="field">
          <span class="label">Logo</span>
          <FileButton label={t('pem.choose_file')} accept="image/*" onFile={async (f) => f && setLogo(await readFile(f))} />
        </div>
        <Field label={t('settings.session')}>
          <Input name="session_timeout" type="number" min="1" value={timeout} onValue={setTimeout_} required />
        </Field>
        <Field label={t('settings.password_expire')}>
          <Input name="password_expire" type="number" min="0" value={expire} onValue={setExpire} required />
        </Field>
      </Form>
    </Card>
  );
}

function Access({ cfg, reload }: { cfg: Config; reload: () => void }) {
  const c = cfg.config;
  const [entrance, setEntrance] = useState((c.admin_path ?? '').replace(/^\//, ''));
  const [ips, setIps] = useState((c.accept_ip ?? []).join('\n'));
  const [domain, setDomain] = useState(c.accept_domain ?? '');
  return (
    <Card title={t('settings.access')}>
      <Form testid="settings-entrance" submit={t('common.save')} onSubmit={async () => (await api('/api/config/set_admin_path', entrance ? { admin_path: entrance } : {}), reload())}>
        <Field label={t('settings.entrance')}>
          <Input value={entrance} onValue={setEntrance} />
        </Field>
      </Form>
      <Form
        testid="settings-accept-ip"
        submit={t('common.save')}
        onSubmit={async () => {
          const list = ips.split(/[\s,]+/).map((s) => s.trim()).filter(Boolean);
          await api('/api/config/set_ip', { accept_ip: list.join(',') });
          reload();
        }}
      >
        <Field label={t('settings.accept_ip')} hint={t('settings.accept_ip_forms')}>
          <textarea rows={3} value={ips} onInput={(e) => setIps((e.target as HTMLTextAreaElement).value)} />
        </Field>
      </Form>
      <Form testid="settings-domain" submit={t('common.save')} onSubmit={async () => (await api('/api/config/set_domain', { accept_domain: domain.trim() }), reload())}>
        <Field label={t('settings.accept_domain')}>
          <Input value={domain} onValue={setDomain} />
        </Field>
      </Form>
    </Card>
  );
}

// The console's own port, its HTTPS certificate and basic authentication in front of the panel.
function Console({ cfg, reload }: { cfg: Config; reload: () => void }) {
  const [port, setPort] = useState(String(cfg.port));
  const [cert, setCert] = useState('');
  const [key, setKey] = useState('');
  const [basicOn, setBasicOn] = useState(!!cfg.basic_auth?.open);
  const [user, setUser] = useState('');
  const [pwd, setPwd] = useState('');
  const current = useLoad(() => api<{ cert_pem: string }>('/api/config/get_cert', {}), []);
  return (
    <Card title={t('settings.console_service')}>
      <Form testid="settings-port" submit={t('common.save')} onSubmit={async () => (await api('/api/config/set_port', { port: Number(port) }), reload())}>
        <Field label={t('settings.port')}>
          <Input type="number" min="1" max="65535" value={port} onValue={setPort} required />
        </Field>
      </Form>
      <Form
        testid="settings-basic-auth"
        submit={t('common.save')}
        onSubmit={async () => {
          await api('/api/config/set_basic_auth', basicOn ? { open: 1, basic_user: user, basic_pwd: pwd } : { open: 0 });
          setPwd('');
          reload();
        }}
      >
        <label class="check">
          <input type="checkbox" checked={basicOn} onChange={(e) => setBasicOn((e.target as HTMLInputElement).checked)} /> {t('settings.basic_authentication')}
        </label>
        {basicOn && (
          <div class="inline-form">
            <Input placeholder={t('login.username')} value={user} onValue={setUser} required />
            <Input type="password" autocomplete="new-password" placeholder={t('login.password')} value={pwd} onValue={setPwd} required />
          </div>
        )}
      </Form>
      <Form
        testid="settings-cert"
        submit={t('common.save')}
        onSubmit={async () => {
          await api('/api/config/set_cert', { certContent: cert, keyContent: key });
          setKey('');
          current.reload();
        }}
      >
        <PemField label={t('settings.console_certificate_pem')} rows={4} value={cert} placeholder={current.data?.cert_pem.slice(0, 64)} onValue={setCert} required />
        <PemField label={t('common.private_key_pem')} rows={4} value={key} onValue={setKey} required />
      </Form>
    </Card>
  );
}

interface TwoAuth {
  open?: boolean;
  qrcode_url?: string;
}

// Two-factor login: switching it on makes a new key whose authenticator URL is shown as a QR
// code; a code from the app confirms it before the administrator logs out.
function TwoFactor() {
  const state = useLoad(() => api<TwoAuth>('/api/config/get_two_auth', {}), []);
  const [code, setCode] = useState('');
  const [checked, setChecked] = useState('');
  const on = !!state.data?.open;
  const url = state.data?.qrcode_url ?? '';
  return (
    <Card title={t('settings.two_auth')}>
      <Loading state={state} />
      {state.data && (
        <Switch
          testid="settings-two-auth"
          label={t('settings.two_auth.ask')}
          on={on}
          route="/api/config/set_two_auth"
          param="open"
          reload={() => (setChecked(''), state.reload())}
        />
      )}
      {on && url && (
        <div class="two-auth">
          <p class="muted">{t('settings.two_auth.scan')}</p>
          <div class="qr" data-testid="two-auth-qr" dangerouslySetInnerHTML={{ __html: renderSVG(url, { border: 2 }) }} />
          <code class="wrap">{url}</code>
          <Form class="inline-form" submit={t('login.two_auth.submit')} done="" onSubmit={async () => setChecked(said(await api<string>('/api/config/check_two_auth', { passcode: code }), t('common.done')))}>
            <Input inputMode="numeric" value={code} onValue={setCode} placeholder={t('login.two_auth')} required />
          </Form>
          {checked && <div class="muted">{checked}</div>}
        </div>
      )}
    </Card>
  );
}

export function Settings() {
  const cfg = useLoad(() => api<Config>('/api/config/get_config', {}), []);
  return (
    <div class="settings">
      <Loading state={cfg} />
      {cfg.data && (
        <>
          <General cfg={cfg.data} reload={cfg.reload} />
          <Switches config={cfg.data.config} systemdate={cfg.data.systemdate} reload={cfg.reload} />
          <InterceptPageEditor description={cfg.data.config.interceptPage ?? ''} reload={cfg.reload} />
          <Access cfg={cfg.data} reload={cfg.reload} />
          <TwoFactor />
          <Console cfg={cfg.data} reload={cfg.reload} />
        </>
      )}
    </div>
  );
}
