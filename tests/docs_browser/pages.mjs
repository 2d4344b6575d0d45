// The checks themselves: fonts, navigation, the language switch and the copy
// buttons of the start pages and of one CLI reference page, and the CLI
// reference read on a phone.
import { join } from 'node:path';
import { launch } from './setup.mjs';

export async function checkPages({ base, artifacts, profile }) {
  const failures = [];
  const check = (ok, what) => {
    if (!ok) failures.push(what);
    else console.log('ok ' + what);
  };
  const context = await launch(profile, 1400, 900);
  try {
    const origin = new URL(base).origin;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

    const lexendLoaded = () =>
      page.evaluate(async () => {
        await document.fonts.ready;
        const face = [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Lexend' && f.status === 'loaded');
        return face && getComputedStyle(document.body).fontFamily.startsWith('Lexend');
      });

    // English start page.
    await page.goto(base + 'en/', { waitUntil: 'load' });
    check((await page.title()) === 'Overview · quorvane', 'en: title');
    check(await lexendLoaded(), 'en: the Lexend font is loaded and used');
    check(await page.locator('nav.side').isVisible(), 'en: side navigation is visible');
    check((await page.locator('nav.side a[aria-current="page"]').textContent()) === 'Overview', 'en: current page marked');
    await page.screenshot({ path: join(artifacts, 'en-start.png'), fullPage: true });

    const copy = page.locator('.codeblock:not(.output) .copy').first();
    check((await copy.textContent()) === 'Copy', 'en: copy button labelled Copy');
    const expected = (await page.locator('.codeblock:not(.output) pre').first().textContent()).replace(/\n$/, '');
    await copy.click();
    await page.waitForFunction((b) => b.textContent === 'Copied', await copy.elementHandle());
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    check(clip === expected, 'en: copy button copies the block without its last newline');
    check((await page.locator('.codeblock.output .copy').count()) === 0, 'en: output blocks have no copy button');

    // Side navigation leads to the page it names.
    await page.locator('nav.side a', { hasText: 'Getting started' }).click();
    await page.waitForURL(/getting-started\.html$/);
    check((await page.locator('h1').textContent()) === 'Getting started', 'en: side navigation works');

    // The language switch of a paired page leads to its counterpart.
    await page.locator('.lang a', { hasText: 'PT' }).click();
    await page.waitForURL(/pt\/comecando\.html$/);
    check((await page.getAttribute('html', 'lang')) === 'pt-BR', 'switch: Portuguese counterpart opened');
    check((await page.evaluate(() => localStorage.getItem('quorvane-lang'))) === 'pt', 'switch: choice remembered');

    // Portuguese start page.
    await page.goto(base + 'pt/', { waitUntil: 'load' });
    check((await page.title()) === 'Início · quorvane', 'pt: title');
    check(await lexendLoaded(), 'pt: the Lexend font is loaded and used');
    check((await page.getAttribute('nav.side', 'aria-label')) === 'Documentação', 'pt: navigation label');
    const prompt = page.locator('figure.prompt .copy');
    check((await page.locator('.codeblock:not(.output) .copy').first().textContent()) === 'Copiar', 'pt: copy label');
    if ((await prompt.count()) > 0) {
      check((await prompt.first().textContent()) === 'Copiar prompt', 'pt: prompt copy label');
      await prompt.first().click();
      await page.waitForFunction((b) => b.textContent === 'Copiado', await prompt.first().elementHandle());
      check(true, 'pt: prompt copy button reports Copiado');
    }
    await page.screenshot({ path: join(artifacts, 'pt-start.png'), fullPage: true });

    // A CLI reference page: shared, switched in place.
    await page.evaluate(() => localStorage.removeItem('quorvane-lang'));
    await page.goto(base + 'cli/quorvane_sites_list.html', { waitUntil: 'load' });
    check((await page.getAttribute('html', 'data-lang')) === 'en', 'cli: English chosen from the browser language');
    check(await page.locator('nav.side.l-en').isVisible(), 'cli: English navigation shown');
    check(!(await page.locator('nav.side.l-pt').isVisible()), 'cli: Portuguese navigation hidden');
    check(await lexendLoaded(), 'cli: the Lexend font is loaded and used');
    await page.screenshot({ path: join(artifacts, 'cli-en.png'), fullPage: true });
    await page.locator('button[data-set-lang="pt"]').click();
    check((await page.getAttribute('html', 'data-lang')) === 'pt', 'cli: PT button switches in place');
    check(await page.locator('nav.side.l-pt').isVisible(), 'cli: Portuguese navigation shown');
    check(await page.locator('p.only-en').isVisible(), 'cli: only-in-English notice shown');
    check((await page.locator('.codeblock .copy').first().textContent()) === 'Copiar', 'cli: copy labels follow the switch');
    await page.reload({ waitUntil: 'load' });
    check((await page.getAttribute('html', 'data-lang')) === 'pt', 'cli: choice survives a reload');
    await page.screenshot({ path: join(artifacts, 'cli-pt.png'), fullPage: true });

    // The landing switches its own language in place.
    await page.goto(base, { waitUntil: 'load' });
    check((await page.getAttribute('html', 'lang')) === 'pt-BR', 'landing: remembered Portuguese');
    await page.locator('button[data-set-lang="en"]').click();
    check((await page.getAttribute('html', 'lang')) === 'en', 'landing: EN button sets the document language');
    check(await page.locator('div.l-en').first().isVisible(), 'landing: English text shown');

    // On a phone (390 px wide) no CLI reference page scrolls sideways: long
    // lines scroll inside their own block, nothing else is wider than the page.
    await page.setViewportSize({ width: 390, height: 844 });
    // Every page of the reference, reached from its root through SEE ALSO.
    const cliPages = [new URL('cli/quorvane.html', base).href];
    const tooWide = [];
    for (let i = 0; i < cliPages.length; i++) {
      await page.goto(cliPages[i], { waitUntil: 'load' });
      const found = await page.evaluate(() => [...document.querySelectorAll('a[href]')]
        .map((a) => a.href.split('#')[0])
        .filter((h) => /\/cli\/quorvane[^/]*\.html$/.test(h)));
      for (const h of found) if (!cliPages.includes(h)) cliPages.push(h);
      const wide = await page.evaluate(() => {
        const root = document.documentElement;
        if (root.scrollWidth <= root.clientWidth) return null;
        // The first element that sticks out, for the report.
        const culprit = [...document.body.querySelectorAll('*')].find(
          (e) => e.getBoundingClientRect().right > root.clientWidth + 0.5);
        return `${root.scrollWidth}px (${culprit ? culprit.tagName.toLowerCase() + '.' + culprit.className : '?'})`;
      });
      if (wide) tooWide.push(cliPages[i].split('/').pop() + ' ' + wide);
    }
    check(cliPages.length > 20, `phone: the CLI reference links its pages (${cliPages.length})`);
    check(tooWide.length === 0, 'phone: no CLI reference page is wider than 390 px' +
      (tooWide.length ? ': ' + tooWide.join(', ') : ''));
    await page.goto(base + 'cli/quorvane_publish.html', { waitUntil: 'load' });
    await page.screenshot({ path: join(artifacts, 'cli-publish-390.png'), fullPage: true });
    await page.setViewportSize({ width: 1400, height: 900 });

    check(errors.length === 0, 'no script errors' + (errors.length ? ': ' + errors.join('; ') : ''));
  } finally {
    await context.close();
  }
  return failures;
}
