// Regional restrictions: block, or allow only, requests from chosen regions, for one site or all.
// Regions are chosen from the console's catalogue: Chinese provinces go to the engine's province
// file and everything else (countries, world areas, mainland China, outside it) to its city file, so
// a name the engine would never match cannot be typed in.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { listOf, t } from '../i18n';
import { regionName } from '../regions';
import { ActionButton, DeleteButton, ErrorText, Field, Form, Loading, Pager, TableHead, Tick, formatNumber, useLoad, useSites, EmptyRow } from '../ui';

interface RegionRule {
  region_id: string;
  region: Record<string, string> | string[] | string;
  site: string;
  status: boolean;
  time: number;
  types: string;
  uri: string;
  count: number;
}

// The catalogue as the console installs it; a part that is missing or of another shape offers nothing.
interface Catalogue {
  common?: unknown;
  province?: unknown;
  world?: unknown;
}

const names = (v: unknown): string[] => (Array.isArray(v) ? v.filter((n): n is string => typeof n === 'string' && n !== '') : []);

// The groups offered for one kind of rule, each a heading and its names.
export function regionGroups(c: Catalogue | undefined, kind: 'province' | 'city'): [string, string[]][] {
  if (!c) return [];
  if (kind === 'province') return [[t('prot.provinces'), names(c.province)]];
  const out: [string, string[]][] = [[t('prot.common_regions'), names(c.common)]];
  if (c.world && typeof c.world === 'object' && !Array.isArray(c.world))
    for (const [area, list] of Object.entries(c.world as Record<string, unknown>)) out.push([regionName(area) || area, names(list)]);
  return out.filter(([, list]) => list.length > 0);
}

const shown = (n: string) => regionName(n) || n;

// The engine file keeps a rule's regions as an object of names.
const ruleRegions = (r: RegionRule['region']): string[] =>
  Array.isArray(r) ? r : r && typeof r === 'object' ? Object.keys(r) : [String(r)];

export function Regional() {
  const [page, setPage] = useState(1);
  const [chosen, setChosen] = useState<string[]>([]);
  const [kind, setKind] = useState<'province' | 'city'>('province');
  const [types, setTypes] = useState('refuse');
  const [site, setSite] = useState('allsite');
  const [uri, setUri] = useState('');
  const size = 20;
  const sites = useSites();
  const catalogue = useLoad(() => api<Catalogue>('/api/wafrules/get_regional_restrictions', {}), []);
  const list = useLoad(() => api<{ total: number; list: RegionRule[] }>('/api/wafrules/get_regional_restrictions_rules', { searchStr: '', p: page, p_size: size }), [page]);
  return (
    <div>
      <Loading state={catalogue} />
      <Form
        testid="add-region"
        submit={t('common.add')}
        done={t('common.added_done')}
        onSubmit={async () => {
          if (chosen.length === 0) throw new Error(t('prot.choose_at_least_one_region'));
          await api('/api/wafrules/add_regional_restrictions_rules', { site_ids: [site], type: types, region: chosen, add_type: kind, uri: uri.trim() });
          setChosen([]);
          list.reload();
        }}
      >
        <div class="inline-form">
          <select name="site" value={site} onChange={(e) => setSite((e.target as HTMLSelectElement).value)}>
            <option value="allsite">{t('prot.every_site')}</option>
            {(sites.data ?? []).map((s) => (
              <option value={s.site_id}>{s.site_name}</option>
            ))}
          </select>
          <select name="types" value={types} onChange={(e) => setTypes((e.target as HTMLSelectElement).value)}>
            <option value="refuse">{t('prot.block')}</option>
            <option value="accept">{t('prot.allow_only')}</option>
          </select>
          <select
            name="kind"
            value={kind}
            onChange={(e) => {
              setKind((e.target as HTMLSelectElement).value as 'province' | 'city');
              setChosen([]);
            }}
          >
            <option value="province">{t('prot.provinces')}</option>
            <option value="city">{t('prot.countries_and_areas')}</option>
          </select>
          <input name="uri" placeholder={t('prot.uri_every_uri_when_empty')} value={uri} onInput={(e) => setUri((e.target as HTMLInputElement).value)} />
        </div>
        <ErrorText text={sites.error} />
        {regionGroups(catalogue.data, kind).map(([heading, list]) => (
          <Field label={heading}>
            <div class="check-row" data-testid="region-choices">
              {list.map((n) => (
                <Tick item={n} chosen={chosen} onChange={setChosen}>
                  {shown(n)}
                </Tick>
              ))}
            </div>
          </Field>
        ))}
        {chosen.length > 0 && (
          <p class="muted" data-testid="region-chosen">
            {listOf(chosen.map(shown))}
          </p>
        )}
      </Form>
      <Loading state={list} />
      <table class="table" data-testid="regions">
        <TableHead cols={[t('common.site'), t('prot.action'), t('prot.regions'), 'URI', [t('common.hits'), 'num'], t('common.actions')]} />
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr key={r.region_id}>
              <td>{r.site}</td>
              <td>{r.types === 'refuse' ? t('prot.block') : t('prot.allow_only')}</td>
              <td class="wrap">{listOf(ruleRegions(r.region).map(shown))}</td>
              <td>{r.uri}</td>
              <td class="num">{formatNumber(r.count)}</td>
              <td>
                <ActionButton onClick={async () => (await api('/api/wafrules/set_regional_restrictions_rules', { region_id: r.region_id, status: !r.status }), list.reload())}>
                  {r.status ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
                <DeleteButton what={t('del.regional', { site: r.site, regions: listOf(ruleRegions(r.region).map(shown)) })} run={() => api('/api/wafrules/del_regional_restrictions_rules', { region_id: [r.region_id] })} done={list.reload} />
              </td>
            </tr>
          ))}
          <EmptyRow cols={6} show={list.data !== undefined && !list.data?.list?.length} />
        </tbody>
      </table>
      <Pager page={page} size={size} total={list.data?.total ?? 0} onPage={setPage} />
    </div>
  );
}
