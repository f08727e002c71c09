// The login: user name and password, the captcha once the server asks for it, the second
// factor when it is switched on. The server's own texts (wrong password, lock-out, expired
// captcha) are shown as it words them.
import { useEffect, useState } from 'preact/hooks';
import { api, message } from './api';
import { keepToken, type TokenReply } from './auth';
import { onLangChange, setLang, t } from './i18n';
import { ErrorText, Field, Input } from './ui';

interface Captcha {
  must_validate_code: boolean;
  login_retries: number;
  max_login_retries: number;
  validate_code_base64: string;
  validate_code_id: string;
}

export interface Brand {
  title: string;
  logo: string;
}

// The panel's title and logo; before a login also its language, so the login page speaks it.
// Said when the panel's title or logo changed, so whatever shows them reads them again.
export const kBrandChanged = 'pl-brand-changed';

export function useBrand(): Brand {
  const [brand, setBrand] = useState<Brand>({ title: 'Palisor', logo: '' });
  useEffect(() => {
    const read = () =>
      api<Brand & { language?: string }>('/api/config/title', {}).then(
        (b) => {
          if (b.language === 'EN' || b.language === 'CN') setLang(b.language);
          setBrand({ title: b.title || 'Palisor', logo: b.logo || '' });
          document.title = b.title || 'Palisor';
        },
        () => {},
      );
    read();
    addEventListener(kBrandChanged, read);
    return () => removeEventListener(kBrandChanged, read);
  }, []);
  return brand;
}

export function LoginForm({ onDone }: { onDone: () => void }) {
  const brand = useBrand();
  const [, setTick] = useState(0);
  useEffect(() => onLangChange(() => setTick((n) => n + 1)), []);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [captcha, setCaptcha] = useState<Captcha>();
  const [twoAuth, setTwoAuth] = useState(false);
  const [otp, setOtp] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const newCaptcha = async () => {
    try {
      setCaptcha(await api<Captcha>('/api/user/get_validate_code', {}));
      setCode('');
    } catch (e) {
      setError(message(e));
    }
  };
  useEffect(() => {
    newCaptcha();
  }, []);

  const run = async (f: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      await f();
    } catch (e) {
      setError(message(e));
      if (!twoAuth) await newCaptcha();
    } finally {
      setBusy(false);
    }
  };

  const login = (ev: Event) => {
    ev.preventDefault();
    run(async () => {
      const body: Record<string, string> = { username, password };
      if (captcha?.must_validate_code) {
        body.validate_code = code;
        body.validate_code_id = captcha.validate_code_id;
      }
      const res = await api<TokenReply & { two_auth?: boolean }>('/api/user/login', body);
      if (res.two_auth) {
        setTwoAuth(true);
        return;
      }
      keepToken(res);
      onDone();
    });
  };

  const second = (ev: Event) => {
    ev.preventDefault();
    run(async () => {
      keepToken(await api<TokenReply>('/api/user/check_two_auth', { code: otp }));
      // The second step leaves the browser's session as it was; a refresh marks it logged in,
      // so the entrance serves the panel.
      keepToken(await api<TokenReply>('/api/user/refresh', {}));
      onDone();
    });
  };

  return (
    <div class="login-page">
      <div class="login-box">
        <div class="brand">
          {brand.logo && <img src={brand.logo} alt="" class="logo" />}
          <h1>{brand.title}</h1>
        </div>
        {!twoAuth ? (
          <form onSubmit={login} data-testid="login-form">
            <Field label={t('login.username')}>
              <Input name="username" autocomplete="username" value={username} onValue={setUsername} required autofocus />
            </Field>
            <Field label={t('login.password')}>
              <Input name="password" type="password" autocomplete="current-password" value={password} onValue={setPassword} required />
            </Field>
            {captcha?.must_validate_code && (
              <Field label={t('login.captcha')}>
                <div class="captcha">
                  <Input name="validate_code" autocomplete="off" value={code} onValue={setCode} required />
                  <img
                    src={captcha.validate_code_base64}
                    alt={t('login.captcha')}
                    title={t('login.captcha.refresh')}
                    data-code-id={captcha.validate_code_id}
                    onClick={newCaptcha}
                  />
                </div>
              </Field>
            )}
            <ErrorText text={error} testid="login-error" />
            <button type="submit" class="btn primary wide" disabled={busy} aria-busy={busy}>
              {busy ? t('common.busy') : t('login.submit')}
            </button>
          </form>
        ) : (
          <form onSubmit={second} data-testid="two-auth-form">
            <p class="muted">{t('login.two_auth.hint')}</p>
            <Field label={t('login.two_auth')}>
              <Input name="code" inputMode="numeric" autocomplete="one-time-code" value={otp} onValue={setOtp} required autofocus />
            </Field>
            <ErrorText text={error} testid="login-error" />
            <button type="submit" class="btn primary wide" disabled={busy}>
              {busy ? t('common.busy') : t('login.two_auth.submit')}
            </button>
            <button type="button" class="btn plain wide" onClick={() => (setTwoAuth(false), setOtp(''), newCaptcha())}>
              {t('login.back')}
            </button>
          </form>
        )}
      </div>
    </div>
  );
}
