// The master's nodes: the registry with live figures, installing and adding a node, editing,
// upgrading, repairing and removing one; "?sid=" opens one node's dashboard.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { MasterOnly } from '../cluster';
import { t, tr } from '../i18n';
import { ActionButton, Card, DeleteButton, Dialog, formatNumber, formatTime, Loading, Pager, SearchBox, TableHead, useLoad } from '../ui';
import { NodeDashboard } from './cluster_nodes_dashboard';
import { InstallNode, NodeForm } from './cluster_nodes_forms';
import { percentText, setQuery, statusText, type NodeRow } from './cluster_nodes_model';

const kPageSize = 20;

function sidOfQuery(): string {
  return new URLSearchParams(location.search).get('sid') ?? '';
}

function NodeList() {
  const [keyword, setKeyword] = useState('');
  const [page, setPage] = useState(1);
  const [installing, setInstalling] = useState(false);
  const [editing, setEditing] = useState<NodeRow>();
  // The server's word on the last upgrade or repair sent.
  const [notice, setNotice] = useState('');
  const nodes = useLoad(
    () => api<{ total: number; list: NodeRow[] | null }>('/api/cluster_lower/list', { keyword, p: page, p_size: kPageSize }),
    [keyword, page],
    15000,
  );
  const rows = nodes.data?.list ?? [];
  return (
    <Card
      title={tr('节点列表', 'Nodes')}
      extra={
        <div class="toolbar">
          <SearchBox
            onSearch={(k) => {
              setKeyword(k);
              setPage(1);
            }}
          />
          <button type="button" class="btn primary" data-testid="add-node" onClick={() => setInstalling(true)}>
            {tr('添加节点', 'Add a node')}
          </button>
        </div>
      }
    >
      <Loading state={nodes} />
      {notice && (
        <div class="notice" role="status" data-testid="node-notice">
          {notice}
        </div>
      )}
      <table class="table" data-testid="nodes">
        <TableHead
          cols={[
            tr('名称', 'Name'),
            tr('地址', 'Address'),
            tr('分组', 'Group'),
            t('common.status'),
            ['CPU', 'num'],
            [tr('内存', 'Memory'), 'num'],
            ['QPS', 'num'],
            tr('最后心跳', 'Last heartbeat'),
            t('common.actions'),
          ]}
        />
        <tbody>
          {rows.map((n) => (
            <tr key={n.sid} data-sid={n.sid}>
              <td>
                <a
                  href={'?sid=' + encodeURIComponent(n.sid)}
                  onClick={(e) => {
                    e.preventDefault();
                    setQuery('sid=' + encodeURIComponent(n.sid));
                  }}
                >
                  {n.remark || n.sid}
                </a>
                <div class="hint mono">{n.sid}</div>
              </td>
              <td>
                <div>{n.detail.server_ip}</div>
                {n.detail.server_ip_location && <div class="hint">{n.detail.server_ip_location}</div>}
                {n.detail.local_ip && <div class="hint">{n.detail.local_ip}</div>}
              </td>
              <td>{n.group_name || (n.group_id ? '#' + n.group_id : tr('未分组', 'None'))}</td>
              <td>
                <span class={'badge ' + (n.status !== 1 ? 'warn' : n.is_online ? 'ok' : 'off')}>{statusText(n)}</span>
              </td>
              <td class="num">{percentText(n.realtime.cpu?.percent)}</td>
              <td class="num">{percentText(n.realtime.mem?.used_percent)}</td>
              <td class="num">{formatNumber(n.realtime.qps)}</td>
              <td>{n.last_heartbeat_time ? formatTime(n.last_heartbeat_time) : '-'}</td>
              <td class="actions">
                <button type="button" class="btn plain" data-testid="edit-node" onClick={() => setEditing(n)}>
                  {n.status === 1 ? t('common.edit') : tr('添加', 'Add')}
                </button>
                {!n.itself && (
                  <>
                    <ActionButton
                      confirm={tr('确定通知该节点更新版本吗？', 'Tell this node to update itself?')}
                      onClick={async () => setNotice(await api<string>('/api/cluster_lower/upgrade', { sid: n.sid }))}
                    >
                      {tr('更新', 'Update')}
                    </ActionButton>
                    <ActionButton
                      confirm={tr('确定通知该节点修复吗？', 'Tell this node to repair itself?')}
                      onClick={async () => setNotice(await api<string>('/api/cluster_lower/repair', { sid: n.sid }))}
                    >
                      {tr('修复', 'Repair')}
                    </ActionButton>
                    <DeleteButton run={() => api('/api/cluster_lower/remove', { sid: [n.sid] })} done={nodes.reload} />
                  </>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {nodes.data && rows.length === 0 && <div class="muted">{t('common.empty')}</div>}
      <Pager page={page} size={kPageSize} total={nodes.data?.total ?? 0} onPage={setPage} />
      {installing && (
        <InstallNode
          onClose={() => setInstalling(false)}
          onAdded={() => {
            setInstalling(false);
            nodes.reload();
          }}
        />
      )}
      {editing && (
        <Dialog title={editing.status === 1 ? tr('编辑节点', 'Edit node') : tr('添加节点', 'Add a node')} onClose={() => setEditing(undefined)}>
          <NodeForm
            sid={editing.sid}
            node={editing}
            create={editing.status !== 1}
            onDone={() => {
              setEditing(undefined);
              nodes.reload();
            }}
          />
        </Dialog>
      )}
    </Card>
  );
}

export function ClusterNodes() {
  const [sid, setSid] = useState(sidOfQuery());
  useEffect(() => {
    const pop = () => setSid(sidOfQuery());
    addEventListener('popstate', pop);
    return () => removeEventListener('popstate', pop);
  }, []);
  return <MasterOnly>{sid ? <NodeDashboard sid={sid} onBack={() => setQuery('')} /> : <NodeList />}</MasterOnly>;
}
