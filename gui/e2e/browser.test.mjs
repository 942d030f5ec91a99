// The web app in Chromium, served by keydesk's own embedded asset server over loopback.
//
//   node e2e/browser.test.mjs ASSET_SERVER ARTIFACT_DIR
//
// The native message handler is stubbed in the page: it records what the page posts and, for
// "genkey", stores a public key body as keydesk's bridge does (harness.mjs).
// Screenshots of both pages go to ARTIFACT_DIR.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { BODY, openPage as open, pathOf, rgb, testArguments, useBrowser } from './harness.mjs';

const { serverPath, artifactDir } = testArguments('browser.test.mjs');

// keydesk's window on a 1920 x 1080 monitor.
const VIEWPORT = { width: 480, height: 810 };

const session = useBrowser(serverPath, artifactDir);

const openPage = ({ viewport = VIEWPORT, ...options } = {}) =>
  open(session.browser, session.origin, { viewport, ...options });

describe('web app in Chromium', () => {
  it('first start: "/" goes to /signup on the client, START posts genkey and loads "/" 2 s later', async () => {
    const { context, page, posts, requests } = await openPage();
    try {
      const response = await page.goto(`${session.origin}/`);
      assert.equal(response.status(), 200);
      await page.getByRole('button', { name: 'START' }).waitFor();
      assert.equal(pathOf(page), '/signup');
      assert.equal(await page.title(), 'VOK Protocol');

      // One page load, for "/", and no request at all for "/signup".
      assert.deepEqual(
        requests.filter((r) => r.navigation).map((r) => r.path),
        ['/'],
      );
      assert.ok(!requests.some((r) => r.path === '/signup'), JSON.stringify(requests));
      await page.waitForLoadState('networkidle');
      assert.ok(
        requests.some((r) => /^\/static\/media\/logo\.[0-9a-f]+\.svg$/.test(r.path)),
        'logo fetched',
      );

      const look = await page.evaluate(() => {
        const style = (el) => getComputedStyle(el);
        const start = [...document.querySelectorAll('button')].find((b) => b.textContent === 'START');
        const logo = document.querySelector('.bg-contain');
        return {
          appBackground: style(document.querySelector('.App')).backgroundColor,
          appColor: style(document.querySelector('.App')).color,
          startBackground: style(start).backgroundColor,
          startBorder: [style(start).borderTopWidth, style(start).borderTopColor, style(start).borderTopLeftRadius],
          logoHeight: logo.getBoundingClientRect().height,
          logoImage: style(logo).backgroundImage,
          logoSize: style(logo).backgroundSize,
        };
      });
      assert.equal(look.appBackground, rgb(17, 24, 39));
      assert.equal(look.appColor, rgb(255, 255, 255));
      assert.equal(look.startBackground, rgb(180, 83, 9));
      assert.deepEqual(look.startBorder, ['4px', rgb(120, 53, 15), '16px']);
      assert.equal(Math.round(look.logoHeight), VIEWPORT.height / 2);
      assert.match(look.logoImage, /\/static\/media\/logo\.[0-9a-f]+\.svg/);
      assert.equal(look.logoSize, 'contain');
      await page.screenshot({ path: join(artifactDir, 'gui-signup.png') });

      requests.length = 0;
      const reload = page.waitForRequest((r) => r.isNavigationRequest() && new URL(r.url()).pathname === '/', {
        timeout: 15000,
      });
      const clickedAt = Date.now();
      await page.getByRole('button', { name: 'START' }).click();
      await reload;
      const waited = Date.now() - clickedAt;
      assert.deepEqual(posts, ['genkey']);
      assert.ok(waited >= 1950, `reloaded after ${waited} ms`);

      // The stub stored the key meanwhile, so the reloaded "/" stays on the home page.
      await page.getByText('PUBLIC KEY').waitFor();
      assert.equal(pathOf(page), '/');
      assert.equal(await page.getByText(BODY, { exact: true }).textContent(), BODY);
    } finally {
      await context.close();
    }
  });

  it('home page: the key wraps inside its box, nothing scrolls in this window, COPY puts the key on the clipboard', async () => {
    const { context, page } = await openPage({ pubkey: BODY });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByText('PUBLIC KEY').waitFor();
      assert.equal(pathOf(page), '/');

      const geometry = await page.evaluate((body) => {
        const box = [...document.querySelectorAll('div')].find((d) => d.textContent === body);
        const rect = box.getBoundingClientRect();
        const copy = [...document.querySelectorAll('[role="button"]')].find((d) => d.textContent === 'COPY');
        window.scrollTo(0, 10000);
        return {
          left: rect.left,
          right: rect.right,
          height: rect.height,
          lineHeight: parseFloat(getComputedStyle(box).lineHeight),
          scrollWidth: box.scrollWidth,
          clientWidth: box.clientWidth,
          wordBreak: getComputedStyle(box).wordBreak,
          boxBorder: getComputedStyle(box).borderTopColor,
          copyBackground: getComputedStyle(copy).backgroundColor,
          copyCursor: getComputedStyle(copy).cursor,
          viewport: window.innerWidth,
          scrolled: window.scrollY,
        };
      }, BODY);
      assert.ok(geometry.left >= 0 && geometry.right <= geometry.viewport, JSON.stringify(geometry));
      assert.ok(geometry.scrollWidth <= geometry.clientWidth, JSON.stringify(geometry));
      assert.ok(geometry.height > 3 * geometry.lineHeight, `key on several lines: ${JSON.stringify(geometry)}`);
      assert.equal(geometry.wordBreak, 'break-all');
      assert.equal(geometry.boxBorder, rgb(120, 53, 15));
      assert.equal(geometry.copyBackground, rgb(180, 83, 9));
      assert.equal(geometry.copyCursor, 'pointer');
      assert.equal(geometry.scrolled, 0);
      await page.screenshot({ path: join(artifactDir, 'gui-home.png') });

      await page.getByRole('button', { name: 'COPY' }).click();
      await page.getByRole('button', { name: 'COPIED!' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), BODY);
      // Only the text: no styled HTML copy beside it.
      const types = await page.evaluate(async () => (await navigator.clipboard.read()).flatMap((item) => item.types));
      assert.deepEqual(types, ['text/plain']);
      await page.screenshot({ path: join(artifactDir, 'gui-home-copied.png') });

      // By keyboard as well: the clipboard is emptied first so that the second copy shows.
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await page.getByRole('button', { name: 'COPIED!' }).focus();
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), BODY);
    } finally {
      await context.close();
    }
  });

  it('a very long key in a narrow window wraps inside the view and scrolls only vertically', async () => {
    const long = BODY.repeat(8);
    const { context, page } = await openPage({ pubkey: long, viewport: { width: 320, height: 480 } });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByText('PUBLIC KEY').waitFor();
      const fits = await page.evaluate(() => {
        window.scrollTo(0, 10000);
        const root = document.documentElement;
        return {
          scrollWidth: root.scrollWidth,
          scrollHeight: root.scrollHeight,
          width: window.innerWidth,
          height: window.innerHeight,
          scrolled: window.scrollY,
        };
      });
      assert.ok(fits.scrollWidth <= fits.width && fits.scrollHeight <= fits.height, JSON.stringify(fits));
      assert.equal(fits.scrolled, 0);
      // The key runs below the window, where #root scrolls, but never sideways.
      const root = await page.evaluate(() => {
        const r = document.getElementById('root');
        return {
          scrollWidth: r.scrollWidth,
          clientWidth: r.clientWidth,
          scrollHeight: r.scrollHeight,
          clientHeight: r.clientHeight,
        };
      });
      assert.ok(root.scrollWidth <= root.clientWidth, JSON.stringify(root));
      assert.ok(root.scrollHeight > root.clientHeight, JSON.stringify(root));
    } finally {
      await context.close();
    }
  });

  it('SIGN OUT removes the key and a fresh load of "/" goes to the sign-up page', async () => {
    const { context, page, requests } = await openPage({ pubkey: BODY });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByText('PUBLIC KEY').waitFor();
      requests.length = 0;
      await page.getByRole('button', { name: 'SIGN OUT' }).click();
      await page.getByRole('button', { name: 'START' }).waitFor();
      assert.equal(pathOf(page), '/signup');
      assert.deepEqual(
        requests.filter((r) => r.navigation).map((r) => r.path),
        ['/'],
      );
      assert.equal(await page.evaluate(() => window.localStorage.getItem('pubkey')), null);
    } finally {
      await context.close();
    }
  });

  // keydesk's window on a 1366 x 768 monitor. SIGN OUT, reached by the wheel, and START after the
  // reload into the sign-up page share a spot, so a double-click on SIGN OUT puts its second click
  // on START. That click makes no key pair; START still answers a later click and the keyboard.
  it('a double-click on SIGN OUT at 341x576 posts nothing; START still answers a later click and Enter', async () => {
    const { context, page, posts } = await openPage({ pubkey: BODY, viewport: { width: 341, height: 576 } });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByText('PUBLIC KEY').waitFor();
      const signOut = page.getByRole('button', { name: 'SIGN OUT' });
      await page.mouse.move(170, 288);
      for (let step = 0; step < 40; step += 1) {
        const r = await signOut.boundingBox();
        if (r.y >= 0 && r.y + r.height <= 576) break;
        await page.mouse.wheel(0, 100);
        await page.waitForTimeout(100);
      }
      const box = await signOut.boundingBox();
      const x = Math.round(box.x + box.width / 2);
      const y = Math.round(box.y + box.height / 2);
      assert.equal(await signOut.evaluate((el, at) => document.elementFromPoint(at.x, at.y) === el, { x, y }), true);

      // The first click signs out; the second, with the click count a double-click gives it,
      // arrives as soon as the sign-up page is there.
      await page.mouse.click(x, y);
      const start = page.getByRole('button', { name: 'START' });
      await start.waitFor({ timeout: 5000 });
      assert.equal(
        await start.evaluate((el, at) => el.contains(document.elementFromPoint(at.x, at.y)), { x, y }),
        true,
      );
      await page.mouse.down({ clickCount: 2 });
      await page.mouse.up({ clickCount: 2 });
      // Past the reload a START press would have caused.
      await page.waitForTimeout(2500);
      assert.deepEqual(posts, []);
      assert.equal(pathOf(page), '/signup');
      assert.equal(await page.evaluate(() => window.localStorage.getItem('pubkey')), null);
      await page.screenshot({ path: join(artifactDir, 'gui-double-click-sign-out.png') });

      await page.mouse.click(x, y);
      await page.waitForTimeout(100);
      assert.deepEqual(posts, ['genkey']);
    } finally {
      await context.close();
    }
    // Keyboard activation right after the page appeared.
    const keyboard = await openPage({ viewport: { width: 341, height: 576 } });
    try {
      await keyboard.page.goto(`${session.origin}/`);
      await keyboard.page.getByRole('button', { name: 'START' }).focus();
      await keyboard.page.keyboard.press('Enter');
      await keyboard.page.waitForTimeout(100);
      assert.deepEqual(keyboard.posts, ['genkey']);
    } finally {
      await keyboard.context.close();
    }
  });

  it('a reload at /signup asks the server, which answers "404 Not found"', async () => {
    const { context, page } = await openPage();
    try {
      await page.goto(`${session.origin}/`);
      await page.getByRole('button', { name: 'START' }).waitFor();
      const response = await page.reload();
      assert.equal(response.status(), 404);
      assert.equal(pathOf(page), '/signup');
      assert.equal(await page.evaluate(() => document.body.innerText.trim()), '404 Not found');
    } finally {
      await context.close();
    }
  });
});
