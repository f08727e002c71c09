// Load-balance groups of the cluster's nodes: the list with each group's nodes and vendor, a
// form to create or edit a group (name, failover check, DNS vendor and method, nodes ticked
// from the node registry) and deletion.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import { Card, DeleteButton, Dialog, EmptyRow, Field, Form, Input, Loading, SearchBox, TableHead, Tick, formatTime, useLoad } from '../ui';
import { MasterOnly } from '../cluster';
import { useVendors } from './cluster_lb_shared';

interface LoadNode {
  ip: string;
  weight: number;
  region: string;
  status: number;
  id: string;
  ps: string;
  is_parse: boolean;
  create_time: number;
}

export interface LoadGroup {
  id: number;
  load_name: string;
  corrupt_check: number;
  dns_name: string;
  chinese_name: string;
  load_method: string;
  nodes: LoadNode[] | null;
  ps: string;
  create_time: number;
}

interface NodeChoice {
  ip: string;
  remark: string;
  id: string;
  server_ip_location: string;
  status: number;
  in_group: number;
}

const kDefaultGroup = '默认分组';
const kPageSize = 20;

const methodName = (m: string) =>
  ({ dns: t('lb.dns_round_robin'), region: t('lb.by_region'), weight: t('lb.by_weight') })[m] ?? m;

// The groups of one page (the server counts only what it returns, so paging goes by whether a
// page came back full).
export function useGroups(keyword = '', page = 1, size = kPageSize) {
  return useLoad(async () => (await api<{ list: LoadGroup[] | null }>('/api/wafmasterload/get_load_balance_list', { keyword, p: page, p_size: size })).list ?? [], [keyword, page, size]);
}

function GroupForm({ group, onDone }: { group?: LoadGroup; onDone: () => void }) {
  const vendors = useVendors('');
  const nodes = useLoad(() => api<NodeChoice[] | null>('/api/wafmasterload/get_dns_balance_node_list', {}).then((l) => l ?? []), []);
  const [name, setName] = useState(group?.load_name ?? '');
  const [check, setCheck] = useState(group?.corrupt_check === 1);
  const [vendor, setVendor] = useState(group?.dns_name ?? '');
  const [method, setMethod] = useState(group?.load_method ?? '');
  const [ps, setPs] = useState(group?.ps ?? '');
  const [picked, setPicked] = useState<string[]>((group?.nodes ?? []).map((n) => n.id));
  const entry = (vendors.data ?? []).find((v) => v.value === vendor);
  const methods = (entry?.method ?? []).filter((m) => m.name);
  const kept = new Map((group?.nodes ?? []).map((n) => [n.id, n]));
  const submit = async () => {
    // Entries already in the group keep what they carry; new ones start as the server makes them.
    const list: LoadNode[] = picked.map(
      (id) => kept.get(id) ?? { ip: (nodes.data ?? []).find((n) => n.id === id)?.ip ?? '', weight: 1, region: '', status: 1, id, ps: '', is_parse: false, create_time: 0 },
    );
    const body = {
      id: group?.id ?? 0,
      load_name: name.trim(),
      corrupt_check: check ? 1 : 0,
      dns_name: vendor,
      load_method: vendor ? method || methods[0]?.name || '' : method,
      nodes: list,
      ps,
      create_time: group?.create_time ?? 0,
    };
    await api(group ? '/api/wafmasterload/modify_load_balance' : '/api/wafmasterload/create_load_balance', body);
    onDone();
  };
  return (
    <Form testid="lb-form" submit={t('common.save')} onSubmit={submit}>
      <Field label={t('lb.group_name')}>
        <Input name="load_name" value={name} onValue={setName} required disabled={group?.id === 1} />
      </Field>
      <Field label={t('lb.dns_vendor')} hint={t('lb.only_accounts_that_are_taken')}>
        <Loading state={vendors} />
        <select name="dns_name" value={vendor} onChange={(e) => setVendor((e.target as HTMLSelectElement).value)}>
          {vendor && !entry && <option value={vendor}>{vendor}</option>}
          {(vendors.data ?? []).map((v) => (
            <option value={v.value}>{v.value ? v.label : t('lb.none')}</option>
          ))}
        </select>
      </Field>
      {vendor && (
        <Field label={t('lb.method')}>
          <select name="load_method" value={method || methods[0]?.name} onChange={(e) => setMethod((e.target as HTMLSelectElement).value)}>
            {methods.map((m) => (
              <option value={m.name}>{methodName(m.name)}</option>
            ))}
          </select>
        </Field>
      )}
      <label class="field">
        <span>
          <input type="checkbox" name="corrupt_check" checked={check} onChange={(e) => setCheck((e.target as HTMLInputElement).checked)} /> {t('lb.failover_check')}
        </span>
        <span class="hint">{t('lb.nodes_that_keep_failing_probes')}</span>
      </label>
      <Field label={t('common.nodes')}>
        <Loading state={nodes} />
        <div class="site-picker" data-testid="lb-nodes">
          {(nodes.data ?? []).length === 0 && !nodes.loading && <span class="muted">{t('lb.no_nodes')}</span>}
          {(nodes.data ?? []).map((n) => (
            <Tick block item={n.id} chosen={picked} onChange={setPicked}>
              {n.ip || n.id} {n.remark && `(${n.remark})`} <span class="muted">{n.server_ip_location}</span>{' '}
              <span class={n.status ? '' : 'muted'}>{n.status ? t('lb.online') : t('lb.offline')}</span>
              {n.in_group === 1 && !kept.has(n.id) && <span class="muted"> · {t('lb.in_another_group')}</span>}
            </Tick>
          ))}
        </div>
      </Field>
      <Field label={t('common.notes')}>
        <Input name="ps" value={ps} onValue={setPs} />
      </Field>
    </Form>
  );
}

function Groups() {
  const [keyword, setKeyword] = useState('');
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<LoadGroup | 'new' | null>(null);
  // The server filters a page after taking it: a search looks through one large page.
  const size = keyword ? 1000 : kPageSize;
  const groups = useGroups(keyword, page, size);
  const rows = groups.data ?? [];
  const done = () => {
    setEditing(null);
    groups.reload();
  };
  return (
    <Card
      title={t('lb.load_balance_groups')}
      extra={
        <button type="button" class="btn primary" data-testid="add-lb" onClick={() => setEditing('new')}>
          {t('common.add')}
        </button>
      }
    >
      <SearchBox
        onSearch={(k) => {
          setPage(1);
          setKeyword(k);
        }}
      />
      <Loading state={groups} />
      <table class="table" data-testid="lb-groups">
        <TableHead cols={[t('common.name'), t('lb.dns_vendor'), t('lb.method_2'), t('lb.failover'), t('common.nodes'), t('common.notes'), t('common.time'), t('common.actions')]} />
        <tbody>
          <EmptyRow cols={8} show={rows.length === 0 && !groups.loading} />
          {rows.map((g) => (
            <tr key={g.id} data-group={g.load_name}>
              <td>{g.load_name}</td>
              <td>{g.chinese_name || <span class="muted">{t('lb.none')}</span>}</td>
              <td>{methodName(g.load_method)}</td>
              <td>{g.corrupt_check ? t('common.enabled') : t('common.disabled')}</td>
              <td class="wrap">
                {(g.nodes ?? []).map((n) => (
                  <div title={n.id}>
                    {n.ip || <span class="muted">{n.id.slice(0, 8)}…</span>} {n.ps && <span class="muted">({n.ps})</span>}
                  </div>
                ))}
              </td>
              <td>{g.ps}</td>
              <td>{formatTime(g.create_time)}</td>
              <td>
                <button type="button" class="btn plain" onClick={() => setEditing(g)}>
                  {t('common.edit')}
                </button>
                {g.id !== 1 && g.load_name !== kDefaultGroup && (
                  <DeleteButton what={t('del.lb_group', { name: g.load_name })} run={() => api('/api/wafmasterload/delete_load_balance', { load_list: [{ id: g.id, load_name: g.load_name }] })} done={groups.reload} />
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="pager">
        <button type="button" class="btn plain" disabled={page <= 1} onClick={() => setPage(page - 1)}>
          {t('common.prev')}
        </button>
        <span>{page}</span>
        <button type="button" class="btn plain" disabled={rows.length < size} onClick={() => setPage(page + 1)}>
          {t('common.next')}
        </button>
      </div>
      {editing && (
        <Dialog title={editing === 'new' ? t('lb.new_group') : t('lb.edit_group')} onClose={() => setEditing(null)}>
          <GroupForm group={editing === 'new' ? undefined : editing} onDone={done} />
        </Dialog>
      )}
    </Card>
  );
}

export function LoadBalance() {
  return (
    <MasterOnly>
      <Groups />
    </MasterOnly>
  );
}
