// Cache acceleration and content replacement, per site.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
import { ActionButton, DeleteButton, Card, Form, Input, Loading, Pager, Tabs, formatNumber, formatTime, useLoad } from '../ui';


interface SpeedSite {
  site_id: string;
  site_name: string;
  open: boolean;
  expire: number;
  size: number;
  hit?: { hit?: number; req?: number; today_hit?: number; today_req?: number } | number;
}

interface ReplaceRule {
  match_type: string;
  match_value: string;
  keyward: string;
  re_value: string;
  key: string;
  time?: number;
  hit?: number;
}

function Replacement({ site }: { site: SpeedSite }) {
  const rules = useLoad(() => api<ReplaceRule[]>('/api/replace/get_rules', { site_id: site.site_id, site_name: site.site_name }), [site.site_id]);
  const [group, setGroup] = useState('site_rules');
  const [uri, setUri] = useState('');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  return (
    <div class="replace">
      <Form
        class="inline-form"
        testid="add-replace"
        submit={t('common.add')}
        onSubmit={async () => {
          await api('/api/replace/add_rules_info', { site_id: site.site_id, site_name: site.site_name, match_type: group, match_value: uri, keyward: from, re_value: to });
          setFrom('');
          setTo('');
          rules.reload();
        }}
      >
        <select value={group} onChange={(e) => setGroup((e.target as HTMLSelectElement).value)}>
          <option value="site_rules">{tr('整站', 'Whole site')}</option>
          <option value="uri_rules">URI</option>
        </select>
        {group === 'uri_rules' && <Input placeholder="/path" value={uri} onValue={setUri} required />}
        <Input placeholder={tr('查找内容', 'Find')} value={from} onValue={setFrom} required />
        <Input placeholder={tr('替换为', 'Replace with')} value={to} onValue={setTo} required />
      </Form>
      <Loading state={rules} />
      <table class="table compact">
        <tbody>
          {(rules.data ?? []).map((r) => (
            <tr>
              <td>{r.match_type === 'uri_rules' ? r.match_value : tr('整站', 'Whole site')}</td>
              <td class="wrap">{r.keyward}</td>
              <td class="wrap">{r.re_value}</td>
              <td class="num">{formatNumber(r.hit ?? 0)}</td>
              <td>{r.time ? formatTime(r.time) : ''}</td>
              <td>
                <DeleteButton run={() => api('/api/replace/delete_rules', { site_id: site.site_id, site_name: site.site_name, key: r.key, match_type: r.match_type })} done={rules.reload} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function Content() {
  const [tab, setTab] = useState<'cache' | 'replace'>('cache');
  const [page, setPage] = useState(1);
  const [open, setOpen] = useState<string>();
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: SpeedSite[] | null }>('/api/speed/get_list', { p: page, p_size: size }), [page]);
  const sites = list.data?.list ?? [];
  return (
    <Card>
      <Tabs<'cache' | 'replace'>
        tabs={[
          ['cache', tr('缓存加速', 'Cache acceleration')],
          ['replace', tr('内容替换', 'Content replacement')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'cache' && (
        <div class="toolbar">
          <ActionButton confirm={t('common.confirm_delete')} onClick={() => api('/api/speed/clear_cache', { type: '0', site_id: '', site_name: '' })}>
            {tr('清空全部缓存', 'Clear every cache')}
          </ActionButton>
        </div>
      )}
      <Loading state={list} />
      <table class="table" data-testid={`content-${tab}`}>
        <tbody>
          {sites.map((s) => {
            const hit = typeof s.hit === 'object' && s.hit ? s.hit : {};
            return (
              <>
                <tr>
                  <td>{s.site_name}</td>
                  {tab === 'cache' ? (
                    <>
                      <td>
                        {tr('过期', 'Expires')} {s.expire}s
                      </td>
                      <td class="num">
                        {tr('今日命中', 'Hits today')} {formatNumber(hit.today_hit ?? 0)} / {formatNumber(hit.today_req ?? 0)}
                      </td>
                      <td>
                        <ActionButton onClick={async () => (await api('/api/speed/add_rules', { site_id: s.site_id, site_name: s.site_name, open: !s.open }), list.reload())}>
                          {s.open ? t('common.enabled') : t('common.disabled')}
                        </ActionButton>
                        <ActionButton onClick={() => api('/api/speed/clear_cache', { type: '1', site_id: s.site_id, site_name: s.site_name })}>{tr('清空缓存', 'Clear cache')}</ActionButton>
                      </td>
                    </>
                  ) : (
                    <td>
                      <button type="button" class="btn plain" onClick={() => setOpen(open === s.site_id ? undefined : s.site_id)}>
                        {open === s.site_id ? '▾' : '▸'} {tr('替换规则', 'Rules')}
                      </button>
                    </td>
                  )}
                </tr>
                {tab === 'replace' && open === s.site_id && (
                  <tr>
                    <td colSpan={4}>
                      <Replacement site={s} />
                    </td>
                  </tr>
                )}
              </>
            );
          })}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </Card>
  );
}
