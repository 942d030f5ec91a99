// cmdmint request --user-keys at fleet scale: 10^5 distinct user keys minted by the real program
// at 1, 2, 4 and all CPUs (wall time of the whole process, output to /dev/null), beside
//  - the ideal: the single-thread cost, measured here, of what each user needs at least (OAEP
//    encryption with OpenSSL from the key's numbers, a libsecp256k1 signature, the base64url
//    texts), times the number of jobs; goal: at least 0.8 of it at every job count;
//  - the anchor: what a maker would script, `openssl pkeyutl -encrypt` (OAEP, SHA-256,
//    MGF1-SHA-256) and `openssl pkeyutl -sign` per user in a shell loop, 10^3 users, scaled.
// Also the CPU time per user of cmdmint (the whole process) and of the bare primitives, which
// the load of other processes on a shared machine moves far less than wall time. Then the peak
// resident memory of one run over 10^6 users (the 10^5 keys ten times, under
// distinct names). The 10^5 RSA-1024 keys are made once, on every CPU, and kept in
// build/bench-cache/ for the next runs.
//
//   bench_cmdmint_fleet [--rounds N] [--users N] [--anchor-users N] [--memory-users N]
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "bip32_sec/maker.h"
#include "common/base64.h"
#include "request/request_url.h"
#include "rsa_sec/rsa_maker.h"

extern char** environ;

namespace {

const std::string BIN = VOK_BIN_DIR;
const std::string CACHE = VOK_BENCH_CACHE_DIR;
const std::string PLAIN = "vok://pacman/install?apps=firefox+vim";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Ran {
    int status = -1;
    double seconds = 0;
    long peak_kib = 0;       // VmHWM, when asked for
    double cpu_seconds = 0;  // user and system time of the child
};

double cpu_of(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of this whole process so far (all its threads).
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_of(usage);
}

// The child's peak resident set so far. Read from /proc while it runs: wait4's ru_maxrss would
// count the pages of this process that the spawned child shared until its exec.
long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Runs `args` with standard output to `out` and standard error to /dev/null; wall time and the
// child's peak resident set.
Ran run(const std::vector<std::string>& args, const std::string& out = "/dev/null", bool track_memory = false) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Ran ran;
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        pid_t ended = 0;
        rusage usage{};
        while (track_memory && (ended = wait4(pid, &status, WNOHANG, &usage)) == 0) {
            ran.peak_kib = std::max(ran.peak_kib, peak_resident_kib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!track_memory) ended = wait4(pid, &status, 0, &usage);
        if (ended == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
        ran.cpu_seconds = cpu_of(usage);
    }
    ran.seconds = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    return ran;
}

std::string public_body(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    std::string body = vok::base64_encode({der, static_cast<std::size_t>(len)}, vok::Base64Alphabet::Standard, true);
    OPENSSL_free(der);
    return body;
}

// The cached list of `users` distinct keys ("uN TAB BODY"), made on every CPU when missing.
std::string user_list(std::size_t users) {
    std::filesystem::create_directories(CACHE);
    std::string path = CACHE + "/users-" + std::to_string(users) + ".tsv";
    if (std::filesystem::exists(path)) return path;
    (void)std::fprintf(stderr, "making %zu RSA-1024 user keys (once; kept in %s)\n", users, CACHE.c_str());
    std::vector<std::string> bodies(users);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1U, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < users;) {
                EVP_PKEY* key = EVP_RSA_gen(1024);
                bodies[i] = public_body(key);
                EVP_PKEY_free(key);
            }
        });
    for (auto& t : threads) t.join();
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < users; ++i) out << 'u' << i << '\t' << bodies[i] << '\n';
    }
    std::filesystem::rename(partial, path);
    return path;
}

std::vector<std::string> read_bodies(const std::string& list, std::size_t limit) {
    std::ifstream in(list);
    std::vector<std::string> bodies;
    for (std::string line; bodies.size() < limit && std::getline(in, line);)
        bodies.push_back(line.substr(line.find('\t') + 1));
    return bodies;
}

// The ideal, per user: the least each user costs with the libraries cmdmint uses.
struct Ideal {
    double encrypt = 0, sign = 0, encode = 0;
    double per_user() const { return encrypt + sign + encode; }
};

Ideal measure_ideal(const std::vector<std::string>& bodies) {
    // Keys imported once up front, so the encryption figure holds only what each user needs:
    // the key's numbers made into an OpenSSL key, a context, and the encryption.
    struct Numbers {
        std::vector<unsigned char> n, e;
    };
    std::vector<Numbers> numbers;
    for (const auto& body : bodies) {
        auto key = vok::rsa_sec::parse_user_public_key_body(body);
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e);
        Numbers num{std::vector<unsigned char>(BN_num_bytes(n)), std::vector<unsigned char>(BN_num_bytes(e))};
        BN_bn2bin(n, num.n.data());
        BN_bn2bin(e, num.e.data());
        BN_free(n);
        BN_free(e);
        numbers.push_back(std::move(num));
    }
    Ideal ideal;
    std::vector<std::vector<unsigned char>> ciphertexts(numbers.size(), std::vector<unsigned char>(128));
    auto start = Clock::now();
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        BIGNUM* n = BN_bin2bn(numbers[i].n.data(), static_cast<int>(numbers[i].n.size()), nullptr);
        BIGNUM* e = BN_bin2bn(numbers[i].e.data(), static_cast<int>(numbers[i].e.size()), nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(from);
        EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        std::size_t len = 128;
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
        EVP_PKEY_encrypt(ctx, ciphertexts[i].data(), &len, reinterpret_cast<const unsigned char*>(PLAIN.data()),
                         PLAIN.size());
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(n);
        BN_free(e);
    }
    EVP_PKEY_CTX_free(from);
    ideal.encrypt = seconds_since(start) / static_cast<double>(numbers.size());

    vok::bip32_sec::MakerSecret secret;
    secret.data()[31] = 7;
    auto signing = vok::bip32_sec::make_signing_context();
    std::vector<vok::bip32_sec::Certificate> certificates(ciphertexts.size());
    start = Clock::now();
    for (std::size_t i = 0; i < ciphertexts.size(); ++i)
        certificates[i] = *vok::bip32_sec::sign_certificate(signing->get(), secret, ciphertexts[i]);
    ideal.sign = seconds_since(start) / static_cast<double>(ciphertexts.size());

    std::size_t total = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < ciphertexts.size(); ++i)
        total += vok::request::encode_request_text(certificates[i]).size() +
                 vok::request::encode_request_text(ciphertexts[i]).size();
    ideal.encode = seconds_since(start) / static_cast<double>(ciphertexts.size());
    if (total == 0) std::abort();
    return ideal;
}

// The maker's shell loop over `bodies`: one encryption and one signature by openssl per user.
double anchor_seconds(const std::string& dir, const std::string& maker_pem, const std::vector<std::string>& bodies) {
    std::ofstream(dir + "/plain", std::ios::binary) << PLAIN;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        std::ofstream out(dir + "/u" + std::to_string(i) + ".pem");
        out << "-----BEGIN PUBLIC KEY-----\n";
        for (std::size_t at = 0; at < bodies[i].size(); at += 64) out << bodies[i].substr(at, 64) << '\n';
        out << "-----END PUBLIC KEY-----\n";
    }
    const std::string script =
        "cd '" + dir + "' && i=0; while [ $i -lt " + std::to_string(bodies.size()) +
        " ]; do "
        "openssl pkeyutl -encrypt -pubin -inkey u$i.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
        "-pkeyopt rsa_mgf1_md:sha256 -in plain -out ct || exit 1; "
        "openssl pkeyutl -sign -rawin -digest sha256 -inkey '" +
        maker_pem + "' -in ct -out sig || exit 1; i=$((i+1)); done";
    const Ran ran = run({"/bin/sh", "-c", script});
    return ran.status == 0 ? ran.seconds : -1;
}

// The primitives alone (as in the ideal, with the key read from its body) on `jobs` threads at
// once, users per second: what this machine gives at that job count right now, whatever else
// runs on it. Measured in turns with cmdmint, so that both see the same load.
struct Rate {
    double users_per_second = 0;
    double cpu_per_user = 0;
};

Rate primitives_rate(const std::vector<std::string>& bodies, unsigned jobs) {
    vok::bip32_sec::MakerSecret secret;
    secret.data()[31] = 7;
    auto signing = vok::bip32_sec::make_signing_context();
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    const double cpu_start = own_cpu_seconds();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < bodies.size();) {
                auto key = vok::rsa_sec::parse_user_public_key_body(bodies[i]);
                auto ct = vok::rsa_sec::encrypt_command(*key, PLAIN);
                auto cert = vok::bip32_sec::sign_certificate(signing->get(), secret, *ct);
                if (vok::request::encode_request_text(*cert).size() + vok::request::encode_request_text(*ct).size() ==
                    0)
                    std::abort();
            }
        });
    for (auto& t : threads) t.join();
    const auto n = static_cast<double>(bodies.size());
    return {n / seconds_since(start), (own_cpu_seconds() - cpu_start) / n};
}

}  // namespace

using vok::bench::median;

int main(int argc, char** argv) {
    int rounds = 5;
    std::size_t users = 100000, anchor_users = 1000, memory_users = 1000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const auto value = std::strtoull(argv[i + 1], nullptr, 10);
        if (opt == "--rounds")
            rounds = static_cast<int>(value);
        else if (opt == "--users")
            users = value;
        else if (opt == "--anchor-users")
            anchor_users = value;
        else if (opt == "--memory-users")
            memory_users = value;
    }
    const std::string list = user_list(users);
    const std::vector<std::string> bodies = read_bodies(list, users);

    char pattern[] = "/tmp/vok-bench-fleet-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    if (run({BIN + "/cmdmint", "maker-key", "--no-passphrase", dir + "/maker"}).status != 0) return 1;
    const std::string maker = dir + "/maker/maker_private.pem";

    const auto first = [&](std::size_t n) {
        return std::vector<std::string>(bodies.begin(),
                                        bodies.begin() + static_cast<std::ptrdiff_t>(std::min(n, bodies.size())));
    };
    const Ideal ideal = measure_ideal(first(20000));
    std::printf("ideal per user, one thread: %.1f us (OAEP encryption %.1f, signature %.1f, base64url %.2f)\n",
                ideal.per_user() * 1e6, ideal.encrypt * 1e6, ideal.sign * 1e6, ideal.encode * 1e6);
    (void)std::fflush(stdout);

    const double anchor = anchor_seconds(dir, maker, first(anchor_users));
    const double anchor_rate = anchor > 0 ? static_cast<double>(std::min(anchor_users, bodies.size())) / anchor : 0;
    std::printf("anchor (shell loop of openssl pkeyutl, %zu users): %.0f users/s, scaled to any count\n",
                std::min(anchor_users, bodies.size()), anchor_rate);

    const unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
    std::vector<unsigned> job_counts{1, 2, 4};
    if (cpus > 4) job_counts.push_back(cpus);
    std::printf("\n%zu users, %d rounds each; users/s as median (min-max)\n", bodies.size(), rounds);
    std::printf(
        "| jobs | cmdmint users/s | ideal users/s (one thread x jobs) | of ideal (goal >= 0.8) | primitives alone on as"
        " many threads | cmdmint of that | CPU us per user, cmdmint / primitives | / anchor |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    const std::vector<std::string> sample = first(20000);
    const std::vector<std::string> ideal_sample = first(5000);
    for (unsigned jobs : job_counts) {
        // In turns, so that the three see the same load on a shared machine.
        std::vector<double> rates, controls, ideals, cpu, control_cpu;
        for (int r = 0; r < rounds; ++r) {
            ideals.push_back(jobs / measure_ideal(ideal_sample).per_user());
            const Rate control = primitives_rate(sample, jobs);
            controls.push_back(control.users_per_second);
            control_cpu.push_back(control.cpu_per_user);
            const Ran ran = run({BIN + "/cmdmint", "request", "--maker-key", maker, "--user-keys", list, "--jobs",
                                 std::to_string(jobs), PLAIN});
            if (ran.status != 0) {
                (void)std::fprintf(stderr, "cmdmint failed with status %d\n", ran.status);
                return 1;
            }
            rates.push_back(static_cast<double>(bodies.size()) / ran.seconds);
            cpu.push_back(ran.cpu_seconds / static_cast<double>(bodies.size()));
        }
        const double med = median(rates), control = median(controls), ideal_rate = median(ideals);
        auto range = [](const std::vector<double>& v) {
            return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        };
        const auto [lo, hi] = range(rates);
        const auto [ideal_lo, ideal_hi] = range(ideals);
        const auto [control_lo, control_hi] = range(controls);
        std::printf(
            "| %u | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.2f | %.0f (%.0f-%.0f) | %.2f | %.1f / %.1f | %.0fx |\n",
            jobs, med, lo, hi, ideal_rate, ideal_lo, ideal_hi, med / ideal_rate, control, control_lo, control_hi,
            med / control, median(cpu) * 1e6, median(control_cpu) * 1e6, anchor_rate > 0 ? med / anchor_rate : 0.0);
        (void)std::fflush(stdout);
    }

    if (memory_users > 0) {
        std::printf("\n");
        const std::string big = dir + "/big.tsv";
        {
            std::ofstream out(big, std::ios::binary);
            for (std::size_t i = 0; i < memory_users; ++i) out << 'm' << i << '\t' << bodies[i % bodies.size()] << '\n';
        }
        for (const std::string& jobs : {std::string("1"), std::to_string(cpus)}) {
            const Ran ran =
                run({BIN + "/cmdmint", "request", "--maker-key", maker, "--user-keys", big, "--jobs", jobs, PLAIN},
                    "/dev/null", true);
            std::printf("%zu users, --jobs %s: status %d, %.1f s, peak resident %.1f MiB (goal <= 64 MB)\n",
                        memory_users, jobs.c_str(), ran.status, ran.seconds,
                        static_cast<double>(ran.peak_kib) / 1024.0);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
