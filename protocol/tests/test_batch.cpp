// A list run in this process: the output in the list's order whatever the threads do, every
// certificate the maker key's, and nothing at all on standard output when a line is bad.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "bin/cmdmint/batch.h"
#include "bip32_sec/bip32_sec.h"
#include "bip32_sec/maker.h"
#include "common/base64.h"
#include "request/request_url.h"
#include "test_support.h"

namespace {

std::string body_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    std::string body = vok::base64_encode({der, static_cast<std::size_t>(len)}, vok::Base64Alphabet::Standard, true);
    OPENSSL_free(der);
    return body;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            EVP_PKEY* key = EVP_RSA_gen(1024);
            ASSERT_NE(key, nullptr);
            bodies.push_back(body_of(key));
            EVP_PKEY_free(key);
        }
        secret.data()[31] = 9;
        auto key = vok::bip32_sec::maker_public_key(secret);
        ASSERT_TRUE(key);
        std::array<std::uint8_t, 32> chain{};
        pub_key = dir.write("pub.key", vok::bip32_sec::maker_key_text(*key, chain));
        auto made = vok::bip32_sec::make_signing_context();
        ASSERT_TRUE(made);
        context = std::move(made).value();
    }

    struct Ran {
        bool ok;
        std::string out, err;
        vok::cmdmint::BatchOutcome outcome;
    };
    Ran mint(const std::string& list, unsigned jobs) {
        const std::string list_path = dir.write("list.tsv", list);
        const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const vok::bip32_sec::SecretSigner signer(context.get(), secret);
        const vok::cmdmint::BatchRequest request{list_path, "vok", "vok://maintenance?ops=a", jobs, false};
        auto outcome = vok::cmdmint::mint_for_list(request, signer, out, err);
        ::close(out);
        ::close(err);
        return {static_cast<bool>(outcome), dir.read("out"), dir.read("err"),
                outcome ? *outcome : vok::cmdmint::BatchOutcome{}};
    }

    vok::test::TempDir dir{"vok-batch"};
    std::vector<std::string> bodies;
    vok::bip32_sec::MakerSecret secret;
    vok::bip32_sec::SigningContext context;
    std::string pub_key;
};

TEST_F(Batch, EveryUserInTheListsOrderSignedByTheMakerKey) {
    // More users than are ever in flight, so that chunks are read again into the ring.
    constexpr int USERS = 5000;
    std::string list;
    for (int i = 0; i < USERS; ++i) list += "user" + std::to_string(i) + "\t" + bodies[i % 3] + "\n";
    // Three keys under 5000 names: each later line is warned of, with the first line of its key.
    std::string same_keys;
    for (int i = 3; i < USERS; ++i)
        same_keys += "cmdmint: warning: " + dir.file("list.tsv") + ":" + std::to_string(i + 1) +
                     ": the same key as line " + std::to_string(i % 3 + 1) + "\n";
    for (const unsigned jobs : {1U, 7U}) {
        const Ran ran = mint(list, jobs);
        ASSERT_TRUE(ran.ok) << ran.err;
        EXPECT_EQ(ran.err, same_keys);
        EXPECT_EQ(ran.outcome.users, static_cast<std::uint64_t>(USERS));
        const auto lines = lines_of(ran.out);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(USERS));
        for (int i = 0; i < USERS; ++i) {
            const std::string name = "user" + std::to_string(i) + "\t";
            ASSERT_EQ(lines[i].substr(0, name.size()), name) << jobs;
            if (i % 500 != 0) continue;  // the signature of a sample
            const std::string url = lines[i].substr(name.size());
            auto parts = vok::request::split_request_url(url);
            ASSERT_TRUE(parts && parts->command_text);
            auto certificate = vok::request::decode_request_text(*vok::request::certificate_text(parts->path));
            auto ciphertext = vok::request::decode_request_text(*parts->command_text);
            ASSERT_TRUE(certificate && ciphertext);
            EXPECT_EQ(ciphertext->size(), 128u);
            auto verified = vok::bip32_sec::verify_certificate(*certificate, *ciphertext, pub_key);
            EXPECT_TRUE(verified && verified->verified);
        }
    }
}

TEST_F(Batch, ABadLineLateInTheListLeavesStandardOutputEmpty) {
    std::string list;
    for (int i = 0; i < 3000; ++i) list += "u" + std::to_string(i) + "\t" + bodies[i % 3] + "\n";
    list += "late\n";
    const Ran ran = mint(list, 4);
    ASSERT_TRUE(ran.ok);
    EXPECT_EQ(ran.outcome.bad_lines, 1u);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "cmdmint: " + dir.file("list.tsv") + ":3001: no tab between the name and the key body\n");
}

}  // namespace
