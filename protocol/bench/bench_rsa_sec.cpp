// decrypt_command per call (key file read, parse, CRT set-up, RSADP, OAEP) beside OpenSSL's
// RSA-1024 OAEP-SHA-256 private decryption, measured in the same run; prints the ratios.
#include <benchmark/benchmark.h>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pem.h"
#include "ratio_reporter.h"
#include "rsa_sec/rsa_sec.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Fixture {
    EVP_PKEY* key = nullptr;
    vok::test::TempDir dir{"vok-rsa-bench"};
    std::string key_path;
    Bytes ciphertext;

    Fixture() {
        key = EVP_RSA_gen(1024);
        if (!key) throw std::runtime_error("key generation failed");
        OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
        unsigned char* der = nullptr;
        std::size_t der_len = 0;
        if (!enc || OSSL_ENCODER_to_data(enc, &der, &der_len) != 1) throw std::runtime_error("encoding failed");
        OSSL_ENCODER_CTX_free(enc);
        const std::string text(vok::pem_encode("PRIVATE KEY", {der, der_len}).view());
        OPENSSL_free(der);

        key_path = dir.file("user_private.pem");
        std::ofstream(key_path, std::ios::binary) << text;

        const std::string command = "vok://pacman/install?apps=firefox+vim";
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        std::size_t len = 0;
        if (EVP_PKEY_encrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0 ||
            EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(command.data()),
                             command.size()) <= 0)
            throw std::runtime_error("encryption failed");
        ciphertext.resize(len);
        if (EVP_PKEY_encrypt(ctx, ciphertext.data(), &len, reinterpret_cast<const unsigned char*>(command.data()),
                             command.size()) <= 0)
            throw std::runtime_error("encryption failed");
        EVP_PKEY_CTX_free(ctx);
    }
    ~Fixture() { EVP_PKEY_free(key); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

bool openssl_decrypt(EVP_PKEY* key, const Bytes& ct) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char out[128];
    std::size_t len = sizeof out;
    const bool ok =
        ctx && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
        EVP_PKEY_decrypt(ctx, out, &len, ct.data(), ct.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_cleanse(out, sizeof out);
    return ok;
}

// What cmdgate does once per run: read the key file, parse it, decrypt.
void BM_decrypt_command(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto plain = vok::rsa_sec::decrypt_command(f.ciphertext, f.key_path);
        if (!plain) state.SkipWithError(plain.error().diagnostic().c_str());
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(BM_decrypt_command);

// The peer: OpenSSL's private decryption with the key already in memory (one EVP_PKEY_CTX per
// call, as a one-shot caller sets it up).
void BM_openssl_decrypt(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        if (!openssl_decrypt(f.key, f.ciphertext)) state.SkipWithError("OpenSSL decryption failed");
}
BENCHMARK(BM_openssl_decrypt);

// For scale: OpenSSL doing the same whole job as decrypt_command, reading the PEM file first.
void BM_openssl_read_file_and_decrypt(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        FILE* file = std::fopen(f.key_path.c_str(), "rb");
        EVP_PKEY* key = file ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
        if (file) (void)std::fclose(file);
        if (!key || !openssl_decrypt(key, f.ciphertext)) state.SkipWithError("OpenSSL decryption failed");
        EVP_PKEY_free(key);
    }
}
BENCHMARK(BM_openssl_read_file_and_decrypt);

// Where decrypt_command's time goes: loading the key, and decrypting with a loaded key.
void BM_load_user_private_key(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(vok::rsa_sec::load_user_private_key(f.key_path));
}
BENCHMARK(BM_load_user_private_key);

void BM_decrypt_with_loaded_key(benchmark::State& state) {
    Fixture& f = fixture();
    auto key = vok::rsa_sec::load_user_private_key(f.key_path);
    if (!key) {
        state.SkipWithError("key did not load");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(vok::rsa_sec::decrypt_with_key(*key, f.ciphertext));
}
BENCHMARK(BM_decrypt_with_loaded_key);

}  // namespace

// On a busy machine run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
int main(int argc, char** argv) {
    return vok::bench::run_with_ratios(
        argc, argv,
        {
            {"decrypt_command / OpenSSL private decryption", "BM_decrypt_command", "BM_openssl_decrypt"},
            {"decrypt_command / OpenSSL reading the file and decrypting", "BM_decrypt_command",
             "BM_openssl_read_file_and_decrypt"},
            {"decrypt with a loaded key / OpenSSL private decryption", "BM_decrypt_with_loaded_key",
             "BM_openssl_decrypt"},
        });
}
