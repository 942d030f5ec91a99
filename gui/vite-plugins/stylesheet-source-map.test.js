// @vitest-environment node
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { afterEach, describe, expect, it } from 'vitest';
import stylesheetSourceMap from './stylesheet-source-map.js';

let root;

afterEach(async () => {
  if (root) await rm(root, { recursive: true, force: true });
  root = undefined;
});

// A throw-away app whose entry imports the stylesheets given, built with the plugin.
async function buildApp(sheets) {
  root = await mkdtemp(join(tmpdir(), 'vok-sheet-'));
  const outDir = join(root, 'build');
  await writeFile(join(root, 'index.html'), '<!DOCTYPE html><script type="module" src="/main.js"></script>\n');
  await writeFile(join(root, 'postcss.config.cjs'), 'module.exports = { plugins: {} };\n');
  for (const [name, css] of Object.entries(sheets)) await writeFile(join(root, name), css);
  const imports = Object.keys(sheets).map((name) => `import './${name}';\n`);
  await writeFile(join(root, 'main.js'), `${imports.join('')}document.title = 'x';\n`);
  await build({
    root,
    configFile: false,
    logLevel: 'silent',
    plugins: [stylesheetSourceMap({ root, outDir })],
    build: { outDir, cssCodeSplit: false, assetsDir: 'static' },
  });
  return outDir;
}

describe('stylesheet source map', () => {
  it('maps the one stylesheet to its source', async () => {
    const outDir = await buildApp({ 'index.css': '.a {\n  color: red;\n}\n' });
    const [map] = (await readdir(join(outDir, 'static'))).filter((f) => f.endsWith('.css.map'));
    const parsed = JSON.parse(await readFile(join(outDir, 'static', map), 'utf8'));
    expect(parsed.sources.map((s) => s.split('/').pop())).toEqual(['index.css']);
    expect(parsed.sourcesContent[0]).toContain('color: red');
  });

  it('fails the build when a second stylesheet would be left out of the sheet', async () => {
    await expect(
      buildApp({ 'index.css': '.a { color: red; }\n', 'Home.css': '.b { color: blue; }\n' }),
    ).rejects.toThrow(/has 2 sources/);
  });
});
