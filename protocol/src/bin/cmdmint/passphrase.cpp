#include "bin/cmdmint/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace vok::cmdmint {
namespace {

using Kind = PassphraseFault::Kind;

constexpr char CTRL_C = 0x03;

// The terminal with echo, and signals (so that Ctrl-C arrives as a byte and the settings can be
// restored without a signal handler), off for as long as this lives.
class QuietTerminal {
public:
    explicit QuietTerminal(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
        quiet.c_lflag |= ICANON;
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;
    ~QuietTerminal() {
        if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    bool active() const { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

Result<SecureString, PassphraseFault> read_line(int fd, std::string_view prompt) {
    const QuietTerminal quiet(fd);
    if (!quiet.active()) return err(PassphraseFault{Kind::NoTerminal, "cannot turn the terminal's echo off"});
    (void)write_all(fd, prompt);
    SecureString line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == CTRL_C) {
            (void)write_all(fd, "\n");
            return err(PassphraseFault{Kind::Cancelled, "no passphrase given"});
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    (void)write_all(fd, "\n");  // the user's Enter was not echoed
    return line;
}

}  // namespace

Result<SecureString, PassphraseFault> ask_passphrase(std::string_view prompt, bool confirm) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return err(PassphraseFault{Kind::NoTerminal, "no terminal to ask for the passphrase"});
    auto first = read_line(fd, prompt);
    if (first && first->empty()) first = err(PassphraseFault{Kind::Empty, "the passphrase is empty"});
    if (first && confirm) {
        auto again = read_line(fd, "Again: ");
        if (!again)
            first = err(std::move(again).error());
        else if (again->view() != first->view())
            first = err(PassphraseFault{Kind::Mismatch, "the two passphrases differ"});
    }
    ::close(fd);
    return first;
}

Result<SecureString, PassphraseFault> read_passphrase_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return err(PassphraseFault{Kind::Unreadable, "cannot read the passphrase: " + text.error()});
    std::string_view line = text->view();
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return err(PassphraseFault{Kind::Empty, path + " holds an empty passphrase"});
    return SecureString(line);
}

}  // namespace vok::cmdmint
