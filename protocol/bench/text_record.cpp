#include "text_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/file.h"

namespace vok::bench_text {
namespace {

constexpr std::size_t DIGEST_HEX_SIZE = 64;
constexpr std::size_t TIME_SIZE = 20;  // 2026-12-20T15:18:13Z
// The kind is padded to a fixed width, so settle() can rewrite it in place without moving
// later entries.
constexpr std::size_t KIND_WIDTH = 16;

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
        auto kind = line.substr(TIME_SIZE + 2 + DIGEST_HEX_SIZE);
        while (!kind.empty() && kind.back() == ' ') kind.remove_suffix(1);
        if (kind.empty() || kind.find(' ') != std::string_view::npos) continue;
        entries.push_back({std::string(line.substr(0, TIME_SIZE)), std::string(digest), std::string(kind)});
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
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(os_error("cannot open " + path, errno));
    return HandledRecord(fd, path);
}

HandledRecord::HandledRecord(HandledRecord&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), kind_offset_(other.kind_offset_) {
    other.fd_ = -1;
}

HandledRecord::~HandledRecord() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<HandledEntry>, std::string> HandledRecord::claim(std::string_view digest, std::string_view time) {
    const Lock lock(fd_);
    if (!lock.ok()) return err(os_error("cannot lock " + path_, lock.error()));
    auto text = read_all(fd_, path_);
    if (!text) return err(std::move(text).error());
    for (auto& entry : parse_handled_record(*text)) {
        if (entry.digest == digest) return std::optional<HandledEntry>(std::move(entry));
    }

    // A torn last line (a write cut short) is skipped when read; the new entry starts a line.
    const std::string_view lead = !text->empty() && text->back() != '\n' ? "\n" : "";
    std::string line = std::string(lead) + std::string(time) + ' ' + std::string(digest) + ' ';
    const std::size_t kind_at = text->size() + line.size();
    std::string kind(STARTED_KIND);
    kind.resize(KIND_WIDTH, ' ');
    line += kind + '\n';
    if (auto w = write_all(fd_, line); !w) return err("cannot write " + path_ + ": " + w.error());
    if (::fsync(fd_) != 0) return err(os_error("cannot sync " + path_, errno));
    kind_offset_ = static_cast<long long>(kind_at);
    return std::optional<HandledEntry>();
}

Result<Unit, std::string> HandledRecord::settle(std::string_view kind) {
    if (!kind_offset_) return Unit{};
    std::string field(kind.substr(0, KIND_WIDTH));
    field.resize(KIND_WIDTH, ' ');
    const Lock lock(fd_);
    if (!lock.ok()) return err(os_error("cannot lock " + path_, lock.error()));
    // pwrite ignores the offset on a file opened for appending, so the kind goes through a
    // second descriptor without O_APPEND.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err(os_error("cannot open " + path_, errno));
    const ssize_t n = ::pwrite(fd, field.data(), field.size(), static_cast<off_t>(*kind_offset_));
    const int write_error = errno;
    const bool synced = n == static_cast<ssize_t>(field.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (n != static_cast<ssize_t>(field.size())) return err(os_error("cannot write " + path_, write_error));
    if (!synced) return err("cannot sync " + path_);
    return Unit{};
}

Result<std::vector<HandledEntry>, std::string> read_handled_record(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return std::vector<HandledEntry>();
    if (fd < 0) return err(os_error("cannot open " + path, errno));
    auto text = read_all(fd, path);
    ::close(fd);
    if (!text) return err(std::move(text).error());
    return parse_handled_record(*text);
}

}  // namespace vok::bench_text
