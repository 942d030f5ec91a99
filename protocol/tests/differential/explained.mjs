// The differences between our URL parser and whatwg-url that are understood and kept, one rule
// each, as docs/url-differences.md lists them. explain() names the rule that covers a difference,
// or returns null.
import tr46 from 'tr46';

// Code points whose UTS #46 status differs between ICU 72's table (Unicode 15.0) and tr46's
// (Unicode 18.0, whatwg-url's current release): mapped or ignored from 15.1 on where 15.0
// disallowed them, or U+1E9E, which 15.0 maps to "ss" and 15.1 to U+00DF.
export const UNICODE_15_0_VS_LATER = [
  [0x04c0, 0x04c0], // mapped to U+04CF
  [0x10a0, 0x10c5], // Georgian capitals, mapped to U+2D00..U+2D25
  [0x10c7, 0x10c7],
  [0x10cd, 0x10cd],
  [0x115f, 0x1160], // Hangul fillers, ignored
  [0x17b4, 0x17b5], // Khmer inherent vowels, ignored
  [0x180e, 0x180e], // Mongolian vowel separator, ignored
  [0x1e9e, 0x1e9e], // capital sharp s, mapped to U+00DF
  [0x206b, 0x206b], // ignored
  [0x2132, 0x2132], // turned capital F, mapped to U+214E
  [0x2183, 0x2183], // Roman numeral reversed one hundred, mapped to U+2184
  [0x3164, 0x3164], // Hangul filler, ignored
  [0xffa0, 0xffa0], // half-width Hangul filler, ignored
  [0x1d173, 0x1d17a], // musical symbol format controls, ignored
  [0x2f868, 0x2f868], // compatibility ideographs remapped
  [0x2f874, 0x2f874],
  [0x2f91f, 0x2f91f],
  [0x2f95f, 0x2f95f],
  [0x2f9bf, 0x2f9bf],
];

function inRanges(ranges, cp) {
  // Binary search: the ranges are sorted and do not overlap.
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cp < ranges[mid][0]) hi = mid - 1;
    else if (cp > ranges[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}

// The code points of the input and of both hosts with their xn-- labels decoded: what either
// IDNA table was asked about.
function codePointsSeen(input, ours, theirs) {
  let text = input;
  for (const answer of [ours, theirs]) {
    if (typeof answer.hostname === 'string')
      text += ' ' + tr46.toUnicode(answer.hostname, { ignoreInvalidPunycode: true }).domain;
  }
  return Array.from(text, (ch) => ch.codePointAt(0));
}

const HOST_FIELDS = new Set(['href', 'host', 'hostname', 'we fail, whatwg-url parses', 'we parse, whatwg-url fails']);

// context.unassigned: the ranges ICU leaves unassigned (from the peer).
export const RULES = [
  {
    name: 'IDNA status changed after Unicode 15.0 (ICU 72) up to 18.0 (tr46)',
    covers: (kind, input, ours, theirs, fields) =>
      kind === 'u' &&
      fields.every((f) => HOST_FIELDS.has(f)) &&
      codePointsSeen(input, ours, theirs).some((cp) => inRanges(UNICODE_15_0_VS_LATER, cp)),
  },
  {
    name: 'code point unassigned in Unicode 15.0 (ICU 72), assigned by 18.0 (tr46)',
    covers: (kind, input, ours, theirs, fields, context) =>
      kind === 'u' &&
      fields.every((f) => HOST_FIELDS.has(f)) &&
      codePointsSeen(input, ours, theirs).some((cp) => inRanges(context.unassigned, cp) && !tr46Disallowed(cp)),
  },
];

// Whether tr46 (Unicode 18.0) disallows the code point too: then the two tables agree on it.
function tr46Disallowed(cp) {
  return tr46.toASCII('a' + String.fromCodePoint(cp), { checkBidi: false, checkJoiners: false }) === null;
}

export function explain(kind, input, ours, theirs, fields, context) {
  for (const rule of RULES) if (rule.covers(kind, input, ours, theirs, fields, context)) return rule.name;
  return null;
}
