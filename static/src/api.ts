// Calls of the console's JSON API. Every route is written out whole ("/api/module/action") at
// its call site: a test reads them from the built bundle and checks each against the server's
// route table.
import { clearToken, onUnauthorized, token } from './auth';
import { refusal } from './i18n';

export type ApiPath = `/api/${string}/${string}`;

// The server's refusal as the panel shows it (in the panel's language, i18n's refusal()), the
// server's own words, and the HTTP status it came with.
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly server = message,
  ) {
    super(message);
  }
}

// The panel shows every refusal in its own language, so it asks for the words behind an English
// panel's "Fail" (and for the line of a list that was refused); other callers get "Fail".
const kFullRefusal = { 'X-Refusal-Text': 'full' };

const kTimeoutMs = 60_000;

// A body already written as JSON text: for numbers beyond what a JS number holds exactly (the
// 64-bit record ids of a DNS vendor).
export class JsonText {
  constructor(readonly text: string) {}
}

async function sendOnce(path: ApiPath, body: unknown, timeoutMs: number, auth: string): Promise<Response> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  const form = body instanceof FormData;
  const h: Record<string, string> = { ...kFullRefusal };
  // A form sets its own multipart type with the boundary.
  if (!form) h['Content-Type'] = 'application/json';
  if (auth) h['Authorization'] = 'pl ' + auth;
  try {
    return await fetch(path, {
      method: 'POST',
      headers: h,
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

// A call refused for a token that another tab has replaced meanwhile goes again with the new one.
async function send(path: ApiPath, body: unknown, timeoutMs = kTimeoutMs): Promise<Response> {
  const sent = token();
  const r = await sendOnce(path, body, timeoutMs, sent);
  const now = token();
  if (r.status === 401 && now && now !== sent) return sendOnce(path, body, timeoutMs, now);
  return r;
}

function refused(r: Response, message: string): never {
  if (r.status === 401) {
    clearToken();
    onUnauthorized();
  }
  const text = message || r.statusText || 'HTTP ' + r.status;
  throw new ApiError(refusal(text), r.status, text);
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

// A download (exports): saves the reply as a file under the server's name (or the panel's own);
// a JSON reply is the server's refusal. A CSV whose header the panel words itself gets its
// first line replaced.
export async function download(path: ApiPath, body: unknown, fallbackName: string, opts: { name?: string; header?: string[] } = {}): Promise<void> {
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
  let blob = await r.blob();
  if (opts.header) {
    // Only the first line is read; the rows stay as the server wrote them.
    const head = new Uint8Array(await blob.slice(0, 64 * 1024).arrayBuffer());
    const end = head.indexOf(10);
    if (end >= 0) blob = new Blob([csvLine(opts.header) + '\n', blob.slice(end + 1)], { type: blob.type });
  }
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  const disposition = r.headers.get('Content-Disposition') || '';
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
  a.download = opts.name ?? (m ? decodeURIComponent(m[1]) : fallbackName);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
}

function csvLine(cells: string[]): string {
  return cells.map((c) => (/[",\n\r]/.test(c) ? '"' + c.replace(/"/g, '""') + '"' : c)).join(',');
}

export function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
