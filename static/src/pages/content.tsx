// Cache acceleration and content replacement, per site.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { Card, Tabs } from '../ui';
import { CacheSites } from './content_cache';
import { ReplaceSites } from './content_replace';

export function Content() {
  const [tab, setTab] = useState<'cache' | 'replace'>('cache');
  return (
    <Card>
      <Tabs<'cache' | 'replace'>
        tabs={[
          ['cache', t('content.cache_acceleration')],
          ['replace', t('content.content_replacement')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'cache' ? <CacheSites /> : <ReplaceSites />}
    </Card>
  );
}
