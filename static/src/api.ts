// Calls of the console's JSON API. Every route is written out whole ("/api/module/action") at
// its call site: a test reads them from the built bundle and checks each against the server's
// route table.
import { clearToken, onUnauthorized, token } from './auth';

export type ApiPath = `/api/${string}/${string}`;

// The server's refusal: its own text, and the HTTP status it came with.
export class ApiError extends Error {
  constructor(message: string, readonly status: number) {
    super(message);
  }
}

const kTimeoutMs = 60_000;

// A body already written as JSON text: for numbers beyond what a JS number holds exactly (the
// 64-bit record ids of a DNS vendor).
export class JsonText {
  constructor(readonly text: string) {}
}

function headers(json: boolean): Record<string, string> {
  const h: Record<string, string> = {};
  if (json) h['Content-Type'] = 'application/json';
  const t = token();
  if (t) h['Authorization'] = 'pl ' + t;
  return h;
}

async function send(path: ApiPath, body: unknown, timeoutMs = kTimeoutMs): Promise<Response> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  const form = body instanceof FormData;
  try {
    return await fetch(path, {
      method: 'POST',
      // A form sets its own multipart type with the boundary.
      headers: headers(!form),
      body: form ? body : body instanceof JsonText ? body.text : JSON.stringify(body ?? {}),
      credentials: 'same-origin',
      signal: ctl.signal,
    });
  } catch (e) {
    throw new ApiError(ctl.signal.aborted ? 'timeout' : String((e as Error).message || e), 0);
  } finally {
    clearTimeout(timer);
  }
}

function refused(r: Response, message: string): never {
  if (r.status === 401) {
    clearToken();
    onUnauthorized();
  }
  throw new ApiError(message || r.statusText || 'HTTP ' + r.status, r.status);
}

// One call: the reply's "res" on success (code 0), else an ApiError with the server's text.
// A FormData body goes as a multipart upload. Calls that wait for an outside program
// (certificate issuance) give a longer time limit.
export async function api<T = any>(path: ApiPath, body: unknown = {}, timeoutMs = kTimeoutMs): Promise<T> {
  const r = await send(path, body, timeoutMs);
  const text = await r.text();
  let reply: { code?: number; res?: unknown } | null = null;
  try {
    reply = JSON.parse(text);
  } catch {
    reply = null;
  }
  if (!reply || typeof reply !== 'object') refused(r, r.ok ? 'bad reply' : '');
  if (!r.ok || reply.code !== 0) refused(r, typeof reply.res === 'string' ? reply.res : JSON.stringify(reply.res ?? ''));
  return reply.res as T;
}

// A download (exports): saves the reply as a file; a JSON reply is the server's refusal.
export async function download(path: ApiPath, body: unknown, fallbackName: string): Promise<void> {
  const r = await send(path, body);
  const type = r.headers.get('Content-Type') || '';
  if (!r.ok || type.startsWith('application/json')) {
    let message = '';
    try {
      const reply = await r.json();
      message = typeof reply.res === 'string' ? reply.res : '';
    } catch {
      /* not JSON */
    }
    refused(r, message);
  }
  const blob = await r.blob();
  const disposition = r.headers.get('Content-Disposition') || '';
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = m ? decodeURIComponent(m[1]) : fallbackName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
}

export function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
