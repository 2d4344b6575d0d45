// The locked npm packages of a folder of JavaScript tests, installed on
// first use. CTest starts several tests of one folder together, and on a
// clean clone each would run npm ci there at once: the check and the install
// run under one lock (outside node_modules, which npm ci replaces), so no
// test sees the package folders of an install still under way. npm writes
// node_modules/.package-lock.json when an install is complete.
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Exits the process when npm fails.
export function ensureNpmDeps(dir, packages, lockName) {
  const check = ['node_modules/.package-lock.json',
    ...packages.map((p) => `node_modules/${p}/package.json`)]
    .map((f) => `test -f ${f}`).join(' && ');
  const npm = spawnSync(
    'flock', [join(tmpdir(), lockName), 'sh', '-c', `${check} || npm ci --no-audit --no-fund`],
    { cwd: dir, stdio: ['ignore', 'inherit', 'inherit'] },
  );
  if (npm.status !== 0) {
    console.error(`npm ci failed in ${dir}; these tests need ${packages.join(', ')}`);
    process.exit(1);
  }
}
