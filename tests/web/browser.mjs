// Debian's headless Chromium for the page's tests, launched one way: a
// process group of its own whose processes carry the test's marker, its
// profile and temporary files in the test's folder, so that it and its many
// children end with the test however the test ends (support/processes.mjs).
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

import { Adopt, Environment } from '../support/processes.mjs';

export const chromium = process.env.KESTROVIN_CHROMIUM ?? '/usr/bin/chromium';

// Launches the browser with work as its folder (made by the caller).
export async function LaunchChromium(work) {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // Root has no user namespace sandbox here; the page is our own.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    timeout: 60000,
    protocolTimeout: 120000,
    env: Environment({ ...process.env, TMPDIR: work }),
    userDataDir: join(work, 'profile'),
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  Adopt(browser.process());
  return browser;
}

// Closes the browser; one that doesn't close in time is left to EndAll,
// which ends its group.
export async function CloseChromium(browser) {
  if (!browser) return;
  let timer;
  await Promise.race([browser.close().catch(() => {}),
                      new Promise((resolve) => { timer = setTimeout(resolve, 10000); })]);
  clearTimeout(timer);
}
