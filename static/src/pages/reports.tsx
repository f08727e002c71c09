// Attack reports: the statistics of a time range (attack kinds, addresses, paths), the CC-attack
// events with their addresses, the rule-hit log with the kinds of hits the engine records, and
// one site's traffic (requests, addresses, page views, visitors, crawlers) beside an earlier period.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { LineChart } from '../chart';
import { hitKindName, hitStatusName, isHitKindText, moduleName, ruleTypeName } from '../engine_names';
import { t, pick, type TextKey } from '../i18n';
import { region, regionName } from '../regions';
import { ActionButton, Card, EmptyRow, ErrorText, Loading, Pager, SearchBox, TableHead, Tabs, formatNumber, formatTime, useLoad, useSites } from '../ui';

export const kRanges: [string, TextKey][] = [
  ['today', 'range.today'],
  ['yesterday', 'range.yesterday'],
  ['l7', 'range.l7'],
  ['l30', 'range.l30'],
  ['', 'range.all'],
];

export function RangeSelect({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <select value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)} name="range" aria-label={t('report.range')}>
      {kRanges.map(([v, k]) => (
        <option value={v}>{t(k)}</option>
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
              <tr key={r.risk_type}>
                <td>{moduleName(r.risk_type)}</td>
                <td class="num">{formatNumber(r.type_total)}</td>
              </tr>
            ))}
            <EmptyRow cols={2} show={stats.data !== undefined && !stats.data?.type?.length} />
          </tbody>
        </table>
        <table class="table compact">
          <TableHead cols={[t('dash.ip'), t('dash.region'), [t('dash.visits'), 'num']]} />
          <tbody>
            {top(stats.data?.ip).map((r) => (
              <tr key={r.ip}>
                <td>{r.ip}</td>
                <td>{regionName(r.ip_country)}</td>
                <td class="num">{formatNumber(r.visits)}</td>
              </tr>
            ))}
            <EmptyRow cols={3} show={stats.data !== undefined && !stats.data?.ip?.length} />
          </tbody>
        </table>
        <table class="table compact">
          <TableHead cols={[t('dash.uri'), [t('dash.visits'), 'num']]} />
          <tbody>
            {top(stats.data?.uri).map((r) => (
              <tr key={r.uri}>
                <td class="wrap">{r.uri}</td>
                <td class="num">{formatNumber(r.uri_total)}</td>
              </tr>
            ))}
            <EmptyRow cols={2} show={stats.data !== undefined && !stats.data?.uri?.length} />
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
        <ActionButton
          kind="danger"
          disabled={!list.data?.total}
          confirm={t('report.cc_clear_confirm', { n: formatNumber(list.data?.total ?? 0) })}
          done={t('common.deleted')}
          onClick={async () => (await api('/api/report/cc_list', { query_data: range, clear: 1 }), list.reload())}
        >
          {t('common.clear')}
        </ActionButton>
      </div>
      <Loading state={list} />
      <table class="table" data-testid="cc-events">
        <TableHead cols={[t('common.time'), t('dash.host_name'), t('dash.uri'), t('dash.ip'), t('common.status')]} />
        <tbody>
          {(list.data?.list ?? []).map((e) => (
            <tr key={e.id}>
              <td>
                {formatTime(e.create_time)} – {formatTime(e.update_time)}
              </td>
              <td>{e.host || e.servername}</td>
              <td class="wrap">{e.uri}</td>
              <td class="wrap">{e.ip_list.map((a) => `${a.ip} (${region(a.country, a.province, a.city)} ${a.request})`).join(', ')}</td>
              <td>{e.status ? t('report.going_on') : t('report.ended')}</td>
            </tr>
          ))}
          <EmptyRow cols={5} show={list.data?.list?.length === 0 || list.data?.list === null} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

interface Hit {
  node_id?: number;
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
          <input type="checkbox" checked={on} onChange={() => flip(k)} /> {hitKindName(k)}
        </label>
      ))}
      <ErrorText text={error} />
    </div>
  );
}

// The rule hits of this console, or on a master those its nodes reported last (merged).
export function RuleHits({ cluster = false }: { cluster?: boolean }) {
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState('');
  const [page, setPage] = useState(1);
  const size = 20;
  const list = useLoad(() => {
    const query = { keyword: search, filter: status, p: page, p_size: size };
    return cluster ? api<{ total: number; list: Hit[] | null }>('/api/report/cluster_get_rule_hit_list', query) : api<{ total: number; list: Hit[] | null }>('/api/report/get_rule_hit_list', query);
  }, [cluster, search, status, page]);
  return (
    <div>
      {!cluster && <HitKinds />}
      <div class="toolbar">
        <select value={status} onChange={(e) => (setStatus((e.target as HTMLSelectElement).value), setPage(1))}>
          <option value="">{t('range.all')}</option>
          {['拦截', '放行', '仅记录'].map((v) => (
            <option value={v}>{hitStatusName(v)}</option>
          ))}
        </select>
        <SearchBox class="search" onSearch={(k) => (setPage(1), setSearch(k))} />
        {!cluster && (
          <ActionButton kind="danger" confirm={t('report.hits_clear_confirm')} done={t('common.deleted')} onClick={async () => (await api('/api/report/delete_rule_hit_list', {}), list.reload())}>
            {t('common.clear')}
          </ActionButton>
        )}
      </div>
      <Loading state={list} />
      <table class="table" data-testid="rule-hits">
        <TableHead cols={[t('common.time'), t('report.hit_action'), t('report.hit_kind'), t('report.rule'), t('dash.host_name'), t('dash.uri'), t('dash.ip'), t('dash.region'), ...(cluster ? [t('common.node')] : [])]} />
        <tbody>
          {(list.data?.list ?? []).map((h) => (
            <tr key={h.timestimp + h.ip + h.uri}>
              <td>{formatTime(h.timestimp)}</td>
              <td>{hitStatusName(h.status)}</td>
              <td>{ruleTypeName(h.rule_type) ?? h.rule_type}</td>
              <td class="wrap" data-raw>
                {h.rule_name} {h.rule_ps && !isHitKindText(h.rule_ps) && <span class="muted">({h.rule_ps})</span>}
              </td>
              <td>{h.server_name}</td>
              <td class="wrap">{h.uri}</td>
              <td>{h.ip}</td>
              <td>{region(h.ip_country, h.ip_province, h.ip_city)}</td>
              {cluster && <td>{h.node_id}</td>}
            </tr>
          ))}
          <EmptyRow cols={cluster ? 9 : 8} show={list.data?.list?.length === 0 || list.data?.list === null} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

interface Totals {
  request_total: number;
  ip_total: number;
  pv_total: number;
  uv_total: number;
  spider_total: number;
}
// A period: its dates (YYYY-MM-DD) to a day's totals, or by the hours "0".."23" to an hour's; and
// "total", the period's.
type PeriodTable = Record<string, Totals | Record<string, Totals>>;

const kTotals: [keyof Totals, TextKey, string][] = [
  ['request_total', 'report.total.requests', '#2f6fde'],
  ['ip_total', 'report.total.addresses', '#27ae60'],
  ['pv_total', 'report.total.page_views', '#8e44ad'],
  ['uv_total', 'report.total.visitors', '#e67e22'],
  ['spider_total', 'report.total.crawlers', '#7f8c8d'],
];

// The period's points in time order: one a day, or one an hour of each day.
function points(table: PeriodTable | undefined, hourly: boolean): { at: number; v: Totals }[] {
  const out: { at: number; v: Totals }[] = [];
  for (const [date, entry] of Object.entries(table ?? {})) {
    if (date === 'total') continue;
    const [y, m, d] = date.split('-').map(Number);
    if (!hourly) out.push({ at: new Date(y, m - 1, d).getTime() / 1000, v: entry as Totals });
    else for (const [h, v] of Object.entries(entry as Record<string, Totals>)) out.push({ at: new Date(y, m - 1, d, Number(h)).getTime() / 1000, v });
  }
  return out.sort((a, b) => a.at - b.at);
}

function change(now: number, before: number | undefined): string {
  if (before === undefined) return '';
  if (!before) return now ? '+∞' : '±0';
  const p = ((now - before) * 100) / before;
  return (p >= 0 ? '+' : '') + p.toFixed(1) + '%';
}

type ShareKind = 0 | 1 | 2;
interface Share {
  ip?: string;
  uri?: string;
  visits?: number;
  percent: number;
  [crawler: string]: unknown;
}

function Shares({ site, days }: { site: string; days: number }) {
  const [kind, setKind] = useState<ShareKind>(0);
  const [page, setPage] = useState(1);
  const size = 15;
  const help = useLoad(() => api<{ spider: Record<string, { english: string; chinese: string }> }>('/api/overview/get_help_config', {}), []);
  // map_new_branch counts its days back from today: n dates are today and the n - 1 before it.
  const list = useLoad(() => api<{ list: Share[] | null; total: number }>('/api/overview/map_new_branch', { site_id: site, type: kind, query_data: Math.max(0, days - 1), p: page, p_size: size }), [site, kind, days, page]);
  const crawler = (r: Share): [string, number] => {
    const key = Object.keys(r).find((k) => k !== 'percent') ?? '';
    const label = help.data?.spider[key];
    return [label ? pick(label.chinese, label.english) : key, Number(r[key]) || 0];
  };
  return (
    <Card
      title={t('report.sources_and_pages')}
      extra={
        <Tabs<string>
          tabs={[
            ['0', 'IP'],
            ['1', 'URL'],
            ['2', t('report.crawlers')],
          ]}
          value={String(kind)}
          onChange={(k) => (setKind(Number(k) as ShareKind), setPage(1))}
        />
      }
    >
      <Loading state={list} />
      <table class="table compact" data-testid="site-shares">
        <TableHead cols={[kind === 0 ? 'IP' : kind === 1 ? 'URL' : t('report.crawler'), [t('dash.visits'), 'num'], ['%', 'num']]} />
        <tbody>
          {(list.data?.list ?? []).map((r) => {
            const [name, visits] = kind === 2 ? crawler(r) : [String(kind === 0 ? r.ip : r.uri), Number(r.visits) || 0];
            return (
              <tr key={name}>
                <td class="wrap">{name}</td>
                <td class="num">{formatNumber(visits)}</td>
                <td class="num">{r.percent}</td>
              </tr>
            );
          })}
          <EmptyRow cols={3} show={list.data?.list?.length === 0 || list.data?.list === null} />
        </tbody>
      </table>
      {kind !== 2 && <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />}
    </Card>
  );
}

function SiteStatistics() {
  const sites = useSites();
  const [picked, setPicked] = useState('');
  const site = picked || sites.data?.[0]?.site_id || '';
  const [days, setDays] = useState(7);
  const [compare, setCompare] = useState(true);
  const hourly = days === 1;
  // The earlier period ends where this one starts; whole hours, so the reply can be reused.
  const earlierEnd = Math.floor(Date.now() / 3_600_000) * 3600 - days * 86400;
  const totals = useLoad(
    () =>
      site
        ? api<{ current: PeriodTable; old?: PeriodTable }>('/api/overview/map_new_total', {
            site_id: site,
            contrast_particle: hourly ? 0 : 1,
            query_data: days,
            contrast_start: earlierEnd,
            is_contrast: compare ? 1 : 0,
          })
        : Promise.resolve(undefined),
    [site, days, compare, earlierEnd],
  );
  const now = points(totals.data?.current, hourly);
  const before = points(totals.data?.old, hourly);
  const sum = totals.data?.current.total as Totals | undefined;
  const sumBefore = totals.data?.old?.total as Totals | undefined;
  return (
    <div>
      <div class="toolbar">
        <select name="site" aria-label={t('common.site')} value={site} onChange={(e) => setPicked((e.target as HTMLSelectElement).value)} data-testid="stats-site">
          {(sites.data ?? []).map((s) => (
            <option value={s.site_id}>{s.site_name}</option>
          ))}
        </select>
        <select name="days" aria-label={t('report.range')} value={days} onChange={(e) => setDays(Number((e.target as HTMLSelectElement).value))}>
          <option value={1}>{t('range.today_hourly')}</option>
          <option value={7}>{t('range.l7')}</option>
          <option value={14}>{t('range.l14')}</option>
          <option value={28}>{t('range.l28')}</option>
        </select>
        <label>
          <input type="checkbox" checked={compare} onChange={(e) => setCompare((e.target as HTMLInputElement).checked)} /> {t('report.compare_with_the_period_before')}
        </label>
      </div>
      <ErrorText text={sites.error} />
      {sites.data?.length === 0 && <div class="muted">{t('common.empty')}</div>}
      {site && (
        <>
          <Loading state={totals} />
          <div class="figures" data-testid="site-totals">
            {kTotals.map(([k, label]) => (
              <div class="figure" key={k} data-testid={`site-${k}`}>
                <div class="figure-value">{formatNumber(sum?.[k] ?? 0)}</div>
                <div class="figure-label">
                  {t(label)} {compare && sumBefore && <span class="muted">{change(sum?.[k] ?? 0, sumBefore[k])}</span>}
                </div>
              </div>
            ))}
          </div>
          <LineChart
            testid="site-chart"
            x={now.map((p) => p.at)}
            lines={[
              ...kTotals.map(([k, label, color]) => ({ label: t(label), color, values: now.map((p) => p.v[k] ?? 0), right: k !== 'request_total' })),
              // The earlier period laid over this one, point by point.
              ...(compare && before.length ? [{ label: t('report.requests_before'), color: '#16a085', dash: true, values: now.map((_, i) => before[i]?.v.request_total ?? null) }] : []),
            ]}
          />
          <Shares site={site} days={days} />
        </>
      )}
    </div>
  );
}

export function Reports() {
  const [tab, setTab] = useState<'stats' | 'cc' | 'hits' | 'site'>('stats');
  return (
    <Card>
      <Tabs<'stats' | 'cc' | 'hits' | 'site'>
        tabs={[
          ['stats', t('report.attack_statistics')],
          ['cc', t('report.cc_events')],
          ['hits', t('common.rule_hits')],
          ['site', t('report.site_statistics')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'stats' && <Statistics />}
      {tab === 'cc' && <CcEvents />}
      {tab === 'hits' && <RuleHits />}
      {tab === 'site' && <SiteStatistics />}
    </Card>
  );
}
