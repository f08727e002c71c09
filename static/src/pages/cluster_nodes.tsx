// The master's nodes: the registry with live figures, installing and adding a node, editing,
// upgrading, repairing and removing one; "?sid=" opens one node's dashboard.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { MasterOnly } from '../cluster';
import { t } from '../i18n';
import { ActionButton, Card, DeleteButton, Dialog, formatNumber, formatTime, Loading, Pager, SearchBox, TableHead, useLoad, EmptyRow } from '../ui';
import { NodeDashboard, NodeStatus } from './cluster_nodes_dashboard';
import { InstallNode, NodeForm } from './cluster_nodes_forms';
import { percentText, setQuery, type NodeRow } from './cluster_nodes_model';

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
  // Nodes ticked for removal (never the master's own row).
  const [chosen, setChosen] = useState<string[]>([]);
  const nodes = useLoad(
    () => api<{ total: number; list: NodeRow[] | null }>('/api/cluster_lower/list', { keyword, p: page, p_size: kPageSize }),
    [keyword, page],
    15000,
  );
  const rows = nodes.data?.list ?? [];
  return (
    <Card
      title={t('node.nodes')}
      extra={
        <div class="toolbar">
          <SearchBox
            onSearch={(k) => {
              setKeyword(k);
              setPage(1);
            }}
          />
          {chosen.length > 0 && (
            <ActionButton
              kind="danger"
              testid="remove-chosen"
              confirm={t('node.remove_confirm', { n: chosen.length })}
              onClick={async () => {
                await api('/api/cluster_lower/remove', { sid: chosen });
                setChosen([]);
                nodes.reload();
              }}
            >
              {t('common.remove_chosen', { n: chosen.length })}
            </ActionButton>
          )}
          <button type="button" class="btn primary" data-testid="add-node" onClick={() => setInstalling(true)}>
            {t('node.add_a_node')}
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
            '',
            t('common.name'),
            t('common.address'),
            t('common.group'),
            t('common.status'),
            ['CPU', 'num'],
            [t('dash.memory'), 'num'],
            ['QPS', 'num'],
            t('common.last_heartbeat'),
            t('common.actions'),
          ]}
        />
        <tbody>
          {rows.map((n) => (
            <tr key={n.sid} data-sid={n.sid}>
              <td>
                {!n.itself && (
                  <input
                    type="checkbox"
                    aria-label={n.remark || n.sid}
                    checked={chosen.includes(n.sid)}
                    onChange={(e) => setChosen((e.target as HTMLInputElement).checked ? [...chosen, n.sid] : chosen.filter((x) => x !== n.sid))}
                  />
                )}
              </td>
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
              <td>{n.group_name || (n.group_id ? '#' + n.group_id : t('node.none'))}</td>
              <td>
                <NodeStatus node={n} />
              </td>
              <td class="num">{percentText(n.realtime.cpu?.percent)}</td>
              <td class="num">{percentText(n.realtime.mem?.used_percent)}</td>
              <td class="num">{formatNumber(n.realtime.qps)}</td>
              <td>{n.last_heartbeat_time ? formatTime(n.last_heartbeat_time) : '-'}</td>
              <td class="actions">
                <button type="button" class="btn plain" data-testid="edit-node" onClick={() => setEditing(n)}>
                  {n.status === 1 ? t('common.edit') : t('common.add')}
                </button>
                {!n.itself && (
                  <>
                    <ActionButton
                      done=""
                      confirm={t('node.tell_this_node_to_update')}
                      onClick={async () => setNotice(await api<string>('/api/cluster_lower/upgrade', { sid: n.sid }))}
                    >
                      {t('node.update')}
                    </ActionButton>
                    <ActionButton
                      done=""
                      confirm={t('node.tell_this_node_to_repair')}
                      onClick={async () => setNotice(await api<string>('/api/cluster_lower/repair', { sid: n.sid }))}
                    >
                      {t('node.repair')}
                    </ActionButton>
                    <DeleteButton what={t('del.node', { name: n.remark || n.sid })} run={() => api('/api/cluster_lower/remove', { sid: [n.sid] })} done={nodes.reload} />
                  </>
                )}
              </td>
            </tr>
          ))}
          <EmptyRow cols={10} show={nodes.data !== undefined && rows.length === 0} />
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
        <Dialog title={editing.status === 1 ? t('node.edit_node') : t('node.add_a_node')} onClose={() => setEditing(undefined)}>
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
