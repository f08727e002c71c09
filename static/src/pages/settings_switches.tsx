// The panel's on/off settings and the server clock: time synchronisation (with a sync now),
// password complexity, the help widget and the CC-attack alerts.
import { api, type ApiPath } from '../api';
import { t } from '../i18n';
import { ActionButton, Card } from '../ui';

export interface SwitchConfig {
  ntptime?: boolean;
  password_complexity?: boolean;
  worker?: boolean;
  warning_open?: boolean;
}

// One switch: it shows the stored value and sends 1 or 0, then says what it did.
export function Switch(props: { label: string; on: boolean; route: ApiPath; param: string; testid: string; reload: () => void }) {
  return (
    <div class="switch-row" data-testid={props.testid}>
      <span class="label">{props.label}</span>
      <span class={props.on ? 'tag on' : 'tag off'} data-state={props.on ? 'on' : 'off'}>
        {props.on ? t('settings.on') : t('settings.off')}
      </span>
      <ActionButton
        done={props.on ? t('common.switched_off') : t('common.switched_on')}
        onClick={async () => {
          await api<string>(props.route, { [props.param]: props.on ? 0 : 1 });
          props.reload();
        }}
      >
        {props.on ? t('settings.switch_off') : t('settings.switch_on')}
      </ActionButton>
    </div>
  );
}

export function Switches({ config, systemdate, reload }: { config: SwitchConfig; systemdate?: string; reload: () => void }) {
  return (
    <Card title={t('settings.switches')}>
      <Switch testid="switch-ntp" label={t('settings.time_synchronisation')} on={!!config.ntptime} route="/api/config/setntp" param="open" reload={reload} />
      <div class="switch-row">
        <span class="label">{t('settings.server_time')}</span>
        <span data-testid="systemdate" data-raw>
          {systemdate}
        </span>
        <ActionButton
          done={t('settings.clock_synced')}
          onClick={async () => {
            await api<string>('/api/config/sync_date', {});
            reload();
          }}
        >
          {t('settings.sync_now')}
        </ActionButton>
      </div>
      <Switch
        testid="switch-pwd"
        label={t('settings.password_complexity')}
        on={!!config.password_complexity}
        route="/api/config/set_pwd"
        param="password_complexity"
        reload={reload}
      />
      <Switch testid="switch-help" label={t('settings.help_widget')} on={config.worker !== false} route="/api/config/set_help" param="open" reload={reload} />
      <Switch
        testid="switch-warning"
        label={t('settings.cc_attack_alerts')}
        on={config.warning_open !== false}
        route="/api/config/set_warning_open"
        param="warning_open"
        reload={reload}
      />
    </Card>
  );
}
