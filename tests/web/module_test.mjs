// The WebAssembly module in node against the native library: every file of
// the table through both builds (portable rows and SIMD128 rows) gives the
// native status, lines and bytes; the raw call on the in-memory file system
// does what the native call does on a disk; bad input never throws.
//   node --test module_test.mjs   with KESTROVIN_NATIVE_HOST (native_host)
//                                 and KESTROVIN_SITE (build/.../site)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, mkdirSync,
         existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { spawnSync } from 'node:child_process';
import { copyFileSync } from 'node:fs';

import { BmpTable, MakeBmp, ThirtyTwoBitCases } from './bmp_table.mjs';
import { NativeEmboss, RunNative, SameBytes } from './native.mjs';

const host = process.env.KESTROVIN_NATIVE_HOST;
const site = process.env.KESTROVIN_SITE;
const source = process.env.KESTROVIN_SOURCE;
assert.ok(host && site, 'KESTROVIN_NATIVE_HOST and KESTROVIN_SITE name the native host and the site');

const kestrovin = await import(pathToFileURL(join(site, 'module', 'kestrovin.js')).href);
const flavours = [false, true];
assert.ok(kestrovin.supportsSimd(), 'this node runs SIMD128, so both builds are tested');

// The table, and the files stored in the repository that earlier work
// found worth keeping: the fuzz corpus and the public BMP suite.
function AllCases() {
  const cases = BmpTable();
  if (source) {
    for (const dir of ['fuzz/corpus', 'tests/data/bmpsuite/g', 'tests/data/bmpsuite/q',
                       'tests/data/bmpsuite/b', 'tests/data/bmpsuite/x']) {
      const full = join(source, dir);
      if (!existsSync(full)) continue;
      for (const name of readdirSync(full).sort()) {
        if (!name.endsWith('.bmp')) continue;
        cases.push({ name: `${dir}/${name}`, bytes: new Uint8Array(readFileSync(join(full, name))) });
      }
    }
  }
  return cases;
}

const cases = AllCases();
const native = new Map(cases.map((c) => [c.name, NativeEmboss(host, c.bytes)]));

test('the table holds both outcomes', () => {
  const outcomes = [...native.values()].map((r) => r.status);
  assert.ok(outcomes.filter((s) => s === 999).length >= 25);
  assert.ok(outcomes.filter((s) => s === 1).length >= 19);
});

for (const simd of flavours) {
  const label = simd ? 'SIMD128 rows' : 'portable rows';

  test(`${label}: every file gives the native status, lines and bytes`, async () => {
    const module = await kestrovin.load({ simd });
    assert.equal(module.simd, simd);
    const differing = [];
    for (const c of cases) {
      const before = c.bytes.slice();
      const got = module.emboss(c.bytes);
      const want = native.get(c.name);
      if (got.status !== want.status || JSON.stringify(got.lines) !== JSON.stringify(want.lines) ||
          !SameBytes(got.output, want.output)) {
        differing.push(`${c.name}: ${got.status} ${JSON.stringify(got.lines)} vs native ` +
                       `${want.status} ${JSON.stringify(want.lines)}`);
      }
      assert.ok(SameBytes(c.bytes, before), `${c.name}: the input's bytes are left alone`);
      // Handed over, the input's storage may take the output: the same result.
      const given = c.bytes.slice();
      const handed = module.emboss(given, { handOver: true });
      if (handed.status !== want.status || !SameBytes(handed.output, want.output) ||
          JSON.stringify(handed.lines) !== JSON.stringify(want.lines)) {
        differing.push(`${c.name}, handed over: ${handed.status} ${JSON.stringify(handed.lines)}`);
      }
      if (handed.output !== null && handed.output.length === given.length) {
        assert.equal(handed.output.buffer, given.buffer, `${c.name}: written into the bytes handed over`);
      }
    }
    assert.deepEqual(differing, []);
    // Nothing is left in the file system between calls.
    assert.deepEqual(module.FS.readdir('/kestrovin').filter((n) => n !== '.' && n !== '..'), []);
  });

  test(`${label}: a 32-bit size_t refuses what it can't hold, as on ARM`, async () => {
    const module = await kestrovin.load({ simd });
    for (const c of ThirtyTwoBitCases()) {
      assert.deepEqual(module.emboss(c.bytes), { status: 1, lines: c.lines, output: null }, c.name);
    }
  });
}

test('anything but bytes is a file that cannot be opened, and nothing throws', async () => {
  const module = await kestrovin.load();
  const valid = MakeBmp(3, 3);
  for (const bad of [undefined, null, 'BM', 42, {}, [66, 77], valid.buffer, new Uint16Array(30),
                     new DataView(valid.buffer)]) {
    assert.deepEqual(module.emboss(bad), { status: 1, lines: [], output: null });
  }
  for (const [input, output] of [[null, '/x.bmp'], ['/x.bmp', undefined], [1, 2]]) {
    assert.deepEqual(module.call(input, output), { status: 1, lines: [] });
  }
  // A detached buffer reads as an empty file.
  const detached = MakeBmp(3, 3);
  structuredClone(detached.buffer, { transfer: [detached.buffer] });
  assert.deepEqual(module.emboss(detached),
                   { status: 1, lines: ['Error: Cannot read BMP file header'], output: null });
  // The module still works after all of that.
  assert.equal(module.emboss(valid).status, 999);
});

test('the shared emboss() loads once and embosses', async () => {
  const sample = MakeBmp(40, 30);
  const first = await kestrovin.emboss(sample);
  const second = await kestrovin.emboss(sample);
  assert.equal(first.status, 999);
  assert.ok(SameBytes(first.output, native.get('40x30')?.output ?? NativeEmboss(host, sample).output));
  assert.ok(SameBytes(first.output, second.output));
  assert.notEqual(first.output.buffer, second.output.buffer, 'each result owns its bytes');
});

// The raw call on paths, side by side with the native call on a real
// directory laid out the same way: status, lines, the files left behind
// and their bytes. Names are relative to the directory.
const rawCases = [
  { name: 'output is the input', files: { 'a.bmp': MakeBmp(11, 7) }, args: ['a.bmp', 'a.bmp'] },
  { name: 'names outside ASCII', files: { 'bild-ä-日本-😀.bmp': MakeBmp(6, 5) },
    args: ['bild-ä-日本-😀.bmp', 'ausgabe-ß-😀.bmp'] },
  { name: 'an existing output is replaced', files: { 'in.bmp': MakeBmp(9, 4), 'out.bmp': MakeBmp(2, 2) },
    args: ['in.bmp', 'out.bmp'] },
  { name: 'a missing input', files: {}, args: ['none.bmp', 'out.bmp'] },
  { name: 'an output in a missing directory', files: { 'in.bmp': MakeBmp(4, 4) },
    args: ['in.bmp', 'no/such/dir/out.bmp'] },
  { name: 'a refused input keeps the old output', files: { 'in.bmp': MakeBmp(4, 4, { fields: { bitCount: 8 } }),
    'out.bmp': MakeBmp(2, 2) }, args: ['in.bmp', 'out.bmp'] },
  { name: 'an output into a subdirectory', files: { 'sub/in.bmp': MakeBmp(5, 5) },
    args: ['sub/in.bmp', 'sub/out.bmp'] },
];

function ListFiles(read, list, isDir, dir, prefix = '') {
  const files = {};
  for (const name of list(dir).sort()) {
    if (name === '.' || name === '..') continue;
    const path = `${dir}/${name}`;
    if (isDir(path)) Object.assign(files, ListFiles(read, list, isDir, path, `${prefix}${name}/`));
    else files[`${prefix}${name}`] = Buffer.from(read(path)).toString('base64');
  }
  return files;
}

for (const simd of flavours) {
  test(`${simd ? 'SIMD128' : 'portable'}: the raw call does on its file system what the native call does on disk`, async () => {
    const module = await kestrovin.load({ simd });
    const FS = module.FS;
    for (const c of rawCases) {
      const dir = mkdtempSync(join(tmpdir(), 'kestrovin-raw-'));
      const memDir = `/raw-${Math.random().toString(36).slice(2)}`;
      try {
        FS.mkdir(memDir);
        for (const [name, bytes] of Object.entries(c.files)) {
          const parent = name.includes('/') ? name.slice(0, name.lastIndexOf('/')) : '';
          if (parent) {
            mkdirSync(join(dir, parent), { recursive: true });
            FS.mkdirTree(`${memDir}/${parent}`);
          }
          writeFileSync(join(dir, name), bytes);
          FS.writeFile(`${memDir}/${name}`, bytes);
        }
        const want = RunNative(host, c.args, dir);
        const got = module.call(`${memDir}/${c.args[0]}`, `${memDir}/${c.args[1]}`);
        assert.deepEqual(got, want, c.name);
        const onDisk = ListFiles((p) => readFileSync(p), (p) => readdirSync(p),
                                 (p) => statSync(p).isDirectory(), dir);
        const inMemory = ListFiles((p) => FS.readFile(p), (p) => FS.readdir(p),
                                   (p) => FS.isDir(FS.stat(p).mode), memDir);
        assert.deepEqual(inMemory, onDisk, `${c.name}: the same files, the same bytes`);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    }
  });
}

test('an unpaired surrogate names no file, as it does from C', async () => {
  const module = await kestrovin.load();
  module.FS.writeFile('/s.bmp', MakeBmp(3, 3));
  assert.deepEqual(module.call('/s\ud800.bmp', '/t.bmp'), { status: 1, lines: [] });
  assert.deepEqual(module.call('/s.bmp', '/t\udc00.bmp'),
                   { status: 1, lines: ['Input image: 3x3 pixels', 'Input image loaded successfully',
                                        'Applying emboss filter...'] });
  assert.equal(module.call('/s.bmp', '/t\u{1F600}.bmp').status, 999);
});

test('the module, wasm and glue, is at most 64 KB gzipped in each build', () => {
  for (const flavour of ['portable', 'simd']) {
    const size = ['js', 'wasm'].reduce((total, ext) =>
      total + gzipSync(readFileSync(join(site, 'module', `kestrovin-${flavour}.${ext}`)), { level: 9 }).length, 0) +
      gzipSync(readFileSync(join(site, 'module', 'kestrovin.js')), { level: 9 }).length;
    assert.ok(size <= 64 * 1024, `${flavour}: ${size} bytes gzipped`);
  }
});

test('the declarations name what the module exports', () => {
  const declarations = readFileSync(join(site, 'module', 'kestrovin.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/export declare (?:function|const) (\w+)/g)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(kestrovin).sort());
  const pkg = JSON.parse(readFileSync(join(site, 'module', 'package.json'), 'utf8'));
  for (const file of pkg.files) assert.ok(existsSync(join(site, 'module', file)), file);
});

// The declarations as a TypeScript caller sees them, with TypeScript from
// the lockfile (installed with puppeteer-core; CI always has it).
const tsc = join(fileURLToPath(new URL('.', import.meta.url)), 'node_modules', 'typescript', 'bin', 'tsc');
const required = process.env.KESTROVIN_WEB_TESTS_REQUIRED === '1';
test('a TypeScript caller type-checks against the declarations',
     { skip: !existsSync(tsc) && !required && 'typescript is not installed (npm ci in tests/web)' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'kestrovin-types-'));
  try {
    copyFileSync(join(site, 'module', 'kestrovin.d.ts'), join(dir, 'kestrovin.d.ts'));
    copyFileSync(new URL('./types_check.ts', import.meta.url), join(dir, 'types_check.ts'));
    const run = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022',
      '--module', 'es2022', '--moduleResolution', 'bundler', '--lib', 'es2022',
      join(dir, 'types_check.ts')], { encoding: 'utf8', timeout: 120000 });
    assert.equal(run.status, 0, run.stdout + run.stderr);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The portable build must load where there is no SIMD128: not one v128
// instruction in it. Binaryen's disassembler comes with emscripten.
const wasmDis = ['/usr/bin/wasm-dis'].find((path) => existsSync(path));
test('the portable build holds no SIMD128 instruction, the SIMD build does',
     { skip: !wasmDis && !required && 'wasm-dis (binaryen) is not installed' }, () => {
  const count = (flavour) => {
    const run = spawnSync(wasmDis, [join(site, 'module', `kestrovin-${flavour}.wasm`)],
                          { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 60000 });
    assert.equal(run.status, 0, run.stderr);
    return (run.stdout.match(/\b(v128|i8x16|i16x8|i32x4|i64x2)\./g) ?? []).length;
  };
  assert.equal(count('portable'), 0);
  assert.ok(count('simd') > 0);
});
