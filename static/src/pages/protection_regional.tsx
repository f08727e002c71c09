// Regional restrictions: block, or allow only, requests from chosen regions.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { listOf, t } from '../i18n';
import { regionName } from '../regions';
import { ActionButton, DeleteButton, Form, Input, Loading, Pager, formatNumber, useLoad, EmptyRow } from '../ui';

interface RegionRule {
  region_id: string;
  region: string[] | string;
  site: string;
  status: boolean;
  time: number;
  types: string;
  uri: string;
  count: number;
}

export function Regional() {
  const [page, setPage] = useState(1);
  const [regions, setRegions] = useState('');
  const [types, setTypes] = useState('refuse');
  const [uri, setUri] = useState('');
  const size = 20;
  const list = useLoad(() => api<{ total: number; list: RegionRule[] }>('/api/wafrules/get_regional_restrictions_rules', { searchStr: '', p: page, p_size: size }), [page]);
  return (
    <div>
      <Form
        class="inline-form"
        testid="add-region"
        submit={t('common.add')}
        done={t('common.added_done')}
        onSubmit={async () => {
          const region = regions.split(/[,，\s]+/).filter(Boolean);
          await api('/api/wafrules/add_regional_restrictions_rules', { site_ids: ['allsite'], type: types, region, add_type: 'province', uri });
          setRegions('');
          list.reload();
        }}
      >
        <select value={types} onChange={(e) => setTypes((e.target as HTMLSelectElement).value)}>
          <option value="refuse">{t('prot.block')}</option>
          <option value="accept">{t('prot.allow_only')}</option>
        </select>
        <Input placeholder={t('prot.regions_comma_separated')} value={regions} onValue={setRegions} required />
        <Input placeholder="URI" value={uri} onValue={setUri} />
      </Form>
      <Loading state={list} />
      <table class="table" data-testid="regions">
        <tbody>
          {(list.data?.list ?? []).map((r) => (
            <tr>
              <td>{r.site}</td>
              <td>{r.types === 'refuse' ? t('prot.block') : t('prot.allow_only')}</td>
              <td class="wrap">{listOf((Array.isArray(r.region) ? r.region : [String(r.region)]).map((n) => regionName(n) || n))}</td>
              <td>{r.uri}</td>
              <td class="num">{formatNumber(r.count)}</td>
              <td>
                <ActionButton onClick={async () => (await api('/api/wafrules/set_regional_restrictions_rules', { region_id: r.region_id, status: !r.status }), list.reload())}>
                  {r.status ? t('common.enabled') : t('common.disabled')}
                </ActionButton>
                <DeleteButton run={() => api('/api/wafrules/del_regional_restrictions_rules', { region_id: [r.region_id] })} done={list.reload} />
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
