import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import assetManifest from './vite-plugins/asset-manifest.js';
import devNativeBridge from './vite-plugins/dev-native-bridge.js';
import { VENDOR_CHUNK, isCss } from './vite-plugins/layout.js';
import scriptsAtEndOfBody from './vite-plugins/scripts-at-end-of-body.js';
import stylesheetSourceMap from './vite-plugins/stylesheet-source-map.js';

const root = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(root, 'build');

// `npm run dev` alone gets React Fast Refresh and the stand-in for keydesk's message handler; the
// production build and the tests are made without either, so the embedded files keep their bytes.
export default defineConfig(({ command, mode }) => ({
  base: '/',
  // Copied unchanged and embedded as they are, including the images no page asks for (logo.png,
  // logo512.png, logo.svg, vok.svg): keydesk serves exactly this set of files.
  publicDir: 'public',
  esbuild: { jsx: 'automatic', legalComments: 'eof' },
  plugins: [
    ...(command === 'serve' && mode !== 'test' ? [react(), devNativeBridge()] : []),
    scriptsAtEndOfBody(),
    stylesheetSourceMap({ root, outDir }),
    assetManifest(),
  ],
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: true,
    assetsDir: 'static',
    // The logo stays a file of its own rather than a data URL inside the stylesheet or script.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        hashCharacters: 'hex',
        entryFileNames: 'static/js/main.[hash:8].chunk.js',
        chunkFileNames: 'static/js/[name].[hash:8].chunk.js',
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? info.name ?? '';
          return isCss(name) ? 'static/css/main.[hash:8].chunk.css' : 'static/media/[name].[hash:8][extname]';
        },
        manualChunks: (id) => (id.includes('node_modules') ? VENDOR_CHUNK : undefined),
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test-setup.js'],
    include: ['src/**/*.test.{js,jsx}', 'vite-plugins/**/*.test.js'],
  },
}));
