import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { basename, resolve } from 'node:path';
import postcss from 'postcss';
import { transformWithEsbuild } from 'vite';
import { isCss } from './layout.js';

const require = createRequire(import.meta.url);

// Stylesheet modules of the build; queries such as ?inline or ?raw make something else of them.
const isStylesheetModule = (id) => /\.css$/.test(id) && !id.startsWith('\0');

// Vite writes no source map for the stylesheet of a build. This runs the sheet's one source
// through the same PostCSS plugins and minifier once more, with maps, and replaces Vite's sheet.
// A second source (a component's own CSS) would be missing from that sheet, so it fails the
// build instead.
export default function stylesheetSourceMap({ root, outDir }) {
  return {
    name: 'vok-stylesheet-source-map',
    apply: 'build',
    enforce: 'post',
    async generateBundle(_options, bundle) {
      const sheet = Object.values(bundle).find((f) => f.type === 'asset' && isCss(f.fileName));
      if (!sheet) return;
      const sources = [...this.getModuleIds()].filter(isStylesheetModule);
      if (sources.length !== 1) {
        this.error(
          `the stylesheet ${sheet.fileName} has ${sources.length} sources (${sources.join(', ')}); ` +
            'its source map is made from exactly one, so keep every rule in that one stylesheet',
        );
      }
      const [from] = sources;
      const to = resolve(outDir, sheet.fileName);
      const { plugins } = require(resolve(root, 'postcss.config.cjs'));
      const processed = await postcss(Object.entries(plugins).map(([name, options]) => require(name)(options))).process(
        await readFile(from, 'utf8'),
        { from, to, map: { inline: true, sourcesContent: true } },
      );
      const minified = await transformWithEsbuild(processed.css, to, {
        loader: 'css',
        minify: true,
        legalComments: 'eof',
        sourcemap: 'external',
      });
      const name = basename(sheet.fileName);
      const map = typeof minified.map === 'string' ? JSON.parse(minified.map) : minified.map;
      map.file = name;
      sheet.source = `${minified.code.trimEnd()}\n/*# sourceMappingURL=${name}.map */\n`;
      this.emitFile({ type: 'asset', fileName: `${sheet.fileName}.map`, source: JSON.stringify(map) });
    },
  };
}
