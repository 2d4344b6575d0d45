// The official SDK as an agent known by a client metadata document instead of
// a registration: the document is served over https with a test certificate
// the gateway was told to trust. The agent signs in, publishes with progress
// notifications, and is cancelled mid-publish, which must leave nothing
// behind. Set up by tests/mcp_e2e_test.cc, which passes GATEWAY_URL and the
// certificate's DOC_CERT and DOC_KEY, and makes the gateway pause just before
// each upload (so that a cancellation lands mid-publish).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:https';
import { readFileSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';

import { Browser, MemoryProvider, consent } from './browser.mjs';

const gateway = process.env.GATEWAY_URL;
const mcpURL = new URL(`${gateway}/mcp`);
const redirectUrl = 'http://127.0.0.1:33419/callback';

let fetched = 0;
const docs = createServer(
  { key: readFileSync(process.env.DOC_KEY), cert: readFileSync(process.env.DOC_CERT) },
  (req, res) => {
    if (req.url !== '/agent.json') {
      res.writeHead(404);
      res.end();
      return;
    }
    fetched++;
    res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'max-age=300' });
    res.end(JSON.stringify({ client_id: docURL, client_name: 'Document Agent',
      redirect_uris: [redirectUrl], token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'] }));
  });
await new Promise((resolve) => docs.listen(0, '127.0.0.1', resolve));
const docHost = `127.0.0.1:${docs.address().port}`;
const docURL = `https://${docHost}/agent.json`;
after(() => docs.close());

const site = { path: 'index.html', content: `<h1>agent</h1>${'<p>filler</p>'.repeat(2000)}` };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function connect(provider) {
  const client = new Client({ name: 'document-agent', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(mcpURL, { authProvider: provider }));
  return client;
}

async function versions(client) {
  const listed = await client.callTool({ name: 'list_versions', arguments: { host: 'agentdoc' } });
  assert.equal(listed.isError, false, JSON.stringify(listed));
  return listed.structuredContent.versions.length;
}

test('a metadata-document client signs in, sees progress and is cancelled cleanly', async () => {
  const provider = new MemoryProvider(
    { redirectUrl, clientName: 'Document Agent', metadataUrl: docURL });
  const browser = new Browser();

  // Sign-in: the SDK uses the document's address as its client id.
  const first = new StreamableHTTPClientTransport(mcpURL, { authProvider: provider });
  await assert.rejects(new Client({ name: 'x', version: '1' }).connect(first), UnauthorizedError);
  assert.equal(provider.client?.client_id, docURL);
  assert.equal(provider.authorizationUrl.searchParams.get('client_id'), docURL);
  const back = await consent(browser, provider.authorizationUrl, redirectUrl, 'Document Agent',
    gateway);
  // The consent page says where the name came from.
  const page = await (await browser.follow(provider.authorizationUrl.toString())).res.text();
  assert.ok(page.includes(`not registered here; identity from ${docHost}`), page);
  assert.ok(fetched >= 1);
  await first.finishAuth(back.searchParams.get('code'));
  const client = await connect(provider);

  // Publishing reports its steps.
  const progress = [];
  const published = await client.callTool(
    { name: 'publish_site', arguments: { host: 'agentdoc', create: true, files: [site] } },
    undefined, { onprogress: (p) => progress.push(p), timeout: 60000 });
  assert.equal(published.isError, false, JSON.stringify(published));
  const messages = progress.map((p) => p.message);
  assert.equal(messages[0], 'packing the files', JSON.stringify(progress));
  assert.ok(messages.some((m) => m.startsWith('uploading: ')), JSON.stringify(progress));
  assert.equal(messages.at(-1), 'going live', JSON.stringify(progress));
  for (let i = 1; i < progress.length; i++) assert.ok(progress[i].progress > progress[i - 1].progress);
  assert.ok(progress.every((p) => p.total === 100));
  assert.equal(await versions(client), 1);

  // Cancelled once the changed file is planned, while the gateway pauses
  // before the upload: no version is made.
  const abort = new AbortController();
  const heard = [];
  const changed = { ...site, content: site.content + '<p>v2</p>' };
  const cancelled = client.callTool(
    { name: 'publish_site', arguments: { host: 'agentdoc', files: [changed] } },
    undefined, { signal: abort.signal, timeout: 60000, onprogress: (p) => {
      heard.push(p.message);
      if (p.message.includes('files changed')) abort.abort('changed my mind');
    } });
  await assert.rejects(cancelled);
  assert.ok(heard.some((m) => m.startsWith('1 of 1 files changed')), JSON.stringify(heard));
  assert.ok(!heard.includes('going live'), JSON.stringify(heard));
  await sleep(4000);  // the pause ends and the cancelled call runs out
  assert.equal(await versions(client), 1);
  await client.close();
});
