// Attack logs: intercepted requests and blocked addresses with time range, keyword and filters,
// CSV export, clearing, a row's detail with its request body, and releasing a blocked address.
import { useState } from 'preact/hooks';
import { api, download } from '../api';
import { t, tr } from '../i18n';
import { RangeSelect } from './reports';
import { ActionButton, Card, Dialog, ErrorText, Input, InterceptCells, Loading, Pager, SearchBox, TableHead, Tabs, formatTime, interceptCols, useLoad, type InterceptRow } from '../ui';

type Kind = 'intercept' | 'block';
interface Row extends InterceptRow {
  server_name: string;
  uri: string;
  method: string;
  action?: number;
  block_status?: number;
  blocking_time?: number;
  http_log_path?: string;
  user_agent?: string;
  node_id?: number;
}

const kFields = ['ip', 'host', 'request_uri', 'ip_country', 'user_agent'];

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

function Detail({ source, id, onClose }: { source: Source; id: number; onClose: () => void }) {
  const row = useLoad(() => api<Row | null>(kRoutes[source].info, { id }), [source, id]);
  const body = useLoad(() => (row.data ? requestBody(row.data, source.startsWith('cluster')) : Promise.resolve(null)), [row.data?.http_log_path]);
  return (
    <Dialog title={`#${id}`} onClose={onClose}>
      <Loading state={row} />
      {row.data && (
        <dl class="facts">
          {Object.entries(row.data).map(([k, v]) => (
            <>
              <dt>{k}</dt>
              <dd class="wrap">{k === 'time' ? formatTime(v as number) : String(v ?? '')}</dd>
            </>
          ))}
        </dl>
      )}
      {body.data?.post_http_log && <pre class="code">{body.data.post_http_log}</pre>}
    </Dialog>
  );
}

export function LogView({ kind, cluster = false }: { kind: Kind; cluster?: boolean }) {
  const [range, setRange] = useState('today');
  const [keyword, setKeyword] = useState('');
  const [search, setSearch] = useState('');
  const [filters, setFilters] = useState<Filter[]>([]);
  const [applied, setApplied] = useState<Filter[]>([]);
  const [page, setPage] = useState(1);
  const [detail, setDetail] = useState<number>();
  const size = 20;
  const source: Source = cluster ? (kind === 'intercept' ? 'cluster_intercept' : 'cluster_block') : kind;
  const route = kRoutes[source].list;
  const query = () => ({
    query_data: range,
    keyword: search,
    filters: applied.filter((f) => f.values.trim()).map((f) => ({ field: f.field, operand: f.operand, values: f.values })),
  });
  const list = useLoad(() => api<{ total: number; total_capped?: boolean; list: Row[] }>(route, { ...query(), p: page, p_size: size }), [source, range, search, applied, page]);
  const apply = (e: Event) => {
    e.preventDefault();
    setPage(1);
    setSearch(keyword);
    setApplied(filters);
  };
  const now = Date.now() / 1000;
  return (
    <div>
      <form class="toolbar" onSubmit={apply}>
        <RangeSelect value={range} onChange={(v) => (setRange(v), setPage(1))} />
        <Input type="search" placeholder={t('common.search')} value={keyword} onValue={setKeyword} />
        <button type="button" class="btn plain" onClick={() => setFilters([...filters, { field: 'ip', operand: '=', values: '' }])}>
          + filter
        </button>
        <button type="submit" class="btn primary">
          {t('common.search')}
        </button>
        <ActionButton onClick={() => download(route, { ...query(), export: 1 }, kind === 'intercept' ? 'intercept.csv' : 'block.csv')} testid="export-csv">
          {t('common.export')} CSV
        </ActionButton>
        <ActionButton kind="danger" confirm={t('common.confirm_delete')} onClick={async () => (await api(route, { ...query(), clear: 1 }), list.reload())}>
          {t('common.clear')}
        </ActionButton>
        {kind === 'block' && !cluster && (
          <ActionButton confirm="?" onClick={async () => (await api('/api/report/unset_all_ip', {}), list.reload())}>
            {t('logs.release_all')}
          </ActionButton>
        )}
      </form>
      {filters.map((f, i) => (
        <div class="toolbar">
          <select value={f.field} onChange={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, field: (e.target as HTMLSelectElement).value } : x)))}>
            {kFields.map((k) => (
              <option value={k}>{k}</option>
            ))}
          </select>
          <select value={f.operand} onChange={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, operand: (e.target as HTMLSelectElement).value as '=' | '!=' } : x)))}>
            <option value="=">=</option>
            <option value="!=">≠</option>
          </select>
          <Input value={f.values} onValue={(v) => setFilters(filters.map((x, j) => (j === i ? { ...x, values: v } : x)))} />
          <button type="button" class="btn plain" onClick={() => setFilters(filters.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <Loading state={list} />
      <table class="table" data-testid={`log-${kind}`}>
        <TableHead cols={[...interceptCols(), ...(cluster ? [tr('节点', 'Node')] : []), t('common.status'), t('common.actions')]} />
        <tbody>
          {(list.data?.list ?? []).map((r) => {
            const blocked = kind === 'block' && r.block_status === 1 && r.time + (r.blocking_time ?? 0) > now;
            return (
              <tr>
                <InterceptCells r={r} />
                {cluster && <td>{r.node_id}</td>}
                <td>
                  {kind === 'intercept'
                    ? r.action === 1
                      ? t('logs.observed')
                      : t('logs.blocked')
                    : blocked
                      ? `${t('logs.blocking')} (${r.blocking_time}s)`
                      : t('logs.released')}
                </td>
                <td>
                  <button type="button" class="btn plain" onClick={() => setDetail(r.id)}>
                    {t('logs.detail')}
                  </button>
                  {blocked && !cluster && (
                    <ActionButton onClick={async () => (await api('/api/report/unset_ip', { ip: r.ip, id: r.id }), list.reload())}>{t('logs.release')}</ActionButton>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} capped={list.data?.total_capped} onPage={setPage} />
      {detail !== undefined && <Detail source={source} id={detail} onClose={() => setDetail(undefined)} />}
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
            <tr>
              <td>{typeof r.create_time === 'number' ? formatTime(r.create_time) : r.create_time}</td>
              <td>{r.operator}</td>
              <td class="wrap">{r.content}</td>
            </tr>
          ))}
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
