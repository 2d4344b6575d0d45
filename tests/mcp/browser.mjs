// The browser's part of an authorization for the tests: follows redirects
// through the gateway's sign-in and the stand-in GitHub with a cookie jar, and
// answers the consent page. Also what an SDK agent keeps between runs.
import assert from 'node:assert/strict';

// A browser: follows redirects on this gateway by hand, keeping cookies.
export class Browser {
  constructor() {
    this.cookies = new Map();
    this.stopAt = undefined;  // the client's redirect URI
  }
  header() { return [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; '); }
  keep(res) {
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      if (/Max-Age=0/.test(line) || value === '') this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
  }
  async request(url, init = {}) {
    const res = await fetch(url, { ...init, redirect: 'manual',
      headers: { ...(init.headers || {}), cookie: this.header() } });
    this.keep(res);
    return res;
  }
  // Follows redirects until one leaves for the client's redirect URI (whose
  // address is answered) or a page is shown (its response is answered).
  async follow(url, init = {}) {
    let res = await this.request(url, init);
    for (let i = 0; i < 10 && res.status >= 300 && res.status < 400; i++) {
      const next = new URL(res.headers.get('location'), url).toString();
      if (this.stopAt && next.startsWith(this.stopAt)) return { redirect: next, res };
      url = next;
      res = await this.request(url);
    }
    return { res };
  }
}

// Signs in through the stand-in GitHub and answers the consent page of
// `clientName` with `decision`; returns the redirect to `redirectUrl`.
export async function consent(browser, authorizationUrl, redirectUrl, clientName, gateway,
  decision = 'approve') {
  browser.stopAt = redirectUrl;
  const shown = await browser.follow(authorizationUrl.toString());
  const html = await shown.res.text();
  assert.equal(shown.res.status, 200, html);
  assert.ok(html.includes(`Authorize ${clientName}`), html);
  const form = new URLSearchParams();
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)"/g)) {
    form.set(m[1], m[2].replaceAll('&amp;', '&').replaceAll('&quot;', '"')
      .replaceAll('&#39;', "'").replaceAll('&lt;', '<').replaceAll('&gt;', '>'));
  }
  assert.ok(form.get('csrf'), html);
  form.set('decision', decision);
  const done = await browser.follow(`${gateway}/oauth/authorize/decision`, {
    method: 'POST', body: form.toString(),
    headers: { 'content-type': 'application/x-www-form-urlencoded' } });
  assert.ok(done.redirect, `no redirect to the client: ${done.res.status}`);
  if (decision === 'approve') {
    assert.equal(done.res.headers.get('cache-control'), 'no-store');
  }
  return new URL(done.redirect);
}


// What an agent keeps between runs, in memory: the SDK's OAuth client
// provider. With `metadataUrl`, the client is known by that metadata
// document instead of registering.
export class MemoryProvider {
  constructor({ redirectUrl, clientName, metadataUrl }) {
    this.redirect = redirectUrl;
    this.name = clientName;
    this.metadataUrl = metadataUrl;
    this.client = undefined;
    this.saved = undefined;
    this.verifier = undefined;
    this.authorizationUrl = undefined;
  }
  get redirectUrl() { return this.redirect; }
  get clientMetadataUrl() { return this.metadataUrl; }
  get clientMetadata() {
    return { client_name: this.name, redirect_uris: [this.redirect],
      grant_types: ['authorization_code', 'refresh_token'], response_types: ['code'],
      token_endpoint_auth_method: 'none' };
  }
  clientInformation() { return this.client; }
  saveClientInformation(info) { this.client = info; }
  tokens() { return this.saved; }
  saveTokens(tokens) { this.saved = tokens; }
  redirectToAuthorization(url) { this.authorizationUrl = url; }
  saveCodeVerifier(v) { this.verifier = v; }
  codeVerifier() { return this.verifier; }
}
