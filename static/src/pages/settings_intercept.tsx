// The page the engine shows a blocked visitor: its description (HTML) and, optionally, the panel
// logo in place of its image. The preview runs in a sandboxed frame with no script and nothing
// loaded from elsewhere, so the edited HTML can do nothing inside the panel.
import { useState } from 'preact/hooks';
import { api } from '../api';
import { t } from '../i18n';
import { Card, Field, Form, Loading, formatNumber, useLoad, useSiteName } from '../ui';

interface InterceptFigures {
  count: { todayCount: number; allCount: number };
  siteTop5: { server_name: string; total: number }[] | null;
}

// A stand-alone document: scripts never run in a sandbox without allow-scripts, and the policy
// keeps it from fetching anything but inline images.
export function previewDocument(description: string, logo: string): string {
  const img = logo ? `<img alt="" src="${logo.replace(/"/g, '&quot;')}" style="max-height:64px">` : '';
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'">` +
    '<style>body{font:14px sans-serif;text-align:center;padding:24px;color:#333}.desc{margin-top:16px;line-height:1.6}</style>' +
    `</head><body>${img}<div class="desc">${description}</div></body></html>`
  );
}

export function InterceptPageEditor({ description, reload }: { description: string; reload: () => void }) {
  const [text, setText] = useState(description);
  const [withLogo, setWithLogo] = useState(false);
  const [saved, setSaved] = useState('');
  const figures = useLoad(() => api<InterceptFigures>('/api/overview/intercept_page', {}), []);
  const siteName = useSiteName();
  const brand = useLoad(() => api<{ logo: string }>('/api/config/title', {}), []);
  const logo = withLogo && brand.data?.logo?.startsWith('data:image/') ? brand.data.logo : '';
  return (
    <Card title={t('settings.block_page')}>
      <Loading state={figures} />
      {figures.data && (
        <p class="muted" data-testid="intercept-figures">
          {t('dash.blocked')} {formatNumber(figures.data.count.todayCount)} · {t('settings.blocked_in_all')}{' '}
          {formatNumber(figures.data.count.allCount)}
          {(figures.data.siteTop5 ?? []).length > 0 && ' · ' + (figures.data.siteTop5 ?? []).map((s) => t('settings.site_blocked', { site: siteName(s.server_name), n: formatNumber(s.total) })).join(', ')}
        </p>
      )}
      <Form
        testid="intercept-page"
        submit={t('settings.save_and_apply')}
        done=""
        onSubmit={async () => {
          setSaved('');
          await api<string>('/api/config/set_intercept_page', withLogo ? { data: text, type: 'logo' } : { data: text });
          setSaved(t('settings.block_page_saved'));
          reload();
        }}
      >
        <Field label={t('settings.description_html')}>
          <textarea name="description" rows={4} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} required />
        </Field>
        <label class="check">
          <input type="checkbox" name="logo" checked={withLogo} onChange={(e) => setWithLogo((e.target as HTMLInputElement).checked)} /> {t('settings.use_the_panel_logo')}
        </label>
      </Form>
      {saved && (
        <div class="notice" role="status" data-testid="intercept-page-saved">
          {saved}
        </div>
      )}
      <div class="preview">
        <span class="label">{t('settings.preview')}</span>
        <iframe data-testid="intercept-preview" title={t('settings.preview')} sandbox="" srcdoc={previewDocument(text, logo)} />
      </div>
    </Card>
  );
}
