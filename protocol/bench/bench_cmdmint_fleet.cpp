// cmdmint request --user-keys at fleet scale: 10^5 distinct user keys minted by the real program
// (wall time of the whole process, output to /dev/null) at 1 job and at all CPUs, each beside
// two anchors measured in turns with it, so that all see the same load on a shared machine:
//  - processes: N separate `cmdmint --jobs 1`, started at once on N slices of the list, N being
//    the job count (what the threads must match; goal: threads within 5% of them);
//  - primitives: per user, the bare libsecp256k1 signature of the ciphertext's SHA-256 and
//    OpenSSL's raw RSA public operation (a Montgomery context made for the key, then
//    BN_mod_exp_mont), on as many threads, keys read ahead: the floor.
// With --baseline PROGRAM, a cmdmint built from an earlier tree runs in the same turns (goal:
// at least 1.25x its users/s). The load average before and after is printed with the table.
// Then the peak resident memory of one run over 10^6 users (the 10^5 keys ten times, under
// distinct names), with and without a passphrase on the maker key. The 10^5 RSA-1024 keys are
// made once, on every CPU, and kept in build/bench-cache/ for the next runs.
//
//   bench_cmdmint_fleet [--rounds N] [--users N] [--memory-users N] [--baseline PROGRAM]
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

// Starts `args` with standard output to `out`; the child's pid, or -1.
pid_t start(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// All of `commands` at once; the wall time until the last has ended, or -1 if one failed.
double run_together(const std::vector<std::vector<std::string>>& commands) {
    const auto begin = Clock::now();
    std::vector<pid_t> pids;
    pids.reserve(commands.size());
    for (const auto& c : commands) pids.push_back(start(c, "/dev/null"));
    bool good = true;
    for (const pid_t pid : pids) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) good = false;
    }
    return good ? seconds_since(begin) : -1;
}

// The list cut into `parts` files of consecutive lines, for the processes anchor.
std::vector<std::string> slices(const std::string& dir, const std::string& list, std::size_t users, unsigned parts) {
    std::vector<std::string> paths;
    std::ifstream in(list);
    std::string line;
    for (unsigned p = 0; p < parts; ++p) {
        paths.push_back(dir + "/slice-" + std::to_string(parts) + "-" + std::to_string(p) + ".tsv");
        std::ofstream out(paths.back(), std::ios::binary);
        const std::size_t count = users / parts + (p < users % parts ? 1 : 0);
        for (std::size_t i = 0; i < count && std::getline(in, line); ++i) out << line << '\n';
    }
    return paths;
}

// The primitives alone, per user: the libsecp256k1 signature over SHA-256 of a ciphertext and
// the raw RSA public operation with a Montgomery context made for that user's key. Users per
// second on `jobs` threads at once.
double primitives_rate(const std::vector<std::string>& bodies, unsigned jobs) {
    struct Numbers {
        BIGNUM* n;
        BIGNUM* e;
    };
    std::vector<Numbers> keys;
    for (const auto& body : bodies) {
        auto key = vok::rsa_sec::parse_user_public_key_body(body);
        if (!key) std::abort();
        keys.push_back({BN_dup(key->modulus()), BN_dup(key->exponent())});
    }
    vok::bip32_sec::MakerSecret secret;
    secret.data()[31] = 7;
    auto signing = vok::bip32_sec::make_signing_context();
    std::atomic<std::size_t> next{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t)
        threads.emplace_back([&] {
            BN_CTX* bn = BN_CTX_new();
            BIGNUM* m = BN_new();
            BIGNUM* c = BN_new();
            unsigned char block[128] = {0, 1, 2, 3};
            for (std::size_t i; (i = next++) < keys.size();) {
                BN_MONT_CTX* mont = BN_MONT_CTX_new();
                block[5] = static_cast<unsigned char>(i);
                BN_bin2bn(block, sizeof block, m);
                if (BN_MONT_CTX_set(mont, keys[i].n, bn) != 1 ||
                    BN_mod_exp_mont(c, m, keys[i].e, keys[i].n, bn, mont) != 1 ||
                    BN_bn2binpad(c, block, sizeof block) != sizeof block)
                    std::abort();
                BN_MONT_CTX_free(mont);
                const vok::bip32_sec::Scalar digest = vok::bip32_sec::certificate_digest(block);
                secp256k1_ecdsa_signature signature;
                if (secp256k1_ecdsa_sign(signing->get(), &signature, digest.data(), secret.data(), nullptr, nullptr) !=
                    1)
                    std::abort();
            }
            BN_free(c);
            BN_free(m);
            BN_CTX_free(bn);
        });
    for (auto& t : threads) t.join();
    const double rate = static_cast<double>(keys.size()) / seconds_since(begin);
    for (auto& k : keys) {
        BN_free(k.n);
        BN_free(k.e);
    }
    return rate;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

using vok::bench::median;

int main(int argc, char** argv) {
    int rounds = 5;
    std::size_t users = 100000, memory_users = 1000000;
    std::string baseline;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const auto value = std::strtoull(argv[i + 1], nullptr, 10);
        if (opt == "--rounds")
            rounds = static_cast<int>(value);
        else if (opt == "--users")
            users = value;
        else if (opt == "--memory-users")
            memory_users = value;
        else if (opt == "--baseline")
            baseline = argv[i + 1];
    }
    const std::string list = user_list(users);
    const std::vector<std::string> bodies = read_bodies(list, users);

    char pattern[] = "/tmp/vok-bench-fleet-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    if (run({BIN + "/cmdmint", "maker-key", "--no-passphrase", dir + "/maker"}).status != 0) return 1;
    const std::string maker = dir + "/maker/maker_private.pem";

    const unsigned cpus = std::max(1U, std::thread::hardware_concurrency());
    std::vector<unsigned> job_counts{1};
    if (cpus > 1) job_counts.push_back(cpus);
    const std::vector<std::string> sample(
        bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(20000, bodies.size())));
    std::printf("%zu users, %d rounds in turns; users/s, median (min-max); load average before: %s\n", bodies.size(),
                rounds, load_average().c_str());
    std::printf(
        "| jobs | cmdmint threads | N processes (--jobs 1 each) | threads / processes (goal >= 0.95) |%s"
        " primitives on as many threads | threads / primitives |\n",
        baseline.empty() ? "" : " earlier cmdmint | / earlier (goal >= 1.25) |");
    std::printf("|---|---|---|---|%s---|---|\n", baseline.empty() ? "" : "---|---|");
    auto mint = [&](const std::string& program, const std::string& from, unsigned jobs) {
        return std::vector<std::string>{program, "request", "--maker-key",        maker, "--user-keys",
                                        from,    "--jobs",  std::to_string(jobs), PLAIN};
    };
    const auto n = static_cast<double>(bodies.size());
    for (unsigned jobs : job_counts) {
        std::vector<std::vector<std::string>> processes;
        for (const auto& slice : slices(dir, list, bodies.size(), jobs))
            processes.push_back(mint(BIN + "/cmdmint", slice, 1));
        std::vector<double> threads, split, earlier, floor;
        for (int r = 0; r < rounds; ++r) {
            const double t = run_together({mint(BIN + "/cmdmint", list, jobs)});
            const double p = run_together(processes);
            const double b = baseline.empty() ? 1 : run_together({mint(baseline, list, jobs)});
            if (t <= 0 || p <= 0 || b <= 0) {
                (void)std::fprintf(stderr, "a cmdmint run failed\n");
                return 1;
            }
            threads.push_back(n / t);
            split.push_back(n / p);
            earlier.push_back(n / b);
            floor.push_back(primitives_rate(sample, jobs));
        }
        auto cell = [](const std::vector<double>& v) {
            char text[64];
            (void)std::snprintf(text, sizeof text, "%.0f (%.0f-%.0f)", median(v), *std::min_element(v.begin(), v.end()),
                                *std::max_element(v.begin(), v.end()));
            return std::string(text);
        };
        std::string against_earlier;
        if (!baseline.empty()) {
            char text[96];
            (void)std::snprintf(text, sizeof text, " %s | %.2f |", cell(earlier).c_str(),
                                median(threads) / median(earlier));
            against_earlier = text;
        }
        std::printf("| %u | %s | %s | %.2f |%s %s | %.2f |\n", jobs, cell(threads).c_str(), cell(split).c_str(),
                    median(threads) / median(split), against_earlier.c_str(), cell(floor).c_str(),
                    median(threads) / median(floor));
        (void)std::fflush(stdout);
    }
    std::printf("load average after: %s\n", load_average().c_str());

    if (memory_users > 0) {
        std::printf("\n");
        const std::string big = dir + "/big.tsv";
        {
            std::ofstream out(big, std::ios::binary);
            for (std::size_t i = 0; i < memory_users; ++i) out << 'm' << i << '\t' << bodies[i % bodies.size()] << '\n';
        }
        std::ofstream(dir + "/passphrase") << "bench passphrase\n";
        if (run({BIN + "/cmdmint", "maker-key", "--passphrase-file", dir + "/passphrase", dir + "/locked"}).status != 0)
            return 1;
        for (const bool locked : {false, true})
            for (const std::string& jobs : {std::string("1"), std::to_string(cpus)}) {
                std::vector<std::string> args{BIN + "/cmdmint", "request", "--user-keys", big, "--jobs", jobs};
                if (locked)
                    args.insert(args.end(), {"--maker-key", dir + "/locked/maker_private.pem", "--passphrase-file",
                                             dir + "/passphrase"});
                else
                    args.insert(args.end(), {"--maker-key", maker});
                args.push_back(PLAIN);
                const Ran ran = run(args, "/dev/null", true);
                std::printf("%zu users, --jobs %s, %s: status %d, %.1f s, peak resident %.1f MiB\n", memory_users,
                            jobs.c_str(), locked ? "encrypted maker key" : "unencrypted maker key", ran.status,
                            ran.seconds, static_cast<double>(ran.peak_kib) / 1024.0);
            }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
