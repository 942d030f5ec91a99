// The handler's record of handled links under faults, with the real handler (its test build,
// which reads the maker key and catalogue from the build's e2e-data folder) as processes: many
// handlers at once on one link, handlers killed at random points, a full disk and a read-only
// record (in a private mount namespace, as root), the record replaced or removed while a link
// runs; and a session without a bus, where the handler starts no program to make one.
//
// Every fix of the catalogue appends the handler's VOK_TRIAL to one log (VOK_RUNS), so the log tells how
// often each link ran whatever became of the handler that ran it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vok::test::read_whole_file;
using vok::test::write_whole_file;

const std::string NOTIFY = VOK_NOTIFY_E2E;
const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
const std::string DATA_DIR = VOK_E2E_DATA_DIR;

using Env = std::map<std::string, std::string>;

// A started process with its output in files.
struct Process {
    pid_t pid = -1;
    std::string out_path, err_path;
};

Process spawn(const std::vector<std::string>& argv, const Env& env, const std::string& io_prefix) {
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) {
        std::string entry = k;
        entry += '=';
        entry += v;
        env_text.push_back(std::move(entry));
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Process p{-1, io_prefix + ".out", io_prefix + ".err"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&p.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

struct Ran {
    int status = -1;  // exit status, or -1 when it did not exit
    int signal = 0;
    std::string out, err;
};

Ran finish(const Process& p) {
    Ran r;
    if (p.pid < 0) return r;
    int status = 0;
    while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_whole_file(p.out_path);
    r.err = read_whole_file(p.err_path);
    return r;
}

Ran run(const std::vector<std::string>& argv, const Env& env, const std::string& io_prefix) {
    return finish(spawn(argv, env, io_prefix));
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// PRAGMA integrity_check of the database at `path` ("ok" when sound), and the number of its
// entries in each state.
std::string integrity(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        out = std::string("cannot open: ") + sqlite3_errmsg(db);
    } else {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) out = sqlite3_errmsg(db);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            if (!out.empty()) out += '|';
            out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

std::map<std::string, int> states(const std::string& path) {
    std::map<std::string, int> count;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT state, count(*) FROM handled GROUP BY state", -1, &stmt, nullptr) ==
            SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                count[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int(stmt, 1);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

// How many lines of `text` are `line`.
int lines_equal(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        n += text.compare(at, nl - at, line) == 0;
        at = nl + 1;
    }
    return n;
}

// The user's keys, a maker key, the catalogue, links minted for them, and a handler's
// environment: no session bus unless one is given.
class World {
public:
    World() {
        root = dir_.path();
        home = root + "/home";
        ::mkdir(home.c_str(), 0700);
        if (auto r = vok::keydesk::write_user_keys(home); !r) throw std::runtime_error(r.error());
        auto made = vok::test::run_process({CMDMINT, "maker-key", "--no-passphrase", root + "/maker"});
        if (made.exit_code != 0) throw std::runtime_error("cmdmint maker-key: " + made.err);
        ::mkdir(DATA_DIR.c_str(), 0755);
        write_whole_file(DATA_DIR + "/pub.key", read_whole_file(root + "/maker/pub.key"));
        write_whole_file(DATA_DIR + "/operation.yml",
                         "version: 1\nissues:\n  count: echo \"$VOK_TRIAL\" >> \"$VOK_RUNS\"\n"
                         "  slow: echo \"$VOK_TRIAL\" >> \"$VOK_RUNS\"; touch \"$VOK_MARK\"; sleep 0.5\n");
        ::mkdir((root + "/io").c_str(), 0700);
    }

    // `n` links of `plain`, each its own ciphertext, minted by cmdmint in parallel.
    std::vector<std::string> mint(int n, const std::string& plain = "vok://maintenance?ops=count") const {
        std::vector<std::string> urls(static_cast<std::size_t>(n));
        std::vector<std::thread> workers;
        std::atomic<int> next{0};
        workers.reserve(8);
        for (int w = 0; w < 8; ++w)
            workers.emplace_back([&] {
                for (int i; (i = next++) < n;) {
                    auto minted =
                        vok::test::run_process({CMDMINT, "request", "--maker-key", root + "/maker/maker_private.pem",
                                                "--user-key", home + "/.vok/user_public.pem", plain});
                    urls[static_cast<std::size_t>(i)] = minted.out.substr(0, minted.out.find('\n'));
                }
            });
        for (auto& w : workers) w.join();
        return urls;
    }

    Env env(const std::string& state, const std::string& trial) const {
        return {{"HOME", home},       {"PATH", "/usr/bin:/bin"}, {"XDG_STATE_HOME", state},
                {"VOK_TRIAL", trial}, {"VOK_RUNS", runs_log()},  {"VOK_MARK", root + "/io/mark-" + trial}};
    }

    Ran handler(const std::string& url, const Env& env) const {
        return run({NOTIFY, url}, env, io(env.at("VOK_TRIAL")));
    }
    Ran history(const Env& env) const { return run({NOTIFY, "--history"}, env, io("history-" + env.at("VOK_TRIAL"))); }

    std::string io(const std::string& name) const { return root + "/io/" + name; }
    std::string runs_log() const { return root + "/runs.log"; }
    int runs(const std::string& trial) const { return lines_equal(read_whole_file(runs_log()), trial); }

    vok::test::TempDir dir_{"vok-handled-faults"};
    std::string root, home;
};

// A private session bus that lets a monitor see every call, and dbus-monitor writing the
// notifications sent on it to a file. There is no notification service: a call fails at once,
// after the monitor has seen it.
class WatchedBus {
public:
    WatchedBus(const std::string& folder, const std::string& listen) : folder_(folder) {
        ::mkdir(folder.c_str(), 0700);
        const std::string config = folder + "/bus.conf";
        write_whole_file(config,
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>" +
                             listen +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {},
                        folder + "/daemon");
        if (!wait_for([&] { return read_whole_file(daemon_.out_path).find('\n') != std::string::npos; }, 10s))
            throw std::runtime_error("dbus-daemon gave no address");
        const std::string printed = read_whole_file(daemon_.out_path);
        address = printed.substr(0, printed.find('\n'));
        monitor_ = spawn({"/usr/bin/dbus-monitor", "--address", address,
                          "type='method_call',interface='org.freedesktop.Notifications'"},
                         {}, folder + "/monitor");
        if (!wait_for([&] { return read_whole_file(monitor_.out_path).find("NameLost") != std::string::npos; }, 10s))
            throw std::runtime_error("dbus-monitor did not start: " + read_whole_file(monitor_.err_path));
    }
    WatchedBus(const WatchedBus&) = delete;
    WatchedBus& operator=(const WatchedBus&) = delete;
    ~WatchedBus() {
        for (pid_t pid : {monitor_.pid, daemon_.pid}) {
            if (pid < 0) continue;
            ::kill(pid, SIGTERM);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }
    // Whether a notification with `text` in its summary or body has been sent, within 5 s.
    bool saw(const std::string& text) const {
        return wait_for([&] { return read_whole_file(monitor_.out_path).find(text) != std::string::npos; }, 5s);
    }
    std::string seen() const { return read_whole_file(monitor_.out_path); }

    std::string address;

private:
    std::string folder_;
    Process daemon_, monitor_;
};

constexpr const char* RECORD_UNUSABLE = "VOK could not use its list of handled links, so nothing ran.";

// 20 handlers started together on one link, 50 times: the link runs once, and every other
// handler says it was handled already. Every other trial starts without a record, so that the
// handlers also race to make it.
TEST(HandledRecordFaults, TwentyHandlersAtOnceRunALinkOnce) {
    World world;
    constexpr int TRIALS = 50, HANDLERS = 20;
    const auto urls = world.mint(TRIALS);
    const std::string shared = world.root + "/state";
    for (int t = 0; t < TRIALS; ++t) {
        const std::string trial = "t" + std::to_string(t);
        const std::string state = t % 2 == 0 ? world.root + "/state-" + trial : shared;
        std::vector<Process> handlers;
        handlers.reserve(HANDLERS);
        for (int h = 0; h < HANDLERS; ++h)
            handlers.push_back(spawn({NOTIFY, urls[static_cast<std::size_t>(t)]}, world.env(state, trial),
                                     world.io(trial + "-" + std::to_string(h))));
        int replays = 0;
        for (const auto& p : handlers) {
            const Ran r = finish(p);
            ASSERT_EQ(r.status, 0) << trial << ": " << r.err;
            replays += r.err.find("runs only once") != std::string::npos;
        }
        EXPECT_EQ(world.runs(trial), 1) << trial;
        EXPECT_EQ(replays, HANDLERS - 1) << trial;
        EXPECT_EQ(integrity(state + "/vok/handled.sqlite"), "ok");
    }
    EXPECT_EQ((states(shared + "/vok/handled.sqlite")), (std::map<std::string, int>{{"ran", TRIALS / 2}}));
}

// 1,000 handlers killed (SIGKILL) at random points of their run, eight at a time on one record:
// after each, the record is sound and --history reads it, and the same link opened again runs
// only if the killed handler had not got as far as the record. No link ever runs twice.
TEST(HandledRecordFaults, KilledAtRandomPointsALinkNeverRunsTwice) {
    World world;
    constexpr int TRIALS = 1000, WORKERS = 8;
    const auto urls = world.mint(TRIALS);
    const std::string state = world.root + "/state";
    const std::string record = state + "/vok/handled.sqlite";

    // A whole run's length, to spread the kills over it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(world.handler(world.mint(1)[0], world.env(state, "calibrate")).status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const unsigned seed = std::random_device{}();
    std::cout << "a whole run: " << whole.count() << " us; seed " << seed << std::endl;

    std::atomic<int> next{0}, unsound{0}, unreadable{0}, twice{0}, failed{0}, ran_after_kill{0};
    std::vector<std::thread> workers;
    workers.reserve(WORKERS);
    for (int w = 0; w < WORKERS; ++w)
        workers.emplace_back([&, w] {
            std::mt19937 random(seed + static_cast<unsigned>(w));
            std::uniform_int_distribution<long> delay(0, whole.count() * 3 / 2);
            for (int t; (t = next++) < TRIALS;) {
                const std::string trial = "k" + std::to_string(t);
                const auto& url = urls[static_cast<std::size_t>(t)];
                const Process p = spawn({NOTIFY, url}, world.env(state, trial), world.io(trial));
                std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
                ::kill(p.pid, SIGKILL);
                (void)finish(p);
                if (integrity(record) != "ok") ++unsound;
                if (world.history(world.env(state, trial)).status != 0) ++unreadable;
                const Ran again = world.handler(url, world.env(state, trial + "-again"));
                if (again.status != 0) ++failed;
                if (again.err.find("runs only once") == std::string::npos) ++ran_after_kill;
            }
        });
    for (auto& w : workers) w.join();
    // A shell a killed handler had started may still be writing.
    std::this_thread::sleep_for(200ms);
    const std::string log = read_whole_file(world.runs_log());
    for (int t = 0; t < TRIALS; ++t) {
        const std::string trial = "k" + std::to_string(t);
        if (lines_equal(log, trial) + lines_equal(log, trial + "-again") > 1) ++twice;
    }
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(unsound, 0);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(integrity(record), "ok");
    std::cout << "opened again after the kill and ran: " << ran_after_kill << " of " << TRIALS << "; states:";
    for (const auto& [s, n] : states(record)) std::cout << ' ' << s << '=' << n;
    std::cout << std::endl;
    // The kills fell on both sides of the claim.
    EXPECT_GT(ran_after_kill, 0);
    EXPECT_LT(ran_after_kill, TRIALS);
}

// A private mount namespace for this test process, so that its mounts are its own.
bool private_mounts() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Fills the file system of `folder` but for `spare` bytes.
void fill(const std::string& folder, long spare) {
    const std::string filler = folder + "/filler";
    FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {}
    (void)std::fclose(f);
    const auto size = static_cast<long>(std::filesystem::file_size(filler));
    ASSERT_EQ(::truncate(filler.c_str(), size > spare ? size - spare : 0), 0);
}

// On a full disk a link either runs once (the claim fitted) or fails closed, telling the user;
// the record stays sound, and once there is room again a link that did not run runs. The disk
// is left full to a few sizes around what a claim needs.
TEST(HandledRecordFaults, AFullDiskFailsClosedWithTheNotification) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs needs root (in a private mount namespace)";
    World world;
    ASSERT_TRUE(private_mounts()) << std::strerror(errno);
    WatchedBus bus(world.root + "/bus", "unix:dir=" + world.root + "/bus");
    // Without another connection the claim needs room for the WAL's index file first; with a
    // reader holding the record open (its index made) the claim's own commit meets the full disk.
    struct Fill {
        long spare;
        bool held_open;
    };
    std::vector<Fill> fills;
    for (long spare : {0L, 2048L, 4096L, 8192L, 16384L, 32768L, 36864L, 45056L, 65536L})
        fills.push_back({spare, false});
    for (long spare : {0L, 1024L, 4096L, 8192L, 12288L, 16384L, 65536L}) fills.push_back({spare, true});
    const auto urls = world.mint(2 * static_cast<int>(fills.size()));
    int refused = 0;
    for (std::size_t i = 0; i < fills.size(); ++i) {
        const std::string trial = std::string(fills[i].held_open ? "held" : "spare") + std::to_string(fills[i].spare);
        const std::string state = world.root + "/" + trial;
        ::mkdir(state.c_str(), 0700);
        ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
        Env env = world.env(state, trial);
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
        // A record with an entry, then the disk full.
        ASSERT_EQ(world.handler(urls[2 * i], world.env(state, trial + "-first")).status, 0);
        const std::string record = state + "/vok/handled.sqlite";
        sqlite3* reader = nullptr;
        if (fills[i].held_open) {
            ASSERT_EQ(sqlite3_open_v2(record.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM handled", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        fill(state, fills[i].spare);

        const Ran full = world.handler(urls[2 * i + 1], env);
        sqlite3_close(reader);
        if (full.status == 0) {
            EXPECT_EQ(world.runs(trial), 1) << trial;
        } else {
            ++refused;
            EXPECT_EQ(full.status, 101) << trial << ": " << full.err;
            EXPECT_EQ(world.runs(trial), 0) << trial;
            EXPECT_NE(full.err.find(record), std::string::npos) << trial << ": " << full.err;
            EXPECT_TRUE(bus.saw(RECORD_UNUSABLE)) << trial << ": " << bus.seen();
        }
        // Reading a WAL database makes its index file when no connection has it open, so only
        // with room again is the record read; it is then as the last commit left it.
        std::filesystem::remove(state + "/filler");
        EXPECT_EQ(integrity(record), "ok") << trial;
        const Ran listed = world.history(env);
        EXPECT_EQ(listed.status, 0) << trial << ": " << listed.err;
        EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), full.status == 0 ? 2 : 1) << listed.out;
        const Ran again = world.handler(urls[2 * i + 1], env);
        EXPECT_EQ(again.status, 0) << trial << ": " << again.err;
        EXPECT_EQ(world.runs(trial), 1) << trial << ": " << again.err;
        EXPECT_EQ(integrity(record), "ok") << trial;
        std::cout << trial << ": " << (full.status == 0 ? "ran" : "refused, " + full.err.substr(0, full.err.find('\n')))
                  << std::endl;
    }
    EXPECT_GT(refused, 0);
}

// A record that cannot be written (a read-only file system; for a user other than root, a
// read-only file and folder) runs nothing, and the user is told why.
TEST(HandledRecordFaults, AReadOnlyRecordFailsClosedWithTheNotification) {
    World world;
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_TRUE(private_mounts()) << std::strerror(errno);
    }
    WatchedBus bus(world.root + "/bus", "unix:dir=" + world.root + "/bus");
    const auto urls = world.mint(2);
    const std::string state = world.root + "/state";
    ::mkdir(state.c_str(), 0700);
    if (as_root) {
        ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
    }
    ASSERT_EQ(world.handler(urls[0], world.env(state, "first")).status, 0);
    const std::string folder = state + "/vok";
    if (as_root) {
        ASSERT_EQ(::mount(nullptr, state.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    } else {
        ASSERT_EQ(::chmod((folder + "/handled.sqlite").c_str(), 0400), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    }
    Env env = world.env(state, "read-only");
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    const Ran r = world.handler(urls[1], env);
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(world.runs("read-only"), 0);
    EXPECT_NE(r.err.find(folder + "/handled.sqlite"), std::string::npos) << r.err;
    EXPECT_TRUE(bus.saw(RECORD_UNUSABLE)) << bus.seen();
    EXPECT_TRUE(bus.saw("Link not handled")) << bus.seen();
    if (!as_root) ::chmod(folder.c_str(), 0700);
}

// The record replaced (by a copy of itself, or by another record) or removed while a link runs:
// the handler does not write its outcome into whatever is at the path now, and that file is
// sound, readable, and holds no entry of the running link but whole ones.
TEST(HandledRecordFaults, ARecordReplacedOrRemovedDuringARunGetsNoTornEntry) {
    World world;
    const auto urls = world.mint(4, "vok://maintenance?ops=slow");
    struct Case {
        std::string name, error;
        std::function<void(const std::string& record)> act;
        std::map<std::string, int> after;  // the entries of the record at the path, by state
    };
    const std::string other_state = world.root + "/other";
    ASSERT_EQ(world.handler(urls[3], world.env(other_state, "other")).status, 0);
    const std::string other = other_state + "/vok/handled.sqlite";
    const std::vector<Case> cases = {
        {"copied over",
         "replaced",
         [&](const std::string& record) {
             std::filesystem::copy_file(record, record + ".copy");
             ASSERT_EQ(::rename((record + ".copy").c_str(), record.c_str()), 0);
         },
         {{"started", 1}}},
        {"another record",
         "replaced",
         [&](const std::string& record) {
             std::filesystem::copy_file(other, record + ".other");
             ASSERT_EQ(::rename((record + ".other").c_str(), record.c_str()), 0);
         },
         {{"ran", 1}}},
        {"removed", "removed", [&](const std::string& record) { ASSERT_EQ(::unlink(record.c_str()), 0); }, {}},
    };
    std::vector<std::thread> runs;
    std::vector<std::string> failures(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string trial = "case" + std::to_string(i);
        const std::string state = world.root + "/" + trial;
        const std::string record = state + "/vok/handled.sqlite";
        const Process p = spawn({NOTIFY, urls[i]}, world.env(state, trial), world.io(trial));
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(world.root + "/io/mark-" + trial); }, 10s));
        cases[i].act(record);
        const Ran r = finish(p);
        EXPECT_EQ(r.status, 0) << cases[i].name << ": " << r.err;
        EXPECT_EQ(world.runs(trial), 1) << cases[i].name;
        EXPECT_NE(r.err.find(cases[i].error + " while in use"), std::string::npos) << cases[i].name << ": " << r.err;
        if (std::filesystem::exists(record)) {
            EXPECT_EQ(integrity(record), "ok") << cases[i].name;
            EXPECT_EQ(world.history(world.env(state, trial)).status, 0) << cases[i].name;
        }
        EXPECT_EQ(states(record), cases[i].after) << cases[i].name;
        // A copy still holds the link as started: opened again, it does not run.
        if (cases[i].name == "copied over") {
            const Ran again = world.handler(urls[i], world.env(state, trial + "-again"));
            EXPECT_NE(again.err.find("runs only once"), std::string::npos) << again.err;
            EXPECT_EQ(world.runs(trial + "-again"), 0);
        }
    }
}

// Without a session bus (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus) but with a display,
// the handler starts no program to make a bus: it says so, and the link runs all the same. With
// a bus at $XDG_RUNTIME_DIR/bus alone, the notification is sent there.
TEST(HandledRecordFaults, WithoutASessionBusNoProgramIsStarted) {
    World world;
    const std::string bin = world.root + "/bin";
    ::mkdir(bin.c_str(), 0700);
    const std::string started = world.root + "/started.log";
    for (const char* name : {"dbus-launch", "dbus-daemon"}) {
        write_whole_file(bin + "/" + name, "#!/bin/sh\necho \"$0 $*\" >> '" + started + "'\nexit 1\n");
        ::chmod((bin + "/" + name).c_str(), 0755);
    }
    const std::string runtime = world.root + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    const auto urls = world.mint(2);
    Env env = world.env(world.root + "/state", "no-bus");
    env["PATH"] = bin + ":/usr/bin:/bin";
    env["DISPLAY"] = ":97";
    env["XDG_RUNTIME_DIR"] = runtime;
    const Ran r = world.handler(urls[0], env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(world.runs("no-bus"), 1);
    EXPECT_NE(r.err.find("no notification: no session bus"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(started)) << read_whole_file(started);

    const WatchedBus bus(world.root + "/bus", "unix:path=" + runtime + "/bus");
    env["VOK_TRIAL"] = "runtime-bus";
    const Ran told = world.handler(urls[1], env);
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_TRUE(bus.saw("Fixes done")) << bus.seen() << told.err;
    EXPECT_FALSE(std::filesystem::exists(started)) << read_whole_file(started);
}

}  // namespace
