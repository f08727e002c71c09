// The menu rows the logged-in user may see (multi/menu_list). A role limits a user to the menu
// rows granted to it; the navigation shows a page only when one of the rows the page names is
// among them. Read once per panel load and shared by every reader.
import { useEffect, useState } from 'preact/hooks';
import { api } from './api';

export interface MenuRow {
  id: number;
  name: string;
  uri: string;
  pid: number;
  sort: number;
  status: number;
  child: MenuRow[] | null;
}

let pending: Promise<MenuRow[]> | undefined;

// The user's menu tree; a failed read is tried again at the next call.
export function loadMenu(): Promise<MenuRow[]> {
  if (!pending) {
    pending = api<MenuRow[] | null>('/api/multi/menu_list', {}).then((rows) => rows ?? []);
    pending.catch(() => (pending = undefined));
  }
  return pending;
}

// Every row of the tree by its front-end uri.
export function menuUris(rows: MenuRow[]): Set<string> {
  const out = new Set<string>();
  const walk = (list: MenuRow[] | null) => list?.forEach((r) => (out.add(r.uri), walk(r.child)));
  walk(rows);
  return out;
}

// The menu rows that open each page of the panel (by its front-end route) to a user limited by
// a role. A page not named here is open to every user; the server still checks each call.
export const pageMenus: Record<string, readonly string[]> = {
  '/dashboard': ['/dashboard'],
  '/sites': ['/site'],
  '/protection': ['/global', '/area', '/recaptcha'],
  '/lists': ['/rule'],
  '/content': ['/site'],
  '/certificates': ['/site'],
  '/logs': ['/attack', '/logs'],
  '/reports': ['/attack'],
  '/users': ['/config'],
  '/alerts': ['/config'],
  '/settings': ['/config'],
  '/system': ['/config'],
};

// The cluster pages (under /cluster/) have no menu row of their own: the settings row opens them.
const kClusterMenus: readonly string[] = ['/config'];

// Whether the page at this front-end route is open with these granted rows; every page is
// while the menu is unknown.
export function menuAllows(granted: Set<string> | undefined, path: string): boolean {
  const wanted = pageMenus[path] ?? (path.startsWith('/cluster/') ? kClusterMenus : undefined);
  if (!wanted || !granted) return true;
  return wanted.some((u) => granted.has(u));
}

export interface MenuState {
  granted: Set<string> | undefined;
  ready: boolean;
}

// The user's menu rows for a component: not ready until the first answer (or failure) is in.
export function useMenu(): MenuState {
  const [state, setState] = useState<MenuState>({ granted: undefined, ready: false });
  useEffect(() => {
    let live = true;
    loadMenu().then(
      (rows) => live && setState({ granted: menuUris(rows), ready: true }),
      () => live && setState({ granted: undefined, ready: true }),
    );
    return () => {
      live = false;
    };
  }, []);
  return state;
}
