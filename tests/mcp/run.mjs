// Entry point for CTest: installs the locked client dependencies when they
// are missing, then runs the client tests against the fixture given as the
// first argument (or $MCP_FIXTURE).
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { ensureNpmDeps } from '../../src/testing/npm_deps.mjs';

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

ensureNpmDeps(here, ['@modelcontextprotocol/sdk', 'oauth4webapi'], 'quorvane-mcp-tests-npm.lock');

if (agent) {
  await import('./agent.test.mjs');
} else if (oauth) {
  await import('./oauth.test.mjs');
  await import('./oauth4webapi.test.mjs');
} else {
  await import(againstGateway ? './gateway.test.mjs' : './client.test.mjs');
}
