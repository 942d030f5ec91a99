/*
 * Checks the shared helpers for Base64, PEM, UTF-8, the home folder and file reading, mostly with
 * tables that pair an input with a result written out by hand. The Base64 cases come first because
 * the PEM test builds its expected body with the same encoder. Most tests touch nothing outside
 * themselves; the exceptions are one that changes HOME and puts its old value back, and one that
 * works in a temporary folder and removes it at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/base64.h"
#include "common/file.h"
#include "common/home.h"
#include "common/pem.h"
#include "common/utf8.h"

namespace {

using vok::Base64Alphabet;

// Turns a refusal into the text "ERR", so that one string comparison covers success and failure
// alike. No row expects those three letters as decoded bytes.
std::string decode(std::string_view text, Base64Alphabet a = Base64Alphabet::UrlSafe) {
    auto r = vok::base64_decode(text, a);
    if (!r) return "ERR";
    return std::string(r->begin(), r->end());
}

// Two characters carry 12 bits, one byte and four spare bits; three carry 18, two bytes and two
// spare. The padding adds no information, so both spellings must give the same bytes.
TEST(Base64, DecodesWithAndWithoutPadding) {
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"", ""},        {"Zg", "f"},        {"Zg==", "f"},         {"Zm8", "fo"},          {"Zm8=", "fo"},
        {"Zm9v", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.bytes) << c.text;
}

// The spare bits must be zero, or several texts would decode to the same bytes. In "Zg" the g is
// 32, binary 100000, and its last four bits are zero; the h of "Zh" is 33 and leaves 0001. Plus
// and slash are refused here because decode defaults to the URL-safe alphabet.
TEST(Base64, RefusesWhatNoEncoderWrites) {
    for (const char* text : {
             "Z",      // single leftover character
             "Zm9vY",  // last group of one
             "Zh",     // leftover bits not zero
             "Zm9=",   // leftover bits not zero with padding
             "Zg=",    // half padding
             "Zg===",  // too much padding
             "=",
             "==",
             "Zm9v====",
             "Zg==Zg==",  // padding in the middle
             "Zm9v=",     // padding after a full group
             "Zm 9v",     // whitespace
             "Zm9v\n",
             "Zm+v",
             "Zm/v",
             "Zm%2F",
         }) {
        EXPECT_EQ(decode(text), "ERR") << text;
    }
}

TEST(Base64, AlphabetsDiffer) {
    // The values are 62, 63 and 60, in bits 111110 111111 111100, which regroup to FB FF with two
    // zero bits left. The alphabets differ just in the characters for 62 and 63.
    EXPECT_EQ(decode("-_8", Base64Alphabet::UrlSafe), "\xfb\xff");
    EXPECT_EQ(decode("-_8", Base64Alphabet::Standard), "ERR");
    EXPECT_EQ(decode("+/8=", Base64Alphabet::Standard), "\xfb\xff");
    EXPECT_EQ(decode("+/8", Base64Alphabet::UrlSafe), "ERR");
}

TEST(Base64, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    // The byte is appended at the end of each pass, so lengths 0 to 69 are tried, covering every
    // remainder modulo 3 and so every kind of padding.
    for (int n = 0; n < 70; ++n) {
        for (auto a : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
            for (bool pad : {true, false}) {
                auto text = vok::base64_encode(bytes, a, pad);
                auto back = vok::base64_decode(text, a);
                ASSERT_TRUE(back) << text;
                EXPECT_EQ(*back, bytes);
            }
        }
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

// Lines that begin with a dash are dropped whole, whether or not they are proper PEM markers, and
// the others are joined without their line ends. Nothing is decoded here, so a stray space or
// carriage return survives for the Base64 reader to refuse.
TEST(Pem, LineRules) {
    struct Case {
        const char* text;
        const char* body;
    } cases[] = {
        {"-----BEGIN X-----\r\nAAAA\r\nBBBB\r\n-----END X-----\r\n", "AAAABBBB"},
        {"-----BEGIN X-----\nAAAA\nBBBB\n-----END X-----\n", "AAAABBBB"},
        {"AAAA\n\n\r\nBB\n", "AAAABB"},
        {"- anything\nAA\n-\n", "AA"},
        {"AA\r\r\nBB", "AA\rBB"},  // only one CR per line goes
        {"AA BB\n", "AA BB"},      // everything else stays in place
        {"", ""},
        {"\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vok::join_pem_body(c.text).view(), c.body) << c.text;
}

TEST(Pem, EncodesWithCrLfAnd64CharacterLines) {
    std::vector<std::uint8_t> der(100, 0xAB);
    std::string pem(vok::pem_encode("TEST KEY", der).view());
    EXPECT_TRUE(pem.starts_with("-----BEGIN TEST KEY-----\r\n"));
    EXPECT_TRUE(pem.ends_with("\r\n-----END TEST KEY-----\r\n"));
    std::string body(vok::join_pem_body(pem).view());
    // 100 bytes make 34 groups of three, the last one padded, hence 34 times 4 characters.
    EXPECT_EQ(body, vok::base64_encode(der, Base64Alphabet::Standard, true));
    // 136 characters: two full lines and one of 8.
    EXPECT_NE(pem.find("\r\n" + body.substr(0, 64) + "\r\n" + body.substr(64, 64) + "\r\n" + body.substr(128) + "\r\n"),
              std::string::npos);
}

// The offset is where the bad sequence starts, not where it breaks: in the truncated case the text
// ends at 5, but the answer is 3, the place of the lead byte.
TEST(Utf8, FindsTheFirstBadSequence) {
    struct Case {
        std::string text;
        int offset;  // -1: valid
    } cases[] = {
        {"plain", -1},
        {"h\xc3\xa9llo", -1},
        {"\xf0\x9f\x98\x80", -1},
        {"\xef\xbf\xbd", -1},
        {"ab\xff", 2},
        {"a\xc0\xaf", 1},         // overlong
        {"a\xe0\x80\xaf", 1},     // overlong
        {"xy\xed\xa0\x80", 2},    // surrogate
        {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
        {"abc\xe2\x82", 3},       // truncated
        {"\x80", 0},
    };
    for (const auto& c : cases) {
        auto at = vok::utf8_error_offset(c.text);
        if (c.offset < 0) {
            EXPECT_FALSE(at) << c.text;
        } else {
            ASSERT_TRUE(at) << c.text;
            EXPECT_EQ(*at, static_cast<std::size_t>(c.offset));
        }
    }
}

TEST(Home, KeyFolderOfAnEmptyHomeIsRelative) {
    // An empty home must not produce "/.vok", which would be a folder at the root of the file
    // system.
    EXPECT_EQ(vok::user_key_folder(""), ".vok");
    EXPECT_EQ(vok::user_key_folder("/home/u"), "/home/u/.vok");
    EXPECT_EQ(vok::join_path(vok::user_key_folder(""), "user_private.pem"), ".vok/user_private.pem");
}

TEST(Home, HomeVariableWinsEvenWhenEmpty) {
    const char* old = std::getenv("HOME");
    // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("HOME", "", 1);
    EXPECT_EQ(vok::home_folder(), std::optional<std::string>(""));
    setenv("HOME", "/some/where", 1);
    EXPECT_EQ(vok::home_folder(), std::optional<std::string>("/some/where"));
    unsetenv("HOME");
    auto fallback = vok::home_folder();
    ASSERT_TRUE(fallback);  // the password database has an entry for the test user
    EXPECT_FALSE(fallback->empty());
    // If HOME was not set at the start, the unsetenv above has already restored that state.
    if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(File, ReadsWholeFilesAcrossTheReadBuffer) {
    // Sizes around the 16 KiB read buffer, which is wiped after use.
    const auto dir = std::filesystem::temp_directory_path() / ("vok-common-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The sizes are nothing, one byte, one below the buffer, exactly full, one above, and 40000,
    // which is two full buffers and 7232 bytes more.
    for (std::size_t size : {0u, 1u, 16383u, 16384u, 16385u, 40000u}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        const std::string path = (dir / "f").string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        auto read = vok::read_text_file(path);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->view(), content) << size;
    }
    // E9 opens a three-byte UTF-8 sequence, and here the file ends right after it, so the text
    // reader has to refuse a file that exists and can be opened.
    std::ofstream((dir / "latin1").string(), std::ios::binary) << "caf\xE9";
    EXPECT_FALSE(vok::read_text_file((dir / "latin1").string()));
    EXPECT_FALSE(vok::read_file((dir / "missing").string()));
    std::filesystem::remove_all(dir);
}

}  // namespace
