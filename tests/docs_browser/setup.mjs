// What every browser check here shares: the locked playwright-core package,
// installed on first use, and a quiet headless Chromium.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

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
// fails. The docs and the gateway's pages are checked by separate tests that
// CTest may start together, so the install runs under a lock (outside
// node_modules, which npm ci replaces).
export function ensureDeps() {
  if (existsSync(join(here, 'node_modules', 'playwright-core'))) return;
  const npm = spawnSync(
    'flock',
    [join(tmpdir(), 'quorvane-browser-tests-npm.lock'), 'sh', '-c',
      'test -d node_modules/playwright-core || npm ci --no-audit --no-fund'],
    { cwd: here, stdio: ['ignore', 'inherit', 'inherit'] },
  );
  if (npm.status !== 0) {
    console.error('npm ci failed; the browser tests need playwright-core');
    process.exit(1);
  }
}
