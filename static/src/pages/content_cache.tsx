// Cache acceleration: per site the switch, expiry and size, the figures, the cache and no-cache
// rules, and the clearing of caches and counters.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, type TextKey } from '../i18n';
import { ActionButton, DeleteButton, Dialog, Field, Form, Input, Loading, Pager, TableHead, Tabs, formatNumber, formatTime, useLoad, usePicked, EmptyRow } from '../ui';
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
const objs: [string, TextKey][] = [
  ['uri', 'cacheobj.uri'],
  ['args', 'cacheobj.args'],
  ['cookie', 'cacheobj.cookie'],
  ['ipv4', 'cacheobj.ipv4'],
  ['method', 'cacheobj.method'],
  ['host', 'cacheobj.host'],
  ['ext', 'cacheobj.ext'],
  ['type', 'cacheobj.type'],
];
const matches: [string, TextKey][] = [
  ['=', 'cachematch.eq'],
  ['prefix', 'cachematch.prefix'],
  ['suffix', 'cachematch.suffix'],
  ['keyword', 'cachematch.keyword'],
  ['match', 'cachematch.match'],
];
const label = (table: [string, TextKey][], code: string) => {
  const e = table.find((x) => x[0] === code);
  return e ? t(e[1]) : code;
};

// A number as typed, or the text itself so the server names what is wrong with it.
const numberOrText = (v: string) => (/^-?\d+$/.test(v.trim()) ? Number(v) : v);

function Options({ table, value }: { table: [string, TextKey][]; value: string }) {
  return (
    <>
      {!table.some((x) => x[0] === value) && <option value={value}>{value}</option>}
      {table.map(([code, k]) => (
        <option value={code}>{t(k)}</option>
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
      <select name="obj" value={obj} onChange={(e) => setObj((e.target as HTMLSelectElement).value)} aria-label={t('content.looks_at')}>
        <Options table={objs} value={obj} />
      </select>
      <select name="type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)} aria-label={t('lists.match')}>
        <Options table={matches} value={type} />
      </select>
      <Input name="value" placeholder={t('content.value')} value={value} onValue={setValue} required />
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
    <Dialog title={`${t('content.cache_rules')} · ${site.site_name}`} onClose={onClose}>
      <Tabs<RuleForm>
        tabs={[
          ['force', t('content.cache')],
          ['white', t('content.never_cache')],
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
          confirm={t('common.confirm_delete_n', { n: pick.ticked.length })}
          onClick={async () => {
            await api('/api/speed/del_rules', { ...who, form, key: pick.ticked });
            pick.clear();
            rules.reload();
          }}
        >
          {t('common.delete_ticked', { n: pick.ticked.length })}
        </ActionButton>
      )}
      <Loading state={rules} />
      <table class="table compact" data-testid="speed-rules">
        <TableHead cols={['', t('content.looks_at'), t('lists.match'), t('content.value'), t('common.time'), t('common.actions')]} />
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
                <DeleteButton what={t('del.cache_rule', { name: r.value })} run={() => api('/api/speed/del_rules', { ...who, form, key: [r.key] })} done={rules.reload} />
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
    <Dialog title={`${t('content.acceleration_settings')} · ${site.site_name}`} onClose={onClose}>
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
        <Field label={t('content.cache_lifetime_seconds')}>
          <Input name="expire" inputMode="numeric" value={expire} onValue={setExpire} required />
        </Field>
        <Field label={t('content.largest_cached_response_mb')}>
          <Input name="size" inputMode="numeric" value={size} onValue={setSize} required />
        </Field>
        <label>
          <input type="checkbox" name="open" checked={open} onChange={(e) => setOpen((e.target as HTMLInputElement).checked)} /> {t('content.accelerate_cached_pages_are_kept')}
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
  const size = 20;
  const list = useLoad(
    () => api<{ total: number; list: SpeedSite[] | null }>(local ? '/api/speed/cluster_get_list' : '/api/speed/get_list', { p: page, p_size: size }),
    [page, local],
  );
  const say = async (p: Promise<string>) => {
    await p;
    list.reload();
  };
  const who = (s: SpeedSite) => ({ site_name: s.site_name, site_id: s.site_id });
  return (
    <div>
      <div class="toolbar">
        <ActionButton done={t('content.every_cache_emptied')} confirm={t('content.empty_the_cache_of_every')} onClick={() => say(api('/api/speed/clear_cache', { type: '0', site_id: '', site_name: '' }))}>
          {t('content.clear_every_cache')}
        </ActionButton>
        <ActionButton done={t('content.every_figure_reset')} confirm={t('content.reset_the_figures_of_every')} onClick={() => say(api('/api/speed/clear_count', { type: '0', site_id: '', site_name: '' }))}>
          {t('content.reset_every_figure')}
        </ActionButton>
        {isMaster(role) && (
          <label>
            <input type="checkbox" checked={local} onChange={(e) => (setLocal((e.target as HTMLInputElement).checked), setPage(1))} /> {t('content.this_console_only')}
          </label>
        )}
      </div>
      <Loading state={list} />
      <table class="table" data-testid="content-cache">
        <TableHead
          cols={[
            t('nav.sites'),
            t('common.status'),
            t('content.lifetime_limit'),
            [t('content.hits_requests'), 'num'],
            [t('content.today'), 'num'],
            t('common.actions'),
          ]}
        />
        <tbody>
          {(list.data?.list ?? []).map((s) => (
            <tr key={s.site_id} data-site={s.site_id}>
              <td>{s.site_name}</td>
              <td>
                {s.fake ? (
                  <ActionButton testid="speed-enable" onClick={() => say(api('/api/speed/add_rules', { ...who(s), open: true }))}>
                    {t('content.accelerate')}
                  </ActionButton>
                ) : (
                  <ActionButton
                    testid="speed-switch"
                    confirm={s.open ? t('content.switching_off_empties_the_sites') : undefined}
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
                      {t('content.rules')}
                    </button>
                    <button type="button" class="btn plain" onClick={() => setSettingsOf(s)}>
                      {t('nav.settings')}
                    </button>
                    <ActionButton onClick={() => say(api('/api/speed/clear_cache', { ...who(s), type: '1' }))}>{t('content.clear_cache')}</ActionButton>
                    <ActionButton onClick={() => say(api('/api/speed/clear_count', { ...who(s), type: '2' }))}>{t('content.reset_todays_figures')}</ActionButton>
                    <ActionButton onClick={() => say(api('/api/speed/clear_count', { ...who(s), type: '1' }))}>{t('content.reset_figures')}</ActionButton>
                  </>
                )}
              </td>
            </tr>
          ))}
          <EmptyRow cols={6} show={list.data !== undefined && !list.data?.list?.length} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
      {rulesOf && <RulesDialog site={rulesOf} onClose={() => setRulesOf(undefined)} />}
      {settingsOf && <SettingsDialog site={settingsOf} onClose={() => setSettingsOf(undefined)} onSaved={list.reload} />}
    </div>
  );
}
