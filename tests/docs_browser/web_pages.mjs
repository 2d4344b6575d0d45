// The gateway's pages as a person meets them: signing in with GitHub as an
// invited staff member, as the bootstrap owner and as a stranger, the account
// page and signing out, the owners-only approvals page with its forms and
// one-shot notices, forged forms from other sites, and return addresses that
// try to leave the gateway.
import { join } from 'node:path';
import { launch } from './setup.mjs';

export async function checkWebPages({ gateway, ids, artifacts, profile }) {
  const failures = [];
  const check = (ok, what) => {
    if (!ok) failures.push(what);
    else console.log('ok ' + what);
  };
  const gw = new URL(gateway).origin;
  const context = await launch(profile, 1200, 800);
  try {
    const page = context.pages()[0] || (await context.newPage());
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    // A stylesheet, font or icon that the page's own policy blocks.
    page.on('console', (m) => {
      if (m.type() === 'error' && m.text().includes('Content Security Policy')) problems.push(m.text());
    });
    let lastPage = null;
    page.on('response', (r) => {
      if (r.request().isNavigationRequest() && r.frame() === page.mainFrame()) lastPage = r;
    });
    const shot = (name) => page.screenshot({ path: join(artifacts, name), fullPage: true });
    const text = async (sel) => ((await page.locator(sel).first().textContent()) || '').trim();
    const onGateway = () => new URL(page.url()).origin === gw;

    // Starts at `start` (a gateway address that needs a session), picks
    // `login` on GitHub's page and returns the status of the page the
    // browser lands on back at the gateway.
    const signIn = async (login, start) => {
      await page.goto(gw + start);
      const account = page.locator(`a.account[data-login="${login}"]`);
      if ((await account.count()) !== 1) {
        failures.push(`sign-in as ${login}: no account link on ${page.url()}`);
        return 0;
      }
      const callback = page.waitForResponse((r) => r.url().startsWith(gw + '/auth/callback'));
      await account.click();
      const cb = await callback;
      if (cb.status() !== 303) {
        await page.waitForLoadState('load');
        return cb.status();
      }
      await page.waitForURL((u) => u.origin === gw && u.pathname !== '/auth/callback');
      return lastPage.status();
    };
    const lexendUsed = () =>
      page.evaluate(async () => {
        await document.fonts.ready;
        const face = [...document.fonts].some(
          (f) => f.family.replace(/"/g, '') === 'Lexend' && f.status === 'loaded',
        );
        return face && getComputedStyle(document.body).fontFamily.startsWith('Lexend');
      });
    const sessionCookie = async () =>
      (await context.cookies(gw)).find((c) => c.name === 'quorvane_session');

    // An invited staff member signs in from the account page's address.
    check((await signIn('ana', '/me')) === 200, 'staff: signed in and landed on the account page');
    check(page.url() === gw + '/me', 'staff: the sign-in returned to /me');
    check((await page.title()) === 'ana · quorvane', 'staff: account page title');
    check((await text('main h1')) === 'ana', 'staff: the login is the heading');
    check((await text('main')).includes('Signed in as ana (staff), Ana Lima'), 'staff: login, role and name shown');
    check(/This session ends on \d{4}-\d\d-\d\d \d\d:\d\d UTC\./.test(await text('main')), 'staff: session end in UTC');
    check((await page.locator('main a[href="/approvals"]').count()) === 0, 'staff: no approvals link');
    check((await text('header .who')) === 'ana', 'staff: the header names the signed-in user');
    check(await lexendUsed(), 'pages use the documentation font (Lexend)');
    const cookie = await sessionCookie();
    check(cookie && cookie.httpOnly, 'session cookie is HttpOnly');
    check(cookie && cookie.secure, 'session cookie is Secure');
    check(cookie && cookie.sameSite === 'Lax', 'session cookie is SameSite=Lax');
    await shot('me.png');

    // Staff opening the approvals page get the owners-only page.
    const refused = await page.goto(gw + '/approvals');
    check(refused.status() === 403, 'staff: /approvals answers 403');
    check((await text('main h1')) === 'Owners only', 'staff: the owners-only page');
    check((await text('main')).includes('Your own requests are listed by: quorvane approvals'), 'staff: the hint');
    check((await page.locator('main a[href="/me"]').textContent()) === 'Your account', 'staff: the error page links the account');
    await shot('owners-only.png');

    // Signing out from the account page ends the session.
    await page.goto(gw + '/me');
    await Promise.all([page.waitForURL(gw + '/'), page.locator('main button', { hasText: 'Sign out' }).click()]);
    check((await sessionCookie()) === undefined, 'sign-out: the session cookie is gone');
    await page.goto(gw + '/me');
    check(!onGateway() && page.url().includes('/login/oauth/authorize'), 'sign-out: /me sends the browser to GitHub again');

    // A GitHub account nobody invited lands on the error page.
    check((await signIn('stranger', '/me')) === 403, 'stranger: the callback answers 403');
    check((await text('main h1')) === 'Error: not_invited', 'stranger: titled with the code');
    check((await text('main')).includes('quorvane admin invite stranger'), 'stranger: the invite hint');
    check((await sessionCookie()) === undefined, 'stranger: no session');
    await shot('not-invited.png');

    // The bootstrap owner opens the approvals page, signs in on the way and comes back to it.
    check((await signIn('boss', '/approvals')) === 200, 'owner: signed in');
    check(page.url() === gw + '/approvals', 'owner: returned to /approvals');
    check((await page.title()) === 'Approvals · quorvane', 'owner: approvals page title');
    const row = (id) => page.locator('table tr', { has: page.locator(`form[action="/approvals/${id}/approve"]`) });
    for (const id of [ids.first, ids.second, ids.third]) {
      check((await row(id).count()) === 1, `owner: request #${id} is pending with its forms`);
    }
    check((await row(ids.first).locator('td').nth(2).textContent()) === 'sam', 'owner: the requester is shown');
    check((await row(ids.first).locator('td span[title]').textContent()) === 'just now', 'owner: the age is shown');
    await shot('approvals.png');

    // Approving and denying from the page; each notice shows once.
    const decide = async (id, button) => {
      await Promise.all([
        page.waitForURL(gw + '/approvals'),
        row(id).locator('button', { hasText: button }).click(),
      ]);
      const notice = (await page.locator('.notice').count()) === 1 ? await text('.notice') : '';
      await page.reload();
      return { notice, after: await page.locator('.notice').count() };
    };
    const approved = await decide(ids.first, 'Approve');
    check(approved.notice.startsWith(`Request #${ids.first} approved and executed: `), `approve: notice "${approved.notice}"`);
    check(approved.after === 0, 'approve: the notice is gone after a reload');
    const denied = await decide(ids.second, 'Deny');
    check(denied.notice === `Request #${ids.second} denied.`, `deny: notice "${denied.notice}"`);
    check(denied.after === 0, 'deny: the notice is gone after a reload');
    check((await page.locator('h2', { hasText: 'Recent decisions' }).count()) === 1, 'decisions are listed');
    await shot('approvals-decided.png');

    // Forged forms: from another origin of the same site (a hotsite) the
    // form token is missing; from another site the Lax cookie stays home.
    const forged = async (origin) => {
      const target = `${gw}/approvals/${ids.third}/approve`;
      await page.route(origin + '/**', (route) =>
        route.fulfill({
          contentType: 'text/html',
          body: `<form id="f" method="post" action="${target}"><input name="x" value="1"></form>` +
            '<script>document.getElementById("f").submit()</script>',
        }),
      );
      const answer = page.waitForResponse((r) => r.url() === target);
      await page.goto(origin + '/win');
      const r = await answer;
      await page.waitForLoadState('load');
      return { status: r.status(), title: await text('main h1') };
    };
    const sameSite = await forged('http://127.0.0.1:9');
    check(sameSite.status === 403 && sameSite.title === 'Form expired', `same-site post without the token refused (${sameSite.status} ${sameSite.title})`);
    // Without its cookie the post looks signed out, and the answer clears the
    // session cookie: the browser signs in again below.
    const crossSite = await forged('http://evil.example');
    check(crossSite.status === 403 && crossSite.title === 'Session expired', `cross-site post refused (${crossSite.status} ${crossSite.title})`);
    await signIn('boss', '/approvals');
    check((await row(ids.third).count()) === 1, 'forged posts changed nothing: the request is still pending');

    // Return addresses that would leave the gateway come back to it.
    await page.goto(gw + '/auth/logout');
    await Promise.all([page.waitForURL(gw + '/'), page.locator('main button', { hasText: 'Sign out' }).click()]);
    const nexts = [
      '//evil.example', '/\\evil.example', '/%09/evil.example', 'https://evil.example',
      encodeURIComponent('//evil.example'), encodeURIComponent('/\\evil.example'),
      encodeURIComponent('/%09/evil.example'), encodeURIComponent('https://evil.example'),
    ];
    for (const next of nexts) {
      await signIn('boss', '/auth/login?next=' + next);
      check(onGateway(), `next=${next} lands on the gateway (${page.url()})`);
    }
    check(problems.length === 0, 'no page errors: ' + problems.join(' | '));
  } finally {
    await context.close();
  }
  return failures;
}
