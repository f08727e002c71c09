// The panel's pages by front-end route. A route is a path without a file suffix, so the server
// answers it with the panel page.
import type { FunctionComponent } from 'preact';
import type { TextKey } from './i18n';
import { Dashboard } from './pages/dashboard';
import { AccessLists } from './pages/lists';
import { Logs } from './pages/logs';
import { Protection } from './pages/protection';
import { Settings } from './pages/settings';

export interface Route {
  path: string;
  label: TextKey;
  page: FunctionComponent;
}

export const routes: Route[] = [
  { path: '/dashboard', label: 'nav.dashboard', page: Dashboard },
  { path: '/protection', label: 'nav.protection', page: Protection },
  { path: '/lists', label: 'nav.lists', page: AccessLists },
  { path: '/logs', label: 'nav.logs', page: Logs },
  { path: '/settings', label: 'nav.settings', page: Settings },
];
