// Panel and access settings: language, title and logo, session time, password lifetime,
// entrance, client-address and host-name allow-lists.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { lang, setLang, t, type Lang } from '../i18n';
import { Card, Field, Form, Input, Loading, useLoad } from '../ui';

interface Config {
  config: {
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
}

function readFile(f: File): Promise<string> {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(String(r.result));
    r.onerror = () => fail(r.error);
    r.readAsDataURL(f);
  });
}

function General({ cfg, reload }: { cfg: Config; reload: () => void }) {
  const c = cfg.config;
  const [title, setTitle] = useState(c.title ?? 'Palisor');
  const [logo, setLogo] = useState<string>();
  const [timeout, setTimeout_] = useState(String(c.session_timeout ?? 120));
  const [expire, setExpire] = useState(String(c.password_expire ?? 0));
  const [language, setLanguage] = useState<Lang>(lang());
  useEffect(() => setLanguage(lang()), [cfg]);
  return (
    <Card title={t('settings.general')}>
      <Form
        testid="settings-language"
        submit={t('common.save')}
        onSubmit={async () => {
          await api('/api/config/set_language', { lan: language });
          setLang(language);
        }}
      >
        <Field label={t('settings.language')}>
          <select value={language} onChange={(e) => setLanguage((e.target as HTMLSelectElement).value as Lang)}>
            <option value="CN">中文</option>
            <option value="EN">English</option>
          </select>
        </Field>
      </Form>
      <Form
        testid="settings-title"
        submit={t('common.save')}
        onSubmit={async () => {
          const current = logo ?? (await api<{ logo: string }>('/api/config/title', {})).logo ?? '';
          await api('/api/config/set_title', { title, logo: current });
          reload();
        }}
      >
        <Field label={t('settings.title')}>
          <Input value={title} onValue={setTitle} required />
        </Field>
        <Field label="Logo">
          <input type="file" accept="image/*" onChange={async (e) => {
            const f = (e.target as HTMLInputElement).files?.[0];
            if (f) setLogo(await readFile(f));
          }} />
        </Field>
      </Form>
      <Form testid="settings-timeout" submit={t('common.save')} onSubmit={() => api('/api/config/set_timeout', { session_timeout: Number(timeout) })}>
        <Field label={t('settings.session')}>
          <Input type="number" min="1" value={timeout} onValue={setTimeout_} required />
        </Field>
      </Form>
      <Form testid="settings-expire" submit={t('common.save')} onSubmit={() => api('/api/config/set_pwd_expire', { password_expire: Number(expire) })}>
        <Field label={t('settings.password_expire')}>
          <Input type="number" min="0" value={expire} onValue={setExpire} required />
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
        <Field label={t('settings.accept_ip')}>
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

export function Settings() {
  const cfg = useLoad(() => api<Config>('/api/config/get_config', {}), []);
  return (
    <div class="settings">
      <Loading state={cfg} />
      {cfg.data && (
        <>
          <General cfg={cfg.data} reload={cfg.reload} />
          <Access cfg={cfg.data} reload={cfg.reload} />
        </>
      )}
    </div>
  );
}
