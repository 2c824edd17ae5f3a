// The WebAssembly module against the native library, whole calls on one
// file at a time: native Kestrovin through ctypes on files on disk; the
// module's emboss() on bytes in memory, in node and in headless Chromium
// (Debian's, through puppeteer-core), each with the portable rows and the
// SIMD128 rows. Every output is checked against the native one first; then
// the engines take turns, round by round in a rotating order, and the table
// gives the median of every call and its ratio to native.
//   node bench/web.mjs --library LIB --site DIR --work DIR [--rounds N]
// bench/web builds everything and runs this.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, symlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

import { MakeBmp } from '../tests/web/bmp_table.mjs';
import { StartServer } from '../tests/web/static_server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const { values: args } = parseArgs({
  options: {
    library: { type: 'string' },
    site: { type: 'string' },
    work: { type: 'string' },
    rounds: { type: 'string', default: '5' },
  },
});
const site = resolve(args.site);
const work = resolve(args.work);
const rounds = Number(args.rounds);
const sizes = [512, 4096];
const callsPerRound = { 512: 30, 4096: 4 };
const chromium = '/usr/bin/chromium';

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');

rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
const inputs = {};
for (const n of sizes) {
  inputs[n] = MakeBmp(n, n, { seed: n });
  writeFileSync(join(work, `in-${n}.bmp`), inputs[n]);
}
symlinkSync(site, join(work, 'site'));

function Native(reps) {
  const run = spawnSync('/usr/bin/python3', [join(here, 'web_native.py'), args.library, work,
    String(reps), ...sizes.map((n) => join(work, `in-${n}.bmp`))], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`native: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// The native outputs, which every engine must reproduce before it is timed.
const expected = {};
for (const n of sizes) {
  const run = spawnSync('/usr/bin/python3', [join(here, 'web_native.py'), args.library, work, '1',
    join(work, `in-${n}.bmp`)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`native: ${run.stderr}`);
  expected[n] = digest(readFileSync(join(work, 'native-out.bmp')));
}

const kestrovin = await import(pathToFileURL(join(site, 'module', 'kestrovin.js')).href);
const nodeModules = { portable: await kestrovin.load({ simd: false }),
                      simd: await kestrovin.load({ simd: true }) };
for (const [rows, module] of Object.entries(nodeModules)) {
  for (const n of sizes) {
    for (const handOver of [false, true]) {
      const result = module.emboss(handOver ? inputs[n].slice() : inputs[n], { handOver });
      if (result.status !== 999 || digest(result.output) !== expected[n]) {
        throw new Error(`node, ${rows} rows, ${n}²${handOver ? ', handed over' : ''}: not the native output`);
      }
    }
  }
}

// handOver: each call gets a fresh copy of the input, made before the clock
// starts, as the page's worker gets the bytes the page transferred.
function NodeRun(module, reps, handOver = false) {
  const times = {};
  for (const n of sizes) {
    times[`in-${n}.bmp`] = [];
    for (let i = 0; i < reps[n]; ++i) {
      const bytes = handOver ? inputs[n].slice() : inputs[n];
      const start = performance.now();
      const result = module.emboss(bytes, { handOver });
      times[`in-${n}.bmp`].push(performance.now() - start);
      if (result.status !== 999) throw new Error('a timed call failed');
    }
  }
  return times;
}

const require = createRequire(join(here, '..', 'tests', 'web', 'package.json'));
const puppeteer = (await import(pathToFileURL(require.resolve('puppeteer-core')).href)).default;
const server = await StartServer(work);
const browser = await puppeteer.launch({
  executablePath: chromium, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'], protocolTimeout: 600000,
});
const page = await browser.newPage();
await page.goto(`${server.url}site/index.html`);
// The modules and the inputs, loaded once in the page's own thread.
await page.evaluate(async (sizesInPage) => {
  const k = await import('/site/module/kestrovin.js');
  window.benchModules = { portable: await k.load({ simd: false }), simd: await k.load({ simd: true }) };
  window.benchInputs = {};
  for (const n of sizesInPage) {
    window.benchInputs[n] = new Uint8Array(await (await fetch(`/in-${n}.bmp`)).arrayBuffer());
  }
}, sizes);
for (const rows of ['portable', 'simd']) {
  for (const n of sizes) {
    const got = await page.evaluate(async (r, size) => {
      const result = window.benchModules[r].emboss(window.benchInputs[size]);
      const hash = await crypto.subtle.digest('SHA-256', result.output);
      return [...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join('');
    }, rows, n);
    if (got !== expected[n]) throw new Error(`Chromium, ${rows} rows, ${n}²: not the native output`);
    const handed = await page.evaluate(async (r, size) => {
      const result = window.benchModules[r].emboss(window.benchInputs[size].slice(), { handOver: true });
      const hash = await crypto.subtle.digest('SHA-256', result.output);
      return [...new Uint8Array(hash)].map((b) => b.toString(16).padStart(2, '0')).join('');
    }, rows, n);
    if (handed !== expected[n]) throw new Error(`Chromium, ${rows} rows, ${n}², handed over: not the native output`);
  }
}

function ChromiumRun(rows, reps, handOver = false) {
  return page.evaluate((r, sizesInPage, repsInPage, given) => {
    const times = {};
    for (const n of sizesInPage) {
      times[`in-${n}.bmp`] = [];
      for (let i = 0; i < repsInPage[n]; ++i) {
        const bytes = given ? window.benchInputs[n].slice() : window.benchInputs[n];
        const start = performance.now();
        const result = window.benchModules[r].emboss(bytes, { handOver: given });
        times[`in-${n}.bmp`].push(performance.now() - start);
        if (result.status !== 999) throw new Error('a timed call failed');
      }
    }
    return times;
  }, rows, sizes, reps, handOver);
}

const engines = {
  'native': () => Native(callsPerRound[sizes[0]]),
  'node, portable rows': () => NodeRun(nodeModules.portable, callsPerRound),
  'node, SIMD128 rows': () => NodeRun(nodeModules.simd, callsPerRound),
  'Chromium, portable rows': () => ChromiumRun('portable', callsPerRound),
  'Chromium, SIMD128 rows': () => ChromiumRun('simd', callsPerRound),
  'node, portable rows, handed over': () => NodeRun(nodeModules.portable, callsPerRound, true),
  'node, SIMD128 rows, handed over': () => NodeRun(nodeModules.simd, callsPerRound, true),
  'Chromium, portable rows, handed over': () => ChromiumRun('portable', callsPerRound, true),
  'Chromium, SIMD128 rows, handed over': () => ChromiumRun('simd', callsPerRound, true),
};
// Native takes one count for both sizes; its 4096² runs are cut to match.
const all = Object.fromEntries(Object.keys(engines).map((name) => [name, {}]));
const names = Object.keys(engines);
for (let round = 0; round < rounds; ++round) {
  for (let i = 0; i < names.length; ++i) {
    const name = names[(i + round) % names.length];
    const times = await engines[name]();
    for (const n of sizes) {
      const key = `in-${n}.bmp`;
      const kept = name === 'native' ? times[key].slice(0, callsPerRound[n]) : times[key];
      (all[name][n] ??= []).push(...kept);
    }
  }
}
// What an output's new array costs before any embossing: a 4096² file's
// size written into a new array in 1 MiB copies, and into one already
// written, the way the file system receives the output's chunks.
function FirstTouch(size) {
  const chunk = new Uint8Array(1 << 20).fill(7);
  const fill = (array) => {
    for (let at = 0; at < size; at += chunk.length) {
      array.set(at + chunk.length <= size ? chunk : chunk.subarray(0, size - at), at);
    }
  };
  const fresh = [], touched = [];
  for (let i = 0; i < 7; ++i) {
    let start = performance.now();
    const array = new Uint8Array(size);
    fill(array);
    fresh.push(performance.now() - start);
    start = performance.now();
    fill(array);
    touched.push(performance.now() - start);
  }
  const middle = (values) => values.sort((a, b) => a - b)[values.length >> 1];
  return [middle(fresh), middle(touched)];
}
const touchNode = FirstTouch(inputs[4096].length);
const touchChromium = await page.evaluate(`(${FirstTouch.toString()})(${inputs[4096].length})`);
const chromiumVersion = await browser.version();
await browser.close();
server.close();

const sizeOf = (file) => gzipSync(readFileSync(join(site, 'module', file)), { level: 9 }).length;
const emccVersion = spawnSync('emcc', ['--version'], { encoding: 'utf8' }).stdout.split('\n')[0];
const cpu = (readFileSync('/proc/cpuinfo', 'utf8').match(/model name\s*:\s*(.*)/) ?? [])[1];
console.log(`${cpu}; node ${process.version}; ${chromiumVersion}; ${emccVersion}`);
console.log(`${rounds} rounds, engines in rotating order; every output checked against native first.`);
console.log('');
console.log('| | ' + sizes.map((n) => `${n}² ms | × native`).join(' | ') + ' |');
console.log('|---|' + sizes.map(() => '---:|---:').join('|') + '|');
for (const name of names) {
  const cells = sizes.map((n) => {
    const ms = median(all[name][n]);
    const ratio = ms / median(all.native[n]);
    return `${ms.toFixed(n === 512 ? 2 : 1)} | ${ratio.toFixed(2)}`;
  });
  console.log(`| ${name} | ${cells.join(' | ')} |`);
}
console.log('');
for (const [engine, [fresh, touched]] of [['node', touchNode], ['Chromium', touchChromium]]) {
  console.log(`${engine}: ${(inputs[4096].length / 1e6).toFixed(1)} MB in 1 MiB copies into a new array ` +
              `${fresh.toFixed(1)} ms, into the same array again ${touched.toFixed(1)} ms`);
}
for (const flavour of ['portable', 'simd']) {
  const wasm = sizeOf(`kestrovin-${flavour}.wasm`);
  const glue = sizeOf(`kestrovin-${flavour}.js`) + sizeOf('kestrovin.js');
  console.log(`module, ${flavour}: ${(wasm / 1024).toFixed(1)} KB wasm + ${(glue / 1024).toFixed(1)} KB ` +
              `JavaScript = ${((wasm + glue) / 1024).toFixed(1)} KB gzipped`);
}
