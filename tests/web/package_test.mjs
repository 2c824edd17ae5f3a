// The npm tarball the build packs (dist/kestrovin-wasm-VERSION.tgz), as a
// user takes it: installed into a new project beside esbuild (from the
// lockfile in consumer/), it embosses exactly in node through
// `import { emboss } from 'kestrovin-wasm'`; its types resolve in tsc
// (strict); bundled by esbuild for a page, it embosses exactly in Debian's
// headless Chromium. The tarball carries the LICENSE and the README, and
// the source folder web/module refuses to be packed.
//   node --test package_test.mjs   with KESTROVIN_NATIVE_HOST, KESTROVIN_SITE
//                                  (the wasm build's site/) and KESTROVIN_SOURCE
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { MakeBmp } from './bmp_table.mjs';
import { NativeEmboss, SameBytes } from './native.mjs';
import { StartServer } from './static_server.mjs';
import { EndAll } from '../support/processes.mjs';
import { CloseChromium, LaunchChromium } from './browser.mjs';

const host = process.env.KESTROVIN_NATIVE_HOST;
const site = process.env.KESTROVIN_SITE;
const source = process.env.KESTROVIN_SOURCE;
assert.ok(host && site && source, 'KESTROVIN_NATIVE_HOST, KESTROVIN_SITE and KESTROVIN_SOURCE are set');
const here = dirname(fileURLToPath(import.meta.url));
const version = JSON.parse(readFileSync(join(source, 'web', 'module', 'package.json'))).version;
const tarball = join(site, '..', 'dist', `kestrovin-wasm-${version}.tgz`);

const work = mkdtempSync(join(tmpdir(), 'kestrovin-package-'));
const project = join(work, 'project');
const npm = (args, cwd = project) =>
  execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'],
               { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 240000 });

before(() => {
  mkdirSync(project);
  for (const name of ['package.json', 'package-lock.json']) {
    copyFileSync(join(here, 'consumer', name), join(project, name));
  }
  npm(['ci']);
  npm(['install', '--no-save', tarball]);
});

after(() => rmSync(work, { recursive: true, force: true }));

test('the tarball holds the modules, the declarations, the README and the LICENSE', () => {
  const names = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).split('\n').filter(Boolean);
  assert.deepEqual(names.sort(), ['LICENSE', 'README.md', 'kestrovin-portable.js',
    'kestrovin-portable.wasm', 'kestrovin-simd.js', 'kestrovin-simd.wasm', 'kestrovin.d.ts',
    'kestrovin.js', 'package.json'].map((name) => `package/${name}`));
  const installed = join(project, 'node_modules', 'kestrovin-wasm');
  assert.deepEqual(readFileSync(join(installed, 'LICENSE')), readFileSync(join(source, 'LICENSE')));
});

test('in node: import { emboss } from \'kestrovin-wasm\' embosses exactly', () => {
  writeFileSync(join(project, 'main.mjs'), `import { readFileSync, writeFileSync } from 'node:fs';
import { emboss } from 'kestrovin-wasm';
const { status, output } = await emboss(new Uint8Array(readFileSync(process.argv[2])));
if (status !== 999) process.exit(1);
writeFileSync(process.argv[3], output);
`);
  const bytes = MakeBmp(57, 33, { topDown: true });
  writeFileSync(join(work, 'in.bmp'), bytes);
  const run = spawnSync('node', ['main.mjs', join(work, 'in.bmp'), join(work, 'out.bmp')],
                        { cwd: project, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  assert.ok(SameBytes(new Uint8Array(readFileSync(join(work, 'out.bmp'))),
                      NativeEmboss(host, bytes).output));
});

test('tsc resolves the package\'s types in the project', () => {
  writeFileSync(join(project, 'use.ts'), `import { emboss, OK } from 'kestrovin-wasm';
import type { EmbossResult } from 'kestrovin-wasm';
export async function Size(bytes: Uint8Array): Promise<number> {
  const result: EmbossResult = await emboss(bytes);
  // @ts-expect-error: the output may be null
  const length: number = result.output.length;
  return result.status === OK ? length : 0;
}
`);
  writeFileSync(join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'node16', moduleResolution: 'node16',
                       target: 'es2022', lib: ['es2022', 'dom'], skipLibCheck: false },
    files: ['use.ts'],
  }));
  const tsc = join(here, 'node_modules', 'typescript', 'bin', 'tsc');
  const run = spawnSync('node', [tsc, '-p', project], { cwd: project, encoding: 'utf8', timeout: 120000 });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

test('bundled by esbuild for a page, it embosses exactly in Chromium', async () => {
  writeFileSync(join(project, 'page.mjs'), `import { emboss } from 'kestrovin-wasm';
window.Emboss = async (bytes) => {
  const { status, output } = await emboss(new Uint8Array(bytes));
  return { status, output: output === null ? null : [...output] };
};
document.body.dataset.state = 'ready';
`);
  const out = join(project, 'out');
  const esbuild = join(project, 'node_modules', '.bin', 'esbuild');
  execFileSync(esbuild, ['page.mjs', '--bundle', '--format=esm', '--platform=browser',
                         `--outfile=${join(out, 'bundle.js')}`, '--log-level=error'],
               { cwd: project, timeout: 60000 });
  // The module loads its WebAssembly beside the bundle, as the README says.
  const installed = join(project, 'node_modules', 'kestrovin-wasm');
  for (const name of readdirSync(installed).filter((n) => /^kestrovin-.*\.(js|wasm)$/.test(n))) {
    copyFileSync(join(installed, name), join(out, name));
  }
  writeFileSync(join(out, 'index.html'),
                '<!doctype html><html><body><script type="module" src="bundle.js"></script></body></html>');
  const server = await StartServer(out);
  let browser = null;
  try {
    browser = await LaunchChromium(work);
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(String(error)));
    await page.goto(`${server.url}index.html`);
    await page.waitForSelector('body[data-state="ready"]', { timeout: 30000 });
    const bytes = MakeBmp(40, 29);
    const got = await page.evaluate((data) => window.Emboss(data), [...bytes]);
    assert.equal(got.status, 999);
    assert.ok(SameBytes(new Uint8Array(got.output), NativeEmboss(host, bytes).output));
    assert.deepEqual(problems, []);
  } finally {
    await CloseChromium(browser);
    await EndAll();
    server.close();
  }
});

test('the source folder refuses to be packed, and says where the package is made', () => {
  const run = spawnSync('npm', ['pack', join(source, 'web', 'module')],
                        { cwd: work, encoding: 'utf8', timeout: 60000 });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr + run.stdout, /--target npm-pack/);
  assert.match(run.stderr + run.stdout, /build\/wasm\/dist\/kestrovin-wasm-VERSION\.tgz/);
  assert.deepEqual(readdirSync(work).filter((name) => name.endsWith('.tgz')), []);
});
