// Exclusion rules: one verification mode for a site. The server addresses a rule by its place in
// the stored list, so the whole list is loaded and searched and paged here, keeping each rule's
// place.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, type TextKey } from '../i18n';
import { ActionButton, DeleteButton, Dialog, Field, Form, Input, Loading, Pager, SearchBox, TableHead, formatNumber, formatTime, useLoad, useSites, EmptyRow } from '../ui';

interface Rule {
  site_name: string;
  rule_name: string;
  count: number;
  timestamp: number;
  status: number;
  ps: string;
}

export const kVerifyKinds: [string, TextKey][] = [
  ['js', 'verify.js'],
  ['huadong', 'verify.huadong'],
  ['renji', 'verify.renji'],
];
export function verifyKindName(k: string): string {
  const found = kVerifyKinds.find(([n]) => n === k);
  return found ? t(found[1]) : k;
}

function RuleForm({ rule, index, onDone, testid }: { rule?: Rule; index?: number; onDone: () => void; testid: string }) {
  const sites = useSites();
  const [site, setSite] = useState(rule?.site_name ?? '');
  const [kind, setKind] = useState(rule?.rule_name ?? 'js');
  const [ps, setPs] = useState(rule?.ps ?? '');
  const names = (sites.data ?? []).map((s) => s.site_name);
  if (site && !names.includes(site)) names.unshift(site);
  return (
    <Form
      class="inline-form"
      testid={testid}
      submit={rule ? t('common.save') : t('common.add')}
      done={rule ? t('common.saved') : t('common.added_done')}
      onSubmit={async () => {
        if (rule) await api('/api/exclusive/update_rules', { index, site_name: site, rule_name: kind, ps });
        else await api('/api/exclusive/add_rules', { site_name: site, rule_name: kind, ps });
        if (!rule) setPs('');
        onDone();
      }}
    >
      <Field label={t('common.site')}>
        <select name="site_name" value={site} required onChange={(e) => setSite((e.target as HTMLSelectElement).value)}>
          <option value="">{t('prot.choose_a_site')}</option>
          {names.map((n) => (
            <option value={n}>{n}</option>
          ))}
        </select>
      </Field>
      <Field label={t('prot.verification_2')}>
        <select name="rule_name" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
          {kVerifyKinds.map(([k, label]) => (
            <option value={k}>{t(label)}</option>
          ))}
        </select>
      </Field>
      <Field label={t('common.notes')}>
        <Input name="ps" value={ps} onValue={setPs} />
      </Field>
    </Form>
  );
}

export function ExclusionRules() {
  const [page, setPage] = useState(1);
  const [keyword, setKeyword] = useState('');
  const [editing, setEditing] = useState<number | null>(null);
  const size = 20;
  // Every rule, in the stored order: a rule's place there is its address.
  const list = useLoad(async () => (await api<{ list: Rule[] | null }>('/api/exclusive/get_list', { p: 1, p_size: 1_000_000 })).list ?? [], []);
  const all = (list.data ?? []).map((r, index) => ({ r, index }));
  const kept = keyword ? all.filter(({ r }) => [r.site_name, r.rule_name, r.ps].some((x) => typeof x === 'string' && x.includes(keyword))) : all;
  const shown = kept.slice((page - 1) * size, page * size);
  const current = editing === null ? undefined : list.data?.[editing];
  return (
    <div>
      <RuleForm testid="excl-form" onDone={list.reload} />
      <SearchBox
        onSearch={(k) => {
          setKeyword(k);
          setPage(1);
        }}
      />
      <Loading state={list} />
      <table class="table" data-testid="exclusive">
        <TableHead cols={[t('common.site'), t('prot.verification_2'), t('common.notes'), [t('common.hits'), 'num'], t('common.time'), t('common.status'), t('common.actions')]} />
        <tbody>
          {shown.map(({ r, index }) => (
            <tr key={index + ':' + r.timestamp}>
              <td>{r.site_name}</td>
              <td>{verifyKindName(r.rule_name)}</td>
              <td class="wrap">{r.ps}</td>
              <td class="num">{formatNumber(r.count)}</td>
              <td>{formatTime(r.timestamp)}</td>
              <td>
                <ActionButton onClick={async () => (await api('/api/exclusive/rule_status', { index, status: r.status ? 0 : 1 }), list.reload())}>
                  {r.status ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
              </td>
              <td>
                <button type="button" class="btn plain" onClick={() => setEditing(index)}>
                  {t('common.edit')}
                </button>
                <ActionButton onClick={async () => (await api('/api/exclusive/clear_count', { index }), list.reload())}>{t('prot.clear_hits')}</ActionButton>
                <DeleteButton what={t('del.exclusion', { site: r.site_name, name: verifyKindName(r.rule_name) })} run={() => api('/api/exclusive/del_rules', { index: [index] })} done={list.reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={7} show={list.data !== undefined && shown.length === 0} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={kept.length} onPage={setPage} />
      {current && editing !== null && (
        <Dialog title={t('common.edit')} onClose={() => setEditing(null)}>
          <RuleForm
            rule={current}
            index={editing}
            testid="excl-edit"
            onDone={() => {
              setEditing(null);
              list.reload();
            }}
          />
        </Dialog>
      )}
    </div>
  );
}
