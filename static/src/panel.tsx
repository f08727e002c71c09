// The panel: the shell (navigation, language, logout) and its pages, one per front-end route.
import './dictionary';
import { render } from 'preact';
import type { FunctionComponent } from 'preact';
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { api, message } from './api';
import { clearToken, entrance, scheduleRefresh, setUnauthorizedHandler, token } from './auth';
import { isMaster, panelConfig, useClusterRole } from './cluster';
import { lang, onLangChange, setLang, t, type Lang, type TextKey } from './i18n';
import { LoginForm, useBrand } from './login_form';
import { menuAllows, useMenu } from './menu';
import { routes, type Route } from './routes';
import './style.css';
import { InlineError } from './ui';

function currentPath(): string {
  return location.pathname;
}

export function navigate(path: string): void {
  // A page may keep its own state in the query (a site's page): the bare path leaves it.
  if (path === location.pathname + location.search) return;
  history.pushState(null, '', path);
  dispatchEvent(new PopStateEvent('popstate'));
}

function routeOf(path: string, among: Route[] = routes): Route | undefined {
  return among.find((r) => r.path === path) ?? among[0];
}

async function logout() {
  try {
    await api('/api/user/logout', {});
  } finally {
    clearToken();
    location.href = entrance();
  }
}

const loaded = new Map<string, FunctionComponent>();

// The route's page once its chunk is there; a failed load says why and offers nothing stale.
function Page({ route }: { route: Route }) {
  const [Component, setComponent] = useState<FunctionComponent | undefined>(() => loaded.get(route.path));
  const [error, setError] = useState('');
  useLayoutEffect(() => {
    // The chunk may have come in between the first render and now.
    const ready = loaded.get(route.path);
    if (ready) {
      setComponent(() => ready);
      return;
    }
    let live = true;
    route.load().then(
      (c) => {
        loaded.set(route.path, c);
        if (live) setComponent(() => c);
      },
      (e) => live && setError(message(e)),
    );
    return () => {
      live = false;
    };
  }, [route]);
  if (error) return <div class="error" role="alert">{error}</div>;
  if (!Component) return <div class="muted">{t('common.loading')}</div>;
  return <Component />;
}

function LanguageSwitch() {
  const [error, setError] = useState('');
  const change = async (l: Lang) => {
    setError('');
    try {
      await api('/api/config/set_language', { lan: l });
      setLang(l);
    } catch (e) {
      setError(message(e));
    }
  };
  return (
    <span class="lang-switch">
      <label>
        <span class="lang-label">{t('top.language')}</span>{' '}
        <select data-testid="language" value={lang()} onChange={(e) => change((e.target as HTMLSelectElement).value as Lang)}>
          <option value="CN" lang="zh">
            中文
          </option>
          <option value="EN" lang="en">
            English
          </option>
        </select>
      </label>
      <InlineError text={error} />
    </span>
  );
}

function Shell() {
  const brand = useBrand();
  const [path, setPath] = useState(currentPath());
  const [, setTick] = useState(0);
  useEffect(() => {
    const pop = () => setPath(currentPath());
    addEventListener('popstate', pop);
    const off = onLangChange(() => setTick((n) => n + 1));
    // The panel follows the panel's language setting.
    panelConfig().then(
      (c) => setLang(c.config.language === 'EN' ? 'EN' : 'CN'),
      () => {},
    );
    scheduleRefresh();
    return () => {
      removeEventListener('popstate', pop);
      off();
    };
  }, []);
  // Only the pages the user's menu rows open; another page's address shows the first of them.
  const menu = useMenu();
  const open = routes.filter((r) => menuAllows(menu.granted, r.path));
  const route = routeOf(path, open);
  useEffect(() => {
    // The address follows the page shown in place of one the menu does not open.
    if (menu.ready && route && route.path !== path && routes.some((r) => r.path === path)) history.replaceState(null, '', route.path);
  }, [menu.ready, route, path]);
  // The cluster section only where its routes exist: on a cluster master.
  const master = isMaster(useClusterRole());
  const shown = open.filter((r) => master || r.section !== 'nav.section.cluster');
  // On a narrow screen the navigation is a menu that opens over the page.
  const [navOpen, setNavOpen] = useState(false);
  return (
    <div class={'shell' + (navOpen ? ' nav-open' : '')} data-lang={lang()}>
      <div class="nav-shade" onClick={() => setNavOpen(false)} />
      <aside class="nav" id="panel-nav">
        <div class="brand small">
          {brand.logo && <img src={brand.logo} alt="" class="logo" />}
          <span>{brand.title}</span>
        </div>
        <nav>
          {menu.ready && shown.map((r, i) => [
            r.section && r.section !== shown[i - 1]?.section && (
              <div class="nav-section" key={r.section}>
                {t(r.section)}
              </div>
            ),
            <a
              key={r.path}
              href={r.path}
              class={r === route ? 'active' : ''}
              data-nav={r.path.slice(1)}
              onClick={(e) => {
                e.preventDefault();
                setNavOpen(false);
                navigate(r.path);
              }}
            >
              {t(r.label as TextKey)}
            </a>,
          ])}
        </nav>
      </aside>
      <div class="main">
        <header class="top">
          <button type="button" class="btn plain nav-toggle" aria-controls="panel-nav" aria-expanded={navOpen} aria-label={t('top.menu')} data-testid="nav-toggle" onClick={() => setNavOpen(!navOpen)}>
            ☰
          </button>
          <h1 data-testid="page-title">{route ? t(route.label) : ''}</h1>
          <div class="top-actions">
            <LanguageSwitch />
            <button type="button" class="btn plain" data-testid="logout" onClick={logout}>
              {t('top.logout')}
            </button>
          </div>
        </header>
        <main class="content">
          {menu.ready && route && <Page key={route.path} route={route} />}
          {menu.ready && !route && <div class="muted">{t('nav.none')}</div>}
        </main>
      </div>
    </div>
  );
}

function App() {
  const [logged, setLogged] = useState(!!token());
  useEffect(() => {
    setUnauthorizedHandler(() => {
      location.href = entrance();
    });
  }, []);
  if (!logged) return <LoginForm onDone={() => setLogged(true)} />;
  return <Shell />;
}

// The first page's chunk is asked for at once, beside the shell's own start.
if (token()) {
  const first = routeOf(currentPath())!;
  first.load().then((c) => loaded.set(first.path, c), () => {});
}
render(<App />, document.getElementById('app')!);
