// The URL parser and the form-urlencoded reader against whatwg-url, the URL Standard's reference
// implementation: the same generated and mutated inputs through both, every answer compared.
//
//   node url_differential.mjs --peer build/tests/url_peer --wpt protocol/tests/data/wpt/urltestdata.json
//                             [--count N] [--seed S] [--show K]
//
// Inputs: the Web Platform Tests inputs without a base URL, as they are and mutated (characters
// inserted, deleted and replaced from a list of ones that matter to the parser), URLs around
// generated hosts (IPv4 in every radix, IPv6 with compression and embedded IPv4, IDNA labels,
// forbidden code points), and form-urlencoded strings against URLSearchParams. The peer gets
// them in batches over one pipe. A difference is explained when a rule in explained.mjs covers
// it (the same table as docs/url-differences.md); any other fails the run.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { URL, URLSearchParams } from 'whatwg-url';
import { explain } from './explained.mjs';

const tr46Version = JSON.parse(
  readFileSync(new globalThis.URL('./node_modules/tr46/package.json', import.meta.url), 'utf8'),
).unicodeVersion;

const FIELDS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];
const BATCH = 4096;

function options(argv) {
  const out = { count: 1000000, seed: 1, show: 5 };
  for (let i = 2; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    out[name] = ['count', 'seed', 'show'].includes(name) ? Number(argv[i + 1]) : argv[i + 1];
  }
  if (!out.peer || !out.wpt) throw new Error('usage: --peer PROGRAM --wpt urltestdata.json [--count N] [--seed S]');
  return out;
}

// xoshiro128** seeded through splitmix32: the same seed gives the same inputs everywhere.
function rng(seed) {
  let x = seed >>> 0;
  const split = () => {
    x = (x + 0x9e3779b9) >>> 0;
    let z = x;
    z = Math.imul(z ^ (z >>> 16), 0x85ebca6b) >>> 0;
    z = Math.imul(z ^ (z >>> 13), 0xc2b2ae35) >>> 0;
    return (z ^ (z >>> 16)) >>> 0;
  };
  const s = [split(), split(), split(), split()];
  const rotl = (v, k) => ((v << k) | (v >>> (32 - k))) >>> 0;
  const next = () => {
    const result = Math.imul(rotl(Math.imul(s[1], 5) >>> 0, 7), 9) >>> 0;
    const t = (s[1] << 9) >>> 0;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 11);
    return result;
  };
  const below = (n) => Math.floor((next() / 4294967296) * n);
  return { below, pick: (list) => list[below(list.length)], chance: (p) => next() / 4294967296 < p };
}

// ---- inputs ------------------------------------------------------------------------------

// Characters that steer the parser: delimiters, whitespace and controls, percent-escapes,
// non-ASCII letters and digits, full-width forms, IDNA separators and ignorables.
// prettier-ignore
const INTERESTING = [
  '/', '\\', ':', '@', '?', '#', '%', '[', ']', '.', '\t', ' ', '\n', '\r', '\0', '\x01', '\x1f', '\x7f', '\x80',
  '\x9f', '%00', '%2e', '%2E', '%2f', '%41', '%zz', '%4', '%c3%a9', '%ff', '%f0%9f%92', '%e2%80%ae', '\u00e9',
  '\u00df', '\u0131', '\u017f', '\u212a', '\u0663', '\u06f3', '\u0967', '\uff10', '\uff19', '\u2460', '\uff0e',
  '\uff0f', '\uff3c', '\uff1a', '\uff20', '\uff21', '\uff1f', '\uff03', '\u3002', '\uff61', '\u200d', '\u200c',
  '\u00ad', '\u2028', '\u202e', '\ufeff', '\ud800', '\udc00', '\ud83d\ude00', '\u0301', '\u05d0', '\u0627', 'xn--',
  '0x', '1', '0', '9', 'a', 'A', '-', '_', '~', "'", '"', '<', '>', '^', '|', '`', '{', '}',
];

const SCHEMES = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'vok', 'foo', 'HTTP', 'data', 'blob', 'javascript'];

// Code points for IDNA labels: Latin, Greek, Cyrillic, Hebrew and Arabic (bidi rules), combining
// marks, joiners, CJK, emoji, compatibility forms that map, and letters whose status changed
// between Unicode versions.
// prettier-ignore
const LABEL_CHARS = [
  'a', 'b', 'z', '0', '9', '-', 'A', 'Z', '\u00e0', '\u00fc', '\u00df', '\u0107', '\u0142', '\u03b1', '\u03c2',
  '\u03a3', '\u0430', '\u044f', '\u0416', '\u05d0', '\u05ea', '\u0627', '\u0628', '\u0661', '\u06f1', '\u0300',
  '\u0301', '\u094d', '\u200c', '\u200d', '\u4e2d', '\u6587', '\u3042', '\ud55c', '\ud83d\ude00', '\u2764', '\ufb01',
  '\u2126', '\u212b', '\u00ad', '\u034f', '\u2488', '\u2474', '\u33c7', '\u0640', '\u07fa', '\u0e3f', '\u0f0b',
];
// Code points whose IDNA status changed after Unicode 15.0 (ICU 72 and tr46 disagree on them by
// design, see docs/url-differences.md): rare, so that they hide no other difference.
// prettier-ignore
const LABEL_CHARS_LATER = [
  '\u1e9e', '\u10a0', '\u10c5', '\u04c0', '\u2132', '\u2183', '\u115f', '\u17b4', '\u180e', '\u206b',
];

// Forbidden host and domain code points (URL Standard #forbidden-host-code-point and
// #forbidden-domain-code-point), and a few that are allowed for contrast.
// prettier-ignore
const FORBIDDEN = [
  '\0', '\t', '\n', '\r', ' ', '#', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|', '%', '\x01', '\x1f',
  '\x7f', '\u00a0', '\u3000', '%00', '%20', '%25', '%2e', '%41', '!', '$', '&', "'", '(', '*', '+', ',', ';', '=',
  '`', '{', '}', '~',
];

function ipv4Part(r) {
  const value = r.pick([
    0,
    1,
    7,
    8,
    127,
    255,
    256,
    4095,
    65535,
    65536,
    16777215,
    16777216,
    4294967295,
    4294967296,
    r.below(256),
    r.below(65536),
    r.below(4294967296),
  ]);
  switch (r.below(5)) {
    case 0:
      return '0' + value.toString(8);
    case 1:
      return (r.chance(0.5) ? '0x' : '0X') + value.toString(16)[r.chance(0.5) ? 'toUpperCase' : 'toLowerCase']();
    case 2:
      return r.chance(0.2) ? '0x' : '0'.repeat(r.below(3)) + value.toString(10);
    default:
      return value.toString(10);
  }
}

function ipv4(r) {
  const parts = [];
  const count = r.pick([1, 2, 3, 4, 4, 4, 5]);
  for (let i = 0; i < count; ++i) parts.push(ipv4Part(r));
  if (r.chance(0.1)) parts[r.below(parts.length)] = r.pick(['', 'a', '0x0x1', '09', '0xg', '1e1']);
  let host = parts.join('.');
  if (r.chance(0.15)) host += '.';
  return host;
}

function ipv6(r) {
  const pieces = [];
  const embedded = r.chance(0.3);
  const count = embedded ? 6 : 8;
  for (let i = 0; i < count; ++i) {
    const v = r.pick([0, 0, 1, 0xffff, r.below(65536)]);
    let text = v.toString(16);
    if (r.chance(0.2)) text = text.toUpperCase();
    if (r.chance(0.1)) text = '0'.repeat(r.below(3)) + text;
    pieces.push(text);
  }
  if (embedded) pieces.push(r.chance(0.85) ? [0, 1, 2, 3].map(() => r.below(256)).join('.') : ipv4(r));
  let text = pieces.join(':');
  if (r.chance(0.6)) {
    // Compress a run of pieces into "::".
    const list = text.split(':');
    const start = r.below(list.length);
    const length = 1 + r.below(Math.max(1, list.length - start));
    list.splice(start, length, '');
    text = list.join(':');
    if (text.startsWith(':')) text = ':' + text;
    if (text.endsWith(':') && !text.endsWith('::')) text += ':';
    if (!text.includes('::')) text = text.replace(':', '::');
  }
  if (r.chance(0.1)) {
    const faults = [
      ':::',
      '::1::',
      '1:2:3:4:5:6:7:8:9',
      '12345::',
      '::g',
      '1.2.3.4',
      '::1.2.3',
      '::1.2.3.256',
      '::01.2.3.4',
      '::1.2.3.4.5',
      ':1',
      '1:',
    ];
    text = r.pick(faults);
  }
  return '[' + text + ']';
}

function idnaLabel(r) {
  if (r.chance(0.1)) {
    // An xn-- label: Punycode of a real label, or not Punycode at all.
    const tail = r.pick([
      '',
      'a',
      'zca',
      'mnchen-3ya',
      'bcher-kva',
      '-',
      '0',
      '99999999',
      'ls8h',
      'abc-',
      'nxasmq6b',
      'ls8h',
      '1ch',
      'a'.repeat(r.below(70)),
      'xn--a',
    ]);
    return (r.chance(0.8) ? 'xn--' : 'XN--') + tail;
  }
  let label = '';
  const length = 1 + r.below(8);
  for (let i = 0; i < length; ++i) label += r.pick(r.chance(0.01) ? LABEL_CHARS_LATER : LABEL_CHARS);
  if (r.chance(0.02)) label = 'a'.repeat(60 + r.below(10));
  return label;
}

function domain(r) {
  const labels = [];
  const count = 1 + r.below(4);
  for (let i = 0; i < count; ++i)
    labels.push(r.chance(0.4) ? r.pick(['example', 'com', 'org', 'a', 'test', 'localhost']) : idnaLabel(r));
  let host = labels.join(r.pick(['.', '.', '.', '\u3002', '\uff0e', '\uff61']));
  if (r.chance(0.1)) host += '.';
  if (r.chance(0.1)) host = host.toUpperCase();
  return host;
}

function host(r) {
  let h;
  switch (r.below(4)) {
    case 0:
      h = ipv4(r);
      break;
    case 1:
      h = ipv6(r);
      break;
    default:
      h = domain(r);
  }
  if (r.chance(0.15)) {
    const at = r.below(h.length + 1);
    h = h.slice(0, at) + r.pick(FORBIDDEN) + h.slice(at);
  }
  if (r.chance(0.1)) {
    // The same host percent-encoded, in part.
    h = h.replace(/[.a-z0-9]/g, (c) => (r.chance(0.3) ? '%' + c.charCodeAt(0).toString(16).padStart(2, '0') : c));
  }
  return h;
}

// A path, query and fragment from the interesting characters and every printable ASCII one,
// for the percent-encode sets and the path state's dot segments.
function pathPieces(r) {
  let s = '/';
  const length = r.below(10);
  for (let i = 0; i < length; ++i) {
    s += r.chance(0.5) ? r.pick(INTERESTING) : String.fromCharCode(0x20 + r.below(95));
    if (r.chance(0.15)) s += r.pick(['/', '/.', '/..', '/%2e', '/.%2E', '?', '#']);
  }
  return s;
}

function generatedUrl(r) {
  const scheme = r.pick(SCHEMES);
  const userinfo = r.chance(0.1) ? r.pick(['user@', 'user:pass@', ':@', 'u%40:p@', '\u00e9:\u00df@']) : '';
  const port = r.chance(0.15)
    ? ':' + r.pick(['', '0', '80', '443', '8080', '65535', '65536', '00080', '-1', '1a'])
    : '';
  const path = r.chance(0.3)
    ? pathPieces(r)
    : r.pick(['', '/', '/a/b', '/./../x', '/%2e%2E/', '/\u00e9', '/a b', '?q=1', '#f', '/p?q#f']);
  const slashes = scheme === 'file' && r.chance(0.3) ? '///' : r.pick(['//', '//', '//', '/', '\\\\', '']);
  return scheme + ':' + slashes + userinfo + host(r) + port + path;
}

function mutate(r, input) {
  const chars = Array.from(input);
  const edits = 1 + r.below(3);
  for (let i = 0; i < edits; ++i) {
    const at = r.below(chars.length + 1);
    switch (r.below(3)) {
      case 0:
        chars.splice(at, 0, r.pick(INTERESTING));
        break;
      case 1:
        if (chars.length) chars.splice(Math.min(at, chars.length - 1), 1);
        break;
      default:
        chars.splice(Math.min(at, Math.max(0, chars.length - 1)), 1, r.pick(INTERESTING));
    }
  }
  return chars.join('');
}

// prettier-ignore
const FORM_PIECES = [
  'a', 'b', '=', '&', '+', '%', '%20', '%2B', '%26', '%3D', '%zz', '%4', '%c3%a9', '%ff', '%e2%82', '%f0%9f%98%80',
  '%ed%a0%80', '\u00e9', '\ud800', '\ud83d\ude00', ' ', '&&', '==', '%00', '\0', '\ufeff', '%ef%bb%bf',
];

function formInput(r) {
  let s = '';
  const length = r.below(12);
  for (let i = 0; i < length; ++i) s += r.pick(FORM_PIECES);
  return s;
}

function* inputs(r, wpt, count) {
  let n = 0;
  for (const input of wpt) {
    if (n++ >= count) return;
    yield { kind: 'u', input };
  }
  while (n++ < count) {
    const choice = r.below(10);
    if (choice < 4) yield { kind: 'u', input: mutate(r, r.pick(wpt)) };
    else if (choice < 8) yield { kind: 'u', input: r.chance(0.3) ? mutate(r, generatedUrl(r)) : generatedUrl(r) };
    else yield { kind: 'f', input: formInput(r) };
  }
}

// ---- the reference and the comparison -----------------------------------------------------

function reference(kind, input) {
  if (kind === 'f') return { pairs: [...new URLSearchParams('?' + input)] };
  try {
    const url = new URL(input);
    return Object.fromEntries(FIELDS.map((f) => [f, url[f]]));
  } catch {
    return { failure: true };
  }
}

function compare(kind, ours, theirs) {
  if (kind === 'f') {
    return JSON.stringify(ours.pairs) === JSON.stringify(theirs.pairs) ? null : ['pairs'];
  }
  if ('failure' in ours || 'failure' in theirs) {
    if ('failure' in ours && 'failure' in theirs) return null;
    return ['failure' in ours ? 'we fail, whatwg-url parses' : 'we parse, whatwg-url fails'];
  }
  const fields = FIELDS.filter((f) => ours[f] !== theirs[f]);
  return fields.length ? fields : null;
}

function utf8Hex(input) {
  return Buffer.from(input, 'utf8').toString('hex');
}

async function main() {
  const opts = options(process.argv);
  const r = rng(opts.seed);
  const data = JSON.parse(readFileSync(opts.wpt, 'utf8'));
  const wpt = [
    ...new Set(
      data.filter((t) => typeof t === 'object' && (t.base === null || t.base === undefined)).map((t) => t.input),
    ),
  ];

  const peer = spawn(opts.peer, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = createInterface({ input: peer.stdout })[Symbol.asyncIterator]();
  // ICU's own Unicode version and what it leaves unassigned, for the explanations.
  peer.stdin.write('a\n');
  const icu = JSON.parse((await answers.next()).value);
  const context = { unassigned: icu.unassigned };
  const counts = { inputs: 0, urls: 0, forms: 0, agree: 0, explained: 0, unexplained: 0 };
  const byRule = new Map();
  const unexplained = new Map();

  let batch = [];
  const flush = async () => {
    peer.stdin.write(batch.map((b) => b.kind + ' ' + utf8Hex(b.input)).join('\n') + '\n');
    for (const b of batch) {
      const { value, done } = await answers.next();
      if (done) throw new Error('the peer stopped answering');
      const ours = JSON.parse(value);
      if ('bad_line' in ours) throw new Error('the peer could not read a line: ' + ours.bad_line);
      const theirs = reference(b.kind, b.input);
      const fields = compare(b.kind, ours, theirs);
      ++counts.inputs;
      ++counts[b.kind === 'u' ? 'urls' : 'forms'];
      if (!fields) {
        ++counts.agree;
        continue;
      }
      const rule = explain(b.kind, b.input, ours, theirs, fields, context);
      if (rule) {
        ++counts.explained;
        byRule.set(rule, (byRule.get(rule) ?? 0) + 1);
        continue;
      }
      ++counts.unexplained;
      const key = (b.kind === 'u' ? 'url: ' : 'form: ') + fields.join(',');
      if (!unexplained.has(key)) unexplained.set(key, []);
      const list = unexplained.get(key);
      if (list.length < opts.show) list.push({ input: b.input, ours, theirs });
    }
    batch = [];
  };
  for (const item of inputs(r, wpt, opts.count)) {
    batch.push(item);
    if (batch.length === BATCH) await flush();
  }
  if (batch.length) await flush();
  peer.stdin.end();

  console.log(
    `inputs ${counts.inputs} (URLs ${counts.urls}, form-urlencoded ${counts.forms}; WPT inputs ${Math.min(wpt.length, counts.inputs)}, seed ${opts.seed})`,
  );
  console.log(`ICU's Unicode ${icu.unicode}, tr46's ${tr46Version}`);
  console.log(
    `agree ${counts.agree}, differ ${counts.explained + counts.unexplained}: explained ${counts.explained}, unexplained ${counts.unexplained}`,
  );
  for (const [rule, n] of [...byRule].sort()) console.log(`  explained by "${rule}": ${n}`);
  for (const [key, list] of unexplained) {
    console.log(`UNEXPLAINED ${key}`);
    for (const e of list) console.log('  ' + JSON.stringify(e));
  }
  process.exitCode = counts.unexplained ? 1 : 0;
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
