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

const kCjk = /[\u3400-\u9fff\uf900-\ufaff]/;

// The dictionary's refusals ("refusal." keys): the CN side is the server's own words, a {name}
// standing for a part that varies; compiled once per dictionary.
let refusals: { re: RegExp; names: string[]; en: string }[] | undefined;
let refusalsOf: Record<string, Entry> | undefined;
function refusalTable() {
  if (refusals && refusalsOf === dictionary) return refusals;
  refusalsOf = dictionary;
  refusals = Object.entries(dictionary)
    .filter(([k]) => k.startsWith('refusal.') && k !== 'refusal.other')
    .map(([, [cn, en]]) => {
      const names: string[] = [];
      const source = cn
        .split(/(\{[a-z_]+\})/)
        .map((part) => {
          const m = /^\{([a-z_]+)\}$/.exec(part);
          if (!m) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
          names.push(m[1]);
          return '([\\s\\S]*?)';
        })
        .join('');
      return { re: new RegExp('^' + source + '$'), names, en };
    });
  return refusals;
}

function knownRefusal(text: string, depth = 0): string | undefined {
  for (const r of refusalTable()) {
    const m = r.re.exec(text);
    if (!m) continue;
    let s = r.en;
    // A reason within ("line 3: <reason>") reads in English too; other parts are data.
    r.names.forEach((name, i) => {
      const part = m[i + 1];
      const shown = name === 'reason' && depth < 2 && kCjk.test(part) ? (knownRefusal(part, depth + 1) ?? t('refusal.other' as TextKey, { text: part })) : part;
      s = s.split('{' + name + '}').join(shown);
    });
    return s;
  }
  return undefined;
}

// A refusal of the server as the panel shows it: in Chinese as the server words it; in English
// from the dictionary where it is a common one, any other Chinese text in its own words after
// "Refused:".
export function refusal(text: string): string {
  if (current !== 'EN' || !kCjk.test(text)) return text;
  return knownRefusal(text.trim()) ?? t('refusal.other' as TextKey, { text });
}

// Labels in a row, as each language lists them: 甲、乙 / a, b.
export function listOf(labels: string[]): string {
  return labels.join(current === 'EN' ? ', ' : '、');
}
