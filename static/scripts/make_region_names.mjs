// Makes src/region_names.ts: the English names of the regions the statistics tables name in
// Chinese (countries, China's provinces), so an English panel shows them in English. Sources:
// Debian's iso-codes (the ISO country list and its Chinese translation, as the console's own
// region file uses them), the project's region table (tools/regiondb/regions.txt) and the
// names of the map's outlines (src/map_shapes.ts). Run again when one of them changes; the
// output is committed:
//   node static/scripts/make_region_names.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const repo = join(web, '..');

// msgid -> msgstr of a GNU message catalogue.
function readMo(path) {
  const b = readFileSync(path);
  const le = b.readUInt32LE(0) === 0x950412de;
  const u32 = (o) => (le ? b.readUInt32LE(o) : b.readUInt32BE(o));
  const n = u32(8);
  const orig = u32(12);
  const trans = u32(16);
  const text = (table, i) => b.toString('utf8', u32(table + i * 8 + 4), u32(table + i * 8 + 4) + u32(table + i * 8));
  const out = new Map();
  for (let i = 0; i < n; i++) out.set(text(orig, i), text(trans, i));
  return out;
}

// As the map matches names: without the endings of provinces and regions, in lower case.
const kEndings = /(壮族自治区|回族自治区|维吾尔自治区|自治区|特别行政区|省|市)$/;
const key = (name) => name.trim().replace(kEndings, '').toLowerCase();

const names = new Map();
const put = (cn, en) => {
  if (cn && en && /[\u3400-\u9fff]/.test(cn) && !names.has(key(cn))) names.set(key(cn), en);
};

// A country's English name: its ISO common name, else its ISO name unless that is an inverted
// form ("Korea, Republic of").
const mo = readMo('/usr/share/locale/zh_CN/LC_MESSAGES/iso_3166-1.mo');
const countries = JSON.parse(readFileSync('/usr/share/iso-codes/json/iso_3166-1.json', 'utf8'))['3166-1'];
const english = (c) => c.common_name || (c.name.includes(',') ? c.official_name || c.name : c.name);
const isoByName = new Map();
for (const c of countries) for (const n of [c.name, c.common_name, c.official_name]) if (n) isoByName.set(n.toLowerCase(), c);

// The map's names (the region data's spellings) first, a country's under its English name where
// the ISO list knows it, else under the map's own English name.
const shapesText = readFileSync(join(web, 'src/map_shapes.ts'), 'utf8');
const shapes = JSON.parse(shapesText.slice(shapesText.indexOf('= {') + 2, shapesText.lastIndexOf('};') + 1));
for (const s of [...shapes.china.shapes, ...shapes.world.shapes]) {
  const latin = s.n.filter((n) => !/[\u3400-\u9fff]/.test(n));
  const iso = shapes.world.shapes.includes(s) ? latin.map((n) => isoByName.get(n.toLowerCase())).find(Boolean) : undefined;
  // Only the first English name is the country's own; later ones are short forms.
  const en = iso && isoByName.get(latin[0].toLowerCase()) === iso ? english(iso) : !/[.,]/.test(latin[0]) ? latin[0] : iso ? english(iso) : latin.find((n) => !/[.,]/.test(n));
  for (const cn of s.n) put(cn, en);
}

for (const c of countries) for (const id of [c.name, c.common_name, c.official_name]) if (id && mo.has(id)) put(mo.get(id), english(c));

for (const line of readFileSync(join(repo, 'tools/regiondb/regions.txt'), 'utf8').split('\n')) {
  const m = /^name \S+ (\S+) (.+)$/.exec(line);
  if (m) put(m[1], m[2]);
}

// What the console and the engine name when there is no country.
for (const [cn, en] of [
  ['内网地址', 'Intranet'],
  ['内网', 'Intranet'],
  ['局域网', 'Local network'],
  ['本机地址', 'This host'],
  ['保留', 'Reserved'],
  ['未知', 'Unknown'],
  ['海外', 'Outside China'],
  ['亚洲', 'Asia'],
  ['欧洲', 'Europe'],
  ['非洲', 'Africa'],
  ['北美洲', 'North America'],
  ['南美洲', 'South America'],
  ['大洋洲', 'Oceania'],
  ['南极洲', 'Antarctica'],
])
  put(cn, en);

const sorted = [...names].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
const body = sorted.map(([cn, en]) => `  ${JSON.stringify(cn)}: ${JSON.stringify(en)},`).join('\n');
writeFileSync(
  join(web, 'src/region_names.ts'),
  `// Made by static/scripts/make_region_names.mjs: do not edit. English names of the regions the\n` +
    `// statistics tables name in Chinese, by the name without its province or region ending.\n` +
    `export const regionNames: Record<string, string> = {\n${body}\n};\n`,
);
console.log(`${sorted.length} names`);
