// Protection: the global and per-site settings, custom rules, verification rules, exclusion
// rules and regional restrictions, one tab each.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { Card, Tabs } from '../ui';
import { CustomRules } from './protection_custom';
import { ExclusionRules } from './protection_exclusive';
import { Regional } from './protection_regional';
import { ProtectionSettings } from './protection_settings';
import { Verification } from './protection_verify';

type Tab = 'global' | 'custom' | 'verify' | 'exclusive' | 'region';

export function Protection() {
  const [tab, setTab] = useState<Tab>('global');
  return (
    <Card>
      <Tabs<Tab>
        tabs={[
          ['global', t('prot.protection_settings')],
          ['custom', t('prot.custom_rules')],
          ['verify', t('prot.verification')],
          ['exclusive', t('prot.exclusion_rules')],
          ['region', t('prot.regions')],
        ]}
        value={tab}
        onChange={setTab}
      />
      {tab === 'global' && <ProtectionSettings />}
      {tab === 'custom' && <CustomRules />}
      {tab === 'verify' && <Verification />}
      {tab === 'exclusive' && <ExclusionRules />}
      {tab === 'region' && <Regional />}
    </Card>
  );
}
