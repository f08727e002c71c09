// Access lists: IP, User-Agent and URL allow and deny lists with their hit counters, switches,
// import and export; the IP groups they can name.
import { useState } from 'preact/hooks';
import { api, download, type ApiPath } from '../api';
import { t } from '../i18n';
import { ActionButton, Card, DeleteButton, EmptyRow, Loading, Pager, SearchBox, Tabs, formatNumber, formatTime, useLoad, usePicked } from '../ui';
import { AddEntry, EditEntry, ImportDialog, listNumber, urlKindLabel, type Entry, type Family, type IpEntry, type UaEntry, type UrlEntry, type Which } from './lists_entry';
import { Groups } from './lists_groups';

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
  return { text: `[${urlKindLabel(u.type)}${u.param ? ': ' + u.param : ''}] ${u.url}`, notes: u.notes, time: u.time, open: u.open, count: u.count, index: u.index };
}

// "IP deny list": which of the six lists, as the questions about it name it.
function listName(family: Family, which: Which): string {
  return `${t(('lists.' + family) as 'lists.ip')} ${t(which ? 'lists.deny' : 'lists.allow')}`;
}

const routesOf: Record<Family, { list: ApiPath; off: ApiPath; clear: ApiPath }> = {
  ip: { list: '/api/limit/get_ip', off: '/api/limit/off_ip', clear: '/api/limit/clear_ip' },
  ua: { list: '/api/limit/get_ua', off: '/api/limit/off_ua', clear: '/api/limit/clear_ua' },
  url: { list: '/api/limit/get_url', off: '/api/limit/off_url', clear: '/api/limit/clear_url' },
};

function ListView({ family }: { family: Family }) {
  const [which, setWhich] = useState<Which>(1);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const [importing, setImporting] = useState(false);
  const [editing, setEditing] = useState<Entry>();
  // The server's word on the last list-wide action (import, emptying).
  const [notice, setNotice] = useState('');
  const size = 20;
  const r = routesOf[family];
  const list = useLoad(() => api<{ list: Entry[] | null; total: number }>(r.list, { types: which, p: page, p_size: size, keyword: search }), [family, which, page, search]);
  const entries = list.data?.list ?? [];
  const number = listNumber(family, which);
  const pick = usePicked(entries.map((e) => rowOf(family, e).index));
  const ticked = pick.ticked;
  return (
    <div>
      <div class="toolbar">
        <Tabs<'0' | '1'>
          tabs={[
            ['1', t('lists.deny')],
            ['0', t('lists.allow')],
          ]}
          value={String(which) as '0' | '1'}
          onChange={(k) => (setWhich(Number(k) as Which), setPage(1), setNotice(''))}
        />
        <SearchBox class="search" onSearch={(k) => (setPage(1), setSearch(k))} />
        <button type="button" class="btn plain" onClick={() => (setNotice(''), setImporting(true))} data-testid="import">
          {t('common.import')}
        </button>
        <ActionButton onClick={() => download('/api/limit/set_out', { type: number }, `${family}_${which ? 'black' : 'white'}.txt`)}>{t('common.export')}</ActionButton>
        <ActionButton
          kind="danger"
          disabled={!list.data?.total}
          confirm={t('lists.empty_confirm', { list: listName(family, which), n: formatNumber(list.data?.total ?? 0) })}
          done={t('lists.emptied')}
          onClick={async () => {
            setNotice('');
            await api<string>('/api/limit/clear_data', { type: number });
            list.reload();
          }}
        >
          {t('common.clear')}
        </ActionButton>
        {ticked.length > 0 && (
          <ActionButton
            kind="danger"
            testid="delete-picked"
            confirm={t('common.confirm_delete_n', { n: ticked.length })}
            done={t('common.deleted')}
            onClick={async () => {
              setNotice('');
              await api<string>('/api/limit/del_data', { types: number, index: ticked });
              pick.clear();
              list.reload();
            }}
          >
            {t('common.delete_ticked', { n: ticked.length })}
          </ActionButton>
        )}
        {notice && (
          <span class="muted" role="status" data-testid="list-notice">
            {notice}
          </span>
        )}
      </div>
      <AddEntry family={family} which={which} onDone={list.reload} />
      <Loading state={list} />
      <table class="table" data-testid={`list-${family}`}>
        <thead>
          <tr>
            <th>{pick.allBox(t('lists.tick_all'))}</th>
            <th>{t(`lists.${family}`)}</th>
            <th>{t('common.notes')}</th>
            <th>{t('common.time')}</th>
            <th class="num">{t('common.hits')}</th>
            <th>{t('common.status')}</th>
            <th>{t('common.actions')}</th>
          </tr>
        </thead>
        <tbody>
          <EmptyRow cols={7} show={entries.length === 0 && !list.loading} />
          {entries.map((e) => {
            const row = rowOf(family, e);
            return (
              <tr key={row.index} data-index={row.index}>
                <td>{pick.box(row.index, row.text)}</td>
                <td class="wrap">{row.text}</td>
                <td>{row.notes}</td>
                <td>{formatTime(row.time)}</td>
                <td class="num">
                  {formatNumber(row.count)}{' '}
                  {row.count > 0 && (
                    <ActionButton title={t('common.reset_hits')} onClick={async () => (await api(r.clear, { index: row.index, types: which }), list.reload())}>
                      ↺
                    </ActionButton>
                  )}
                </td>
                <td>
                  <ActionButton onClick={async () => (await api(r.off, { index: row.index, types: which, open: row.open ? 0 : 1 }), list.reload())}>
                    {row.open ? t('common.enabled') : t('common.disabled')}
                  </ActionButton>
                </td>
                <td>
                  <button type="button" class="btn plain" data-testid="edit-entry" onClick={() => setEditing(e)}>
                    {t('common.edit')}
                  </button>
                  <DeleteButton what={t('del.list_entry', { name: row.text, list: listName(family, which) })} run={() => api('/api/limit/del_data', { types: number, index: [row.index] })} done={list.reload} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
      {importing && <ImportDialog family={family} which={which} onClose={() => setImporting(false)} onDone={list.reload} />}
      {editing && <EditEntry family={family} which={which} entry={editing} onClose={() => setEditing(undefined)} onDone={list.reload} />}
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
