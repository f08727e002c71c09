// Custom rules written in the condition language, checked by the server's parser with its help
// beside them; import from a file and export of every rule.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, download, message } from '../api';
import { ruleActionName } from '../engine_names';
import { isTextKey, refusal, t, type TextKey } from '../i18n';
import { ActionButton, DeleteButton, Dialog, EmptyRow, ErrorText, Field, Form, Input, Loading, Pager, ShownError, TableHead, formatNumber, formatTime, useLoad, FileButton, InlineError } from '../ui';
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

function conditions(root: Node | undefined | null): Option[][] {
  return (root?.children ?? []).map((and) => (and.children ?? []).flatMap((n) => (n.option ? [n.option] : [])));
}

// What the console's check (the one a save runs) says of the typed condition: the tree its
// parser makes, and each piece of the text with the condition read from it (none where the
// parser left it out) and the part that is wrong with it.
interface Fault {
  part: 'type' | 'operator' | 'value';
  text: string;
  reason: string;
  message: string;
}
interface Piece {
  text: string;
  group: number;
  option: Option | null;
  fault: Fault | null;
}
interface Checked {
  root: Node;
  pieces: Piece[];
}

// A piece that would not be saved as written, in words that name the part.
function faultText(p: Piece): string {
  const f = p.fault;
  if (!p.option) return t('cond.not_understood');
  if (!f) return '';
  switch (f.reason) {
    case 'unknown_type':
      return t('cond.fault.type', { text: f.text });
    case 'unknown_operator':
    case 'operator_in_value':
      return t('cond.fault.operator', { text: f.text });
    case 'empty_value':
      return t('cond.fault.empty', { type: conditionName(p.option.type) });
    case 'not_ip':
      return t('cond.fault.not_ip', { text: f.text });
    case 'not_cidr':
      return t('cond.fault.not_cidr', { text: f.text });
    default:
      return refusal(f.message);
  }
}

function conditionName(type: string): string {
  const key = 'cond.' + type;
  return isTextKey(key) ? t(key) : type;
}

// A condition as a person reads it: "URI path starts with /admin".
function optionText(o: Option): string {
  const type = 'cond.' + o.type;
  const op = 'op.' + o.operator;
  return [isTextKey(type) ? t(type) : o.type, o.left_factor ? `“${o.left_factor}”` : '', isTextKey(op) ? t(op) : o.operator, o.right_factor].filter(Boolean).join(' ');
}

function conditionText(root: Node | undefined | null): string {
  return conditions(root)
    .map((g) => g.map(optionText).join(' ' + t('cond.and') + ' '))
    .map((g, _, all) => (all.length > 1 && g.includes(' ' + t('cond.and') + ' ') ? `(${g})` : g))
    .join(' ' + t('cond.or') + ' ');
}

// The condition language's words, operators and an example, for the help beside the editor.
function ConditionHelp() {
  const types = ['ip', 'ip_range', 'ip_group', 'method', 'uri', 'uri_with_param', 'param_name', 'param', 'request_header', 'user-agent', 'referer', 'request_header_name'];
  const ops: [string, string][] = [
    ['=', 'eq'],
    ['!=', 'neq'],
    ['^=', 'prefix'],
    ['$=', 'suffix'],
    ['%=', 'like'],
    ['regexp', 'regexp'],
    ['in', 'in'],
    ['not in', 'not_in'],
  ];
  return (
    <div class="columns condition-help" data-testid="condition-help">
      <table class="table compact">
        <TableHead cols={[t('cond.help_word'), t('cond.help_means')]} />
        <tbody>
          {types.map((k) => (
            <tr>
              <td class="mono">{k}</td>
              <td>{isTextKey('cond.' + k) ? t(('cond.' + k) as TextKey) : k}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <table class="table compact">
        <TableHead cols={[t('cond.help_operator'), t('cond.help_means')]} />
        <tbody>
          {ops.map(([sym, k]) => (
            <tr>
              <td class="mono">{sym}</td>
              <td>{t(('op.' + k) as TextKey)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p class="hint">{t('cond.help_example')}</p>
    </div>
  );
}

// The rule condition as typed, read back by the console's own check while the administrator
// types: each piece it understood in words, each piece it would refuse marked with the part that
// is wrong, and the server's refusal of the rule shown here when the condition is what it refused.
function ConditionField(props: { expr: string; onExpr: (v: string) => void; checked: Checked | undefined; refusal: string; parseError: string }) {
  const [help, setHelp] = useState(false);
  const pieces = props.expr.trim() && props.checked ? props.checked.pieces : [];
  return (
    <div class="field condition-field">
      <span class="label">
        {t('prot.condition')}{' '}
        <button type="button" class="btn plain small" aria-expanded={help} onClick={() => setHelp(!help)}>
          {help ? t('cond.help_hide') : t('cond.help_show')}
        </button>
      </span>
      <textarea name="expr" rows={3} value={props.expr} spellcheck={false} placeholder="uri ^= '/admin' and method = 'POST'" onInput={(e) => props.onExpr((e.target as HTMLTextAreaElement).value)} />
      {pieces.length > 0 && (
        <ul class="parsed" data-testid="parsed">
          {pieces.map((p, i) =>
            p.option && !p.fault ? (
              <li key={i} class="ok" data-understood="yes">
                {optionText(p.option)}
              </li>
            ) : (
              <li key={i} class="bad" data-understood="no" data-part={p.fault?.part ?? 'condition'}>
                {faultText(p)} <code data-raw>{p.text}</code>
              </li>
            ),
          )}
        </ul>
      )}
      <ErrorText text={props.refusal || props.parseError} testid="condition-error" />
      {help && <ConditionHelp />}
    </div>
  );
}

function RuleEditor({ rule, onClose }: { rule?: Rule; onClose: () => void }) {
  const [name, setName] = useState(rule?.name ?? '');
  const [expr, setExpr] = useState('');
  const [checked, setChecked] = useState<Checked>();
  const [action, setAction] = useState(rule?.action.type ?? 'deny');
  const [status, setStatus] = useState(String(rule?.action.response?.status ?? 403));
  const [priority, setPriority] = useState(String(rule?.priority ?? 0));
  const [parseError, setParseError] = useState('');
  const [refusal, setRefusal] = useState('');
  const asked = useRef(0);
  useLoad(async () => {
    if (rule) setExpr(await api<string>('/api/customize/to_expression', { id: rule.id }));
    return null;
  }, [rule?.id]);
  const check = async (text: string) => {
    const mine = ++asked.current;
    const reply = await api<Checked>('/api/customize/check_expression', { expr: text });
    if (mine === asked.current) {
      setChecked(reply);
      setParseError('');
    }
    return reply;
  };
  // Read back shortly after the typing stops (the parser is the server's; each call counts
  // against the per-minute limit of a route, so not one per key).
  useEffect(() => {
    if (!expr.trim()) {
      setChecked(undefined);
      return;
    }
    const id = setTimeout(() => check(expr).catch((e) => setParseError(message(e))), 600);
    return () => clearTimeout(id);
  }, [expr]);
  const save = async () => {
    setRefusal('');
    let read: Checked;
    try {
      read = await check(expr);
    } catch (e) {
      setRefusal(message(e));
      throw new ShownError(message(e));
    }
    const tree = read.root;
    // A piece the parser left out would silently widen the rule, and one the check refuses would
    // be refused: neither is sent.
    const missed = read.pieces.filter((p) => !p.option || p.fault);
    if (missed.length || !conditions(tree).flat().length) {
      const text = missed.length ? t('cond.refused', { pieces: missed.map((p) => `${faultText(p)} ${p.text}`).join(' · ') }) : t('cond.empty');
      setRefusal(text);
      throw new ShownError(text);
    }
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
    try {
      if (rule) await api('/api/customize/update', body);
      else await api('/api/customize/create', body);
    } catch (e) {
      // A refusal of the condition itself stands at the field.
      if (e instanceof ApiError && /条件|表达式|客户端IP|IP段|规则/.test(e.server)) {
        setRefusal(message(e));
        throw new ShownError(message(e));
      }
      throw e;
    }
    onClose();
  };
  return (
    <Dialog title={rule ? t('prot.edit_rule') : t('prot.new_rule')} onClose={onClose}>
      <Form onSubmit={save} submit={t('common.save')} testid="rule-form">
        <Field label={t('common.name')}>
          <Input name="name" value={name} onValue={setName} required />
        </Field>
        <ConditionField expr={expr} onExpr={(v) => (setExpr(v), setRefusal(''))} checked={checked} refusal={refusal} parseError={parseError} />
        <div class="inline-form">
          <Field label={t('prot.action')}>
            <select name="action" value={action} onChange={(e) => setAction((e.target as HTMLSelectElement).value)}>
              {['deny', 'allow', 'record', 'validate'].map((a) => (
                <option value={a}>{ruleActionName(a)}</option>
              ))}
            </select>
          </Field>
          {action === 'deny' && <NumberField name="status" label={t('prot.reply_status')} value={status} onValue={setStatus} />}
          <NumberField name="priority" label={t('prot.priority')} value={priority} onValue={setPriority} />
        </div>
      </Form>
    </Dialog>
  );
}

// On and off in the list: the rule goes back as listed with its status changed.
function RuleSwitch({ rule, onDone }: { rule: Rule; onDone: () => void }) {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // The new state shows while it is saved and until the list is read again.
  const [want, setWant] = useState<boolean | null>(null);
  useEffect(() => setWant(null), [rule]);
  const on = want ?? rule.status === 1;
  const { hit: _hit, ...stored } = rule;
  return (
    <span class="check-row">
      <label class="check">
        <input
          type="checkbox"
          role="switch"
          data-testid="rule-switch"
          checked={on}
          disabled={busy}
          aria-label={rule.name}
          onChange={async (e) => {
            const next = (e.target as HTMLInputElement).checked;
            setWant(next);
            setBusy(true);
            setError('');
            try {
              await api('/api/customize/update', { ...stored, status: next ? 1 : 0 });
            } catch (x) {
              setError(message(x));
              setWant(null);
            }
            setBusy(false);
            onDone();
          }}
        />{' '}
        {on ? t('common.enabled') : t('common.disabled')}
      </label>
      <InlineError text={error} />
    </span>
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
          {t('prot.new_rule')}
        </button>
        <button type="button" class="btn plain" onClick={() => setImporting(true)} data-testid="import-rules">
          {t('common.import')}
        </button>
        <ActionButton done={t('logs.exported')} onClick={() => download('/api/customize/export', {}, 'customize_rules.json')}>
          {t('common.export')}
        </ActionButton>
      </div>
      {notice && (
        <div class="notice" role="status" data-testid="import-summary">
          {notice}
        </div>
      )}
      <Loading state={list} />
      <table class="table" data-testid="custom-rules">
        <TableHead cols={[t('common.name'), t('prot.condition'), t('prot.action'), t('common.status'), [t('common.hits'), 'num'], t('common.time'), t('common.actions')]} />
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr key={r.id} data-rule={r.name}>
              <td data-raw>{r.name}</td>
              <td class="wrap condition-cell">{conditionText(r.root)}</td>
              <td>{ruleActionName(r.action.type)}</td>
              <td>
                <RuleSwitch rule={r} onDone={list.reload} />
              </td>
              <td class="num">{formatNumber(r.hit ?? 0)}</td>
              <td>{formatTime(r.create_time)}</td>
              <td class="actions">
                <button type="button" class="btn plain" onClick={() => setEditing(r)}>
                  {t('common.edit')}
                </button>
                <DeleteButton what={t('prot.rule_named', { name: r.name })} run={() => api('/api/customize/remove', { ids: [r.id] })} done={list.reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={7} show={list.data?.list?.length === 0 || (list.data !== undefined && !list.data.list)} />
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
    <Dialog title={t('prot.import_custom_rules')} onClose={() => onClose()}>
      <Form
        testid="rule-import"
        submit={t('common.import')}
        onSubmit={async () => {
          if (!file) throw new Error(t('prot.choose_a_file'));
          const form = new FormData();
          form.append('customize_rule', file, file.name);
          onClose(await api<string>('/api/customize/import', form));
        }}
      >
        <div class="field">
          <span class="label">{t('prot.rule_file_an_exported_json')}</span>
          <FileButton label={t('pem.choose_file')} name="customize_rule" accept=".json,application/json" onFile={setFile} />
        </div>
      </Form>
    </Dialog>
  );
}
