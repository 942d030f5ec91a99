// Constant-time evidence for the decryption, as tests that can fail: the real rsa_sec code run
// by ctime_rsa_sec under valgrind memcheck with the key's secrets marked undefined (no report
// allowed), and under callgrind counting instructions per class of chosen ciphertexts (classes
// may not differ by more than the spread within one). A deliberately leaky control must be
// caught by both.
#include <gtest/gtest.h>
#include <cmath>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "der_writer.h"
#include "oaep_peer.h"
#include "test_support.h"

namespace {

using vok::test::integer;
using vok::test::oaep_encrypt;
using vok::test::tlv;

namespace fs = std::filesystem;
using vok::test::run_process;
using vok::test::TempDir;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Sizes only the count manifest; the key widths for memcheck are listed separately in
// SetUpTestSuite. With three keys, a chosen offset class gets 3 measurements and the random class
// 3 * 3 = 9.
constexpr int KEYS = 3;
constexpr int RANDOM_PER_KEY = 3;
constexpr const char* VALGRIND = "/usr/bin/valgrind";
// Valgrind exits with this value once it has reported an error, and otherwise passes on the
// driver's own status, so an exit code of 0 means both a clean driver exit and no report.
constexpr int MEMCHECK_REPORTED = 97;

Bn new_bn() { return Bn(BN_new(), BN_free); }

// The pointer must start as null: OpenSSL then allocates the number itself, and the returned Bn
// takes ownership of it.
Bn key_number(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no key number");
    return Bn(bn, BN_free);
}

std::string hex(const std::string& bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from turning negative and indexing outside HEX;
    // 0xA7 gives 'a' then '7'.
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

// Big-endian with leading zeros, so the value 5 at size 4 becomes 00 00 00 05. A number that does
// not fit throws instead of being cut.
std::string padded(const BIGNUM* bn, int size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size) != size)
        throw std::runtime_error("too big");
    return out;
}

// Keys from OpenSSL, written as the minimal PKCS#8 the reader takes, with the places of d, p
// and q; per key the chosen ciphertexts c = q - 5, q + 5, q + 2^447, q + 2^448 + 5, random
// values below n, and (for memcheck, which also walks the success path) a valid ciphertext.
//
// memcheck runs on keys of 994 bits besides one of 1024: their 497-bit primes fill their top
// 31-bit word with one bit only, so leaving that word defined (see ctime_rsa_sec.cpp) declassifies
// exactly the primes' bit lengths and nothing more. callgrind counts keys of the real 1024 bits.
class CtimeFixture : public ::testing::Test {
protected:
    // Runs once before the first test, so the plain run and the leaky control of a tool read the
    // same manifest and differ only in the --leaky flag.
    static void SetUpTestSuite() {
        scratch_dir = new TempDir("vok-ctime");
        std::ostringstream memcheck, count;
        int index = 0;
        for (int bits : {994, 994, 1024}) add_key(memcheck, bits, index++, true);
        // Case lines name their key by its position in the same manifest, so numbering restarts
        // for the second one.
        index = 0;
        for (int i = 0; i < KEYS; ++i) add_key(count, 1024, index++, false);
        memcheck_manifest = scratch_dir->write("memcheck.txt", memcheck.str());
        count_manifest = scratch_dir->write("count.txt", count.str());
    }

    static void add_key(std::ostringstream& out, int bits, int index, bool with_valid) {
        // The explicit length 2 is needed because the NULL element 05 00 ends in a zero byte,
        // which would otherwise terminate the literal early.
        const std::string algorithm =
            tlv(0x30, tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01") + std::string("\x05\x00", 2));
        // INTEGER 0, used as the version of both the inner RSA key and the outer PKCS#8 structure.
        const std::string zero = std::string("\x02\x01\x00", 3);
        Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
        if (!key) throw std::runtime_error("key generation failed");
        Bn n = key_number(key.get(), OSSL_PKEY_PARAM_RSA_N), e = key_number(key.get(), OSSL_PKEY_PARAM_RSA_E),
           d = key_number(key.get(), OSSL_PKEY_PARAM_RSA_D), p = key_number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
           q = key_number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
        const std::string rsa = tlv(
            0x30, zero + integer(n.get()) + integer(e.get()) + integer(d.get()) + integer(p.get()) + integer(q.get()));
        const std::string der = tlv(0x30, zero + algorithm + tlv(0x04, rsa));
        out << "key " << hex(der);
        for (const BIGNUM* secret : {d.get(), p.get(), q.get()}) {
            const std::string element = integer(secret);
            // A positive DER integer whose top bit is set carries a leading zero. A 512-bit prime
            // has 64 bytes and that bit set, so its content is 65 bytes.
            const std::size_t content = static_cast<std::size_t>(BN_num_bytes(secret)) + (element[2] == '\0' ? 1 : 0);
            // Counting back from the element's end avoids parsing its header: a 67-byte element
            // found at 300 with 65 content bytes starts its content at 300 + 67 - 65 = 302. The
            // driver gets offset and length for d, p and q in this order.
            out << " " << der.find(element) + element.size() - content << " " << content;
        }
        out << "\n";

        const int k = BN_num_bytes(n.get());
        // Ciphertexts are written at the full modulus length, 125 bytes for 994 bits and 128 for
        // 1024. None of these values comes from a real encryption, so the expected outcome is a
        // refusal.
        auto add_case = [&](const std::string& label, const BIGNUM* c) {
            out << "case " << label << " " << index << " " << hex(padded(c, k)) << " refusal:decryption error\n";
        };
        struct Offset {
            const char* label;
            int power;  // -1: none
            long plus;
        } offsets[] = {{"q-5", -1, -5}, {"q+5", -1, 5}, {"q+2^447", 447, 0}, {"q+2^448+5", 448, 5}};
        // Modulo q these leave q - 5, 5, 2^447 and 2^448 + 5, so the classes differ in the size of
        // the residue and in whether c is above q. They stay below 2q and therefore below n.
        for (const Offset& o : offsets) {
            Bn c(BN_dup(q.get()), BN_free);
            if (o.power >= 0) {
                Bn power = new_bn();
                BN_set_bit(power.get(), o.power);
                BN_add(c.get(), c.get(), power.get());
            }
            // The word functions take unsigned amounts, so -5 is negated and subtracted as 5.
            if (o.plus < 0)
                BN_sub_word(c.get(), static_cast<BN_ULONG>(-o.plus));
            else
                BN_add_word(c.get(), static_cast<BN_ULONG>(o.plus));
            add_case(o.label, c.get());
        }
        for (int r = 0; r < RANDOM_PER_KEY; ++r) {
            Bn c = new_bn();
            BN_rand_range(c.get(), n.get());
            add_case("random", c.get());
        }
        // Left out of the count manifest, whose tests expect exactly five classes.
        if (with_valid) {
            const std::string message = "vok://pacman/install?apps=vim";
            out << "case valid " << index << " " << hex(oaep_encrypt(key.get(), message)) << " message:" << hex(message)
                << "\n";
        }
    }
    static void TearDownTestSuite() { delete scratch_dir; }

    // A missing valgrind fails the test instead of skipping it, so absent evidence cannot pass for
    // success. A fatal failure here also keeps the test body from running.
    void SetUp() override {
        if (!fs::exists(VALGRIND)) GTEST_FAIL() << "valgrind is not installed (scripts/setup installs it)";
    }

    static vok::test::RunResult memcheck(bool leaky) {
        std::vector<std::string> argv = {VALGRIND,
                                         "--tool=memcheck",
                                         "--expensive-definedness-checks=yes",
                                         "--error-exitcode=" + std::to_string(MEMCHECK_REPORTED),
                                         "--leak-check=no",
                                         "--num-callers=8",
                                         CTIME_DRIVER,
                                         "memcheck",
                                         memcheck_manifest};
        if (leaky) argv.push_back("--leaky");
        return run_process(argv);
    }

    // Instructions counted inside vok_ctime_measured, per class of ciphertext.
    static std::map<std::string, std::vector<long long>> count(bool leaky) {
        // The two runs need separate directories, since every file found there is read below and
        // mixed dumps would blur the classes.
        const std::string out_dir = scratch_dir->file(leaky ? "callgrind-leaky" : "callgrind");
        fs::create_directories(out_dir);
        // Collection starts switched off and is toggled on entering and leaving the measured
        // function, which keeps manifest parsing and key loading outside it out of the totals.
        std::vector<std::string> argv = {VALGRIND,
                                         "--tool=callgrind",
                                         "--collect-atstart=no",
                                         "--toggle-collect=vok_ctime_measured",
                                         "--callgrind-out-file=" + out_dir + "/cg",
                                         CTIME_DRIVER,
                                         "count",
                                         count_manifest};
        if (leaky) argv.push_back("--leaky");
        const auto run = run_process(argv);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        std::map<std::string, std::vector<long long>> classes;
        const std::regex trigger(R"(desc: Trigger: Client Request: (\S+))"), totals(R"(\ntotals: (\d+))");
        for (const auto& entry : fs::directory_iterator(out_dir)) {
            const std::string text = vok::test::read_whole_file(entry.path().string());
            std::smatch label, total;
            // The label comes from the client request that triggered the dump. Files without such
            // a request, such as the dump at program end, are passed over.
            if (std::regex_search(text, label, trigger) && std::regex_search(text, total, totals))
                classes[label[1]].push_back(std::stoll(total[1]));
        }
        return classes;
    }

    struct Spread {
        long long within = 0;   // the largest max - min inside one class
        long long between = 0;  // the largest difference of two class means
        std::string table;
    };

    // For classes {100, 104} and {101, 107}, within is max(4, 6) = 6 and between is 104 - 102 = 2.
    // The map and its vectors must not be empty; the callers assert the class count first, and
    // count() creates a class only together with a value.
    static Spread spread(const std::map<std::string, std::vector<long long>>& classes) {
        Spread s;
        double low = 1e300, high = 0;
        std::ostringstream table;
        for (const auto& [label, counts] : classes) {
            const auto [min, max] = std::minmax_element(counts.begin(), counts.end());
            double mean = 0;
            for (long long c : counts) mean += static_cast<double>(c);
            mean /= static_cast<double>(counts.size());
            s.within = std::max(s.within, *max - *min);
            low = std::min(low, mean);
            high = std::max(high, mean);
            table << "  " << label << ": n=" << counts.size() << " min=" << *min << " max=" << *max << "\n";
        }
        s.between = std::llround(high - low);
        s.table = table.str();
        return s;
    }

    // Static because gtest builds a new fixture object for each test, while the directory and
    // manifests serve the whole suite.
    static TempDir* scratch_dir;
    static std::string memcheck_manifest, count_manifest;
};
TempDir* CtimeFixture::scratch_dir = nullptr;
std::string CtimeFixture::memcheck_manifest;
std::string CtimeFixture::count_manifest;

// Returns -1 if valgrind printed no summary, which fails both the "equals 0" and the "greater than
// 0" expectation.
int error_count(const std::string& valgrind_err) {
    std::smatch m;
    const std::regex summary(R"(ERROR SUMMARY: (\d+) errors)");
    return std::regex_search(valgrind_err, m, summary) ? std::stoi(m[1]) : -1;
}

TEST_F(CtimeFixture, MemcheckSeesNoSecretDependentBranchOrIndex) {
    const auto run = memcheck(false);
    std::cout << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(error_count(run.err), 0) << run.err;
}

TEST_F(CtimeFixture, MemcheckCatchesTheLeakyControl) {
    const auto run = memcheck(true);
    // Requiring this exact code keeps a driver that merely crashed or refused its input from
    // counting as a caught leak.
    EXPECT_EQ(run.exit_code, MEMCHECK_REPORTED) << run.err;
    EXPECT_GT(error_count(run.err), 0) << run.err;
}

TEST_F(CtimeFixture, InstructionCountsDoNotDependOnTheCiphertextClass) {
    const auto classes = count(false);
    // Four offset classes plus "random"; a lost class would otherwise shrink the comparison
    // unnoticed. Each class covers the same keys in equal shares, so differences between keys
    // widen the spread within a class but do not shift one mean against another.
    ASSERT_EQ(classes.size(), 5u);
    const Spread s = spread(classes);
    std::cout << "instructions per decryption:\n" << s.table;
    EXPECT_LE(s.between, s.within) << s.table;
}

TEST_F(CtimeFixture, InstructionCountsCatchTheLeakyControl) {
    const auto classes = count(true);
    ASSERT_EQ(classes.size(), 5u);
    const Spread s = spread(classes);
    std::cout << "leaky control, instructions per decryption:\n" << s.table;
    // Shows that the counts are sensitive enough: the same comparison must tip the other way once
    // the leak is switched on.
    EXPECT_GT(s.between, s.within) << s.table;
}

}  // namespace
