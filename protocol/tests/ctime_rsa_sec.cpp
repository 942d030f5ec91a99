// The program that test_rsa_sec_ctime runs under valgrind: it reads a manifest of keys (PKCS#8
// DER, with where d, p and q lie in it) and ciphertexts, and decrypts each ciphertext with the
// real rsa_sec code.
//
//   ctime_rsa_sec memcheck MANIFEST [--leaky]   under memcheck: the secrets marked undefined
//   ctime_rsa_sec count MANIFEST [--leaky]      under callgrind: one dump per ciphertext
//
// In the manner of libsecp256k1's ctime_tests, memcheck then reports every branch and every
// memory index that depends on a secret. --leaky adds a deliberately variable-time step to
// the measured decryption (a shortcut taken when c < q), which both runs must catch.
#include <valgrind/callgrind.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "rsa_sec/rsa_sec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Span {
    std::size_t offset = 0, length = 0;
};

struct Key {
    vok::SecureBytes der;
    Span d, p, q;
};

struct Case {
    std::string label;
    std::size_t key = 0;
    Bytes ciphertext;
    std::string expected;  // "message:<hex>" or "refusal:<text>"
};

// Marks the bits of a secret number undefined, all but the public ones: its bit length (public
// by design: the key size fixes it), i.e. every bit from the top set one up; for a prime also
// the rest of its top 31-bit word (see below).
void mark_secret(vok::SecureBytes& der, Span at, bool prime) {
    std::uint8_t* v = der.data() + at.offset;
    std::size_t bits = 0;
    for (std::size_t i = 0; i < at.length && bits == 0; ++i)
        for (int b = 7; b >= 0 && bits == 0; --b)
            if ((v[i] >> b) & 1) bits = (at.length - 1 - i) * 8 + static_cast<std::size_t>(b) + 1;
    if (bits == 0) return;
    // BearSSL keeps numbers in 31-bit words and computes each one's announced bit length, which
    // bounds its loops, from the top word by arithmetic memcheck cannot follow bit by bit: with
    // any bit of that word undefined it would flag every loop. So a prime's top word stays
    // defined. For the 497-bit primes of 994-bit keys that word is the top set bit alone, i.e.
    // exactly the public bit length; for 512-bit primes it is their top 16 bits, which the
    // instruction-count test covers across keys.
    const std::size_t defined_from = prime ? 31 * ((bits - 1) / 31) : bits - 1;
    for (std::size_t bit = 0; bit < defined_from; ++bit) {
        std::uint8_t* byte = v + at.length - 1 - bit / 8;
        std::uint8_t vbits = 0;
        (void)VALGRIND_GET_VBITS(byte, &vbits, 1);
        vbits = static_cast<std::uint8_t>(vbits | (1u << (bit % 8)));  // 1 = undefined
        (void)VALGRIND_SET_VBITS(byte, &vbits, 1);
    }
}

// The deliberately leaky control: compares c with q (right-aligned) byte by byte, stopping at
// the first difference, and does extra work when c >= q, as a careless reduction would.
[[gnu::noinline]] int leaky_step(const Key& key, const Bytes& c) {
    const std::uint8_t* q = key.der.data() + key.q.offset;
    const std::size_t pad = c.size() - key.q.length;
    int order = 0;
    for (std::size_t i = 0; i < c.size() && order == 0; ++i) {
        const std::uint8_t qi = i < pad ? 0 : q[i - pad];
        order = c[i] < qi ? -1 : c[i] > qi ? 1 : 0;
    }
    volatile int work = 0;
    if (order >= 0)
        for (int i = 0; i < 2000; ++i) work = work + i;
    return work;
}

}  // namespace

// From the ciphertext's arrival to the answer: what callgrind counts (--toggle-collect).
extern "C" [[gnu::noinline]] int vok_ctime_measured(const vok::rsa_sec::UserPrivateKey* key, const Key* raw,
                                                    const Bytes* ciphertext, bool leaky, std::string* outcome) {
    if (leaky) (void)leaky_step(*raw, *ciphertext);
    auto r = vok::rsa_sec::decrypt_with_key(*key, *ciphertext);
    if (!r) {
        *outcome = "refusal:" + std::string(vok::rsa_sec::error_text(r.error()));
        return 0;
    }
    // The message must still carry the secrets' undefinedness: proof that the marking reached
    // through the whole decryption. Then it is declassified: it is the output.
    int undefined = 0;
    if (RUNNING_ON_VALGRIND && !r->empty()) {
        std::vector<std::uint8_t> vbits(r->size());
        if (VALGRIND_GET_VBITS(r->data(), vbits.data(), r->size()) == 1)
            for (std::uint8_t b : vbits) undefined |= b != 0;
        (void)VALGRIND_MAKE_MEM_DEFINED(r->data(), r->size());
    }
    static constexpr char HEX[] = "0123456789abcdef";
    *outcome = "message:";
    for (std::uint8_t b : *r) {
        outcome->push_back(HEX[b >> 4]);
        outcome->push_back(HEX[b & 15]);
    }
    return undefined;
}

// An exception that escapes ends the program abnormally, which fails the test that runs it.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    if (argc < 3) {
        std::cerr << "usage: ctime_rsa_sec memcheck|count MANIFEST [--leaky]\n";
        return 2;
    }
    const std::string mode = argv[1];
    const bool leaky = argc > 3 && std::string(argv[3]) == "--leaky";
    const bool memcheck = mode == "memcheck";

    std::vector<Key> keys;
    std::vector<Case> cases;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "key") {
            std::string der;
            Key k;
            words >> der >> k.d.offset >> k.d.length >> k.p.offset >> k.p.length >> k.q.offset >> k.q.length;
            const Bytes bytes = from_hex(der);
            k.der.assign(bytes.begin(), bytes.end());
            keys.push_back(std::move(k));
        } else if (kind == "case") {
            Case c;
            std::string ct;
            words >> c.label >> c.key >> ct >> std::ws;
            std::getline(words, c.expected);
            c.ciphertext = from_hex(ct);
            cases.push_back(std::move(c));
        }
    }
    if (keys.empty() || cases.empty()) {
        std::cerr << "ctime_rsa_sec: empty manifest\n";
        return 2;
    }
    if (memcheck && !RUNNING_ON_VALGRIND) {
        std::cerr << "ctime_rsa_sec: memcheck mode runs under valgrind only\n";
        return 2;
    }

    // Reading the key, from the DER on: the derivation of dP, dQ and qInv is measured too.
    std::vector<vok::rsa_sec::UserPrivateKey> loaded;
    for (Key& k : keys) {
        if (memcheck) {
            for (Span s : {k.p, k.q}) mark_secret(k.der, s, true);
            mark_secret(k.der, k.d, false);
        }
        auto key = vok::rsa_sec::parse_private_key_der(k.der);
        if (!key) {
            std::cerr << "ctime_rsa_sec: key not read: " << key.error() << "\n";
            return 1;
        }
        loaded.push_back(std::move(key).value());
    }

    // One decryption before the measured ones, so that no first-call cost (the dynamic linker
    // binding symbols) lands in the first count.
    (void)vok::rsa_sec::decrypt_with_key(loaded[cases[0].key], cases[0].ciphertext);

    int failures = 0;
    for (const Case& c : cases) {
        std::string outcome;
        const int undefined = vok_ctime_measured(&loaded[c.key], &keys[c.key], &c.ciphertext, leaky, &outcome);
        if (!memcheck) CALLGRIND_DUMP_STATS_AT(c.label.c_str());
        if (outcome != c.expected) {
            std::cerr << "ctime_rsa_sec: " << c.label << ": got " << outcome << ", expected " << c.expected << "\n";
            ++failures;
        }
        if (memcheck && outcome.rfind("message:", 0) == 0 && outcome.size() > 8 && !undefined) {
            std::cerr << "ctime_rsa_sec: " << c.label
                      << ": the message came back defined; the marking did not reach it\n";
            ++failures;
        }
    }
    std::cout << cases.size() << " decryptions, " << failures << " wrong\n";
    return failures == 0 ? 0 : 1;
}
