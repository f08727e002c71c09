// Verification rules: requests that match a rule's conditions get a verification page first.
// The editor sends the conditions as items; the server checks them all and words every problem.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, type TextKey } from '../i18n';
import { ActionButton, DeleteButton, Dialog, Field, Form, Input, Loading, Pager, SearchBox, TableHead, formatNumber, formatTime, useLoad, useSites, EmptyRow } from '../ui';
import { kVerifyKinds, verifyKindName } from './protection_exclusive';
import { regionName } from '../regions';

interface Item {
  t: 'ip' | 'ipv6' | 'url' | 'city';
  match: string;
  value: string;
  sub_v: string;
}

interface ManRule {
  key: string;
  open: number;
  auth_type: string;
  rules: Record<string, any>[] | null;
  ps: string;
  count: number;
  rule_log: string;
  timestamp: number;
}

const kMatches: Record<Item['t'], [string, TextKey][]> = {
  ip: [
    ['ip', 'vmatch.ip'],
    ['ip_r', 'vmatch.ip_r'],
    ['ip_section', 'vmatch.ip_section'],
    ['ip_section_r', 'vmatch.ip_section_r'],
    ['ip_group', 'vmatch.ip_group'],
    ['ip_group_r', 'vmatch.ip_group_r'],
  ],
  ipv6: [['', 'vmatch.ipv6']],
  url: [
    ['=', 'vmatch.url_eq'],
    ['keyword', 'vmatch.keyword'],
    ['prefix', 'vmatch.prefix'],
    ['suffix', 'vmatch.suffix'],
    ['match', 'vmatch.match'],
    ['param', 'vmatch.param'],
  ],
  city: [['', 'vmatch.city']],
};
const kRegions = ['中国', '海外', '香港', '台湾', '澳门'];
const kKinds: [Item['t'], TextKey][] = [
  ['ip', 'vkind.ip'],
  ['ipv6', 'vkind.ipv6'],
  ['url', 'vkind.url'],
  ['city', 'vkind.city'],
];

const blank = (k: Item['t']): Item => ({ t: k, match: kMatches[k][0][0], value: k === 'city' ? kRegions[0] : '', sub_v: '' });

// The stored rule's conditions (as the listing shows them) back into editable items.
function itemsOf(rule: ManRule): { items: Item[]; site: string } {
  const items: Item[] = [];
  let site = '';
  for (const e of rule.rules ?? []) {
    if (e.sites && typeof e.sites === 'object') {
      if (!('allsite' in e.sites)) site = Object.keys(e.sites).find((k) => k !== 'server_name') ?? '';
    } else if (e.city && typeof e.city === 'object') {
      for (const c of Object.keys(e.city)) items.push({ t: 'city', match: '', value: c, sub_v: '' });
    } else if (e.ip && typeof e.ip === 'object') {
      const type = String(e.ip.type ?? 'ip_section');
      if (type === 'ip_group' || type === 'ip_group_r') items.push({ t: 'ip', match: type, value: String(e.ip.ip_group ?? ''), sub_v: '' });
      else items.push({ t: 'ip', match: type, value: String(e.ip.start ?? ''), sub_v: String(e.ip.end ?? '') });
    } else if (e.ipv6 && typeof e.ipv6 === 'object') {
      items.push({ t: 'ipv6', match: '', value: String(e.ipv6.data ?? ''), sub_v: '' });
    } else if (typeof e.url === 'string') {
      items.push({ t: 'url', match: String(e.type ?? '='), value: e.url, sub_v: String(e.param ?? '') });
    }
  }
  return { items, site };
}

// What the server expects of an item: a single address is a range of one.
function wire(i: Item): Record<string, string> {
  if (i.t === 'ip' && (i.match === 'ip' || i.match === 'ip_r')) return { ...i, sub_v: i.value };
  return { ...i };
}

function ItemRow({ item, onChange, onRemove }: { item: Item; onChange: (i: Item) => void; onRemove: () => void }) {
  const range = item.t === 'ip' && item.match.startsWith('ip_section');
  const param = item.t === 'url' && item.match === 'param';
  return (
    <div class="inline-form" data-testid="condition">
      <select name="t" value={item.t} onChange={(e) => onChange(blank((e.target as HTMLSelectElement).value as Item['t']))}>
        {kKinds.map(([k, label]) => (
          <option value={k}>{t(label)}</option>
        ))}
      </select>
      {kMatches[item.t].length > 1 && (
        <select name="match" value={item.match} onChange={(e) => onChange({ ...item, match: (e.target as HTMLSelectElement).value })}>
          {kMatches[item.t].map(([m, label]) => (
            <option value={m}>{t(label)}</option>
          ))}
        </select>
      )}
      {item.t === 'city' ? (
        <select name="value" value={item.value} onChange={(e) => onChange({ ...item, value: (e.target as HTMLSelectElement).value })}>
          {kRegions.map((r) => (
            <option value={r}>{regionName(r)}</option>
          ))}
        </select>
      ) : (
        <Input name="value" value={item.value} onValue={(v) => onChange({ ...item, value: v })} placeholder={range ? t('lists.start') : param ? 'URL' : ''} required />
      )}
      {(range || param) && <Input name="sub_v" value={item.sub_v} onValue={(v) => onChange({ ...item, sub_v: v })} placeholder={range ? t('prot.last_address') : t('lists.param')} required />}
      <button type="button" class="btn plain" onClick={onRemove} aria-label={t('common.delete')}>
        ×
      </button>
    </div>
  );
}

function RuleEditor({ rule, onClose }: { rule?: ManRule; onClose: () => void }) {
  const sites = useSites();
  const start = rule ? itemsOf(rule) : { items: [blank('url')], site: '' };
  const [items, setItems] = useState<Item[]>(start.items);
  const [site, setSite] = useState(start.site);
  const [kind, setKind] = useState(rule?.auth_type ?? 'js');
  const [open, setOpen] = useState(rule ? !!rule.open : true);
  const [ps, setPs] = useState(rule?.ps ?? '');
  return (
    <Dialog title={rule ? t('common.edit') : t('common.add')} onClose={onClose}>
      <Form
        testid="verify-form"
        submit={t('common.save')}
        onSubmit={async () => {
          const rules = items.map(wire);
          if (site) rules.push({ t: 'sites', value: site });
          const body = { open: open ? 1 : 0, auth_type: kind, ps, allsites: site ? 0 : 1, rules };
          if (rule) await api('/api/manm/update_rules', { ...body, key: rule.key });
          else await api('/api/manm/add_rules', body);
          onClose();
        }}
      >
        <div class="inline-form">
          <Field label={t('common.site')}>
            <select name="site" value={site} onChange={(e) => setSite((e.target as HTMLSelectElement).value)}>
              <option value="">{t('prot.every_site')}</option>
              {(sites.data ?? []).map((s) => (
                <option value={s.site_id}>{s.site_name}</option>
              ))}
            </select>
          </Field>
          <Field label={t('prot.verification_2')}>
            <select name="auth_type" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
              {kVerifyKinds.map(([k, label]) => (
                <option value={k}>{t(label)}</option>
              ))}
            </select>
          </Field>
          <label class="check">
            <input type="checkbox" checked={open} onChange={(e) => setOpen((e.target as HTMLInputElement).checked)} /> {t('common.enabled')}
          </label>
        </div>
        <Field label={t('prot.conditions_all_must_hold')}>
          <div>
            {items.map((it, i) => (
              <ItemRow item={it} onChange={(n) => setItems(items.map((x, j) => (j === i ? n : x)))} onRemove={() => setItems(items.filter((_, j) => j !== i))} />
            ))}
            <button type="button" class="btn plain" onClick={() => setItems([...items, blank('url')])} data-testid="add-condition">
              + {t('prot.condition_2')}
            </button>
          </div>
        </Field>
        <Field label={t('common.notes')}>
          <Input name="ps" value={ps} onValue={setPs} />
        </Field>
      </Form>
    </Dialog>
  );
}

export function Verification() {
  const [page, setPage] = useState(1);
  const [keyword, setKeyword] = useState('');
  const [editing, setEditing] = useState<ManRule | null | undefined>(undefined);
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: ManRule[] | null }>('/api/manm/get_list', { keyword, p: page, p_size: size }), [page, keyword]);
  return (
    <div>
      <div class="toolbar">
        <button type="button" class="btn primary" onClick={() => setEditing(null)} data-testid="new-verify">
          {t('common.add')}
        </button>
        <SearchBox
          class=""
          onSearch={(k) => {
            setKeyword(k);
            setPage(1);
          }}
        />
      </div>
      <Loading state={list} />
      <table class="table" data-testid="verification">
        <TableHead cols={[t('prot.conditions'), t('prot.verification_2'), t('common.notes'), [t('common.hits'), 'num'], t('common.time'), t('common.status'), t('common.actions')]} />
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr key={r.key}>
              <td class="wrap">{r.rule_log}</td>
              <td>{verifyKindName(r.auth_type)}</td>
              <td class="wrap">{r.ps}</td>
              <td class="num">{formatNumber(r.count ?? 0)}</td>
              <td>{formatTime(r.timestamp)}</td>
              <td>
                <ActionButton onClick={async () => (await api('/api/manm/off_authtype', { key: r.key, open: r.open ? 0 : 1, auth_type: r.auth_type }), list.reload())}>
                  {r.open ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
              </td>
              <td>
                <button type="button" class="btn plain" onClick={() => setEditing(r)}>
                  {t('common.edit')}
                </button>
                <ActionButton onClick={async () => (await api('/api/manm/clear_count', { key: r.key }), list.reload())}>{t('prot.clear_hits')}</ActionButton>
                <DeleteButton what={t('del.verify_rule', { name: r.ps || r.rule_log })} run={() => api('/api/manm/del_rules', { key: [r.key] })} done={list.reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={7} show={list.data !== undefined && !list.data?.list?.length} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
      {editing !== undefined && <RuleEditor rule={editing ?? undefined} onClose={() => (setEditing(undefined), list.reload())} />}
    </div>
  );
}
