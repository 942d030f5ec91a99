// cmdgate-notify REQUEST-URL: the desktop's handler for "vok:" links. It runs the cmdgate that is
// installed beside it with the same arguments, passes cmdgate's standard output and error
// through as they come, and tells the user the outcome in a desktop notification
// (org.freedesktop.Notifications). It exits with cmdgate's exit status, notification or not.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bin/cmdgate/outcome.h"
#include "common/file.h"
#include "common/owned.h"

extern char** environ;

namespace {

using vok::cmdgate::Outcome;
using vok::cmdgate::OutcomeKind;
using vok::cmdgate::RunEnd;

constexpr std::string_view PROGRAM = "cmdgate-notify";
constexpr std::size_t KEPT_OUTPUT = std::size_t{64} * 1024;  // what is kept of each stream for reading the outcome
constexpr int NOTIFY_TIMEOUT_MS = 5000;
constexpr int CANNOT_START_STATUS = 127;

void say(const std::string& text) { std::cerr << PROGRAM << ": " << text << std::endl; }

// cmdgate of the same installation: the folder this program was started from.
std::string sibling_cmdgate() {
    std::array<char, 4096> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return "cmdgate";
    std::string dir(self.data(), static_cast<std::size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1) + "cmdgate";
}

// One of cmdgate's two output streams, copied to ours as it comes in.
struct Stream {
    int from = -1;     // our end of the pipe, -1 once it is closed
    int to = -1;       // our own standard output or error
    std::string head;  // the first KEPT_OUTPUT bytes (the result lines come first)
    std::string tail;  // the last KEPT_OUTPUT bytes (a failure report comes last)
    bool forwarding = true;

    // Reads what is there now; false once the pipe is at its end.
    bool pump() {
        std::array<char, 8192> buf;
        for (;;) {
            const ssize_t n = ::read(from, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) {
                ::close(from);
                from = -1;
                return false;
            }
            const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
            // A closed standard output of ours must not stop cmdgate: the copy just ends.
            if (forwarding && !vok::write_all(to, chunk)) forwarding = false;
            if (head.size() < KEPT_OUTPUT) head.append(chunk.substr(0, KEPT_OUTPUT - head.size()));
            tail.append(chunk);
            if (tail.size() > KEPT_OUTPUT) tail.erase(0, tail.size() - KEPT_OUTPUT);
        }
    }
};

struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

// Starts cmdgate with our arguments; its standard output and error go into the two pipes. It
// gets our environment, standard input and working folder, with SIGPIPE at its default.
Spawned spawn_cmdgate(const std::string& path, char** argv, int out_pipe[2], int err_pipe[2]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args{const_cast<char*>(path.c_str())};
    for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
    args.push_back(nullptr);
    Spawned spawned;
    spawned.error = posix_spawn(&spawned.pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

RunEnd wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {1, 0};
    }
    if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
    return {WEXITSTATUS(status), 0};
}

using Connection = vok::Owned<GDBusConnection, g_object_unref>;
using Variant = vok::Owned<GVariant, g_variant_unref>;
using Text = vok::Owned<gchar, g_free>;
using Error = vok::Owned<GError, g_error_free>;

// org.freedesktop.Notifications.Notify, version 1.2 of the protocol. The body may be read as markup,
// so it is escaped. Without a session bus or a notification service this says why on standard error.
void notify(const Outcome& outcome) {
    GError* raw_error = nullptr;
    Connection bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    Error error(raw_error);
    if (!bus) {
        say("no notification: " + std::string(error->message));
        return;
    }
    const Text body(g_markup_escape_text(outcome.body.c_str(), -1));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("org.norvak.vok.cmdgate"));
    const guchar urgency = outcome.kind == OutcomeKind::Failed ? 2 : 1;
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(urgency));
    static const gchar* const NO_ACTIONS[] = {nullptr};
    raw_error = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susss^asa{sv}i)", "VOK", 0u, "org.norvak.vok", outcome.summary.c_str(), body.get(), NO_ACTIONS,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr, &raw_error));
    error.reset(raw_error);
    if (!reply) say("no notification: " + std::string(error->message));
}

int exit_status_of(RunEnd end) { return end.signal != 0 ? 128 + end.signal : end.exit_status; }

}  // namespace

int main(int, char** argv) {
    const std::string cmdgate = sibling_cmdgate();
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        say(std::string("cannot make a pipe: ") + std::strerror(errno));
        return CANNOT_START_STATUS;
    }
    const Spawned spawned = spawn_cmdgate(cmdgate, argv, out_pipe, err_pipe);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned.error != 0) {
        const std::string why = "cannot start " + cmdgate + ": " + std::strerror(spawned.error);
        say(why);
        notify({OutcomeKind::Failed, "VOK request failed", why});
        return CANNOT_START_STATUS;
    }
    // Writing to a reader that went away must not end this program before cmdgate has ended.
    (void)std::signal(SIGPIPE, SIG_IGN);

    std::array<Stream, 2> streams;
    streams[0].from = out_pipe[0];
    streams[0].to = STDOUT_FILENO;
    streams[1].from = err_pipe[0];
    streams[1].to = STDERR_FILENO;
    for (auto& s : streams) ::fcntl(s.from, F_SETFL, ::fcntl(s.from, F_GETFL) | O_NONBLOCK);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0));

    // cmdgate's end is seen through its pidfd, and what it wrote last is read then. The programs it
    // started may hold the pipes longer (a terminal window); their output is passed on until they
    // close them. Without a pidfd, cmdgate is waited for once both pipes are closed.
    bool ended = false;
    RunEnd end;
    auto finish = [&] {
        end = wait_for(spawned.pid);
        ended = true;
        for (auto& s : streams)
            if (s.from >= 0) s.pump();
        notify(vok::cmdgate::read_outcome(streams[0].head, streams[1].tail, end));
    };
    for (;;) {
        std::vector<pollfd> fds;
        for (const auto& s : streams)
            if (s.from >= 0) fds.push_back({s.from, POLLIN, 0});
        const bool watch_pid = !ended && pidfd >= 0;
        if (watch_pid) fds.push_back({pidfd, POLLIN, 0});
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        for (auto& s : streams)
            if (s.from >= 0) s.pump();
        if (watch_pid && (fds.back().revents & POLLIN) != 0) finish();
    }
    if (!ended) finish();
    return exit_status_of(end);
}
