// What every browser check here shares: the locked playwright-core package,
// installed on first use, and a quiet headless Chromium.
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { ensureNpmDeps } from '../../src/testing/npm_deps.mjs';

export const here = dirname(fileURLToPath(import.meta.url));

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Headless Chromium ($CHROMIUM or Debian's) with its profile in `profile`,
// in English, with a window of `width` by `height`.
export async function launch(profile, width, height) {
  const { chromium } = await import('playwright-core');
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    locale: 'en-US',
    viewport: { width, height },
  });
}

// Installs the locked dependencies when missing; exits the process when npm
// fails.
export function ensureDeps() {
  ensureNpmDeps(here, ['playwright-core'], 'quorvane-browser-tests-npm.lock');
}
