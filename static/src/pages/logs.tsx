// Attack logs: intercepted requests and blocked addresses with time range, keyword and filters,
// CSV export, clearing, a row's detail with its request body, and releasing a blocked address.
import { useState } from 'preact/hooks';
import { api, ApiError, download } from '../api';
import { moduleName } from '../engine_names';
import { lang, t, type TextKey } from '../i18n';
import { region } from '../regions';
import { RangeSelect } from './reports';
import { ActionButton, Card, Dialog, EmptyRow, Notice, useNotice, ErrorText, Input, Loading, Pager, SearchBox, TableHead, Tabs, formatNumber, formatTime, useLoad } from '../ui';
import { InterceptCells, interceptCols, type InterceptRow } from '../intercepts';

type Kind = 'intercept' | 'block';
interface Row extends InterceptRow {
  server_name: string;
  uri: string;
  method: string;
  action?: number;
  block_status?: number;
  blocking_time?: number;
  http_log_path?: string;
  get_http_log?: string;
  filter_rule?: string;
  incoming_value?: string;
  user_agent?: string;
  node_id?: number;
}

// The fields a filter may name, as the server accepts them.
const kFields: [string, TextKey][] = [
  ['ip', 'logs.field.ip'],
  ['host', 'logs.field.host'],
  ['request_uri', 'logs.field.request_uri'],
  ['ip_country', 'logs.field.ip_country'],
  ['user_agent', 'logs.field.user_agent'],
];

interface Filter {
  field: string;
  operand: '=' | '!=';
  values: string;
}

// The routes of a log, on this console or (cluster) merged from every node of a master.
const kRoutes = {
  intercept: { list: '/api/report/attack_report_log', info: '/api/report/attack_report_log_info' },
  block: { list: '/api/report/attack_report_ip_log', info: '/api/report/attack_report_ip_log_info' },
  cluster_intercept: { list: '/api/report/cluster_attack_report_log', info: '/api/report/cluster_attack_report_log_info' },
  cluster_block: { list: '/api/report/cluster_attack_report_ip_log', info: '/api/report/cluster_attack_report_ip_log_info' },
} as const;
type Source = keyof typeof kRoutes;

// A request body lies on the node that saw the request; the master asks that node for it.
function requestBody(row: Row, cluster: boolean) {
  if (!row.http_log_path) return Promise.resolve(null);
  return cluster
    ? api<{ post_http_log?: string }>('/api/report/cluster_get_file_content', { node_id: row.node_id, path: row.http_log_path })
    : api<{ post_http_log?: string }>('/api/report/get_file_content', { path: row.http_log_path });
}

// Releases made from this browser: address (or "*" for all) -> when. The server marks only the
// row a release was made from, while the engine lets the address through whichever row blocked
// it; so every row of that address that began before the release reads as released. Kept in
// localStorage so that every tab and a reload see it; a month on, no block of then still runs.
const kReleased = 'pl.released';
const kReleaseMemory = 30 * 86400;
function releases(): Record<string, number> {
  try {
    const v = JSON.parse(localStorage.getItem(kReleased) || '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}
function markReleased(ip: string) {
  const now = Date.now() / 1000;
  const kept = Object.fromEntries(Object.entries(releases()).filter(([, at]) => Number(at) > now - kReleaseMemory));
  localStorage.setItem(kReleased, JSON.stringify({ ...kept, [ip]: now }));
}
function releasedHere(r: Row): boolean {
  const all = releases();
  return Math.max(Number(all[r.ip]) || 0, Number(all['*']) || 0) >= r.time;
}

// The engine's refusal of a release: the address is not (no longer) in its block list.
const kNotBlocked = '该ip不在封锁列表中';

// Releases the address of the row; one no longer blocked counts as released and says so.
async function release(r: Row): Promise<string> {
  try {
    await api('/api/report/unset_ip', { ip: r.ip, id: r.id });
  } catch (e) {
    if (!(e instanceof ApiError) || e.server !== kNotBlocked) throw e;
    markReleased(r.ip);
    return t('logs.not_blocked_now', { ip: r.ip });
  }
  markReleased(r.ip);
  return t('logs.released_done', { ip: r.ip });
}

// A block is in force while its time has not run out and nobody released it.
function blocking(r: Row, now = Date.now() / 1000): boolean {
  return r.block_status === 1 && r.time + (r.blocking_time ?? 0) > now && !releasedHere(r);
}

function statusText(kind: Kind, r: Row): string {
  if (kind === 'intercept') return r.action === 1 ? t('logs.observed') : t('logs.blocked');
  if (blocking(r)) return t('logs.blocking_until', { time: formatTime(r.time + (r.blocking_time ?? 0)) });
  // Released by hand, or its time ran out.
  return r.block_status === 0 || releasedHere(r) ? t('logs.released') : t('logs.block_ended');
}

function CopyButton({ text, label }: { text: string; label: string }) {
  return (
    <ActionButton done={t('common.copied')} onClick={() => navigator.clipboard.writeText(text)}>
      {label}
    </ActionButton>
  );
}

// The request as the engine kept it: the request text of a GET, the body file of others.
function requestText(row: Row, body: string | undefined): string {
  return (body || row.get_http_log || '').trim();
}

// What matched: the engine's own rule text where the panel speaks its language, else the kind.
function matchedRule(row: Row): string {
  const rule = (row.filter_rule ?? '').trim();
  if (rule && (lang() === 'CN' || !/[\u3400-\u9fff]/.test(rule))) return rule;
  return moduleName(row.risk_type);
}

// One request as a person reads it: when, who and from where, which site and URL, what matched
// and why, what the engine did, and the request itself; with copy, release or allow buttons.
function Detail({ source, kind, id, onClose, onChanged }: { source: Source; kind: Kind; id: number; onClose: () => void; onChanged: () => void }) {
  const cluster = source.startsWith('cluster');
  const row = useLoad(() => api<Row | null>(kRoutes[source].info, { id }), [source, id]);
  const body = useLoad(() => (row.data ? requestBody(row.data, cluster) : Promise.resolve(null)), [row.data?.http_log_path]);
  const r = row.data;
  const request = r ? requestText(r, body.data?.post_http_log) : '';
  // What a button of the detail did stays in view after the button goes (a released block).
  const [notice, showNotice] = useNotice();
  const place = r ? region(r.ip_country, r.ip_province, r.ip_city) : '';
  return (
    <Dialog title={kind === 'intercept' ? t('logs.detail_intercept') : t('logs.detail_block')} onClose={onClose}>
      <Loading state={row} />
      {row.data === null && <div class="muted">{t('logs.detail_gone')}</div>}
      {r && (
        <div class="log-detail" data-testid="log-detail">
          <div class="detail-head">
            <span class={'badge ' + (kind === 'intercept' ? (r.action === 1 ? 'warn' : 'bad') : blocking(r) ? 'bad' : 'ok')} data-testid="detail-action">
              {statusText(kind, r)}
            </span>
            <span class="detail-kind" data-testid="detail-kind">
              {moduleName(r.risk_type)}
            </span>
            <span class="muted">{formatTime(r.time)}</span>
          </div>
          <dl class="facts">
            <dt>{t('logs.client')}</dt>
            <dd data-testid="detail-client">
              <span class="mono">{r.ip}</span>
              {place && (
                <span class="muted">
                  {' '}
                  · {place}
                </span>
              )}
            </dd>
            <dt>{t('logs.site')}</dt>
            <dd>{r.host || r.server_name}</dd>
            <dt>{t('logs.request')}</dt>
            <dd class="wrap" data-testid="detail-request-line">
              <b>{r.method || 'GET'}</b> <span class="mono">{r.request_uri || r.uri}</span>
            </dd>
            <dt>{t('logs.matched')}</dt>
            <dd data-testid="detail-rule">{matchedRule(r)}</dd>
            {r.incoming_value && (
              <>
                <dt>{t('logs.because')}</dt>
                <dd class="wrap mono" data-testid="detail-value">
                  {r.incoming_value}
                </dd>
              </>
            )}
            {kind === 'block' && (
              <>
                <dt>{t('logs.block_length')}</dt>
                <dd>{t('logs.seconds', { n: formatNumber(r.blocking_time ?? 0) })}</dd>
              </>
            )}
            {r.user_agent && (
              <>
                <dt>User-Agent</dt>
                <dd class="wrap mono">{r.user_agent}</dd>
              </>
            )}
            {cluster && r.node_id !== undefined && (
              <>
                <dt>{t('common.node')}</dt>
                <dd>{r.node_id}</dd>
              </>
            )}
          </dl>
          <h3 class="sub">{t('logs.request_text')}</h3>
          {request ? (
            <pre class="code wrap" data-testid="detail-request">
              {request}
            </pre>
          ) : (
            <div class="muted">{body.loading ? t('common.loading') : t('logs.no_request_text')}</div>
          )}
          <div class="form-actions">
            <CopyButton text={r.ip} label={t('logs.copy_address')} />
            {request && <CopyButton text={request} label={t('logs.copy_request')} />}
            {kind === 'block' && !cluster && blocking(r) && (
              <ActionButton
                kind="primary"
                testid="detail-release"
                confirm={t('logs.release_confirm', { ip: r.ip })}
                done=""
                onClick={async () => (showNotice(await release(r)), row.reload(), onChanged())}
              >
                {t('logs.release')}
              </ActionButton>
            )}
            {kind === 'intercept' && !cluster && (
              <ActionButton
                testid="detail-allow"
                confirm={t('logs.allow_confirm', { ip: r.ip })}
                done={t('logs.allowed_done', { ip: r.ip })}
                onClick={() => api('/api/limit/set_ip', { types: 0, ip_type: r.ip.includes(':') ? 1 : 0, start: r.ip, notes: t('logs.allow_note', { id: r.id }) })}
              >
                {t('logs.allow_address')}
              </ActionButton>
            )}
            <Notice text={notice} testid="detail-notice" />
          </div>
        </div>
      )}
    </Dialog>
  );
}

// The CSV header in the panel's language (the server writes its own), in the columns it writes.
const kCsvHeaders: Record<Kind, TextKey[]> = {
  intercept: ['logs.csv.time', 'logs.csv.status', 'logs.csv.site', 'logs.csv.url', 'logs.csv.ip', 'logs.csv.region', 'logs.csv.kind'],
  block: ['logs.csv.block_time', 'logs.csv.block_status', 'logs.csv.block_length', 'logs.csv.ip', 'logs.csv.region', 'logs.csv.site', 'logs.csv.url', 'logs.csv.kind'],
};

const kRangePhrases: Record<string, TextKey> = { today: 'range.phrase.today', yesterday: 'range.phrase.yesterday', l7: 'range.phrase.l7', l30: 'range.phrase.l30', '': 'range.phrase.all' };

export function LogView({ kind, cluster = false }: { kind: Kind; cluster?: boolean }) {
  const [range, setRange] = useState('today');
  const [keyword, setKeyword] = useState('');
  const [search, setSearch] = useState('');
  const [filters, setFilters] = useState<Filter[]>([]);
  const [applied, setApplied] = useState<Filter[]>([]);
  const [page, setPage] = useState(1);
  const [detail, setDetail] = useState<number>();
  // What the last action of a row did, shown in that row until the next.
  const [said, setSaid] = useState<{ id: number; text: string }>();
  const size = 20;
  const source: Source = cluster ? (kind === 'intercept' ? 'cluster_intercept' : 'cluster_block') : kind;
  const route = kRoutes[source].list;
  const used = applied.filter((f) => f.values.trim());
  const query = () => ({
    query_data: range,
    keyword: search,
    filters: used.map((f) => ({ field: f.field, operand: f.operand, values: f.values })),
  });
  const list = useLoad(() => api<{ total: number; total_capped?: boolean; list: Row[] }>(route, { ...query(), p: page, p_size: size }), [source, range, search, applied, page]);
  const apply = (e: Event) => {
    e.preventDefault();
    setPage(1);
    setSearch(keyword);
    setApplied(filters);
  };
  const total = list.data?.total ?? 0;
  // A count the server stopped at reads "10,000+".
  const totalText = formatNumber(total) + (list.data?.total_capped ? '+' : '');
  const clearWhat = t(kind === 'intercept' ? 'logs.clear_confirm_intercept' : 'logs.clear_confirm_block', {
    n: totalText,
    range: t(kRangePhrases[range] ?? 'range.phrase.all'),
    filtered: search || used.length ? t('logs.matching_search') : '',
  });
  const csvName = `${t(kind === 'intercept' ? 'logs.csv.name_intercept' : 'logs.csv.name_block')}-${new Date().toLocaleDateString('sv-SE')}.csv`;
  return (
    <div>
      <form class="toolbar" onSubmit={apply}>
        <RangeSelect value={range} onChange={(v) => (setRange(v), setPage(1))} />
        <Input type="search" placeholder={t('common.search')} value={keyword} onValue={setKeyword} />
        <button type="button" class="btn plain" data-testid="add-filter" onClick={() => setFilters([...filters, { field: 'ip', operand: '=', values: '' }])}>
          {t('logs.add_filter')}
        </button>
        <button type="submit" class="btn primary">
          {t('common.search')}
        </button>
        <ActionButton
          onClick={() => download(route, { ...query(), export: 1 }, csvName, { name: csvName, header: kCsvHeaders[kind].map((k) => t(k)) })}
          done={t('logs.exported')}
          testid="export-csv"
        >
          {t('logs.export_csv')}
        </ActionButton>
        <ActionButton
          kind="danger"
          testid="clear-log"
          disabled={!list.data || total === 0}
          confirm={clearWhat}
          done={t('logs.cleared', { n: totalText })}
          onClick={async () => (await api(route, { ...query(), clear: 1 }), setPage(1), list.reload())}
        >
          {t('common.clear')}
        </ActionButton>
        {kind === 'block' && !cluster && (
          <ActionButton
            testid="release-all"
            confirm={t('logs.release_all_confirm')}
            done={t('logs.released_all')}
            onClick={async () => (await api('/api/report/unset_all_ip', {}), markReleased('*'), list.reload())}
          >
            {t('logs.release_all')}
          </ActionButton>
        )}
      </form>
      {filters.map((f, i) => (
        <div class="toolbar" data-testid="filter" key={i}>
          <select aria-label={t('logs.filter_field')} value={f.field} onChange={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, field: (e.target as HTMLSelectElement).value } : x)))}>
            {kFields.map(([k, label]) => (
              <option value={k}>{t(label)}</option>
            ))}
          </select>
          <select aria-label={t('logs.filter_operand')} value={f.operand} onChange={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, operand: (e.target as HTMLSelectElement).value as '=' | '!=' } : x)))}>
            <option value="=">{t('logs.is')}</option>
            <option value="!=">{t('logs.is_not')}</option>
          </select>
          <Input value={f.values} onValue={(v) => setFilters(filters.map((x, j) => (j === i ? { ...x, values: v } : x)))} />
          <button type="button" class="btn plain" aria-label={t('common.delete')} onClick={() => setFilters(filters.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <Loading state={list} />
      <div class="table-scroll">
        <table class="table" data-testid={`log-${kind}`}>
          <TableHead cols={[...interceptCols(), ...(cluster ? [t('common.node')] : []), t('common.status'), t('common.actions')]} />
          <tbody>
            {(list.data?.list ?? []).map((r) => (
              <tr key={r.id}>
                <InterceptCells r={r} />
                {cluster && <td>{r.node_id}</td>}
                <td>{statusText(kind, r)}</td>
                <td class="actions">
                  <button type="button" class="btn plain" onClick={() => setDetail(r.id)}>
                    {t('logs.detail')}
                  </button>
                  {kind === 'block' && blocking(r) && !cluster && (
                    <ActionButton
                      confirm={t('logs.release_confirm', { ip: r.ip })}
                      done=""
                      onClick={async () => {
                        setSaid({ id: r.id, text: await release(r) });
                        list.reload();
                      }}
                    >
                      {t('logs.release')}
                    </ActionButton>
                  )}
                  {said?.id === r.id && <Notice text={said.text} testid="row-notice" />}
                </td>
              </tr>
            ))}
            <EmptyRow cols={interceptCols().length + (cluster ? 3 : 2)} show={list.data?.list?.length === 0} />
          </tbody>
        </table>
      </div>
      <Pager page={page} size={size} total={total} capped={list.data?.total_capped} onPage={setPage} />
      {detail !== undefined && <Detail source={source} kind={kind} id={detail} onClose={() => setDetail(undefined)} onChanged={list.reload} />}
    </div>
  );
}

interface OptRow {
  id: number;
  operator: string;
  log_type: number;
  content: string;
  create_time: number | string;
}

function OperationLog() {
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: OptRow[] }>('/api/opt_log/list', { keyword: search, p: page, p_size: size }), [search, page]);
  return (
    <div>
      <SearchBox onSearch={(k) => (setPage(1), setSearch(k))} />
      <ErrorText text={list.error} />
      <table class="table" data-testid="opt-log">
        <TableHead cols={[t('common.time'), t('logs.operator'), t('logs.content')]} />
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr key={r.id}>
              <td>{typeof r.create_time === 'number' ? formatTime(r.create_time) : r.create_time}</td>
              <td data-raw>{r.operator}</td>
              <td class="wrap" data-raw>
                {r.content}
              </td>
            </tr>
          ))}
          <EmptyRow cols={3} show={list.data?.list?.length === 0} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}

export function Logs() {
  const [tab, setTab] = useState<Kind | 'opt'>('intercept');
  return (
    <Card>
      <Tabs<Kind | 'opt'>
        tabs={[
          ['intercept', t('logs.intercepts')],
          ['block', t('logs.blocks')],
          ['opt', t('nav.optlog')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'opt' ? <OperationLog /> : <LogView key={tab} kind={tab} />}
    </Card>
  );
}
