// The URL handler's record of handled requests: one line per request that reached its first
// command line, "TIME DIGEST STATE KIND<TAB>NAMES<TAB>DETAIL", where DIGEST is the SHA-256 of the
// decoded encrypted command in hex, STATE what became of the link and KIND the outcome's word
// (notification.h). The wire format carries no time or counter, so this record is what lets a
// link run only once from the desktop.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vok::notify {

/// "$XDG_STATE_HOME/vok/handled" when `xdg_state_home` is an absolute path, otherwise
/// "HOME/.local/state/vok/handled"; nothing without either.
std::optional<std::string> handled_record_path(const char* xdg_state_home, const std::optional<std::string>& home);

/// What became of a link: it is running or crashed while running (Started), its package tool or
/// first fix actually started (Ran), or nothing ran and it may be opened again (NotRun).
enum class LinkState { Started, Ran, NotRun };
std::string_view state_name(LinkState state);  // "started", "ran", "not-run"
std::optional<LinkState> state_from_name(std::string_view name);

struct HandledEntry {
    std::string time;    // UTC, "YYYY-MM-DDTHH:MM:SSZ" (first claim, or the latest re-claim)
    std::string digest;  // hex SHA-256 of the decoded encrypted command
    LinkState state = LinkState::Started;
    std::string kind;    // the outcome's word (notification.h kind_name), "" while Started
    std::string names;   // the package or fix names, space separated ("" when none)
    std::string detail;  // one technical detail line for --history ("" when none)
};

/// The entries of a record's text, oldest first. A line that is not whole (a write cut short)
/// is skipped: its request never got past the record.
std::vector<HandledEntry> parse_handled_record(std::string_view text);

/// The hex digest the record stores.
std::string digest_hex(const std::array<std::uint8_t, 32>& digest);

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

    /// Under an exclusive lock: an entry of `digest` in state Started or Ran is returned (the
    /// link is spent: a replay); otherwise (no entry, or one in state NotRun) the entry becomes
    /// Started at `time`, is synced to disk, and nothing is returned: the caller may run the link.
    Result<std::optional<HandledEntry>, std::string> claim(std::string_view digest, std::string_view time);

    /// Writes the claimed entry's final state, kind, names and detail.
    Result<Unit, std::string> settle(LinkState state, std::string_view kind, std::string_view names,
                                     std::string_view detail);

private:
    HandledRecord(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Result<Unit, std::string> write_entries(const std::vector<HandledEntry>& entries);
    int fd_ = -1;
    std::string path_;
    std::optional<HandledEntry> claimed_;
};

/// The latest `limit` entries, newest first; an absent record has none; a record that cannot
/// be read is an error with a plain reason.
Result<std::vector<HandledEntry>, std::string> read_handled_record(const std::string& path, std::size_t limit);

}  // namespace vok::notify
