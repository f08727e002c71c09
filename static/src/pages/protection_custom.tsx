// Custom rules written in the condition language, checked by the server's parser with its help
// beside them; import from a file and export of every rule.
import { useState } from 'preact/hooks';
import { api, download } from '../api';
import { t, tr } from '../i18n';
import { ActionButton, DeleteButton, Dialog, ErrorText, Field, Form, Input, Loading, Pager, formatNumber, formatTime, useLoad } from '../ui';
import { NumberField } from './protection_settings';

interface Option {
  type: string;
  left_factor: string;
  operator: string;
  right_factor: string;
}
interface Node {
  type: string;
  logic: string;
  option?: Option | null;
  children?: Node[] | null;
}
interface Rule {
  id: number;
  name: string;
  servers: string[] | null;
  priority: number;
  status: number;
  is_global: number;
  src: number;
  execute_phase: string;
  action: { type: string; response?: { type: string; status: number; body: string; response_id: number; headers: Record<string, string> | null } | null; cc?: { interval: number; threshold: number } | null; block_time: number };
  root: Node;
  create_time: number;
  hit?: number;
}

function conditions(root: Node | undefined): Option[][] {
  return (root?.children ?? []).map((and) => (and.children ?? []).flatMap((n) => (n.option ? [n.option] : [])));
}

function RuleEditor({ rule, onClose }: { rule?: Rule; onClose: () => void }) {
  const [name, setName] = useState(rule?.name ?? '');
  const [expr, setExpr] = useState('');
  const [root, setRoot] = useState<Node | undefined>(rule?.root);
  const [action, setAction] = useState(rule?.action.type ?? 'deny');
  const [status, setStatus] = useState(String(rule?.action.response?.status ?? 403));
  const [priority, setPriority] = useState(String(rule?.priority ?? 0));
  const [help, setHelp] = useState(false);
  const [parseError, setParseError] = useState('');
  const helpData = useLoad(() => (help ? api<unknown>('/api/customize/get_config_help', {}) : Promise.resolve(null)), [help]);
  useLoad(async () => {
    if (rule) setExpr(await api<string>('/api/customize/to_expression', { id: rule.id }));
    return null;
  }, [rule?.id]);
  const parse = async () => {
    setParseError('');
    try {
      const tree = await api<Node>('/api/customize/parse_expression', { expr });
      setRoot(tree);
      return tree;
    } catch (e) {
      setParseError((e as Error).message);
      throw e;
    }
  };
  const save = async () => {
    const tree = await parse();
    const body = {
      id: rule?.id ?? 0,
      name,
      servers: rule?.servers ?? [],
      priority: Number(priority),
      status: rule?.status ?? 1,
      is_global: rule?.is_global ?? 1,
      src: rule?.src ?? 0,
      execute_phase: rule?.execute_phase || 'access',
      action: {
        type: action,
        response: action === 'deny' ? { type: 'no_response', response_id: 0, status: Number(status), headers: null, body: '' } : null,
        cc: null,
        block_time: 0,
      },
      root: tree,
    };
    if (rule) await api('/api/customize/update', body);
    else await api('/api/customize/create', body);
    onClose();
  };
  const groups = conditions(root);
  return (
    <Dialog title={rule ? t('common.edit') : t('common.add')} onClose={onClose}>
      <Form onSubmit={save} submit={t('common.save')} testid="rule-form">
        <Field label={tr('名称', 'Name')}>
          <Input name="name" value={name} onValue={setName} required />
        </Field>
        <Field label={tr('条件', 'Condition')} hint="ip = '10.0.0.1' or (uri ^= '/admin' and method = 'POST')">
          <textarea name="expr" rows={3} value={expr} onInput={(e) => setExpr((e.target as HTMLTextAreaElement).value)} onBlur={() => expr.trim() && parse().catch(() => {})} />
        </Field>
        <ErrorText text={parseError} />
        {groups.length > 0 && (
          <div class="parsed" data-testid="parsed">
            {groups.map((g, i) => (
              <div>
                {i > 0 && <b>or </b>}
                {g.map((o, j) => (
                  <span>
                    {j > 0 && <b> and </b>}
                    <code>
                      {o.type}
                      {o.left_factor ? '.' + o.left_factor : ''} {o.operator} {o.right_factor}
                    </code>
                  </span>
                ))}
              </div>
            ))}
          </div>
        )}
        <div class="inline-form">
          <Field label={tr('动作', 'Action')}>
            <select value={action} onChange={(e) => setAction((e.target as HTMLSelectElement).value)}>
              {['deny', 'allow', 'record', 'validate'].map((a) => (
                <option value={a}>{a}</option>
              ))}
            </select>
          </Field>
          {action === 'deny' && <NumberField name="status" value={status} onValue={setStatus} />}
          <NumberField name={tr('优先级', 'Priority')} value={priority} onValue={setPriority} />
        </div>
        <button type="button" class="btn plain" onClick={() => setHelp(!help)}>
          ?
        </button>
        {help && helpData.data != null && <pre class="code">{JSON.stringify(helpData.data, null, 2)}</pre>}
      </Form>
    </Dialog>
  );
}

export function CustomRules() {
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<Rule | null | undefined>(undefined);
  const [importing, setImporting] = useState(false);
  const [notice, setNotice] = useState('');
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: Rule[] }>('/api/customize/list', { keyword: '', p: page, p_size: size, type: 0 }), [page]);
  return (
    <div>
      <div class="toolbar">
        <button type="button" class="btn primary" onClick={() => setEditing(null)} data-testid="new-rule">
          {t('common.add')}
        </button>
        <button type="button" class="btn plain" onClick={() => setImporting(true)} data-testid="import-rules">
          {t('common.import')}
        </button>
        <ActionButton onClick={() => download('/api/customize/export', {}, 'customize_rules.json')}>{t('common.export')}</ActionButton>
      </div>
      {notice && (
        <div class="muted" role="status" data-testid="import-summary">
          {notice}
        </div>
      )}
      <Loading state={list} />
      <table class="table" data-testid="custom-rules">
        <thead>
          <tr>
            <th>{tr('名称', 'Name')}</th>
            <th>{tr('动作', 'Action')}</th>
            <th class="num">{t('common.hits')}</th>
            <th>{t('common.time')}</th>
            <th>{t('common.actions')}</th>
          </tr>
        </thead>
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr>
              <td>{r.name}</td>
              <td>{r.action.type}</td>
              <td class="num">{formatNumber(r.hit ?? 0)}</td>
              <td>{formatTime(r.create_time)}</td>
              <td>
                <button type="button" class="btn plain" onClick={() => setEditing(r)}>
                  {t('common.edit')}
                </button>
                <DeleteButton run={() => api('/api/customize/remove', { ids: [r.id] })} done={list.reload} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
      {editing !== undefined && <RuleEditor rule={editing ?? undefined} onClose={() => (setEditing(undefined), list.reload())} />}
      {importing && (
        <ImportDialog
          onClose={(summary) => {
            setImporting(false);
            if (summary) {
              setNotice(summary);
              list.reload();
            }
          }}
        />
      )}
    </div>
  );
}

// Uploads an exported rule file; the rules are stored as new ones. The server's summary is
// shown on the page, its refusal beside the form with the chosen file kept.
function ImportDialog({ onClose }: { onClose: (summary?: string) => void }) {
  const [file, setFile] = useState<File | null>(null);
  return (
    <Dialog title={tr('导入自定义规则', 'Import custom rules')} onClose={() => onClose()}>
      <Form
        testid="rule-import"
        submit={t('common.import')}
        onSubmit={async () => {
          if (!file) throw new Error(tr('请选择文件', 'Choose a file'));
          const form = new FormData();
          form.append('customize_rule', file, file.name);
          onClose(await api<string>('/api/customize/import', form));
        }}
      >
        <Field label={tr('规则文件（导出的 .json）', 'Rule file (an exported .json)')}>
          <input type="file" name="customize_rule" accept=".json,application/json" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
        </Field>
      </Form>
    </Dialog>
  );
}
