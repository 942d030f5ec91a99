// bench_handled's peer: the record of handled links as the handler kept it before the SQLite
// record, a text file read whole under an exclusive lock at every claim, kept here unchanged
// (but for its namespace) to be measured in the same run.
//
// The URL handler's record of handled requests: one line per request that reached its first
// command line, "TIME DIGEST KIND", where DIGEST is the SHA-256 of the decoded encrypted
// command in hex and KIND the outcome's word (notification.h). The wire format carries no time
// or counter, so this record is what lets a link run only once from the desktop.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vok::bench_text {

/// "$XDG_STATE_HOME/vok/handled" when `xdg_state_home` is an absolute path, otherwise
/// "HOME/.local/state/vok/handled"; nothing without either.
std::optional<std::string> handled_record_path(const char* xdg_state_home, const std::optional<std::string>& home);

struct HandledEntry {
    std::string time;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string digest;
    std::string kind;
};

/// The entries of a record's text, oldest first. A line that is not "TIME DIGEST KIND" (a
/// write cut short) is skipped: its request never got past the record.
std::vector<HandledEntry> parse_handled_record(std::string_view text);

/// The hex digest the record stores.
std::string digest_hex(const std::array<std::uint8_t, 32>& digest);

/// The word stored while a request runs, until settle() replaces it.
inline constexpr std::string_view STARTED_KIND = "started";

/// `time` (as stored) in the local time zone, "YYYY-MM-DD HH:MM:SS"; as stored when it does not
/// read as a time.
std::string local_time_text(std::string_view time);

/// The current time as the record stores it.
std::string current_time_text();

/// An open record, locked only inside claim() and settle().
class HandledRecord {
public:
    /// Opens the record at `path`, creating it (mode 0600) and the folders it lies in (0700).
    static Result<HandledRecord, std::string> open(const std::string& path);

    HandledRecord(HandledRecord&& other) noexcept;
    HandledRecord& operator=(HandledRecord&&) = delete;
    HandledRecord(const HandledRecord&) = delete;
    HandledRecord& operator=(const HandledRecord&) = delete;
    ~HandledRecord();

    /// Under an exclusive lock: the entry of `digest` when the record has one; otherwise appends
    /// one (kind STARTED_KIND, at `time`) and syncs it to disk before returning nothing.
    Result<std::optional<HandledEntry>, std::string> claim(std::string_view digest, std::string_view time);

    /// Replaces the kind of the entry claim() appended.
    Result<Unit, std::string> settle(std::string_view kind);

private:
    HandledRecord(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
    std::optional<long long> kind_offset_;  // where the appended entry's kind field starts
};

/// The record's entries, oldest first; an absent record has none.
Result<std::vector<HandledEntry>, std::string> read_handled_record(const std::string& path);

}  // namespace vok::bench_text
