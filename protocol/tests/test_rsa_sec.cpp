// The private key file reader and command decryption, against keys made by OpenSSL, keys built
// by hand to break one rule at a time, and the Wycheproof RSAES-OAEP vectors.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/home.h"
#include "common/pem.h"
#include "der_writer.h"
#include "freed_blocks.h"
#include "oaep_peer.h"
#include "rsa_sec/ct_arith.h"
#include "rsa_sec/rsa_sec.h"
#include "test_support.h"
#include "testdata.h"

namespace {

using vok::test::integer;
using vok::test::mgf1_sha256;
using vok::test::tlv;

namespace fs = std::filesystem;
using vok::rsa_sec::decrypt_command;
using vok::rsa_sec::load_user_private_key;
using vok::rsa_sec::parse_user_private_key;
using Bytes = std::vector<std::uint8_t>;

// Builds RSA keys with OpenSSL, takes them apart into numbers, changes one thing at a time, and
// feeds the result to the key reader and the decryptor as PEM text in a throw-away home folder. A
// decryption result is flattened into one string, so the tables compare plain text and see the
// kind of failure as well as its wording. The fixture makes its keys once for the whole suite, and
// tests that need a damaged key work on copied numbers. Later tests bring in outside vectors and
// keys, check the arithmetic against BN, and search released heap blocks and the used stack for
// secret bytes.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// ---- OpenSSL helpers --------------------------------------------------------------------

Pkey generate_rsa(int bits, unsigned long e = 65537) {
    // The null check on ctx comes first in the condition below, so a failed allocation ends there
    // and is never handed to the keygen calls.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Bn exponent(BN_new());
    BN_set_word(exponent.get(), e);
    // Must start as null: EVP_PKEY_generate then allocates the key, and the returned Pkey takes
    // ownership. The set1 call copies the exponent, so the local Bn can still free its own.
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0)
        throw std::runtime_error("RSA key generation failed");
    return Pkey(key);
}

// The structure name picks the wrapping: "PrivateKeyInfo" gives PKCS#8, "type-specific" gives the
// bare PKCS#1 RSAPrivateKey. The tests use the second both as valid inner content and as a whole
// file that must be rejected.
std::string der_of(const EVP_PKEY* key, const char* structure) {
    using Ctx = std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)>;
    Ctx ctx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr), OSSL_ENCODER_CTX_free);
    // A null pointer asks the encoder to allocate the buffer. It then belongs to the caller, so
    // the bytes are copied into the string before OPENSSL_free.
    unsigned char* data = nullptr;
    std::size_t len = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) throw std::runtime_error("DER encoding failed");
    std::string der(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return der;
}

// The text is copied out of the view within the same expression, while the object returned by
// pem_encode is still alive.
std::string pem(std::string_view label, const std::string& der) {
    return std::string(vok::pem_encode(label, {reinterpret_cast<const std::uint8_t*>(der.data()), der.size()}).view());
}

// The same digest serves as the OAEP hash and the MGF1 hash, and it is ignored for other paddings.
// Tests use this to make ciphertexts the decryptor must refuse, such as OAEP over SHA-1.
Bytes encrypt(const EVP_PKEY* key, std::string_view message, int padding = RSA_PKCS1_OAEP_PADDING,
              const EVP_MD* md = EVP_sha256()) {
    // The context constructor takes a non-const key, hence the cast; encryption only reads the
    // public half.
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        throw std::runtime_error("encryption set-up failed");
    if (padding == RSA_PKCS1_OAEP_PADDING &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0))
        throw std::runtime_error("OAEP set-up failed");
    const auto* in = reinterpret_cast<const unsigned char*>(message.data());
    // The first call has no output buffer and only reports the largest size needed. The second
    // writes the ciphertext and sets len to the true length, which the final resize applies.
    std::size_t len = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, message.size()) <= 0) throw std::runtime_error("encrypt");
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in, message.size()) <= 0) throw std::runtime_error("encrypt");
    out.resize(len);
    return out;
}

Bn key_number(const EVP_PKEY* key, const char* name) {
    // Null on entry makes OpenSSL allocate the number, and the returned Bn frees it.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error(std::string("no key number ") + name);
    return Bn(bn);
}

// Gives the shortest big-endian form: leading zero bytes are absent and zero becomes an empty
// vector. Use a padded conversion where a fixed width matters.
Bytes bytes_of(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

std::string small_integer(unsigned long v) {
    Bn bn(BN_new());
    BN_set_word(bn.get(), v);
    return integer(bn.get());
}

// The second literal holds a zero byte, so its length is given explicitly; built from the plain
// literal, the string would stop after the first byte and the element would be malformed.
const std::string RSA_ALGORITHM =
    tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01") + std::string("\x05\x00", 2));

// The five numbers the reader takes, and a way to put them back together as PKCS#8.
struct Numbers {
    // The order matters: of() and copy() fill the struct by position, so reordering these fields
    // without changing both would silently mix up the numbers.
    Bn n, e, d, p, q;

    static Numbers of(const EVP_PKEY* key) {
        return {key_number(key, OSSL_PKEY_PARAM_RSA_N), key_number(key, OSSL_PKEY_PARAM_RSA_E),
                key_number(key, OSSL_PKEY_PARAM_RSA_D), key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
                key_number(key, OSSL_PKEY_PARAM_RSA_FACTOR2)};
    }
    // The members are owning pointers and cannot be copied implicitly. Each number is duplicated,
    // so a table case can change its copy while the base stays intact for the next case.
    Numbers copy() const {
        return {Bn(BN_dup(n.get())), Bn(BN_dup(e.get())), Bn(BN_dup(d.get())), Bn(BN_dup(p.get())),
                Bn(BN_dup(q.get()))};
    }
    // version, n, e, d, p, q and nothing more: the CRT members are not needed.
    std::string rsa_private_key() const {
        return tlv(0x30, small_integer(0) + integer(n.get()) + integer(e.get()) + integer(d.get()) + integer(p.get()) +
                             integer(q.get()));
    }
    // The RSAPrivateKey travels as the content of an OCTET STRING (tag 04) after the version and
    // algorithm, which is the nesting the DER table takes apart piece by piece.
    std::string pkcs8() const { return tlv(0x30, small_integer(0) + RSA_ALGORITHM + tlv(0x04, rsa_private_key())); }
};

// ---- Files and outcomes -----------------------------------------------------------------

class TempHome {
public:
    TempHome() { fs::create_directories(fs::path(root_.path()) / ".vok"); }
    const std::string& home() const { return root_.path(); }
    // Gives the path whether or not anything is there: the missing-file test asks for it before
    // writing, then puts a folder in its place.
    std::string key_path() const { return vok::join_path(vok::user_key_folder(root_.path()), "user_private.pem"); }
    // Returns the path so that a call can write the key and pass its location on in one
    // expression.
    std::string write_key(const std::string& text) const {
        vok::test::write_whole_file(key_path(), text);
        return key_path();
    }

private:
    vok::test::TempDir root_{"vok-rsa-test"};
};

// "message:<text>", or "refusal:<text>" / "fatal:<text>" for failures.
std::string outcome(const vok::Result<vok::SecureBytes, vok::rsa_sec::DecryptFailure>& r) {
    if (r) return "message:" + std::string(r->begin(), r->end());
    return (vok::rsa_sec::is_refusal(r.error().code) ? "refusal:" : "fatal:") + r.error().diagnostic();
}

// Takes the whole route from key text on disk to outcome string. The result owns its text, so
// nothing refers to the temporary folder once it is gone.
std::string decrypt_file(const std::string& key_text, const Bytes& ciphertext) {
    TempHome home;
    return outcome(decrypt_command(ciphertext, home.write_key(key_text)));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains its own pattern,
    // like CR LF by CR LF CR LF LF, still ends. A match formed by the replacement and the text
    // before it is not seen in the same pass. The pattern must not be empty, or the loop would
    // never finish.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

class RsaSecTest : public ::testing::Test {
protected:
    // Key generation is slow, so the suite shares two keys. They are released from their owners
    // into raw static pointers, which TearDownTestSuite frees. Tests must treat them as read-only,
    // since a change would reach every later test of the suite.
    static void SetUpTestSuite() {
        // 1024 bits means 128-byte ciphertexts, and with SHA-256 OAEP a longest message of 128 -
        // 2*32 - 2 = 62 bytes. Several tests rely on both figures.
        shared_key = generate_rsa(1024).release();
        other_key = generate_rsa(1024).release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(shared_key);
        EVP_PKEY_free(other_key);
    }
    static std::string key_pem() { return pem("PRIVATE KEY", der_of(shared_key, "PrivateKeyInfo")); }

    static EVP_PKEY* shared_key;
    static EVP_PKEY* other_key;
};
EVP_PKEY* RsaSecTest::shared_key = nullptr;
EVP_PKEY* RsaSecTest::other_key = nullptr;

// ---- Key file text ----------------------------------------------------------------------

TEST_F(RsaSecTest, ReadsKeyFileForms) {
    const std::string written = key_pem();  // CR LF, 64-character lines
    const Bytes ct = encrypt(shared_key, "vok://pacman/install?apps=vim");
    // One replace_all pass removes a single "=" before the line end, because the search moves past
    // the CR LF it has just written. With "==" a second pass is needed, hence the loop.
    std::string unpadded = written;
    while (unpadded.find("=\r\n") != std::string::npos) unpadded = replace_all(unpadded, "=\r\n", "\r\n");

    // The "other boundary text" case leaves a first line reading BEGIN WHATEVER and a last line
    // starting with "-x", so neither the label nor the word END may decide which lines are
    // dropped. The "no boundary lines" case takes the text from just after the first LF up to the
    // END line.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"as written", written},
        {"LF line ends", replace_all(written, "\r\n", "\n")},
        {"blank lines", replace_all(written, "\r\n", "\r\n\r\n\n")},
        {"other boundary text",
         replace_all(replace_all(written, "BEGIN PRIVATE KEY", "BEGIN WHATEVER"), "-----END", "-x")},
        {"no final line end", written.substr(0, written.size() - 2)},
        {"no boundary lines",
         written.substr(written.find('\n') + 1, written.rfind("-----END") - written.find('\n') - 1)},
        {"without padding", unpadded},
    };
    for (const auto& c : cases) EXPECT_EQ(decrypt_file(c.text, ct), "message:vok://pacman/install?apps=vim") << c.name;
}

TEST_F(RsaSecTest, RefusesKeyFileText) {
    const std::string written = key_pem();
    // The inner find gives the end of the BEGIN line; adding 2 steps over its CR LF, and the outer
    // find gives the end of the first base64 line. The space therefore lands at the end of that
    // line, and the tab ten characters earlier, inside it.
    const std::size_t first_body_line_end = written.find("\r\n", written.find("\r\n") + 2);
    std::string trailing_space = written;
    trailing_space.insert(first_body_line_end, " ");
    std::string tab = written;
    tab.insert(first_body_line_end - 10, "\t");
    // Both boundary lines end in five dashes and CR LF, so the fields are inserted after the END
    // line as well as after the BEGIN line.
    const std::string header_fields = replace_all(written, "-----\r\n", "-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\n");
    // If the random key's base64 happens to hold neither "+" nor "/", this text equals the
    // original and must open. The expected value in the table follows that, so the test does not
    // depend on the key drawn.
    const std::string url_safe = replace_all(replace_all(written, "+", "-"), "/", "_");

    const std::string base64_fault = "fatal:failed to decode base64 content";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"trailing space", trailing_space, base64_fault},
        {"tab inside a line", tab, base64_fault},
        {"PEM header fields", header_fields, base64_fault},
        {"URL-safe alphabet", url_safe, written == url_safe ? "message:x" : base64_fault},
    };
    const Bytes ct = encrypt(shared_key, "x");
    for (const auto& c : cases) EXPECT_EQ(decrypt_file(c.text, ct), c.expected) << c.name;

    // Not UTF-8, even where the bad byte sits in a line that would be dropped.
    std::string not_utf8 = written;
    // Offset 5 is just behind the leading dashes, so the line still looks like a boundary line and
    // only a UTF-8 check made before lines are dropped can notice the byte.
    not_utf8.insert(5, "\xff");
    const std::string got = decrypt_file(not_utf8, ct);
    // Only the kind of failure is compared here; the wording is printed if the check fails but is
    // not fixed by this test.
    EXPECT_EQ(got.rfind("fatal:", 0), 0u) << got;
}

TEST_F(RsaSecTest, MissingOrUnreadableKeyFileIsFatal) {
    TempHome home;
    auto missing = load_user_private_key(home.key_path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, vok::rsa_sec::Error::KeyFileUnreadable);
    EXPECT_NE(missing.error().diagnostic().find(home.key_path()), std::string::npos) << missing.error().diagnostic();

    fs::create_directories(home.key_path());  // a folder where the file should be
    auto folder = decrypt_command(encrypt(shared_key, "x"), home.key_path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, vok::rsa_sec::Error::KeyFileUnreadable);
}

// ---- DER structure ----------------------------------------------------------------------

TEST_F(RsaSecTest, DerStructureTable) {
    const Numbers k = Numbers::of(shared_key);
    const std::string rsa = k.rsa_private_key();
    const std::string full_rsa = der_of(shared_key, "type-specific");  // PKCS#1 with every member
    const std::string octets = tlv(0x04, rsa);
    const std::string v0 = small_integer(0);
    auto info = [](const std::string& members) { return tlv(0x30, members); };
    const std::string minus_one = tlv(0x02, "\xff");
    const std::string ec_algorithm = tlv(0x30, tlv(0x06, "\x2A\x86\x48\xCE\x3D\x02\x01"));
    // The RSAPrivateKey with one member replaced by raw INTEGER bytes.
    auto rsa_with = [&](int member, const std::string& element) {
        std::string members[] = {
            v0, integer(k.n.get()), integer(k.e.get()), integer(k.d.get()), integer(k.p.get()), integer(k.q.get())};
        members[member] = element;
        std::string all;
        for (const auto& m : members) all += m;
        return info(v0 + RSA_ALGORITHM + tlv(0x04, tlv(0x30, all)));
    };
    const std::string n_bytes = integer(k.n.get()).substr(integer(k.n.get()).size() - 129);  // 00 then n
    // A long-form length with a leading zero byte, and one for a length below 128.
    const std::string octets_long_zero = std::string("\x04\x83\x00", 3) + octets.substr(2, 2) + octets.substr(4);
    const std::string version_long = std::string("\x02\x81\x01\x00", 4);

    struct Case {
        const char* name;
        std::string der;
        bool accepted;
    } cases[] = {
        {"minimal PKCS#8 around n, e, d, p, q", info(v0 + RSA_ALGORITHM + octets), true},
        {"OpenSSL's full PKCS#1 inside", info(v0 + RSA_ALGORITHM + tlv(0x04, full_rsa)), true},
        {"version 7 is not compared", info(small_integer(7) + RSA_ALGORITHM + octets), true},
        {"algorithm parameters not checked",
         info(v0 + tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01") + small_integer(5)) + octets), true},
        {"algorithm without parameters",
         info(v0 + tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01")) + octets), true},
        {"attributes after the key", info(v0 + RSA_ALGORITHM + octets + tlv(0xA0, tlv(0x30, ""))), true},
        {"elements after the PrivateKeyInfo", info(v0 + RSA_ALGORITHM + octets) + tlv(0x05, "") + "junk", true},
        {"elements after the RSAPrivateKey", info(v0 + RSA_ALGORITHM + tlv(0x04, rsa + small_integer(1))), true},

        {"PKCS#1 without the wrapper", full_rsa, false},
        {"negative version", info(minus_one + RSA_ALGORITHM + octets), false},
        {"empty version", info(tlv(0x02, "") + RSA_ALGORITHM + octets), false},
        {"other key algorithm", info(v0 + ec_algorithm + octets), false},
        {"algorithm not a SEQUENCE", info(v0 + tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01") + octets), false},
        {"key in a BIT STRING", info(v0 + RSA_ALGORITHM + tlv(0x03, std::string(1, '\0') + rsa)), false},
        {"encrypted PKCS#8", info(tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D")) + tlv(0x04, "secret")),
         false},
        {"PKCS#1 missing prime2",
         info(v0 + RSA_ALGORITHM +
              tlv(0x04,
                  tlv(0x30, v0 + integer(k.n.get()) + integer(k.e.get()) + integer(k.d.get()) + integer(k.p.get())))),
         false},
        {"negative modulus",
         info(v0 + RSA_ALGORITHM +
              tlv(0x04, tlv(0x30, v0 + minus_one + integer(k.e.get()) + integer(k.d.get()) + integer(k.p.get()) +
                                      integer(k.q.get())))),
         false},
        {"indefinite length", std::string("\x30\x80", 2) + v0 + RSA_ALGORITHM + octets + std::string(2, '\0'), false},
        {"cut short", info(v0 + RSA_ALGORITHM + octets).substr(0, 300), false},
        {"length beyond the input", std::string("\x30\x84\x7f\xff\xff\xff", 6) + v0, false},
        {"empty", "", false},

        // DER, not BER: lengths and INTEGERs in their shortest form only.
        {"long-form length with a leading zero byte", info(v0 + RSA_ALGORITHM + octets_long_zero), false},
        {"long-form length below 128", info(version_long + RSA_ALGORITHM + octets), false},
        {"outer length in more bytes than needed",
         std::string("\x30\x83\x00", 3) + info(v0 + RSA_ALGORITHM + octets).substr(2), false},
        {"version with a redundant 00", info(tlv(0x02, std::string("\x00\x00", 2)) + RSA_ALGORITHM + octets), false},
        {"modulus with a redundant 00", rsa_with(1, tlv(0x02, std::string(1, '\0') + n_bytes)), false},
        {"exponent with a redundant 00", rsa_with(2, tlv(0x02, std::string("\x00\x01\x00\x01", 4))), false},
        {"prime with a redundant FF", rsa_with(4, tlv(0x02, std::string("\xff\xff", 2))), false},
        {"version 0 in one byte", info(tlv(0x02, std::string(1, '\0')) + RSA_ALGORITHM + octets), true},
        {"exponent 65537 in three bytes", rsa_with(2, tlv(0x02, std::string("\x01\x00\x01", 3))), true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_user_private_key(pem("PRIVATE KEY", c.der));
        EXPECT_EQ(parsed.ok(), c.accepted)
            << c.name << ": " << (parsed ? "accepted" : vok::rsa_sec::error_text(parsed.error()));
    }

    // The minimal form really is the same key.
    EXPECT_EQ(decrypt_file(pem("PRIVATE KEY", info(v0 + RSA_ALGORITHM + octets)), encrypt(shared_key, "same")),
              "message:same");
}

// ---- Decryption -------------------------------------------------------------------------

// Every code the module has: an input that ends in it, and its fixed text. The four refusals'
// texts are the lines cmdgate prints; the key file codes are diagnostics.
TEST_F(RsaSecTest, EveryErrorHasItsCodeAndText) {
    using vok::rsa_sec::Error;
    const Numbers k = Numbers::of(shared_key);
    const std::string v0 = small_integer(0);
    const std::string minus_one = tlv(0x02, "\xff");
    const std::string rsa_oid = tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01");
    auto info = [](const std::string& members) { return tlv(0x30, members); };
    auto rsa_with = [&](int member, const std::string& element) {
        std::string members[] = {
            v0, integer(k.n.get()), integer(k.e.get()), integer(k.d.get()), integer(k.p.get()), integer(k.q.get())};
        members[member] = element;
        std::string all;
        for (const auto& m : members) all += m;
        return pem("PRIVATE KEY", info(v0 + RSA_ALGORITHM + tlv(0x04, tlv(0x30, all))));
    };
    struct KeyCase {
        Error code;
        std::string key_text;
        const char* text;
    } key_cases[] = {
        {Error::KeyFileNotBase64, "-----BEGIN PRIVATE KEY-----\n*\n", "failed to decode base64 content"},
        {Error::NotPrivateKeyInfo, pem("PRIVATE KEY", tlv(0x04, "")),
         "malformed private key: the PrivateKeyInfo is not a SEQUENCE"},
        {Error::BadInfoVersion, pem("PRIVATE KEY", info(minus_one)),
         "malformed private key: the PrivateKeyInfo version is not a non-negative INTEGER"},
        {Error::AlgorithmNotSequence, pem("PRIVATE KEY", info(v0 + rsa_oid)),
         "malformed private key: the key algorithm is not a SEQUENCE"},
        {Error::AlgorithmWithoutOid, pem("PRIVATE KEY", info(v0 + tlv(0x30, ""))),
         "malformed private key: the key algorithm does not start with an OBJECT IDENTIFIER"},
        {Error::NotRsaEncryption, pem("PRIVATE KEY", info(v0 + tlv(0x30, tlv(0x06, "\x2A\x86\x48\xCE\x3D\x02\x01")))),
         "malformed private key: the key algorithm is not rsaEncryption"},
        {Error::KeyNotOctetString, pem("PRIVATE KEY", info(v0 + RSA_ALGORITHM + tlv(0x03, ""))),
         "malformed private key: the private key is not an OCTET STRING"},
        {Error::NotRsaPrivateKey, pem("PRIVATE KEY", info(v0 + RSA_ALGORITHM + tlv(0x04, v0))),
         "malformed private key: the RSAPrivateKey is not a SEQUENCE"},
        {Error::BadRsaVersion, rsa_with(0, minus_one),
         "malformed private key: the RSAPrivateKey version is not a non-negative INTEGER"},
        {Error::BadModulus, rsa_with(1, minus_one), "malformed private key: the modulus is not a non-negative INTEGER"},
        {Error::BadPublicExponent, rsa_with(2, minus_one),
         "malformed private key: the public exponent is not a non-negative INTEGER"},
        {Error::BadPrivateExponent, rsa_with(3, minus_one),
         "malformed private key: the private exponent is not a non-negative INTEGER"},
        {Error::BadPrime1, rsa_with(4, minus_one), "malformed private key: the prime1 is not a non-negative INTEGER"},
        {Error::BadPrime2, rsa_with(5, minus_one), "malformed private key: the prime2 is not a non-negative INTEGER"},
    };
    for (const auto& c : key_cases) {
        auto key = parse_user_private_key(c.key_text);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error(), c.code) << c.text;
        EXPECT_EQ(vok::rsa_sec::error_text(c.code), c.text);
        EXPECT_FALSE(vok::rsa_sec::is_refusal(c.code)) << c.text;
    }
    TempHome home;
    auto missing = load_user_private_key(home.key_path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, Error::KeyFileUnreadable);
    EXPECT_FALSE(vok::rsa_sec::is_refusal(Error::KeyFileUnreadable));
    EXPECT_EQ(missing.error().diagnostic().rfind("cannot open " + home.key_path(), 0), 0u)
        << missing.error().diagnostic();

    Numbers small = k.copy(), large = k.copy(), damaged = k.copy();
    BN_set_word(small.e.get(), 1);
    BN_set_word(large.e.get(), (1ul << 30) + 1);
    BN_copy(damaged.p.get(), Numbers::of(other_key).p.get());
    const Bytes ct = encrypt(shared_key, "x");
    struct RefusalCase {
        Error code;
        std::string key_der;
        Bytes ciphertext;
        const char* text;
    } refusal_cases[] = {
        {Error::Decryption, k.pkcs8(), Bytes(ct.begin(), ct.end() - 1), "decryption error"},
        {Error::ExponentTooSmall, small.pkcs8(), ct, "public exponent too small"},
        {Error::ExponentTooLarge, large.pkcs8(), ct, "public exponent too large"},
        {Error::KeyDamaged, damaged.pkcs8(), ct, "internal error"},
    };
    for (const auto& c : refusal_cases) {
        auto key = vok::rsa_sec::parse_private_key_der(Bytes(c.key_der.begin(), c.key_der.end()));
        ASSERT_TRUE(key) << c.text;
        auto plain = vok::rsa_sec::decrypt_with_key(*key, c.ciphertext);
        ASSERT_FALSE(plain) << c.text;
        EXPECT_EQ(plain.error(), c.code) << c.text;
        EXPECT_EQ(vok::rsa_sec::error_text(c.code), c.text);
        EXPECT_TRUE(vok::rsa_sec::is_refusal(c.code)) << c.text;
    }
}

TEST_F(RsaSecTest, DecryptsMessagesUpToTheLongest) {
    TempHome home;
    const std::string path = home.write_key(key_pem());
    // Covers both ends of the range: the empty message, which must arrive as a success with no
    // bytes, and 62 bytes, the most that fits a 128-byte modulus.
    for (const std::string& message : {std::string(), std::string("vok://maintenance?fix=a"), std::string(62, 'm')})
        EXPECT_EQ(outcome(decrypt_command(encrypt(shared_key, message), path)), "message:" + message);
}

TEST_F(RsaSecTest, RefusesCiphertextsThatAreNotOursToOpen) {
    TempHome home;
    const std::string path = home.write_key(key_pem());
    const Bytes good = encrypt(shared_key, "hello");
    // The top bit of n is set, so this is exactly 128 bytes. The case has the right length and is
    // refused for its value, not its size.
    const Bytes n = bytes_of(key_number(shared_key, OSSL_PKEY_PARAM_RSA_N).get());
    Bytes longer = good;
    longer.push_back(0);
    Bytes shorter(good.begin() + 1, good.end());

    // Every cause gives the same text, so the answer does not tell a wrong size from a value out
    // of range or bad padding. Keep it that way when adding cases.
    struct Case {
        const char* name;
        Bytes ciphertext;
    } cases[] = {
        {"127 bytes", shorter},
        {"129 bytes", longer},
        {"empty", {}},
        {"value equal to n", n},
        {"value above n", Bytes(128, 0xFF)},
        {"zero", Bytes(128, 0x00)},
        {"OAEP over SHA-1", encrypt(shared_key, "hello", RSA_PKCS1_OAEP_PADDING, EVP_sha1())},
        {"PKCS#1 v1.5 padding", encrypt(shared_key, "hello", RSA_PKCS1_PADDING)},
        {"made for another key", encrypt(other_key, "hello")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(decrypt_command(c.ciphertext, path)), "refusal:decryption error") << c.name;
    // The untouched ciphertext still opens with the same key file, which shows that the refusals
    // above came from the ciphertexts and not from the key.
    EXPECT_EQ(outcome(decrypt_command(good, path)), "message:hello");
}

TEST(RsaSecExponents, SmallAndLargeExponents) {
    Pkey e3 = generate_rsa(1024, 3);
    const Bytes ct = encrypt(e3.get(), "three");
    EXPECT_EQ(decrypt_file(pem("PRIVATE KEY", der_of(e3.get(), "PrivateKeyInfo")), ct), "message:three");

    // The exponent is checked first, before the ciphertext's size; 2^30 itself passes that
    // check (and then cannot encrypt back with the other numbers of this key).
    const Numbers base = Numbers::of(e3.get());
    // The sizes 5 and 7 are wrong for this key, yet the exponent's message is expected, which pins
    // the order of the checks. The last row is the reverse: 2 is an allowed exponent, so the
    // 127-byte ciphertext is what gets refused. 2^30 passes and 2^30 + 1 does not, so the upper
    // limit is inclusive.
    struct Case {
        const char* name;
        const char* exponent_hex;
        std::size_t ciphertext_size;
        const char* expected;
    } cases[] = {
        {"e = 0", "0", 128, "refusal:public exponent too small"},
        {"e = 1", "1", 5, "refusal:public exponent too small"},
        {"e = 2^30 + 1", "40000001", 128, "refusal:public exponent too large"},
        {"e = 2^64 + 1", "10000000000000001", 7, "refusal:public exponent too large"},
        {"e = 2^30", "40000000", 128, "refusal:internal error"},
        {"e = 2 with a short ciphertext", "2", 127, "refusal:decryption error"},
    };
    for (const auto& c : cases) {
        Numbers k = base.copy();
        BIGNUM* e = k.e.get();
        // Because e is not null, BN_hex2bn writes into the existing number and k.e stays its
        // owner. With a null pointer it would allocate a new one that k.e knows nothing about.
        ASSERT_TRUE(BN_hex2bn(&e, c.exponent_hex));
        // Takes a prefix of the real ciphertext. The min keeps the end iterator in range should a
        // case ask for more than 128 bytes; the resize then fills up with zeros.
        Bytes ciphertext(ct.begin(), ct.begin() + static_cast<std::ptrdiff_t>(std::min(c.ciphertext_size, ct.size())));
        ciphertext.resize(c.ciphertext_size, 0);
        EXPECT_EQ(decrypt_file(pem("PRIVATE KEY", k.pkcs8()), ciphertext), c.expected) << c.name;
    }
}

TEST(RsaSecModulus, ModulusShorterThan66BytesRefused) {
    Pkey small = generate_rsa(512);  // k = 64
    const Numbers k = Numbers::of(small.get());
    // The value 2 in 64 bytes has the right length for this key and lies below n, so neither size
    // nor range explains the refusal. OAEP with SHA-256 needs at least 2*32 + 2 = 66 bytes of
    // modulus, and this key has 64.
    Bytes ciphertext(64, 0);
    ciphertext[63] = 2;
    EXPECT_EQ(decrypt_file(pem("PRIVATE KEY", k.pkcs8()), ciphertext), "refusal:decryption error");
}

// Keys whose numbers do not belong together, or cannot be numbers of an RSA key at all:
// each is read, and decryption answers with a returned failure.
TEST_F(RsaSecTest, InconsistentAndDegenerateKeys) {
    const Numbers base = Numbers::of(shared_key);
    const Numbers other = Numbers::of(other_key);
    const Bytes ct = encrypt(shared_key, "hello");
    auto set = [](Bn& bn, unsigned long v) { BN_set_word(bn.get(), v); };

    // Swapping p and q must still open the message, since their product is unchanged and the CRT
    // values are derived from the primes as read. Making n even by adding 1 keeps it at 128 bytes
    // and above the ciphertext, so that case gets past the size and range checks and ends as an
    // internal error. With n = 0 no ciphertext is in range, which gives the ordinary decryption
    // error.
    struct Case {
        const char* name;
        std::function<void(Numbers&)> change;
        const char* expected;
    } cases[] = {
        {"d + 2", [](Numbers& k) { BN_add_word(k.d.get(), 2); }, "refusal:internal error"},
        {"p of another key", [&](Numbers& k) { BN_copy(k.p.get(), other.p.get()); }, "refusal:internal error"},
        {"p and q swapped", [](Numbers& k) { std::swap(k.p, k.q); }, "message:hello"},
        {"p = q", [](Numbers& k) { BN_copy(k.q.get(), k.p.get()); }, "refusal:internal error"},
        {"p = 0", [&](Numbers& k) { set(k.p, 0); }, "refusal:internal error"},
        {"p = 1", [&](Numbers& k) { set(k.p, 1); }, "refusal:internal error"},
        {"q = 0", [&](Numbers& k) { set(k.q, 0); }, "refusal:internal error"},
        {"q = 1", [&](Numbers& k) { set(k.q, 1); }, "refusal:internal error"},
        {"p = 2", [&](Numbers& k) { set(k.p, 2); }, "refusal:internal error"},
        {"p even", [](Numbers& k) { BN_add_word(k.p.get(), 1); }, "refusal:internal error"},
        {"d = 0", [&](Numbers& k) { set(k.d, 0); }, "refusal:internal error"},
        {"n even", [](Numbers& k) { BN_add_word(k.n.get(), 1); }, "refusal:internal error"},
        {"n = 0", [&](Numbers& k) { set(k.n, 0); }, "refusal:decryption error"},
        {"p beyond 2080 bits",
         [&](Numbers& k) {
             set(k.p, 1);
             // Together with the 1 set just before, this makes 2^2100 + 1. It is odd, so the case
             // cannot be refused merely for being even.
             BN_set_bit(k.p.get(), 2100);
         },
         "refusal:internal error"},
    };
    for (const auto& c : cases) {
        Numbers k = base.copy();
        c.change(k);
        // Reading judges the structure and not how the numbers relate, so each of these keys must
        // parse; the fault may only show when the key is used.
        EXPECT_TRUE(parse_user_private_key(pem("PRIVATE KEY", k.pkcs8())).ok()) << c.name;
        EXPECT_EQ(decrypt_file(pem("PRIVATE KEY", k.pkcs8()), ct), c.expected) << c.name;
    }
}

// ---- Wycheproof -------------------------------------------------------------------------

struct VectorTally {
    // Counted by what each vector calls for, not by what the decryptor did; a difference between
    // the two is reported by the EXPECT in the loop. The tallies let callers notice a run in which
    // no case was left after filtering.
    int opened = 0;
    int refused = 0;
};

// Runs every case of the groups that use SHA-256 for both the hash and MGF1. This decryptor
// knows only the empty label, so a valid vector made with a label must be refused like an
// invalid one. Moduli above 4096 bits exceed BearSSL's fixed buffers: such a key cannot be
// used, whatever the ciphertext.
VectorTally run_wycheproof(const char* file, bool sha256_only, bool valid_opens) {
    // With sha256_only, groups using another hash for OAEP or MGF1 are skipped. With valid_opens
    // false, even vectors marked valid must be refused, which is how SHA-1 ciphertexts are run.
    const nlohmann::json data = vok::test::read_testdata_json(file);
    VectorTally tally;
    for (const auto& group : data.at("testGroups")) {
        if (sha256_only && (group.at("sha") != "SHA-256" || group.at("mgfSha") != "SHA-256")) continue;
        const bool too_large = group.at("keySize").get<int>() > 4096;
        TempHome home;
        // The key is written once per group, and all of the group's ciphertexts are tried against
        // that same file.
        const std::string path = home.write_key(group.at("privateKeyPem").get<std::string>());
        for (const auto& test : group.at("tests")) {
            const std::string ct = vok::test::hex_to_bytes(test.at("ct").get<std::string>());
            const std::string msg = vok::test::hex_to_bytes(test.at("msg").get<std::string>());
            // Any result other than "valid" has to be refused, as has a valid vector with a label.
            const bool opens =
                valid_opens && test.at("result") == "valid" && test.at("label").get<std::string>().empty();
            const std::string got = outcome(decrypt_command(Bytes(ct.begin(), ct.end()), path));
            // Key size is tested first because a modulus over 4096 bits gives the internal error
            // even for a vector that would otherwise open.
            EXPECT_EQ(got, too_large ? "refusal:internal error"
                           : opens   ? "message:" + msg
                                     : "refusal:decryption error")
                << file << " tcId " << test.at("tcId") << " " << test.at("comment") << " (" << test.at("result") << ")";
            ++(opens ? tally.opened : tally.refused);
        }
    }
    return tally;
}

TEST(RsaSecWycheproof, Sha256Mgf1Sha256) {
    const VectorTally t = run_wycheproof("wycheproof/rsa_oaep_2048_sha256_mgf1sha256_test.json", true, true);
    EXPECT_GT(t.opened, 0);
    EXPECT_GT(t.refused, 0);
}

TEST(RsaSecWycheproof, MiscSha256Groups) {
    // The file mixes hashes and most checks depend on the filter, so the tally proves that at
    // least one SHA-256 vector meant to open was really run.
    const VectorTally t = run_wycheproof("wycheproof/rsa_oaep_misc_test.json", true, true);
    EXPECT_GT(t.opened, 0);
}

TEST(RsaSecWycheproof, Sha1CiphertextsRefused) {
    // No group is skipped and nothing may open. The refused tally guards against a file with no
    // cases, which would otherwise pass unnoticed.
    const VectorTally t = run_wycheproof("wycheproof/rsa_oaep_2048_sha1_mgf1sha1_test.json", false, false);
    EXPECT_EQ(t.opened, 0);
    EXPECT_GT(t.refused, 0);
}

}  // namespace

namespace {

// Python's cryptography package (OpenSSL underneath, its own PKCS#8 path) writes a key and a
// ciphertext; the reader takes the file and opens the ciphertext.
TEST(RsaSecOtherWriters, PythonCryptographyPkcs8) {
    // Each key is printed as PEM followed by a line holding "#" and the ciphertext in hex. Neither
    // base64 nor the boundary lines contain "#", so it marks the end of a key. The 1032-bit key
    // has a modulus of 129 bytes, an odd length that the other two do not cover.
    const char* script = R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
for bits, e in ((1024, 65537), (2048, 3), (1032, 65537)):
    key = rsa.generate_private_key(public_exponent=e, key_size=bits)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    ct = key.public_key().encrypt(b"vok://os/update", padding.OAEP(mgf=padding.MGF1(hashes.SHA256()),
                                  algorithm=hashes.SHA256(), label=None))
    sys.stdout.write(pem.decode() + "#" + ct.hex() + "\n")
)";
    const auto run = vok::test::run_process({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    int keys = 0;
    std::string pem_text, line;
    while (std::getline(lines, line)) {
        // Lines without the mark are gathered, with the LF that getline removed put back. On the
        // marked line, whatever stands before "#" still belongs to the PEM and the rest is hex.
        // The text is cleared afterwards so that the next key starts empty.
        const std::size_t hash = line.find('#');
        if (hash == std::string::npos) {
            pem_text += line + "\n";
            continue;
        }
        pem_text += line.substr(0, hash);
        const std::string ct = vok::test::hex_to_bytes(line.substr(hash + 1));
        EXPECT_EQ(decrypt_file(pem_text, Bytes(ct.begin(), ct.end())), "message:vok://os/update") << pem_text;
        pem_text.clear();
        ++keys;
    }
    // Without this, a script that printed nothing would pass, as the loop body would never run.
    EXPECT_EQ(keys, 3);
}

}  // namespace

namespace {

// The constant-time reduction and inversion behind dP, dQ and qInv, against OpenSSL's BN on
// random numbers of the sizes keys have, and on the corner cases.
TEST(RsaSecConstantTimeArithmetic, AgreesWithOpenSsl) {
    using vok::rsa_sec::ct::ByteSpan;
    // Pads with zeros on the left to the given width, matching the fixed-width results of the code
    // under test. The size must be at least the number's own length.
    auto bytes = [](const BIGNUM* bn, int size) {
        Bytes out(static_cast<std::size_t>(size));
        BN_bn2binpad(bn, out.data(), size);
        return out;
    };
    auto bn_of = [](ByteSpan b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); };
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    for (int round = 0; round < 40; ++round) {
        // The two steps differ so that a is sometimes wider and sometimes narrower than m: round
        // 11 gives 408 and 585 bits, round 29 gives 1074 and 339. m always has its top bit set and
        // is odd, so it is at least 3.
        const int a_bits = 1 + round * 37 % 1100, m_bits = 2 + round * 53 % 600;
        Bn a(BN_new()), m(BN_new()), expected(BN_new());
        ASSERT_TRUE(BN_rand(a.get(), a_bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
        ASSERT_TRUE(BN_rand(m.get(), m_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
        // Adds 0, 1 or 2 leading zero bytes to a, since the width of the input must not change the
        // result. In round 0 a is one random bit and may be 0, which leaves it with no bytes at
        // all.
        const int a_size = BN_num_bytes(a.get()) + round % 3, m_size = BN_num_bytes(m.get());
        const Bytes a_bytes = bytes(a.get(), a_size), m_bytes = bytes(m.get(), m_size);

        ASSERT_TRUE(BN_mod(expected.get(), a.get(), m.get(), ctx.get()));
        const vok::SecureBytes r = vok::rsa_sec::ct::mod(a_bytes, m_bytes);
        // Compared at the full width of m, so a correct remainder in fewer bytes would fail as
        // well.
        EXPECT_EQ(Bytes(r.begin(), r.end()), bytes(expected.get(), m_size)) << "mod, round " << round;

        const auto inverse = vok::rsa_sec::ct::inverse(a_bytes, m_bytes);
        Bn gcd(BN_new());
        ASSERT_TRUE(BN_gcd(gcd.get(), a.get(), m.get(), ctx.get()));
        // An inverse exists exactly when a and m share no factor. When it does, the value is
        // checked by multiplying it back with a, which must leave 1 modulo m.
        EXPECT_EQ(inverse.ok != 0, BN_is_one(gcd.get()) == 1) << "round " << round;
        if (BN_is_one(gcd.get())) {
            Bn product(BN_new());
            Bn value = bn_of(inverse.value);
            ASSERT_TRUE(BN_mod_mul(product.get(), value.get(), a.get(), m.get(), ctx.get()));
            EXPECT_TRUE(BN_is_one(product.get()) || BN_is_one(m.get())) << "inverse, round " << round;
        }
    }
    // Shared factor, zero, and the modulus itself: no inverse.
    const Bytes fifteen = {15}, six = {6}, zero = {0};
    // gcd(6, 15) is 3, and 15 is 0 modulo 15, so none of these has an inverse.
    EXPECT_EQ(vok::rsa_sec::ct::inverse(six, fifteen).ok, 0u);
    EXPECT_EQ(vok::rsa_sec::ct::inverse(zero, fifteen).ok, 0u);
    EXPECT_EQ(vok::rsa_sec::ct::inverse(fifteen, fifteen).ok, 0u);
    const auto seven_inverse = vok::rsa_sec::ct::inverse(Bytes{7}, fifteen);
    // The flag is an all-ones mask and not 1, so it can be used directly in masking. 7 * 13 = 91 =
    // 6 * 15 + 1, hence 13.
    EXPECT_EQ(seven_inverse.ok, 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(seven_inverse.value.begin(), seven_inverse.value.end()), Bytes{13});
    // The bytes 00 01 are the number 1 and must not pass for being two bytes wide; 01 01 is 257
    // and passes; 2 is even.
    EXPECT_EQ(vok::rsa_sec::ct::is_odd_above_one(Bytes{0, 1}), 0u);
    EXPECT_EQ(vok::rsa_sec::ct::is_odd_above_one(Bytes{1, 1}), 0xFFFFFFFFu);
    EXPECT_EQ(vok::rsa_sec::ct::is_odd_above_one(Bytes{2}), 0u);
    // 256 - 1 borrows from the upper byte, and the result keeps both bytes as 00 FF instead of
    // shrinking.
    const vok::SecureBytes borrowed = vok::rsa_sec::ct::minus_one(Bytes{1, 0});
    EXPECT_EQ(Bytes(borrowed.begin(), borrowed.end()), (Bytes{0, 0xFF}));
}

}  // namespace

namespace {

// Without padding removal the result is EM itself, still masked and with its leading 00, one
// modulus long. The output buffer has the ciphertext's length, so callers must pass a full-length
// ciphertext.
Bytes raw_decrypt(EVP_PKEY* key, const Bytes& ct) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t len = ct.size();
    Bytes out(len);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ct.data(), ct.size()) <= 0)
        throw std::runtime_error("raw decryption failed");
    return out;
}

// Every path through the reader and the decryption, with every block the code releases
// recorded: none may hold a piece of the key file's text, its DER, a secret number, a value
// derived from them, or EM.
TEST_F(RsaSecTest, NoBlockWithKeyMaterialIsReleasedUnwiped) {
    const std::string full_der = der_of(shared_key, "PrivateKeyInfo");
    const std::string text = key_pem();
    const std::string body(vok::join_pem_body(text).view());
    const Numbers k = Numbers::of(shared_key);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // Recomputes what the decryptor derives from the key: dP = d mod (p - 1), dQ = d mod (q - 1)
    // and qInv, the inverse of q modulo p. These never appear in the minimal key files, yet a
    // released block holding one would give the key away.
    Bn p1(BN_dup(k.p.get())), q1(BN_dup(k.q.get())), dp(BN_new()), dq(BN_new());
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mod(dp.get(), k.d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), k.d.get(), q1.get(), ctx.get());
    Bn qinv(BN_mod_inverse(nullptr, k.q.get(), k.p.get(), ctx.get()));
    // Starts at the INTEGER of d and runs to the end. If that encoding were not found, substr
    // would throw, so the later search cannot go on with an empty or wrong text.
    const std::string der = full_der.substr(full_der.find(integer(k.d.get())));  // n and e are public
    const Bytes good = encrypt(shared_key, "vok://pacman/install?apps=vim");
    Bytes wrong = good;  // below n still, but no longer OAEP once opened
    wrong.back() ^= 1;
    // Failure messages give only an index into this list: 0 d, 1 p, 2 q, 3 dP, 4 dQ, 5 qInv, then
    // EM of the good and of the altered ciphertext. The control at the end relies on index 1 being
    // p.
    std::vector<Bytes> secrets = {
        bytes_of(k.d.get()), bytes_of(k.p.get()),  bytes_of(k.q.get()),           bytes_of(dp.get()),
        bytes_of(dq.get()),  bytes_of(qinv.get()), raw_decrypt(shared_key, good), raw_decrypt(shared_key, wrong)};

    Numbers broken = k.copy();
    BN_add_word(broken.d.get(), 2);
    std::string cut = body.substr(0, body.size() / 2);
    // Trimmed to whole groups of four characters, so the base64 decodes and the failure arises in
    // the DER, after part of the key has already been decoded.
    cut.resize(cut.size() - cut.size() % 4);
    struct Case {
        const char* name;
        std::string key_text;
        Bytes ciphertext;
        std::string expected_prefix;
    } cases[] = {
        {"decrypted", text, good, "message:"},
        {"refused", text, wrong, "refusal:decryption error"},
        {"inconsistent key", pem("PRIVATE KEY", broken.pkcs8()), good, "refusal:internal error"},
        {"DER cut short", cut, good, "fatal:malformed private key"},
        {"base64 fault late in the file", text.substr(0, text.size() - 40) + "!\r\n", good,
         "fatal:failed to decode base64 content"},
    };
    for (const auto& c : cases) {
        TempHome home;
        // The key file is written before the log starts, so the blocks this test releases while
        // writing are not taken for the reader's.
        const std::string path = home.write_key(c.key_text);
        std::string got;
        std::size_t blocks = 0;
        {
            vok::test::FreedBlockLog log;
            got = outcome(decrypt_command(c.ciphertext, path));
            // Read before the checks below, whose own allocations would otherwise be counted in.
            blocks = log.blocks();
            EXPECT_FALSE(log.contains_piece_of(body)) << c.name << ": key file text";
            EXPECT_FALSE(log.contains_piece_of(der)) << c.name << ": DER from d on";
            for (std::size_t i = 0; i < secrets.size(); ++i)
                EXPECT_FALSE(log.contains_piece_of(secrets[i])) << c.name << ": secret number " << i;
        }
        EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << got;
        // A log that recorded nothing would satisfy every check above, so at least one block must
        // have been seen.
        EXPECT_GT(blocks, 0u) << c.name;
    }

    // The log sees what it should: a copy left unwiped is found.
    vok::test::FreedBlockLog log;
    { std::vector<std::uint8_t> careless(secrets[1].begin(), secrets[1].end()); }
    EXPECT_TRUE(log.contains_piece_of(secrets[1]));
}

}  // namespace

namespace {

// Not inlined, so that the decryption runs in frames below the test body's, where the residue is
// read from.
[[gnu::noinline]] vok::Result<vok::SecureBytes, vok::rsa_sec::Error> decrypt_below(
    const vok::rsa_sec::UserPrivateKey& key, const Bytes& ciphertext) {
    // Takes a key already parsed, so only the decryption runs in these frames and no file reading
    // overwrites or adds to what it leaves.
    return vok::rsa_sec::decrypt_with_key(key, ciphertext);
}

// The control: a callee that leaves a copy of the message in its frame.
[[gnu::noinline]] void leave_on_stack(const Bytes& message) {
    // The message must fit in 256 bytes, as the copy does not check its length.
    std::array<std::uint8_t, 256> copy{};
    std::copy(message.begin(), message.end(), copy.begin());
    // Passing the address with a memory clobber makes the compiler assume the copy is read, so it
    // cannot drop the stores as dead.
    asm volatile("" : : "r"(copy.data()) : "memory");
}

// After a decryption (delivered or refused) the stack below the caller holds nothing derived
// from the message: not EM, the unmasked seed or DB, the MGF1 masks or the message itself.
TEST_F(RsaSecTest, NoMessageDerivedBytesAreLeftOnTheStack) {
    constexpr std::size_t DEPTH = 32768;
    auto key = parse_user_private_key(key_pem());
    ASSERT_TRUE(key);
    // 56 bytes, within the limit of 62. DB is then 32 bytes of lHash, 6 zeros, the 01 byte and the
    // message: 32 + 6 + 1 + 56 = 95.
    const std::string message = "vok://maintenance?fixes=clear-cache,rebuild-index,repair";
    const Bytes good = encrypt(shared_key, message);
    Bytes wrong = good;  // below n still, but not OAEP once opened
    wrong.back() ^= 1;
    struct Case {
        const char* name;
        // A reference, so good and wrong must outlive the table.
        const Bytes& ciphertext;
        bool delivered;
    } cases[] = {{"delivered", good, true}, {"refused", wrong, false}};
    for (const auto& c : cases) {
        // The order is fixed: make the recorder, clear the stack, decrypt, capture, with nothing
        // in between. Another call in that stretch could overwrite what the decryption left or
        // leave bytes of its own. Clearing goes 16384 bytes deeper than the captured range, so old
        // contents cannot be taken for residue.
        vok::test::StackResidue residue(DEPTH);
        vok::test::clear_stack(DEPTH + 16384);
        const auto result = decrypt_below(*key, c.ciphertext);
        residue.capture();
        EXPECT_EQ(static_cast<bool>(result), c.delivered) << c.name;

        // Computed after the capture, so the test's own arithmetic cannot have left them there.
        const Bytes em = raw_decrypt(shared_key, c.ciphertext);
        // EM is 00, then 32 bytes of masked seed, then the masked DB, here 128 - 33 = 95 bytes.
        const Bytes masked_seed(em.begin() + 1, em.begin() + 33), masked_db(em.begin() + 33, em.end());
        // The seed has to be recovered first: its mask comes from the masked DB, and only the
        // plain seed yields the mask for DB. For the altered ciphertext the same steps give
        // meaningless bytes, but they are still the values a decryptor would compute before
        // refusing.
        const Bytes seed_mask = mgf1_sha256(masked_db, 32);
        Bytes seed = masked_seed;
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] ^= seed_mask[i];
        const Bytes db_mask = mgf1_sha256(seed, masked_db.size());
        Bytes db = masked_db;
        for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= db_mask[i];
        const Bytes db_tail(db.begin() + 32, db.end());  // after lHash, which is public
        const std::pair<const char*, Bytes> derived[] = {{"EM", em},
                                                         {"seed", seed},
                                                         {"seed mask", seed_mask},
                                                         {"DB mask", db_mask},
                                                         {"DB after lHash", db_tail},
                                                         {"message", Bytes(message.begin(), message.end())}};
        for (const auto& [what, bytes] : derived)
            EXPECT_FALSE(residue.contains_piece_of(bytes)) << c.name << ": " << what << " left on the stack";
    }

    // The residue sees what it should: a message left in a callee's frame is found.
    vok::test::StackResidue residue(DEPTH);
    // Same depth and same order as in the loop, so the control exercises the recorder under the
    // conditions the real checks depend on.
    vok::test::clear_stack(DEPTH + 16384);
    const Bytes plain(message.begin(), message.end());
    leave_on_stack(plain);
    residue.capture();
    EXPECT_TRUE(residue.contains_piece_of(plain));
}

}  // namespace
