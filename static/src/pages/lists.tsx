// Access lists: IP, User-Agent and URL allow and deny lists with their hit counters, switches,
// import and export; the IP groups they can name.
import { useState } from 'preact/hooks';
import { api, download, type ApiPath } from '../api';
import { t } from '../i18n';
import { ActionButton, DeleteButton, SearchBox, Card, Dialog, Field, Form, Input, Loading, Pager, Tabs, formatNumber, formatTime, useLoad } from '../ui';

type Family = 'ip' | 'ua' | 'url';
type Which = 0 | 1; // 0 allow, 1 deny

// Entries as the server lists them: IP entries are eight-element arrays, the others records.
type IpEntry = [start: string, end: string, notes: string, time: number, open: number, count: number, kind: string, index: string];
interface UaEntry {
  ua: string;
  open: number;
  time: number;
  notes: string;
  count: number;
  index: string;
}
interface UrlEntry {
  url: string;
  type: string;
  param?: string;
  open: number;
  time: number;
  notes: string;
  count: number;
  index: string;
}
type Entry = IpEntry | UaEntry | UrlEntry;

interface Row {
  text: string;
  notes: string;
  time: number;
  open: number;
  count: number;
  index: string;
}

function rowOf(family: Family, e: Entry): Row {
  if (family === 'ip') {
    const a = e as IpEntry;
    const text = a[6] === 'v4' && a[1] && a[1] !== a[0] ? `${a[0]}-${a[1]}` : String(a[0]);
    return { text, notes: a[2], time: a[3], open: a[4], count: a[5], index: a[7] };
  }
  if (family === 'ua') {
    const u = e as UaEntry;
    return { text: u.ua, notes: u.notes, time: u.time, open: u.open, count: u.count, index: u.index };
  }
  const u = e as UrlEntry;
  return { text: `[${u.type}${u.param ? ':' + u.param : ''}] ${u.url}`, notes: u.notes, time: u.time, open: u.open, count: u.count, index: u.index };
}

const routesOf: Record<Family, { list: ApiPath; off: ApiPath; clear: ApiPath }> = {
  ip: { list: '/api/limit/get_ip', off: '/api/limit/off_ip', clear: '/api/limit/clear_ip' },
  ua: { list: '/api/limit/get_ua', off: '/api/limit/off_ua', clear: '/api/limit/clear_ua' },
  url: { list: '/api/limit/get_url', off: '/api/limit/off_url', clear: '/api/limit/clear_url' },
};

// The number of a list among the six (0 IP allow ... 5 URL deny).
function listNumber(family: Family, which: Which): number {
  return { ip: 0, ua: 2, url: 4 }[family] + which;
}

const kUrlKinds = ['=', 'param', 'keyword', 'prefix', 'suffix', 'match'];

function AddEntry({ family, which, onDone }: { family: Family; which: Which; onDone: () => void }) {
  const [start, setStart] = useState('');
  const [end, setEnd] = useState('');
  const [ipType, setIpType] = useState('0');
  const [text, setText] = useState('');
  const [kind, setKind] = useState('=');
  const [param, setParam] = useState('');
  const [notes, setNotes] = useState('');
  const groups = useLoad(() => (family === 'ip' ? api<string[]>('/api/inset/ip_name_list', {}) : Promise.resolve([])), [family]);
  const submit = async () => {
    if (family === 'ip') await api('/api/limit/set_ip', { types: which, ip_type: Number(ipType), start, end, notes });
    else if (family === 'ua') await api('/api/limit/set_ua', { types: which, data: text, notes });
    else await api('/api/limit/set_url', { types: which, url: text, type: kind, param, notes });
    setStart('');
    setEnd('');
    setText('');
    setNotes('');
    onDone();
  };
  return (
    <Form onSubmit={submit} submit={t('common.add')} testid={`add-${family}`} class="inline-form">
      {family === 'ip' && (
        <>
          <select value={ipType} onChange={(e) => setIpType((e.target as HTMLSelectElement).value)} aria-label="ip_type">
            <option value="0">IPv4</option>
            <option value="1">{t('lists.ipv6')}</option>
            <option value="2">{t('lists.groups')}</option>
          </select>
          {ipType === '2' ? (
            <select name="start" value={start} onChange={(e) => setStart((e.target as HTMLSelectElement).value)}>
              <option value="" />
              {(groups.data ?? []).map((g) => (
                <option value={g}>{g}</option>
              ))}
            </select>
          ) : (
            <Input name="start" placeholder={t('lists.start')} value={start} onValue={setStart} required />
          )}
          {ipType === '0' && <Input name="end" placeholder={t('lists.end')} value={end} onValue={setEnd} />}
        </>
      )}
      {family === 'ua' && <Input name="data" placeholder="User-Agent" value={text} onValue={setText} required />}
      {family === 'url' && (
        <>
          <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)} aria-label={t('lists.match')}>
            {kUrlKinds.map((k) => (
              <option value={k}>{k}</option>
            ))}
          </select>
          <Input name="url" placeholder="/path" value={text} onValue={setText} required />
          {kind === 'param' && <Input name="param" placeholder={t('lists.param')} value={param} onValue={setParam} />}
        </>
      )}
      <Input name="notes" placeholder={t('common.notes')} value={notes} onValue={setNotes} />
    </Form>
  );
}

function ImportDialog({ family, which, onClose }: { family: Family; which: Which; onClose: () => void }) {
  const [text, setText] = useState('');
  return (
    <Dialog title={t('common.import')} onClose={onClose}>
      <Form
        onSubmit={async () => {
          const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
          await api('/api/limit/set_into', { types: listNumber(family, which), data: lines });
          onClose();
        }}
        submit={t('common.import')}
        testid="import-form"
      >
        <Field label={t('lists.import_hint')}>
          <textarea rows={10} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        </Field>
      </Form>
    </Dialog>
  );
}

function ListView({ family }: { family: Family }) {
  const [which, setWhich] = useState<Which>(1);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const [importing, setImporting] = useState(false);
  const size = 20;
  const r = routesOf[family];
  const list = useLoad(() => api<{ list: Entry[]; total: number }>(r.list, { types: which, p: page, p_size: size, keyword: search }), [family, which, page, search]);
  const rows = (list.data?.list ?? []).map((e) => rowOf(family, e));
  return (
    <div>
      <div class="toolbar">
        <Tabs<'0' | '1'>
          tabs={[
            ['1', t('lists.deny')],
            ['0', t('lists.allow')],
          ]}
          value={String(which) as '0' | '1'}
          onChange={(k) => (setWhich(Number(k) as Which), setPage(1))}
        />
        <SearchBox class="search" onSearch={(k) => (setPage(1), setSearch(k))} />
        <button type="button" class="btn plain" onClick={() => setImporting(true)}>
          {t('common.import')}
        </button>
        <ActionButton onClick={() => download('/api/limit/set_out', { type: listNumber(family, which) }, `${family}_${which ? 'black' : 'white'}.txt`)}>
          {t('common.export')}
        </ActionButton>
        <ActionButton kind="danger" confirm={t('common.confirm_delete')} onClick={async () => (await api('/api/limit/clear_data', { type: listNumber(family, which) }), list.reload())}>
          {t('common.clear')}
        </ActionButton>
      </div>
      <AddEntry family={family} which={which} onDone={list.reload} />
      <Loading state={list} />
      <table class="table" data-testid={`list-${family}`}>
        <thead>
          <tr>
            <th>{t(`lists.${family}`)}</th>
            <th>{t('common.notes')}</th>
            <th>{t('common.time')}</th>
            <th class="num">{t('common.hits')}</th>
            <th>{t('common.status')}</th>
            <th>{t('common.actions')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 && !list.loading && (
            <tr>
              <td colSpan={6} class="muted">
                {t('common.empty')}
              </td>
            </tr>
          )}
          {rows.map((row) => (
            <tr data-index={row.index}>
              <td class="wrap">{row.text}</td>
              <td>{row.notes}</td>
              <td>{formatTime(row.time)}</td>
              <td class="num">
                {formatNumber(row.count)}{' '}
                {row.count > 0 && (
                  <ActionButton onClick={async () => (await api(r.clear, { index: row.index, types: which }), list.reload())}>↺</ActionButton>
                )}
              </td>
              <td>
                <ActionButton onClick={async () => (await api(r.off, { index: row.index, types: which, open: row.open ? 0 : 1 }), list.reload())}>
                  {row.open ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
              </td>
              <td>
                <DeleteButton run={() => api('/api/limit/del_data', { types: listNumber(family, which), index: [row.index] })} done={list.reload} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
      {importing && <ImportDialog family={family} which={which} onClose={() => (setImporting(false), list.reload())} />}
    </div>
  );
}

interface Group {
  name: string;
  ips: string[];
}

function Groups() {
  const list = useLoad(() => api<Group[] | Record<string, string[]>>('/api/inset/ip_list', {}), []);
  const [name, setName] = useState('');
  const [ips, setIps] = useState('');
  const [editing, setEditing] = useState(false);
  const groups: Group[] = Array.isArray(list.data)
    ? list.data
    : Object.entries(list.data ?? {}).map(([n, v]) => ({ name: n, ips: v }));
  return (
    <div>
      <Form
        onSubmit={async () => {
          const data = ips.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
          if (editing) await api('/api/inset/edit_ip_group', { name, data });
          else await api('/api/inset/set_ip_group', { name, data });
          setName('');
          setIps('');
          setEditing(false);
          list.reload();
        }}
        submit={editing ? t('common.save') : t('common.add')}
        testid="add-group"
        extra={
          editing && (
            <button type="button" class="btn plain" onClick={() => (setEditing(false), setName(''), setIps(''))}>
              {t('common.cancel')}
            </button>
          )
        }
      >
        <Field label={t('lists.group_name')}>
          <Input value={name} onValue={setName} required disabled={editing} />
        </Field>
        <Field label={t('lists.group_ips')}>
          <textarea rows={4} value={ips} onInput={(e) => setIps((e.target as HTMLTextAreaElement).value)} />
        </Field>
      </Form>
      <Loading state={list} />
      <table class="table">
        <tbody>
          {groups.map((g) => (
            <tr>
              <td>{g.name}</td>
              <td class="wrap">{(g.ips ?? []).join(', ')}</td>
              <td>
                <button type="button" class="btn plain" onClick={() => (setEditing(true), setName(g.name), setIps((g.ips ?? []).join('\n')))}>
                  {t('common.edit')}
                </button>
                <DeleteButton run={() => api('/api/inset/del_ip_group', { name: g.name })} done={list.reload} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function AccessLists() {
  const [family, setFamily] = useState<Family | 'groups'>('ip');
  return (
    <Card>
      <Tabs<Family | 'groups'>
        tabs={[
          ['ip', t('lists.ip')],
          ['ua', t('lists.ua')],
          ['url', t('lists.url')],
          ['groups', t('lists.groups')],
        ]}
        value={family}
        onChange={setFamily}
      />
      {family === 'groups' ? <Groups /> : <ListView key={family} family={family} />}
    </Card>
  );
}
