// The protection settings, global or of one site: run mode, CC and smart CC, attack counts,
// uploads, CDN headers, switches (IDC, cloud malicious IPs, read-only), module modes, URL
// rewrites and the defaults; globally also directory scans, HTTP methods, header lengths,
// single-URI CC, copying the global settings to sites and the attack simulation.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, message } from '../api';
import { t, tr } from '../i18n';
import { ActionButton, Card, DeleteButton, ErrorText, Field, Form, Input, Loading, SitePicker, TableHead, useLoad, useSites } from '../ui';

type Section = Record<string, any>;
type Settings = Record<string, any>;

const kModeModules = ['sql', 'xss', 'ssrf', 'cookie', 'from_data', 'download', 'file_import', 'php_eval', 'scan', 'user_agent', 'rce'];
const kModes: [number, string, string][] = [
  [0, '关闭', 'Off'],
  [1, '观察', 'Observe'],
  [2, '标准', 'Standard'],
  [3, '严格', 'Strict'],
];
const kRunModes: [number, string, string][] = [
  [0, '关闭防护', 'Protection off'],
  [1, '只记录', 'Record only'],
  [2, '拦截', 'Block'],
  [3, '维护页', 'Maintenance page'],
];
// The sections the global settings can be copied from into sites.
const kCopyable: [string, string][] = [
  ['cc', '基础CC防护'],
  ['number_attacks', '攻击次数拦截'],
  ['file_upload', '拦截恶意文件上传'],
  ['sql', 'SQL注入拦截'],
  ['xss', 'XSS注入拦截'],
  ['ssrf', 'ssrf代码执行检测'],
  ['cookie', 'cookie头攻击防御'],
  ['download', '恶意下载防御'],
  ['scan', '扫描器防御'],
  ['file_import', '文件包含防御'],
  ['from_data', '畸形文件上传协议检测'],
  ['user_agent', '恶意爬虫防御'],
  ['php_eval', 'PHP代码执行检测'],
  ['idc', '禁用IDC'],
  ['rce', '命令执行拦截'],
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
      {kModes.map(([m, cn, en]) => (
        <option value={String(m)}>{tr(cn, en)}</option>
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
  // A fresh read of the settings (a new object) shows what is stored.
  useEffect(() => setWant(null), [on, source]);
  return (
    <label class="field">
      <span class="label">{label}</span>
      <span>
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
            try {
              await run(v);
            } catch (x) {
              setError(message(x));
              setWant(null);
            }
            setBusy(false);
            reload();
          }}
        />
        {error && (
          <span class="error inline" role="alert">
            {error}
          </span>
        )}
      </span>
    </label>
  );
}

// A select that saves at once, with the server's refusal beside it.
function SavingSelect({ value, options, run, reload, testid }: { value: string; options: [number, string, string][]; run: (v: number) => Promise<unknown>; reload: () => void; testid?: string }) {
  const [error, setError] = useState('');
  return (
    <span>
      <select
        value={value}
        data-testid={testid}
        onChange={async (e) => {
          setError('');
          try {
            await run(Number((e.target as HTMLSelectElement).value));
          } catch (x) {
            setError(message(x));
          }
          reload();
        }}
      >
        {options.map(([m, cn, en]) => (
          <option value={String(m)}>{tr(cn, en)}</option>
        ))}
      </select>
      {error && (
        <span class="error inline" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}

// A form of one setting: saves, then shows the settings as stored; a refusal stays beside it
// with what was typed.
function SettingForm(props: { run: () => Promise<unknown>; reload: () => void; add?: boolean; testid?: string; children: ComponentChildren }) {
  return (
    <Form class="inline-form" testid={props.testid} submit={props.add ? t('common.add') : t('common.save')} onSubmit={async () => (await props.run(), props.reload())}>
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
      <label class="field">
        <span class="label">CC</span>
        <input type="checkbox" checked={v.open} onChange={(e) => setV({ ...v, open: (e.target as HTMLInputElement).checked })} />
      </label>
      <NumberField name="cycle" label={tr('周期（秒）', 'Period (s)')} value={v.cycle} onValue={set('cycle')} />
      <NumberField name="limit" label={tr('请求上限', 'Request limit')} value={v.limit} onValue={set('limit')} />
      <NumberField name="endtime" label={tr('封锁时间（秒）', 'Block time (s)')} value={v.endtime} onValue={set('endtime')} />
      <NumberField name="status" label={tr('响应状态码', 'Reply status')} value={v.status} onValue={set('status')} />
      <NumberField name="cc_type_status" label="cc_type_status" value={v.cc_type_status} onValue={set('cc_type_status')} />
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
      <NumberField name="retry_cycle" label={tr('周期（秒）', 'Period (s)')} value={v.retry_cycle} onValue={set('retry_cycle')} />
      <NumberField name="retry" label={tr('攻击次数', 'Attacks')} value={v.retry} onValue={set('retry')} />
      <NumberField name="retry_time" label={tr('封锁时间（秒）', 'Block time (s)')} value={v.retry_time} onValue={set('retry_time')} />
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
      <Field label={tr('模式', 'Mode')}>
        <ModeSelect name="mode" value={mode} onValue={setMode} />
      </Field>
      <NumberField name="status" label={tr('响应状态码', 'Reply status')} value={status} onValue={setStatus} />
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
      <Field label={tr('模式', 'Mode')}>
        <ModeSelect value={v.mode} onValue={set('mode')} />
      </Field>
      <NumberField name="cycle" label={tr('周期（秒）', 'Period (s)')} value={v.cycle} onValue={set('cycle')} />
      <NumberField name="limit" label={tr('404 次数上限', '404 limit')} value={v.limit} onValue={set('limit')} />
    </SettingForm>
  );
}

function SmartCc({ s, scope, reload }: { s: Section | undefined; scope: Scope; reload: () => void }) {
  return (
    <div>
      <Toggle
        source={s}
        label={tr('智能 CC 防御', 'Smart CC')}
        on={!!s?.open}
        testid="smart-cc"
        run={(open) => api('/api/wafrules/set_smart_cc_rules', { site_id: scope.site_id, open })}
        reload={reload}
      />
      {s && (
        <div class="muted">
          QPS ≤ {s.max_qps} · {tr('平均回源耗时', 'origin time')} ≤ {s.max_avg_proxy_time} ms · {tr('错误次数', 'errors')} ≤ {s.max_err_count} · {tr('封锁', 'block')} {s.ip_drop_time} s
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
        <Toggle source={g} label={tr('网站在 CDN 之后', 'Behind a CDN')} on={!!g.cdn} run={(on) => setCdn(on, !!g.cdn_baidu)} reload={reload} testid="cdn" />
        <Toggle source={g} label={tr('兼容百度 CDN', 'Baidu CDN')} on={!!g.cdn_baidu} run={(on) => setCdn(!!g.cdn, on)} reload={reload} />
      </div>
      {Array.isArray(g.cdn_header) && (
        <>
          <div class="inline-form" data-testid="cdn-headers">
            {headers.map((h) => (
              <span class="action">
                <code>{h}</code>
                <DeleteButton run={() => api('/api/wafrules/set_cdn_headers', { site_id: scope.site_id, cdn_header: h, type: 'del' })} done={reload} />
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
            <Input name="cdn_header" placeholder={tr('请求头名称', 'Header name')} value={header} onValue={setHeader} required />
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
        <TableHead cols={[tr('原 URL', 'URL'), tr('重写为', 'Rewritten to'), t('common.actions')]} />
        <tbody>
          {Object.entries(map).map(([rewrite, old]) => (
            <tr>
              <td>{String(old)}</td>
              <td>{rewrite}</td>
              <td>
                <DeleteButton run={() => api('/api/wafrules/del_rewrite_url', { site_id: scope.site_id, old_url: String(old), rewrite_url: rewrite })} done={reload} />
              </td>
            </tr>
          ))}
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
        <Input name="old_url" placeholder={tr('原 URL', 'URL')} value={oldUrl} onValue={setOldUrl} required />
        <Input name="rewrite_url" placeholder={tr('重写为', 'Rewritten to')} value={newUrl} onValue={setNewUrl} required />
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
          <Toggle source={methods} label={m} on={!!on} run={(v) => set(m, v)} reload={reload} />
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
        <Input placeholder={tr('请求方法', 'Method')} value={name} onValue={setName} required />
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
        <DeleteButton run={() => api('/api/wafrules/del_http_header_len_rules', { type: name })} done={reload} />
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
        <TableHead cols={[tr('请求头', 'Header'), tr('最大长度', 'Longest'), t('common.actions')]} />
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
        <Input name="type" placeholder={tr('请求头', 'Header')} value={name} onValue={setName} required />
        <Input name="length" type="number" placeholder={tr('最大长度', 'Longest')} value={length} onValue={setLength} required />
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
        <TableHead cols={['URI', tr('请求上限', 'Request limit'), tr('周期（秒）', 'Period (s)'), t('common.actions')]} />
        <tbody>
          {Object.entries(entries).map(([uri, e]) => (
            <tr>
              <td class="wrap">{uri}</td>
              <td class="num">{e.frequency}</td>
              <td class="num">{e.cycle}</td>
              <td>
                <DeleteButton run={() => api('/api/wafrules/set_single_uri', { uri, frequency: e.frequency, cycle: e.cycle, type: 'del' })} done={reload} />
              </td>
            </tr>
          ))}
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
        <NumberField name="frequency" label={tr('请求上限', 'Request limit')} value={v.frequency} onValue={set('frequency')} />
        <NumberField name="cycle" label={tr('周期（秒）', 'Period (s)')} value={v.cycle} onValue={set('cycle')} />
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
        submit={tr('应用到所选网站', 'Apply to the chosen sites')}
        onSubmit={async () => {
          setSummary('');
          setSummary(await api<string>('/api/wafrules/apply_global_rules_to_site', { type, site_id_list: ids }));
        }}
        extra={
          <>
            <ActionButton confirm={tr('覆盖所有网站的 CC 设置？', "Replace every site's CC settings?")} onClick={async () => setSummary(await api<string>('/api/wafrules/apply_all', { type: 'cc' }))}>
              {tr('CC 设置应用到所有网站', 'CC to every site')}
            </ActionButton>
            <ActionButton confirm={tr('覆盖所有网站的攻击次数设置？', "Replace every site's attack-count settings?")} onClick={async () => setSummary(await api<string>('/api/wafrules/apply_all', { type: 'number_attacks' }))}>
              {tr('攻击次数设置应用到所有网站', 'Attack counts to every site')}
            </ActionButton>
          </>
        }
      >
        <Field label={tr('全局设置', 'Global section')}>
          <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
            {kCopyable.map(([k, cn]) => (
              <option value={k}>{tr(cn, k)}</option>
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

const kSpiders = ['百度', 'Google', '360', '搜狗', '雅虎', '必应', '字节跳动'];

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
          <option value="">{tr('选择蜘蛛池', 'Choose a pool')}</option>
          {kSpiders.map((name, i) => (
            <option value={String(i + 1)}>{name}</option>
          ))}
        </select>
        <ActionButton onClick={async () => (await api('/api/wafrules/update_spider_rules', {}), list.reload())}>{tr('从云端更新', 'Refresh from the cloud')}</ActionButton>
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
      <ActionButton onClick={async () => (asked ? list.reload() : setAsked(true))}>{tr('生成测试地址', 'Make test addresses')}</ActionButton>
      {asked && <Loading state={list} />}
      {asked && list.data && list.data.length === 0 && <div class="muted">{t('common.empty')}</div>}
      {(list.data ?? []).length > 0 && (
        <table class="table compact" data-testid="simulation">
          <tbody>
            {(list.data ?? []).map((x) => (
              <tr>
                <td class="wrap">
                  <a href={x.url} target="_blank" rel="noreferrer noopener">
                    {x.url}
                  </a>
                </td>
                <td>{tr(...runModeName(x.mode))}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function runModeName(m: number): [string, string] {
  const found = kRunModes.find(([n]) => n === m);
  return found ? [found[1], found[2]] : [String(m), String(m)];
}

function ModeRow({ name, s, scope, reload }: { name: string; s: Section; scope: Scope; reload: () => void }) {
  return (
    <tr>
      <td>{s.ps || name}</td>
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
      <Toggle source={g} label={tr('禁止 IDC 访问', 'Block data centres')} on={Number(g.idc?.mode ?? 0) !== 0} run={(on) => api('/api/wafrules/set_idc_deny', { site_id: scope.site_id, open: on ? 1 : 0, type })} reload={reload} />
      {isGlobal(scope) && (
        <Toggle source={g} label={tr('云端恶意 IP 库', 'Cloud malicious IPs')} on={Number(g.malicious_ip?.mode ?? 0) !== 0} run={(on) => api('/api/wafrules/set_malicious_ip', { site_id: '', open: on ? 1 : 0, type: 'global' })} reload={reload} />
      )}
      <Toggle
        source={g}
        label={tr('只读模式（攻防演练）', 'Read-only (drills)')}
        on={!!g.readonly?.open}
        confirmOn={g.readonly?.ps || tr('开启只读模式？', 'Switch read-only on?')}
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
  return (
    <div>
      <Loading state={cfg} />
      {g && site && Object.keys(g).length === 0 && <div class="muted">{tr('该网站还没有防护设置', 'This site has no protection settings yet')}</div>}
      {g && site && (
        <Card title={tr('运行模式', 'Run mode')}>
          <SavingSelect value={String(g.mode ?? 2)} options={kRunModes} run={(mode) => api('/api/wafrules/set_site_run_mode', { site_id: scope.site_id, mode })} reload={reload} testid="run-mode" />
        </Card>
      )}
      {g && (
        <>
          {g.cc && (
            <Card title={g.cc.ps || 'CC'}>
              <CcForm cc={g.cc} scope={scope} reload={reload} />
            </Card>
          )}
          {site && (
            <Group title={tr('智能 CC', 'Smart CC')}>
              <SmartCc s={g.smart_cc} scope={scope} reload={reload} />
            </Group>
          )}
          {g.number_attacks && (
            <Card title={g.number_attacks.ps || tr('攻击次数拦截', 'Attack counts')}>
              <RetryForm s={g.number_attacks} scope={scope} reload={reload} />
            </Card>
          )}
          {g.file_upload && (
            <Card title={g.file_upload.ps || tr('文件上传', 'Uploads')}>
              <UploadForm s={g.file_upload} scope={scope} reload={reload} />
            </Card>
          )}
          {!site && g.file_scan && (
            <Card title={g.file_scan.ps || tr('目录扫描防御', 'Directory scans')}>
              <ScanForm s={g.file_scan} reload={reload} />
            </Card>
          )}
          <Group title={tr('开关', 'Switches')}>
            <Switches g={g} scope={scope} reload={reload} />
          </Group>
          {site && (
            <Group title="CDN">
              <Cdn g={g} scope={scope} reload={reload} />
            </Group>
          )}
          <Card title={tr('防护模块', 'Protection modules')}>
            <table class="table compact" data-testid="modes">
              <tbody>
                {kModeModules
                  .filter((m) => g[m])
                  .map((m) => (
                    <ModeRow name={m} s={g[m]} scope={scope} reload={reload} />
                  ))}
              </tbody>
            </table>
          </Card>
          {site && (
            <Group title={tr('URL 重写（最多 5 条）', 'URL rewrites (five at most)')}>
              <Rewrites g={g} scope={scope} reload={reload} />
            </Group>
          )}
          {!site && g.method_type && (
            <Group title={tr('允许的请求方法', 'Allowed HTTP methods')}>
              <Methods methods={g.method_type} reload={reload} />
            </Group>
          )}
          {!site && g.header_len && (
            <Group title={tr('请求头长度限制', 'Header length limits')}>
              <HeaderLengths lengths={g.header_len} reload={reload} />
            </Group>
          )}
          {!site && (
            <Group title={tr('单 URL CC 防御', 'Single-URI CC')}>
              <SingleUri entries={g.cc_uri_frequency ?? {}} reload={reload} />
            </Group>
          )}
          {!site && (
            <Group title={tr('全局设置应用到网站', 'Copy the global settings to sites')}>
              <CopyToSites />
            </Group>
          )}
          {!site && (
            <Group title={tr('蜘蛛池', 'Search-engine crawler pools')}>
              <SpiderPools />
            </Group>
          )}
          {!site && (
            <Group title={tr('攻击模拟', 'Attack simulation')}>
              <Simulation />
            </Group>
          )}
          {site && (
            <Card>
              <ActionButton
                kind="danger"
                testid="recover-defaults"
                confirm={tr('恢复该网站的默认防护设置？URL 重写等将被清除。', "Put this site's protection settings back to the defaults? URL rewrites and the like are dropped.")}
                onClick={async () => (await api('/api/wafrules/recover_default_config', { site_id: scope.site_id, type: 'site' }), reload())}
              >
                {tr('恢复默认设置', 'Recover the defaults')}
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
          <option value="">{tr('全局设置', 'Global settings')}</option>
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
