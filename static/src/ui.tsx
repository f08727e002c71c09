// Small building blocks shared by the pages: loading a reply, busy buttons, errors next to what
// caused them, paging, tabs and a dialog.
import type { ComponentChildren, InputHTMLAttributes } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, message } from './api';
import { t } from './i18n';

export interface Loaded<T> {
  data: T | undefined;
  error: string;
  loading: boolean;
  reload: () => void;
}

// Runs `load` on mount and whenever a dependency changes; keeps the last good data while
// reloading so a page never blanks out.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[], everyMs = 0): Loaded<T> {
  const [data, setData] = useState<T>();
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const run = useCallback(() => {
    const mine = ++seq.current;
    setLoading(true);
    load().then(
      (v) => {
        if (mine !== seq.current) return;
        setData(v);
        setError('');
        setLoading(false);
      },
      (e) => {
        if (mine !== seq.current) return;
        setError(message(e));
        setLoading(false);
      },
    );
  }, deps);
  // Asked for right after the first render, not a frame later: the replies are what the page waits for.
  useLayoutEffect(() => {
    run();
    if (!everyMs) return;
    const id = setInterval(run, everyMs);
    return () => clearInterval(id);
  }, [run]);
  return { data, error, loading, reload: run };
}

export function ErrorText({ text, testid }: { text: string; testid?: string }) {
  if (!text) return null;
  return (
    <div class="error" role="alert" data-testid={testid}>
      {text}
    </div>
  );
}

// One action at a time: busy while it runs, its error kept until the next try.
function useBusy() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (f: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      await f();
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

// A button that shows a busy state while its action runs and reports the action's error
// beside itself.
export function ActionButton(props: {
  onClick: () => Promise<unknown>;
  children: ComponentChildren;
  kind?: 'primary' | 'danger' | 'plain';
  confirm?: string;
  disabled?: boolean;
  testid?: string;
  title?: string;
}) {
  const { busy, error, run } = useBusy();
  const click = () => {
    if (props.confirm && !window.confirm(props.confirm)) return;
    run(props.onClick);
  };
  return (
    <span class="action">
      <button
        type="button"
        class={'btn ' + (props.kind ?? 'plain')}
        disabled={busy || props.disabled}
        aria-busy={busy}
        onClick={click}
        data-testid={props.testid}
        title={props.title}
      >
        {busy ? t('common.busy') : props.children}
      </button>
      {error && (
        <span class="error inline" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}

// A form whose submit runs an async action: busy while it runs, the server's text under it on
// failure, and the fields keep what was typed.
export function Form(props: {
  onSubmit: () => Promise<unknown>;
  children: ComponentChildren;
  submit: ComponentChildren;
  testid?: string;
  class?: string;
  extra?: ComponentChildren;
}) {
  const { busy, error, run } = useBusy();
  const submit = (ev: Event) => {
    ev.preventDefault();
    run(props.onSubmit);
  };
  return (
    <form class={'form ' + (props.class ?? '')} onSubmit={submit} data-testid={props.testid}>
      {props.children}
      <ErrorText text={error} testid={props.testid ? props.testid + '-error' : undefined} />
      <div class="form-actions">
        <button type="submit" class="btn primary" disabled={busy} aria-busy={busy}>
          {busy ? t('common.busy') : props.submit}
        </button>
        {props.extra}
      </div>
    </form>
  );
}

// Deletes after the administrator confirms; then refreshes what shows the thing.
export function DeleteButton({ run, done }: { run: () => Promise<unknown>; done: () => void }) {
  return (
    <ActionButton kind="danger" confirm={t('common.confirm_delete')} onClick={async () => (await run(), done())}>
      {t('common.delete')}
    </ActionButton>
  );
}

// A search field that searches on Enter.
export function SearchBox({ onSearch, class: cls = 'toolbar' }: { onSearch: (keyword: string) => void; class?: string }) {
  const [keyword, setKeyword] = useState('');
  return (
    <form
      class={cls}
      onSubmit={(e) => {
        e.preventDefault();
        onSearch(keyword);
      }}
    >
      <Input type="search" placeholder={t('common.search')} value={keyword} onValue={setKeyword} />
    </form>
  );
}

export function TableHead({ cols }: { cols: (string | [string, string])[] }) {
  return (
    <thead>
      <tr>
        {cols.map((c) => (Array.isArray(c) ? <th class={c[1]}>{c[0]}</th> : <th>{c}</th>))}
      </tr>
    </thead>
  );
}

// The columns of an intercepted request, as the dashboard and the logs show it.
export function interceptCols(): string[] {
  return [t('common.time'), t('dash.ip'), t('dash.region'), t('dash.host_name'), t('dash.uri'), t('dash.type')];
}

export function region(...parts: (string | undefined)[]): string {
  return parts.filter(Boolean).join(' ');
}

// One intercepted request as the engine's tables hold it.
export interface InterceptRow {
  id: number;
  time: number;
  ip: string;
  ip_country: string;
  ip_province: string;
  ip_city: string;
  host: string;
  request_uri: string;
  uri?: string;
  risk_type: string;
}

// The cells under interceptCols().
export function InterceptCells({ r }: { r: InterceptRow }) {
  return (
    <>
      <td>{formatTime(r.time)}</td>
      <td>{r.ip}</td>
      <td>{region(r.ip_country, r.ip_province, r.ip_city)}</td>
      <td>{r.host}</td>
      <td class="wrap">{r.request_uri || r.uri}</td>
      <td>{r.risk_type}</td>
    </>
  );
}

export function Field(props: { label: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class="field">
      <span class="label">{props.label}</span>
      {props.children}
      {props.hint && <span class="hint">{props.hint}</span>}
    </label>
  );
}

type InputProps = Omit<InputHTMLAttributes, 'value' | 'onInput' | 'role'> & {
  value: string;
  onValue: (v: string) => void;
};
export function Input({ value, onValue, ...rest }: InputProps) {
  return <input {...(rest as InputHTMLAttributes)} value={value} onInput={(e) => onValue((e.target as HTMLInputElement).value)} />;
}

// capped: the server stopped counting at total (shown as "10,000+").
export function Pager(props: { page: number; size: number; total: number; capped?: boolean; onPage: (p: number) => void }) {
  const pages = Math.max(1, Math.ceil(props.total / props.size));
  return (
    <div class="pager">
      <span>{t('common.total', { n: props.capped ? `${props.total.toLocaleString('en-US')}+` : props.total })}</span>
      <button type="button" class="btn plain" disabled={props.page <= 1} onClick={() => props.onPage(props.page - 1)}>
        {t('common.prev')}
      </button>
      <span>
        {props.page} / {pages}
      </span>
      <button type="button" class="btn plain" disabled={props.page >= pages} onClick={() => props.onPage(props.page + 1)}>
        {t('common.next')}
      </button>
    </div>
  );
}

export function Tabs<K extends string>(props: { tabs: [K, string][]; value: K; onChange: (k: K) => void }) {
  return (
    <div class="tabs" role="tablist">
      {props.tabs.map(([k, label]) => (
        <button
          type="button"
          role="tab"
          aria-selected={k === props.value}
          class={k === props.value ? 'tab active' : 'tab'}
          onClick={() => props.onChange(k)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren }) {
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="dialog" role="dialog" aria-label={props.title}>
        <div class="dialog-head">
          <h3>{props.title}</h3>
          <button type="button" class="btn plain" aria-label={t('common.cancel')} onClick={props.onClose}>
            ×
          </button>
        </div>
        {props.children}
      </div>
    </div>
  );
}

export function Card(props: { title?: string; children: ComponentChildren; class?: string; extra?: ComponentChildren }) {
  return (
    <section class={'card ' + (props.class ?? '')}>
      {(props.title || props.extra) && (
        <div class="card-head">
          {props.title && <h2>{props.title}</h2>}
          {props.extra}
        </div>
      )}
      {props.children}
    </section>
  );
}

export function Loading({ state }: { state: Loaded<unknown> }) {
  if (state.error) return <ErrorText text={state.error} />;
  if (state.loading && state.data === undefined) return <div class="muted">{t('common.loading')}</div>;
  return null;
}

export function formatTime(unix: number | string | undefined): string {
  const n = Number(unix);
  if (!n) return String(unix ?? '');
  const d = new Date(n * 1000);
  const p = (x: number) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function formatNumber(n: unknown): string {
  const v = Number(n);
  return Number.isFinite(v) ? v.toLocaleString('en-US') : String(n ?? '');
}

export interface SiteName {
  site_id: string;
  site_name: string;
}

// The sites by id and name, for the pages that act on chosen sites.
export function useSites(): Loaded<SiteName[]> {
  return useLoad(async () => (await api<{ list: SiteName[] | null }>('/api/wafmastersite/get_site_id_and_name', {})).list ?? [], []);
}

// One tick box of a chosen set: ticking adds the item, unticking removes it.
export function Tick<T extends string | number>(props: { item: T; chosen: T[]; onChange: (chosen: T[]) => void; children: ComponentChildren; block?: boolean }) {
  const { item, chosen, onChange } = props;
  return (
    <label style={props.block ? 'display:block' : undefined}>
      <input
        type="checkbox"
        value={String(item)}
        checked={chosen.includes(item)}
        onChange={(e) => onChange((e.target as HTMLInputElement).checked ? [...chosen, item] : chosen.filter((x) => x !== item))}
      />{' '}
      {props.children}
    </label>
  );
}

// Ticks sites out of all of them.
export function SitePicker({ value, onChange }: { value: string[]; onChange: (ids: string[]) => void }) {
  const sites = useSites();
  return (
    <div class="site-picker" data-testid="site-picker">
      <Loading state={sites} />
      {(sites.data ?? []).map((s) => (
        <Tick item={s.site_id} chosen={value} onChange={onChange}>
          {s.site_name}
        </Tick>
      ))}
    </div>
  );
}

// Ticked rows among those shown, by key, for actions on several rows at once; a row that is no
// longer shown (another page, a reload) drops out.
export function usePicked(shown: string[]) {
  const [picked, setPicked] = useState<string[]>([]);
  const ticked = picked.filter((k) => shown.includes(k));
  const box = (key: string, label: string) => (
    <input
      type="checkbox"
      aria-label={label}
      checked={ticked.includes(key)}
      onChange={(e) => setPicked((p) => ((e.target as HTMLInputElement).checked ? [...p, key] : p.filter((x) => x !== key)))}
    />
  );
  const allBox = (label: string) => (
    <input type="checkbox" aria-label={label} checked={shown.length > 0 && ticked.length === shown.length} onChange={(e) => setPicked((e.target as HTMLInputElement).checked ? shown : [])} />
  );
  return { ticked, clear: () => setPicked([]), box, allBox };
}

// A piece of a page kept in its own chunk (import()), asked for once `when` holds, so what the
// page shows first does not wait for it.
export function useChunk<T>(load: () => Promise<T>, when = true): T | undefined {
  const [chunk, setChunk] = useState<{ m: T }>();
  useEffect(() => {
    if (!when || chunk) return;
    let live = true;
    load().then(
      (m) => live && setChunk({ m }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [when]);
  return chunk?.m;
}

// The one row of a table that has nothing to show, once its data is in.
export function EmptyRow({ cols, show }: { cols: number; show: boolean }) {
  if (!show) return null;
  return (
    <tr>
      <td colSpan={cols} class="muted">
        {t('common.empty')}
      </td>
    </tr>
  );
}
