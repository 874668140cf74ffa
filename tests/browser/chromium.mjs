// What the browser suites share: Debian's Chromium as every suite launches
// it, and polling until a condition holds.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// Flags every suite runs Chromium with.
export const BASE_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Headless Chromium on a fresh profile (removed when the script exits),
// with `args` besides BASE_ARGS.
export async function launch(name, { args = [], ...options } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-chromium-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...BASE_ARGS, ...args],
    ...options,
  });
  process.on('exit', () => {
    try {
      fs.rmSync(profile, { recursive: true, force: true });
    } catch {
      // a browser still writing to it after a failure: the temporary folder stays
    }
  });
  return context;
}

// Polls `probe` until it returns something other than undefined, null or
// false; fails with `what` and the last value seen after `ms`.
export async function until(what, probe, ms = 15000, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last !== undefined && last !== null && last !== false) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, every));
  }
}
