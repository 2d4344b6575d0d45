// A second, independent OAuth client library (oauth4webapi) through the same
// flow, so that the gateway is held to the RFCs and not to one SDK's habits:
// metadata validation (RFC 8414), registration (RFC 7591) of a confidential
// client using HTTP Basic, PKCE (RFC 7636), the authorization response with
// iss (RFC 9207), the code exchange, refresh and revocation (RFC 7009).
import { test } from 'node:test';
import assert from 'node:assert/strict';

import * as oauth from 'oauth4webapi';

import { Browser, consent } from './browser.mjs';

const gateway = process.env.GATEWAY_URL;
const issuer = new URL(gateway);
const redirectUri = 'http://localhost:40123/cb';
const insecure = { [oauth.allowInsecureRequests]: true };  // loopback http in the test

async function mcpStatus(accessToken) {
  const res = await fetch(`${gateway}/mcp`, { method: 'POST',
    headers: { authorization: `Bearer ${accessToken}`, 'content-type': 'application/json',
      accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }) });
  await res.text();
  return res.status;
}

test('oauth4webapi: discovery, registration, PKCE, exchange, refresh, revocation', async () => {
  const as = await oauth.processDiscoveryResponse(issuer,
    await oauth.discoveryRequest(issuer, { algorithm: 'oauth2', ...insecure }));
  assert.equal(as.issuer, gateway);
  assert.deepEqual(as.code_challenge_methods_supported, ['S256']);

  const registered = await oauth.processDynamicClientRegistrationResponse(
    await oauth.dynamicClientRegistrationRequest(as, { redirect_uris: [redirectUri],
      client_name: 'oauth4webapi agent', token_endpoint_auth_method: 'client_secret_basic' },
    insecure));
  assert.ok(registered.client_secret);
  const client = { client_id: registered.client_id };
  const clientAuth = oauth.ClientSecretBasic(registered.client_secret);

  const verifier = oauth.generateRandomCodeVerifier();
  const state = oauth.generateRandomState();
  const url = new URL(as.authorization_endpoint);
  url.searchParams.set('client_id', client.client_id);
  url.searchParams.set('redirect_uri', redirectUri);
  url.searchParams.set('response_type', 'code');
  url.searchParams.set('scope', 'mcp');
  url.searchParams.set('state', state);
  url.searchParams.set('resource', `${gateway}/mcp`);
  url.searchParams.set('code_challenge', await oauth.calculatePKCECodeChallenge(verifier));
  url.searchParams.set('code_challenge_method', 'S256');
  const back = await consent(new Browser(), url, redirectUri, 'oauth4webapi agent', gateway);

  // Checks state and, as the metadata promises it, iss.
  const params = oauth.validateAuthResponse(as, client, back, state);
  const tokens = await oauth.processAuthorizationCodeResponse(as, client,
    await oauth.authorizationCodeGrantRequest(as, client, clientAuth, params, redirectUri,
      verifier, insecure));
  assert.equal(tokens.token_type, 'bearer');
  assert.equal(tokens.scope, 'mcp');
  assert.equal(await mcpStatus(tokens.access_token), 200);

  const refreshed = await oauth.processRefreshTokenResponse(as, client,
    await oauth.refreshTokenGrantRequest(as, client, clientAuth, tokens.refresh_token, insecure));
  assert.notEqual(refreshed.refresh_token, tokens.refresh_token);
  assert.equal(await mcpStatus(tokens.access_token), 401);
  assert.equal(await mcpStatus(refreshed.access_token), 200);

  // A wrong secret is refused as RFC 6749 says for Basic: 401 with a Basic challenge.
  await assert.rejects(
    oauth.processRefreshTokenResponse(as, client, await oauth.refreshTokenGrantRequest(as, client,
      oauth.ClientSecretBasic('wrong'), refreshed.refresh_token, insecure)),
    (e) => e instanceof oauth.WWWAuthenticateChallengeError && e.status === 401 &&
      e.cause[0].scheme === 'basic' && e.cause[0].parameters.realm === 'quorvane');

  await oauth.processRevocationResponse(
    await oauth.revocationRequest(as, client, clientAuth, refreshed.access_token, insecure));
  assert.equal(await mcpStatus(refreshed.access_token), 401);
  await assert.rejects(
    oauth.processRefreshTokenResponse(as, client, await oauth.refreshTokenGrantRequest(as, client,
      clientAuth, refreshed.refresh_token, insecure)),
    (e) => e.error === 'invalid_grant');
});
