// Every control of both pages can be reached and used with a mouse in keydesk's window on common
// monitors (a quarter of the width by three quarters of the height), and with larger text.
//
//   node e2e/reach.test.mjs ASSET_SERVER ARTIFACT_DIR
//
// The page is moved only by real wheel input (mouse.wheel over the page). Nothing here scrolls
// by script, focus or a click helper, since those move even a page that cannot be scrolled by
// hand. Once a control is fully in view, the point at its centre must hit the control itself
// and a real click there must do what the control does. A screenshot of each page at each size,
// scrolled as far as the last control needed, goes to ARTIFACT_DIR.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { BODY, openPage, pathOf, testArguments, useBrowser } from './harness.mjs';
import { DEFAULT_DOUBLE_CLICK_MS } from '../src/contract.js';

const { serverPath, artifactDir } = testArguments('reach.test.mjs');

// 150% text is a root font size of 24 px, since the page's sizes are in rem. In Chromium it is
// the browser's own default font size (the "Font size" setting), set over the DevTools protocol
// before the page loads; in WebKitGTK the same setting is WebKitSettings' default-font-size.
async function largeText(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('Page.setFontSizes', { fontSizes: { standard: 24, fixed: 20 } });
}

const SIZES = [
  { name: '341x576', monitor: '1366x768', viewport: { width: 341, height: 576 } },
  { name: '320x540', monitor: '1280x720', viewport: { width: 320, height: 540 } },
  { name: '256x576', monitor: '1024x768', viewport: { width: 256, height: 576 } },
  { name: '480x810-text150', monitor: '1920x1080, text at 150%', viewport: { width: 480, height: 810 }, text: 24 },
];

const WHEEL_STEP = 100;
const MAX_WHEEL_STEPS = 60;

const session = useBrowser(serverPath, artifactDir);

// Where every scrollable box of the page stands, to see whether a wheel step moved anything.
const scrollState = (page) =>
  page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll('*')]
      .map((el) => `${el.scrollTop},${el.scrollLeft}`)
      .join(' '),
  );

async function settle(page) {
  let last = await scrollState(page);
  for (let i = 0; i < 20; i += 1) {
    await page.waitForTimeout(50);
    const now = await scrollState(page);
    if (now === last) return now;
    last = now;
  }
  return last;
}

const rectOf = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });

// Wheels down over the middle of the view until the control lies wholly inside it, then checks
// that its centre hits it; returns that centre. Fails when the page stops moving first.
async function reach(page, locator, label) {
  const view = page.viewportSize();
  await page.mouse.move(Math.floor(view.width / 2), Math.floor(view.height / 2));
  let state = await settle(page);
  for (let step = 0; ; step += 1) {
    const r = await rectOf(locator);
    const inside = r.top >= 0 && r.bottom <= view.height && r.left >= 0 && r.right <= view.width;
    if (inside) break;
    assert.ok(step < MAX_WHEEL_STEPS, `${label}: still not in view after ${step} wheel steps`);
    await page.mouse.wheel(0, WHEEL_STEP);
    const next = await settle(page);
    assert.notEqual(
      next,
      state,
      `${label} cannot be reached: it spans y ${r.top.toFixed(0)}..${r.bottom.toFixed(0)} in a view ` +
        `${view.height} high, and the wheel moves nothing`,
    );
    state = next;
  }
  const r = await rectOf(locator);
  const x = Math.round((r.left + r.right) / 2);
  const y = Math.round((r.top + r.bottom) / 2);
  const hit = await locator.evaluate((el, at) => document.elementFromPoint(at.x, at.y) === el, { x, y });
  assert.ok(hit, `${label}: the point at its centre (${x}, ${y}) hits another element`);
  return { x, y };
}

describe('every control is reachable by wheel and mouse', () => {
  for (const size of SIZES) {
    const setup = size.text ? largeText : undefined;
    const at = `${size.name} (monitor ${size.monitor})`;

    it(`sign-up page at ${at}: START`, async () => {
      const { context, page, posts } = await openPage(session.browser, session.origin, {
        viewport: size.viewport,
        setup,
      });
      try {
        await page.goto(`${session.origin}/`);
        const start = page.getByRole('button', { name: 'START' });
        await start.waitFor();
        if (size.text) {
          const rootSize = await page.evaluate(() => getComputedStyle(document.documentElement).fontSize);
          assert.equal(rootSize, `${size.text}px`);
        }
        const { x, y } = await reach(page, start, `START at ${at}`);
        await page.screenshot({ path: join(artifactDir, `gui-reach-${size.name}-signup.png`) });
        // START ignores clicks within the double-click time after the page appeared.
        await page.waitForTimeout(DEFAULT_DOUBLE_CLICK_MS);
        await page.mouse.click(x, y);
        await page.waitForTimeout(100);
        assert.deepEqual(posts, ['genkey']);
      } finally {
        await context.close();
      }
    });

    it(`home page at ${at}: COPY, then SIGN OUT`, async () => {
      const { context, page } = await openPage(session.browser, session.origin, {
        viewport: size.viewport,
        pubkey: BODY,
        setup,
      });
      try {
        await page.goto(`${session.origin}/`);
        await page.getByText('PUBLIC KEY').waitFor();

        const copy = page.getByRole('button', { name: 'COPY' });
        let centre = await reach(page, copy, `COPY at ${at}`);
        await page.mouse.click(centre.x, centre.y);
        await page.getByRole('button', { name: 'COPIED!' }).waitFor({ timeout: 5000 });
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), BODY);

        const signOut = page.getByRole('button', { name: 'SIGN OUT' });
        centre = await reach(page, signOut, `SIGN OUT at ${at}`);
        await page.screenshot({ path: join(artifactDir, `gui-reach-${size.name}-home.png`) });
        await page.mouse.click(centre.x, centre.y);
        await page.getByRole('button', { name: 'START' }).waitFor({ timeout: 5000 });
        assert.equal(pathOf(page), '/signup');
        assert.equal(await page.evaluate(() => window.localStorage.getItem('pubkey')), null);
      } finally {
        await context.close();
      }
    });
  }
});

// Where everything fits (keydesk's window on a 1920 x 1080 monitor, text at 100%) scrolling adds
// nothing: no scroll bar, and the same pixels as with #root's overflow hidden and no colour on
// html and body.
describe('where everything fits, the page looks as it did without scrolling', () => {
  const viewport = { width: 480, height: 810 };
  const WITHOUT_SCROLLING =
    '#root { overflow-y: hidden !important } html, body { background-color: initial !important }';

  async function sameAsWithoutScrolling(page, state) {
    const root = await page.evaluate(() => {
      const r = document.getElementById('root');
      return { scrollHeight: r.scrollHeight, clientHeight: r.clientHeight, clientWidth: r.clientWidth };
    });
    assert.ok(root.scrollHeight <= root.clientHeight, `${state}: nothing to scroll ${JSON.stringify(root)}`);
    assert.equal(root.clientWidth, viewport.width, `${state}: no scroll bar`);
    const scrolling = await page.screenshot();
    const style = await page.addStyleTag({ content: WITHOUT_SCROLLING });
    const fixed = await page.screenshot();
    await style.evaluate((el) => el.remove());
    assert.ok(scrolling.equals(fixed), `${state}: the pixels differ`);
  }

  it('sign-up page, home page, and home page after COPY', async () => {
    let { context, page } = await openPage(session.browser, session.origin, { viewport });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByRole('button', { name: 'START' }).waitFor();
      await page.waitForLoadState('networkidle');
      await sameAsWithoutScrolling(page, 'sign-up page');
    } finally {
      await context.close();
    }
    ({ context, page } = await openPage(session.browser, session.origin, { viewport, pubkey: BODY }));
    try {
      await page.goto(`${session.origin}/`);
      await page.getByText('PUBLIC KEY').waitFor();
      await sameAsWithoutScrolling(page, 'home page');
      const copy = await page.getByRole('button', { name: 'COPY' }).boundingBox();
      await page.mouse.click(copy.x + copy.width / 2, copy.y + copy.height / 2);
      await page.getByRole('button', { name: 'COPIED!' }).waitFor();
      await sameAsWithoutScrolling(page, 'home page after COPY');
    } finally {
      await context.close();
    }
  });
});
