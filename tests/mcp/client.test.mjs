// The official MCP TypeScript SDK's client against our transports: stdio
// (the fixture as a child process) and stateless streamable HTTP (the
// fixture with --http).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError, ErrorCode } from '@modelcontextprotocol/sdk/types.js';

import { checkOutputs } from './outputs.mjs';

const fixture = process.env.MCP_FIXTURE;

const toolNames = [
  'whoami', 'list_sites', 'show_site', 'list_zones', 'create_site', 'publish_site',
  'list_versions', 'rollback_site', 'delete_site', 'restore_site', 'site_logs', 'site_stats',
  'list_blueprints', 'create_wp_site', 'wp_cli', 'wp_credentials', 'wp_reset_password',
  'list_apps', 'artisan', 'request_domain', 'list_approvals',
];

function newClient() {
  return new Client({ name: 'quorvane-sdk-test', version: '1.0.0' });
}

// What every transport must offer: identity, the tool list with schemas,
// successful calls with structured content, and error results.
async function exercise(client, { local }) {
  assert.deepEqual(client.getServerVersion(), { name: 'quorvane', version: '0.0.0-fixture' });
  assert.match(client.getInstructions(), /^quorvane hosts hotsites for Velloria\./);
  assert.match(client.getInstructions(), / Docs: https:\/\/quorvane\.net\/docs\/$/);

  const { tools, checked } = await checkOutputs(client);
  assert.deepEqual(tools.map((t) => t.name), toolNames);
  const publish = tools.find((t) => t.name === 'publish_site');
  // Only the local lane offers a local directory.
  assert.deepEqual(Object.keys(publish.inputSchema.properties),
    local ? ['host', 'path', 'files', 'message', 'create', 'zone', 'title', 'force']
      : ['host', 'files', 'message', 'create', 'zone', 'title', 'force']);
  assert.deepEqual(publish.inputSchema.required, ['host']);
  assert.equal(publish.inputSchema.additionalProperties, false);
  assert.deepEqual(publish.annotations, { destructiveHint: false });
  assert.equal(publish.description.includes('Pass `path`'), local);
  const whoami = tools.find((t) => t.name === 'whoami');
  assert.deepEqual(whoami.annotations, { readOnlyHint: true, idempotentHint: true });

  const shown = await client.callTool({ name: 'show_site', arguments: { host: 'meetup' } });
  assert.equal(shown.isError, false);
  assert.equal(shown.structuredContent.host, 'meetup.quorvane.net');
  assert.equal(JSON.parse(shown.content[0].text).live_url, 'https://meetup.quorvane.net');

  const apps = await client.callTool({ name: 'list_apps', arguments: {} });
  assert.ok(apps.content[0].text.startsWith(
    'suite  https://velloria.org  (also www.velloria.org)\n\n{'), apps.content[0].text);
  assert.equal(apps.structuredContent.apps[0].name, 'suite');

  const published = await client.callTool({
    name: 'publish_site',
    arguments: {
      host: 'meetup',
      message: 'from the SDK',
      files: [
        { path: 'index.html', content: '<h1>hello</h1>' },
        { path: 'img/dot.png', content: 'iVBORw0KGgo=', encoding: 'base64' },
      ],
    },
  });
  assert.equal(published.isError, false, published.content[0].text);
  assert.match(published.content[0].text, /^Published meetup\.quorvane\.net v\d+ <live>\.\n/);
  assert.equal(published.structuredContent.version.message, 'from the SDK');

  // Every other tool once, so each record meets its schema.
  const calls = [
    ['whoami', {}], ['list_sites', {}], ['list_zones', {}],
    ['create_site', { slug: 'fresh', zone: 'quorvane.net' }],
    ['list_versions', { host: 'meetup' }], ['rollback_site', { host: 'meetup', version: 1 }],
    ['delete_site', { host: 'meetup' }], ['restore_site', { host: 'meetup' }],
    ['site_logs', { host: 'meetup', lines: 5 }], ['site_stats', { host: 'meetup' }],
    ['list_blueprints', {}],
    ['create_wp_site', { slug: 'festa', blueprint: 'event', email: 'ana@example.org' }],
    ['wp_cli', { host: 'festa', args: ['option', 'list'] }],
    ['wp_credentials', { host: 'festa' }], ['wp_reset_password', { host: 'festa' }],
    ['artisan', { app: 'suite', args: ['about'] }],
    ['request_domain', { host: 'meetup', domain: 'meetup.example.org' }],
    ['list_approvals', {}],
  ];
  for (const [name, args] of calls) {
    const r = await client.callTool({ name, arguments: args });
    // artisan's run exits 1 here: an error flag, yet its record is attached.
    assert.equal(r.isError, name === 'artisan', `${name}: ${r.content[0].text}`);
  }
  assert.deepEqual([...checked].sort(), [...toolNames].sort());

  // Arguments outside the schema never reach the handler.
  const invalid = await client.callTool({ name: 'show_site', arguments: { host: 7 } });
  assert.equal(invalid.isError, true);
  assert.match(invalid.content[0].text, /^validating "arguments": /);

  const unsafe = await client.callTool({
    name: 'publish_site',
    arguments: { host: 'meetup', files: [{ path: '../etc/passwd', content: 'x' }] },
  });
  assert.equal(unsafe.isError, true);
  assert.deepEqual(JSON.parse(unsafe.content[0].text),
    { error: { code: 'invalid_request', message: 'unsafe file path: ../etc/passwd' } });

  // An unknown tool is a protocol error, not a tool result.
  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, ErrorCode.InvalidParams);
    return true;
  });

  await client.ping();
}

test('stdio transport', async () => {
  const transport = new StdioClientTransport({ command: fixture, args: [], stderr: 'inherit' });
  const client = newClient();
  await client.connect(transport);
  try {
    await exercise(client, { local: true });

    // Over stdio the tools may read a local directory.
    const dir = mkdtempSync(join(tmpdir(), 'mcp-sdk-site-'));
    try {
      writeFileSync(join(dir, 'index.html'), '<p>local</p>');
      const r = await client.callTool({ name: 'publish_site', arguments: { host: 'meetup', path: dir } });
      assert.equal(r.isError, false, r.content[0].text);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    await client.close();
  }
});

test('streamable HTTP transport, stateless', async () => {
  const child = spawn(fixture, ['--http'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const lines = createInterface({ input: child.stdout });
    const url = await new Promise((resolve, reject) => {
      lines.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`fixture exited with ${code}`)));
    });
    const client = newClient();
    await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    try {
      await exercise(client, { local: false });
      // No session is kept: the server never hands out a session id.
      assert.equal(client.transport?.sessionId, undefined);

      const refused = await client.callTool({
        name: 'publish_site',
        arguments: { host: 'meetup', path: '/etc' },
      });
      assert.equal(refused.isError, true);
      assert.equal(JSON.parse(refused.content[0].text).error.message,
        'this lane cannot read local paths; pass files inline');
    } finally {
      await client.close();
    }

    // Raw exchanges: a stream cannot be opened, a notification is accepted.
    const get = await fetch(url, { headers: { accept: 'text/event-stream' } });
    assert.equal(get.status, 405);
    assert.equal(get.headers.get('allow'), 'POST');
    const note = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
    });
    assert.equal(note.status, 202);
    assert.equal(await note.text(), '');
  } finally {
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  }
});
