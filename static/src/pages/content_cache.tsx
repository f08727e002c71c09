// Cache acceleration: per site the switch, expiry and size, the figures, the cache and no-cache
// rules, and the clearing of caches and counters.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
import { ActionButton, DeleteButton, Dialog, Field, Form, Input, Loading, Pager, TableHead, Tabs, formatNumber, formatTime, useLoad, usePicked } from '../ui';
import { isMaster, useClusterRole } from '../cluster';
import { EditableRows } from './content_rows';

interface Figures {
  hit?: number;
  req?: number;
  today_hit?: number;
  today_req?: number;
}

export interface SpeedSite {
  site_id: string;
  site_name: string;
  open: boolean;
  expire: number;
  size: number;
  hit?: Figures;
  fake?: boolean; // no settings yet: the server shows defaults
}

interface SpeedRule {
  obj: string;
  type: string;
  value: string;
  key: string;
  timestamp?: number;
}

type RuleForm = 'force' | 'white';

// What a rule looks at and how it compares, with the server's names.
const objs: [string, string, string][] = [
  ['uri', 'URI', 'URI'],
  ['args', '参数', 'Parameters'],
  ['cookie', 'Cookie', 'Cookie'],
  ['ipv4', 'IPV4', 'IPv4 address'],
  ['method', '请求方式', 'Method'],
  ['host', '域名', 'Host'],
  ['ext', '扩展', 'Extension'],
  ['type', '响应类型', 'Response type'],
];
const matches: [string, string, string][] = [
  ['=', '完全匹配', 'Equal'],
  ['prefix', '前缀', 'Prefix'],
  ['suffix', '后缀', 'Suffix'],
  ['keyword', '关键字', 'Contains'],
  ['match', '正则匹配', 'Regular expression'],
];
const label = (table: [string, string, string][], code: string) => {
  const e = table.find((x) => x[0] === code);
  return e ? tr(e[1], e[2]) : code;
};

// A number as typed, or the text itself so the server names what is wrong with it.
const numberOrText = (v: string) => (/^-?\d+$/.test(v.trim()) ? Number(v) : v);

function Options({ table, value }: { table: [string, string, string][]; value: string }) {
  const rows = table.some((x) => x[0] === value) ? table : [[value, value, value] as [string, string, string], ...table];
  return (
    <>
      {rows.map(([code, cn, en]) => (
        <option value={code}>{tr(cn, en)}</option>
      ))}
    </>
  );
}

function RuleFormFields(props: { initial?: SpeedRule; testid: string; submit: string; onSubmit: (r: { obj: string; type: string; value: string }) => Promise<unknown>; onCancel?: () => void }) {
  const [obj, setObj] = useState(props.initial?.obj ?? 'uri');
  const [type, setType] = useState(props.initial?.type ?? 'prefix');
  const [value, setValue] = useState(props.initial?.value ?? '');
  return (
    <Form
      class="inline-form"
      testid={props.testid}
      submit={props.submit}
      onSubmit={async () => {
        await props.onSubmit({ obj, type, value });
        if (!props.initial) setValue('');
      }}
      extra={
        props.onCancel && (
          <button type="button" class="btn plain" onClick={props.onCancel}>
            {t('common.cancel')}
          </button>
        )
      }
    >
      <select name="obj" value={obj} onChange={(e) => setObj((e.target as HTMLSelectElement).value)} aria-label={tr('对象', 'Looks at')}>
        <Options table={objs} value={obj} />
      </select>
      <select name="type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)} aria-label={tr('匹配方式', 'Match')}>
        <Options table={matches} value={type} />
      </select>
      <Input name="value" placeholder={tr('值', 'Value')} value={value} onValue={setValue} required />
    </Form>
  );
}

function RulesDialog({ site, onClose }: { site: SpeedSite; onClose: () => void }) {
  const [form, setForm] = useState<RuleForm>('force');
  const who = { site_name: site.site_name, site_id: site.site_id };
  // The reply wraps the list in a one-element list; a list emptied by deletions is null.
  const rules = useLoad(async () => (await api<(SpeedRule[] | null)[]>('/api/speed/get_rules_info', { ...who, form }))[0] ?? [], [site.site_id, form]);
  const pick = usePicked((rules.data ?? []).map((r) => r.key));
  return (
    <Dialog title={`${tr('加速规则', 'Cache rules')} · ${site.site_name}`} onClose={onClose}>
      <Tabs<RuleForm>
        tabs={[
          ['force', tr('缓存规则', 'Cache')],
          ['white', tr('不缓存规则', 'Never cache')],
        ]}
        value={form}
        onChange={setForm}
      />
      <RuleFormFields
        testid="add-speed-rule"
        submit={t('common.add')}
        onSubmit={async (r) => {
          await api('/api/speed/add_rules_info', { ...who, form, ...r });
          rules.reload();
        }}
      />
      {pick.ticked.length > 0 && (
        <ActionButton
          kind="danger"
          testid="delete-picked-rules"
          confirm={t('common.confirm_delete')}
          onClick={async () => {
            await api('/api/speed/del_rules', { ...who, form, key: pick.ticked });
            pick.clear();
            rules.reload();
          }}
        >
          {tr(`删除所选 (${pick.ticked.length})`, `Delete ticked (${pick.ticked.length})`)}
        </ActionButton>
      )}
      <Loading state={rules} />
      <table class="table compact" data-testid="speed-rules">
        <TableHead cols={['', tr('对象', 'Looks at'), tr('匹配方式', 'Match'), tr('值', 'Value'), t('common.time'), t('common.actions')]} />
        <EditableRows
          key={form}
          rows={rules.data ?? []}
          keyOf={(r) => r.key}
          cols={6}
          editor={(r, done) => (
            <RuleFormFields
              initial={r}
              testid="edit-speed-rule"
              submit={t('common.save')}
              onCancel={done}
              onSubmit={async (n) => {
                await api('/api/speed/update_rules', { ...who, form, key: r.key, ...n });
                done();
                rules.reload();
              }}
            />
          )}
          row={(r, edit) => (
            <>
              <td>{pick.box(r.key, r.value)}</td>
              <td>{label(objs, r.obj)}</td>
              <td>{label(matches, r.type)}</td>
              <td class="wrap">{r.value}</td>
              <td>{formatTime(r.timestamp)}</td>
              <td>
                <button type="button" class="btn plain" onClick={edit}>
                  {t('common.edit')}
                </button>
                <DeleteButton run={() => api('/api/speed/del_rules', { ...who, form, key: [r.key] })} done={rules.reload} />
              </td>
            </>
          )}
        />
      </table>
    </Dialog>
  );
}

function SettingsDialog({ site, onClose, onSaved }: { site: SpeedSite; onClose: () => void; onSaved: () => void }) {
  const [expire, setExpire] = useState(String(site.expire));
  const [size, setSize] = useState(String(site.size));
  const [open, setOpen] = useState(site.open);
  const who = { site_name: site.site_name, site_id: site.site_id };
  return (
    <Dialog title={`${tr('加速设置', 'Acceleration settings')} · ${site.site_name}`} onClose={onClose}>
      <Form
        testid="speed-settings"
        submit={t('common.save')}
        onSubmit={async () => {
          await api('/api/speed/update_site', { ...who, expire: numberOrText(expire), size: numberOrText(size) });
          // Switched here, the cached pages stay; the list's switch empties them when it turns off.
          if (open !== site.open) await api('/api/speed/open_rule_status', { ...who, open });
          onSaved();
          onClose();
        }}
      >
        <Field label={tr('缓存有效期（秒）', 'Cache lifetime (seconds)')}>
          <Input name="expire" inputMode="numeric" value={expire} onValue={setExpire} required />
        </Field>
        <Field label={tr('单条缓存上限（MB）', 'Largest cached response (MB)')}>
          <Input name="size" inputMode="numeric" value={size} onValue={setSize} required />
        </Field>
        <label>
          <input type="checkbox" name="open" checked={open} onChange={(e) => setOpen((e.target as HTMLInputElement).checked)} /> {tr('启用加速（保留已缓存内容）', 'Accelerate (cached pages are kept)')}
        </label>
      </Form>
    </Dialog>
  );
}

const figure = (s: SpeedSite, k: keyof Figures) => (s.fake ? '-' : formatNumber(s.hit?.[k] ?? 0));

export function CacheSites() {
  const [page, setPage] = useState(1);
  // On a cluster master the list shows the nodes' sums; this console's own counters on demand.
  const [local, setLocal] = useState(false);
  const role = useClusterRole();
  const [rulesOf, setRulesOf] = useState<SpeedSite>();
  const [settingsOf, setSettingsOf] = useState<SpeedSite>();
  const [notice, setNotice] = useState('');
  const size = 20;
  const list = useLoad(
    () => api<{ total: number; list: SpeedSite[] | null }>(local ? '/api/speed/cluster_get_list' : '/api/speed/get_list', { p: page, p_size: size }),
    [page, local],
  );
  const say = async (p: Promise<string>) => {
    setNotice('');
    setNotice(await p);
    list.reload();
  };
  const who = (s: SpeedSite) => ({ site_name: s.site_name, site_id: s.site_id });
  return (
    <div>
      <div class="toolbar">
        <ActionButton confirm={tr('确定清空全部网站的缓存吗？', 'Empty the cache of every site?')} onClick={() => say(api('/api/speed/clear_cache', { type: '0', site_id: '', site_name: '' }))}>
          {tr('清空全部缓存', 'Clear every cache')}
        </ActionButton>
        <ActionButton confirm={tr('确定清空全部命中统计吗？', 'Reset the figures of every site?')} onClick={() => say(api('/api/speed/clear_count', { type: '0', site_id: '', site_name: '' }))}>
          {tr('清空全部命中', 'Reset every figure')}
        </ActionButton>
        {isMaster(role) && (
          <label>
            <input type="checkbox" checked={local} onChange={(e) => (setLocal((e.target as HTMLInputElement).checked), setPage(1))} /> {tr('仅本机计数', 'This console only')}
          </label>
        )}
        {notice && (
          <span class="muted" role="status" data-testid="cache-notice">
            {notice}
          </span>
        )}
      </div>
      <Loading state={list} />
      <table class="table" data-testid="content-cache">
        <TableHead
          cols={[
            t('nav.sites'),
            t('common.status'),
            tr('有效期 / 上限', 'Lifetime / limit'),
            [tr('命中 / 请求', 'Hits / requests'), 'num'],
            [tr('今日命中 / 请求', 'Today'), 'num'],
            t('common.actions'),
          ]}
        />
        <tbody>
          {(list.data?.list ?? []).map((s) => (
            <tr data-site={s.site_id}>
              <td>{s.site_name}</td>
              <td>
                {s.fake ? (
                  <ActionButton testid="speed-enable" onClick={() => say(api('/api/speed/add_rules', { ...who(s), open: true }))}>
                    {tr('开启加速', 'Accelerate')}
                  </ActionButton>
                ) : (
                  <ActionButton
                    testid="speed-switch"
                    confirm={s.open ? tr('关闭加速会清空该网站的缓存与统计，继续吗？', "Switching off empties the site's cache and figures. Go on?") : undefined}
                    onClick={() => say(api('/api/speed/add_rules', { ...who(s), open: !s.open }))}
                  >
                    {s.open ? t('common.enabled') : t('common.disabled')}
                  </ActionButton>
                )}
              </td>
              <td>{s.fake ? '-' : `${s.expire}s / ${s.size} MB`}</td>
              <td class="num">
                {figure(s, 'hit')} / {figure(s, 'req')}
              </td>
              <td class="num">
                {figure(s, 'today_hit')} / {figure(s, 'today_req')}
              </td>
              <td>
                {!s.fake && (
                  <>
                    <button type="button" class="btn plain" data-testid="speed-rules-open" onClick={() => setRulesOf(s)}>
                      {tr('规则', 'Rules')}
                    </button>
                    <button type="button" class="btn plain" onClick={() => setSettingsOf(s)}>
                      {tr('设置', 'Settings')}
                    </button>
                    <ActionButton onClick={() => say(api('/api/speed/clear_cache', { ...who(s), type: '1' }))}>{tr('清空缓存', 'Clear cache')}</ActionButton>
                    <ActionButton onClick={() => say(api('/api/speed/clear_count', { ...who(s), type: '2' }))}>{tr('清空今日命中', "Reset today's figures")}</ActionButton>
                    <ActionButton onClick={() => say(api('/api/speed/clear_count', { ...who(s), type: '1' }))}>{tr('清空命中', 'Reset figures')}</ActionButton>
                  </>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
      {rulesOf && <RulesDialog site={rulesOf} onClose={() => setRulesOf(undefined)} />}
      {settingsOf && <SettingsDialog site={settingsOf} onClose={() => setSettingsOf(undefined)} onSaved={list.reload} />}
    </div>
  );
}
