// Accessibility of both pages in Chromium: an axe-core audit of every state, the accessibility
// tree's names, descriptions and landmarks, and the keyboard focus ring.
//
//   node e2e/a11y.test.mjs ASSET_SERVER ARTIFACT_DIR
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { BODY, openPage, testArguments, useBrowser } from './harness.mjs';

const { serverPath, artifactDir } = testArguments('a11y.test.mjs');
const require = createRequire(import.meta.url);
const AXE_SCRIPT = require.resolve('axe-core/axe.min.js');

// Rules whose findings the page's fixed design makes unavoidable, each with its reason. axe runs
// every rule it enables by default, best practices included; anything else it finds fails.
const ACCEPTED = {};

const VIEWPORTS = [
  { width: 480, height: 810 },
  { width: 341, height: 576 },
];

const session = useBrowser(serverPath, artifactDir);

async function audit(page, state) {
  await page.addScriptTag({ path: AXE_SCRIPT });
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const found = results.violations.filter((v) => !(v.id in ACCEPTED));
  const summary = found.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  assert.deepEqual(summary, [], `axe, ${state}`);
}

// The page's accessibility tree as Chromium builds it for assistive technology.
async function accessibilityTree(page) {
  const session = await page.context().newCDPSession(page);
  const { nodes } = await session.send('Accessibility.getFullAXTree');
  await session.detach();
  const value = (node, key) => node[key]?.value;
  return nodes
    .filter((n) => !n.ignored)
    .map((n) => ({
      role: value(n, 'role'),
      name: value(n, 'name') ?? '',
      description: value(n, 'description') ?? '',
      properties: Object.fromEntries((n.properties ?? []).map((p) => [p.name, p.value.value])),
    }));
}

const findNode = (tree, role, name) => tree.find((n) => n.role === role && n.name === name);

describe('axe-core finds nothing in any state', () => {
  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    it(`sign-up page at ${size}`, async () => {
      const { context, page } = await openPage(session.browser, session.origin, { viewport });
      try {
        await page.goto(`${session.origin}/`);
        await page.getByRole('button', { name: 'START' }).waitFor();
        await page.waitForLoadState('networkidle');
        await audit(page, `sign-up page at ${size}`);
      } finally {
        await context.close();
      }
    });

    it(`home page with a key, then after COPY, at ${size}`, async () => {
      const { context, page } = await openPage(session.browser, session.origin, { viewport, pubkey: BODY });
      try {
        await page.goto(`${session.origin}/`);
        await page.getByText('PUBLIC KEY').waitFor();
        await audit(page, `home page at ${size}`);
        await page.getByRole('button', { name: 'COPY' }).click();
        await page.getByRole('button', { name: 'COPIED!' }).waitFor();
        await audit(page, `home page after COPY at ${size}`);
      } finally {
        await context.close();
      }
    });
  }
});

describe('the accessibility tree', () => {
  it('sign-up page: one main landmark, the heading, and START with what it does', async () => {
    const { context, page } = await openPage(session.browser, session.origin, { viewport: VIEWPORTS[0] });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByRole('button', { name: 'START' }).waitFor();
      const tree = await accessibilityTree(page);
      assert.equal(tree.filter((n) => n.role === 'main').length, 1);
      assert.equal(findNode(tree, 'heading', 'VOK')?.properties.level, 1);
      assert.equal(findNode(tree, 'button', 'START')?.description, 'Creates your key pair in your home folder.');
      // The description is for assistive technology only.
      assert.equal(await page.getByText('Creates your key pair').isVisible(), false);
    } finally {
      await context.close();
    }
  });

  it('home page: heading, key box and COPY tied to the label, SIGN OUT described, COPIED! announced', async () => {
    const { context, page } = await openPage(session.browser, session.origin, { viewport: VIEWPORTS[0], pubkey: BODY });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByText('PUBLIC KEY').waitFor();
      let tree = await accessibilityTree(page);
      assert.equal(tree.filter((n) => n.role === 'main').length, 1);
      assert.equal(findNode(tree, 'heading', 'VOK')?.properties.level, 1);
      const box = findNode(tree, 'textbox', 'PUBLIC KEY');
      assert.ok(box, 'the key box is a text box named by the label');
      assert.equal(box.properties.readonly, true);
      assert.equal(findNode(tree, 'button', 'COPY')?.description, 'PUBLIC KEY');
      assert.equal(findNode(tree, 'button', 'COPY')?.properties.live, 'polite');
      const signOut = findNode(tree, 'button', 'SIGN OUT');
      assert.match(
        signOut?.description ?? '',
        /^Forgets the key shown here\..*START afterwards replaces them.*stops working\.$/,
      );
      assert.equal(await page.getByText('Forgets the key shown here').isVisible(), false);

      await page.getByRole('button', { name: 'COPY' }).click();
      await page.getByRole('button', { name: 'COPIED!' }).waitFor();
      tree = await accessibilityTree(page);
      assert.equal(findNode(tree, 'button', 'COPIED!')?.properties.live, 'polite');
    } finally {
      await context.close();
    }
  });
});

describe('focus ring', () => {
  const ring = (page) =>
    page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return {
        text: document.activeElement.textContent,
        outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`,
        offset: style.outlineOffset,
      };
    });
  const SHOWN = { outline: 'solid 3px rgb(255, 255, 255)', offset: '3px' };

  it('shows on keyboard focus and not after a mouse click', async () => {
    const { context, page } = await openPage(session.browser, session.origin, { viewport: VIEWPORTS[0], pubkey: BODY });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByText('PUBLIC KEY').waitFor();
      const plain = await page.screenshot();

      await page.keyboard.press('Tab');
      assert.deepEqual(await ring(page), { text: 'COPY', ...SHOWN });
      const focused = await page.screenshot({ path: join(artifactDir, 'gui-focus-copy.png') });
      assert.notDeepEqual(focused, plain, 'the ring is drawn');
      await page.keyboard.press('Tab');
      assert.deepEqual(await ring(page), { text: 'SIGN OUT', ...SHOWN });

      const copy = await page.getByRole('button', { name: 'COPY' }).boundingBox();
      await page.mouse.click(copy.x + copy.width / 2, copy.y + copy.height / 2);
      await page.getByRole('button', { name: 'COPIED!' }).waitFor();
      const clicked = await ring(page);
      assert.equal(clicked.text, 'COPIED!');
      assert.match(clicked.outline, /^none /);
    } finally {
      await context.close();
    }
  });

  it('START: the ring on keyboard focus, none after a mouse click', async () => {
    const { context, page } = await openPage(session.browser, session.origin, { viewport: VIEWPORTS[0] });
    try {
      await page.goto(`${session.origin}/`);
      await page.getByRole('button', { name: 'START' }).waitFor();
      await page.keyboard.press('Tab');
      assert.deepEqual(await ring(page), { text: 'START', ...SHOWN });
      await page.screenshot({ path: join(artifactDir, 'gui-focus-start.png') });
      await page.mouse.click(1, 1);
      const start = await page.getByRole('button', { name: 'START' }).boundingBox();
      await page.mouse.click(start.x + start.width / 2, start.y + start.height / 2);
      const clicked = await ring(page);
      assert.equal(clicked.text, 'START');
      assert.match(clicked.outline, /^none /);
    } finally {
      await context.close();
    }
  });
});
