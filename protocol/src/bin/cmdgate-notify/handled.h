// The URL handler's record of handled links: an SQLite database with one row per link that got
// past the checks, keyed by the SHA-256 of its decoded encrypted command. The wire format carries
// no time or counter, so this record is what lets a link run only once from the desktop. SQLite
// gives what a hand-locked text file did not: a claim is one transaction however many handlers
// start at once, a crash or a full disk leaves the last committed state, and a lookup does not
// read the whole record.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct sqlite3;

namespace vok::notify {

/// "$XDG_STATE_HOME/vok/handled.sqlite" when `xdg_state_home` is an absolute path, otherwise
/// "HOME/.local/state/vok/handled.sqlite"; nothing without either.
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

/// The hex digest the record stores.
std::string digest_hex(const std::array<std::uint8_t, 32>& digest);

/// `time` (as stored) in the local time zone, "YYYY-MM-DD HH:MM:SS"; as stored when it does not
/// read as a time.
std::string local_time_text(std::string_view time);

/// The current time as the record stores it.
std::string current_time_text();

/// The name of the text file that earlier versions kept in the record's folder, and the name it
/// gets once its entries are in the database.
inline constexpr std::string_view TEXT_RECORD_NAME = "handled";
inline constexpr std::string_view IMPORTED_TEXT_RECORD_NAME = "handled.imported";

/// The entries of an earlier version's text record, oldest first: lines "TIME DIGEST KIND",
/// the kind padded with spaces. A line of another form (a write cut short) is skipped: its link
/// never got past the record. Kind "started" is an entry in state Started without a kind; any
/// other kind ran.
std::vector<HandledEntry> parse_text_record(std::string_view text);

/// Closes an SQLite connection.
struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept;
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

/// An open record: one connection, kept from the claim to the settling of one link.
class HandledRecord {
public:
    /// Opens (creating folder 0700, file 0600) the record at `path`, in WAL mode with
    /// synchronous=FULL. A text record left by an earlier version in the same folder is imported
    /// once and renamed IMPORTED_TEXT_RECORD_NAME.
    static Result<HandledRecord, std::string> open(const std::string& path);

    HandledRecord(HandledRecord&& other) noexcept;
    HandledRecord& operator=(HandledRecord&& other) noexcept;
    HandledRecord(const HandledRecord&) = delete;
    HandledRecord& operator=(const HandledRecord&) = delete;
    ~HandledRecord();

    /// One transaction: an entry of `digest` in state Started or Ran is returned (the link is
    /// spent: a replay); otherwise (no entry, or one in state NotRun) the entry becomes Started at
    /// `time` and nothing is returned: the caller may run the link.
    Result<std::optional<HandledEntry>, std::string> claim(std::string_view digest, std::string_view time);

    /// Writes the claimed entry's final state, kind, names and detail; nothing when nothing was
    /// claimed. Refused when the file at the record's path is no longer the one claimed in.
    Result<Unit, std::string> settle(LinkState state, std::string_view kind, std::string_view names,
                                     std::string_view detail);

private:
    HandledRecord(Database db, int fd, std::string path) : db_(std::move(db)), fd_(fd), path_(std::move(path)) {}
    Result<Unit, std::string> still_at_path() const;
    void close() noexcept;

    Database db_;
    // The database file as opened, to tell when the path names another file. Closed only after
    // the connection: closing a descriptor of the file drops the process's POSIX locks on it,
    // SQLite's included.
    int fd_ = -1;
    std::string path_;
    std::optional<std::string> claimed_;  // the digest claim() made Started
};

/// The latest `limit` entries, newest first; an absent record has none (empty vector), and
/// before the first claim an earlier version's text record is read in its place. A record that
/// cannot be read is an error with a plain reason.
Result<std::vector<HandledEntry>, std::string> read_handled_record(const std::string& path, std::size_t limit);

}  // namespace vok::notify
