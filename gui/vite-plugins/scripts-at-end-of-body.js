import { VENDOR_CHUNK } from './layout.js';

// Vite puts the entry script into <head>; the page loads the libraries and then the app from the
// end of <body>, after the root element, as plain ordered module scripts.
export default function scriptsAtEndOfBody() {
  return {
    name: 'vok-scripts-at-end-of-body',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (!ctx.bundle) return html;
        const chunks = Object.values(ctx.bundle).filter((f) => f.type === 'chunk');
        const vendor = chunks.find((c) => c.name === VENDOR_CHUNK);
        const main = chunks.find((c) => c.isEntry);
        const stripped = html
          .replace(/\s*<script type="module"[^>]*><\/script>/g, '')
          .replace(/\s*<link rel="modulepreload"[^>]*>/g, '')
          .replace(/ crossorigin/g, '');
        const tags = [vendor, main]
          .filter(Boolean)
          .map((c) => `    <script type="module" src="/${c.fileName}"></script>\n`)
          .join('');
        return stripped.replace(/\n?\s*<\/body>/, `\n${tags}  </body>`);
      },
    },
  };
}
