// Entry point for CTest: the gateway's own pages at $GATEWAY_URL in headless
// Chromium, signing in through the stand-in GitHub's account page. The test
// that starts this has filed the approval requests $FIRST, $SECOND and
// $THIRD; a screenshot of each page goes to $ARTIFACTS.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureDeps, here } from './setup.mjs';

ensureDeps();

const { checkWebPages } = await import('./web_pages.mjs');
const gateway = process.env.GATEWAY_URL;
const ids = { first: process.env.FIRST, second: process.env.SECOND, third: process.env.THIRD };
const artifacts = process.env.ARTIFACTS || join(here, 'artifacts');
if (!gateway || !ids.first || !ids.second || !ids.third) {
  console.error('usage: GATEWAY_URL=http://host:port FIRST=n SECOND=n THIRD=n node web.mjs');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
try {
  const failures = await checkWebPages({ gateway, ids, artifacts, profile });
  for (const f of failures) console.error('FAIL ' + f);
  console.log(failures.length === 0 ? 'all browser checks passed' : `${failures.length} failed`);
  process.exitCode = failures.length === 0 ? 0 : 1;
} finally {
  rmSync(profile, { recursive: true, force: true });
}
