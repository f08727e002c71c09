// The access token of this browser: kept in localStorage (readable by this origin's pages only),
// shared by every tab of the panel while it is valid, refreshed before it expires by one tab at
// a time, and gone from every tab at a logout or when the server refuses it.
import { api } from './api';

const kToken = 'pl.token';
const kExpires = 'pl.expires';
const kEntrance = 'pl.entrance';

let refreshTimer: ReturnType<typeof setTimeout> | undefined;
let unauthorized: () => void = () => {};

function expires(): number {
  return Number(localStorage.getItem(kExpires) || 0);
}

export function token(): string {
  const t = localStorage.getItem(kToken) || '';
  // A token past its lifetime is no login: the server would refuse it anyway.
  if (t && expires() && expires() <= Date.now()) {
    clearToken();
    return '';
  }
  return t;
}

export interface TokenReply {
  prefix: string;
  token: string;
  ttl: number; // seconds
}

export function keepToken(t: TokenReply): void {
  localStorage.setItem(kToken, t.token);
  localStorage.setItem(kExpires, String(Date.now() + t.ttl * 1000));
  scheduleRefresh();
}

export function clearToken(): void {
  localStorage.removeItem(kToken);
  localStorage.removeItem(kExpires);
  if (refreshTimer) clearTimeout(refreshTimer);
  refreshTimer = undefined;
}

export function onUnauthorized(): void {
  unauthorized();
}
export function setUnauthorizedHandler(f: () => void): void {
  unauthorized = f;
}

// Another tab logged out, was refused, or refreshed the token: this tab follows.
addEventListener('storage', (e) => {
  if (e.key !== kToken && e.key !== kExpires && e.key !== null) return;
  if (!localStorage.getItem(kToken)) {
    if (refreshTimer) clearTimeout(refreshTimer);
    refreshTimer = undefined;
    unauthorized();
  } else scheduleRefresh();
});

// The secret entrance path the login page was reached through: after a logout the browser goes
// back there (any other path would show the panel's not-found page to a logged-out session).
export function rememberEntrance(path: string): void {
  localStorage.setItem(kEntrance, path);
}
export function entrance(): string {
  return localStorage.getItem(kEntrance) || '/';
}

// One tab at a time refreshes; the others find the new token in storage. A refresh revokes the
// token it replaces, so a tab that refreshed what another tab had refreshed already would
// refuse every tab's calls.
async function refreshOnce(seen: number): Promise<void> {
  const run = async () => {
    if (expires() !== seen || !token()) return; // another tab was first
    keepToken(await api<TokenReply>('/api/user/refresh', {}));
  };
  if (navigator.locks) await navigator.locks.request('pl.token-refresh', run);
  else await run();
}

// Refreshes when four fifths of the lifetime are gone (at least 10 s before the end).
export function scheduleRefresh(): void {
  if (refreshTimer) clearTimeout(refreshTimer);
  const seen = expires();
  if (!seen || !token()) return;
  const left = seen - Date.now();
  const wait = Math.max(1000, Math.min(left * 0.8, left - 10_000));
  refreshTimer = setTimeout(async () => {
    try {
      await refreshOnce(seen);
    } catch {
      // A refusal already sent the browser to the login; a network fault retries soon.
      if (token() && expires() === seen) {
        localStorage.setItem(kExpires, String(Math.max(Date.now() + 30_000, seen)));
      }
    }
    scheduleRefresh();
  }, wait);
}
