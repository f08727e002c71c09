// TCP/UDP port forwarding: nginx listens on a host port and passes each connection to one of
// the rule's target nodes. The list shows each rule's connection count as of the previous
// refresh (the server recounts from the stream log on every list call).
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import { ActionButton, Card, DeleteButton, Dialog, Field, Form, Input, Loading, TableHead, formatNumber, formatTime, useLoad, EmptyRow } from '../ui';

interface TargetNode {
  node_address: string;
  node_port: string;
  weight: string;
  max_fails: string;
  fail_timeout: string;
  status: string;
  ps: string;
  node_address_follow?: boolean;
  add_time?: number;
  count?: number;
  count_time?: number;
}

interface Rule {
  protocol: string;
  listen_address: string;
  listen_port: string;
  max_timeout: string;
  not_timeout: string;
  ps: string;
  count: number;
  count_time: number;
  add_time: number;
  node_address_map: Record<string, TargetNode> | null;
}

const protocols = ['tcp', 'udp', 'tcp/udp'];

function RuleFields(props: { rule: Pick<Rule, 'protocol' | 'listen_address' | 'max_timeout' | 'not_timeout' | 'ps'>; set: (k: string, v: string) => void }) {
  const r = props.rule;
  return (
    <div class="inline-form">
      <Field label={t('fwd.protocol')}>
        <select name="protocol" value={r.protocol} onChange={(e) => props.set('protocol', (e.target as HTMLSelectElement).value)}>
          {protocols.map((p) => (
            <option value={p}>{p.toUpperCase()}</option>
          ))}
        </select>
      </Field>
      <Field label={t('fwd.listen_address')} hint={t('fwd.listen_forms')}>
        <Input name="listen_address" value={r.listen_address} onValue={(v) => props.set('listen_address', v)} required />
      </Field>
      <Field label={t('fwd.connect_time_out_s')}>
        <Input name="max_timeout" value={r.max_timeout} onValue={(v) => props.set('max_timeout', v)} size={6} />
      </Field>
      <Field label={t('fwd.idle_time_out_s')}>
        <Input name="not_timeout" value={r.not_timeout} onValue={(v) => props.set('not_timeout', v)} size={8} />
      </Field>
      <Field label={t('common.notes')}>
        <Input name="ps" value={r.ps} onValue={(v) => props.set('ps', v)} />
      </Field>
    </div>
  );
}

function NodeRow({ n, set, onRemove }: { n: TargetNode; set: (n: TargetNode) => void; onRemove?: () => void }) {
  const f = (k: keyof TargetNode) => (v: string) => set({ ...n, [k]: v });
  return (
    <div class="inline-form node-row">
      <Input name="node_address" title={t('fwd.target_forms')} placeholder={t('fwd.target_address')} value={n.node_address} onValue={f('node_address')} required />
      <Input name="node_port" placeholder={t('fwd.port')} value={n.node_port} onValue={f('node_port')} size={6} required />
      <Input title={t('common.weight')} value={n.weight} onValue={f('weight')} size={3} />
      <Input title={t('common.max_fails')} value={n.max_fails} onValue={f('max_fails')} size={3} />
      <Input title={t('common.fail_timeout_s')} value={n.fail_timeout} onValue={f('fail_timeout')} size={5} />
      <Input placeholder={t('common.notes')} value={n.ps} onValue={f('ps')} />
      {onRemove && (
        <button type="button" class="btn plain" onClick={onRemove} aria-label={t('common.delete')}>
          ×
        </button>
      )}
    </div>
  );
}

const blankNode = (): TargetNode => ({ node_address: '', node_port: '', weight: '1', max_fails: '2', fail_timeout: '600', status: '1', ps: '' });

function AddRule({ onDone }: { onDone: () => void }) {
  const [rule, setRule] = useState({ protocol: 'tcp', listen_address: '0.0.0.0', listen_port: '', max_timeout: '8', not_timeout: '86400', ps: '' });
  const [nodes, setNodes] = useState<TargetNode[]>([blankNode()]);
  return (
    <Form
      testid="add-forward"
      submit={t('common.add')}
        done={t('common.added_done')}
      onSubmit={async () => {
        await api('/api/nginx/add_tcp_load_balance', {
          ...rule,
          node_info: nodes.map((n) => ({
            node_address: n.node_address.trim(),
            node_port: n.node_port.trim(),
            node_weight: n.weight,
            node_max_fails: n.max_fails,
            node_fail_timeout: n.fail_timeout,
            node_status: n.status,
            ps: n.ps,
            node_address_follow: false,
          })),
        });
        onDone();
      }}
    >
      <div class="inline-form">
        <Field label={t('fwd.listen_port')}>
          <Input name="listen_port" value={rule.listen_port} onValue={(v) => setRule({ ...rule, listen_port: v })} size={6} required />
        </Field>
      </div>
      <RuleFields rule={rule} set={(k, v) => setRule({ ...rule, [k]: v })} />
      <Field label={t('fwd.targets_address_port_weight_max')}>
        <div>
          {nodes.map((n, i) => (
            <NodeRow n={n} set={(x) => setNodes(nodes.map((o, j) => (j === i ? x : o)))} onRemove={nodes.length > 1 ? () => setNodes(nodes.filter((_, j) => j !== i)) : undefined} />
          ))}
          <button type="button" class="btn plain" onClick={() => setNodes([...nodes, blankNode()])}>
            + {t('fwd.target')}
          </button>
        </div>
      </Field>
    </Form>
  );
}

function EditRule({ name, rule, onDone }: { name: string; rule: Rule; onDone: () => void }) {
  const [edit, setEdit] = useState<Rule>({ ...rule, node_address_map: { ...(rule.node_address_map ?? {}) } });
  const nodes = edit.node_address_map ?? {};
  return (
    <Form
      testid="edit-forward"
      submit={t('common.save')}
      onSubmit={async () => {
        await api('/api/nginx/modify_tcp_load_balance', { load_balance_name: name, load_info: edit });
        onDone();
      }}
    >
      <RuleFields rule={edit} set={(k, v) => setEdit({ ...edit, [k]: v })} />
      <Field label={t('fwd.targets')}>
        <div>
          {Object.entries(nodes).map(([key, n]) => (
            <NodeRow n={n} set={(x) => setEdit({ ...edit, node_address_map: { ...nodes, [key]: x } })} />
          ))}
        </div>
      </Field>
    </Form>
  );
}

export function PortForwarding() {
  const store = useLoad(() => api<{ tcp_load_balance?: Record<string, Rule> | null } | null>('/api/nginx/get_tcp_load_balance', {}), []);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<[string, Rule]>();
  const rules = Object.entries(store.data?.tcp_load_balance ?? {}).sort((a, b) => Number(a[1].listen_port) - Number(b[1].listen_port));
  const done = () => (setAdding(false), setEditing(undefined), store.reload());
  return (
    <Card>
      <div class="toolbar">
        <button type="button" class="btn primary" data-testid="add-forward-open" onClick={() => setAdding(true)}>
          {t('common.add')}
        </button>
        <button type="button" class="btn plain" onClick={store.reload}>
          {t('common.refresh')}
        </button>
      </div>
      <Loading state={store} />
      <table class="table" data-testid="forwards">
        <TableHead cols={[t('fwd.listen'), t('fwd.protocol'), t('fwd.targets_2'), t('fwd.time_outs_connect_idle'), [t('fwd.connections'), 'num'], t('common.notes'), t('common.added'), t('common.actions')]} />
        <tbody>
          {rules.map(([name, r]) => (
            <tr key={name} data-forward={name}>
              <td>
                {r.listen_address}:{r.listen_port}
              </td>
              <td>{r.protocol.toUpperCase()}</td>
              <td class="wrap">
                {Object.values(r.node_address_map ?? {})
                  .map((n) => `${n.node_address}:${n.node_port}`)
                  .join(', ')}
              </td>
              <td>
                {r.max_timeout}s / {r.not_timeout}s
              </td>
              <td class="num">{formatNumber(r.count)}</td>
              <td>{r.ps}</td>
              <td>{formatTime(r.add_time)}</td>
              <td>
                <button type="button" class="btn plain" onClick={() => setEditing([name, r])}>
                  {t('common.edit')}
                </button>
                <ActionButton onClick={async () => (await api('/api/nginx/clear_tcp_load_balance_count', { load_balance_name: name }), store.reload())}>
                  {t('fwd.reset_count')}
                </ActionButton>
                <DeleteButton what={t('del.forward', { name: `${r.listen_address}:${r.listen_port}` })} run={() => api('/api/nginx/del_tcp_load_balance', { load_balance_name: name, is_del_port: true, port: r.listen_port })} done={store.reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={8} show={store.data !== undefined && rules.length === 0} />
        </tbody>
      </table>
      {!store.loading && !rules.length && <div class="muted">{t('common.empty')}</div>}
      {adding && (
        <Dialog title={t('fwd.new_port_forwarding')} onClose={() => setAdding(false)}>
          <AddRule onDone={done} />
        </Dialog>
      )}
      {editing && (
        <Dialog title={`${editing[1].listen_address}:${editing[1].listen_port}`} onClose={() => setEditing(undefined)}>
          <EditRule name={editing[0]} rule={editing[1]} onDone={done} />
        </Dialog>
      )}
    </Card>
  );
}
