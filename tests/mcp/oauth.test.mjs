// The official MCP TypeScript SDK's own OAuth client against a real gateway:
// discovery from the 401 challenge at /mcp, both metadata documents, dynamic
// registration, authorization with PKCE, the code exchange, refresh when the
// access token has expired, and revocation. The browser's part (sign-in
// through the stand-in GitHub, the consent page) is played by this script
// with fetch and a cookie jar. Set up by tests/mcp_e2e_test.cc, which passes
// GATEWAY_URL and ACCESS_TTL_SECONDS (the gateway's shortened token lifetime).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';

import { Browser, MemoryProvider, consent } from './browser.mjs';

const gateway = process.env.GATEWAY_URL;
const accessTtl = Number(process.env.ACCESS_TTL_SECONDS);
const mcpURL = new URL(`${gateway}/mcp`);
const redirectUrl = 'http://127.0.0.1:33418/callback';

const authorize = (browser, url, decision) =>
  consent(browser, url, redirectUrl, 'SDK e2e agent', gateway, decision);

// The SDK's whole sign-in: the first connect fails with UnauthorizedError
// after registering and sending the browser; finishAuth exchanges the code.
async function signIn(provider, browser) {
  const first = new StreamableHTTPClientTransport(mcpURL, { authProvider: provider });
  const client = new Client({ name: 'oauth-e2e', version: '1.0.0' });
  await assert.rejects(client.connect(first), UnauthorizedError);
  assert.ok(provider.client?.client_id, 'the SDK registered');
  assert.ok(provider.authorizationUrl, 'the SDK sent the browser');
  const back = await authorize(browser, provider.authorizationUrl);
  assert.equal(back.searchParams.get('iss'), gateway);
  const code = back.searchParams.get('code');
  assert.ok(code, back.toString());
  await first.finishAuth(code);
  assert.ok(provider.saved?.access_token);
  return connect(provider);
}

async function connect(provider) {
  const client = new Client({ name: 'oauth-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(mcpURL, { authProvider: provider }));
  return client;
}

async function form(path, fields) {
  const res = await fetch(`${gateway}${path}`, { method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString() });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

async function mcpStatus(accessToken) {
  const res = await fetch(mcpURL, { method: 'POST',
    headers: { authorization: `Bearer ${accessToken}`, 'content-type': 'application/json',
      accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }) });
  await res.text();
  return res.status;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the SDK signs in, uses /mcp, refreshes and revokes', async () => {
  const provider = new MemoryProvider({ redirectUrl, clientName: 'SDK e2e agent' });
  const browser = new Browser();
  const client = await signIn(provider, browser);

  const sites = await client.callTool({ name: 'list_sites', arguments: {} });
  assert.equal(sites.isError, false, JSON.stringify(sites));
  const published = await client.callTool({ name: 'publish_site', arguments: {
    host: 'oauth', create: true, files: [{ path: 'index.html', content: '<h1>oauth</h1>' }] } });
  assert.equal(published.isError, false, published.content[0].text);
  assert.equal(published.structuredContent.site.host, 'oauth.z1.test');
  await client.close();

  // Once the access token has expired, the SDK refreshes on the 401.
  const before = provider.saved;
  await sleep((accessTtl + 1) * 1000);
  assert.equal(await mcpStatus(before.access_token), 401);
  const again = await connect(provider);
  const who = await again.callTool({ name: 'whoami', arguments: {} });
  assert.equal(who.isError, false, JSON.stringify(who));
  assert.equal(who.structuredContent.user.login, 'ana');
  assert.notEqual(provider.saved.access_token, before.access_token);
  assert.notEqual(provider.saved.refresh_token, before.refresh_token);
  await again.close();

  // Revocation ends the access token and its refresh token.
  const { client_id } = provider.client;
  const current = provider.saved;
  assert.equal((await form('/oauth/revoke', { client_id, token: current.refresh_token })).status, 200);
  assert.equal(await mcpStatus(current.access_token), 401);
  const refused = await form('/oauth/token', { client_id, grant_type: 'refresh_token',
    refresh_token: current.refresh_token });
  assert.equal(refused.status, 400);
  assert.equal(refused.body.error, 'invalid_grant');
});

test('denial, a wrong verifier, an unregistered redirect and replays', async () => {
  const provider = new MemoryProvider({ redirectUrl, clientName: 'SDK e2e agent' });
  const browser = new Browser();
  const transport = new StreamableHTTPClientTransport(mcpURL, { authProvider: provider });
  await assert.rejects(new Client({ name: 'x', version: '1' }).connect(transport),
    UnauthorizedError);
  const { client_id } = provider.client;
  const authUrl = provider.authorizationUrl;

  // Denied on the consent page: the client hears access_denied with its state.
  const denied = await authorize(browser, authUrl, 'deny');
  assert.equal(denied.searchParams.get('error'), 'access_denied');
  assert.equal(denied.searchParams.get('state'), authUrl.searchParams.get('state'));

  // An unregistered redirect address is refused on the page, never followed.
  const stray = new URL(authUrl);
  stray.searchParams.set('redirect_uri', 'https://evil.example/cb');
  const page = await browser.request(stray);
  assert.equal(page.status, 400);
  assert.equal(page.headers.get('location'), null);
  assert.match(await page.text(), /redirect_uri is not registered for this client/);

  // A wrong verifier spends the code.
  const code = (await authorize(browser, authUrl)).searchParams.get('code');
  const exchange = (verifier) => form('/oauth/token', { client_id, grant_type: 'authorization_code',
    code, code_verifier: verifier, redirect_uri: redirectUrl });
  const wrong = await exchange(randomBytes(32).toString('base64url'));
  assert.equal(wrong.body.error_description, 'code_verifier does not match code_challenge');
  assert.equal((await exchange(provider.verifier)).body.error_description,
    'authorization code already used');

  // A reused code ends the chain it grew, even after a refresh.
  const fresh = (await authorize(browser, authUrl)).searchParams.get('code');
  const pair = await form('/oauth/token', { client_id, grant_type: 'authorization_code',
    code: fresh, code_verifier: provider.verifier, redirect_uri: redirectUrl });
  assert.equal(pair.status, 200, JSON.stringify(pair.body));
  const refreshed = await form('/oauth/token', { client_id, grant_type: 'refresh_token',
    refresh_token: pair.body.refresh_token });
  assert.equal(refreshed.status, 200);
  assert.equal(await mcpStatus(refreshed.body.access_token), 200);
  const replay = await form('/oauth/token', { client_id, grant_type: 'authorization_code',
    code: fresh, code_verifier: provider.verifier, redirect_uri: redirectUrl });
  assert.equal(replay.body.error_description, 'authorization code already used');
  assert.equal(await mcpStatus(refreshed.body.access_token), 401);

  // A reused refresh token ends the family too.
  const other = (await authorize(browser, authUrl)).searchParams.get('code');
  const p1 = (await form('/oauth/token', { client_id, grant_type: 'authorization_code',
    code: other, code_verifier: provider.verifier, redirect_uri: redirectUrl })).body;
  const p2 = (await form('/oauth/token', { client_id, grant_type: 'refresh_token',
    refresh_token: p1.refresh_token })).body;
  assert.equal(await mcpStatus(p2.access_token), 200);  // the successor is in use
  const stolen = await form('/oauth/token', { client_id, grant_type: 'refresh_token',
    refresh_token: p1.refresh_token });
  assert.equal(stolen.body.error_description, 'refresh token revoked; sign in again');
  assert.equal(await mcpStatus(p2.access_token), 401);

  // Concurrent refreshes with one token are the client racing itself.
  const last = (await authorize(browser, authUrl)).searchParams.get('code');
  const base = (await form('/oauth/token', { client_id, grant_type: 'authorization_code',
    code: last, code_verifier: provider.verifier, redirect_uri: redirectUrl })).body;
  const racing = await Promise.all([1, 2, 3].map(() => form('/oauth/token', {
    client_id, grant_type: 'refresh_token', refresh_token: base.refresh_token })));
  for (const r of racing) assert.equal(r.status, 200, JSON.stringify(r.body));
  const statuses = await Promise.all(racing.map((r) => mcpStatus(r.body.access_token)));
  assert.ok(statuses.includes(200), `one pair stays usable: ${statuses}`);
});
