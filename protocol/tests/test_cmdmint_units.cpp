// cmdmint's readers of outside input (list lines, public key bodies, the catalogue's names) and
// the protected maker key: written and read back with no secret left in a released block.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bin/cmdmint/catalogue_check.h"
#include "bin/cmdmint/passphrase.h"
#include "bin/cmdmint/user_list.h"
#include "bip32_sec/maker.h"
#include "common/base64.h"
#include "freed_blocks.h"
#include "rsa_sec/rsa_maker.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vok::cmdmint::ListLine;
using vok::test::TempDir;

// OpenSSL's own allocations go through the freed-block log too, so that a secret OpenSSL
// releases unwiped is caught as surely as one of ours. Set before OpenSSL allocates anything.
constexpr std::size_t HEADER = 16;
// The size asked for goes into the 16 bytes in front of the pointer handed out, because the free
// hook is told no length and the log needs one. Sixteen bytes, rather than just the size of a
// size_t, keep the result on a 16-byte boundary whenever calloc's own is. Since calloc zeroes the
// block, what the log later finds in it was written by its user and is no remnant of an earlier
// allocation.
void* ossl_malloc(std::size_t n, const char*, int) {
    auto* base = static_cast<unsigned char*>(std::calloc(1, n + HEADER));
    if (!base) return nullptr;
    std::memcpy(base, &n, sizeof n);
    return base + HEADER;
}
// Takes only pointers that came from ossl_malloc or ossl_realloc, since it steps back over the
// header to find the size. The block is recorded before std::free, while its contents may still be
// read, and the header itself is left out of the record.
void ossl_free(void* p, const char*, int) {
    if (!p) return;
    unsigned char* base = static_cast<unsigned char*>(p) - HEADER;
    std::size_t n = 0;
    std::memcpy(&n, base, sizeof n);
    vok::test::record_freed_block(p, n);
    std::free(base);
}
// Moves to a new block every time instead of calling std::realloc, which could release the old
// copy without the log seeing it. A null pointer makes it an allocation and a size of zero makes
// it a release.
void* ossl_realloc(void* p, std::size_t n, const char* file, int line) {
    if (!p) return ossl_malloc(n, file, line);
    if (n == 0) {
        ossl_free(p, file, line);
        return nullptr;
    }
    void* grown = ossl_malloc(n, file, line);
    // The old block stays untouched and still belongs to the caller, as with the standard realloc.
    if (!grown) return nullptr;
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(p) - HEADER, sizeof old);
    // Growing from 40 to 100 bytes copies 40 and leaves the rest zero; shrinking from 100 to 40
    // also copies 40.
    std::memcpy(grown, p, std::min(old, n));
    ossl_free(p, file, line);
    return grown;
}
// OpenSSL accepts its memory functions only before its first allocation, hence the call during
// static initialization. The result is kept so that the test relying on the hooks can assert it:
// without them, blocks released by OpenSSL would go unseen and the test could pass for nothing.
const bool OPENSSL_HOOKED = CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free) == 1;

// The first tab separates name and body, and later tabs stay in the body. One carriage return is
// taken off the end of the line, while one inside the name is kept, as are spaces around the name.
// The row with a NUL gives its length, 8, because a string built from a plain literal would stop
// at the NUL.
TEST(UserList, LinesAreNameTabBodyAndTheRestIsSkippedOrRefused) {
    const struct {
        std::string line;
        bool ok;
        ListLine::Kind kind;
        // Holds the expected body where ok is true and the exact error text where it is false.
        std::string name, body_or_reason;
    } cases[] = {
        {"alice\tAAAA", true, ListLine::Kind::User, "alice", "AAAA"},
        {"alice\tAAAA\r", true, ListLine::Kind::User, "alice", "AAAA"},
        {"al ice \tAA\tAA", true, ListLine::Kind::User, "al ice ", "AA\tAA"},  // the body reader refuses the tab
        {" #x\tAAAA", true, ListLine::Kind::User, " #x", "AAAA"},              // a comment starts the line
        {"x\t", true, ListLine::Kind::User, "x", ""},
        {"", true, ListLine::Kind::Skipped, "", ""},
        {"\r", true, ListLine::Kind::Skipped, "", ""},
        {" \t \t", true, ListLine::Kind::Skipped, "", ""},
        {"#", true, ListLine::Kind::Skipped, "", ""},
        {"# alice\tAAAA", true, ListLine::Kind::Skipped, "", ""},
        {"alice AAAA", false, {}, "", "no tab between the name and the key body"},
        {"alice\r\tAAAA\r", true, ListLine::Kind::User, "alice\r", "AAAA"},
        {"\tAAAA", false, {}, "", "the name before the tab is empty"},
        {std::string("a\0b\tAAAA", 8), true, ListLine::Kind::User, std::string("a\0b", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        auto parsed = vok::cmdmint::parse_list_line(c.line);
        ASSERT_EQ(parsed.ok(), c.ok) << c.line;
        if (!c.ok) {
            EXPECT_EQ(parsed.error(), c.body_or_reason) << c.line;
            // A refused line has no value, so the field checks below must not be reached.
            continue;
        }
        EXPECT_EQ(parsed->kind, c.kind) << c.line;
        EXPECT_EQ(parsed->name, c.name) << c.line;
        EXPECT_EQ(parsed->body, c.body_or_reason) << c.line;
    }
}

// With a null output pointer i2d_PUBKEY allocates the buffer itself, and the caller has to give it
// back through OPENSSL_free; the bytes are copied out first.
Bytes spki_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// DER of a tag and its content (short or long length form).
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    // DER wants the shortest form of a length: 127 bytes of content give 7F, 128 give 81 80, and
    // 300 give 82 01 2C. The last branch reaches 65535, far above anything built here.
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else if (content.size() < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(content.size())});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(content.size() >> 8), static_cast<std::uint8_t>(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

TEST(UserPublicKey, StrictSubjectPublicKeyInfoOfAnRsaKey) {
    EVP_PKEY* made = EVP_RSA_gen(1024);
    ASSERT_NE(made, nullptr);
    const Bytes good = spki_of(made);
    BIGNUM *n = nullptr, *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    Bytes n_bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, n_bytes.data());

    // The same key, read, is the key OpenSSL wrote.
    auto key = vok::rsa_sec::parse_user_public_key_der(good);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(BN_cmp(key->modulus(), n), 0);
    EXPECT_EQ(BN_cmp(key->exponent(), e), 0);
    EXPECT_EQ(key->size(), n_bytes.size());
    BN_free(n);
    BN_free(e);
    EVP_PKEY_free(made);
    auto body = vok::rsa_sec::parse_user_public_key_body(vok::base64_encode(good, vok::Base64Alphabet::Standard, true));
    EXPECT_TRUE(body);

    const Bytes algorithm = tlv(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00});
    const Bytes modulus = tlv(0x02, concat({{0x00}, n_bytes}));
    auto spki = [&](const Bytes& alg, const Bytes& rsa_key, std::uint8_t unused = 0) {
        return tlv(0x30, concat({alg, tlv(0x03, concat({{unused}, rsa_key}))}));
    };
    auto rsa = [&](const Bytes& mod, const Bytes& exp) { return tlv(0x30, concat({mod, exp})); };
    const Bytes e65537 = tlv(0x02, {0x01, 0x00, 0x01});
    ASSERT_EQ(spki(algorithm, rsa(modulus, e65537)), good);

    Bytes even_n = n_bytes;
    even_n.back() &= 0xFE;
    Bytes long_length = good;  // the outer length in two bytes where one does
    long_length.erase(long_length.begin() + 1);
    long_length.insert(long_length.begin() + 1, {0x82, 0x00});
    const struct {
        const char* what;
        Bytes der;
    } bad[] = {
        {"nothing", {}},
        {"a byte after it", concat({good, {0x00}})},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"length in the long form needlessly", long_length},
        {"no NULL parameters",
         spki(tlv(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), rsa(modulus, e65537))},
        {"RSASSA-PSS", spki(tlv(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A, 0x05, 0x00}),
                            rsa(modulus, e65537))},
        {"unused bits in the BIT STRING", spki(algorithm, rsa(modulus, e65537), 1)},
        {"a modulus without its sign byte (negative)", spki(algorithm, rsa(tlv(0x02, n_bytes), e65537))},
        {"a modulus with a needless zero", spki(algorithm, rsa(tlv(0x02, concat({{0x00, 0x00}, n_bytes})), e65537))},
        {"an even modulus", spki(algorithm, rsa(tlv(0x02, concat({{0x00}, even_n})), e65537))},
        {"a 256-bit modulus",
         spki(algorithm, rsa(tlv(0x02, concat({{0x00}, Bytes(n_bytes.begin(), n_bytes.begin() + 32)})), e65537))},
        {"exponent 1", spki(algorithm, rsa(modulus, tlv(0x02, {0x01})))},
        {"an even exponent", spki(algorithm, rsa(modulus, tlv(0x02, {0x01, 0x00, 0x00})))},
        {"exponent zero", spki(algorithm, rsa(modulus, tlv(0x02, {0x00})))},
        {"a third INTEGER", spki(algorithm, tlv(0x30, concat({modulus, e65537, e65537})))},
        {"bytes after the RSAPublicKey", spki(algorithm, concat({rsa(modulus, e65537), {0x00}}))},
    };
    for (const auto& c : bad) {
        auto r = vok::rsa_sec::parse_user_public_key_der(c.der);
        EXPECT_FALSE(r) << c.what;
        if (!r) {
            EXPECT_EQ(r.error().rfind("not an RSA public key: ", 0), 0u) << c.what << ": " << r.error();
        }
    }
}

// The padding and the public operation are done by hand: OpenSSL's own OAEP decryption opens
// them at every length the key takes, for moduli whose bits are and are not a whole number of
// bytes, and one byte more is refused.
TEST(UserPublicKey, OaepCiphertextsOpenWithOpenSsl) {
    for (const unsigned bits : {1024U, 1027U, 2048U}) {
        EVP_PKEY* made = EVP_RSA_gen(bits);
        ASSERT_NE(made, nullptr);
        auto key = vok::rsa_sec::parse_user_public_key_der(spki_of(made));
        ASSERT_TRUE(key) << key.error();
        const std::size_t k = (bits + 7) / 8;
        ASSERT_EQ(key->size(), k);
        for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{37}, k - 66}) {
            std::string plain(length, '\0');
            for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<char>('a' + i % 26);
            auto ciphertext = vok::rsa_sec::encrypt_command(*key, plain);
            ASSERT_TRUE(ciphertext) << ciphertext.error();
            ASSERT_EQ(ciphertext->size(), k);
            auto again = vok::rsa_sec::encrypt_command(*key, plain);
            ASSERT_TRUE(again);
            EXPECT_NE(*again, *ciphertext) << "the seed is drawn anew each time";

            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(made, nullptr);
            ASSERT_NE(ctx, nullptr);
            std::vector<unsigned char> opened(k);
            std::size_t opened_size = opened.size();
            const bool ok =
                EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                EVP_PKEY_decrypt(ctx, opened.data(), &opened_size, ciphertext->data(), ciphertext->size()) == 1;
            EVP_PKEY_CTX_free(ctx);
            ASSERT_TRUE(ok) << bits << " bits, " << length << " bytes";
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data()), opened_size), plain) << bits;
        }
        auto too_long = vok::rsa_sec::encrypt_command(*key, std::string(k - 65, 'x'));
        ASSERT_FALSE(too_long);
        EXPECT_EQ(too_long.error(), "the command is " + std::to_string(k - 65) + " bytes; this key takes at most " +
                                        std::to_string(k - 66));
        EVP_PKEY_free(made);
    }
}

// The size of a user key is counted in bits: a modulus of 128 bytes whose top byte is small is
// under 1024 bits. Each refusal has its own reason.
TEST(UserPublicKey, SizeAndExponentLimitsCountBits) {
    auto modulus = [](std::size_t bytes, std::uint8_t top) {
        Bytes n(bytes, 0x5A);
        n.front() = top;
        n.back() = 0x01;
        return n;
    };
    const Bytes e65537 = {0x01, 0x00, 0x01};
    const struct {
        const char* what;
        Bytes n, e;
        std::string fault;  // empty: taken
    } cases[] = {
        {"1024 bits", modulus(128, 0x80), e65537, ""},
        {"1017 bits in 128 bytes", modulus(128, 0x01), e65537, "the modulus has 1017 bits, fewer than 1024"},
        {"1023 bits", modulus(128, 0x7F), e65537, "the modulus has 1023 bits, fewer than 1024"},
        {"505 bits", modulus(64, 0x01), e65537, "the modulus has 505 bits, fewer than 1024"},
        {"16384 bits", modulus(2048, 0xFF), e65537, ""},
        {"16385 bits", modulus(2049, 0x01), e65537, "the modulus has 16385 bits, more than 16384"},
        {"e equal to n", modulus(128, 0x80), modulus(128, 0x80), "the public exponent is not below the modulus"},
        {"e above n, same length", modulus(128, 0x80), modulus(128, 0x81),
         "the public exponent is not below the modulus"},
        {"e longer than n", modulus(128, 0x80), modulus(129, 0x01), "the public exponent is not below the modulus"},
        {"e just below n", modulus(128, 0x81), modulus(128, 0x80), ""},
        {"e = 3", modulus(128, 0x80), {0x03}, ""},
        {"e = 1", modulus(128, 0x80), {0x01}, "the public exponent is even or 1"},
    };
    for (const auto& c : cases) {
        auto r = vok::rsa_sec::check_user_key_numbers(c.n, c.e);
        if (c.fault.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.fault) << c.what;
        }
    }
}

// The maker key's DER as OpenSSL writes it (`openssl pkey`, PKCS#8), read by hand; each change
// below is one a damaged or foreign file could bring.
TEST(MakerPrivateKey, OnlyASecp256k1KeyInStrictDerReads) {
    auto der = vok::base64_decode(
        "MIGEAgEAMBAGByqGSM49AgEGBSuBBAAKBG0wawIBAQQgya+p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyGhRANCAAQsjDH8n5kMa1Xj"
        "hloYSkzlDglIHy6us+YOwc6hOmrmRWS5Xk/baUjAOG4YmwBqKfaGdpsBFwQnXkRZgi3DMoCF",
        vok::Base64Alphabet::Standard);
    ASSERT_TRUE(der);
    const Bytes good = *der;
    vok::bip32_sec::MakerSecret secret;
    ASSERT_TRUE(vok::bip32_sec::parse_maker_private_key_der(good, secret));
    // The scalar is the OCTET STRING at offset 33, as `openssl pkey -text` shows it (c9:af:...:67:21).
    EXPECT_EQ(Bytes(secret.data(), secret.data() + 32), Bytes(good.begin() + 33, good.begin() + 65));
    // These two values are written out by hand and pin the scalar's byte order, with the most
    // significant byte first.
    EXPECT_EQ(secret.data()[0], 0xC9);
    EXPECT_EQ(secret.data()[31], 0x21);

    // Swapping one byte for another leaves the lengths right, so the refusal has to come from the
    // value at that place and not from broken structure.
    auto with = [&](std::size_t at, std::uint8_t byte) {
        Bytes b = good;
        b[at] = byte;
        return b;
    };
    Bytes zero = good;
    // A private scalar lies between 1 and n - 1, so zero here and the order below are the nearest
    // values outside the range on either side.
    for (std::size_t i = 33; i < 65; ++i) zero.at(i) = 0;
    Bytes order = good;  // the group order n itself: not below n
    const Bytes n = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                     0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
    std::copy(n.begin(), n.end(), order.begin() + 33);
    Bytes extra = good;  // an INTEGER after the key inside the PrivateKeyInfo
    // The outer length is raised by the three bytes appended next, so the enclosing SEQUENCE still
    // adds up and only the surplus element is left to object to.
    extra[2] = 0x87;
    extra.insert(extra.end(), {0x02, 0x01, 0x00});
    const struct {
        const char* what;
        Bytes der;
    } bad[] = {
        {"nothing", {}},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"another curve (prime256v1's last OID byte)", with(23, 0x0B)},
        {"another algorithm", with(16, 0x02)},
        {"PKCS#8 version 2", with(5, 0x02)},
        {"ECPrivateKey version 2", with(30, 0x02)},
        {"a zero scalar", zero},
        {"the group order as scalar", order},
        {"an element after the key", extra},
    };
    for (const auto& c : bad) EXPECT_FALSE(vok::bip32_sec::parse_maker_private_key_der(c.der, secret)) << c.what;
}

TEST(CatalogueDoubles, NamesGivenTwiceWithTheirLines) {
    const struct {
        const char* what;
        std::string yaml;
        std::vector<vok::cmdmint::DoubleName> doubles;
    } cases[] = {
        {"none", "issues:\n  a: x\n  b: y\n", {}},
        {"one name three times, another twice",
         "version: 1\nissues:\n  a: x\n  b: y\n  a: z\n  \"b\": w\n  a: v\n",
         {{"a", {3, 5, 7}}, {"b", {4, 6}}}},
        {"spaces make another name", "issues:\n  a: x\n  \" a\": y\n", {}},
        {"a flow mapping, then a block", "- {a: x, a: y}\n", {{"a", {1, 1}}}},
        {"doubles elsewhere are not fixes", "notes: {a: 1, a: 2}\nissues: {a: x}\n", {}},
    };
    for (const auto& c : cases) {
        const auto got = vok::cmdmint::double_names(c.yaml);
        // Stops before the loop, which uses one index for both vectors.
        ASSERT_EQ(got.size(), c.doubles.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.doubles[i].name) << c.what;
            EXPECT_EQ(got[i].lines, c.doubles[i].lines) << c.what;
        }
    }
}

// Every block released while a key is written and read back (the passphrase file read, scrypt,
// the decryption, the key parsed) is recorded, OpenSSL's own included; none may hold the
// passphrase or the private scalar, in either byte order. OpenSSL 3.0's own PKCS#8 encoder and
// decoder fail this, so the key's DER is written and read by hand.
TEST(ProtectedMakerKey, NoBlockWithThePassphraseOrTheKeyIsReleasedUnwiped) {
    ASSERT_TRUE(OPENSSL_HOOKED);
    // The second round passes no passphrase for the key, yet the passphrase file is still read, so
    // both secrets are searched for either way.
    for (const bool encrypted : {true, false}) {
        TempDir dir{"vok-cmdmint-units"};
        const std::string passphrase = "a passphrase long enough to be found in pieces";
        const std::string passphrase_file = dir.write("passphrase", passphrase + "\n");
        vok::bip32_sec::MakerSecret secret;
        // Has to come after the passphrase file is written: the temporary string holding the
        // passphrase and its newline is an ordinary one, released with the text still in it.
        vok::test::FreedBlockLog log;
        {
            // The inner scope ends the life of this copy while the log is running, so its release
            // is examined as well.
            auto typed = vok::cmdmint::read_passphrase_file(passphrase_file);
            ASSERT_TRUE(typed);
            ASSERT_TRUE(vok::bip32_sec::create_maker_key_files(dir.file("k"), encrypted ? &*typed : nullptr));
        }
        const vok::bip32_sec::PassphraseSource source = [&]() -> vok::Result<vok::SecureString, std::string> {
            auto typed = vok::cmdmint::read_passphrase_file(passphrase_file);
            if (!typed) return vok::err(typed.error().text);
            return std::move(typed).value();
        };
        auto read = vok::bip32_sec::read_maker_private_key(dir.file("k/maker_private.pem"), secret, source);
        // Stopped before the test makes its own copies of the scalar. Those are plain vectors that
        // nobody wipes, and their release would look like a leak.
        log.stop();
        ASSERT_TRUE(read) << read.error();

        // An empty log would satisfy the three searches below without proving anything.
        EXPECT_GT(log.blocks(), 0u);
        EXPECT_FALSE(log.contains_piece_of(passphrase)) << encrypted;
        const Bytes scalar(secret.data(), secret.data() + secret.size());
        // OpenSSL keeps big numbers with the least significant word first, so on a little-endian
        // machine the scalar lies in memory back to front.
        const Bytes reversed(scalar.rbegin(), scalar.rend());
        EXPECT_FALSE(log.contains_piece_of(scalar)) << encrypted;
        EXPECT_FALSE(log.contains_piece_of(reversed)) << encrypted;

        // And the key read is the key written: the one behind the pub.key beside it.
        auto key = vok::bip32_sec::maker_public_key(secret);
        ASSERT_TRUE(key);
        auto pub = vok::bip32_sec::parse_maker_key(vok::test::read_whole_file(dir.file("k/pub.key")));
        ASSERT_TRUE(pub);
        EXPECT_EQ(key->point, pub->point);
    }
}

}  // namespace
