// The production build's bytes: one "SHA-256  path" line per file of gui/build, in path order, as
// sha256sum writes them. keydesk embeds these files, so their bytes change only with the page:
// a change to the page comes with a new gui/build.sha256 (`npm run checksums` after the build);
// a change to the tooling alone (the dev server, the tests) leaves it as it is.
//   node tools/build-checksums.mjs [--write] [BUILD_DIR]   checks BUILD_DIR (gui/build) against
//                                                          gui/build.sha256, or rewrites the list
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const guiDir = dirname(dirname(fileURLToPath(import.meta.url)));
const listPath = join(guiDir, 'build.sha256');
const write = process.argv.includes('--write');
const buildDir = process.argv.slice(2).find((a) => a !== '--write') ?? join(guiDir, 'build');

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? files(path) : entry.isFile() ? [path] : [];
  });
}

// Byte order, as `LC_ALL=C sort` gives, so the list reads the same everywhere.
const names = files(buildDir)
  .map((path) => relative(buildDir, path))
  .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
const list = names
  .map(
    (name) =>
      `${createHash('sha256')
        .update(readFileSync(join(buildDir, name)))
        .digest('hex')}  ${name}\n`,
  )
  .join('');

if (write) {
  writeFileSync(listPath, list);
  console.log(`wrote ${relative(process.cwd(), listPath)}: ${names.length} files`);
} else {
  const expected = readFileSync(listPath, 'utf8');
  if (list !== expected) {
    const lines = (text) => new Set(text.split('\n').filter(Boolean));
    const [now, before] = [lines(list), lines(expected)];
    for (const line of before) if (!now.has(line)) console.log(`- ${line}`);
    for (const line of now) if (!before.has(line)) console.log(`+ ${line}`);
    console.log(`${buildDir} differs from gui/build.sha256 (- listed, + built)`);
    process.exit(1);
  }
  console.log(`${names.length} files of ${buildDir} match gui/build.sha256`);
}
