// The record of handled links at 10^3, 10^5 and 10^6 entries: the SQLite record against the text
// record it replaced (text_record.{h,cpp}, that code kept unchanged), measured in the same run.
//
//   claim      one new link as the handler does it: open the record, claim, settle (in-process,
//              median over the rounds, the record warm in the page cache)
//   history    the latest 50 entries as --history reads them (in-process, median)
//   handler    the whole handler (cmdgate-notify-e2e) on a new signed link, "vok://maintenance"
//              with one fix: wall time from spawn to reaped and peak RSS (ru_maxrss), median;
//              the same for `--history`. The text record's handler is the test build of the last
//              commit that had it, built by build_old_handler.sh and given as --old-handler=PATH
//              (without it, only the SQLite handler runs).
//
// Options: --sizes=1000,100000,1000000 --rounds=N (default 15; 5 for the text record at 10^6,
// whose claim reads the whole file) --old-handler=PATH. It writes pub.key and operation.yml into
// the build's e2e-data folder and the old build's (do not run it while the end-to-end tests run).
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_stats.h"
#include "bin/cmdgate-notify/handled.h"
#include "bin/keydesk/user_keys.h"
#include "test_support.h"
#include "text_record.h"

namespace {

namespace fs = std::filesystem;
using vok::bench::median;

const std::string NOTIFY_E2E = VOK_NOTIFY_E2E;
const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
const std::string DATA_DIR = VOK_E2E_DATA_DIR;
constexpr std::size_t HISTORY = 50;

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A digest for entry `i`: 64 hex digits, distinct for distinct i.
std::string digest_for(std::uint64_t i, std::uint64_t salt) {
    std::string hex;
    std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + salt;
    for (int part = 0; part < 4; ++part) {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBULL;
        x ^= x >> 31;
        char buf[17];
        (void)std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x));
        hex += buf;
    }
    return hex;
}

void fail(const std::string& what) {
    std::cerr << "bench_handled: " << what << std::endl;
    std::exit(1);
}

// A SQLite record of `n` settled entries, made by the record's own open (its schema) and filled
// in one transaction.
void make_sqlite_record(const std::string& path, std::size_t n) {
    if (auto r = vok::notify::HandledRecord::open(path); !r) fail(r.error());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("cannot open " + path);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO handled (digest, time, state, kind, names, detail, seq)"
                       " VALUES (?1, '2026-12-20T15:18:13Z', 'ran', 'install', 'firefox', '', ?2)",
                       -1, &insert, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string d = digest_for(i, 1);
        sqlite3_bind_text(insert, 1, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i) + 1);
        if (sqlite3_step(insert) != SQLITE_DONE) fail(std::string("insert: ") + sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit");
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);
}

// The text record of `n` entries, as the earlier handler wrote them.
void make_text_record(const std::string& path, std::size_t n) {
    fs::create_directories(fs::path(path).parent_path());
    std::string text;
    text.reserve(n * 103);
    for (std::size_t i = 0; i < n; ++i) text += "2026-12-20T15:18:13Z " + digest_for(i, 1) + " install         \n";
    vok::test::write_whole_file(path, text);
    ::chmod(path.c_str(), 0600);
}

struct Spawned {
    double ms = 0;
    double rss_mib = 0;
    int status = -1;
};

// The bench's own path, for the launcher below.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// `bench_handled --launch PROGRAM ARGS...`: runs PROGRAM from a fresh small process, with fork,
// its output to /dev/null, and prints its wall time (ms) and peak RSS (KiB). A child spawned straight from the bench
// would be charged the bench's own peak: the kernel keeps the largest RSS of every memory the
// process had, and a spawned child shares the parent's until it execs.
int launch(char** argv, char** envp) {
    const double start = now_ms();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    std::printf("%f %ld\n", now_ms() - start, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

Spawned run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& figures) {
    std::vector<std::string> launched = {self_path(), "--launch"};
    launched.insert(launched.end(), argv.begin(), argv.end());
    std::vector<char*> args, envp;
    for (const auto& a : launched) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, figures.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Spawned s;
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) fail("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream line(vok::test::read_whole_file(figures));
    long kib = 0;
    line >> s.ms >> kib;
    s.rss_mib = static_cast<double>(kib) / 1024.0;
    return s;
}

// Keys, a maker key and links for the whole-handler runs.
class Links {
public:
    explicit Links(const std::string& root) : root_(root) {
        fs::create_directories(root + "/home");
        if (auto r = vok::keydesk::write_user_keys(root + "/home"); !r) fail(r.error());
        auto made = vok::test::run_process({CMDMINT, "maker-key", "--no-passphrase", root + "/maker"});
        if (made.exit_code != 0) fail("cmdmint maker-key: " + made.err);
    }
    // The maker key and a catalogue of one fix, for a handler that reads them from `data_dir`.
    void install(const std::string& data_dir) const {
        fs::create_directories(data_dir);
        vok::test::write_whole_file(data_dir + "/pub.key", vok::test::read_whole_file(root_ + "/maker/pub.key"));
        vok::test::write_whole_file(data_dir + "/operation.yml", "version: 1\nissues:\n  a: 'true'\n");
    }
    std::string mint() const {
        auto minted =
            vok::test::run_process({CMDMINT, "request", "--maker-key", root_ + "/maker/maker_private.pem", "--user-key",
                                    root_ + "/home/.vok/user_public.pem", "vok://maintenance?ops=a"});
        if (minted.exit_code != 0) fail("cmdmint request: " + minted.err);
        return minted.out.substr(0, minted.out.find('\n'));
    }
    std::vector<std::string> env(const std::string& state) const {
        return {"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin", "XDG_STATE_HOME=" + state, "LANG=C.UTF-8"};
    }

private:
    std::string root_;
};

struct Figures {
    double claim_ms = 0, history_ms = 0;
    double run_ms = 0, run_rss = 0, history_run_ms = 0, history_rss = 0;
    bool ran = false;
};

template <class F>
double median_ms(int rounds, F&& f) {
    std::vector<double> v;
    for (int r = 0; r < rounds; ++r) {
        const double start = now_ms();
        f(r);
        v.push_back(now_ms() - start);
    }
    return median(v);
}

void whole_handler(Figures& f, const std::string& handler, const Links& links, const std::string& state, int rounds) {
    std::vector<double> ms, rss, hms, hrss;
    for (int r = 0; r < rounds; ++r) {
        const Spawned s = run({handler, links.mint()}, links.env(state), state + "/../figures");
        if (s.status != 0) fail(handler + " failed on a new link (status " + std::to_string(s.status) + ")");
        ms.push_back(s.ms);
        rss.push_back(s.rss_mib);
        const Spawned h = run({handler, "--history"}, links.env(state), state + "/../figures");
        if (h.status != 0) fail(handler + " --history failed");
        hms.push_back(h.ms);
        hrss.push_back(h.rss_mib);
    }
    f.run_ms = median(ms);
    f.run_rss = median(rss);
    f.history_run_ms = median(hms);
    f.history_rss = median(hrss);
    f.ran = true;
}

std::string fixed(double v, int digits = 2) {
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << v;
    return s.str();
}

}  // namespace

int run_bench(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1000, 100000, 1000000};
    int rounds = 15;
    std::string old_handler;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::stringstream list(a.substr(8));
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
        } else if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::stoi(a.substr(9));
        } else if (a.rfind("--old-handler=", 0) == 0) {
            old_handler = a.substr(14);
        } else {
            fail("unknown option " + a);
        }
    }
    const vok::test::TempDir scratch("vok-bench-handled");
    const Links links(scratch.path() + "/keys");
    links.install(DATA_DIR);
    // The old build reads its maker key and catalogue from its own build's e2e-data folder.
    if (!old_handler.empty()) links.install(fs::path(old_handler).parent_path().parent_path().string() + "/e2e-data");

    std::vector<std::pair<Figures, Figures>> rows;  // SQLite, text
    for (std::size_t n : sizes) {
        const std::string base = scratch.path() + "/n" + std::to_string(n);
        const std::string sqlite_state = base + "/sqlite", text_state = base + "/text";
        const std::string sqlite_path = sqlite_state + "/vok/handled.sqlite";
        const std::string text_path = text_state + "/vok/handled";
        make_sqlite_record(sqlite_path, n);
        make_text_record(text_path, n);
        // Written back before anything is timed: a record of 10^6 entries just made leaves some
        // 300 MB to write, which the claims' syncs would wait for.
        ::sync();
        const int text_rounds = n >= 1000000 ? 5 : rounds;
        std::uint64_t next = 0;

        Figures sq, tx;
        sq.claim_ms = median_ms(rounds, [&](int) {
            auto record = vok::notify::HandledRecord::open(sqlite_path);
            if (!record) fail(record.error());
            auto claimed = record->claim(digest_for(next++, 2), vok::notify::current_time_text());
            if (!claimed || *claimed) fail("SQLite claim");
            if (!record->settle(vok::notify::LinkState::Ran, "install", "firefox", "")) fail("SQLite settle");
        });
        tx.claim_ms = median_ms(text_rounds, [&](int) {
            auto record = vok::bench_text::HandledRecord::open(text_path);
            if (!record) fail(record.error());
            auto claimed = record->claim(digest_for(next++, 2), vok::bench_text::current_time_text());
            if (!claimed || *claimed) fail("text claim");
            if (!record->settle("install")) fail("text settle");
        });
        sq.history_ms = median_ms(rounds, [&](int) {
            auto entries = vok::notify::read_handled_record(sqlite_path, HISTORY);
            if (!entries || entries->size() != std::min(n, HISTORY)) fail("SQLite history");
        });
        tx.history_ms = median_ms(text_rounds, [&](int) {
            auto entries = vok::bench_text::read_handled_record(text_path);
            if (!entries || entries->size() < std::min(n, HISTORY)) fail("text history");
        });
        whole_handler(sq, NOTIFY_E2E, links, sqlite_state, 7);
        if (!old_handler.empty()) whole_handler(tx, old_handler, links, text_state, n >= 1000000 ? 3 : 7);
        std::cerr << n << " entries: done (SQLite record " << static_cast<double>(fs::file_size(sqlite_path)) / 1e6
                  << " MB, text " << static_cast<double>(fs::file_size(text_path)) / 1e6 << " MB)" << std::endl;
        rows.emplace_back(sq, tx);
        fs::remove_all(base);
    }

    std::cout << "| entries | claim (ms): SQLite | text | text ÷ SQLite | --history 50 (ms): SQLite | text | text ÷ "
                 "SQLite | handler on a new link: ms, MiB RSS, SQLite | text | --history run: ms, MiB RSS, SQLite | "
                 "text |\n|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto& [sq, tx] = rows[i];
        const auto pair = [](const Figures& f, double ms, double rss) {
            return f.ran ? fixed(ms, 1) + " ms, " + fixed(rss, 1) + " MiB" : std::string("-");
        };
        std::cout << "| " << sizes[i] << " | " << fixed(sq.claim_ms) << " | " << fixed(tx.claim_ms) << " | "
                  << fixed(tx.claim_ms / sq.claim_ms, 1) << "x | " << fixed(sq.history_ms) << " | "
                  << fixed(tx.history_ms) << " | " << fixed(tx.history_ms / sq.history_ms, 1) << "x | "
                  << pair(sq, sq.run_ms, sq.run_rss) << " | " << pair(tx, tx.run_ms, tx.run_rss) << " | "
                  << pair(sq, sq.history_run_ms, sq.history_rss) << " | " << pair(tx, tx.history_run_ms, tx.history_rss)
                  << " |\n";
    }
    const auto& [last, unused] = rows.back();
    (void)unused;
    std::cout << "\nat " << sizes.back() << " entries: claim " << fixed(last.claim_ms) << " ms (goal <= 5), handler "
              << fixed(last.run_rss, 1) << " MiB RSS (goal <= 15), --history " << fixed(last.history_run_ms, 1)
              << " ms as a run, " << fixed(last.history_ms) << " ms in-process (goal <= 50)" << std::endl;
    return 0;
}

int main(int argc, char** argv, char** envp) {
    if (argc > 2 && std::string_view(argv[1]) == "--launch") return launch(argv + 2, envp);
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "bench_handled: " << e.what() << std::endl;
        return 1;
    }
}
