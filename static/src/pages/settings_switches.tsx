// The panel's on/off settings and the server clock: time synchronisation (with a sync now),
// password complexity, the help widget and the CC-attack alerts.
import { useState } from 'preact/hooks';
import { api, type ApiPath } from '../api';
import { tr } from '../i18n';
import { ActionButton, Card } from '../ui';

export interface SwitchConfig {
  ntptime?: boolean;
  password_complexity?: boolean;
  worker?: boolean;
  warning_open?: boolean;
}

// One switch: it shows the stored value and sends 1 or 0; the server's text is shown beside it.
function Switch(props: { label: string; on: boolean; route: ApiPath; param: string; testid: string; reload: () => void }) {
  const [note, setNote] = useState('');
  return (
    <div class="switch-row" data-testid={props.testid}>
      <span class="label">{props.label}</span>
      <span class={props.on ? 'tag on' : 'tag off'} data-state={props.on ? 'on' : 'off'}>
        {props.on ? tr('已开启', 'On') : tr('已关闭', 'Off')}
      </span>
      <ActionButton
        onClick={async () => {
          setNote(await api<string>(props.route, { [props.param]: props.on ? 0 : 1 }));
          props.reload();
        }}
      >
        {props.on ? tr('关闭', 'Switch off') : tr('开启', 'Switch on')}
      </ActionButton>
      {note && <span class="muted"> {note}</span>}
    </div>
  );
}

export function Switches({ config, systemdate, reload }: { config: SwitchConfig; systemdate?: string; reload: () => void }) {
  const [synced, setSynced] = useState('');
  return (
    <Card title={tr('功能开关', 'Switches')}>
      <Switch testid="switch-ntp" label={tr('时间同步', 'Time synchronisation')} on={!!config.ntptime} route="/api/config/setntp" param="open" reload={reload} />
      <div class="switch-row">
        <span class="label">{tr('服务器时间', 'Server time')}</span>
        <span data-testid="systemdate">{systemdate}</span>
        <ActionButton
          onClick={async () => {
            setSynced(await api<string>('/api/config/sync_date', {}));
            reload();
          }}
        >
          {tr('立即同步', 'Sync now')}
        </ActionButton>
        {synced && <span class="muted"> {synced}</span>}
      </div>
      <Switch
        testid="switch-pwd"
        label={tr('密码复杂度验证', 'Password complexity')}
        on={!!config.password_complexity}
        route="/api/config/set_pwd"
        param="password_complexity"
        reload={reload}
      />
      <Switch testid="switch-help" label={tr('在线客服', 'Help widget')} on={config.worker !== false} route="/api/config/set_help" param="open" reload={reload} />
      <Switch
        testid="switch-warning"
        label={tr('CC 攻击告警', 'CC attack alerts')}
        on={config.warning_open !== false}
        route="/api/config/set_warning_open"
        param="warning_open"
        reload={reload}
      />
    </Card>
  );
}
