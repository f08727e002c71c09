// Cache acceleration and content replacement, per site.
import { useState } from 'preact/hooks';
import { tr } from '../i18n';
import { Card, Tabs } from '../ui';
import { CacheSites } from './content_cache';
import { ReplaceSites } from './content_replace';

export function Content() {
  const [tab, setTab] = useState<'cache' | 'replace'>('cache');
  return (
    <Card>
      <Tabs<'cache' | 'replace'>
        tabs={[
          ['cache', tr('缓存加速', 'Cache acceleration')],
          ['replace', tr('内容替换', 'Content replacement')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'cache' ? <CacheSites /> : <ReplaceSites />}
    </Card>
  );
}
