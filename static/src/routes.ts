// The panel's pages by front-end route. A route is a path without a file suffix, so the server
// answers it with the panel page. Each page is its own chunk, loaded when first opened, so the
// dashboard does not wait for the code of every other page.
import type { FunctionComponent } from 'preact';
import type { TextKey } from './i18n';

export interface Route {
  path: string;
  label: TextKey;
  load: () => Promise<FunctionComponent>;
  // Routes of one section follow each other; the navigation heads them with the section's name.
  section?: TextKey;
}

export const routes: Route[] = [
  { path: '/dashboard', label: 'nav.dashboard', load: () => import('./pages/dashboard').then((m) => m.Dashboard) },
  { path: '/monitor', label: 'nav.host_history', load: () => import('./pages/cluster_nodes_host').then((m) => m.HostHistory) },
  { path: '/sites', label: 'nav.sites', load: () => import('./pages/sites').then((m) => m.Sites) },
  { path: '/protection', label: 'nav.protection', load: () => import('./pages/protection').then((m) => m.Protection) },
  { path: '/lists', label: 'nav.lists', load: () => import('./pages/lists').then((m) => m.AccessLists) },
  { path: '/content', label: 'nav.content', load: () => import('./pages/content').then((m) => m.Content) },
  { path: '/certificates', label: 'nav.certificates', load: () => import('./pages/certificates').then((m) => m.Certificates) },
  { path: '/logs', label: 'nav.logs', load: () => import('./pages/logs').then((m) => m.Logs) },
  { path: '/reports', label: 'nav.reports', load: () => import('./pages/reports').then((m) => m.Reports) },
  { path: '/users', label: 'nav.users', load: () => import('./pages/admin').then((m) => m.Users) },
  { path: '/alerts', label: 'nav.alerts', load: () => import('./pages/admin').then((m) => m.Alerts) },
  { path: '/settings', label: 'nav.settings', load: () => import('./pages/settings').then((m) => m.Settings) },
  { path: '/account', label: 'nav.account', load: () => import('./pages/admin_system').then((m) => m.Account) },
  { path: '/system', label: 'nav.system', load: () => import('./pages/admin_system').then((m) => m.System) },
  { path: '/cluster/overview', label: 'nav.cluster.overview', section: 'nav.section.cluster', load: () => import('./pages/cluster_views').then((m) => m.ClusterOverviewPage) },
  {
    path: '/cluster/nodes',
    label: 'nav.cluster_nodes',
    section: 'nav.section.cluster',
    load: () => import('./pages/cluster_nodes').then((m) => m.ClusterNodes),
  },
  { path: '/cluster/load-balance', label: 'nav.cluster_lb', section: 'nav.section.cluster', load: () => import('./pages/cluster_lb').then((m) => m.LoadBalance) },
  { path: '/cluster/dns', label: 'nav.cluster_dns', section: 'nav.section.cluster', load: () => import('./pages/dns').then((m) => m.Dns) },
  { path: '/cluster/logs', label: 'nav.cluster.reports', section: 'nav.section.cluster', load: () => import('./pages/cluster_views').then((m) => m.ClusterReportsPage) },
];
