// One entry of an access list as a form (adding inline, editing in a dialog) and the import of
// whole lists from text lines.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, type TextKey } from '../i18n';
import { Dialog, Field, Form, Input, useLoad, FileButton } from '../ui';

export type Family = 'ip' | 'ua' | 'url';
export type Which = 0 | 1; // 0 allow, 1 deny

// Entries as the server lists them: IP entries are eight-element arrays (a v4 start and end as
// dotted texts), the others records.
export type IpEntry = [start: string, end: string, notes: string, time: number, open: number, count: number, kind: string, index: string];
export interface UaEntry {
  ua: string;
  open: number;
  time: number;
  notes: string;
  count: number;
  index: string;
}
export interface UrlEntry {
  url: string;
  type: string;
  param?: string;
  open: number;
  time: number;
  notes: string;
  count: number;
  index: string;
}
export type Entry = IpEntry | UaEntry | UrlEntry;

// The number of a list among the six (0 IP allow ... 5 URL deny).
export function listNumber(family: Family, which: Which): number {
  return { ip: 0, ua: 2, url: 4 }[family] + which;
}

// The match kinds of URL entries with the server's own names for them.
export const urlKinds: [string, TextKey][] = [
  ['=', 'urlkind.eq'],
  ['param', 'urlkind.param'],
  ['keyword', 'urlkind.keyword'],
  ['prefix', 'urlkind.prefix'],
  ['suffix', 'urlkind.suffix'],
  ['match', 'urlkind.match'],
];

export function urlKindLabel(kind: string): string {
  const k = urlKinds.find((x) => x[0] === kind);
  return k ? t(k[1]) : kind;
}

// What the form edits; the same for adding and editing.
interface Draft {
  ipType: string; // "0" IPv4 address or range, "1" IPv6, "2" IP group
  start: string;
  end: string;
  text: string; // User-Agent or URL
  kind: string;
  param: string;
  notes: string;
  open: boolean;
}

const kEmpty: Draft = { ipType: '0', start: '', end: '', text: '', kind: '=', param: '', notes: '', open: true };

function draftOf(family: Family, e: Entry): Draft {
  if (family === 'ip') {
    const a = e as IpEntry;
    const ipType = a[6] === 'v6' ? '1' : a[6] === 'ip_group' ? '2' : '0';
    const end = ipType === '0' && a[1] && a[1] !== a[0] ? String(a[1]) : '';
    return { ...kEmpty, ipType, start: String(a[0]), end, notes: a[2] ?? '', open: Number(a[4]) !== 0 };
  }
  if (family === 'ua') {
    const u = e as UaEntry;
    return { ...kEmpty, text: u.ua, notes: u.notes ?? '', open: Number(u.open) !== 0 };
  }
  const u = e as UrlEntry;
  return { ...kEmpty, text: u.url, kind: u.type, param: u.param ?? '', notes: u.notes ?? '', open: Number(u.open) !== 0 };
}

function Fields({ family, d, set, withOpen }: { family: Family; d: Draft; set: (p: Partial<Draft>) => void; withOpen?: boolean }) {
  const groups = useLoad(() => (family === 'ip' ? api<string[] | null>('/api/inset/ip_name_list', {}) : Promise.resolve([])), [family]);
  const names = groups.data ?? [];
  return (
    <>
      {family === 'ip' && (
        <>
          <select value={d.ipType} onChange={(e) => set({ ipType: (e.target as HTMLSelectElement).value })} aria-label={t('lists.address_kind')} name="ip_type">
            <option value="0">IPv4</option>
            <option value="1">{t('lists.ipv6')}</option>
            <option value="2">{t('lists.groups')}</option>
          </select>
          {d.ipType === '2' ? (
            // Required here: the server would store an entry for a group without a name.
            <select name="start" required value={d.start} onChange={(e) => set({ start: (e.target as HTMLSelectElement).value })}>
              <option value="" />
              {(names.includes(d.start) || !d.start ? names : [d.start, ...names]).map((g) => (
                <option value={g}>{g}</option>
              ))}
            </select>
          ) : (
            <Input name="start" placeholder={d.ipType === '1' ? '2001:db8::/32' : t('lists.start')} value={d.start} onValue={(v) => set({ start: v })} required />
          )}
          {d.ipType === '0' && <Input name="end" placeholder={t('lists.end')} value={d.end} onValue={(v) => set({ end: v })} />}
        </>
      )}
      {family === 'ua' && <Input name="data" placeholder="User-Agent" value={d.text} onValue={(v) => set({ text: v })} required />}
      {family === 'url' && (
        <>
          <select name="type" value={d.kind} onChange={(e) => set({ kind: (e.target as HTMLSelectElement).value })} aria-label={t('lists.match')}>
            {!urlKinds.some((k) => k[0] === d.kind) && <option value={d.kind}>{d.kind}</option>}
            {urlKinds.map(([k, label]) => (
              <option value={k}>{t(label)}</option>
            ))}
          </select>
          <Input name="url" placeholder="/path" value={d.text} onValue={(v) => set({ text: v })} required />
          {d.kind === 'param' && <Input name="param" placeholder={t('lists.param')} value={d.param} onValue={(v) => set({ param: v })} />}
        </>
      )}
      <Input name="notes" placeholder={t('common.notes')} value={d.notes} onValue={(v) => set({ notes: v })} />
      {family === 'ip' && (
        <span class="hint address-forms" data-testid="address-forms">
          {t(d.ipType === '1' ? 'lists.forms.v6' : d.ipType === '2' ? 'lists.forms.group' : 'lists.forms.v4')}
        </span>
      )}
      {withOpen && (
        <label class="check">
          <input type="checkbox" name="open" checked={d.open} onChange={(e) => set({ open: (e.target as HTMLInputElement).checked })} /> {t('common.enabled')}
        </label>
      )}
    </>
  );
}

function useDraft(initial: Draft) {
  const [d, setD] = useState(initial);
  return { d, set: (p: Partial<Draft>) => setD((old) => ({ ...old, ...p })), reset: () => setD(initial) };
}

export function AddEntry({ family, which, onDone }: { family: Family; which: Which; onDone: () => void }) {
  const { d, set, reset } = useDraft(kEmpty);
  const submit = async () => {
    if (family === 'ip') {
      const body: Record<string, unknown> = { types: which, ip_type: Number(d.ipType), start: d.start, notes: d.notes };
      if (d.ipType === '0') body.end = d.end;
      await api('/api/limit/set_ip', body);
    } else if (family === 'ua') await api('/api/limit/set_ua', { types: which, data: d.text, notes: d.notes });
    else await api('/api/limit/set_url', { types: which, url: d.text, type: d.kind, param: d.param, notes: d.notes });
    reset();
    onDone();
  };
  return (
    <Form onSubmit={submit} submit={t('common.add')} done={t('common.added_done')} testid={`add-${family}`} class="inline-form">
      <Fields family={family} d={d} set={set} />
    </Form>
  );
}

// Edits one entry in place: the server keeps its index; time and hit count go back as listed.
export function EditEntry(props: { family: Family; which: Which; entry: Entry; onClose: () => void; onDone: () => void }) {
  const { family, which, entry } = props;
  const { d, set } = useDraft(draftOf(family, entry));
  const submit = async () => {
    const open = d.open ? 1 : 0;
    if (family === 'ip') {
      const a = entry as IpEntry;
      const body: Record<string, unknown> = {
        types: which,
        index: a[7],
        ip_type: Number(d.ipType),
        start: d.start,
        notes: d.notes,
        open,
        count: Number(a[5]) || 0,
        times: Number(a[3]) || 0,
      };
      // An empty last address means a single address: the server wants none then.
      if (d.ipType === '0' && d.end.trim()) body.end = d.end;
      await api('/api/limit/edit_ip', body);
    } else if (family === 'ua') {
      const u = entry as UaEntry;
      await api('/api/limit/edit_ua', { types: which, index: u.index, data: d.text, open, notes: d.notes, count: Number(u.count) || 0, times: Number(u.time) || 0 });
    } else {
      const u = entry as UrlEntry;
      await api('/api/limit/edit_url', {
        types: which,
        index: u.index,
        url: d.text,
        type: d.kind,
        param: d.param,
        open,
        notes: d.notes,
        count: Number(u.count) || 0,
        times: Number(u.time) || 0,
      });
    }
    props.onDone();
    props.onClose();
  };
  return (
    <Dialog title={t('common.edit')} onClose={props.onClose}>
      <Form
        onSubmit={submit}
        submit={t('common.save')}
        testid={`edit-${family}`}
        class="inline-form"
        extra={
          <button type="button" class="btn plain" onClick={props.onClose}>
            {t('common.cancel')}
          </button>
        }
      >
        <Fields family={family} d={d} set={set} withOpen />
      </Form>
    </Dialog>
  );
}

const importHints: Record<Family, TextKey> = { ip: 'lists.import_hint.ip', ua: 'lists.import_hint.ua', url: 'lists.import_hint.url' };

// Merges text lines into one list. The lines go as typed, so the server's "line N" names the
// line of this text; entries already in the list are skipped by the server.
export function ImportDialog({ family, which, onClose, onDone }: { family: Family; which: Which; onClose: () => void; onDone: () => void }) {
  const [text, setText] = useState('');
  const [summary, setSummary] = useState('');
  const load = (file: File | null) => {
    if (file) file.text().then(setText);
  };
  return (
    <Dialog title={t('common.import')} onClose={onClose}>
      <Form
        onSubmit={async () => {
          setSummary('');
          const reply = await api<string>('/api/limit/set_into', { types: listNumber(family, which), data: text.split(/\r?\n/) });
          setSummary(reply);
          setText('');
          onDone();
        }}
        submit={t('common.import')}
        testid="import-form"
        extra={
          <button type="button" class="btn plain" onClick={onClose}>
            {t('common.cancel')}
          </button>
        }
      >
        <Field label={t(importHints[family])}>
          <textarea name="lines" rows={10} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        </Field>
        <FileButton label={t('lists.read_from_a_file')} accept=".txt,text/plain" onFile={load} />
        {summary && (
          <div class="muted" role="status" data-testid="import-summary">
            {summary}
          </div>
        )}
      </Form>
    </Dialog>
  );
}
