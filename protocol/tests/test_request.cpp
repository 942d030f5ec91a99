// Request intake as a library call: real key files in a temporary folder, a request signed and
// encrypted for them, and the typed record handle_request returns, case by case.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "bip32_sec/maker.h"
#include "request/request.h"
#include "request/request_url.h"
#include "rsa_sec/rsa_maker.h"
#include "test_support.h"
#include "user_key_files.h"

namespace {

using namespace vok::request;
using vok::test::KeyMember;
using vok::test::read_whole_file;
using vok::test::write_whole_file;

class Quiet : public RequestObserver {
public:
    void step(const Step&) override {}
};

class Request : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& home : {dir.file("home"), dir.file("other")}) {
            std::filesystem::create_directories(home);
            ASSERT_TRUE(vok::keydesk::write_user_keys(home));
        }
        maker.data()[31] = 7;  // any scalar from 1 to n - 1 is a maker key
        auto key = vok::bip32_sec::maker_public_key(maker);
        ASSERT_TRUE(key) << key.error();
        const std::array<std::uint8_t, 32> chain{};
        dir.write("pub.key", vok::bip32_sec::maker_key_text(*key, chain));
        files.maker_key_path = dir.file("pub.key");
        files.private_key_path = private_key("home");
        files.catalogue_path = dir.file("operation.yml");
    }

    std::string private_key(const std::string& home) const { return dir.file(home + "/.vok/user_private.pem"); }

    // A request for `plain`, encrypted for the user at `home`; its certificate signs `signed_bytes`
    // when given, else the ciphertext as it should.
    std::string request(const std::string& plain, const std::string& home = "home", bool sign_other = false) const {
        auto user = vok::rsa_sec::read_user_public_key(dir.file(home + "/.vok/user_public.pem"));
        EXPECT_TRUE(user) << user.error();
        auto ciphertext = vok::rsa_sec::encrypt_command(*user, plain);
        EXPECT_TRUE(ciphertext) << ciphertext.error();
        std::vector<std::uint8_t> signed_bytes = *ciphertext;
        if (sign_other) signed_bytes.push_back(0);
        auto certificate = vok::bip32_sec::sign_certificate(maker, signed_bytes);
        EXPECT_TRUE(certificate) << certificate.error();
        digest = vok::bip32_sec::certificate_digest(*ciphertext);
        return join_request_url(REQUEST_SCHEME, encode_request_text(*certificate), encode_request_text(*ciphertext));
    }

    RequestRecord handle(const std::string& text) const {
        Quiet quiet;
        return handle_request(text, files, quiet, [](const std::string&) -> vok::Result<ShellStatus, vok::Failure> {
            ADD_FAILURE() << "nothing here runs a command line";
            return ShellStatus{};
        });
    }

    vok::test::TempDir dir{"vok-request-test"};
    vok::bip32_sec::MakerSecret maker;
    RequestFiles files;
    mutable vok::bip32_sec::Scalar digest{};
};

// Each refusal of the certificate check and the decryption, as the record types it; the reason
// line is the refusing module's fixed text.
TEST_F(Request, RefusalsAreTypedInTheRecord) {
    const std::string own = read_whole_file(private_key("home"));
    const std::string other = read_whole_file(private_key("other"));
    struct Case {
        const char* name;
        std::string key_file;  // what the user's private key file holds
        std::string home = "home";
        bool sign_other = false;
        RefusalReason reason = RefusalReason::DecryptionFailure;
        DecryptionFailure decryption = DecryptionFailure::DecryptionError;
        std::string detail;
    } cases[] = {
        {"signature over other bytes", own, "home", true, RefusalReason::InvalidCertificate,
         DecryptionFailure::DecryptionError, "cryptographic error"},
        {"for another user's key", own, "other", false, RefusalReason::DecryptionFailure,
         DecryptionFailure::DecryptionError, "decryption error"},
        {"a prime of another key", vok::test::with_foreign_prime(own, other), "home", false,
         RefusalReason::DecryptionFailure, DecryptionFailure::KeyDamaged, "internal error"},
        {"e = 1", vok::test::with_member(own, KeyMember::PublicExponent, std::string("\x02\x01\x01", 3)), "home", false,
         RefusalReason::DecryptionFailure, DecryptionFailure::ExponentTooSmall, "public exponent too small"},
        {"e = 2^30 + 1",
         vok::test::with_member(own, KeyMember::PublicExponent, std::string("\x02\x04\x40\x00\x00\x01", 6)), "home",
         false, RefusalReason::DecryptionFailure, DecryptionFailure::ExponentTooLarge, "public exponent too large"},
    };
    for (const auto& c : cases) {
        write_whole_file(private_key("home"), c.key_file);
        const RequestRecord r = handle(request("vok://os/x", c.home, c.sign_other));
        EXPECT_EQ(r.verdict, Verdict::Refused) << c.name;
        ASSERT_TRUE(r.refusal) << c.name;
        EXPECT_EQ(r.refusal->reason, c.reason) << c.name;
        EXPECT_EQ(r.refusal->detail, c.detail) << c.name;
        if (c.reason == RefusalReason::DecryptionFailure) {
            EXPECT_EQ(r.refusal->decryption, c.decryption) << c.name;
        }
        // The digest comes from the certificate check, verified or not.
        ASSERT_TRUE(r.certificate) << c.name;
        EXPECT_EQ(r.certificate->verified, c.reason != RefusalReason::InvalidCertificate) << c.name;
        EXPECT_EQ(r.certificate->command_digest, digest) << c.name;
        EXPECT_FALSE(r.failure) << c.name;
    }
}

TEST_F(Request, KeyFileFaultsAreFailureReports) {
    const std::string own = read_whole_file(private_key("home"));
    struct Case {
        const char* name;
        std::optional<std::string> key_file;  // nothing: no file
        FailureKind kind;
        std::string diagnostic;  // part of it
    } cases[] = {
        {"no key file", std::nullopt, FailureKind::NoPrivateKey, "cannot open " + private_key("home")},
        {"not base64", "-----BEGIN PRIVATE KEY-----\n*\n", FailureKind::Other, "failed to decode base64 content"},
        {"a negative modulus", vok::test::with_member(own, KeyMember::Modulus, std::string("\x02\x01\x80", 3)),
         FailureKind::Other, "the modulus is not a non-negative INTEGER"},
    };
    const std::string text = request("vok://os/x");
    for (const auto& c : cases) {
        std::filesystem::remove(private_key("home"));
        if (c.key_file) write_whole_file(private_key("home"), *c.key_file);
        const RequestRecord r = handle(text);
        EXPECT_EQ(r.verdict, Verdict::Failed) << c.name;
        ASSERT_TRUE(r.failure) << c.name;
        EXPECT_EQ(r.failure->kind, c.kind) << c.name;
        EXPECT_NE(r.failure->diagnostic.find(c.diagnostic), std::string::npos)
            << c.name << ": " << r.failure->diagnostic;
    }
}

TEST_F(Request, MakerKeyFaultsAreFailureReportsNamingTheFile) {
    const std::string text = request("vok://os/x");
    std::filesystem::remove(files.maker_key_path);
    RequestRecord r = handle(text);
    ASSERT_TRUE(r.failure);
    EXPECT_NE(r.failure->diagnostic.find("cannot read the maker key file"), std::string::npos) << r.failure->diagnostic;
    EXPECT_FALSE(r.certificate);

    write_whole_file(files.maker_key_path, "xpub");
    r = handle(text);
    ASSERT_TRUE(r.failure);
    EXPECT_NE(r.failure->diagnostic.find(files.maker_key_path), std::string::npos) << r.failure->diagnostic;
}

TEST_F(Request, AVerifiedCommandReachesExecution) {
    const RequestRecord r = handle(request("vok://os/x"));
    EXPECT_EQ(r.verdict, Verdict::NothingToRun);
    ASSERT_TRUE(r.certificate);
    EXPECT_TRUE(r.certificate->verified);
    EXPECT_EQ(r.certificate->command_digest, digest);
    EXPECT_FALSE(r.refusal);
}

}  // namespace
