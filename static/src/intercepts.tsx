// An intercepted request as the dashboard and the logs list it. Region names come with their
// own table, so this lives apart from ui.tsx, which the login page loads too.
import { moduleName } from './engine_names';
import { formatTime } from './format';
import { t } from './i18n';
import { region } from './regions';

// The columns of an intercepted request, as the dashboard and the logs show it.
export function interceptCols(): string[] {
  return [t('common.time'), t('dash.ip'), t('dash.region'), t('dash.host_name'), t('dash.uri'), t('dash.type')];
}


// One intercepted request as the engine's tables hold it.
export interface InterceptRow {
  id: number;
  time: number;
  ip: string;
  ip_country: string;
  ip_province: string;
  ip_city: string;
  host: string;
  request_uri: string;
  uri?: string;
  risk_type: string;
}

// The cells under interceptCols().
export function InterceptCells({ r }: { r: InterceptRow }) {
  return (
    <>
      <td>{formatTime(r.time)}</td>
      <td>{r.ip}</td>
      <td>{region(r.ip_country, r.ip_province, r.ip_city)}</td>
      <td>{r.host}</td>
      <td class="wrap">{r.request_uri || r.uri}</td>
      <td>{moduleName(r.risk_type)}</td>
    </>
  );
}
