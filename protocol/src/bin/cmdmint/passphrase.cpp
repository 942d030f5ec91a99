#include "bin/cmdmint/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/file.h"

namespace vok::cmdmint {
namespace {

using Kind = PassphraseFault::Kind;

// The signal that arrived while the prompt waited. A signal handler can reach nothing but
// static storage, so this one flag is written by the handler alone and read after each read().
volatile std::sig_atomic_t caught_signal = 0;

extern "C" void note_signal(int sig) { caught_signal = sig; }

// OpenSSH's readpassphrase set: those that end the program, and those that stop it.
constexpr std::array<int, 9> PROMPT_SIGNALS = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                                               SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};

bool stops(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Our handlers for PROMPT_SIGNALS for as long as this lives, without SA_RESTART so that a
// signal ends the blocked read(); the earlier actions are put back after.
class PromptSignals {
public:
    PromptSignals() {
        caught_signal = 0;
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < PROMPT_SIGNALS.size(); ++i)
            (void)::sigaction(PROMPT_SIGNALS[i], &action, &saved_[i]);
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;
    ~PromptSignals() {
        for (std::size_t i = 0; i < PROMPT_SIGNALS.size(); ++i)
            (void)::sigaction(PROMPT_SIGNALS[i], &saved_[i], nullptr);
    }

private:
    std::array<struct sigaction, PROMPT_SIGNALS.size()> saved_{};
};

// The terminal with echo off for as long as this lives; line editing and the signal keys
// stay as they were.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;
    ~QuietTerminal() {
        if (!active_) return;
        // Restoring from the background raises SIGTTOU; it is ours here (noted, not acted on).
        while (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && errno == EINTR) {}
    }
    bool active() const { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line typed at `prompt`. A signal that arrives is told in `signal`, with the terminal
// and the signal actions already put back and the line wiped.
Result<SecureString, PassphraseFault> read_line_once(int fd, std::string_view prompt, int& signal) {
    signal = 0;
    SecureString line;
    Result<SecureString, PassphraseFault> result = err(PassphraseFault{Kind::Cancelled, "no passphrase given"});
    {
        const PromptSignals handlers;  // before the terminal changes, so that it is restored after either
        const QuietTerminal quiet(fd);
        if (!quiet.active()) return err(PassphraseFault{Kind::NoTerminal, "cannot turn the terminal's echo off"});
        (void)write_all(fd, prompt);
        bool ended = false;
        while (caught_signal == 0) {
            char c = 0;
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (c == '\n') {
                ended = true;
                break;
            }
            line.push_back(c);
        }
        (void)write_all(fd, "\n");  // the user's Enter was not echoed
        signal = caught_signal;
        if (ended && signal == 0) result = std::move(line);
    }
    return result;
}

// One line typed at `prompt`, asked again after the program was stopped and continued. A
// signal that ends the prompt otherwise is told in `signal`, for the caller to raise once every
// passphrase it holds is wiped.
Result<SecureString, PassphraseFault> read_line(int fd, std::string_view prompt, int& signal) {
    for (;;) {
        auto line = read_line_once(fd, prompt, signal);
        if (!stops(signal)) return line;
        // With the action it had before we asked: by default this stops the program until it
        // is continued (unless its process group is orphaned, when nothing happens).
        (void)::raise(signal);
    }
}

// The first line of `fd`, read a byte at a time so that nothing after its LF is taken.
Result<SecureString, PassphraseFault> first_line_of(int fd, std::string_view source) {
    SecureString text;
    text.reserve(MAX_PASSPHRASE_LINE + 2);
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return err(PassphraseFault{Kind::Unreadable, "cannot read the passphrase from " + std::string(source) +
                                                             ": " + std::strerror(errno)});
        if (n == 0) break;
        text.push_back(c);
        if (c == '\n' || text.size() > MAX_PASSPHRASE_LINE) break;
    }
    return passphrase_from_line(text.view(), source);
}

}  // namespace

Result<SecureString, PassphraseFault> ask_passphrase(std::string_view prompt, bool confirm) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return err(PassphraseFault{Kind::NoTerminal, "no terminal to ask for the passphrase"});
    int signal = 0;
    auto first = read_line(fd, prompt, signal);
    if (first && first->empty()) first = err(PassphraseFault{Kind::Empty, "the passphrase is empty"});
    if (first && confirm) {
        auto again = read_line(fd, "Again: ", signal);
        if (!again)
            first = err(std::move(again).error());
        else if (again->view() != first->view())
            first = err(PassphraseFault{Kind::Mismatch, "the two passphrases differ"});
    }
    ::close(fd);
    if (signal != 0) {
        first = err(PassphraseFault{Kind::Cancelled, "no passphrase given"});  // wipes the first entry
        // With the action it had before we asked: by default this ends the program.
        (void)::raise(signal);
    }
    return first;
}

Result<SecureString, PassphraseFault> passphrase_from_line(std::string_view text, std::string_view source) {
    const std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() > MAX_PASSPHRASE_LINE)
        return err(PassphraseFault{Kind::Malformed, std::string(source) + ": the passphrase is longer than " +
                                                        std::to_string(MAX_PASSPHRASE_LINE) + " bytes"});
    if (line.find('\0') != std::string_view::npos)
        return err(PassphraseFault{Kind::Malformed, std::string(source) + ": the passphrase holds a NUL byte"});
    if (line.empty()) return err(PassphraseFault{Kind::Empty, std::string(source) + " holds an empty passphrase"});
    return SecureString(line);
}

Result<SecureString, PassphraseFault> read_passphrase_file(const std::string& path) {
    if (path == "-") return first_line_of(STDIN_FILENO, "standard input");
    auto text = read_file(path);
    if (!text) return err(PassphraseFault{Kind::Unreadable, "cannot read the passphrase: " + text.error()});
    return passphrase_from_line(text->view(), path);
}

Result<SecureString, PassphraseFault> read_passphrase_fd(int fd) {
    return first_line_of(fd, "descriptor " + std::to_string(fd));
}

}  // namespace vok::cmdmint
