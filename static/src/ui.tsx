// Small building blocks shared by the pages: loading a reply, busy buttons, errors next to what
// caused them, paging, tabs and a dialog.
import type { ComponentChildren, InputHTMLAttributes } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, message } from './api';
import { lang, t } from './i18n';
import { formatNumber } from './format';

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

// A refusal as shown: the server's HTML line breaks as lines of plain text, and on an English
// panel the server's own Chinese words that the dictionary has none for ("Refused: …") marked
// as Chinese text.
function Words({ text }: { text: string }) {
  const at = lang() === 'EN' ? text.search(/[\u3400-\u9fff\uf900-\ufaff]/) : -1;
  if (at < 0) return <>{asLines(text)}</>;
  return (
    <>
      {asLines(text.slice(0, at))}
      <span lang="zh">{asLines(text.slice(at))}</span>
    </>
  );
}

function asLines(text: string) {
  return text.split(/<\/?br\s*\/?>/i).map((line, i) => (
    <>
      {i > 0 && <br />}
      {line}
    </>
  ));
}

// The server's refusal beside the control that caused it.
export function InlineError({ text }: { text: string }) {
  if (!text) return null;
  return (
    <span class="error inline" role="alert">
      <Words text={text} />
    </span>
  );
}

export function ErrorText({ text, testid }: { text: string; testid?: string }) {
  if (!text) return null;
  return (
    <div class="error" role="alert" data-testid={testid}>
      <Words text={text} />
    </div>
  );
}

// An error already shown where it belongs (beside its field): the form does not repeat it.
export class ShownError extends Error {}

// One action at a time: busy while it runs, its error kept until the next try, and on success a
// short word of what was done (kept a few seconds).
type Done<R> = string | ((result: R) => string | undefined | void);
function useBusy<R = unknown>(done?: Done<R>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, showNotice] = useNotice();
  const run = async (f: () => Promise<R>) => {
    if (busy) return;
    setBusy(true);
    setError('');
    showNotice('');
    try {
      const result = await f();
      showNotice((typeof done === 'function' ? done(result) : done) || '');
    } catch (e) {
      if (!(e instanceof ShownError)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, notice, run };
}

// A short word of what was just done, shown a few seconds beside what did it.
export function useNotice(): [string, (text: string) => void] {
  const [notice, setNotice] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = (text: string) => {
    setNotice(text);
    clearTimeout(timer.current);
    if (text) timer.current = setTimeout(() => setNotice(''), 6000);
  };
  return [notice, show];
}

export function Notice({ text, testid }: { text: string; testid?: string }) {
  if (!text) return null;
  return (
    <span class="notice inline" role="status" data-testid={testid}>
      {text}
    </span>
  );
}

// What a success reply says, where the panel shows it: its own text, or the panel's word when
// the server gave none or only its generic "Success" (an English panel's stand-in for a
// Chinese text).
export function said(reply: unknown, fallback: string): string {
  return typeof reply === 'string' && reply.trim() && reply.trim() !== 'Success' ? reply : fallback;
}

// A button that shows a busy state while its action runs, says beside itself what it did (or
// the server's refusal), and asks first when it destroys something.
export function ActionButton<R = unknown>(props: {
  onClick: () => Promise<R>;
  children: ComponentChildren;
  kind?: 'primary' | 'danger' | 'plain';
  confirm?: string;
  done?: Done<R>;
  disabled?: boolean;
  testid?: string;
  title?: string;
}) {
  const { busy, error, notice, run } = useBusy<R>(props.done ?? t('common.done'));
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
      <InlineError text={error} />
      {notice && (
        <span class="notice inline" role="status" data-testid={props.testid ? props.testid + '-done' : undefined}>
          {notice}
        </span>
      )}
    </span>
  );
}

// A form whose submit runs an async action: busy while it runs, the server's text under it on
// failure (the fields keep what was typed), and on success what was done ("Saved" unless the
// form says otherwise; a function of the reply may word it, or say nothing).
export function Form<R = unknown>(props: {
  onSubmit: () => Promise<R>;
  children: ComponentChildren;
  submit: ComponentChildren;
  done?: Done<R>;
  testid?: string;
  class?: string;
  extra?: ComponentChildren;
}) {
  const { busy, error, notice, run } = useBusy<R>(props.done ?? t('common.saved'));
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
        {notice && (
          <span class="notice" role="status" data-testid={props.testid ? props.testid + '-done' : undefined}>
            {notice}
          </span>
        )}
      </div>
    </form>
  );
}

// Deletes after the administrator confirms; then refreshes what shows the thing. The question
// names the thing ("the IP group “office”") and, where more goes with it, says what (`also`).
export function DeleteButton({ run, done, what, also }: { run: () => Promise<unknown>; done: () => void; what: string; also?: string }) {
  return (
    <ActionButton kind="danger" confirm={t('common.confirm_delete_what', { what }) + (also ? '\n' + also : '')} done={t('common.deleted')} onClick={async () => (await run(), done())}>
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

export function Field(props: { label: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class="field">
      <span class="label">{props.label}</span>
      {props.children}
      {props.hint && <span class="hint">{props.hint}</span>}
    </label>
  );
}

// A file chooser in the panel's language (the browser's own button speaks the browser's), with
// the chosen file's name beside it.
export function FileButton(props: { label: string; accept?: string; name?: string; onFile: (f: File | null) => void; testid?: string }) {
  const [chosen, setChosen] = useState('');
  return (
    <span class="file-button">
      <label class="btn plain">
        {props.label}
        <input
          type="file"
          hidden
          name={props.name}
          accept={props.accept}
          data-testid={props.testid}
          onChange={(e) => {
            const f = (e.target as HTMLInputElement).files?.[0] ?? null;
            setChosen(f?.name ?? '');
            props.onFile(f);
          }}
        />
      </label>{' '}
      {chosen ? (
        <span class="hint" data-raw>
          {chosen}
        </span>
      ) : (
        <span class="hint">{t('file.none')}</span>
      )}
    </span>
  );
}

// A PEM text (a certificate chain or a private key): pasted, or read from a chosen file.
export function PemField(props: { label: string; name?: string; value: string; onValue: (v: string) => void; required?: boolean; placeholder?: string; rows?: number }) {
  const [error, setError] = useState('');
  const read = async (e: Event) => {
    const input = e.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    setError('');
    // A certificate or key file is a few KiB; anything far larger is no PEM.
    if (file.size > 1024 * 1024) return setError(t('pem.too_large'));
    const text = await file.text();
    if (!text.includes('-----BEGIN ')) return setError(t('pem.not_pem', { name: file.name }));
    props.onValue(text);
  };
  return (
    <div class="field pem-field">
      <span class="label">{props.label}</span>
      <textarea name={props.name} rows={props.rows ?? 5} value={props.value} placeholder={props.placeholder} data-raw required={props.required} spellcheck={false} aria-label={props.label} onInput={(e) => props.onValue((e.target as HTMLTextAreaElement).value)} />
      <span class="pem-file">
        <label class="btn plain small">
          {t('pem.choose_file')}
          <input type="file" accept=".pem,.crt,.cer,.key,.txt,application/x-pem-file" hidden onChange={read} data-testid={props.name ? props.name + '-file' : undefined} />
        </label>{' '}
        <span class="hint">{t('pem.or_paste')}</span>
      </span>
      <ErrorText text={error} />
    </div>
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
  // An empty list says so in its own row.
  if (!props.total && props.page <= 1) return null;
  return (
    <div class="pager">
      <span>{t('common.total', { n: formatNumber(props.total) + (props.capped ? '+' : '') })}</span>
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

// One key figure: its value once known, a placeholder while it loads, a dash with the reason as
// a tooltip when it could not be read (never a 0 that looks like data).
export function Figure(props: { label: string; value: unknown; state?: { loading: boolean; error: string }; format?: (v: number) => string; testid?: string }) {
  const known = props.value !== undefined && props.value !== null && props.value !== '';
  const failed = !known && !!props.state?.error;
  const text = known ? (typeof props.value === 'number' || /^-?[\d.]+$/.test(String(props.value)) ? (props.format ?? formatNumber)(Number(props.value)) : String(props.value)) : failed ? '—' : '…';
  return (
    <div class={'figure' + (known ? '' : failed ? ' failed' : ' pending')} data-testid={props.testid} aria-busy={!known && !failed} title={failed ? props.state!.error : undefined}>
      <div class="figure-value">{text}</div>
      <div class="figure-label">{props.label}</div>
    </div>
  );
}

export function Loading({ state }: { state: Loaded<unknown> }) {
  if (state.error) return <ErrorText text={state.error} />;
  if (state.loading && state.data === undefined) return <div class="muted">{t('common.loading')}</div>;
  return null;
}

export { formatBytes, formatNumber, formatRate, formatTime } from './format';

export interface SiteName {
  site_id: string;
  site_name: string;
}

// The sites by id and name, for the pages that act on chosen sites.
export function useSites(): Loaded<SiteName[]> {
  return useLoad(async () => (await api<{ list: SiteName[] | null }>('/api/wafmastersite/get_site_id_and_name', {})).list ?? [], []);
}

// A site as the panel names it: the engine's tables and files name sites by id; shown by the
// site's name (the id itself until the names are in, or for a site no longer there).
export function useSiteName(): (id: string) => string {
  const sites = useSites();
  return (id) => sites.data?.find((s) => s.site_id === id)?.site_name || id;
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
export function EmptyRow({ cols, show, text }: { cols: number; show: boolean; text?: string }) {
  if (!show) return null;
  return (
    <tr>
      <td colSpan={cols} class="muted">
        {text ?? t('common.empty')}
      </td>
    </tr>
  );
}
