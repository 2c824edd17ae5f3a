// The page as a visitor meets it, in Debian's headless Chromium: a file
// chosen while the library is still loading is embossed once it is ready;
// the same file chosen again runs again; opened from disk the page says it
// must be served, and how; a refused file's After frame says so; the page
// speaks a visitor's words.
//   node --test page_states_test.mjs   with KESTROVIN_NATIVE_HOST and KESTROVIN_SITE
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { MakeBmp } from './bmp_table.mjs';
import { NativeEmboss } from './native.mjs';
import { StartServer } from './static_server.mjs';
import { EndAll } from '../support/processes.mjs';
import { CloseChromium, LaunchChromium } from './browser.mjs';

const host = process.env.KESTROVIN_NATIVE_HOST;
const site = process.env.KESTROVIN_SITE;
assert.ok(host && site, 'KESTROVIN_NATIVE_HOST and KESTROVIN_SITE are set');

const work = mkdtempSync(join(tmpdir(), 'kestrovin-page-states-'));
let server = null;
let browser = null;
let held = null;   // the server in front of `server` that holds back the modules

// A server in front of the site's that holds every .wasm request until
// release() is called: the page stays loading for as long as the test needs.
async function StartHoldingServer(behind) {
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const front = createServer(async (request, response) => {
    if (request.url.endsWith('.wasm')) await released;
    const upstream = await fetch(new URL(request.url.slice(1), behind));
    response.writeHead(upstream.status, { 'content-type': upstream.headers.get('content-type') ?? '' });
    response.end(Buffer.from(await upstream.arrayBuffer()));
  });
  await new Promise((resolve) => front.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${front.address().port}/`,
    release,
    close: () => {
      release();
      front.closeAllConnections();
      front.close();
    },
  };
}

before(async () => {
  server = await StartServer(site);
  browser = await LaunchChromium(work);
});

after(async () => {
  await CloseChromium(browser);
  await EndAll();
  if (held) held.close();
  if (server) server.close();
  rmSync(work, { recursive: true, force: true });
});

async function NewPage() {
  const page = await browser.newPage();
  page.setDefaultTimeout(60000);
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  return { page, problems };
}

function WriteCase(name, bytes) {
  const path = join(work, name);
  writeFileSync(path, bytes);
  return path;
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const state = (page) => page.$eval('body', (b) => b.dataset.state);

// The embossed file the page offers, as bytes.
const Offered = (page) => page.$eval('#download', async (link) =>
  [...new Uint8Array(await (await fetch(link.href)).arrayBuffer())]);

test('a file chosen while the library loads is embossed when it is ready', async () => {
  held = await StartHoldingServer(server.url);
  const { page, problems } = await NewPage();
  await page.goto(`${held.url}index.html`, { waitUntil: 'domcontentloaded' });
  const bytes = MakeBmp(31, 17);
  const want = NativeEmboss(host, bytes);
  // Within the page's first moments: its modules can't have arrived.
  const input = await page.waitForSelector('#file');
  await input.uploadFile(WriteCase('early.bmp', bytes));
  await page.waitForFunction(() => /early\.bmp will be embossed/.test(
    document.getElementById('message').textContent));
  assert.equal(await state(page), 'loading');
  held.release();
  await page.waitForSelector('body[data-state="done"]');
  assert.equal(await text(page, '#before-name'), 'early.bmp');
  assert.deepEqual(await Offered(page), [...want.output]);
  assert.deepEqual(problems, []);
  await page.close();
});

test('choosing the same file again embosses it again', async () => {
  const { page, problems } = await NewPage();
  await page.goto(`${server.url}index.html`);
  await page.waitForSelector('body[data-state="ready"]');
  const path = WriteCase('again.bmp', MakeBmp(12, 9));
  for (let round = 0; round < 2; ++round) {
    await page.evaluate(() => {
      document.body.dataset.state = 'choosing';
    });
    const input = await page.$('#file');
    await input.uploadFile(path);
    await page.waitForSelector('body[data-state="done"]', { timeout: 20000 });
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test('a refused file: the After frame says it was refused', async () => {
  const { page } = await NewPage();
  await page.goto(`${server.url}index.html`);
  await page.waitForSelector('body[data-state="ready"]');
  const input = await page.$('#file');
  await input.uploadFile(WriteCase('eight.bmp', MakeBmp(8, 8, { fields: { bitCount: 8 } })));
  await page.waitForSelector('body[data-state="refused"]');
  assert.equal(await page.$eval('#after-note', (e) => e.checkVisibility()), true);
  assert.equal(await text(page, '#after-note'), 'Not embossed: the library refused this file.');
  await page.close();
});

test('opened from disk, the page says it must be served, and how', async () => {
  const { page } = await NewPage();
  await page.goto(`file://${join(site, 'index.html')}`);
  await page.waitForSelector('body[data-state="unavailable"]', { timeout: 10000 });
  const message = await text(page, '#message');
  assert.match(message, /must be served/);
  assert.match(message, /python3 -m http\.server/);
  assert.equal(await page.$eval('#file', (e) => e.disabled), true);
  await page.close();
});

test('the page speaks a visitor\'s words', async () => {
  const { page } = await NewPage();
  for (const [build, words] of [['simd', 'Running the fast build, for browsers with SIMD.'],
                                ['portable', 'Running the standard build, for any browser.']]) {
    await page.goto(`${server.url}index.html?build=${build}`);
    await page.waitForSelector('body[data-state="ready"]');
    assert.equal(await text(page, '#build'), words);
  }
  assert.equal(await text(page, 'main h2'), 'What the library printed');
  await page.close();
});
