// The access token of this browser tab: kept in sessionStorage, refreshed before it expires.
import { api } from './api';

const kToken = 'pl.token';
const kExpires = 'pl.expires';
const kEntrance = 'pl.entrance';

let refreshTimer: ReturnType<typeof setTimeout> | undefined;
let unauthorized: () => void = () => {};

export function token(): string {
  return sessionStorage.getItem(kToken) || '';
}

export interface TokenReply {
  prefix: string;
  token: string;
  ttl: number; // seconds
}

export function keepToken(t: TokenReply): void {
  sessionStorage.setItem(kToken, t.token);
  sessionStorage.setItem(kExpires, String(Date.now() + t.ttl * 1000));
  scheduleRefresh();
}

export function clearToken(): void {
  sessionStorage.removeItem(kToken);
  sessionStorage.removeItem(kExpires);
  if (refreshTimer) clearTimeout(refreshTimer);
  refreshTimer = undefined;
}

export function onUnauthorized(): void {
  unauthorized();
}
export function setUnauthorizedHandler(f: () => void): void {
  unauthorized = f;
}

// The secret entrance path the login page was reached through: after a logout the browser goes
// back there (any other path would show the panel's not-found page to a logged-out session).
export function rememberEntrance(path: string): void {
  localStorage.setItem(kEntrance, path);
}
export function entrance(): string {
  return localStorage.getItem(kEntrance) || '/';
}

// Refreshes when four fifths of the lifetime are gone (at least 10 s before the end).
export function scheduleRefresh(): void {
  if (refreshTimer) clearTimeout(refreshTimer);
  const expires = Number(sessionStorage.getItem(kExpires) || 0);
  if (!expires || !token()) return;
  const left = expires - Date.now();
  const wait = Math.max(1000, Math.min(left * 0.8, left - 10_000));
  refreshTimer = setTimeout(async () => {
    try {
      keepToken(await api<TokenReply>('/api/user/refresh', {}));
    } catch {
      // A refusal already sent the browser to the login; a network fault retries soon.
      if (token()) {
        sessionStorage.setItem(kExpires, String(Math.max(Date.now() + 30_000, expires)));
        scheduleRefresh();
      }
    }
  }, wait);
}
