// The installed "vok:" URL handler on a desktop of its own: the tree that `cmake --install`
// puts under DESTDIR, registered in scratch XDG folders, opened with xdg-open on a virtual
// display (Xvfb), with Debian's notification daemon dunst on a private session bus.
//
// In the installed tree, cmdgate-notify is replaced by a small script that writes down the
// argument it was given and runs the handler's test build (which reads the maker key and
// catalogue from the build's e2e-data folder), so the test sees both what reached the handler
// and what it did. The stand-ins for konsole, pkexec and the package tools are first on PATH;
// the rest of PATH is /usr/bin and /bin only, and the case without a terminal has a PATH of its
// own, so a real konsole on the machine is never found where the test means none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/keydesk/user_keys.h"
#include "keydesk_x11.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vok::test::Child;
using vok::test::read_whole_file;
using vok::test::RunResult;
using vok::test::wait_until;
using vok::test::write_whole_file;

// These locations are compiled in as preprocessor definitions, so the test binary works on the
// build tree and source tree it was built for, whatever the current folder is.
const std::string BUILD_DIR = VOK_BUILD_DIR;
const std::string NOTIFY_E2E = VOK_NOTIFY_E2E;
const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
const std::string DATA_DIR = VOK_E2E_DATA_DIR;
const std::string STANDINS = std::string(VOK_SOURCE_DIR) + "/protocol/tests/standins";
const std::string ARTIFACTS = VOK_ARTIFACTS_DIR;
const std::string HANDLER_ID = "org.norvak.vok.cmdgate.desktop";

using Env = std::map<std::string, std::optional<std::string>>;

// Hands the exit code back unchecked. Set-up code turns a failure into an exception with the
// program's own output, while tests compare the code with the one they expect.
RunResult run(const std::vector<std::string>& argv, const Env& env) {
    vok::test::RunOptions options;
    options.env = env;
    return vok::test::run_process(argv, options);
}

// The first line of `text`, without its line feed.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A private session bus (dbus-daemon) without activatable services, so nothing starts on its
// own; its address once it listens.
class SessionBus {
public:
    // Returns once the bus has an address, so a constructed object can be used at once.
    // "unix:dir=" lets the daemon pick a socket name inside the folder, which is why the address
    // has to be read back and cannot be composed here.
    explicit SessionBus(const std::string& folder) {
        ::mkdir(folder.c_str(), 0700);
        const std::string config = folder + "/bus.conf";
        write_whole_file(config,
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <type>session</type>\n"
                         "  <listen>unix:dir=" +
                             folder +
                             "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n");
        const std::string address_file = folder + "/address";
        // --nofork keeps the bus in the very process that Child started instead of a detached
        // copy, and --print-address=1 writes the address to standard output, which is collected in
        // address_file.
        daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config,
                                                                   "--nofork", "--print-address=1"},
                                          Env{}, address_file, folder + "/daemon.log");
        // The line feed is awaited, not just some text, because a read could otherwise catch half
        // an address. The result of the wait is not looked at: if nothing was printed in time,
        // address_ ends up empty and the next check throws.
        wait_until([&] { return read_whole_file(address_file).find('\n') != std::string::npos; }, 10s);
        address_ = first_line(read_whole_file(address_file));
        if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// One notification as the tests compare it, taken from dunst's history. The urgency is one of the
// names in URGENCY_TIMEOUTS, or a "timeout ..." text when none matches.
struct Notice {
    std::string summary, body, urgency, icon;
};

// dunst 1.9's history leaves out the urgency; each urgency gets a timeout of its own (long
// enough never to expire in a test), and the history's timeout tells the urgency back.
struct UrgencyTimeout {
    const char* urgency;
    long seconds;
};
// The three values must differ from each other, since they are the only thing that tells the
// urgencies apart. The same table fills dunstrc and is searched by urgency_of_timeout(), and
// dunstrc picks the entries by position, so the order low, normal, critical matters too.
constexpr UrgencyTimeout URGENCY_TIMEOUTS[] = {{"LOW", 3001}, {"NORMAL", 3002}, {"CRITICAL", 3003}};

// dunstrc takes seconds while the history reports microseconds: 3001000000 equals 3001 * 1000000
// and so gives "LOW".
std::string urgency_of_timeout(long long microseconds) {
    for (const auto& u : URGENCY_TIMEOUTS)
        if (u.seconds * 1000000LL == microseconds) return u.urgency;
    // An unknown timeout becomes a text that equals no urgency name, so the comparison in the test
    // fails and prints the number.
    return "timeout " + std::to_string(microseconds);
}

class Desktop {
public:
    Desktop() {
        root = scratch_.path();
        stage = root + "/stage";
        home = root + "/home";
        other_home = root + "/other";
        for (const auto& d :
             {home, other_home, root + "/maker", root + "/data-home", root + "/config", root + "/config-dirs"})
            ::mkdir(d.c_str(), 0700);

        // The installed tree, as a package would carry it.
        auto installed =
            run({"/usr/bin/env", "DESTDIR=" + stage, "cmake", "--install", BUILD_DIR, "--prefix", "/usr"}, {});
        if (installed.exit_code != 0)
            throw std::runtime_error("cmake --install failed: " + installed.out + installed.err);
        usr = stage + "/usr";
        const std::string handler = usr + "/bin/cmdgate-notify";
        std::filesystem::remove(handler);
        write_whole_file(
            handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + argument_log() + "'\nexec '" + NOTIFY_E2E + "' \"$@\"\n");
        ::chmod(handler.c_str(), 0755);
        auto updated = run({"/usr/bin/update-desktop-database", usr + "/share/applications"}, {});
        if (updated.exit_code != 0) throw std::runtime_error("update-desktop-database failed: " + updated.err);

        // Keys: the user's (as keydesk writes them), another user's, and the maker's.
        if (auto r = vok::keydesk::write_user_keys(home); !r) throw std::runtime_error(r.error());
        if (auto r = vok::keydesk::write_user_keys(other_home); !r) throw std::runtime_error(r.error());
        auto made = run({CMDMINT, "maker-key", "--no-passphrase", root + "/maker"}, {});
        if (made.exit_code != 0) throw std::runtime_error("cmdmint maker-key: " + made.err);
        ::mkdir(DATA_DIR.c_str(), 0755);
        write_whole_file(DATA_DIR + "/pub.key", read_whole_file(root + "/maker/pub.key"));
        write_whole_file(
            DATA_DIR + "/operation.yml",
            "version: 1\nissues:\n  a: echo fix-a\n  b: echo fix-b\n  fail: echo no disk here >&2; exit 3\n"
            "  slow: sleep 1; echo slow >> '" +
                root + "/slow.log'\n");

        no_terminal_bin = bin_without("konsole");
        no_kiv_bin = bin_without("kiv");

        display = std::make_unique<vok::test::VirtualDisplay>(1024, 768, root + "/xvfb.log");
        bus = std::make_unique<SessionBus>(root + "/bus");
        quiet_bus = std::make_unique<SessionBus>(root + "/quiet-bus");
        write_whole_file(root + "/dunstrc",
                         "[global]\n"
                         "    font = DejaVu Sans 11\n"
                         "    width = 460\n"
                         "    origin = top-right\n"
                         "    offset = 10x10\n"
                         "    markup = full\n"
                         "    format = \"<b>%s</b>\\n%b\"\n"
                         "    icon_path = " +
                             usr +
                             "/share/icons/hicolor/scalable/apps\n"
                             "    max_icon_size = 48\n"
                             "[urgency_low]\n    timeout = " +
                             std::to_string(URGENCY_TIMEOUTS[0].seconds) +
                             "\n[urgency_normal]\n    timeout = " + std::to_string(URGENCY_TIMEOUTS[1].seconds) +
                             "\n[urgency_critical]\n    timeout = " + std::to_string(URGENCY_TIMEOUTS[2].seconds) +
                             "\n");
        // The daemon reads the system's MIME data too, as on any desktop: without it the image
        // loader cannot tell the SVG icon's type and draws none.
        Env daemon_env = env();
        daemon_env["XDG_DATA_DIRS"] = usr + "/share:/usr/share";
        dunst = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dunst", "-config", root + "/dunstrc"},
                                        daemon_env, root + "/dunst.out", root + "/dunst.err");
        if (!wait_until([&] { return dunstctl({"is-paused"}).exit_code == 0; }, 20s))
            throw std::runtime_error("dunst did not come up: " + read_whole_file(root + "/dunst.err"));
    }

    // The session the handler runs in: the scratch XDG folders, the display and the bus, the
    // installed programs and the stand-ins first on PATH, and no desktop named.
    Env env() const {
        return {
            {"HOME", home},
            {"PATH", usr + "/bin:" + STANDINS + ":/usr/bin:/bin"},
            {"DISPLAY", display ? display->name() : ""},
            {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : ""},
            {"XDG_DATA_HOME", root + "/data-home"},
            {"XDG_DATA_DIRS", usr + "/share"},
            {"XDG_CONFIG_HOME", root + "/config"},
            {"XDG_CONFIG_DIRS", root + "/config-dirs"},
            {"XDG_STATE_HOME", root + "/state"},
            {"VOK_STANDIN_LOG", standin_log()},
            {"VOK_STANDIN_TERMINAL_OUTPUT", "terminal window opened"},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"DESKTOP_SESSION", std::nullopt},
            {"KDE_FULL_SESSION", std::nullopt},
            {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"BROWSER", std::nullopt},
        };
    }

    // Runs in env(), so it reaches the daemon on the private bus and not one in the developer's
    // own session.
    RunResult dunstctl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/dunstctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env());
    }

    // Closes what is shown and returns the notifications closed since the last clear(), oldest
    // first (dunstctl history lists closed ones only, newest first).
    std::vector<Notice> closed_notices() const {
        // Does not move seen_id forward, so a second call without clear() in between returns the
        // same notices again.
        std::vector<Notice> notices;
        // history() has already closed whatever was on screen, so notices still showing are
        // included. The id test drops those of earlier runs, which stay in dunst's history.
        for (const auto& n : history())
            if (n["id"]["data"].get<long>() > seen_id)
                notices.push_back({n["summary"]["data"].get<std::string>(), n["body"]["data"].get<std::string>(),
                                   urgency_of_timeout(n["timeout"]["data"].get<long long>()),
                                   n["icon_path"]["data"].get<std::string>()});
        // dunst lists the newest first, while callers read the notices in the order of the events.
        std::reverse(notices.begin(), notices.end());
        return notices;
    }

    // Forgets the notifications so far and the stand-ins' and the cmdgate script's records.
    void clear() {
        // Reading the history also closes what is on screen, so the count of displayed
        // notifications starts from zero for the next run. The largest id is kept, whatever the
        // order of the list. The records may not exist yet, which is why the results of the unlink
        // calls are ignored.
        for (const auto& n : history()) seen_id = std::max(seen_id, n["id"]["data"].get<long>());
        ::unlink(standin_log().c_str());
        ::unlink(argument_log().c_str());
        ::unlink((root + "/slow.log").c_str());
    }

    // A request URL from cmdmint for the user at `for_home` (default: the user's own); --force,
    // since some of these requests are meant to be refused or to do nothing.
    std::string mint(const std::string& plain, const std::string& for_home = "") const {
        auto minted = run({CMDMINT, "request", "--force", "--maker-key", root + "/maker/maker_private.pem",
                           "--user-key", (for_home.empty() ? home : for_home) + "/.vok/user_public.pem", plain},
                          {});
        EXPECT_EQ(minted.exit_code, 0) << minted.err;
        return first_line(minted.out);
    }

    // A folder for PATH with sh and every stand-in but `left_out`.
    std::string bin_without(const std::string& left_out) const {
        std::string bin = root + "/bin-without-" + left_out;
        ::mkdir(bin.c_str(), 0700);
        std::filesystem::create_symlink("/bin/sh", bin + "/sh");
        for (const auto& entry : std::filesystem::directory_iterator(STANDINS)) {
            if (entry.path().filename() == left_out) continue;
            std::filesystem::create_symlink(entry.path(), bin + "/" + entry.path().filename().string());
        }
        return bin;
    }

    std::string argument_log() const { return root + "/cmdgate-argument"; }
    std::string standin_log() const { return root + "/standins.log"; }

    vok::test::TempDir scratch_{"vok-url-handler"};
    std::string root, stage, usr, home, other_home, no_terminal_bin, no_kiv_bin;
    std::unique_ptr<vok::test::VirtualDisplay> display;
    std::unique_ptr<SessionBus> bus, quiet_bus;
    std::unique_ptr<Child> dunst;
    // The highest notification id that clear() has seen; closed_notices() returns only those above
    // it.
    long seen_id = 0;

private:
    // Closing first is what makes the result complete, since a notification enters dunst's history
    // when it closes. As a side effect every reader of the history empties the screen, so pictures
    // and counts have to be taken before.
    nlohmann::json history() const {
        dunstctl({"close-all"});
        // dunst wraps its list in an outer array, hence the [0]. In the same way each field of an
        // entry is an object whose value sits under "data".
        return nlohmann::json::parse(dunstctl({"history"}).out)["data"][0];
    }
};

// The two halves of a minted "vok:/CERT?cmd=CMD".
struct Parts {
    std::string cert, cmd;
};
// Expects the plain form that cmdmint prints, with "?cmd=" present. For "vok:/AB?cmd=CD" q is 7,
// so cert is the 2 characters from position 5, "AB", and cmd starts at 12, "CD".
Parts split(const std::string& url) {
    const auto q = url.find("?cmd=");
    return {url.substr(5, q - 5), url.substr(q + 5)};
}
// Base64 padding that cmdmint leaves out.
std::string padded(std::string text) {
    while (text.size() % 4 != 0) text += '=';
    // A text of 6 characters has gained two signs here, one of 7 a single sign, and one of 8 or an
    // empty one none.
    return text;
}

// One Desktop serves the whole suite, because installing, making keys and starting the servers is
// too slow to repeat for each test. The record of handled links is therefore shared as well: a
// test must mint its own links or point XDG_STATE_HOME elsewhere.
class UrlHandler : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop = new Desktop(); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override { desktop->clear(); }

    static RunResult xdg_open(const std::string& url) { return run({"/usr/bin/xdg-open", url}, desktop->env()); }
    static RunResult handler(const std::string& url, const Env& changes = {}) {
        // Starts the installed program directly, without xdg-open's lookup. `changes` replaces
        // single variables of the normal session and leaves the rest, and an entry without a value
        // takes its variable away.
        Env env = desktop->env();
        for (const auto& [k, v] : changes) env[k] = v;
        return run({desktop->usr + "/bin/cmdgate-notify", url}, env);
    }
    // Waits for the one notification of a run, saves a picture of the screen with it when `shot`
    // is given, and returns it closed.
    static Notice one_notice(const std::string& name, const std::string& shot = "") {
        // The notification may appear slightly after the handler has ended, hence the wait. The
        // count must be exactly 1, so a run that shows two notifications times out and fails here.
        const bool shown = wait_until([] { return desktop->dunstctl({"count", "displayed"}).out == "1\n"; }, 10s);
        EXPECT_TRUE(shown) << name << ": " << desktop->dunstctl({"count", "displayed"}).out;
        if (shown && !shot.empty()) {
            std::filesystem::create_directories(ARTIFACTS);
            EXPECT_TRUE(vok::test::screenshot(desktop->display->name(), ARTIFACTS + "/url-handler-" + shot + ".png"));
        }
        // Comes after the picture, because reading the notices closes them.
        const auto notices = desktop->closed_notices();
        EXPECT_EQ(notices.size(), 1u) << name;
        // Without a notice an empty one is returned, so the caller's comparisons fail with
        // readable messages and back() is not called on an empty vector.
        return notices.empty() ? Notice{} : notices.back();
    }
    static bool is_our_icon(const Notice& n) {
        const std::string name = "/hicolor/scalable/apps/org.norvak.vok.svg";
        // Compares the end of the path only, as the front is the scratch folder. The size test
        // comes first because the subtraction would wrap around for a shorter path.
        return n.icon.size() > name.size() && n.icon.compare(n.icon.size() - name.size(), name.size(), name) == 0;
    }
    // The notification body never repeats the request.
    static void expect_no_request_text(const std::vector<Notice>& notices, const Parts& p) {
        // The first 16 characters are enough to look for: a body that quoted a shortened
        // certificate or command would still contain them.
        for (const auto& n : notices) {
            EXPECT_EQ(n.body.find(p.cert.substr(0, 16)), std::string::npos) << n.body;
            EXPECT_EQ(n.body.find(p.cmd.substr(0, 16)), std::string::npos) << n.body;
        }
    }
    static inline Desktop* desktop = nullptr;
};

TEST_F(UrlHandler, IsTheDefaultForVokLinks) {
    auto query = run({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/vok"}, desktop->env());
    EXPECT_EQ(query.out, HANDLER_ID + "\n") << query.err;
}

const std::string TERMINAL = "terminal window opened\n";
// What the handler's terminal shows around `command` when it ends with 0.
std::string terminal_shows(const std::string& command) {
    return TERMINAL + "VOK runs: " + command + "\n\n\nDone. Press Enter or close this window to close it.\n";
}
// The stand-ins' log from pkexec on: the terminal's own arguments carry the handler's script.
std::string after_terminal(const std::string& log) {
    const auto at = log.find("== pkexec\n");
    return at == std::string::npos ? log : log.substr(at);
}

TEST_F(UrlHandler, XdgOpenHandsTheUrlOverByteForByteAndTheRequestIsCarriedOut) {
    const Parts p = split(desktop->mint("vok://pacman/i?apps=a,b"));
    // Padding on both texts, a percent-escape in "cmd" (decoded by the query reader), a "+" and
    // a "?" in a pair cmdgate ignores, and a fragment.
    const std::string cmd = padded(p.cmd);
    const std::string escaped_cmd = "%" + [&] {
        char hex[3];
        (void)std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(cmd[0]));
        return std::string(hex);
    }() + cmd.substr(1);
    const std::string cert = padded(p.cert);
    ASSERT_EQ(cert.substr(cert.size() - 2), "==");
    ASSERT_EQ(cmd.back(), '=');
    const std::string url = "vok:/" + cert + "?note=a+b%2Bc?d&cmd=" + escaped_cmd + "#top";

    const auto opened = xdg_open(url);
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_EQ(read_whole_file(desktop->argument_log()), url);
    // The transcript as cmdgate prints it, in order with the terminal's own output.
    EXPECT_EQ(opened.out, "cert path: /" + cert + "\nSuccess\nInstalling: a b\n" +
                              terminal_shows("pkexec pacman -S --noconfirm a b"));
    // The terminal runs cmdgate's command: the same program with the same arguments.
    const std::string log = read_whole_file(desktop->standin_log());
    EXPECT_EQ(log.rfind("== konsole\n-e\nsh\n-c\n", 0), 0u) << log;
    EXPECT_NE(log.find("\npkexec\npacman\n-S\n--noconfirm\na\nb\n== pkexec\n"), std::string::npos) << log;
    EXPECT_EQ(after_terminal(log),
              "== pkexec\npacman\n-S\n--noconfirm\na\nb\n"
              "== pacman\n-S\n--noconfirm\na\nb\n");

    const Notice n = one_notice("install", "notification");
    EXPECT_EQ(n.summary, "Packages installed");
    EXPECT_EQ(n.body, "a, b");
    EXPECT_EQ(n.urgency, "NORMAL");
    EXPECT_TRUE(is_our_icon(n)) << n.icon;
    expect_no_request_text({n}, p);
}

// Every kind of outcome, as the user reads it: summary, body, urgency and icon.
TEST_F(UrlHandler, EveryOutcomeIsToldInPlainWords) {
    const std::string good = desktop->mint("vok://os/x");
    const Parts p = split(good);
    const Parts other = split(desktop->mint("vok://os/y"));
    const std::string empty_home = desktop->root + "/no-key-home";
    ::mkdir(empty_home.c_str(), 0700);
    // sh and the stand-ins, but no terminal.
    const std::string no_terminal_path = desktop->usr + "/bin:" + desktop->no_terminal_bin;

    struct Case {
        std::string shot;  // also the case's name
        std::string url;
        Env env;
        std::string summary;
        std::string body;    // whole, or its first line when `detail` is given
        std::string detail;  // what the technical last line begins with
        std::string urgency;
        int status;
        bool runs;  // whether a stand-in or fix was started
    } cases[] = {
        {"install",
         desktop->mint("vok://pacman/i?apps=firefox,vlc"),
         {},
         "Packages installed",
         "firefox, vlc",
         "",
         "NORMAL",
         0,
         true},
        {"remove", desktop->mint("vok://zup/r?apps=vlc"), {}, "Packages removed", "vlc", "", "NORMAL", 0, true},
        {"update",
         desktop->mint("vok://kiv/u"),
         {},
         "Packages updated",
         "kiv updated this machine\u2019s packages.",
         "",
         "NORMAL",
         0,
         true},
        {"no-terminal",
         desktop->mint("vok://pacman/i?apps=a"),
         {{"PATH", no_terminal_path}},
         "No terminal window",
         "The terminal window (konsole) could not be opened.\nNothing was installed. You can open the link again.",
         "",
         "CRITICAL",
         0,
         false},
        {"tool-missing",
         desktop->mint("vok://kiv/u"),
         {{"PATH", desktop->usr + "/bin:" + desktop->no_kiv_bin}},
         "Package tool not installed",
         "kiv is not installed on this machine.\nNothing was updated. You can open the link again.",
         "",
         "NORMAL",
         0,
         false},
        {"fixes-done", desktop->mint("vok://maintenance?ops=a,b"), {}, "Fixes done", "a, b", "", "NORMAL", 0, true},
        {"fix-failed",
         desktop->mint("vok://maintenance?ops=a,fail,b"),
         {},
         "A fix failed",
         "The fix \u201Cfail\u201D did not succeed.\nIt said: no disk here",
         "",
         "NORMAL",
         0,
         true},
        {"nothing",
         good,
         {},
         "Nothing to do",
         "The link is genuine but asks for nothing this machine does.",
         "",
         "LOW",
         0,
         false},
        {"not-signed",
         "vok:/" + other.cert + "?cmd=" + p.cmd,
         {},
         "Link refused",
         "This link was not signed by NORVAK, so nothing ran.",
         "",
         "NORMAL",
         0,
         false},
        {"other-key",
         desktop->mint("vok://os/x", desktop->other_home),
         {},
         "Link refused",
         "This link was made for another VOK key, so nothing ran.",
         "",
         "NORMAL",
         0,
         false},
        {"no-command",
         "vok:/" + p.cert,
         {},
         "Link refused",
         "This link is incomplete, so nothing ran.",
         "",
         "NORMAL",
         0,
         false},
        {"no-certificate",
         "vok:" + p.cert + "?cmd=" + p.cmd,
         {},
         "Link refused",
         "This link is incomplete, so nothing ran.",
         "",
         "NORMAL",
         0,
         false},
        {"bad-operation",
         desktop->mint("vok://Pacman/i?apps=a"),
         {},
         "Link refused",
         "This link asks for something VOK does not do, so nothing ran.",
         "",
         "NORMAL",
         0,
         false},
        {"bad-package-name",
         desktop->mint("vok://pacman/i?apps=a,--hookdir=/tmp/h"),
         {},
         "Link refused",
         "\u201C--hookdir=/tmp/h\u201D is not a valid package name, so nothing ran.",
         "",
         "NORMAL",
         0,
         false},
        {"no-key",
         desktop->mint("vok://pacman/i?apps=a"),
         {{"HOME", empty_home}},
         "No VOK key yet",
         "There is no VOK key on this machine yet. Open VOK and press START.",
         "",
         "CRITICAL",
         101,
         false},
        {"failed",
         "vok:/" + p.cert + "!?cmd=" + p.cmd,
         {},
         "Link not handled",
         "The link is damaged or this machine could not handle it.",
         "",
         "CRITICAL",
         101,
         false},
    };
    for (const auto& c : cases) {
        desktop->clear();
        const auto ran = handler(c.url, c.env);
        EXPECT_EQ(ran.exit_code, c.status) << c.shot << ": " << ran.err;
        EXPECT_EQ(read_whole_file(desktop->argument_log()), c.url) << c.shot;
        EXPECT_EQ(!read_whole_file(desktop->standin_log()).empty() || ran.out.find("fix-") != std::string::npos, c.runs)
            << c.shot << ": " << ran.out;
        const Notice n = one_notice(c.shot, c.shot);
        EXPECT_EQ(n.summary, c.summary) << c.shot;
        if (c.detail.empty()) {
            EXPECT_EQ(n.body, c.body) << c.shot;
        } else {
            EXPECT_EQ(first_line(n.body), c.body) << c.shot;
            const std::string last = n.body.substr(n.body.rfind('\n') + 1);
            EXPECT_EQ(last.rfind(c.detail, 0), 0u) << c.shot << ": " << n.body;
        }
        EXPECT_EQ(n.urgency, c.urgency) << c.shot;
        EXPECT_TRUE(is_our_icon(n)) << c.shot << ": " << n.icon;
        expect_no_request_text({n}, p);
    }
}

// A link runs once: the same ciphertext, however written, is refused the second time, while a
// link that was refused or failed before anything ran is handled afresh each time.
TEST_F(UrlHandler, LinksRunOnce) {
    const std::string url = desktop->mint("vok://maintenance?ops=a");
    const Parts p = split(url);
    auto first = handler(url);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "cert path: /" + p.cert + "\nSuccess\nfix-a\n");
    EXPECT_EQ(one_notice("first").summary, "Fixes done");

    std::string escaped_padding = p.cmd;
    for (std::size_t n = p.cmd.size(); n % 4 != 0; ++n) escaped_padding += "%3D";
    ASSERT_NE(escaped_padding, p.cmd);
    for (const std::string& again :
         {url, "vok:/" + padded(p.cert) + "?cmd=" + padded(p.cmd), "vok:/" + p.cert + "?cmd=" + escaped_padding}) {
        desktop->clear();
        auto second = handler(again);
        EXPECT_EQ(second.exit_code, 0) << again << ": " << second.err;
        EXPECT_EQ(second.out.find("fix-a"), std::string::npos) << again << ": " << second.out;
        EXPECT_NE(second.err.find("runs only once"), std::string::npos) << second.err;
        const Notice n = one_notice(again, again == url ? "already-used" : "");
        EXPECT_EQ(n.summary, "Link already used") << again;
        EXPECT_EQ(n.body.rfind("It was handled on ", 0), 0u) << n.body;
        EXPECT_NE(n.body.find(" and runs only once."), std::string::npos) << n.body;
        EXPECT_EQ(n.urgency, "NORMAL");
    }

    // Refused links and links that failed for want of a key are not recorded.
    const std::string for_other = desktop->mint("vok://os/x", desktop->other_home);
    const Parts other = split(desktop->mint("vok://os/y"));
    const std::string not_signed = "vok:/" + other.cert + "?cmd=" + split(for_other).cmd;
    const std::string bad_name = desktop->mint("vok://pacman/i?apps=-x");
    for (const auto& [refused, body] : std::vector<std::pair<std::string, std::string>>{
             {for_other, "This link was made for another VOK key, so nothing ran."},
             {not_signed, "This link was not signed by NORVAK, so nothing ran."},
             {bad_name, "\u201C-x\u201D is not a valid package name, so nothing ran."}}) {
        for (int time = 0; time < 2; ++time) {
            desktop->clear();
            (void)handler(refused);
            const Notice n = one_notice(body);
            EXPECT_EQ(n.summary, "Link refused") << body << " #" << time;
            EXPECT_EQ(first_line(n.body), body) << " #" << time;
        }
    }
    // A link whose terminal could not start ran nothing: it runs when opened again.
    const std::string install = desktop->mint("vok://pacman/i?apps=again");
    for (int time = 0; time < 2; ++time) {
        desktop->clear();
        (void)handler(install, {{"PATH", desktop->usr + "/bin:" + desktop->no_terminal_bin}});
        EXPECT_EQ(one_notice("no terminal").summary, "No terminal window") << time;
    }
    desktop->clear();
    (void)handler(install);
    EXPECT_EQ(one_notice("terminal found").summary, "Packages installed");
    EXPECT_NE(read_whole_file(desktop->standin_log()).find("== pacman\n-S\n--noconfirm\nagain\n"), std::string::npos);

    const std::string wants_key = desktop->mint("vok://maintenance?ops=b");
    const std::string empty_home = desktop->root + "/not-yet-home";
    ::mkdir(empty_home.c_str(), 0700);
    desktop->clear();
    EXPECT_EQ(handler(wants_key, {{"HOME", empty_home}}).exit_code, 101);
    EXPECT_EQ(one_notice("no key yet").summary, "No VOK key yet");
    desktop->clear();
    EXPECT_NE(handler(wants_key).out.find("fix-b"), std::string::npos);
    EXPECT_EQ(one_notice("key made").summary, "Fixes done");
}

TEST_F(UrlHandler, TwoHandlersAtOnceRunALinkOnce) {
    const std::string url = desktop->mint("vok://maintenance?ops=slow");
    Env env = desktop->env();
    std::vector<std::unique_ptr<Child>> handlers;
    for (int i = 0; i < 2; ++i) {
        const std::string out = desktop->root + "/both-" + std::to_string(i);
        handlers.push_back(std::make_unique<Child>(std::vector<std::string>{desktop->usr + "/bin/cmdgate-notify", url},
                                                   env, out + ".out", out + ".err"));
    }
    for (auto& h : handlers) {
        auto status = h->wait_for_exit(30s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    EXPECT_EQ(read_whole_file(desktop->root + "/slow.log"), "slow\n");
    ASSERT_TRUE(wait_until([] { return desktop->dunstctl({"count", "displayed"}).out == "2\n"; }, 10s));
    std::vector<std::string> summaries;
    for (const auto& n : desktop->closed_notices()) summaries.push_back(n.summary);
    std::sort(summaries.begin(), summaries.end());
    EXPECT_EQ(summaries, (std::vector<std::string>{"Fixes done", "Link already used"}));
}

// Without a record that can be read and written nothing runs: the handler fails closed.
TEST_F(UrlHandler, AnUnusableRecordRunsNothing) {
    const std::string as_folder = desktop->root + "/state-folder";
    std::filesystem::create_directories(as_folder + "/vok/handled.sqlite");
    const std::string under_file = desktop->root + "/state-file";
    write_whole_file(under_file, "not a folder");
    for (const auto& [state, error] : std::vector<std::pair<std::string, std::string>>{
             {as_folder, "Is a directory"}, {under_file + "/state", "Not a directory"}}) {
        desktop->clear();
        const std::string url = desktop->mint("vok://pacman/i?apps=a");
        const auto ran = handler(url, {{"XDG_STATE_HOME", state}});
        EXPECT_EQ(ran.exit_code, 101) << state;
        EXPECT_EQ(ran.out, "cert path: /" + split(url).cert + "\nSuccess\n") << state;
        EXPECT_NE(ran.err.find(error), std::string::npos) << ran.err;
        EXPECT_EQ(read_whole_file(desktop->standin_log()), "") << state;
        const Notice n = one_notice(state, state == as_folder ? "record-unusable" : "");
        EXPECT_EQ(n.summary, "Link not handled");
        EXPECT_EQ(n.body, "VOK could not use its list of handled links, so nothing ran.");
        EXPECT_EQ(n.body.find(error), std::string::npos) << n.body;
        EXPECT_EQ(n.urgency, "CRITICAL");
    }
}

TEST_F(UrlHandler, HistoryListsHandledLinksNewestFirst) {
    const std::string state = desktop->root + "/history-state";
    const Env in_state = {{"XDG_STATE_HOME", state}};
    (void)handler(desktop->mint("vok://maintenance?ops=fail"), in_state);
    (void)handler(desktop->mint("vok://os/x", desktop->other_home), in_state);  // refused: not recorded
    (void)handler(desktop->mint("vok://zup/i?apps=z"), in_state);
    (void)desktop->closed_notices();

    const auto history = handler("--history", in_state);
    EXPECT_EQ(history.exit_code, 0) << history.err;
    const auto lines = [&] {
        std::vector<std::string> l;
        for (std::size_t at = 0; at < history.out.size();) {
            const auto nl = history.out.find('\n', at);
            l.push_back(history.out.substr(at, nl - at));
            at = nl + 1;
        }
        return l;
    }();
    ASSERT_EQ(lines.size(), 2u) << history.out;
    EXPECT_NE(lines[0].find("  Packages installed  z  used  (pkexec zup exit status 0)"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("  A fix failed  fail  used  (fix fail exit status 3)"), std::string::npos) << lines[1];

    struct stat st;
    ASSERT_EQ(::stat((state + "/vok").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((state + "/vok/handled.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An absent record says so; one that cannot be read is an error.
    const auto none = handler("--history", {{"XDG_STATE_HOME", desktop->root + "/no-state"}});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "No links handled yet.\n");
    const std::string unreadable = desktop->root + "/unreadable-state";
    std::filesystem::create_directories(unreadable + "/vok/handled.sqlite");
    const auto broken = handler("--history", {{"XDG_STATE_HOME", unreadable}});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_NE(broken.err.find("cannot read the record of handled links"), std::string::npos) << broken.err;
}

TEST_F(UrlHandler, WithoutANotificationServiceTheRequestStillRuns) {
    const std::map<std::string, Env> sessions = {
        {"a bus without a notification service", {{"DBUS_SESSION_BUS_ADDRESS", desktop->quiet_bus->address()}}},
        {"no session bus",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + desktop->root + "/no-bus"}, {"DISPLAY", std::nullopt}}},
    };
    for (const auto& [name, changes] : sessions) {
        desktop->clear();
        const std::string install = desktop->mint("vok://zup/i?apps=z");
        auto ran = handler(install, changes);
        EXPECT_EQ(ran.exit_code, 0) << name << ": " << ran.err;
        EXPECT_EQ(ran.out, "cert path: /" + split(install).cert + "\nSuccess\nInstalling: z\n" +
                               terminal_shows("pkexec zup -i z"))
            << name;
        EXPECT_NE(read_whole_file(desktop->standin_log()).find("== zup\n-i\nz\n"), std::string::npos) << name;
        EXPECT_NE(ran.err.find("no notification"), std::string::npos) << name << ": " << ran.err;

        ran = handler("vok:/%?cmd=%", changes);
        EXPECT_EQ(ran.exit_code, 101) << name;
        EXPECT_EQ(ran.out, "cert path: /%\n") << name;
        EXPECT_EQ(ran.err.rfind("cmdgate: ", 0), 0u) << name << ": " << ran.err;
    }
    EXPECT_TRUE(desktop->closed_notices().empty());
}

}  // namespace
