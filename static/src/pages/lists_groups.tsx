// IP groups (named address sets the lists and verification rules use by name) and the
// malicious-IP list the vendor service keeps, shown read-only beside them.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import { Dialog, DeleteButton, EmptyRow, Field, Form, Input, Loading, Pager, SearchBox, TableHead, Tabs, formatTime, useLoad } from '../ui';

const lines = (text: string) => text.split(/\r?\n/);

// The server keeps no rename: the group is stored under the new name, then the old one goes.
// When the old one is still in use its refusal stands and the new copy is taken back.
async function renameGroup(from: string, to: string, data: string[]) {
  await api('/api/inset/set_ip_group', { name: to, data });
  try {
    await api('/api/inset/del_ip_group', { name: from });
  } catch (e) {
    await api('/api/inset/del_ip_group', { name: to }).catch(() => undefined);
    throw e;
  }
}

function GroupDialog({ name, onClose, onSaved }: { name: string; onClose: () => void; onSaved: () => void }) {
  // The members as stored now, not as the table showed them a while ago.
  const members = useLoad(() => api<string[]>('/api/inset/get_by_name_ip', { name }), [name]);
  const [newName, setNewName] = useState(name);
  const [ips, setIps] = useState<string>();
  useEffect(() => {
    if (ips === undefined && members.data) setIps(members.data.join('\n'));
  }, [members.data]);
  return (
    <Dialog title={`${t('common.edit')} ${name}`} onClose={onClose}>
      {ips === undefined ? (
        <Loading state={members} />
      ) : (
        <Form
          testid="edit-group"
          submit={t('common.save')}
          onSubmit={async () => {
            if (newName === name) await api('/api/inset/edit_ip_group', { name, data: lines(ips) });
            else await renameGroup(name, newName, lines(ips));
            onSaved();
            onClose();
          }}
          extra={
            <button type="button" class="btn plain" onClick={onClose}>
              {t('common.cancel')}
            </button>
          }
        >
          <Field label={t('lists.group_name')}>
            <Input name="name" value={newName} onValue={setNewName} required />
          </Field>
          <Field label={t('lists.group_ips')} hint={t('lists.group_forms')}>
            <textarea name="ips" rows={8} value={ips} onInput={(e) => setIps((e.target as HTMLTextAreaElement).value)} />
          </Field>
        </Form>
      )}
    </Dialog>
  );
}

function GroupList() {
  const list = useLoad(() => api<Record<string, string[]> | null>('/api/inset/ip_list', {}), []);
  const [name, setName] = useState('');
  const [ips, setIps] = useState('');
  const [keyword, setKeyword] = useState('');
  const [editing, setEditing] = useState<string>();
  const groups = Object.entries(list.data ?? {}).map(([n, v]) => ({ name: n, ips: v ?? [] }));
  // Found by a part of the name or of a member address.
  const shown = keyword ? groups.filter((g) => g.name.includes(keyword) || g.ips.some((ip) => ip.includes(keyword))) : groups;
  return (
    <div>
      <Form
        onSubmit={async () => {
          await api('/api/inset/set_ip_group', { name, data: lines(ips) });
          setName('');
          setIps('');
          list.reload();
        }}
        submit={t('common.add')}
        done={t('common.added_done')}
        testid="add-group"
      >
        <Field label={t('lists.group_name')}>
          <Input name="name" value={name} onValue={setName} required />
        </Field>
        <Field label={t('lists.group_ips')} hint={t('lists.group_forms')}>
          <textarea name="ips" rows={4} value={ips} onInput={(e) => setIps((e.target as HTMLTextAreaElement).value)} />
        </Field>
      </Form>
      <SearchBox onSearch={setKeyword} />
      <Loading state={list} />
      <table class="table" data-testid="groups">
        <TableHead cols={[t('lists.group_name'), t('lists.group_ips'), t('common.actions')]} />
        <tbody>
          <EmptyRow cols={3} show={shown.length === 0 && !list.loading} />
          {shown.map((g) => (
            <tr key={g.name} data-group={g.name}>
              <td>{g.name}</td>
              <td class="wrap">{g.ips.join(', ')}</td>
              <td>
                <button type="button" class="btn plain" onClick={() => setEditing(g.name)}>
                  {t('common.edit')}
                </button>
                <DeleteButton what={t('del.ip_group', { name: g.name })} run={() => api('/api/inset/del_ip_group', { name: g.name })} done={list.reload} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {editing !== undefined && <GroupDialog name={editing} onClose={() => setEditing(undefined)} onSaved={list.reload} />}
    </div>
  );
}

interface Malicious {
  ip: string;
  release_time: number;
}

// Read-only: the vendor service replaces the list as a whole.
function MaliciousList() {
  const [sort, setSort] = useState('3');
  const [keyword, setKeyword] = useState('');
  const [page, setPage] = useState(1);
  const size = 50;
  const list = useLoad(
    async () => (await api<Malicious[] | null>('/api/inset/get_malicious_ip_list', { p: 1, p_size: 100000, sort: Number(sort), keyword })) ?? [],
    [sort, keyword],
  );
  const all = list.data ?? [];
  const rows = all.slice((page - 1) * size, page * size);
  return (
    <div>
      <div class="toolbar">
        <select value={sort} onChange={(e) => (setSort((e.target as HTMLSelectElement).value), setPage(1))} aria-label={t('lists.order')}>
          <option value="3">{t('lists.release_time_latest_first')}</option>
          <option value="1">{t('lists.ip_ascending')}</option>
          <option value="2">{t('lists.ip_descending')}</option>
        </select>
        <SearchBox class="search" onSearch={(k) => (setPage(1), setKeyword(k))} />
      </div>
      <Loading state={list} />
      <table class="table" data-testid="malicious">
        <TableHead cols={['IP', t('lists.released_at')]} />
        <tbody>
          <EmptyRow cols={2} show={rows.length === 0 && !list.loading} />
          {rows.map((m) => (
            <tr key={m.ip}>
              <td>{m.ip}</td>
              <td>{formatTime(m.release_time)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={all.length} onPage={setPage} />
    </div>
  );
}

export function Groups() {
  const [tab, setTab] = useState<'groups' | 'malicious'>('groups');
  return (
    <div>
      <Tabs<'groups' | 'malicious'>
        tabs={[
          ['groups', t('lists.groups')],
          ['malicious', t('lists.malicious_ips_read_only')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'groups' ? <GroupList /> : <MaliciousList />}
    </div>
  );
}
