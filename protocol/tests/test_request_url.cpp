// The request URL in both directions, against hand-written URLs and texts: the writer and the
// reader share this module, so only fixed expectations can show a fault that both would share.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "request/request_url.h"
#include "url/scheme.h"
#include "url/url.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace vok::request;

// Bytes 0 to 63 and their URL-safe text (RFC 4648 section 5, computed apart from this code).
Bytes counting() {
    Bytes b;
    for (int i = 0; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}
const std::string COUNTING_TEXT =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw";
// Bytes whose text holds both characters that differ from the standard alphabet.
const Bytes DASHES = {0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF, 0x3E};
const std::string DASHES_TEXT = "----____Pg";

TEST(RequestUrl, ComposesTheFixedForm) {
    EXPECT_EQ(compose_request_url("vok", counting(), DASHES), "vok:/" + COUNTING_TEXT + "?cmd=" + DASHES_TEXT);
    EXPECT_EQ(compose_request_url("x-vok", {}, {}), "x-vok:/?cmd=");
    EXPECT_EQ(join_request_url("vok", "c%", "d&cmd=e"), "vok:/c%?cmd=d&cmd=e");
    EXPECT_EQ(encode_request_text(DASHES), DASHES_TEXT);
}

TEST(RequestUrl, SplitsHandWrittenUrls) {
    const struct {
        const char* what;
        std::string url;
        std::string path;
        std::optional<std::string> command_text;
    } cases[] = {
        {"as written", "vok:/" + COUNTING_TEXT + "?cmd=" + DASHES_TEXT, "/" + COUNTING_TEXT, DASHES_TEXT},
        {"padded", "vok:/AA==?cmd=Pg==", "/AA==", "Pg=="},
        {"last cmd wins", "vok:/AA?cmd=one&cmd=two", "/AA", "two"},
        {"form decoding", "vok:/AA?x=1&cmd=a+b%3D%3d&cmdx=2", "/AA", "a b=="},
        {"no cmd", "vok:/AA?CMD=1&cmdx=2", "/AA", std::nullopt},
        {"no query", "vok:/AA", "/AA", std::nullopt},
        {"empty cmd", "vok:/AA?cmd", "/AA", ""},
        {"fragment ignored", "vok:/AA?cmd=x#cmd=y", "/AA", "x"},
        {"escapes kept in the path", "vok:/A%41 B?cmd=x", "/A%41%20B", "x"},
        {"empty path", "vok://maker?cmd=x", "", "x"},
        {"path without a slash", "vok:AA?cmd=x", "AA", "x"},
        {"upper-case scheme", "VOK:/AA?cmd=x", "/AA", "x"},
        {"other scheme and an authority", "https://user@example.org:8443/AA?cmd=x", "/AA", "x"},
    };
    for (const auto& c : cases) {
        auto r = split_request_url(c.url);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->path, c.path) << c.what;
        EXPECT_EQ(r->command_text, c.command_text) << c.what;
    }
    for (const char* bad : {"", "pacman/install", "/AA?cmd=x", "vok:/\xC3\x28?cmd=x", "https://exa mple.org/"}) {
        auto r = split_request_url(bad);
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_NE(split_request_url("vok:/\xFF").error().find("UTF-8"), std::string::npos);
    EXPECT_NE(split_request_url("x").error().find("absolute URL"), std::string::npos);
}

TEST(RequestUrl, CertificateTextAndDecoding) {
    EXPECT_EQ(certificate_text("/" + COUNTING_TEXT), COUNTING_TEXT);
    EXPECT_EQ(certificate_text("/"), "");
    EXPECT_EQ(certificate_text("AA"), std::nullopt);
    EXPECT_EQ(certificate_text(""), std::nullopt);

    EXPECT_EQ(decode_request_text(COUNTING_TEXT).value(), counting());
    EXPECT_EQ(decode_request_text(DASHES_TEXT).value(), DASHES);
    EXPECT_EQ(decode_request_text("----____Pg==").value(), DASHES);
    EXPECT_EQ(decode_request_text("").value(), Bytes{});
    for (const char* bad : {"++++", "////", "AB", "A", "AA=A", "AA==A", "A A", "%41%41"}) {
        EXPECT_FALSE(decode_request_text(bad)) << bad;
    }
}

TEST(RequestUrl, SchemesThatCarryARequest) {
    // "file" keeps a path after its empty host, so it carries one too.
    for (const char* good : {"vok", "VOK", "x-vok", "a.b+c1", "file"}) {
        auto back = split_request_url(compose_request_url(good, counting(), DASHES));
        ASSERT_TRUE(back) << good;
        EXPECT_EQ(back->path, "/" + COUNTING_TEXT) << good;
        EXPECT_EQ(back->command_text, DASHES_TEXT) << good;
    }
    // Special schemes read the certificate text as a host; the others are no schemes at all.
    for (const char* bad : {"https", "HTTP", "ftp", "ws", "wss", "", "1vok", "v k", "vok:", "-vok"}) {
        auto back = split_request_url(join_request_url(bad, "AA", "AA"));
        EXPECT_FALSE(back && back->path == "/AA" && back->command_text == "AA") << bad;
    }
}

TEST(RequestUrl, SchemeCheckAgreesWithTheParser) {
    // "a" followed by each byte: a scheme name exactly when the parser reads a two-letter scheme.
    for (int b = 0; b < 256; ++b) {
        const std::string name = std::string("a") + static_cast<char>(b);
        auto parsed = vok::url::parse_url(name + ":x");
        const bool parser_says = parsed && parsed->scheme().size() == 2;
        EXPECT_EQ(vok::url::is_scheme_name(name), parser_says) << b;
        // And as the first code point.
        auto first = vok::url::parse_url(std::string(1, static_cast<char>(b)) + "a:x");
        EXPECT_EQ(vok::url::is_scheme_start_code_point(b), first && first->scheme().size() == 2) << b;
    }
}

}  // namespace
