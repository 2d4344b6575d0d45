// Entry point for CTest: installs the locked dependencies when missing, then
// checks the documentation served at $DOCS_URL in headless Chromium and keeps
// a screenshot of each page in $ARTIFACTS.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureDeps, here } from './setup.mjs';

ensureDeps();

const { checkPages } = await import('./pages.mjs');
const base = process.env.DOCS_URL;
const artifacts = process.env.ARTIFACTS || join(here, 'artifacts');
if (!base) {
  console.error('usage: DOCS_URL=http://host:port/docs/ node run.mjs');
  process.exit(2);
}
mkdirSync(artifacts, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
try {
  const failures = await checkPages({ base, artifacts, profile });
  for (const f of failures) console.error('FAIL ' + f);
  console.log(failures.length === 0 ? 'all browser checks passed' : `${failures.length} failed`);
  process.exitCode = failures.length === 0 ? 0 : 1;
} finally {
  rmSync(profile, { recursive: true, force: true });
}
