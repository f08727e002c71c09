// Content replacement: per site a switch and the rules that replace a text in the site's
// responses, with their hit counts.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import { ActionButton, DeleteButton, EmptyRow, Form, Input, Loading, TableHead, formatNumber, formatTime, useLoad, useSites, type SiteName } from '../ui';
import { EditableRows } from './content_rows';

interface ReplaceRule {
  match_type: string;
  match_value: string;
  keyward: string;
  re_value: string;
  key: string;
  timestamp?: number;
  hit?: number;
}

type Fields = Pick<ReplaceRule, 'match_type' | 'match_value' | 'keyward' | 're_value'>;

const groupLabel = (g: string) => (g === 'uri_rules' ? t('content.uri_rule') : t('content.whole_site'));

function RuleForm(props: { initial?: ReplaceRule; testid: string; submit: string; onSubmit: (f: Fields) => Promise<unknown>; onCancel?: () => void }) {
  const i = props.initial;
  const [group, setGroup] = useState(i?.match_type ?? 'site_rules');
  const [uri, setUri] = useState(i?.match_value ?? '');
  const [from, setFrom] = useState(i?.keyward ?? '');
  const [to, setTo] = useState(i?.re_value ?? '');
  return (
    <Form
      class="inline-form"
      testid={props.testid}
      submit={props.submit}
      onSubmit={async () => {
        await props.onSubmit({ match_type: group, match_value: group === 'uri_rules' ? uri : '', keyward: from, re_value: to });
        if (!i) (setFrom(''), setTo(''));
      }}
      extra={
        props.onCancel && (
          <button type="button" class="btn plain" onClick={props.onCancel}>
            {t('common.cancel')}
          </button>
        )
      }
    >
      {/* A rule's group never changes once it is stored. */}
      <select name="match_type" value={group} disabled={!!i} onChange={(e) => setGroup((e.target as HTMLSelectElement).value)} aria-label={t('content.applies_to')}>
        <option value="site_rules">{groupLabel('site_rules')}</option>
        <option value="uri_rules">{groupLabel('uri_rules')}</option>
      </select>
      {group === 'uri_rules' && <Input name="match_value" placeholder="/path" value={uri} onValue={setUri} required />}
      <Input name="keyward" placeholder={t('content.find')} value={from} onValue={setFrom} required />
      <Input name="re_value" placeholder={t('content.replace_with')} value={to} onValue={setTo} required />
    </Form>
  );
}

function SiteRules({ site }: { site: SiteName }) {
  const who = { site_id: site.site_id, site_name: site.site_name };
  const rules = useLoad(async () => (await api<ReplaceRule[] | null>('/api/replace/get_rules', who)) ?? [], [site.site_id]);
  // The server keeps the switch but offers no read of it: both ways are offered, each saying what it did.
  const turn = (open: boolean) => api<string>('/api/replace/add_rules', { ...who, open });
  return (
    <div class="replace" data-testid="replace-site">
      <div class="toolbar">
        <ActionButton testid="replace-on" done={t('common.switched_on')} onClick={() => turn(true)}>
          {t('content.switch_on')}
        </ActionButton>
        <ActionButton testid="replace-off" done={t('common.switched_off')} onClick={() => turn(false)}>
          {t('content.switch_off')}
        </ActionButton>
      </div>
      <RuleForm
        testid="add-replace"
        submit={t('common.add')}
        onSubmit={async (f) => {
          await api('/api/replace/add_rules_info', { ...who, ...f });
          rules.reload();
        }}
      />
      <Loading state={rules} />
      <table class="table compact" data-testid="replace-rules">
        <TableHead cols={[t('content.applies_to'), t('content.find_2'), t('content.replace_with'), [t('common.hits'), 'num'], t('common.time'), t('common.actions')]} />
        <EditableRows
          rows={rules.data ?? []}
          keyOf={(r) => r.key}
          cols={6}
          editor={(r, done) => (
            <RuleForm
              initial={r}
              testid="edit-replace"
              submit={t('common.save')}
              onCancel={done}
              onSubmit={async (f) => {
                await api('/api/replace/update_rules', { ...who, key: r.key, ...f });
                done();
                rules.reload();
              }}
            />
          )}
          row={(r, edit) => (
            <>
              <td>{r.match_type === 'uri_rules' ? r.match_value : groupLabel(r.match_type)}</td>
              <td class="wrap">{r.keyward}</td>
              <td class="wrap">{r.re_value}</td>
              <td class="num">
                {formatNumber(r.hit ?? 0)}{' '}
                {(r.hit ?? 0) > 0 && (
                  <ActionButton title={t('common.reset_hits')} onClick={async () => (await api('/api/replace/clear_hit', { site_id: site.site_id, key: r.key, type: '1' }), rules.reload())}>
                    ↺
                  </ActionButton>
                )}
              </td>
              <td>{formatTime(r.timestamp)}</td>
              <td>
                <button type="button" class="btn plain" onClick={edit}>
                  {t('common.edit')}
                </button>
                <DeleteButton
                  what={t('del.replace_rule', { name: r.keyward })}
                  run={() => api('/api/replace/delete_rules', { ...who, key: r.key, match_type: r.match_type, match_value: r.match_value, keyward: r.keyward, re_value: r.re_value })}
                  done={rules.reload}
                />
              </td>
            </>
          )}
        />
      </table>
    </div>
  );
}

export function ReplaceSites() {
  const sites = useSites();
  const [open, setOpen] = useState<string>();
  return (
    <div>
      <Loading state={sites} />
      <table class="table" data-testid="content-replace">
        <tbody>
          <EmptyRow cols={1} show={(sites.data ?? []).length === 0 && !sites.loading} />
          {(sites.data ?? []).map((s) => (
            <>
              <tr key={s.site_id} data-site={s.site_id}>
                <td>
                  <button type="button" class="btn plain" data-testid="replace-expand" onClick={() => setOpen(open === s.site_id ? undefined : s.site_id)}>
                    {open === s.site_id ? '▾' : '▸'} {s.site_name}
                  </button>
                </td>
              </tr>
              {open === s.site_id && (
                <tr>
                  <td>
                    <SiteRules site={s} />
                  </td>
                </tr>
              )}
            </>
          ))}
        </tbody>
      </table>
    </div>
  );
}
