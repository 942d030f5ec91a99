// The dev loop: `npm run dev`'s server (Vite with the project's config) and its page in Chromium.
// The page gets React Fast Refresh and the stand-in for keydesk's message handler, so START
// stores the stand-in's fixed key and the home page shows it; the production build has neither
// (gui/build.sha256 holds its bytes).
//
//   node e2e/dev-server.test.mjs
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'vite';
import { DEV_PUBLIC_KEY_BODY } from '../vite-plugins/dev-native-bridge.js';
import { launchChromium, pathOf } from './harness.mjs';

const guiDir = dirname(dirname(fileURLToPath(import.meta.url)));
const session = {};

before(async () => {
  // Port 0: any free loopback port, so two checkouts can run this at once.
  session.server = await createServer({ root: guiDir, logLevel: 'warn', server: { host: '127.0.0.1', port: 0 } });
  await session.server.listen();
  session.origin = session.server.resolvedUrls.local[0].replace(/\/$/, '');
  session.browser = await launchChromium();
});

after(async () => {
  await session.browser?.close();
  await session.server?.close();
});

describe('npm run dev', () => {
  it('serves the page with Fast Refresh; START stores the stand-in key and "/" shows it', async () => {
    const context = await session.browser.newContext({ viewport: { width: 480, height: 810 } });
    try {
      const page = await context.newPage();
      await page.goto(`${session.origin}/`);
      await page.getByRole('button', { name: 'START' }).waitFor();
      assert.equal(pathOf(page), '/signup');
      // Fast Refresh: its runtime is in the page, and each component module registers with it.
      assert.equal(await page.evaluate(() => typeof window.$RefreshReg$), 'function');
      const home = await page.evaluate(() => fetch('/src/Home.jsx').then((r) => r.text()));
      assert.match(home, /\$RefreshReg\$\(_c, "Home"\)/);

      // START ignores a click within the double-click time after the sign-up page appeared.
      await page.waitForTimeout(600);
      await page.getByRole('button', { name: 'START' }).click();
      await page.getByRole('button', { name: 'SIGN OUT' }).waitFor({ timeout: 10000 });
      assert.equal(pathOf(page), '/');
      assert.equal(await page.evaluate(() => window.localStorage.getItem('pubkey')), DEV_PUBLIC_KEY_BODY);
      assert.match(
        await page.locator('main').innerText(),
        new RegExp(DEV_PUBLIC_KEY_BODY.slice(0, 40).replace(/\+/g, '\\+')),
      );
    } finally {
      await context.close();
    }
  });
});
