// cmdgate as the desktop runs it, one process per request, against peers run as processes in the
// same rounds: /bin/true (a bare process start) and one `openssl pkeyutl -decrypt` of the same
// ciphertext. The subjects take turns, in an order that rotates every round, so that the machine's
// drift falls on all of them alike; each figure is the median over the rounds, with min and max.
//
//   start-up       cmdgate 'vok://x': start, URL parse, one line, no cryptography
//   verified run   a signed request for "vok://os/x": parse, verify, decrypt, dispatch, no child
//
// Both linkings are measured in the same rounds: cmdgate-e2e-static (a static PIE) and
// cmdgate-e2e-shared (the system's shared libraries, ICU loaded only for an internationalised
// host), the test build's main.cpp, so it writes pub.key into the build's e2e-data folder (do not
// run it while the end-to-end tests run). Measure it on the packages' flags: the ratios depend on
// them. Options: --rounds=N (default 400); --cmdgate=PATH adds another build of cmdgate-e2e's
// main.cpp (same data folder).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_stats.h"
#include "bin/keydesk/user_keys.h"
#include "common/base64.h"
#include "test_support.h"

extern char** environ;

namespace {

const std::string DATA_DIR = VOK_E2E_DATA_DIR;
constexpr int DEFAULT_ROUNDS = 400;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    int status = -1;     // exit status, or -1 when the program did not start or end normally
    double seconds = 0;  // from spawn to reaped, as a caller sees it
    long minor_faults = 0;
};

// Runs argv with stdout to `out_path`, stderr to /dev/null.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out_path) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Outcome outcome;
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return outcome;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {}
    clock_gettime(CLOCK_MONOTONIC, &end);
    outcome.seconds =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    outcome.minor_faults = usage.ru_minflt;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

struct Setup {
    vok::test::TempDir scratch{"vok-bench-cmdgate"};
    std::string root = scratch.path(), home, request, ciphertext_path;
    std::vector<std::string> env;
    bool ok = false;

    Setup() {
        home = root + "/home";
        ::mkdir(home.c_str(), 0700);
        ::mkdir(DATA_DIR.c_str(), 0755);
        if (!vok::keydesk::write_user_keys(home)) return;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
        }
        env.push_back("HOME=" + home);
        const std::string bin = VOK_BIN_DIR;
        if (run({bin + "/cmdmint", "maker-key", "--no-passphrase", root}, env, "/dev/null").status != 0) return;
        std::ofstream(DATA_DIR + "/pub.key", std::ios::binary | std::ios::trunc) << read_all(root + "/pub.key");
        if (run({bin + "/cmdmint", "request", "--force", "--maker-key", root + "/maker_private.pem", "--user-key",
                 home + "/.vok/user_public.pem", "vok://os/x"},
                env, root + "/request")
                .status != 0)
            return;
        request = read_all(root + "/request");
        while (!request.empty() && request.back() == '\n') request.pop_back();
        auto ct = vok::base64_decode(request.substr(request.find("?cmd=") + 5), vok::Base64Alphabet::UrlSafe);
        if (!ct) return;
        ciphertext_path = root + "/ciphertext.bin";
        std::ofstream(ciphertext_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(ct->data()), static_cast<std::streamsize>(ct->size()));
        ok = true;
    }
};

struct Subject {
    std::string name;
    std::vector<std::string> args;
    std::string expected_output;  // checked once before the rounds
    std::vector<double> seconds;
    std::vector<long> faults;
};

}  // namespace

using vok::bench::median;

int main(int argc, char** argv) {
    int rounds = DEFAULT_ROUNDS;
    std::vector<std::pair<std::string, std::string>> cmdgates = {{"static", VOK_CMDGATE_E2E_STATIC},
                                                                 {"shared", VOK_CMDGATE_E2E_SHARED}};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--cmdgate=", 10) == 0) {
            cmdgates.emplace_back(argv[i] + 10, argv[i] + 10);
        } else {
            std::cerr << "usage: bench_cmdgate [--rounds=N] [--cmdgate=PATH]\n";
            return 2;
        }
    }
    // The scratch folder throws when it cannot be made; that is one more way set-up fails.
    std::optional<Setup> prepared;
    try {
        prepared.emplace();
    } catch (const std::exception&) {
        prepared.reset();
    }
    if (!prepared || !prepared->ok) {
        std::cerr << "bench_cmdgate: cannot prepare keys and the request\n";
        return 1;
    }
    const Setup& setup = *prepared;
    std::vector<Subject> subjects = {
        {"/bin/true", {"/bin/true"}, "", {}, {}},
        {"openssl pkeyutl -decrypt",
         {"/usr/bin/openssl", "pkeyutl", "-decrypt", "-inkey", setup.home + "/.vok/user_private.pem", "-in",
          setup.ciphertext_path, "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
          "rsa_mgf1_md:sha256"},
         "vok://os/x",
         {},
         {}},
    };
    for (const auto& [name, path] : cmdgates) {
        subjects.push_back({name + " start-up", {path, "vok://x"}, "cert path: \n", {}, {}});
        subjects.push_back({name + " verified run", {path, setup.request}, "\nSuccess\n", {}, {}});
    }
    const std::string out = setup.root + "/out";
    for (const auto& s : subjects) {
        const Outcome o = run(s.args, setup.env, out);
        const std::string text = read_all(out);
        if (o.status != 0 || text.find(s.expected_output) == std::string::npos) {
            std::cerr << "bench_cmdgate: " << s.name << " did not give the expected output:\n" << text;
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            Subject& s = subjects[(k + static_cast<std::size_t>(round)) % subjects.size()];
            const Outcome o = run(s.args, setup.env, "/dev/null");
            if (o.status != 0) {
                std::cerr << "bench_cmdgate: " << s.name << " failed in round " << round << "\n";
                return 1;
            }
            s.seconds.push_back(o.seconds);
            s.faults.push_back(o.minor_faults);
        }
    }

    std::printf("%d alternating rounds, wall time per process (spawn to reaped)\n", rounds);
    std::printf("%-26s %10s %10s %10s %14s\n", "", "median us", "min us", "max us", "minor faults");
    std::vector<double> medians;
    for (const auto& s : subjects) {
        const auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
        std::vector<long> faults = s.faults;
        std::sort(faults.begin(), faults.end());
        medians.push_back(median(s.seconds));
        std::printf("%-26s %10.0f %10.0f %10.0f %14ld\n", s.name.c_str(), medians.back() * 1e6, *lo * 1e6, *hi * 1e6,
                    faults[faults.size() / 2]);
    }
    std::printf("\n%-26s %22s %24s %22s\n", "cmdgate linked", "start-up / true", "verified run / true",
                "verified / openssl");
    std::printf("%-26s %22s %24s %22s\n", "", "(target <= 1.3)", "(target <= 2.5)", "(target <= 0.5)");
    for (std::size_t k = 2; k + 1 < subjects.size(); k += 2) {
        std::printf("%-26s %21.2fx %23.2fx %21.2fx\n", cmdgates[(k - 2) / 2].first.c_str(), medians[k] / medians[0],
                    medians[k + 1] / medians[0], medians[k + 1] / medians[1]);
    }
    return 0;
}
