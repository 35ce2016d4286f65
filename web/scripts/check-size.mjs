// Checks the built page against its size budget: the script and the style sheet as minified,
// and all files together as stored in the program (Brotli, best quality).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = resolve(process.argv[2] ?? 'dist');
const LIMITS = { script: 15_000, style: 6_000, brotli: 145_000 };
const EXPECTED_FILES = { html: 1, js: 1, css: 1, woff2: 2 };

const files = [];
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(path);
  }
};
walk(dist);

const rows = files.map((path) => {
  const bytes = readFileSync(path);
  const stored = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
  return { file: relative(dist, path), ext: path.split('.').pop(), size: bytes.length, stored };
});

const failures = [];
const count = (ext) => rows.filter((r) => r.ext === ext).length;
for (const [ext, n] of Object.entries(EXPECTED_FILES)) {
  if (count(ext) !== n) failures.push(`${n} .${ext} file(s) expected, found ${count(ext)}`);
}
if (rows.length !== 5) failures.push(`5 files expected, found ${rows.length}`);
const sizeOf = (ext) => rows.filter((r) => r.ext === ext).reduce((s, r) => s + r.size, 0);
const stored = rows.reduce((s, r) => s + r.stored, 0);
if (sizeOf('js') > LIMITS.script) failures.push(`script ${sizeOf('js')} B > ${LIMITS.script} B`);
if (sizeOf('css') > LIMITS.style) failures.push(`style sheet ${sizeOf('css')} B > ${LIMITS.style} B`);
if (stored > LIMITS.brotli) failures.push(`all files ${stored} B Brotli > ${LIMITS.brotli} B`);

for (const r of rows) console.log(`${r.file.padEnd(40)} ${String(r.size).padStart(7)} B  brotli ${String(r.stored).padStart(7)} B`);
console.log(`${'total'.padEnd(40)} ${String(rows.reduce((s, r) => s + r.size, 0)).padStart(7)} B  brotli ${String(stored).padStart(7)} B`);
if (failures.length) {
  for (const f of failures) console.error(`size check failed: ${f}`);
  process.exit(1);
}
console.log('size check passed');
