// The protection settings, global or of one site: run mode, CC and smart CC, attack counts,
// uploads, CDN headers, switches (IDC, cloud malicious IPs, read-only), module modes, URL
// rewrites and the defaults; globally also directory scans, HTTP methods, header lengths,
// single-URI CC, copying the global settings to sites and the attack simulation.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, message } from '../api';
import { moduleName } from '../engine_names';
import { t, type TextKey } from '../i18n';
import { ActionButton, Card, DeleteButton, EmptyRow, ErrorText, Field, Form, Input, Loading, Notice, SitePicker, TableHead, useLoad, useNotice, useSites, InlineError , useSiteName } from '../ui';

type Section = Record<string, any>;
type Settings = Record<string, any>;

const kModeModules = ['sql', 'xss', 'ssrf', 'cookie', 'from_data', 'download', 'file_import', 'php_eval', 'scan', 'user_agent', 'rce'];
const kModes: [number, TextKey][] = [
  [0, 'mode.0'],
  [1, 'mode.1'],
  [2, 'mode.2'],
  [3, 'mode.3'],
];
const kRunModes: [number, TextKey][] = [
  [0, 'runmode.0'],
  [1, 'runmode.1'],
  [2, 'runmode.2'],
  [3, 'runmode.3'],
];
// The sections the global settings can be copied from into sites.
const kCopyable = ['cc', 'number_attacks', 'file_upload', 'sql', 'xss', 'ssrf', 'cookie', 'download', 'scan', 'file_import', 'from_data', 'user_agent', 'php_eval', 'idc', 'rce'];
// How the engine counts a client against the CC limit; a stored value outside these is offered as it is.
const kCcTypes: [number, TextKey][] = [
  [1, 'cctype.1'],
  [2, 'cctype.2'],
  [3, 'cctype.3'],
];

// Where a setting goes: the global settings, or one site's.
export interface Scope {
  site_id: string;
}
const isGlobal = (s: Scope) => s.site_id === '';
// The site form of the global/site switch: a site's own values, not its run-time switch only.
const scopeType = (s: Scope) => (isGlobal(s) ? 'global' : 'not_global');

export function NumberField({ name, value, onValue, label }: { name: string; value: string; onValue: (v: string) => void; label?: string }) {
  return (
    <Field label={label ?? name}>
      <Input type="number" name={name} value={value} onValue={onValue} required />
    </Field>
  );
}

function ModeSelect({ value, onValue, name }: { value: string; onValue: (v: string) => void; name?: string }) {
  return (
    <select name={name} value={value} onChange={(e) => onValue((e.target as HTMLSelectElement).value)}>
      {kModes.map(([m, k]) => (
        <option value={String(m)}>{t(k)}</option>
      ))}
    </select>
  );
}

// A switch that saves at once. It shows the new state while saving and until the settings are
// read again; on a refusal the server's text stands beside it and the stored state comes back.
function Toggle(props: { label: string; on: boolean; source: unknown; run: (on: boolean) => Promise<unknown>; reload: () => void; testid?: string; confirmOn?: string }) {
  const { label, on, source, run, reload, testid, confirmOn } = props;
  const [want, setWant] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, showNotice] = useNotice();
  // A fresh read of the settings (a new object) shows what is stored.
  useEffect(() => setWant(null), [on, source]);
  return (
    <span class="check-row">
      <label class="check">
        <input
          type="checkbox"
          checked={want ?? on}
          disabled={busy}
          aria-busy={busy}
          data-testid={testid}
          onChange={async (e) => {
            const box = e.target as HTMLInputElement;
            const v = box.checked;
            if (v && confirmOn && !window.confirm(confirmOn)) {
              box.checked = on;
              return;
            }
            setWant(v);
            setBusy(true);
            setError('');
            showNotice('');
            try {
              await run(v);
              showNotice(v ? t('common.switched_on') : t('common.switched_off'));
            } catch (x) {
              setError(message(x));
              setWant(null);
            }
            setBusy(false);
            reload();
          }}
        />{' '}
        {label}
      </label>
      <InlineError text={error} />
      <Notice text={notice} />
    </span>
  );
}

// A select that saves at once, with the server's refusal beside it. A choice that takes
// protection away asks first (`confirm` gives the question, or nothing to go on at once).
function SavingSelect({ value, options, run, reload, testid, confirm }: { value: string; options: [number, TextKey][]; run: (v: number) => Promise<unknown>; reload: () => void; testid?: string; confirm?: (v: number) => string | undefined }) {
  const [error, setError] = useState('');
  const [notice, showNotice] = useNotice();
  return (
    <span>
      <select
        value={value}
        data-testid={testid}
        onChange={async (e) => {
          const box = e.target as HTMLSelectElement;
          const chosen = Number(box.value);
          const question = confirm?.(chosen);
          if (question && !window.confirm(question)) {
            box.value = value;
            return;
          }
          setError('');
          showNotice('');
          try {
            await run(chosen);
            showNotice(t('common.saved'));
          } catch (x) {
            setError(message(x));
          }
          reload();
        }}
      >
        {options.map(([m, k]) => (
          <option value={String(m)}>{t(k)}</option>
        ))}
      </select>
      <InlineError text={error} />
      <Notice text={notice} testid={testid ? testid + '-done' : undefined} />
    </span>
  );
}

// A form of one setting: saves, then shows the settings as stored; a refusal stays beside it
// with what was typed.
function SettingForm(props: { run: () => Promise<unknown>; reload: () => void; add?: boolean; testid?: string; children: ComponentChildren }) {
  return (
    <Form
      class="inline-form"
      testid={props.testid}
      submit={props.add ? t('common.add') : t('common.save')}
      done={props.add ? t('common.added_done') : t('common.saved')}
      onSubmit={async () => (await props.run(), props.reload())}
    >
      {props.children}
    </Form>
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
    <SettingForm
      testid="cc-form"
      reload={reload}
      run={async () => {
        await api('/api/wafrules/set_cc_rules', {
          site_id: scope.site_id,
          type: scopeType(scope),
          open: v.open,
          cycle: Number(v.cycle),
          limit: Number(v.limit),
          endtime: Number(v.endtime),
          status: Number(v.status),
          cc_type_status: Number(v.cc_type_status),
          is_cc_url: !!cc.is_cc_url,
        });
      }}
    >
      <label class="check">
        <input type="checkbox" name="open" checked={v.open} onChange={(e) => setV({ ...v, open: (e.target as HTMLInputElement).checked })} /> {t('common.enabled')}
      </label>
      <NumberField name="cycle" label={t('prot.period_s')} value={v.cycle} onValue={set('cycle')} />
      <NumberField name="limit" label={t('prot.request_limit')} value={v.limit} onValue={set('limit')} />
      <NumberField name="endtime" label={t('prot.block_time_s')} value={v.endtime} onValue={set('endtime')} />
      <NumberField name="status" label={t('prot.reply_status')} value={v.status} onValue={set('status')} />
      <Field label={t('prot.cc_type')} hint={t('prot.cc_type_hint')}>
        <select name="cc_type_status" value={v.cc_type_status} onChange={(e) => set('cc_type_status')((e.target as HTMLSelectElement).value)}>
          {!kCcTypes.some(([n]) => String(n) === v.cc_type_status) && <option value={v.cc_type_status}>{t('prot.cc_type_other', { n: v.cc_type_status })}</option>}
          {kCcTypes.map(([n, k]) => (
            <option value={String(n)}>{t(k)}</option>
          ))}
        </select>
      </Field>
    </SettingForm>
  );
}

function RetryForm({ s, scope, reload }: { s: Section; scope: Scope; reload: () => void }) {
  const [v, setV] = useState({ retry_cycle: String(s.retry_cycle ?? 120), retry: String(s.retry ?? 10), retry_time: String(s.retry_time ?? 600) });
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  return (
    <SettingForm
      reload={reload}
      run={() => api('/api/wafrules/set_retry_rules', { site_id: scope.site_id, type: scopeType(scope), retry_cycle: Number(v.retry_cycle), retry: Number(v.retry), retry_time: Number(v.retry_time) })}
    >
      <NumberField name="retry_cycle" label={t('prot.period_s')} value={v.retry_cycle} onValue={set('retry_cycle')} />
      <NumberField name="retry" label={t('prot.attacks')} value={v.retry} onValue={set('retry')} />
      <NumberField name="retry_time" label={t('prot.block_time_s')} value={v.retry_time} onValue={set('retry_time')} />
    </SettingForm>
  );
}

function UploadForm({ s, scope, reload }: { s: Section; scope: Scope; reload: () => void }) {
  const [mode, setMode] = useState(String(s.mode ?? 3));
  const [status, setStatus] = useState(String(s.status ?? 444));
  return (
    <SettingForm
      testid="upload-form"
      reload={reload}
      run={() => api('/api/wafrules/set_file_upload_rules', { site_id: scope.site_id, type: isGlobal(scope) ? 'global' : 'site', mode: Number(mode), status: Number(status) })}
    >
      <Field label={t('prot.mode')}>
        <ModeSelect name="mode" value={mode} onValue={setMode} />
      </Field>
      <NumberField name="status" label={t('prot.reply_status')} value={status} onValue={setStatus} />
    </SettingForm>
  );
}

function ScanForm({ s, reload }: { s: Section; reload: () => void }) {
  const [v, setV] = useState({ mode: String(s.mode ?? 0), limit: String(s.limit ?? 0), cycle: String(s.cycle ?? 0) });
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  return (
    <SettingForm
      reload={reload}
      run={() => api('/api/wafrules/set_file_scan_rules', { mode: Number(v.mode), limit: Number(v.limit), cycle: Number(v.cycle) })}
    >
      <Field label={t('prot.mode')}>
        <ModeSelect value={v.mode} onValue={set('mode')} />
      </Field>
      <NumberField name="cycle" label={t('prot.period_s')} value={v.cycle} onValue={set('cycle')} />
      <NumberField name="limit" label={t('prot.404_limit')} value={v.limit} onValue={set('limit')} />
    </SettingForm>
  );
}

function SmartCc({ s, scope, reload }: { s: Section | undefined; scope: Scope; reload: () => void }) {
  return (
    <div>
      <Toggle
        source={s}
        label={t('prot.smart_cc')}
        on={!!s?.open}
        testid="smart-cc"
        run={(open) => api('/api/wafrules/set_smart_cc_rules', { site_id: scope.site_id, open })}
        reload={reload}
      />
      {s && (
        <div class="muted">
          QPS ≤ {s.max_qps} · {t('prot.origin_time')} ≤ {s.max_avg_proxy_time} ms · {t('prot.errors')} ≤ {s.max_err_count} · {t('prot.block_2')} {s.ip_drop_time} s
        </div>
      )}
    </div>
  );
}

function Cdn({ g, scope, reload }: { g: Settings; scope: Scope; reload: () => void }) {
  const [header, setHeader] = useState('');
  const headers: string[] = Array.isArray(g.cdn_header) ? g.cdn_header : [];
  const setCdn = (cdn: boolean, baidu: boolean) => api('/api/wafrules/set_cdn_rules', { site_id: scope.site_id, cdn, cdn_baidu: baidu, type: 'not_global' });
  return (
    <div>
      <div class="inline-form">
        <Toggle source={g} label={t('prot.behind_a_cdn')} on={!!g.cdn} run={(on) => setCdn(on, !!g.cdn_baidu)} reload={reload} testid="cdn" />
        <Toggle source={g} label={t('prot.baidu_cdn')} on={!!g.cdn_baidu} run={(on) => setCdn(!!g.cdn, on)} reload={reload} />
      </div>
      {Array.isArray(g.cdn_header) && (
        <>
          <div class="inline-form" data-testid="cdn-headers">
            {headers.map((h) => (
              <span class="action" key={h}>
                <code>{h}</code>
                <DeleteButton what={t('del.cdn_header', { name: h })} run={() => api('/api/wafrules/set_cdn_headers', { site_id: scope.site_id, cdn_header: h, type: 'del' })} done={reload} />
              </span>
            ))}
          </div>
          <SettingForm
            testid="cdn-header-form"
            add
            reload={reload}
            run={async () => {
              await api('/api/wafrules/set_cdn_headers', { site_id: scope.site_id, cdn_header: header, type: 'add' });
              setHeader('');
            }}
          >
            <Input name="cdn_header" placeholder={t('prot.header_name')} value={header} onValue={setHeader} required />
          </SettingForm>
        </>
      )}
    </div>
  );
}

function Rewrites({ g, scope, reload }: { g: Settings; scope: Scope; reload: () => void }) {
  const [oldUrl, setOldUrl] = useState('');
  const [newUrl, setNewUrl] = useState('');
  const map: Record<string, string> = g.rewrite_url && typeof g.rewrite_url === 'object' ? g.rewrite_url : {};
  return (
    <div>
      <table class="table compact" data-testid="rewrites">
        <TableHead cols={[t('prot.url'), t('prot.rewritten_to'), t('common.actions')]} />
        <tbody>
          {Object.entries(map).map(([rewrite, old]) => (
            <tr key={rewrite}>
              <td>{String(old)}</td>
              <td>{rewrite}</td>
              <td>
                <DeleteButton what={t('del.rewrite', { name: String(old) })} run={() => api('/api/wafrules/del_rewrite_url', { site_id: scope.site_id, old_url: String(old), rewrite_url: rewrite })} done={reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={3} show={Object.keys(map).length === 0} />
        </tbody>
      </table>
      <SettingForm
        testid="rewrite-form"
        add
        reload={reload}
        run={async () => {
          await api('/api/wafrules/set_rewrite_url', { site_id: scope.site_id, old_url: oldUrl, rewrite_url: newUrl });
          setOldUrl('');
          setNewUrl('');
        }}
      >
        <Input name="old_url" placeholder={t('prot.url')} value={oldUrl} onValue={setOldUrl} required />
        <Input name="rewrite_url" placeholder={t('prot.rewritten_to')} value={newUrl} onValue={setNewUrl} required />
      </SettingForm>
    </div>
  );
}

function Methods({ methods, reload }: { methods: Record<string, boolean>; reload: () => void }) {
  const [name, setName] = useState('');
  const set = (type: string, status: boolean) => api('/api/wafrules/set_http_method_type_rules', { type, status });
  return (
    <div>
      <div class="inline-form" data-testid="methods">
        {Object.entries(methods).map(([m, on]) => (
          <Toggle key={m} source={methods} label={m} on={!!on} run={(v) => set(m, v)} reload={reload} />
        ))}
      </div>
      <SettingForm
        add
        reload={reload}
        run={async () => {
          await set(name, true);
          setName('');
        }}
      >
        <Input placeholder={t('prot.method')} value={name} onValue={setName} required />
      </SettingForm>
    </div>
  );
}

function HeaderLengthRow({ name, length, reload }: { name: string; length: number; reload: () => void }) {
  const [v, setV] = useState(String(length));
  return (
    <tr>
      <td>{name}</td>
      <td>
        <SettingForm
          reload={reload}
          run={() => api('/api/wafrules/modify_http_header_len_rules', { type: name, length: Number(v) })}
        >
          <Input type="number" value={v} onValue={setV} required />
        </SettingForm>
      </td>
      <td>
        <DeleteButton what={t('del.header_len', { name })} run={() => api('/api/wafrules/del_http_header_len_rules', { type: name })} done={reload} />
      </td>
    </tr>
  );
}

function HeaderLengths({ lengths, reload }: { lengths: Record<string, number>; reload: () => void }) {
  const [name, setName] = useState('');
  const [length, setLength] = useState('');
  return (
    <div>
      <table class="table compact" data-testid="header-lengths">
        <TableHead cols={[t('prot.header'), t('prot.longest'), t('common.actions')]} />
        <tbody>
          {Object.entries(lengths).map(([h, n]) => (
            <HeaderLengthRow key={h + ':' + n} name={h} length={n} reload={reload} />
          ))}
        </tbody>
      </table>
      <SettingForm
        testid="header-length-form"
        add
        reload={reload}
        run={async () => {
          await api('/api/wafrules/add_http_header_len_rules', { type: name, length: Number(length) });
          setName('');
          setLength('');
        }}
      >
        <Input name="type" placeholder={t('prot.header')} value={name} onValue={setName} required />
        <Input name="length" type="number" placeholder={t('prot.longest')} value={length} onValue={setLength} required />
      </SettingForm>
    </div>
  );
}

function SingleUri({ entries, reload }: { entries: Record<string, { frequency: number; cycle: number }>; reload: () => void }) {
  const [v, setV] = useState({ uri: '', frequency: '', cycle: '60' });
  const set = (k: keyof typeof v) => (x: string) => setV({ ...v, [k]: x });
  return (
    <div>
      <table class="table compact" data-testid="single-uri">
        <TableHead cols={['URI', t('prot.request_limit'), t('prot.period_s'), t('common.actions')]} />
        <tbody>
          {Object.entries(entries).map(([uri, e]) => (
            <tr key={uri}>
              <td class="wrap">{uri}</td>
              <td class="num">{e.frequency}</td>
              <td class="num">{e.cycle}</td>
              <td>
                <DeleteButton what={t('del.single_uri', { name: uri })} run={() => api('/api/wafrules/set_single_uri', { uri, frequency: e.frequency, cycle: e.cycle, type: 'del' })} done={reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={4} show={Object.keys(entries).length === 0} />
        </tbody>
      </table>
      <SettingForm
        reload={reload}
        run={async () => {
          await api('/api/wafrules/set_single_uri', { uri: v.uri, frequency: Number(v.frequency), cycle: Number(v.cycle), type: entries[v.uri] ? 'modify' : 'add' });
          setV({ uri: '', frequency: '', cycle: v.cycle });
        }}
      >
        <Field label="URI">
          <Input name="uri" value={v.uri} onValue={set('uri')} required />
        </Field>
        <NumberField name="frequency" label={t('prot.request_limit')} value={v.frequency} onValue={set('frequency')} />
        <NumberField name="cycle" label={t('prot.period_s')} value={v.cycle} onValue={set('cycle')} />
      </SettingForm>
    </div>
  );
}

// Copies a global section into chosen sites (or the CC and attack-count sections into all);
// the server's per-site summary is shown as it words it.
function CopyToSites() {
  const [type, setType] = useState('cc');
  const [ids, setIds] = useState<string[]>([]);
  const [summary, setSummary] = useState('');
  return (
    <div>
      <Form
        testid="copy-form"
        submit={t('prot.apply_to_the_chosen_sites')}
        done=""
        onSubmit={async () => {
          setSummary('');
          setSummary(await api<string>('/api/wafrules/apply_global_rules_to_site', { type, site_id_list: ids }));
        }}
        extra={
          <>
            <ActionButton done="" confirm={t('prot.replace_every_sites_cc_settings')} onClick={async () => setSummary(await api<string>('/api/wafrules/apply_all', { type: 'cc' }))}>
              {t('prot.cc_to_every_site')}
            </ActionButton>
            <ActionButton done="" confirm={t('prot.replace_every_sites_attack_count')} onClick={async () => setSummary(await api<string>('/api/wafrules/apply_all', { type: 'number_attacks' }))}>
              {t('prot.attack_counts_to_every_site')}
            </ActionButton>
          </>
        }
      >
        <Field label={t('prot.global_section')}>
          <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
            {kCopyable.map((k) => (
              <option value={k}>{moduleName(k)}</option>
            ))}
          </select>
        </Field>
        <SitePicker value={ids} onChange={setIds} />
      </Form>
      {summary && (
        <div class="muted" data-testid="copy-summary">
          {summary.split('<br/>').map((line) => (
            <div>{line}</div>
          ))}
        </div>
      )}
    </div>
  );
}

// The engine's crawler pools by their number (1 ...).
const kSpiders: TextKey[] = ['spider.baidu', 'spider.google', 'spider.360', 'spider.sogou', 'spider.yahoo', 'spider.bing', 'spider.bytedance'];

// The engine's pools of genuine search-engine crawler addresses; a refresh merges the vendor's
// lists in (seven downloads, so it can take a while).
function SpiderPools() {
  const [pool, setPool] = useState('');
  const list = useLoad(() => (pool ? api<string[] | null>('/api/wafrules/get_spider_rules', { spider_type: pool }) : Promise.resolve(null)), [pool]);
  const ips = list.data ?? [];
  return (
    <div>
      <div class="inline-form">
        <select value={pool} onChange={(e) => setPool((e.target as HTMLSelectElement).value)} data-testid="spider-pool">
          <option value="">{t('prot.choose_a_pool')}</option>
          {kSpiders.map((name, i) => (
            <option value={String(i + 1)}>{t(name)}</option>
          ))}
        </select>
        <ActionButton onClick={async () => (await api('/api/wafrules/update_spider_rules', {}), list.reload())}>{t('prot.refresh_from_the_cloud')}</ActionButton>
      </div>
      {pool && <Loading state={list} />}
      {pool && list.data !== undefined && (
        <div class="muted">
          {t('common.total', { n: ips.length })}
          {ips.length > 0 && <pre class="code">{ips.join('\n')}</pre>}
        </div>
      )}
    </div>
  );
}

interface Target {
  site_id: string;
  url: string;
  mode: number;
}

// Harmless attack-like addresses of every site, to open and see the engine answer.
function Simulation() {
  const [asked, setAsked] = useState(false);
  const list = useLoad(() => (asked ? api<Target[]>('/api/wafrules/simulate_attack', {}) : Promise.resolve([] as Target[])), [asked]);
  return (
    <div>
      <ActionButton onClick={async () => (asked ? list.reload() : setAsked(true))}>{t('prot.make_test_addresses')}</ActionButton>
      {asked && <Loading state={list} />}
      {asked && list.data && list.data.length === 0 && <div class="muted">{t('common.empty')}</div>}
      {(list.data ?? []).length > 0 && (
        <table class="table compact" data-testid="simulation">
          <tbody>
            {(list.data ?? []).map((x) => (
              <tr key={x.url}>
                <td class="wrap">
                  <a href={x.url} target="_blank" rel="noreferrer noopener">
                    {x.url}
                  </a>
                </td>
                <td>{runModeName(x.mode)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function runModeName(m: number): string {
  const found = kRunModes.find(([n]) => n === m);
  return found ? t(found[1]) : String(m);
}

function ModeRow({ name, s, scope, reload }: { name: string; s: Section; scope: Scope; reload: () => void }) {
  return (
    <tr>
      <td>{moduleName(name)}</td>
      <td data-module={name}>
        <SavingSelect
          value={String(s.mode)}
          options={kModes}
          run={(mode) => api('/api/wafrules/set_mode_rules', { site_id: scope.site_id, type: isGlobal(scope) ? 'global' : 'site', modename: name, mode })}
          reload={reload}
        />
      </td>
    </tr>
  );
}

function Switches({ g, scope, reload }: { g: Settings; scope: Scope; reload: () => void }) {
  const type = scopeType(scope);
  return (
    <div class="inline-form">
      <Toggle source={g} label={t('prot.block_data_centres')} on={Number(g.idc?.mode ?? 0) !== 0} run={(on) => api('/api/wafrules/set_idc_deny', { site_id: scope.site_id, open: on ? 1 : 0, type })} reload={reload} />
      {isGlobal(scope) && (
        <Toggle source={g} label={t('prot.cloud_malicious_ips')} on={Number(g.malicious_ip?.mode ?? 0) !== 0} run={(on) => api('/api/wafrules/set_malicious_ip', { site_id: '', open: on ? 1 : 0, type: 'global' })} reload={reload} />
      )}
      <Toggle
        source={g}
        label={t('prot.read_only_drills')}
        on={!!g.readonly?.open}
        confirmOn={t('prot.read_only_confirm')}
        run={(open) => api('/api/wafrules/set_hvv', { site_id: scope.site_id, open, type })}
        reload={reload}
      />
    </div>
  );
}

function Group({ title, children, testid }: { title: string; children: ComponentChildren; testid?: string }) {
  return (
    <Card title={title}>
      <div data-testid={testid}>{children}</div>
    </Card>
  );
}

function SettingsView({ scope }: { scope: Scope }) {
  const cfg = useLoad(() => (isGlobal(scope) ? api<Settings>('/api/wafrules/get_global_rules', {}) : api<Settings>('/api/wafrules/get_rules', { site_id: scope.site_id })), [scope.site_id]);
  const g = cfg.data;
  const reload = cfg.reload;
  const site = !isGlobal(scope);
  const siteName = useSiteName();
  return (
    <div>
      <Loading state={cfg} />
      {g && site && Object.keys(g).length === 0 && <div class="muted">{t('prot.this_site_has_no_protection')}</div>}
      {g && site && (
        <Card title={t('prot.run_mode')}>
          <SavingSelect
            value={String(g.mode ?? 2)}
            options={kRunModes}
            confirm={(mode) => (mode === 0 ? t('prot.run_mode_off_confirm', { site: siteName(scope.site_id) }) : mode === 3 ? t('prot.run_mode_maintenance_confirm', { site: siteName(scope.site_id) }) : undefined)}
            run={(mode) => api('/api/wafrules/set_site_run_mode', { site_id: scope.site_id, mode })}
            reload={reload}
            testid="run-mode"
          />
        </Card>
      )}
      {g && (
        <>
          {g.cc && (
            <Card title={moduleName('cc')}>
              <CcForm cc={g.cc} scope={scope} reload={reload} />
            </Card>
          )}
          {site && (
            <Group title={t('prot.smart_cc_2')}>
              <SmartCc s={g.smart_cc} scope={scope} reload={reload} />
            </Group>
          )}
          {g.number_attacks && (
            <Card title={moduleName('number_attacks')}>
              <RetryForm s={g.number_attacks} scope={scope} reload={reload} />
            </Card>
          )}
          {g.file_upload && (
            <Card title={moduleName('file_upload')}>
              <UploadForm s={g.file_upload} scope={scope} reload={reload} />
            </Card>
          )}
          {!site && g.file_scan && (
            <Card title={moduleName('file_scan')}>
              <ScanForm s={g.file_scan} reload={reload} />
            </Card>
          )}
          <Group title={t('prot.switches')}>
            <Switches g={g} scope={scope} reload={reload} />
          </Group>
          {site && (
            <Group title="CDN">
              <Cdn g={g} scope={scope} reload={reload} />
            </Group>
          )}
          <Card title={t('prot.protection_modules')}>
            <table class="table compact" data-testid="modes">
              <tbody>
                {kModeModules
                  .filter((m) => g[m])
                  .map((m) => (
                    <ModeRow key={m} name={m} s={g[m]} scope={scope} reload={reload} />
                  ))}
              </tbody>
            </table>
          </Card>
          {site && (
            <Group title={t('prot.url_rewrites_five_at_most')}>
              <Rewrites g={g} scope={scope} reload={reload} />
            </Group>
          )}
          {!site && g.method_type && (
            <Group title={t('prot.allowed_http_methods')}>
              <Methods methods={g.method_type} reload={reload} />
            </Group>
          )}
          {!site && g.header_len && (
            <Group title={t('prot.header_length_limits')}>
              <HeaderLengths lengths={g.header_len} reload={reload} />
            </Group>
          )}
          {!site && (
            <Group title={t('prot.single_uri_cc')}>
              <SingleUri entries={g.cc_uri_frequency ?? {}} reload={reload} />
            </Group>
          )}
          {!site && (
            <Group title={t('prot.copy_the_global_settings_to')}>
              <CopyToSites />
            </Group>
          )}
          {!site && (
            <Group title={t('prot.search_engine_crawler_pools')}>
              <SpiderPools />
            </Group>
          )}
          {!site && (
            <Group title={t('prot.attack_simulation')}>
              <Simulation />
            </Group>
          )}
          {site && (
            <Card>
              <ActionButton
                kind="danger"
                testid="recover-defaults"
                confirm={t('prot.put_this_sites_protection_settings')}
                onClick={async () => (await api('/api/wafrules/recover_default_config', { site_id: scope.site_id, type: 'site' }), reload())}
              >
                {t('prot.recover_the_defaults')}
              </ActionButton>
            </Card>
          )}
        </>
      )}
    </div>
  );
}

// The global settings, or one site's when a site is chosen.
export function ProtectionSettings() {
  const sites = useSites();
  const [site, setSite] = useState('');
  return (
    <div>
      <div class="toolbar">
        <select value={site} onChange={(e) => setSite((e.target as HTMLSelectElement).value)} data-testid="settings-scope">
          <option value="">{t('prot.global_settings')}</option>
          {(sites.data ?? []).map((s) => (
            <option value={s.site_id}>{s.site_name}</option>
          ))}
        </select>
      </div>
      <ErrorText text={sites.error} />
      <SettingsView key={site} scope={{ site_id: site }} />
    </div>
  );
}
