// The URL parser against the Web Platform Tests data (every case without a base URL, and the
// domain-to-ASCII cases), plus form-urlencoded pairs and the parser's own input handling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testdata.h"
#include "unicode/uchar.h"
#include "url/url.h"

namespace {

using vok::url::parse_url;
using vok::url::ParseError;

// Cases that cannot pass here, by input, with the reason. The suites check that each of them
// still fails, so a fix shows up as a failure asking for the entry to be removed.
const std::map<std::string, std::string> EXPECTED_URLTESTDATA_FAILURES = {};
// ICU 72 carries the IDNA mapping table of Unicode 15.0; these cases follow the table of 15.1,
// which maps or ignores code points that 15.0 disallowed, and maps U+1E9E to U+00DF.
const std::map<std::string, std::string> EXPECTED_TOASCII_FAILURES = {
    {"look\u180Eout.net", "U+180E is ignored from Unicode 15.1 on; disallowed in ICU 72's table"},
    {"look\u206Bout.net", "U+206B is ignored from Unicode 15.1 on; disallowed in ICU 72's table"},
    {"\u04C0.com", "U+04C0 maps to U+04CF from Unicode 15.1 on; disallowed in ICU 72's table"},
    {"\U0002F868.com", "U+2F868 maps to U+36FC from Unicode 15.1 on; disallowed in ICU 72's table"},
    {"\u2183.com", "U+2183 maps to U+2184 from Unicode 15.1 on; disallowed in ICU 72's table"},
    {"\u1E9E.com", "U+1E9E maps to U+00DF from Unicode 15.1 on; to \"ss\" in ICU 72's table"},
    {"\u1E9E.foo.com", "U+1E9E maps to U+00DF from Unicode 15.1 on; to \"ss\" in ICU 72's table"},
};

// IdnaTestV2.json cases that ICU 72 refuses because its IDNA mapping table is Unicode 15.0's.
// The suite follows a later table, which maps the Georgian capitals U+10A0..U+10C5, U+04C0,
// U+1E9E (to U+00DF), U+2132, U+2183 and the compatibility ideographs U+2F868, U+2F874,
// U+2F91F, U+2F95F and U+2F9BF, and ignores U+115F, U+1160, U+FFA0, U+17B4 and U+1D175.
// Those ICU refuses must fail in ICU.
const std::vector<std::string> IDNA_CASES_PAST_UNICODE_15_0 = {
    "FA\u1E9E.de",
    "FA\u1E9E.DE",
    "\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF",
    "=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0",
    "\u2260\u1899\u226F.\uC1A3-\u1874\u10A0",
    "\U0001E925\U000E016E\uFF0E\u1844\u10AE",
    "\U0001E925\U000E016E.\u1844\u10AE",
    "\U0001E903\U000E016E.\u1844\u10AE",
    "\U0001E903.\u1844\u10AE",
    "\U0001E903\U000E016E\uFF0E\u1844\u10AE",
    "\U0001E925.\u1844\u10AE",
    "\u00DF\uFF61\U000102F3\u10AC\u0FB8",
    "\u00DF\u3002\U000102F3\u10AC\u0FB8",
    "SS\u3002\U000102F3\u10AC\u0FB8",
    "Ss\u3002\U000102F3\u10AC\u0FB8",
    "SS.\U000102F3\u10AC\u0FB8",
    "Ss.\U000102F3\u10AC\u0FB8",
    "SS\uFF61\U000102F3\u10AC\u0FB8",
    "Ss\uFF61\U000102F3\u10AC\u0FB8",
    "\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A",
    "\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A",
    "\u10BA\U000102F8.5\uD7F6\u103A",
    "\uA846\u3002\u2183\u0FB5\uB1AE-",
    "\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-",
    "\u2132\u17D2.=\u0338",
    "\u2132\u17D2.\u2260",
    "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235",
    "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC",
    "\uA9D0\u04C0\u1BAA\u08F6.\uB235",
    "\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC",
    "\u3002\u3002\u10A3\u226F",
    "\u3002\u3002\u10A3>\u0338",
    "\u06B9\uFF0E\u1873\u115F",
    "\u06B9.\u1873\u115F",
    "SS\uAAF6\u18A5.\u22B6\u10C1\u10B6",
    "Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16",
    "\u10BA.\u03A3",
    "\u10BA.\u03C2",
    "\u10BA.\u03C3",
    "\u10A1\u755D.<\u0338",
    "\u10A1\u755D.\u226E",
    "\U0001F57C\uFF0E\uFFA0",
    "\U0001F57C.\u1160",
    "\u03C2\u10C5\u3002\u075A",
    "\u03A3\u10C5\u3002\u075A",
    "\u03A3\u10C5.\u075A",
    "\U00010A57.\u10A9\u10B5",
    "\U00010A57.\u10A9\u2D15",
    "\u10B5\u3002\u06F0\u226E\u00DF\u0745",
    "\u10B5\u3002\u06F0<\u0338\u00DF\u0745",
    "\u10B5\u3002\u06F0\u226ESS\u0745",
    "\u10B5\u3002\u06F0<\u0338SS\u0745",
    "\u10B5\u3002\u06F0\u226ESs\u0745",
    "\u10B5\u3002\u06F0<\u0338Ss\u0745",
    "\u10B5.\u06F0<\u0338SS\u0745",
    "\u10B5.\u06F0\u226ESS\u0745",
    "\u10B5.\u06F0\u226ESs\u0745",
    "\u10B5.\u06F0<\u0338Ss\u0745",
    "\u10B6\u0366.",
    "\u08BB.\u10A3\U0001E012",
    "\u650C\uABED.\u1896-\u10B8",
    "\U0001F0B4\u10AB.\u226E",
    "\U0001F0B4\u10AB.<\u0338",
    "\U0001D175\u30029\U0001E008\u4B3A1.",
    "\u17B4.\uCB87-",
    "\u17B4.\u110D\u1170\u11AE-",
    "\u10C1\u10B16\u0318\u3002\u00DF\u1B03",
    "\u10C1\u10B16\u0318\u3002SS\u1B03",
    "\u10C1\u2D116\u0318\u3002Ss\u1B03",
    "\u10C1\u10B16\u0318.SS\u1B03",
    "\u10C1\u2D116\u0318.Ss\u1B03",
};

// IdnaTestV2.json cases with U+32931 and U+32B9A (CJK Extension J), which Unicode 17.0 assigned:
// an ICU of an earlier Unicode (ICU 76, Debian 13's, has 16.0) refuses them as unassigned.
const std::vector<std::string> IDNA_CASES_PAST_UNICODE_16 = {
    "\U0003293120.\u97F3.\uA8661.",
    "\U00032B9A9\uA369\u17D3.ss",
    "\U00032B9A9\uA369\u17D3.SS",
};

// Which tables apply follows the Unicode version of the ICU in use: Debian 12's ICU 72 has 15.0,
// Debian 13's ICU 76 has 16.0.
bool icu_unicode_before(int major, int minor) {
    UVersionInfo version{};
    u_getUnicodeVersion(version);
    return version[0] < major || (version[0] == major && version[1] < minor);
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c >= 0x80) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

/// Compares every component of a parsed URL with a WPT case; returns the differences.
std::string component_differences(const vok::url::Url& url, const nlohmann::json& expected) {
    const std::pair<const char*, std::string> actual[] = {
        {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
        {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
        {"hash", url.hash()},
    };
    std::string diff;
    for (const auto& [name, value] : actual) {
        if (!expected.contains(name)) continue;
        const auto want = expected.at(name).get<std::string>();
        if (value == want) continue;
        diff += std::string(" ") + name + "=\"" + printable(value) + "\" (want \"" + printable(want) + "\")";
    }
    return diff;
}

/// Reports one case's outcome against the expected-failure table; true when it passed.
bool check_case(const std::map<std::string, std::string>& expected_failures, const std::string& input,
                const std::string& problem) {
    const auto known = expected_failures.find(input);
    if (known == expected_failures.end()) {
        EXPECT_TRUE(problem.empty()) << "input \"" << printable(input) << "\":" << problem;
    } else {
        EXPECT_FALSE(problem.empty()) << "input \"" << printable(input)
                                      << "\" passes now; remove it from the expected failures";
    }
    return problem.empty();
}

TEST(UrlConformance, EveryCaseWithoutBase) {
    const auto cases = vok::test::read_testdata_json("wpt/urltestdata.json");
    int total = 0;
    int passed = 0;
    for (const auto& c : cases) {
        if (!c.is_object() || !c.contains("base") || !c.at("base").is_null()) continue;
        ++total;
        const auto input = c.at("input").get<std::string>();
        const bool want_failure = c.value("failure", false);
        const auto parsed = parse_url(input);
        std::string problem;
        if (want_failure) {
            if (parsed) problem = " parsed as \"" + printable(parsed->href()) + "\", want failure";
        } else if (!parsed) {
            problem = " failed (" + to_string(parsed.error()) + ")";
        } else {
            problem = component_differences(*parsed, c);
        }
        if (check_case(EXPECTED_URLTESTDATA_FAILURES, input, problem)) ++passed;
    }
    EXPECT_GT(total, 500) << "the conformance file holds fewer cases than expected";
    std::printf("urltestdata.json without base: %d/%d passed\n", passed, total);
}

// Parsing a serialisation gives the same serialisation: what cmdgate prints is what it read.
TEST(UrlConformance, HrefParsesToItself) {
    const auto cases = vok::test::read_testdata_json("wpt/urltestdata.json");
    for (const auto& c : cases) {
        if (!c.is_object() || !c.contains("base") || !c.at("base").is_null()) continue;
        const auto parsed = parse_url(c.at("input").get<std::string>());
        if (!parsed) continue;
        const auto href = parsed->href();
        const auto again = parse_url(href);
        ASSERT_TRUE(again) << printable(href) << ": " << to_string(again.error());
        EXPECT_EQ(again->href(), href);
    }
}

TEST(UrlConformance, DomainToAscii) {
    const auto cases = vok::test::read_testdata_json("wpt/toascii.json");
    const auto expected_failures =
        icu_unicode_before(15, 1) ? EXPECTED_TOASCII_FAILURES : std::map<std::string, std::string>{};
    int total = 0;
    int passed = 0;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;
        ++total;
        const auto input = c.at("input").get<std::string>();
        // As the suite's own harness does: the domain as the host of an https URL.
        const auto parsed = parse_url("https://" + input + "/x");
        std::string problem;
        if (c.at("output").is_null()) {
            if (parsed) problem = " parsed with host \"" + printable(parsed->host()) + "\", want failure";
        } else {
            const auto output = c.at("output").get<std::string>();
            if (!parsed) {
                problem = " failed (" + to_string(parsed.error()) + ")";
            } else {
                nlohmann::json want = {
                    {"host", output}, {"hostname", output}, {"pathname", "/x"}, {"href", "https://" + output + "/x"}};
                problem = component_differences(*parsed, want);
                const auto direct = vok::url::domain_to_ascii(input);
                if (!direct) {
                    problem += " domain_to_ascii failed (" + to_string(direct.error()) + ")";
                } else if (*direct != output) {
                    problem += " domain_to_ascii gave \"" + printable(*direct) + "\"";
                }
            }
        }
        if (check_case(expected_failures, input, problem)) ++passed;
    }
    EXPECT_GT(total, 50) << "the conformance file holds fewer cases than expected";
    std::printf("toascii.json: %d/%d passed\n", passed, total);
}

// The suite's percent-encoding cases, UTF-8 column: the input as query and as fragment.
TEST(UrlConformance, PercentEncoding) {
    int total = 0;
    for (const auto& c : vok::test::read_testdata_json("wpt/percent-encoding.json")) {
        if (!c.is_object()) continue;
        ++total;
        const auto input = c.at("input").get<std::string>();
        const auto output = c.at("output").at("utf-8").get<std::string>();
        const auto parsed =
            parse_url(std::string("https://doesnotmatter.invalid/?").append(input).append("#").append(input));
        ASSERT_TRUE(parsed) << printable(input);
        EXPECT_EQ(parsed->search(), "?" + output) << printable(input);
        EXPECT_EQ(parsed->hash(), "#" + output) << printable(input);
    }
    EXPECT_GT(total, 5);
}

/// JSON text with each lone surrogate escape replaced by \\uFFFD, as a JavaScript harness's
/// conversion of the input to a USVString does; the JSON reader refuses lone surrogates.
std::string replace_lone_surrogates(const std::string& text) {
    auto unit_at = [&](std::size_t at) -> long {
        if (at + 4 > text.size()) return -1;
        return std::strtol(text.substr(at, 4).c_str(), nullptr, 16);
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text, i, 2);
            ++i;
            continue;
        }
        const long unit = unit_at(i + 2);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && text.compare(i + 6, 2, "\\u") == 0) {
            const long next = unit_at(i + 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text, i, 12);
                i += 11;
                continue;
            }
        }
        if (high || low) {
            out += "\\uFFFD";
        } else {
            out.append(text, i, 6);
        }
        i += 5;
    }
    return out;
}

// The UTS #46 suite as the URL parser sees it: each domain as the host of an https URL.
TEST(UrlConformance, IdnaCases) {
    const auto path = std::filesystem::path{VOK_TESTDATA_DIR} / "wpt" / "IdnaTestV2.json";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << path;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto cases = nlohmann::json::parse(replace_lone_surrogates(text));

    std::map<std::string, std::string> expected_failures;
    if (icu_unicode_before(15, 1)) {
        for (const auto& input : IDNA_CASES_PAST_UNICODE_15_0) expected_failures[input] = "Unicode 15.0 tables";
    }
    if (icu_unicode_before(17, 0)) {
        for (const auto& input : IDNA_CASES_PAST_UNICODE_16)
            expected_failures[input] = "unassigned before Unicode 17.0";
    }
    int total = 0;
    int passed = 0;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;
        const auto input = c.at("input").get<std::string>();
        if (input.empty()) continue;  // no URL has an empty host here
        ++total;
        const auto parsed = parse_url("https://" + input + "/x");
        std::string problem;
        if (c.at("output").is_null()) {
            if (parsed) problem = " parsed with host \"" + printable(parsed->host()) + "\", want failure";
        } else if (!parsed) {
            problem = " failed (" + to_string(parsed.error()) + ")";
            if (expected_failures.count(input) != 0 && parsed.error() != ParseError::DomainToAscii) {
                problem += ", not refused by ICU as the expected-failure table says";
                expected_failures.erase(input);
            }
        } else {
            const auto output = c.at("output").get<std::string>();
            nlohmann::json want = {
                {"host", output}, {"hostname", output}, {"pathname", "/x"}, {"href", "https://" + output + "/x"}};
            problem = component_differences(*parsed, want);
        }
        if (check_case(expected_failures, input, problem)) ++passed;
    }
    EXPECT_GT(total, 2000) << "the conformance file holds fewer cases than expected";
    std::printf("IdnaTestV2.json: %d/%d passed\n", passed, total);
}

// What the parser does with bytes no test suite feeds it: they are not UTF-8.
TEST(UrlParser, InvalidUtf8ReadsAsReplacementCharacter) {
    const struct {
        std::string input;
        std::string href;
    } cases[] = {
        {"sc:a\xFF"
         "b",
         "sc:a%EF%BF%BDb"},
        {"http://h/\xC3", "http://h/%EF%BF%BD"},
        {"http://h/?\xE2\x82", "http://h/?%EF%BF%BD"},                        // one replacement for the cut sequence
        {"http://h/#\xED\xA0\x80", "http://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate: three
    };
    for (const auto& c : cases) {
        const auto parsed = parse_url(c.input);
        ASSERT_TRUE(parsed) << printable(c.input);
        EXPECT_EQ(parsed->href(), c.href) << printable(c.input);
    }
    EXPECT_FALSE(parse_url("http://\xFF/")) << "a host holding U+FFFD is refused";
}

// The parts of a request or plain command that the programs read.
TEST(UrlParser, ComponentsTheProgramsRead) {
    const auto url = parse_url("VOK://Pacman/in%73tall?apps=a%20b&x#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "vok");
    ASSERT_TRUE(url->has_host());
    EXPECT_EQ(url->hostname(), "Pacman") << "an opaque host keeps its case";
    EXPECT_EQ(url->pathname(), "/in%73tall") << "percent-escapes in the path stay as written";
    EXPECT_EQ(url->query(), std::optional<std::string>("apps=a%20b&x"));
    EXPECT_EQ(url->fragment(), std::optional<std::string>("f"));

    const auto no_query = parse_url("https://h/p");
    ASSERT_TRUE(no_query);
    EXPECT_FALSE(no_query->query().has_value());
    EXPECT_FALSE(no_query->fragment().has_value());
    const auto empty_query = parse_url("https://h/p?");
    ASSERT_TRUE(empty_query);
    EXPECT_EQ(empty_query->query(), std::optional<std::string>(""));
    EXPECT_EQ(empty_query->search(), "");

    const auto no_host = parse_url("vok:pacman/install");
    ASSERT_TRUE(no_host);
    EXPECT_FALSE(no_host->has_host());
    EXPECT_EQ(no_host->pathname(), "pacman/install");

    EXPECT_FALSE(parse_url(""));
    EXPECT_FALSE(parse_url("/relative/only"));
}

// Each failure names the validation error that ended parsing; cmdgate prints its text.
TEST(UrlParser, FailuresNameTheValidationError) {
    const struct {
        std::string input;
        ParseError error;
        std::string text;
    } cases[] = {
        {"", ParseError::MissingSchemeNonRelativeUrl, "missing-scheme-non-relative-URL"},
        {"/relative/only", ParseError::MissingSchemeNonRelativeUrl, "missing-scheme-non-relative-URL"},
        {"https://user:pass@", ParseError::HostMissing, "host-missing"},
        {"https://:443", ParseError::HostMissing, "host-missing"},
        {"https://example.org:70000", ParseError::PortOutOfRange, "port-out-of-range"},
        {"https://example.org:7z", ParseError::PortInvalid, "port-invalid"},
        {"foo://exa[mple.org", ParseError::HostInvalidCodePoint, "host-invalid-code-point"},
        {"https://exa%23mple.org", ParseError::DomainInvalidCodePoint, "domain-invalid-code-point"},
        {"http://\xFF/", ParseError::DomainToAscii, "domain-to-ASCII"},
        {"https://%C2%AD/", ParseError::DomainToAsciiEmptyResult, "domain-to-ASCII (empty result)"},
        {"https://1.2.3.4.5/", ParseError::Ipv4TooManyParts, "IPv4-too-many-parts"},
        {"https://test.42", ParseError::Ipv4NonNumericPart, "IPv4-non-numeric-part"},
        {"https://255.255.4000.1", ParseError::Ipv4OutOfRangePart, "IPv4-out-of-range-part"},
        {"https://[::1", ParseError::Ipv6Unclosed, "IPv6-unclosed"},
        {"https://[:1]", ParseError::Ipv6InvalidCompression, "IPv6-invalid-compression"},
        {"https://[1:2:3:4:5:6:7:8:9]", ParseError::Ipv6TooManyPieces, "IPv6-too-many-pieces"},
        {"https://[1::1::1]", ParseError::Ipv6MultipleCompression, "IPv6-multiple-compression"},
        {"https://[1:2:3!:4]", ParseError::Ipv6InvalidCodePoint, "IPv6-invalid-code-point"},
        {"https://[1:2:3:]", ParseError::Ipv6InvalidCodePoint, "IPv6-invalid-code-point"},
        {"https://[1:2:3]", ParseError::Ipv6TooFewPieces, "IPv6-too-few-pieces"},
        {"https://[1:1:1:1:1:1:1:127.0.0.1]", ParseError::Ipv4InIpv6TooManyPieces, "IPv4-in-IPv6-too-many-pieces"},
        {"https://[ffff::127.00.0.1]", ParseError::Ipv4InIpv6InvalidCodePoint, "IPv4-in-IPv6-invalid-code-point"},
        {"https://[ffff::127.0.0.4000]", ParseError::Ipv4InIpv6OutOfRangePart, "IPv4-in-IPv6-out-of-range-part"},
        {"https://[ffff::127.0.0]", ParseError::Ipv4InIpv6TooFewParts, "IPv4-in-IPv6-too-few-parts"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_url(c.input);
        ASSERT_FALSE(parsed) << printable(c.input) << " parsed as " << printable(parsed->href());
        EXPECT_EQ(parsed.error(), c.error) << printable(c.input) << ": " << to_string(parsed.error());
        EXPECT_EQ(to_string(c.error), c.text);
    }
    EXPECT_EQ(to_string(ParseError::Uts46Unavailable), "domain-to-ASCII (ICU's UTS #46 data is unavailable)");
}

TEST(FormUrlencoded, Pairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::string input;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", {{"a", "1"}}},  // empty sequences dropped
        {"a", {{"a", ""}}},         // no "=": empty value
        {"=v&a=", {{"", "v"}, {"a", ""}}},
        {"a=b=c", {{"a", "b=c"}}},                              // split at the first "="
        {"a+b=c+d", {{"a b", "c d"}}},                          // "+" is a space
        {"%2B=%2b&%41%4a=%3d%26", {{"+", "+"}, {"AJ", "=&"}}},  // escapes decoded after the split
        {"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},          // malformed escapes kept
        {"a=%FF%C3%A9", {{"a", "\xEF\xBF\xBD\xC3\xA9"}}},       // not UTF-8: U+FFFD
        {"n=%E2%82", {{"n", "\xEF\xBF\xBD"}}},                  // cut sequence: one U+FFFD
        {"a=%EF%BB%BFx", {{"a", "\xEF\xBB\xBFx"}}},             // a BOM is kept
    };
    for (const auto& c : cases) EXPECT_EQ(vok::url::parse_form_urlencoded(c.input), c.pairs) << c.input;
}

TEST(FormUrlencoded, LastPairWins) {
    const auto pairs = vok::url::parse_form_urlencoded("cmd=first&other=x&cmd=second&CMD=upper");
    EXPECT_EQ(vok::url::last_pair_value(pairs, "cmd"), std::optional<std::string>("second"));
    EXPECT_EQ(vok::url::last_pair_value(pairs, "CMD"), std::optional<std::string>("upper"));
    EXPECT_EQ(vok::url::last_pair_value(pairs, "missing"), std::nullopt);
    const auto empty = vok::url::parse_form_urlencoded("cmd");
    EXPECT_EQ(vok::url::last_pair_value(empty, "cmd"), std::optional<std::string>(""));
}

}  // namespace
