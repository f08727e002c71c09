// Attack reports: the statistics of a time range (attack kinds, addresses, paths), the CC-attack
// events with their addresses, and the rule-hit log with the kinds of hits the engine records.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t, tr } from '../i18n';
import { ActionButton, Card, ErrorText, Loading, Pager, SearchBox, TableHead, Tabs, formatNumber, formatTime, region, useLoad } from '../ui';

export const kRanges: [string, string, string][] = [
  ['today', '今天', 'Today'],
  ['yesterday', '昨天', 'Yesterday'],
  ['l7', '近 7 天', 'Last 7 days'],
  ['l30', '近 30 天', 'Last 30 days'],
  ['', '全部', 'All'],
];

export function RangeSelect({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <select value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)} aria-label="range">
      {kRanges.map(([v, cn, en]) => (
        <option value={v}>{tr(cn, en)}</option>
      ))}
    </select>
  );
}

interface Stats {
  type: { risk_type: string; type_total: number }[] | null;
  ip: { ip: string; ip_country: string; visits: number }[] | null;
  uri: { uri: string; uri_total: number }[] | null;
}

function Statistics() {
  const [range, setRange] = useState('today');
  const stats = useLoad(() => api<Stats>('/api/report/attack_report_count', { query_data: range }), [range]);
  const top = <T,>(rows: T[] | null | undefined) => (rows ?? []).slice(0, 10);
  return (
    <div>
      <div class="toolbar">
        <RangeSelect value={range} onChange={setRange} />
      </div>
      <Loading state={stats} />
      <div class="columns" data-testid="report-stats">
        <table class="table compact">
          <TableHead cols={[t('dash.type'), [t('dash.visits'), 'num']]} />
          <tbody>
            {top(stats.data?.type).map((r) => (
              <tr>
                <td>{r.risk_type}</td>
                <td class="num">{formatNumber(r.type_total)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <table class="table compact">
          <TableHead cols={[t('dash.ip'), t('dash.region'), [t('dash.visits'), 'num']]} />
          <tbody>
            {top(stats.data?.ip).map((r) => (
              <tr>
                <td>{r.ip}</td>
                <td>{r.ip_country}</td>
                <td class="num">{formatNumber(r.visits)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <table class="table compact">
          <TableHead cols={[t('dash.uri'), [t('dash.visits'), 'num']]} />
          <tbody>
            {top(stats.data?.uri).map((r) => (
              <tr>
                <td class="wrap">{r.uri}</td>
                <td class="num">{formatNumber(r.uri_total)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

interface CcEvent {
  id: number;
  servername: string;
  host: string;
  uri: string;
  create_time: number;
  update_time: number;
  status: number;
  ip_list: { ip: string; country: string; province: string; city: string; request: number }[];
}

function CcEvents() {
  const [range, setRange] = useState('today');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: CcEvent[] | null }>('/api/report/cc_list', { query_data: range, keyword: search, p: page, p_size: size }), [range, search, page]);
  return (
    <div>
      <div class="toolbar">
        <RangeSelect value={range} onChange={(v) => (setRange(v), setPage(1))} />
        <SearchBox class="search" onSearch={(k) => (setPage(1), setSearch(k))} />
        <ActionButton kind="danger" confirm={t('common.confirm_delete')} onClick={async () => (await api('/api/report/cc_list', { query_data: range, clear: 1 }), list.reload())}>
          {t('common.clear')}
        </ActionButton>
      </div>
      <Loading state={list} />
      <table class="table" data-testid="cc-events">
        <TableHead cols={[t('common.time'), t('dash.host_name'), t('dash.uri'), t('dash.ip'), t('common.status')]} />
        <tbody>
          {(list.data?.list ?? []).map((e) => (
            <tr>
              <td>
                {formatTime(e.create_time)} – {formatTime(e.update_time)}
              </td>
              <td>{e.host || e.servername}</td>
              <td class="wrap">{e.uri}</td>
              <td class="wrap">{e.ip_list.map((a) => `${a.ip} (${region(a.country, a.province, a.city)} ${a.request})`).join(', ')}</td>
              <td>{e.status ? tr('进行中', 'Going on') : tr('已结束', 'Ended')}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

interface Hit {
  status: string;
  key: string;
  timestimp: number;
  server_name: string;
  uri: string;
  rule_name: string;
  rule_type: string;
  rule_ps: string;
  ip: string;
  ip_country: string;
  ip_province: string;
  ip_city: string;
}

function HitKinds() {
  const kinds = useLoad(() => api<Record<string, boolean>>('/api/report/get_rule_hit_type_list', {}), []);
  const [error, setError] = useState('');
  if (!kinds.data) return <Loading state={kinds} />;
  const flip = async (k: string) => {
    setError('');
    try {
      await api('/api/report/set_hit_type', { ...kinds.data, [k]: !kinds.data![k] });
    } catch (e) {
      setError((e as Error).message);
    }
    kinds.reload();
  };
  return (
    <div class="toolbar" data-testid="hit-kinds">
      {Object.entries(kinds.data).map(([k, on]) => (
        <label>
          <input type="checkbox" checked={on} onChange={() => flip(k)} /> {k}
        </label>
      ))}
      <ErrorText text={error} />
    </div>
  );
}

function RuleHits() {
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState('');
  const [page, setPage] = useState(1);
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: Hit[] | null }>('/api/report/get_rule_hit_list', { keyword: search, filter: status, p: page, p_size: size }), [search, status, page]);
  return (
    <div>
      <HitKinds />
      <div class="toolbar">
        <select value={status} onChange={(e) => (setStatus((e.target as HTMLSelectElement).value), setPage(1))}>
          <option value="">{tr('全部', 'All')}</option>
          <option value="拦截">拦截</option>
          <option value="放行">放行</option>
          <option value="仅记录">仅记录</option>
        </select>
        <SearchBox class="search" onSearch={(k) => (setPage(1), setSearch(k))} />
        <ActionButton kind="danger" confirm={t('common.confirm_delete')} onClick={async () => (await api('/api/report/delete_rule_hit_list', {}), list.reload())}>
          {t('common.clear')}
        </ActionButton>
      </div>
      <Loading state={list} />
      <table class="table" data-testid="rule-hits">
        <TableHead cols={[t('common.time'), t('common.status'), tr('规则', 'Rule'), t('dash.host_name'), t('dash.uri'), t('dash.ip'), t('dash.region')]} />
        <tbody>
          {(list.data?.list ?? []).map((h) => (
            <tr>
              <td>{formatTime(h.timestimp)}</td>
              <td>{h.status}</td>
              <td class="wrap">
                {h.rule_name} {h.rule_ps && <span class="muted">({h.rule_ps})</span>}
              </td>
              <td>{h.server_name}</td>
              <td class="wrap">{h.uri}</td>
              <td>{h.ip}</td>
              <td>{region(h.ip_country, h.ip_province, h.ip_city)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

export function Reports() {
  const [tab, setTab] = useState<'stats' | 'cc' | 'hits'>('stats');
  return (
    <Card>
      <Tabs<'stats' | 'cc' | 'hits'>
        tabs={[
          ['stats', tr('攻击统计', 'Attack statistics')],
          ['cc', tr('CC 事件', 'CC events')],
          ['hits', tr('规则命中', 'Rule hits')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'stats' && <Statistics />}
      {tab === 'cc' && <CcEvents />}
      {tab === 'hits' && <RuleHits />}
    </Card>
  );
}
