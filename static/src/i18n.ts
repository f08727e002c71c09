// The panel's language and its labels by key (texts.ts). The server's texts are shown as it
// gives them; the engine's own names (module titles, kinds, regions) are mapped to keys where
// the panel shows them as labels.
import type { texts } from './texts';
import { loginTexts, type Entry } from './texts_login';

export type Lang = 'CN' | 'EN';
export type TextKey = keyof typeof texts;

// The login page's labels until the panel adds the whole dictionary.
let dictionary: Record<string, Entry> = loginTexts;
export function setDictionary(all: Record<string, Entry>): void {
  dictionary = all;
}

const kLang = 'pl.lang';
let current: Lang = localStorage.getItem(kLang) === 'EN' ? 'EN' : 'CN';
document.documentElement.lang = current === 'EN' ? 'en' : 'zh';
const listeners = new Set<() => void>();

export function lang(): Lang {
  return current;
}

export function setLang(l: Lang): void {
  if (l !== 'CN' && l !== 'EN') return;
  localStorage.setItem(kLang, l);
  if (l === current) return;
  current = l;
  document.documentElement.lang = l === 'EN' ? 'en' : 'zh';
  listeners.forEach((f) => f());
}

export function onLangChange(f: () => void): () => void {
  listeners.add(f);
  return () => listeners.delete(f);
}

export function t(key: TextKey, vars?: Record<string, string | number>): string {
  const e: Entry | undefined = dictionary[key];
  if (!e) return key;
  let s = current === 'EN' ? e[1] : e[0];
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.split('{' + k + '}').join(String(v));
  return s;
}

export function isTextKey(k: string): k is TextKey {
  return Object.prototype.hasOwnProperty.call(dictionary, k);
}

// A label the server sends in both languages (a crawler's name).
export function pick(cn: string, en: string): string {
  return current === 'EN' ? en || cn : cn || en;
}

// Labels in a row, as each language lists them: 甲、乙 / a, b.
export function listOf(labels: string[]): string {
  return labels.join(current === 'EN' ? ', ' : '、');
}
