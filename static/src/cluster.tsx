// The console's cluster role as the server reports it (get_config's cluster_state: 0 standalone,
// 1 cluster master, 2 controlled node). It is fixed for the life of the server process, so it
// is asked for once per page load. The cluster pages use it: their routes exist only on a master.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { api, message } from './api';
import { t } from './i18n';
import { ErrorText } from './ui';

export const kMaster = 1;

export interface PanelConfig {
  config: { language?: string };
  cluster_state?: number;
}

let asked: Promise<PanelConfig> | undefined;

// The settings as the page load first read them, shared by the shell (language) and the role;
// a failed request is asked again on the next call.
export function panelConfig(): Promise<PanelConfig> {
  asked ??= api<PanelConfig>('/api/config/get_config', {}).catch((e) => {
    asked = undefined;
    throw e;
  });
  return asked;
}

export function clusterRole(): Promise<number> {
  return panelConfig().then((c) => Number(c.cluster_state ?? 0) || 0);
}

function useRole(): { role?: number; error: string } {
  const [state, setState] = useState<{ role?: number; error: string }>({ error: '' });
  useEffect(() => {
    let live = true;
    clusterRole().then(
      (role) => live && setState({ role, error: '' }),
      (e) => live && setState({ error: message(e) }),
    );
    return () => {
      live = false;
    };
  }, []);
  return state;
}

// The role once known (undefined before, and after a failed request).
export function useClusterRole(): number | undefined {
  return useRole().role;
}

export function isMaster(role: number | undefined): boolean {
  return role === kMaster;
}

// A cluster page's body: shown on a master; elsewhere a calm word that the page needs one
// (no request is made to routes this console does not have).
export function MasterOnly({ children }: { children: ComponentChildren }) {
  const { role, error } = useRole();
  if (error) return <ErrorText text={error} />;
  if (role === undefined) return <div class="muted">{t('common.loading')}</div>;
  if (!isMaster(role))
    return (
      <div class="card muted" data-testid="needs-master">
        {t('cluster.this_page_is_available_on')}
      </div>
    );
  return <>{children}</>;
}
