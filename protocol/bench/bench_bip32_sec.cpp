// verify_certificate per call (maker key file read, Base58Check and point parse, SHA-256,
// verify) beside libsecp256k1's bare verify and OpenSSL's secp256k1 ECDSA verify, measured in
// the same run; and the certificate digest beside OpenSSL's SHA-256. Prints the ratios.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <secp256k1.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "bip32_sec/bip32_sec.h"
#include "bip32_sec/maker.h"
#include "ratio_reporter.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sha256(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

struct Fixture {
    vok::test::TempDir dir{"vok-bip32-bench"};
    std::string key_path;
    Bytes message = Bytes(128);
    Bytes digest;
    Bytes certificate = Bytes(64);
    Bytes der_signature;
    Bytes point = Bytes(33);
    secp256k1_pubkey pubkey{};
    secp256k1_ecdsa_signature signature{};
    EVP_PKEY* openssl_key = nullptr;

    Fixture() {
        std::array<std::uint8_t, 32> secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
        for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 5);
        digest = sha256(message);

        secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::size_t len = point.size();
        Bytes der(72);
        std::size_t der_len = der.size();
        const bool ok = secp256k1_ec_pubkey_create(ctx, &pubkey, secret.data()) == 1 &&
                        secp256k1_ec_pubkey_serialize(ctx, point.data(), &len, &pubkey, SECP256K1_EC_COMPRESSED) == 1 &&
                        secp256k1_ecdsa_sign(ctx, &signature, digest.data(), secret.data(), nullptr, nullptr) == 1 &&
                        secp256k1_ecdsa_signature_serialize_compact(ctx, certificate.data(), &signature) == 1 &&
                        secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &der_len, &signature) == 1;
        secp256k1_context_destroy(ctx);
        if (!ok) throw std::runtime_error("secp256k1 set-up failed");
        der.resize(der_len);
        der_signature = der;

        Bytes payload = {0x04, 0x88, 0xB2, 0x1E};
        payload.insert(payload.end(), 9 + 32, 0);
        payload.insert(payload.end(), point.begin(), point.end());
        key_path = dir.file("pub.key");
        std::ofstream(key_path, std::ios::binary) << vok::bip32_sec::base58check_encode(payload);

        char group[] = "secp256k1";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        if (!pctx || EVP_PKEY_fromdata_init(pctx) != 1 ||
            EVP_PKEY_fromdata(pctx, &openssl_key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1)
            throw std::runtime_error("OpenSSL key set-up failed");
        EVP_PKEY_CTX_free(pctx);
    }
    ~Fixture() { EVP_PKEY_free(openssl_key); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What cmdgate does once per run.
void BM_verify_certificate(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto r = vok::bip32_sec::verify_certificate(f.certificate, f.message, f.key_path);
        if (!r || !r->verified) state.SkipWithError("the certificate does not verify");
    }
}
BENCHMARK(BM_verify_certificate);

// The peer: libsecp256k1's verify alone, key and signature parsed and the message hashed.
void BM_libsecp256k1_verify(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        if (secp256k1_ecdsa_verify(secp256k1_context_static, &f.signature, f.digest.data(), &f.pubkey) != 1)
            state.SkipWithError("libsecp256k1 verify failed");
}
BENCHMARK(BM_libsecp256k1_verify);

// libsecp256k1 doing the whole job from bytes in memory: key and signature parsed (the key
// needs a square root modulo p), message hashed, verified. verify_certificate also reads the
// key file and decodes its Base58Check text on every call.
void BM_libsecp256k1_parse_and_verify(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        secp256k1_pubkey key;
        secp256k1_ecdsa_signature sig;
        const Bytes digest = sha256(f.message);
        if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, f.point.data(), f.point.size()) != 1 ||
            secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, f.certificate.data()) != 1 ||
            secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest.data(), &key) != 1)
            state.SkipWithError("libsecp256k1 verify failed");
    }
}
BENCHMARK(BM_libsecp256k1_parse_and_verify);

// OpenSSL's secp256k1 ECDSA verify over the message, key in memory, one context per call.
void BM_openssl_verify(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.openssl_key) == 1 &&
                        EVP_DigestVerify(ctx, f.der_signature.data(), f.der_signature.size(), f.message.data(),
                                         f.message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) state.SkipWithError("OpenSSL verify failed");
    }
}
BENCHMARK(BM_openssl_verify);

// Where verify_certificate's time beyond the verify goes: reading and parsing the key file.
void BM_parse_maker_key(benchmark::State& state) {
    Fixture& f = fixture();
    std::ifstream in(f.key_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    for (auto _ : state) benchmark::DoNotOptimize(vok::bip32_sec::parse_maker_key(text));
}
BENCHMARK(BM_parse_maker_key);

// The certificate digest (BearSSL's SHA-256) beside OpenSSL's, over a ciphertext's 128 bytes:
// what moving the hash off OpenSSL costs per run.
void BM_certificate_digest(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(vok::bip32_sec::certificate_digest(f.message));
}
BENCHMARK(BM_certificate_digest);

void BM_openssl_sha256(benchmark::State& state) {
    Fixture& f = fixture();
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(f.message.data(), f.message.size(), digest.data(), &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_openssl_sha256);

}  // namespace

int main(int argc, char** argv) {
    return vok::bench::run_with_ratios(
        argc, argv,
        {
            {"verify_certificate / libsecp256k1 verify", "BM_verify_certificate", "BM_libsecp256k1_verify"},
            {"verify_certificate / libsecp256k1 parse, hash and verify", "BM_verify_certificate",
             "BM_libsecp256k1_parse_and_verify"},
            {"verify_certificate / OpenSSL secp256k1 verify", "BM_verify_certificate", "BM_openssl_verify"},
            {"OpenSSL secp256k1 verify / libsecp256k1 verify", "BM_openssl_verify", "BM_libsecp256k1_verify"},
            {"certificate digest (BearSSL SHA-256) / OpenSSL SHA-256", "BM_certificate_digest", "BM_openssl_sha256"},
            {"certificate digest / verify_certificate", "BM_certificate_digest", "BM_verify_certificate"},
        });
}
