// Protection: the global module modes and CC, attack-count and upload settings; custom rules
// written in the condition language, checked by the server's parser with its help beside them;
// verification rules; regional restrictions.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
import { ActionButton, DeleteButton, Card, Dialog, ErrorText, Field, Form, Input, Loading, Pager, Tabs, formatNumber, formatTime, useLoad, useSites } from '../ui';

type Section = Record<string, any>;
type Global = Record<string, Section>;

const kModeModules = ['sql', 'xss', 'ssrf', 'cookie', 'from_data', 'download', 'file_import', 'php_eval', 'scan', 'user_agent'];
const kModes: [number, string, string][] = [
  [0, '关闭', 'Off'],
  [1, '观察', 'Observe'],
  [2, '标准', 'Standard'],
  [3, '严格', 'Strict'],
];

// Where a setting goes: the global settings, or one site's.
interface Scope {
  site_id: string;
}
const isGlobal = (s: Scope) => s.site_id === '';

function NumberField({ name, value, onValue }: { name: string; value: string; onValue: (v: string) => void }) {
  return (
    <Field label={name}>
      <Input type="number" name={name} value={value} onValue={onValue} required />
    </Field>
  );
}

function CcForm({ cc, scope, reload }: { cc: Section; scope: Scope; reload: () => void }) {
  const [v, setV] = useState({
    open: !!cc.open,
    cycle: String(cc.cycle ?? 60),
    limit: String(cc.limit ?? 120),
    endtime: String(cc.endtime ?? 300),
    status: String(cc.status ?? 444),
    cc_type_status: String(cc.cc_type_status ?? 2),
  });
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  return (
    <Form
      testid="cc-form"
      class="inline-form"
      submit={t('common.save')}
      onSubmit={async () => {
        await api('/api/wafrules/set_cc_rules', {
          site_id: scope.site_id,
          type: isGlobal(scope) ? 'global' : 'not_global',
          open: v.open,
          cycle: Number(v.cycle),
          limit: Number(v.limit),
          endtime: Number(v.endtime),
          status: Number(v.status),
          cc_type_status: Number(v.cc_type_status),
        });
        reload();
      }}
    >
      <label class="field">
        <span class="label">CC</span>
        <input type="checkbox" checked={v.open} onChange={(e) => setV({ ...v, open: (e.target as HTMLInputElement).checked })} />
      </label>
      <NumberField name="cycle (s)" value={v.cycle} onValue={set('cycle')} />
      <NumberField name="limit" value={v.limit} onValue={set('limit')} />
      <NumberField name="endtime (s)" value={v.endtime} onValue={set('endtime')} />
      <NumberField name="status" value={v.status} onValue={set('status')} />
      <NumberField name="cc_type_status" value={v.cc_type_status} onValue={set('cc_type_status')} />
    </Form>
  );
}

function RetryForm({ s, scope, reload }: { s: Section; scope: Scope; reload: () => void }) {
  const [v, setV] = useState({ retry_cycle: String(s.retry_cycle ?? 120), retry: String(s.retry ?? 10), retry_time: String(s.retry_time ?? 600) });
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  return (
    <Form
      class="inline-form"
      submit={t('common.save')}
      onSubmit={async () => {
        await api('/api/wafrules/set_retry_rules', { site_id: scope.site_id, type: isGlobal(scope) ? 'global' : 'not_global', retry_cycle: Number(v.retry_cycle), retry: Number(v.retry), retry_time: Number(v.retry_time) });
        reload();
      }}
    >
      <NumberField name="retry_cycle (s)" value={v.retry_cycle} onValue={set('retry_cycle')} />
      <NumberField name="retry" value={v.retry} onValue={set('retry')} />
      <NumberField name="retry_time (s)" value={v.retry_time} onValue={set('retry_time')} />
    </Form>
  );
}

function ModeRow({ name, s, scope, reload }: { name: string; s: Section; scope: Scope; reload: () => void }) {
  const [error, setError] = useState('');
  return (
    <tr>
      <td>{s.ps || name}</td>
      <td>
        <select
          value={String(s.mode)}
          data-module={name}
          onChange={async (e) => {
            setError('');
            try {
              await api('/api/wafrules/set_mode_rules', { site_id: scope.site_id, type: isGlobal(scope) ? 'global' : 'site', modename: name, mode: Number((e.target as HTMLSelectElement).value) });
            } catch (x) {
              setError((x as Error).message);
            }
            reload();
          }}
        >
          {kModes.map(([m, cn, en]) => (
            <option value={String(m)}>{tr(cn, en)}</option>
          ))}
        </select>
        {error && <span class="error inline">{error}</span>}
      </td>
    </tr>
  );
}

const kRunModes: [number, string, string][] = [
  [0, '关闭防护', 'Protection off'],
  [1, '只记录', 'Record only'],
  [2, '拦截', 'Block'],
  [3, '维护页', 'Maintenance page'],
];

function Settings({ scope }: { scope: Scope }) {
  const cfg = useLoad(
    () => (isGlobal(scope) ? api<Global>('/api/wafrules/get_global_rules', {}) : api<Global>('/api/wafrules/get_rules', { site_id: scope.site_id })),
    [scope.site_id],
  );
  const g = cfg.data;
  const [error, setError] = useState('');
  return (
    <div>
      <Loading state={cfg} />
      {g && !isGlobal(scope) && (
        <Card title={tr('运行模式', 'Run mode')}>
          <select
            value={String((g as Record<string, unknown>).mode ?? 2)}
            onChange={async (e) => {
              setError('');
              try {
                await api('/api/wafrules/set_site_run_mode', { site_id: scope.site_id, mode: Number((e.target as HTMLSelectElement).value) });
              } catch (x) {
                setError((x as Error).message);
              }
              cfg.reload();
            }}
          >
            {kRunModes.map(([m, cn, en]) => (
              <option value={String(m)}>{tr(cn, en)}</option>
            ))}
          </select>
          <ErrorText text={error} />
        </Card>
      )}
      {g && (
        <>
          {g.cc && (
            <Card title={g.cc.ps || 'CC'}>
              <CcForm key={scope.site_id} cc={g.cc} scope={scope} reload={cfg.reload} />
            </Card>
          )}
          {g.number_attacks && (
            <Card title={g.number_attacks.ps || 'number_attacks'}>
              <RetryForm key={scope.site_id} s={g.number_attacks} scope={scope} reload={cfg.reload} />
            </Card>
          )}
          <Card title={tr('防护模块', 'Protection modules')}>
            <table class="table compact" data-testid="modes">
              <tbody>
                {kModeModules.filter((m) => g[m]).map((m) => (
                  <ModeRow name={m} s={g[m]} scope={scope} reload={cfg.reload} />
                ))}
              </tbody>
            </table>
          </Card>
        </>
      )}
    </div>
  );
}

// The global settings, or one site's when a site is chosen.
function GlobalSettings() {
  const sites = useSites();
  const [site, setSite] = useState('');
  return (
    <div>
      <div class="toolbar">
        <select value={site} onChange={(e) => setSite((e.target as HTMLSelectElement).value)} data-testid="settings-scope">
          <option value="">{tr('全局设置', 'Global settings')}</option>
          {(sites.data ?? []).map((s) => (
            <option value={s.site_id}>{s.site_name}</option>
          ))}
        </select>
      </div>
      <Settings key={site} scope={{ site_id: site }} />
    </div>
  );
}

// ---- custom rules ----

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

function CustomRules() {
  const [page, setPage] = useState(1);
  const [editing, setEditing] = useState<Rule | null | undefined>(undefined);
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: Rule[] }>('/api/customize/list', { keyword: '', p: page, p_size: size, type: 0 }), [page]);
  return (
    <div>
      <div class="toolbar">
        <button type="button" class="btn primary" onClick={() => setEditing(null)} data-testid="new-rule">
          {t('common.add')}
        </button>
      </div>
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
    </div>
  );
}

// ---- verification rules ----

interface ManRule {
  key: string;
  open: number;
  count?: number;
  uri?: string;
  site?: string;
  ps?: string;
  auth_type?: string;
  [k: string]: unknown;
}

function Verification() {
  const [page, setPage] = useState(1);
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: ManRule[] }>('/api/manm/get_list', { keyword: '', p: page, p_size: size }), [page]);
  return (
    <div>
      <Loading state={list} />
      <table class="table" data-testid="verification">
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr>
              <td class="wrap">{r.uri ?? r.key}</td>
              <td>{r.site}</td>
              <td>{r.auth_type}</td>
              <td class="num">{formatNumber(r.count ?? 0)}</td>
              <td>
                <ActionButton onClick={async () => (await api('/api/manm/off_authtype', { key: r.key, open: r.open ? 0 : 1 }), list.reload())}>
                  {r.open ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
                <DeleteButton run={() => api('/api/manm/del_rules', { key: [r.key] })} done={list.reload} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

// ---- regional restrictions ----

interface RegionRule {
  region_id: string;
  region: string[] | string;
  site: string;
  status: boolean;
  time: number;
  types: string;
  uri: string;
  count: number;
}

function Regional() {
  const [page, setPage] = useState(1);
  const [regions, setRegions] = useState('');
  const [types, setTypes] = useState('refuse');
  const [uri, setUri] = useState('');
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: RegionRule[] }>('/api/wafrules/get_regional_restrictions_rules', { searchStr: '', p: page, p_size: size }), [page]);
  return (
    <div>
      <Form
        class="inline-form"
        testid="add-region"
        submit={t('common.add')}
        onSubmit={async () => {
          const region = regions.split(/[,，\s]+/).filter(Boolean);
          await api('/api/wafrules/add_regional_restrictions_rules', { site_ids: ['allsite'], type: types, region, add_type: 'province', uri });
          setRegions('');
          list.reload();
        }}
      >
        <select value={types} onChange={(e) => setTypes((e.target as HTMLSelectElement).value)}>
          <option value="refuse">{tr('拦截', 'Block')}</option>
          <option value="accept">{tr('只允许', 'Allow only')}</option>
        </select>
        <Input placeholder={tr('地区（逗号分隔）', 'Regions (comma separated)')} value={regions} onValue={setRegions} required />
        <Input placeholder="URI" value={uri} onValue={setUri} />
      </Form>
      <Loading state={list} />
      <table class="table" data-testid="regions">
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr>
              <td>{r.site}</td>
              <td>{r.types === 'refuse' ? tr('拦截', 'Block') : tr('只允许', 'Allow only')}</td>
              <td class="wrap">{Array.isArray(r.region) ? r.region.join(', ') : String(r.region)}</td>
              <td>{r.uri}</td>
              <td class="num">{formatNumber(r.count)}</td>
              <td>
                <ActionButton onClick={async () => (await api('/api/wafrules/set_regional_restrictions_rules', { region_id: r.region_id, status: !r.status }), list.reload())}>
                  {r.status ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
                <DeleteButton run={() => api('/api/wafrules/del_regional_restrictions_rules', { region_id: [r.region_id] })} done={list.reload} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

export function Protection() {
  const [tab, setTab] = useState<'global' | 'custom' | 'verify' | 'region'>('global');
  return (
    <Card>
      <Tabs<'global' | 'custom' | 'verify' | 'region'>
        tabs={[
          ['global', tr('防护设置', 'Protection settings')],
          ['custom', tr('自定义规则', 'Custom rules')],
          ['verify', tr('人机验证', 'Verification')],
          ['region', tr('地区限制', 'Regions')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'global' && <GlobalSettings />}
      {tab === 'custom' && <CustomRules />}
      {tab === 'verify' && <Verification />}
      {tab === 'region' && <Regional />}
    </Card>
  );
}
