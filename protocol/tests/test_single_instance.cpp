// keydesk's name on the session bus, against a bus of the test's own (a dbus-daemon in a scratch
// folder): the first ApplicationName owns it, a second keydesk (this program run again, as a
// second process) finds it taken, Activate reaches the owner's handler with the startup id, and
// the name is free again once the owner is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bin/keydesk/single_instance.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vok::keydesk::ActivateOutcome;
using vok::keydesk::ApplicationName;
using vok::keydesk::NameClaim;
using vok::test::RunOptions;
using vok::test::TempDir;

// What this program does when run as the second keydesk; it answers in its exit status.
constexpr const char* CLAIM_ROLE = "--claim-name";
constexpr const char* ACTIVATE_ROLE = "--activate-running";
// Exit statuses of the roles start here, away from 0 and 1 that a crash or gtest could give.
constexpr int ROLE_STATUS_BASE = 40;

int role_status(NameClaim claim) { return ROLE_STATUS_BASE + static_cast<int>(claim); }
int role_status(ActivateOutcome outcome) { return ROLE_STATUS_BASE + static_cast<int>(outcome); }

std::string self_path() {
    std::vector<char> path(4096);
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return length > 0 ? std::string(path.data(), static_cast<std::size_t>(length)) : std::string();
}

// This program as a second process in `role`, to its end; its exit status, or -1.
int run_role(const char* role, const RunOptions& options = {}) {
    return vok::test::run_process({self_path(), role}, options).exit_code;
}

// Sets (a value) or removes (nullopt) environment variables of this process while it lives.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) set(name, value);
    }

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Nothing may find or start a bus other than the one a test names.
std::map<std::string, std::optional<std::string>> bus_environment(std::optional<std::string> address) {
    return {{"DBUS_SESSION_BUS_ADDRESS", std::move(address)},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"DESKTOP_STARTUP_ID", std::nullopt},
            {"XDG_ACTIVATION_TOKEN", std::nullopt}};
}

// A session bus of the test's own, listening in `dir`; stopped at destruction.
class PrivateBus {
public:
    explicit PrivateBus(const TempDir& dir) {
        const std::string address_file = dir.file("bus.address");
        const std::string listen = "--address=unix:path=" + dir.file("bus");
        std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--session",         "--nofork",
                                         "--nopidfile",          "--print-address=1", listen};
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, address_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The daemon prints its address once it listens.
        for (auto until = std::chrono::steady_clock::now() + 20s; pid_ > 0 && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(10ms)) {
            std::string text = vok::test::read_whole_file(address_file);
            if (text.find('\n') != std::string::npos) {
                address_ = text.substr(0, text.find('\n'));
                break;
            }
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << dir_.read("bus.log"); }

    TempDir dir_{"vok-single-instance"};
    PrivateBus bus_{dir_};
    ScopedEnvironment env_{bus_environment(bus_.address())};
};

// Runs the default main context (where ApplicationName answers) while `task` runs on a thread,
// so that the owner in this process can answer a second process that waits for it.
template <typename Task>
auto serving_bus_while(Task task) {
    auto done = std::async(std::launch::async, std::move(task));
    while (done.wait_for(0ms) != std::future_status::ready) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(5ms);
    }
    return done.get();
}

TEST_F(SingleInstance, FirstOwnsTheNameAndASecondProcessFindsItTaken) {
    ApplicationName first;
    EXPECT_EQ(first.claim(), NameClaim::Owned);
    EXPECT_EQ(run_role(CLAIM_ROLE), role_status(NameClaim::OwnedElsewhere));
    // The second one's failed claim leaves the first the owner.
    EXPECT_EQ(run_role(CLAIM_ROLE), role_status(NameClaim::OwnedElsewhere));
}

TEST_F(SingleInstance, ActivateReachesTheOwnersHandlerWithTheStartupId) {
    struct Case {
        const char* what;
        std::optional<std::string> startup_id, token, expected;
    };
    const std::vector<Case> cases = {
        {"X11 startup id", "keydesk-2_TIME1234", std::nullopt, "keydesk-2_TIME1234"},
        {"Wayland activation token", std::nullopt, "token-abc", "token-abc"},
        {"both: the Wayland token", "keydesk-3_TIME99", "token-def", "token-def"},
        {"none: an empty id", std::nullopt, std::nullopt, ""},
        {"empty values: an empty id", "", "", ""},
    };
    ApplicationName owner;
    ASSERT_EQ(owner.claim(), NameClaim::Owned);
    std::vector<std::string> received;
    owner.set_activate_handler([&](const std::string& startup_id) { received.push_back(startup_id); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received.clear();
        RunOptions options;
        options.env = {{"DESKTOP_STARTUP_ID", c.startup_id}, {"XDG_ACTIVATION_TOKEN", c.token}};
        EXPECT_EQ(serving_bus_while([&] { return run_role(ACTIVATE_ROLE, options); }),
                  role_status(ActivateOutcome::Activated));
        EXPECT_EQ(received, std::vector<std::string>{*c.expected});
    }
}

TEST_F(SingleInstance, ActivateBeforeAHandlerIsAnsweredAndDoesNothing) {
    ApplicationName owner;
    ASSERT_EQ(owner.claim(), NameClaim::Owned);
    RunOptions options;
    options.env = {{"DESKTOP_STARTUP_ID", "early_TIME1"}};
    EXPECT_EQ(serving_bus_while([&] { return run_role(ACTIVATE_ROLE, options); }),
              role_status(ActivateOutcome::Activated));

    // A handler set later sees only the calls made from then on.
    std::vector<std::string> received;
    owner.set_activate_handler([&](const std::string& startup_id) { received.push_back(startup_id); });
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_TRUE(received.empty());
    options.env = {{"DESKTOP_STARTUP_ID", "later_TIME2"}};
    EXPECT_EQ(serving_bus_while([&] { return run_role(ACTIVATE_ROLE, options); }),
              role_status(ActivateOutcome::Activated));
    EXPECT_EQ(received, std::vector<std::string>{"later_TIME2"});
}

TEST_F(SingleInstance, ActivateWithNobodyOwningTheNameIsNoOwner) {
    EXPECT_EQ(vok::keydesk::activate_running_instance(), ActivateOutcome::NoOwner);
    EXPECT_EQ(run_role(ACTIVATE_ROLE), role_status(ActivateOutcome::NoOwner));
}

TEST_F(SingleInstance, TheNameIsFreeOnceTheOwnerIsDestroyed) {
    {
        ApplicationName owner;
        ASSERT_EQ(owner.claim(), NameClaim::Owned);
        ASSERT_EQ(run_role(CLAIM_ROLE), role_status(NameClaim::OwnedElsewhere));
    }
    // The bus frees the name when the connection closes, which follows the destruction closely
    // but not within it.
    int status = -1;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && status != role_status(NameClaim::Owned);
         std::this_thread::sleep_for(20ms)) {
        status = run_role(CLAIM_ROLE);
    }
    EXPECT_EQ(status, role_status(NameClaim::Owned));
    EXPECT_EQ(vok::keydesk::activate_running_instance(), ActivateOutcome::NoOwner);
    // And this process can take it again.
    ApplicationName again;
    EXPECT_EQ(again.claim(), NameClaim::Owned);
}

// GTK and WebKit share the process's session-bus connection: the name goes back when the owner
// is destroyed, not when the last holder of that connection lets it go.
TEST_F(SingleInstance, TheNameGoesBackAtOnceWhileTheConnectionLivesOn) {
    GDBusConnection* held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    {
        ApplicationName owner;
        ASSERT_EQ(owner.claim(), NameClaim::Owned);
    }
    EXPECT_EQ(run_role(CLAIM_ROLE), role_status(NameClaim::Owned));
    g_object_unref(held);
}

// A socket file nobody listens on: what a session bus that died leaves behind.
std::string dead_socket(const TempDir& dir) {
    std::string path = dir.file("dead-bus");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd >= 0) {
        (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::close(fd);
    }
    return path;
}

TEST(SingleInstanceNoBus, WithoutASessionBusNothingIsOwnedAndActivateIsNoBus) {
    const TempDir dir("vok-single-instance");
    const std::string dead = dead_socket(dir);
    ASSERT_TRUE(std::filesystem::is_socket(dead));
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
    };
    auto with = [](std::map<std::string, std::optional<std::string>> env, const std::string& name,
                   const std::string& value) {
        env[name] = value;
        return env;
    };
    const std::vector<Case> cases = {
        {"an address whose bus is gone", bus_environment("unix:path=" + dead)},
        {"no address, a runtime folder without a bus",
         with(bus_environment(std::nullopt), "XDG_RUNTIME_DIR", dir.path())},
        {"no address and no runtime folder", bus_environment(std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnvironment env(c.env);
        ApplicationName name;
        EXPECT_EQ(name.claim(), NameClaim::NoBus);
        EXPECT_EQ(vok::keydesk::activate_running_instance(), ActivateOutcome::NoBus);
    }
}

}  // namespace

// Run with a role, this program is the second keydesk of a test and answers in its exit status;
// otherwise it runs the tests.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], CLAIM_ROLE) == 0) {
        ApplicationName name;
        return role_status(name.claim());
    }
    if (argc == 2 && std::strcmp(argv[1], ACTIVATE_ROLE) == 0) {
        return role_status(vok::keydesk::activate_running_instance());
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
