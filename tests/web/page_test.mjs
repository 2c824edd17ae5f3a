// The page in Debian's headless Chromium, driven by puppeteer-core (which
// downloads no browser), served from 127.0.0.1 by a plain static server: a
// file is chosen or dropped, the embossed file downloaded and compared with
// the native library's output, a refused file shows the library's reason.
// A screenshot of the page is left in KESTROVIN_WEB_ARTIFACTS. Chromium (a
// process group of its own, with its many children) and the servers end
// with the test however it ends (see support/processes.mjs).
//   node --test page_test.mjs   with KESTROVIN_NATIVE_HOST, KESTROVIN_SITE and
//                               KESTROVIN_SOURCE (for the bundled sample)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { MakeBmp } from './bmp_table.mjs';
import { NativeEmboss, SameBytes } from './native.mjs';
import { StartServer } from './static_server.mjs';
import { AtExit, End, EndAll, Start } from '../support/processes.mjs';
import { CloseChromium, LaunchChromium } from './browser.mjs';

const host = process.env.KESTROVIN_NATIVE_HOST;
const site = process.env.KESTROVIN_SITE;
const source = process.env.KESTROVIN_SOURCE;
const artifacts = process.env.KESTROVIN_WEB_ARTIFACTS ?? join(site, '..', 'web-test-artifacts');
assert.ok(host && site && source, 'KESTROVIN_NATIVE_HOST, KESTROVIN_SITE and KESTROVIN_SOURCE are set');

const work = mkdtempSync(join(tmpdir(), 'kestrovin-page-'));
const downloads = join(work, 'downloads');
mkdirSync(downloads);
AtExit(() => rmSync(work, { recursive: true, force: true }));
mkdirSync(artifacts, { recursive: true });
let server = null;
let browser = null;

before(async () => {
  server = await StartServer(site);
  browser = await LaunchChromium(work);
});

after(async () => {
  await CloseChromium(browser);
  await EndAll();
  if (server) await server.close();
});

async function OpenPage(query = '', base = null) {
  const page = await browser.newPage();
  page.setDefaultTimeout(60000);
  await page.setViewport({ width: 1100, height: 860 });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(`${base ?? server.url}index.html${query}`);
  await page.waitForSelector('body[data-state="ready"]');
  return { page, problems };
}

function WriteCase(name, bytes) {
  const path = join(work, name);
  writeFileSync(path, bytes);
  return path;
}

async function Upload(page, path) {
  // The last file's outcome must not pass for this one's.
  await page.evaluate(() => {
    document.body.dataset.state = 'choosing';
  });
  const input = await page.$('#file');
  await input.uploadFile(path);
  await page.waitForSelector('body[data-state="done"], body[data-state="refused"]');
}

// Clicks the download link and waits (bounded) for the whole file.
async function Download(page, name, size) {
  rmSync(join(downloads, name), { force: true });
  await page.click('#download');
  for (let waited = 0; waited < 30000; waited += 100) {
    const present = readdirSync(downloads).includes(name);
    if (present && readFileSync(join(downloads, name)).length === size) {
      return new Uint8Array(readFileSync(join(downloads, name)));
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${name} was not downloaded`);
}

const shown = (page, id) => page.$eval(id, (img) => img.checkVisibility() && img.naturalWidth > 0);
const visible = (page, id) => page.$eval(id, (e) => e.checkVisibility());

for (const build of ['simd', 'portable']) {
  test(`${build}: a chosen file is embossed, shown and downloaded as the native library writes it`, async () => {
    const { page, problems } = await OpenPage(`?build=${build}`);
    const footer = await page.$eval('#build', (e) => e.textContent);
    assert.match(footer, build === 'simd' ? /fast build/ : /standard build/);
    for (const [name, bytes] of [['sample.bmp', readFileSync(join(source, 'samples', 'sample.bmp'))],
                                 ['wide-top-down.bmp', MakeBmp(733, 419, { topDown: true })],
                                 ['gap-and-trailer.bmp', MakeBmp(21, 8, { gap: 9000, trailer: 20000 })]]) {
      const want = NativeEmboss(host, new Uint8Array(bytes));
      await Upload(page, WriteCase(name, bytes));
      assert.equal(await page.$eval('body', (b) => b.dataset.state), 'done', name);
      assert.equal(await page.$eval('#lines', (e) => e.textContent), want.lines.join('\n'));
      await page.waitForFunction(() => document.getElementById('after').checkVisibility());
      assert.ok(await shown(page, '#before'), `${name}: before is shown`);
      assert.ok(await shown(page, '#after'), `${name}: after is shown`);
      const embossedName = name.replace('.bmp', '-embossed.bmp');
      const got = await Download(page, embossedName, want.output.length);
      assert.ok(SameBytes(got, want.output), `${name}: the downloaded bytes are the native output`);
      if (name === 'sample.bmp' && build === 'simd') {
        await page.screenshot({ path: join(artifacts, 'page.png') });
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
}

test('a refused file shows the library\'s reason, and no download', async () => {
  const { page, problems } = await OpenPage();
  // First a good file, so that nothing of it may linger.
  await Upload(page, WriteCase('good.bmp', MakeBmp(30, 20)));
  const eightBit = MakeBmp(16, 16, { fields: { bitCount: 8 } });
  await Upload(page, WriteCase('eight-bit.bmp', eightBit));
  assert.equal(await page.$eval('body', (b) => b.dataset.state), 'refused');
  assert.equal(await page.$eval('#message', (e) => e.textContent),
               'The library refused this file: Only 24-bit BMP files are supported.');
  assert.equal(await page.$eval('#lines', (e) => e.textContent),
               'Error: Only 24-bit BMP files are supported');
  assert.equal(await visible(page, '#download'), false);
  assert.equal(await visible(page, '#after'), false);
  await page.screenshot({ path: join(artifacts, 'page-refused.png') });

  // A file that is no image at all: the browser can't show it either.
  await Upload(page, WriteCase('notes.bmp', new TextEncoder().encode('These are notes, not an image.\n'.repeat(4))));
  assert.equal(await page.$eval('#message', (e) => e.textContent),
               'The library refused this file: Not a valid BMP file (invalid signature).');
  await page.waitForFunction(() => document.getElementById('before-note').checkVisibility());
  assert.equal(await page.$eval('#before-note', (e) => e.textContent),
               'Your browser can\'t show this file as an image.');
  assert.deepEqual(problems, []);
  await page.close();
});

test('a dropped file is embossed like a chosen one', async () => {
  const { page, problems } = await OpenPage();
  const bytes = MakeBmp(40, 25);
  const want = NativeEmboss(host, bytes);
  await page.evaluate((data) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(data)], 'dropped.bmp', { type: 'image/bmp' }));
    const zone = document.getElementById('drop');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      zone.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  }, [...bytes]);
  await page.waitForSelector('body[data-state="done"]');
  assert.equal(await page.$eval('#before-name', (e) => e.textContent), 'dropped.bmp');
  const got = await Download(page, 'dropped-embossed.bmp', want.output.length);
  assert.ok(SameBytes(got, want.output));
  assert.deepEqual(problems, []);
  await page.close();
});

test('the library runs in a worker, never on the page\'s thread', async () => {
  const { page, problems } = await OpenPage();
  const big = MakeBmp(2400, 1800);
  await Upload(page, WriteCase('big.bmp', big));
  const want = NativeEmboss(host, big);
  const got = await Download(page, 'big-embossed.bmp', want.output.length);
  assert.ok(SameBytes(got, want.output));
  assert.deepEqual(page.workers().map((w) => new URL(w.url()).pathname), ['/worker.js']);
  // The page's own thread fetched neither the compiled module nor its glue.
  const fetched = await page.evaluate(() =>
    performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname));
  assert.deepEqual(fetched.filter((p) => /kestrovin-|\.wasm$/.test(p)), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a server that sends .wasm as plain bytes serves a working page too', async () => {
  const plain = await StartServer(site, { '.wasm': 'application/octet-stream' });
  try {
    const { page } = await OpenPage('', plain.url);
    const bytes = MakeBmp(17, 9);
    const want = NativeEmboss(host, bytes);
    await Upload(page, WriteCase('plain-server.bmp', bytes));
    const got = await Download(page, 'plain-server-embossed.bmp', want.output.length);
    assert.ok(SameBytes(got, want.output));
    await page.close();
  } finally {
    await plain.close();
  }
});

// Python's own server, which knows no type for .mjs: the page and the
// module load from it as they are.
test('the page works from python3 -m http.server', async () => {
  const python = Start('/usr/bin/python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1',
                                            '--directory', site], { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('http.server did not start')), 20000);
      let seen = '';
      python.stdout.on('data', (chunk) => {
        seen += chunk;
        const port = seen.match(/port (\d+)/);
        if (port) {
          clearTimeout(timer);
          resolve(`http://127.0.0.1:${port[1]}/`);
        }
      });
    });
    const { page, problems } = await OpenPage('', url);
    const bytes = MakeBmp(23, 14, { topDown: true });
    const want = NativeEmboss(host, bytes);
    await Upload(page, WriteCase('python-server.bmp', bytes));
    const got = await Download(page, 'python-server-embossed.bmp', want.output.length);
    assert.ok(SameBytes(got, want.output));
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await End(python);
  }
});
