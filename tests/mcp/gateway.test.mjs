// The official MCP TypeScript SDK's client against a real gateway in live
// mode with nginx: over HTTP at /mcp with a bearer token, and over stdio
// through `quorvane mcp`. Set up by tests/mcp_e2e_test.cc, which passes
// QUORVANE_BIN, GATEWAY_URL, TOKEN and NGINX_PORT.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { checkOutputs } from './outputs.mjs';

const bin = process.env.QUORVANE_BIN;
const gateway = process.env.GATEWAY_URL;
const token = process.env.TOKEN;
const nginxPort = Number(process.env.NGINX_PORT);

// What nginx serves for `host`: status, version header and body.
function served(host) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: nginxPort, path: '/', headers: { host } },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { body += c; });
        res.on('end', () => resolve({ status: res.statusCode,
          version: res.headers['x-quorvane-version'], body }));
      });
    req.on('error', reject);
    req.end();
  });
}

// nginx finishes a reload in the background: for a moment a new connection
// may still reach a worker of the previous configuration. Ask until `version`
// is served (or give up after five seconds and return the last answer).
async function servedVersion(host, version) {
  let page;
  for (let i = 0; i < 50; i++) {
    page = await served(host);
    if (page.version === version) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  return page;
}

function envelope(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  const text = result.content[0].text;
  assert.ok(!text.includes('\n'), `envelope is compact: ${text}`);
  return JSON.parse(text).error;
}

// The same journey over either transport, on its own site.
async function journey(client, slug) {
  const host = `${slug}.z1.test`;
  const { tools, checked } = await checkOutputs(client);
  assert.equal(tools.length, 21);
  const publishTool = tools.find((t) => t.name === 'publish_site');
  assert.equal(publishTool.inputSchema.type, 'object');
  assert.equal(publishTool.inputSchema.additionalProperties, false);

  const who = await client.callTool({ name: 'whoami', arguments: {} });
  assert.equal(who.isError, false);
  assert.equal(who.structuredContent.user.login, 'mcp-owner');

  // Publish inline files to a site that does not exist yet.
  const first = await client.callTool({
    name: 'publish_site',
    arguments: { host: slug, create: true, message: 'first',
      files: [{ path: 'index.html', content: `<h1>${slug} one</h1>` }] },
  });
  assert.equal(first.isError, false, first.content[0].text);
  assert.equal(first.structuredContent.site.host, host);
  let page = await servedVersion(host, '1');
  assert.equal(page.status, 200);
  assert.equal(page.version, '1');
  assert.match(page.body, new RegExp(`${slug} one`));

  const second = await client.callTool({
    name: 'publish_site',
    arguments: { host, files: [{ path: 'index.html', content: 'PGgxPnR3bzwvaDE+', encoding: 'base64' }] },
  });
  assert.equal(second.isError, false, second.content[0].text);
  page = await servedVersion(host, '2');
  assert.equal(page.version, '2');
  assert.equal(page.body, '<h1>two</h1>');

  const versions = await client.callTool({ name: 'list_versions', arguments: { host } });
  assert.equal(versions.isError, false);
  assert.deepEqual(versions.structuredContent.versions.map((v) => v.num), [2, 1]);

  const back = await client.callTool({ name: 'rollback_site', arguments: { host, version: 1 } });
  assert.equal(back.isError, false, back.content[0].text);
  page = await servedVersion(host, '1');
  assert.equal(page.version, '1');

  // A custom domain is filed for the owner's approval and listed.
  const filed = await client.callTool({ name: 'request_domain',
    arguments: { host: slug, domain: `${slug}.Example.org`, rationale: 'for the e2e' } });
  assert.equal(filed.isError, false, filed.content[0].text);
  const request = filed.structuredContent.approval;
  assert.equal(request.status, 'pending');
  assert.equal(request.target, `${slug}.example.org → ${host}`);
  assert.match(filed.content[0].text, /is waiting for the owner's approval\.\nPoint /);
  const approvals = await client.callTool({ name: 'list_approvals', arguments: {} });
  assert.equal(approvals.isError, false, approvals.content[0].text);
  assert.ok(approvals.structuredContent.approvals.some((a) => a.id === request.id));
  assert.match(approvals.content[0].text, new RegExp(
    `#${request.id}  pending  domain.add  ${slug}.example.org → ${host}  by mcp-owner  \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}`));

  // Error results carry the compact envelope.
  assert.equal(envelope(await client.callTool({ name: 'show_site',
    arguments: { host: 'no-such-site' } })).code, 'not_found');
  const unsafe = envelope(await client.callTool({ name: 'publish_site',
    arguments: { host, files: [{ path: '../x', content: 'x' }] } }));
  assert.deepEqual(unsafe, { code: 'invalid_request', message: 'unsafe file path: ../x' });
  const b64 = envelope(await client.callTool({ name: 'publish_site',
    arguments: { host, files: [{ path: 'a.txt', content: '!!!', encoding: 'base64' }] } }));
  assert.equal(b64.message, 'invalid base64 for a.txt');
  const extra = await client.callTool({ name: 'show_site', arguments: { host, bogus: 1 } });
  assert.equal(extra.isError, true);
  assert.match(extra.content[0].text, /^validating "arguments": /);

  // The lanes are off here and say so through their codes.
  assert.equal(envelope(await client.callTool({ name: 'create_wp_site',
    arguments: { slug: `${slug}-wp` } })).code, 'wp_unavailable');
  assert.equal(envelope(await client.callTool({ name: 'list_apps', arguments: {} })).code,
    'artisan_unavailable');

  for (const [name, args] of [['list_sites', {}], ['show_site', { host }], ['list_zones', {}],
    ['site_logs', { host }], ['delete_site', { host }], ['restore_site', { host }]]) {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, false, `${name}: ${r.content[0].text}`);
  }
  for (const name of ['whoami', 'publish_site', 'list_versions', 'rollback_site', 'list_sites',
    'show_site', 'list_zones', 'site_logs', 'delete_site', 'restore_site', 'request_domain',
    'list_approvals']) {
    assert.ok(checked.has(name), `${name} was checked against its outputSchema`);
  }
}

// One raw exchange with /mcp, with whatever headers (Host included).
function raw(method, headers, body = '') {
  const url = new URL(`${gateway}/mcp`);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: url.hostname, port: url.port, path: url.pathname, method,
      headers: { 'content-length': Buffer.byteLength(body), ...headers } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('HTTP at /mcp with a bearer token', async () => {
  const client = new Client({ name: 'quorvane-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${gateway}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  try {
    await journey(client, 'mcp-http');
    const local = envelope(await client.callTool({ name: 'publish_site',
      arguments: { host: 'mcp-http', path: '/etc', files: [{ path: 'index.html', content: 'x' }] } }));
    assert.equal(local.message, 'this lane cannot read local paths; pass files inline');
  } finally {
    await client.close();
  }
});

test('/mcp without a token is challenged', async () => {
  const res = await fetch(`${gateway}/mcp`, { method: 'POST', body: '{}',
    headers: { 'content-type': 'application/json' } });
  assert.equal(res.status, 401);
  assert.equal(res.headers.get('www-authenticate'),
    `Bearer realm="quorvane", scope="read publish", resource_metadata="${gateway}/.well-known/oauth-protected-resource/mcp"`);
  const bad = await fetch(`${gateway}/mcp`, { method: 'POST', body: '{}',
    headers: { 'content-type': 'application/json', authorization: 'Bearer qvn_nope' } });
  assert.equal(bad.status, 401);
  assert.equal(bad.headers.get('www-authenticate'),
    `Bearer realm="quorvane", error="invalid_token", scope="read publish", resource_metadata="${gateway}/.well-known/oauth-protected-resource/mcp"`);
});

test('/mcp gate: host, origin, preflight and transport rules', async () => {
  const auth = { authorization: `Bearer ${token}` };
  const post = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const own = new URL(gateway).host;
  const allowed = 'https://app.example';

  // Everything right: the ping is answered.
  let r = await raw('POST', { ...auth, ...post, host: own }, ping);
  assert.equal(r.status, 200, r.text);

  // Rebinding and foreign pages are refused even with a valid token.
  for (const headers of [{ host: 'evil.example.com' }, { host: own, origin: 'https://evil.example' },
    { host: own, origin: 'null' }]) {
    r = await raw('POST', { ...auth, ...post, ...headers }, ping);
    assert.equal(r.status, 403, JSON.stringify(headers));
    assert.equal(JSON.parse(r.text).id, null);
  }

  // An allowed origin gets CORS headers; its preflight needs no token.
  r = await raw('POST', { ...auth, ...post, host: own, origin: allowed }, ping);
  assert.equal(r.status, 200);
  assert.equal(r.headers['access-control-allow-origin'], allowed);
  r = await raw('POST', { ...post, host: own, origin: allowed }, ping);
  assert.equal(r.status, 401);
  assert.equal(r.headers['access-control-allow-origin'], allowed);
  assert.equal(r.headers['access-control-expose-headers'], 'WWW-Authenticate');
  r = await raw('OPTIONS', { host: own, origin: allowed, 'access-control-request-method': 'POST',
    'access-control-request-headers': 'authorization, content-type, mcp-protocol-version' });
  assert.equal(r.status, 204);
  assert.equal(r.headers['access-control-allow-origin'], allowed);
  assert.match(r.headers['access-control-allow-methods'], /POST/);
  assert.equal(r.headers['access-control-allow-headers'],
    'Authorization, Content-Type, MCP-Protocol-Version, Last-Event-ID');

  // Transport rules, after authentication, with JSON-RPC error bodies.
  for (const [headers, status] of [
    [{ accept: 'application/json' }, 406],
    [{ 'content-type': 'text/plain' }, 415],
    [{ 'mcp-protocol-version': '1999-01-01' }, 400],
  ]) {
    r = await raw('POST', { ...auth, ...post, host: own, ...headers }, ping);
    assert.equal(r.status, status, JSON.stringify(headers));
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(JSON.parse(r.text).jsonrpc, '2.0');
  }
});

test('stdio through quorvane mcp', async () => {
  const transport = new StdioClientTransport({
    command: bin, args: ['mcp'], stderr: 'inherit',
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp',
      QUORVANE_GATEWAY: gateway, QUORVANE_TOKEN: token,
      QUORVANE_CONFIG_DIR: mkdtempSync(join(tmpdir(), 'qv-mcp-cfg-')) },
  });
  const client = new Client({ name: 'quorvane-e2e', version: '1.0.0' });
  await client.connect(transport);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'quorvane', version: '0.6.1' });
    // The instructions point at the documentation of the gateway in use.
    assert.ok(client.getInstructions().endsWith(` Docs: ${gateway}/docs/`), client.getInstructions());
    await journey(client, 'mcp-stdio');
  } finally {
    await client.close();
  }
});
