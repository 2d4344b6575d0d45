// Entry point for CTest: the OAuth consent step in headless Chromium. The
// browser opens $AUTHORIZE_URL (an authorization request of a client the test
// registered), signs in as `ana` on the stand-in GitHub's account page, sees
// the consent page and approves; the redirect to the client ($REDIRECT_URI,
// where nothing listens) is caught and its query printed as "REDIRECT <query>"
// for the test to exchange. A screenshot goes to $ARTIFACTS/consent.png.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensureDeps, launch } from './setup.mjs';

ensureDeps();

const { AUTHORIZE_URL: authorizeURL, REDIRECT_URI: redirectURI, CLIENT_NAME: clientName } =
  process.env;
const artifacts = process.env.ARTIFACTS || tmpdir();
mkdirSync(artifacts, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
  else console.log('ok ' + what);
};
const context = await launch(profile, 1000, 800);
try {
  const page = context.pages()[0] || (await context.newPage());
  let redirected = null;
  await page.route((u) => u.toString().startsWith(redirectURI), (route) => {
    redirected = new URL(route.request().url());
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'back at the client' });
  });
  await page.goto(authorizeURL);
  const account = page.locator('a.account[data-login="ana"]');
  check((await account.count()) === 1, 'the sign-in went to GitHub first');
  await account.click();
  await page.waitForURL((u) => u.pathname === '/oauth/authorize');
  check((await page.title()).startsWith(`Authorize ${clientName}`), 'the consent page names the client');
  check(((await page.locator('main').textContent()) || '').includes('wants to use quorvane as ana'),
    'the consent page names the signed-in user');
  await page.screenshot({ path: join(artifacts, 'consent.png'), fullPage: true });
  await page.locator('button[value="approve"]').click();
  await page.waitForURL((u) => u.toString().startsWith(redirectURI));
  check(redirected && redirected.searchParams.get('code'), 'the approval sent a code back');
  if (redirected) console.log('REDIRECT ' + redirected.search.slice(1));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
for (const f of failures) console.error('FAIL ' + f);
console.log(failures.length === 0 ? 'all consent checks passed' : `${failures.length} failed`);
process.exitCode = failures.length === 0 ? 0 : 1;
