// Output layout: static/js/main.<hash>.chunk.js (the app), static/js/2.<hash>.chunk.js (the
// libraries), each with its source map and the libraries' licence notices at the end of theirs;
// static/css/main.<hash>.chunk.css with its source map; static/media/<name>.<hash>.<ext>; public/
// is copied to the top level; asset-manifest.json lists what was written.
export const VENDOR_CHUNK = '2';

export function isCss(name) {
  return name.endsWith('.css');
}
