// Entry point for CTest: installs the locked client dependencies when they
// are missing, then runs the client tests against the fixture given as the
// first argument (or $MCP_FIXTURE).
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// `node run.mjs --gateway` runs the tests against a real gateway instead
// (tests/mcp_e2e_test.cc sets that up and passes its addresses).
// `node run.mjs --oauth` runs the SDK's OAuth client against a real gateway.
// `node run.mjs --agent` runs an agent known by a client metadata document.
const oauth = process.argv[2] === '--oauth';
const agent = process.argv[2] === '--agent';
const againstGateway = oauth || agent || process.argv[2] === '--gateway';
if (process.argv[2] && !againstGateway) process.env.MCP_FIXTURE = process.argv[2];
if (!againstGateway && !process.env.MCP_FIXTURE) {
  console.error('usage: node run.mjs <path to mcp_stdio_fixture>');
  process.exit(2);
}

// CTest starts the stdio and the gateway client tests together; on a clean
// clone both would run npm ci in this directory at once, so the install runs
// under a lock (outside node_modules, which npm ci replaces) and the second
// finds it done.
const installed = () =>
  existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk')) &&
  existsSync(join(here, 'node_modules', 'oauth4webapi'));
if (!installed()) {
  const npm = spawnSync(
    'flock',
    [join(tmpdir(), 'quorvane-mcp-tests-npm.lock'), 'sh', '-c',
      'test -d node_modules/@modelcontextprotocol/sdk && test -d node_modules/oauth4webapi || ' +
        'npm ci --no-audit --no-fund'],
    { cwd: here, stdio: ['ignore', 'inherit', 'inherit'] },
  );
  if (npm.status !== 0) {
    console.error('npm ci failed; the MCP client tests need @modelcontextprotocol/sdk');
    process.exit(1);
  }
}

if (agent) {
  await import('./agent.test.mjs');
} else if (oauth) {
  await import('./oauth.test.mjs');
  await import('./oauth4webapi.test.mjs');
} else {
  await import(againstGateway ? './gateway.test.mjs' : './client.test.mjs');
}
