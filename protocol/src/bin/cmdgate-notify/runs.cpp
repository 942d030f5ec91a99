#include "bin/cmdgate-notify/runs.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

extern char** environ;

namespace vok::notify {

// The command's words follow the texts as they are: "$@" runs them without a second reading by
// the shell. `read` keeps the window open until Enter (or until the window is closed).
const char* const TERMINAL_SCRIPT = R"(dir=$1 elevated=$2 done=$3 cancelled=$4 refused=$5 failed=$6 closing=$7
shift 7
: >"$dir/started"
printf '%s\n\n' "VOK runs: $*"
"$@"
status=$?
printf '%s\n' "$status" >"$dir/status"
case "$elevated:$status" in
  *:0) said=$done ;;
  yes:126) said=$cancelled ;;
  yes:127) said=$refused ;;
  *) said="$failed (status $status)." ;;
esac
printf '\n%s %s\n' "$said" "$closing"
read -r _
)";

namespace {

using namespace std::chrono_literals;

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A child with no signal blocked and SIGPIPE at its default, whatever this process set.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if ((rc_ = posix_spawnattr_init(&attr_)) != 0) return;
        ready_ = true;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        rc_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (rc_ == 0) rc_ = posix_spawnattr_setsigmask(&attr_, &none);
        if (rc_ == 0) rc_ = posix_spawnattr_setsigdefault(&attr_, &defaults);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (ready_) posix_spawnattr_destroy(&attr_);
    }
    int error() const { return rc_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ready_ = false;
    int rc_ = 0;
};

class FileActions {
public:
    FileActions() { rc_ = posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (rc_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    int error() const { return rc_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    int rc_ = 0;
};

std::optional<int> read_status(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // Only a whole line counts: the script may be writing it right now.
    if (n < 2 || buf[n - 1] != '\n') return std::nullopt;
    int value = 0;
    for (ssize_t i = 0; i + 1 < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
        value = value * 10 + (buf[i] - '0');
    }
    return value;
}

bool exists(const std::string& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

// The status folder, removed with what the script wrote into it.
class StatusFolder {
public:
    static Result<StatusFolder, std::string> make() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
        std::string pattern = base + "/vok-terminal.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return err(os_error("cannot make a folder in " + base, errno));
        return StatusFolder(std::move(pattern));
    }
    StatusFolder(StatusFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    StatusFolder& operator=(StatusFolder&&) = delete;
    StatusFolder(const StatusFolder&) = delete;
    StatusFolder& operator=(const StatusFolder&) = delete;
    ~StatusFolder() {
        if (path_.empty()) return;
        (void)::unlink(file("started").c_str());
        (void)::unlink(file("status").c_str());
        (void)::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    explicit StatusFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The last non-empty line of what a fix wrote, read piece by piece.
class LastLine {
public:
    void add(std::string_view piece) {
        for (char c : piece) {
            if (c == '\n') {
                if (!current_.empty()) last_ = current_;
                current_.clear();
            } else if (current_.size() < MAX_KEPT) {
                current_ += c;
            }
        }
    }
    std::string line() const {
        std::string l = current_.empty() ? last_ : current_;
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        return l;
    }

private:
    static constexpr std::size_t MAX_KEPT = 4096;
    std::string current_, last_;
};

}  // namespace

bool on_path(const std::string& program, const char* path) {
    const auto runnable = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
    };
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return runnable(program);
    std::string_view dirs = path != nullptr ? path : "";
    while (true) {
        const auto colon = dirs.find(':');
        std::string file(dirs.substr(0, colon));
        if (file.empty()) file = ".";
        file += '/';
        file += program;
        if (runnable(file)) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

Result<TerminalRun, std::string> run_in_terminal(const std::vector<std::string>& command, bool elevated,
                                                 const TerminalTexts& texts) {
    auto folder = StatusFolder::make();
    if (!folder) return err(std::move(folder).error());
    std::vector<std::string> args = {"konsole",
                                     "-e",
                                     "sh",
                                     "-c",
                                     TERMINAL_SCRIPT,
                                     "vok-terminal",
                                     folder->path(),
                                     elevated ? "yes" : "no",
                                     texts.done,
                                     texts.cancelled,
                                     texts.not_authorised,
                                     texts.failed,
                                     texts.closing};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::cout.flush();
    (void)std::fflush(nullptr);
    SpawnAttributes attr;
    FileActions actions;
    if (attr.error() != 0 || actions.error() != 0) {
        return err(os_error("cannot prepare the terminal", attr.error() != 0 ? attr.error() : actions.error()));
    }
    // The window is the command's terminal: konsole reads nothing of ours.
    if (int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0); rc != 0) {
        return err(os_error("cannot prepare the terminal", rc));
    }
    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, "konsole", actions.get(), attr.get(), argv.data(), environ); rc != 0) {
        if (rc == ENOENT || rc == EACCES) return TerminalRun{TerminalRun::End::NoTerminal, 0};
        return err(os_error("cannot start konsole", rc));
    }

    const std::string status_file = folder->file("status");
    for (;;) {
        if (auto status = read_status(status_file)) {
            // The user reads the window and closes it; nothing more is waited for. The child is
            // left to end on its own (it is reaped by init once this process has ended).
            return TerminalRun{TerminalRun::End::Exited, *status};
        }
        int wstatus = 0;
        const pid_t ended = ::waitpid(pid, &wstatus, WNOHANG);
        if (ended == pid || (ended < 0 && errno == ECHILD)) {
            if (auto status = read_status(status_file)) return TerminalRun{TerminalRun::End::Exited, *status};
            if (exists(folder->file("started"))) return TerminalRun{TerminalRun::End::WindowClosed, 0};
            return TerminalRun{TerminalRun::End::NoTerminal, 0};
        }
        if (ended < 0 && errno != EINTR) return err(os_error("cannot wait for konsole", errno));
        std::this_thread::sleep_for(100ms);
    }
}

Result<FixRunEnd, std::string> run_fix_line(const std::string& line, int slow_after_ms,
                                            const std::function<void()>& slow) {
    std::cout.flush();
    (void)std::fflush(nullptr);
    int out[2], errs[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return err(os_error("cannot start sh", errno));
    if (::pipe2(errs, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return err(os_error("cannot start sh", e));
    }
    SpawnAttributes attr;
    FileActions actions;
    int rc = attr.error() != 0 ? attr.error() : actions.error();
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), errs[1], 2);
    pid_t pid = -1;
    std::string text = line;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, text.data(), nullptr};
    if (rc == 0) rc = posix_spawnp(&pid, "sh", actions.get(), attr.get(), argv, environ);
    ::close(out[1]);
    ::close(errs[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(errs[0]);
        return err(os_error("cannot start sh", rc));
    }

    LastLine last;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {errs[0], POLLIN, 0}};
    std::ostream* streams[2] = {&std::cout, &std::cerr};
    const auto started = std::chrono::steady_clock::now();
    bool told_slow = false;
    int open_pipes = 2;
    std::optional<int> status;
    while (open_pipes > 0 || !status) {
        if (!told_slow && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(slow_after_ms)) {
            told_slow = true;
            slow();
        }
        if (open_pipes > 0) {
            const int ready = ::poll(fds, 2, 100);
            if (ready < 0 && errno != EINTR) break;
            for (int i = 0; i < 2 && ready > 0; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    streams[i]->write(buf, n).flush();
                    last.add(std::string_view(buf, static_cast<std::size_t>(n)));
                } else if (n == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_pipes;
                }
            }
        } else {
            std::this_thread::sleep_for(50ms);
        }
        if (!status) {
            int wstatus = 0;
            const pid_t ended = ::waitpid(pid, &wstatus, open_pipes > 0 ? WNOHANG : 0);
            if (ended == pid) status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
            if (ended < 0 && errno == ECHILD) status = 0;
            // A fix that left a process of its own holding the pipes open ends with the shell.
            if (status && open_pipes > 0) {
                for (auto& f : fds) {
                    if (f.fd < 0) continue;
                    (void)::fcntl(f.fd, F_SETFL, O_NONBLOCK);
                }
            }
        }
        if (status && open_pipes > 0) {
            // Drain what is there, then stop.
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0) continue;
                char buf[4096];
                ssize_t n;
                while ((n = ::read(fds[i].fd, buf, sizeof buf)) > 0) {
                    streams[i]->write(buf, n).flush();
                    last.add(std::string_view(buf, static_cast<std::size_t>(n)));
                }
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    if (!status) {
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, 0) == pid)
            status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
    }
    return FixRunEnd{status.value_or(0), last.line()};
}

}  // namespace vok::notify
