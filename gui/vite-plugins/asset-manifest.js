import { VENDOR_CHUNK, isCss } from './layout.js';

// asset-manifest.json: each logical name of the build ("main.js", "static/media/logo.svg", …)
// with the file written for it, and the files the page loads.
export default function assetManifest() {
  return {
    name: 'vok-asset-manifest',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const files = {};
      const entrypoints = [];
      for (const f of Object.values(bundle)) {
        if (f.type === 'chunk') {
          const logical = `${f.name === VENDOR_CHUNK ? VENDOR_CHUNK : 'main'}.js`;
          files[logical] = `/${f.fileName}`;
          files[`${logical}.map`] = `/${f.fileName}.map`;
        } else if (isCss(f.fileName)) {
          files['main.css'] = `/${f.fileName}`;
        } else if (f.fileName.endsWith('.css.map')) {
          files['main.css.map'] = `/${f.fileName}`;
        } else if (f.fileName.startsWith('static/media/')) {
          const base = f.fileName
            .split('/')
            .pop()
            .replace(/\.[0-9a-f]{8}(?=\.)/, '');
          files[`static/media/${base}`] = `/${f.fileName}`;
        }
      }
      files['index.html'] = '/index.html';
      for (const logical of [`${VENDOR_CHUNK}.js`, 'main.css', 'main.js']) {
        if (files[logical]) entrypoints.push(files[logical].slice(1));
      }
      this.emitFile({
        type: 'asset',
        fileName: 'asset-manifest.json',
        source: `${JSON.stringify({ files, entrypoints }, null, 2)}\n`,
      });
    },
  };
}
