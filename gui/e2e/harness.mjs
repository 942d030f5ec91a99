// What the browser tests share: Debian's Chromium driven by playwright-core, keydesk's embedded
// asset server as a child process, and a page with the native message handler stubbed.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { generateKeyPairSync } from 'node:crypto';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

// A real public key body: base64 of a 1024-bit RSA SubjectPublicKeyInfo, 216 characters.
export const BODY = generateKeyPairSync('rsa', { modulusLength: 1024 })
  .publicKey.export({ type: 'spki', format: 'der' })
  .toString('base64');

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium not found on PATH (or set CHROMIUM)');
}

// The asset server is started with a loopback address and port 0; it prints "port N" and serves
// the embedded build until SIGTERM.
function startServer(serverPath) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverPath, ['127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no port from ${serverPath}: ${seen}`)), 20000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${serverPath} exited with ${code}: ${seen}`)));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      seen += text;
      const match = /port (\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]) });
      }
    });
  });
}

// The command line of a browser test: `node TEST.mjs ASSET_SERVER ARTIFACT_DIR`.
export function testArguments(name) {
  const [serverPath, artifactDir] = process.argv.slice(2);
  if (!serverPath || !artifactDir) {
    console.error(`usage: node ${name} ASSET_SERVER ARTIFACT_DIR`);
    process.exit(2);
  }
  return { serverPath, artifactDir };
}

// The asset server for one test file, on a loopback port of its own; `close` ends it.
export async function startAssetServer(serverPath) {
  const server = await startServer(serverPath);
  const close = async () => {
    const exited = new Promise((resolve) => server.child.once('exit', resolve));
    server.child.kill('SIGTERM');
    await exited;
  };
  return { origin: `http://127.0.0.1:${server.port}`, close };
}

// Debian's Chromium, headless, with nothing that reaches for the network on its own.
export function launchChromium() {
  return chromium.launch({
    executablePath: findChromium(),
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The server and the browser for one test file; `close` ends both.
export async function startBrowser(serverPath, artifactDir) {
  mkdirSync(artifactDir, { recursive: true });
  const server = await startAssetServer(serverPath);
  const browser = await launchChromium();
  const close = async () => {
    await browser.close();
    await server.close();
  };
  return { browser, origin: server.origin, close };
}

// The server and the browser for the tests of one file: started before them, closed after them.
// `browser` and `origin` are set on the returned object once the tests run.
export function useBrowser(serverPath, artifactDir) {
  const session = {};
  before(async () => {
    Object.assign(session, await startBrowser(serverPath, artifactDir));
  });
  after(async () => {
    await session.close?.();
  });
  return session;
}

// A fresh profile (empty local storage) with the native handler stubbed; `posts` collects what
// the page posted, across page loads, and `requests` every request the page made. With `pubkey`
// the key is in local storage before the first page load.
export async function openPage(browser, origin, { pubkey, viewport, storeDelayMs = 100, setup } = {}) {
  const context = await browser.newContext({ viewport });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  if (setup) await setup(page);
  const posts = [];
  const requests = [];
  page.on('request', (request) =>
    requests.push({ path: new URL(request.url()).pathname, navigation: request.isNavigationRequest() }),
  );
  await page.exposeFunction('recordPost', (text) => posts.push(text));
  await page.addInitScript(
    ({ body, delay }) => {
      window.webkit = {
        messageHandlers: {
          vok: {
            postMessage(value) {
              const text = String(value);
              window.recordPost(text);
              if (text === 'genkey') setTimeout(() => window.localStorage.setItem('pubkey', body), delay);
            },
          },
        },
      };
    },
    { body: BODY, delay: storeDelayMs },
  );
  if (pubkey !== undefined) {
    await page.goto(`${origin}/favicon.ico`);
    await page.evaluate((value) => window.localStorage.setItem('pubkey', value), pubkey);
    requests.length = 0;
  }
  return { context, page, posts, requests };
}

export const pathOf = (page) => new URL(page.url()).pathname;
export const rgb = (r, g, b) => `rgb(${r}, ${g}, ${b})`;
