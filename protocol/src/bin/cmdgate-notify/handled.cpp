#include "bin/cmdgate-notify/handled.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/file.h"

namespace vok::notify {
namespace {

constexpr std::size_t DIGEST_HEX_SIZE = 64;
constexpr std::size_t TIME_SIZE = 20;  // 2026-12-20T15:18:13Z

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Creates each missing folder of `path` with mode 0700, as the XDG base directory rules ask.
Result<Unit, std::string> make_folders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string folder = path.substr(0, at);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error("cannot make " + folder, errno));
    }
    return Unit{};
}

bool is_hex_digest(std::string_view s) {
    if (s.size() != DIGEST_HEX_SIZE) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Locks the record for the life of the object.
class Lock {
public:
    explicit Lock(int fd) : fd_(fd) {
        while ((ok_ = ::flock(fd_, LOCK_EX) == 0) == false && errno == EINTR) {}
        error_ = ok_ ? 0 : errno;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
        if (ok_) (void)::flock(fd_, LOCK_UN);
    }
    bool ok() const { return ok_; }
    int error() const { return error_; }

private:
    int fd_;
    bool ok_ = false;
    int error_ = 0;
};

Result<std::string, std::string> read_all(int fd, const std::string& path) {
    std::string text;
    char buf[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_error("cannot read " + path, errno));
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

std::optional<std::string> handled_record_path(const char* xdg_state_home, const std::optional<std::string>& home) {
    // The base directory rules ignore a relative value.
    if (xdg_state_home != nullptr && xdg_state_home[0] == '/') return std::string(xdg_state_home) + "/vok/handled";
    if (!home || home->empty()) return std::nullopt;
    return *home + "/.local/state/vok/handled";
}

std::string_view state_name(LinkState state) {
    switch (state) {
    case LinkState::Started:
        return "started";
    case LinkState::Ran:
        return "ran";
    case LinkState::NotRun:
        return "not-run";
    }
    return "started";
}

std::optional<LinkState> state_from_name(std::string_view name) {
    for (auto s : {LinkState::Started, LinkState::Ran, LinkState::NotRun}) {
        if (state_name(s) == name) return s;
    }
    return std::nullopt;
}

std::vector<HandledEntry> parse_handled_record(std::string_view text) {
    std::vector<HandledEntry> entries;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) break;  // no line feed: cut short
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (line.size() < TIME_SIZE + 1 + DIGEST_HEX_SIZE + 2) continue;
        if (line[TIME_SIZE] != ' ' || line[TIME_SIZE + 1 + DIGEST_HEX_SIZE] != ' ') continue;
        const auto digest = line.substr(TIME_SIZE + 1, DIGEST_HEX_SIZE);
        if (!is_hex_digest(digest)) continue;
        auto rest = line.substr(TIME_SIZE + 2 + DIGEST_HEX_SIZE);
        const auto space = rest.find(' ');
        const auto state = state_from_name(rest.substr(0, space));
        if (!state || space == std::string_view::npos) continue;
        rest.remove_prefix(space + 1);
        const auto tab1 = rest.find('\t');
        const auto tab2 = tab1 == std::string_view::npos ? tab1 : rest.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos) continue;
        const auto kind = rest.substr(0, tab1);
        if (kind.find(' ') != std::string_view::npos) continue;
        entries.push_back({std::string(line.substr(0, TIME_SIZE)), std::string(digest), *state, std::string(kind),
                           std::string(rest.substr(tab1 + 1, tab2 - tab1 - 1)), std::string(rest.substr(tab2 + 1))});
    }
    return entries;
}

std::string digest_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (auto b : digest) {
        text += HEX[b >> 4];
        text += HEX[b & 0xF];
    }
    return text;
}

std::string local_time_text(std::string_view time) {
    std::tm utc{};
    std::string stored(time);
    const char* end = ::strptime(stored.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (end == nullptr || *end != '\0') return stored;
    const std::time_t t = ::timegm(&utc);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return stored;
    char text[64];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return stored;
    return text;
}

std::string current_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[32];
    if (::gmtime_r(&now, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return "1970-01-01T00:00:00Z";
    return text;
}

Result<HandledRecord, std::string> HandledRecord::open(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto made = make_folders(path.substr(0, slash)); !made) return err(std::move(made).error());
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(os_error("cannot open " + path, errno));
    return HandledRecord(fd, path);
}

HandledRecord::HandledRecord(HandledRecord&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), claimed_(std::move(other.claimed_)) {
    other.fd_ = -1;
}

HandledRecord::~HandledRecord() {
    if (fd_ >= 0) ::close(fd_);
}

// Rewrites the whole record in place (under the caller's lock), synced before it returns.
Result<Unit, std::string> HandledRecord::write_entries(const std::vector<HandledEntry>& entries) {
    const auto field = [](std::string_view s) {
        std::string f(s);
        for (char& ch : f) {
            if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
        }
        return f;
    };
    std::string text;
    for (const auto& e : entries) {
        std::string kind = field(e.kind);
        for (char& ch : kind) {
            if (ch == ' ') ch = '-';
        }
        text += e.time + ' ' + e.digest + ' ' + std::string(state_name(e.state)) + ' ' + kind + '\t' + field(e.names) +
                '\t' + field(e.detail) + '\n';
    }
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        return err(os_error("cannot write " + path_, errno));
    if (auto w = write_all(fd_, text); !w) return err("cannot write " + path_ + ": " + w.error());
    if (::fsync(fd_) != 0) return err(os_error("cannot sync " + path_, errno));
    return Unit{};
}

Result<std::optional<HandledEntry>, std::string> HandledRecord::claim(std::string_view digest, std::string_view time) {
    const Lock lock(fd_);
    if (!lock.ok()) return err(os_error("cannot lock " + path_, lock.error()));
    auto text = read_all(fd_, path_);
    if (!text) return err(std::move(text).error());
    auto entries = parse_handled_record(*text);
    HandledEntry mine{std::string(time), std::string(digest), LinkState::Started, {}, {}, {}};
    bool found = false;
    for (auto& entry : entries) {
        if (entry.digest != digest) continue;
        if (entry.state != LinkState::NotRun) return std::optional<HandledEntry>(std::move(entry));
        entry = mine;
        found = true;
    }
    if (!found) entries.push_back(mine);
    if (auto w = write_entries(entries); !w) return err(std::move(w).error());
    claimed_ = std::move(mine);
    return std::optional<HandledEntry>();
}

Result<Unit, std::string> HandledRecord::settle(LinkState state, std::string_view kind, std::string_view names,
                                                std::string_view detail) {
    if (!claimed_) return Unit{};
    const Lock lock(fd_);
    if (!lock.ok()) return err(os_error("cannot lock " + path_, lock.error()));
    auto text = read_all(fd_, path_);
    if (!text) return err(std::move(text).error());
    auto entries = parse_handled_record(*text);
    for (auto& entry : entries) {
        if (entry.digest != claimed_->digest) continue;
        entry.state = state;
        entry.kind = std::string(kind);
        entry.names = std::string(names);
        entry.detail = std::string(detail);
    }
    return write_entries(entries);
}

Result<std::vector<HandledEntry>, std::string> read_handled_record(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return std::vector<HandledEntry>();
    if (fd < 0) return err(os_error("cannot open " + path, errno));
    auto text = read_all(fd, path);
    ::close(fd);
    if (!text) return err(std::move(text).error());
    auto entries = parse_handled_record(*text);
    std::vector<HandledEntry> latest;
    for (auto e = entries.rbegin(); e != entries.rend() && latest.size() < limit; ++e) latest.push_back(std::move(*e));
    return latest;
}

}  // namespace vok::notify
