// Region names as the statistics tables hold them (Chinese, from the region files), shown in
// the panel's language: an English panel shows the English name of a country or province and
// leaves out a part it has no English name for (a city), tooltips included.
import { lang } from './i18n';
import { regionNames } from './region_names';

// "广东省", "广东" and "Guangdong" are one province; names compare without these endings and case.
const kEndings = /(壮族自治区|回族自治区|维吾尔自治区|自治区|特别行政区|省|市)$/;
export function regionKey(name: string): string {
  return name.trim().replace(kEndings, '').toLowerCase();
}

const kCjk = /[\u3400-\u9fff]/;

// One part in the panel's language; '' when an English panel has no name for it.
export function regionName(name: string | undefined): string {
  const n = (name ?? '').trim();
  if (!n || n === '0') return '';
  if (lang() !== 'EN' || !kCjk.test(n)) return n;
  return regionNames[regionKey(n)] ?? '';
}

// Country, province and city as one text; a part that repeats the one before (Beijing's
// province and city) is shown once.
export function region(...parts: (string | undefined)[]): string {
  const out: string[] = [];
  let last = '';
  for (const p of parts) {
    const name = regionName(p);
    const key = regionKey(p ?? '');
    if (!name || key === last) continue;
    last = key;
    out.push(name);
  }
  return out.join(' · ');
}
