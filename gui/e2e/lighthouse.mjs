// Lighthouse's accessibility and best-practices audits of both pages, offline, in Debian's
// Chromium without a window, served by keydesk's embedded asset server over loopback.
//
//   node e2e/lighthouse.mjs ASSET_SERVER ARTIFACT_DIR
//
// Prints each page's scores, writes the HTML reports to ARTIFACT_DIR, and fails when an
// accessibility score is below 100.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as chromeLauncher from 'chrome-launcher';
import lighthouse from 'lighthouse';
import puppeteer from 'puppeteer-core';
import { BODY, findChromium, startAssetServer, testArguments } from './harness.mjs';

const { serverPath, artifactDir } = testArguments('lighthouse.mjs');

// The sandbox needs user namespaces that root (as on CI) cannot use in Chromium.
const asRoot = process.getuid?.() === 0;
const chrome = await chromeLauncher.launch({
  chromePath: findChromium(),
  chromeFlags: ['--headless=new', '--disable-gpu', ...(asRoot ? ['--no-sandbox'] : [])],
});

mkdirSync(artifactDir, { recursive: true });
const { origin, close } = await startAssetServer(serverPath);
const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${chrome.port}` });

const PAGES = [
  { name: 'signup', pubkey: null },
  { name: 'home', pubkey: BODY },
];

let failed = false;
try {
  for (const { name, pubkey } of PAGES) {
    const page = await browser.newPage();
    await page.setViewport({ width: 480, height: 810 });
    // Local storage is set on the page's origin before Lighthouse loads "/", which it is told
    // to keep.
    await page.goto(`${origin}/favicon.ico`);
    await page.evaluate((value) => {
      window.localStorage.clear();
      if (value) window.localStorage.setItem('pubkey', value);
    }, pubkey);
    const result = await lighthouse(
      `${origin}/`,
      {
        port: chrome.port,
        output: 'html',
        logLevel: 'error',
        onlyCategories: ['accessibility', 'best-practices'],
        disableStorageReset: true,
        formFactor: 'desktop',
        screenEmulation: { mobile: false, width: 480, height: 810, deviceScaleFactor: 1, disabled: false },
        throttlingMethod: 'provided',
      },
      undefined,
      page,
    );
    writeFileSync(join(artifactDir, `lighthouse-${name}.html`), result.report);
    const { categories, audits } = result.lhr;
    const scores = Object.values(categories).map((c) => `${c.id} ${Math.round(c.score * 100)}`);
    console.log(`${name} (${result.lhr.finalDisplayedUrl}): ${scores.join(', ')}`);
    for (const category of Object.values(categories)) {
      for (const ref of category.auditRefs) {
        const audit = audits[ref.id];
        if (ref.weight > 0 && audit.score !== null && audit.score < 1)
          console.log(`  ${category.id}: ${ref.id}: ${audit.title}`);
      }
    }
    if (categories.accessibility.score < 1) failed = true;
    await page.close();
  }
} finally {
  await browser.disconnect();
  chrome.kill();
  await close();
}
if (failed) {
  console.error('lighthouse: accessibility below 100');
  process.exit(1);
}
