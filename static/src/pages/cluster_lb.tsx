// Load-balance groups of the cluster's nodes: the list with each group's nodes and vendor, a
// form to create or edit a group (name, failover check, DNS vendor and method, nodes ticked
// from the node registry) and deletion.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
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
  ({ dns: tr('DNS轮询', 'DNS round robin'), region: tr('区域分流', 'By region'), weight: tr('权重分流', 'By weight') })[m] ?? m;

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
      <Field label={tr('分组名称', 'Group name')}>
        <Input name="load_name" value={name} onValue={setName} required disabled={group?.id === 1} />
      </Field>
      <Field label={tr('DNS 服务商', 'DNS vendor')} hint={tr('仅列出已接管的 DNS 账号', 'Only accounts that are taken over are offered')}>
        <Loading state={vendors} />
        <select name="dns_name" value={vendor} onChange={(e) => setVendor((e.target as HTMLSelectElement).value)}>
          {vendor && !entry && <option value={vendor}>{vendor}</option>}
          {(vendors.data ?? []).map((v) => (
            <option value={v.value}>{v.value ? v.label : tr('不设置', 'None')}</option>
          ))}
        </select>
      </Field>
      {vendor && (
        <Field label={tr('负载方式', 'Method')}>
          <select name="load_method" value={method || methods[0]?.name} onChange={(e) => setMethod((e.target as HTMLSelectElement).value)}>
            {methods.map((m) => (
              <option value={m.name}>{methodName(m.name)}</option>
            ))}
          </select>
        </Field>
      )}
      <label class="field">
        <span>
          <input type="checkbox" name="corrupt_check" checked={check} onChange={(e) => setCheck((e.target as HTMLInputElement).checked)} /> {tr('故障检测', 'Failover check')}
        </span>
        <span class="hint">{tr('节点连续探测失败时移出分组，恢复后放回', 'Nodes that keep failing probes leave the group and come back when they answer')}</span>
      </label>
      <Field label={tr('节点', 'Nodes')}>
        <Loading state={nodes} />
        <div class="site-picker" data-testid="lb-nodes">
          {(nodes.data ?? []).length === 0 && !nodes.loading && <span class="muted">{tr('没有可用节点', 'No nodes')}</span>}
          {(nodes.data ?? []).map((n) => (
            <Tick block item={n.id} chosen={picked} onChange={setPicked}>
              {n.ip || n.id} {n.remark && `(${n.remark})`} <span class="muted">{n.server_ip_location}</span>{' '}
              <span class={n.status ? '' : 'muted'}>{n.status ? tr('在线', 'online') : tr('离线', 'offline')}</span>
              {n.in_group === 1 && !kept.has(n.id) && <span class="muted"> · {tr('已在其他分组', 'in another group')}</span>}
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
      title={tr('负载均衡分组', 'Load-balance groups')}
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
        <TableHead cols={[tr('名称', 'Name'), tr('DNS 服务商', 'DNS vendor'), tr('方式', 'Method'), tr('故障检测', 'Failover'), tr('节点', 'Nodes'), t('common.notes'), t('common.time'), t('common.actions')]} />
        <tbody>
          <EmptyRow cols={8} show={rows.length === 0 && !groups.loading} />
          {rows.map((g) => (
            <tr data-group={g.load_name}>
              <td>{g.load_name}</td>
              <td>{g.chinese_name || <span class="muted">{tr('不设置', 'None')}</span>}</td>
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
                  <DeleteButton run={() => api('/api/wafmasterload/delete_load_balance', { load_list: [{ id: g.id, load_name: g.load_name }] })} done={groups.reload} />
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
        <Dialog title={editing === 'new' ? tr('添加分组', 'New group') : tr('编辑分组', 'Edit group')} onClose={() => setEditing(null)}>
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
