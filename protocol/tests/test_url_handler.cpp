// The installed "vok:" URL handler on a desktop of its own: the tree that `cmake --install`
// puts under DESTDIR, registered in scratch XDG folders, opened with xdg-open on a virtual
// display (Xvfb), with Debian's notification daemon dunst on a private session bus.
//
// In the installed tree, the cmdgate beside cmdgate-notify is replaced by a small script that
// writes down the argument it was given and runs the test build of cmdgate (which reads the
// maker key and catalogue from the build's e2e-data folder), so the test sees both what
// reached cmdgate and what cmdgate did. The stand-ins for konsole, pkexec and the package
// tools are on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

const std::string BUILD_DIR = VOK_BUILD_DIR;
const std::string CMDGATE_E2E = VOK_CMDGATE_E2E;
const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";
const std::string DATA_DIR = VOK_E2E_DATA_DIR;
const std::string STANDINS = std::string(VOK_SOURCE_DIR) + "/protocol/tests/standins";
const std::string ARTIFACTS = VOK_ARTIFACTS_DIR;
const std::string HANDLER_ID = "org.norvak.vok.cmdgate.desktop";

using Env = std::map<std::string, std::optional<std::string>>;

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
        daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config,
                                                                   "--nofork", "--print-address=1"},
                                          Env{}, address_file, folder + "/daemon.log");
        wait_until([&] { return read_whole_file(address_file).find('\n') != std::string::npos; }, 10s);
        address_ = first_line(read_whole_file(address_file));
        if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

struct Notice {
    std::string summary, body;
};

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
        const std::string cmdgate = usr + "/bin/cmdgate";
        std::filesystem::remove(cmdgate);
        write_whole_file(
            cmdgate, "#!/bin/sh\nprintf '%s' \"$1\" > '" + argument_log() + "'\nexec '" + CMDGATE_E2E + "' \"$@\"\n");
        ::chmod(cmdgate.c_str(), 0755);
        auto updated = run({"/usr/bin/update-desktop-database", usr + "/share/applications"}, {});
        if (updated.exit_code != 0) throw std::runtime_error("update-desktop-database failed: " + updated.err);

        // Keys: the user's (as keydesk writes them), another user's, and the maker's.
        if (auto r = vok::keydesk::write_user_keys(home); !r) throw std::runtime_error(r.error());
        if (auto r = vok::keydesk::write_user_keys(other_home); !r) throw std::runtime_error(r.error());
        auto made = run({CMDMINT, "maker-key", "--no-passphrase", root + "/maker"}, {});
        if (made.exit_code != 0) throw std::runtime_error("cmdmint maker-key: " + made.err);
        ::mkdir(DATA_DIR.c_str(), 0755);
        write_whole_file(DATA_DIR + "/pub.key", read_whole_file(root + "/maker/pub.key"));
        write_whole_file(DATA_DIR + "/operation.yml",
                         "version: 1\nissues:\n  a: echo fix-a\n  late: (sleep 1; echo late-output) &\n");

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
                             "[urgency_low]\n    timeout = 0\n"
                             "[urgency_normal]\n    timeout = 0\n"
                             "[urgency_critical]\n    timeout = 0\n");
        dunst = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dunst", "-config", root + "/dunstrc"}, env(),
                                        root + "/dunst.out", root + "/dunst.err");
        if (!wait_until([&] { return dunstctl({"is-paused"}).exit_code == 0; }, 20s))
            throw std::runtime_error("dunst did not come up: " + read_whole_file(root + "/dunst.err"));
    }

    // The session the handler runs in: the scratch XDG folders, the display and the bus, the
    // installed programs and the stand-ins first on PATH, and no desktop named.
    Env env() const {
        const char* path = std::getenv("PATH");
        return {
            {"HOME", home},
            {"PATH", usr + "/bin:" + STANDINS + ":" + (path ? path : "/usr/bin:/bin")},
            {"DISPLAY", display ? display->name() : ""},
            {"DBUS_SESSION_BUS_ADDRESS", bus ? bus->address() : ""},
            {"XDG_DATA_HOME", root + "/data-home"},
            {"XDG_DATA_DIRS", usr + "/share"},
            {"XDG_CONFIG_HOME", root + "/config"},
            {"XDG_CONFIG_DIRS", root + "/config-dirs"},
            {"VOK_STANDIN_LOG", standin_log()},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"DESKTOP_SESSION", std::nullopt},
            {"KDE_FULL_SESSION", std::nullopt},
            {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"BROWSER", std::nullopt},
        };
    }

    RunResult dunstctl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/dunstctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env());
    }

    // Closes what is shown and returns the notifications closed since the last clear(), oldest
    // first (dunstctl history lists closed ones only, newest first).
    std::vector<Notice> closed_notices() const {
        std::vector<Notice> notices;
        for (const auto& n : history())
            if (n["id"]["data"].get<long>() > seen_id)
                notices.push_back({n["summary"]["data"].get<std::string>(), n["body"]["data"].get<std::string>()});
        std::reverse(notices.begin(), notices.end());
        return notices;
    }

    // Forgets the notifications so far and the stand-ins' and the cmdgate script's records.
    void clear() {
        for (const auto& n : history()) seen_id = std::max(seen_id, n["id"]["data"].get<long>());
        ::unlink(standin_log().c_str());
        ::unlink(argument_log().c_str());
    }

    // A request URL from cmdmint for the user at `for_home` (default: the user's own).
    std::string mint(const std::string& plain, const std::string& for_home = "") const {
        auto minted = run({CMDMINT, "request", "--maker-key", root + "/maker/maker_private.pem", "--user-key",
                           (for_home.empty() ? home : for_home) + "/.vok/user_public.pem", plain},
                          {});
        EXPECT_EQ(minted.exit_code, 0) << minted.err;
        return first_line(minted.out);
    }

    std::string argument_log() const { return root + "/cmdgate-argument"; }
    std::string standin_log() const { return root + "/standins.log"; }

    vok::test::TempDir scratch_{"vok-url-handler"};
    std::string root, stage, usr, home, other_home;
    std::unique_ptr<vok::test::VirtualDisplay> display;
    std::unique_ptr<SessionBus> bus, quiet_bus;
    std::unique_ptr<Child> dunst;
    long seen_id = 0;

private:
    nlohmann::json history() const {
        dunstctl({"close-all"});
        return nlohmann::json::parse(dunstctl({"history"}).out)["data"][0];
    }
};

// The two halves of a minted "vok:/CERT?cmd=CMD".
struct Parts {
    std::string cert, cmd;
};
Parts split(const std::string& url) {
    const auto q = url.find("?cmd=");
    return {url.substr(5, q - 5), url.substr(q + 5)};
}
// Base64 padding that cmdmint leaves out.
std::string padded(std::string text) {
    while (text.size() % 4 != 0) text += '=';
    return text;
}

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
        Env env = desktop->env();
        for (const auto& [k, v] : changes) env[k] = v;
        return run({desktop->usr + "/bin/cmdgate-notify", url}, env);
    }
    // The notification body never repeats the request.
    static void expect_no_request_text(const std::vector<Notice>& notices, const Parts& p) {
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
    EXPECT_EQ(opened.out, "cert path: /" + cert + "\nSuccess\nInstalling: a b\n");
    EXPECT_EQ(read_whole_file(desktop->standin_log()),
              "== konsole\n-e\npkexec\npacman\n-S\n--noconfirm\na\nb\n"
              "== pkexec\npacman\n-S\n--noconfirm\na\nb\n"
              "== pacman\n-S\n--noconfirm\na\nb\n");

    ASSERT_TRUE(wait_until([] { return desktop->dunstctl({"count", "displayed"}).out == "1\n"; }, 10s));
    std::filesystem::create_directories(ARTIFACTS);
    EXPECT_TRUE(vok::test::screenshot(desktop->display->name(), ARTIFACTS + "/url-handler-notification.png"));

    const auto notices = desktop->closed_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "VOK request carried out");
    EXPECT_EQ(first_line(notices[0].body), "Installing: a b");
    expect_no_request_text(notices, p);
}

TEST_F(UrlHandler, RefusalsAreNotifiedWithTheirReason) {
    const std::string good = desktop->mint("vok://os/x");
    const Parts p = split(good);
    const Parts other = split(desktop->mint("vok://os/y"));
    struct Case {
        const char* name;
        std::string url;
        std::string body;
    } cases[] = {
        {"another user's key", desktop->mint("vok://os/x", desktop->other_home),
         "Unable to decrypt command.\ndecryption error"},
        {"certificate of another command", "vok:/" + other.cert + "?cmd=" + p.cmd,
         "Invalid certificate\ncryptographic error"},
        {"unknown operation", desktop->mint("vok://Pacman/i?apps=a"), "INVALID OPERATION: Pacman"},
        {"no command", "vok:/" + p.cert, "Encrypted command required."},
    };
    for (const auto& c : cases) {
        desktop->clear();
        const auto opened = xdg_open(c.url);
        EXPECT_EQ(opened.exit_code, 0) << c.name << ": " << opened.err;
        EXPECT_EQ(read_whole_file(desktop->argument_log()), c.url) << c.name;
        EXPECT_EQ(read_whole_file(desktop->standin_log()), "") << c.name;
        const auto notices = desktop->closed_notices();
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_EQ(notices[0].summary, "VOK request refused") << c.name;
        EXPECT_EQ(notices[0].body, c.body) << c.name;
        expect_no_request_text(notices, split(c.url.find("?cmd=") == std::string::npos ? good : c.url));
    }
}

TEST_F(UrlHandler, FailureReportsAreNotifiedAndTheirStatusPassesThrough) {
    const Parts p = split(desktop->mint("vok://os/x"));
    const std::string url = "vok:/" + p.cert + "!?cmd=" + p.cmd;

    const auto ran = handler(url);
    EXPECT_EQ(ran.exit_code, 101);
    EXPECT_EQ(ran.out, "cert path: /" + p.cert + "!\n");
    const std::string diagnostic = first_line(ran.err);
    EXPECT_EQ(diagnostic.rfind("cmdgate: ", 0), 0u) << ran.err;
    auto notices = desktop->closed_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "VOK request failed");
    EXPECT_EQ(notices[0].body, diagnostic);

    desktop->clear();
    const auto opened = xdg_open(url);
    EXPECT_NE(opened.exit_code, 0);
    notices = desktop->closed_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "VOK request failed");
}

TEST_F(UrlHandler, OutputOfProgramsThatOutliveCmdgateIsPassedOnToo) {
    // The fix leaves a program behind that writes after cmdgate has ended, as a terminal window may.
    const std::string url = desktop->mint("vok://maintenance?ops=a,late");
    const auto ran = handler(url);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, "cert path: /" + split(url).cert + "\nSuccess\nfix-a\nlate-output\n");
    const auto notices = desktop->closed_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "VOK request carried out");
}

TEST_F(UrlHandler, WithoutANotificationServiceCmdgateStillRuns) {
    const std::string install = desktop->mint("vok://zup/i?apps=z");
    const std::string broken = "vok:/%?cmd=%";
    const std::map<std::string, Env> sessions = {
        {"a bus without a notification service", {{"DBUS_SESSION_BUS_ADDRESS", desktop->quiet_bus->address()}}},
        {"no session bus",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + desktop->root + "/no-bus"}, {"DISPLAY", std::nullopt}}},
    };
    for (const auto& [name, changes] : sessions) {
        desktop->clear();
        auto ran = handler(install, changes);
        EXPECT_EQ(ran.exit_code, 0) << name << ": " << ran.err;
        EXPECT_EQ(ran.out, "cert path: /" + split(install).cert + "\nSuccess\nInstalling: z\n") << name;
        EXPECT_NE(read_whole_file(desktop->standin_log()).find("== zup\n-i\nz\n"), std::string::npos) << name;

        ran = handler(broken, changes);
        EXPECT_EQ(ran.exit_code, 101) << name;
        EXPECT_EQ(ran.out, "cert path: /%\n") << name;
        EXPECT_NE(ran.err.find("cmdgate: "), std::string::npos) << name;
    }
    EXPECT_TRUE(desktop->closed_notices().empty());
}

}  // namespace
