#include "bin/cmdgate-notify/handled.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vok::notify {
namespace {

constexpr std::size_t DIGEST_HEX_SIZE = 64;
constexpr std::size_t TIME_SIZE = 20;  // 2026-12-20T15:18:13Z
constexpr std::string_view STARTED_WORD = "started";
// Long enough for any number of handlers that start at once: a claim holds the write lock for
// one short transaction, and the one-time import of a text record for as long as it takes.
constexpr int BUSY_TIMEOUT_MS = 30000;
constexpr int SCHEMA_VERSION = 1;

// The state is one of three words, and the kind, names and detail are text, so that a row
// that does not fit is refused by SQLite itself, not read back as something else. `seq` orders
// the history by claims (several in one second), newest first.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS handled ("
    " digest TEXT PRIMARY KEY NOT NULL CHECK (length(digest) = 64 AND digest NOT GLOB '*[^0-9a-f]*'),"
    " time TEXT NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('started', 'ran', 'not-run')),"
    " kind TEXT NOT NULL DEFAULT '',"
    " names TEXT NOT NULL DEFAULT '',"
    " detail TEXT NOT NULL DEFAULT '',"
    " seq INTEGER NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS handled_by_seq ON handled (seq);";

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string db_error(const std::string& what, sqlite3* db) { return what + ": " + sqlite3_errmsg(db); }

// A prepared statement, finalized on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    bool ok() const { return stmt_ != nullptr; }
    bool bind(int at, std::string_view text) {
        return sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind(int at, long long value) { return sqlite3_bind_int64(stmt_, at, value) == SQLITE_OK; }
    int step() { return sqlite3_step(stmt_); }
    bool reset() { return sqlite3_reset(stmt_) == SQLITE_OK; }
    std::string text(int column) const {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }

    long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

Result<Unit, std::string> exec(sqlite3* db, const char* sql, const std::string& path) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return err(db_error("cannot use " + path, db));
    return Unit{};
}

// Moves the WAL's pages into the database file and empties the WAL, so that between this
// connection's transactions everything is in the file itself: a file put in the record's place
// meanwhile is then read on its own, not with this one's pages from the WAL beside it. A
// checkpoint that cannot run now (a reader, a full disk) leaves the committed WAL as it is.
void empty_wal(sqlite3* db) {
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Ends a transaction that was not committed (an error on the way) with a rollback.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (open_) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Result<Unit, std::string> begin(const std::string& path) {
        if (auto r = exec(db_, "BEGIN IMMEDIATE", path); !r) return r;
        open_ = true;
        return Unit{};
    }
    Result<Unit, std::string> commit(const std::string& path) {
        auto r = exec(db_, "COMMIT", path);
        // A failed COMMIT may leave the transaction open (SQLITE_BUSY) or rolled back; the
        // destructor's ROLLBACK covers both.
        if (r) open_ = false;
        return r;
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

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

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<std::string, std::string> read_all(int fd, const std::string& path) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_error("cannot read " + path, errno));
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// The text record at `path`; nothing when there is none.
Result<std::optional<std::string>, std::string> read_text_record(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 && errno == ENOENT) return std::optional<std::string>();
    if (fd.get() < 0) return err(os_error("cannot open " + path, errno));
    auto text = read_all(fd.get(), path);
    if (!text) return err(std::move(text).error());
    return std::optional<std::string>(std::move(text).value());
}

// Locks the record's folder (flock) for as long as the descriptor is open: a record is made and
// set up (WAL, table, import) by one handler at a time. Turning a new file to WAL needs its
// exclusive lock, which SQLite does not wait for while another connection holds a shared one.
Result<int, std::string> lock_folder(const std::string& folder) {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return err(os_error("cannot open " + folder, errno));
    // Waited for as long as SQLite waits for its own locks, then given up: a handler stopped while
    // it holds the lock must not hang every other one.
    for (int waited_ms = 0; ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0; ++waited_ms) {
        if (errno != EWOULDBLOCK && errno != EINTR) return err(os_error("cannot lock " + folder, errno));
        if (waited_ms >= BUSY_TIMEOUT_MS) return err("cannot lock " + folder + ": another handler holds it");
        ::usleep(1000);
    }
    return dir.release();
}

// Opens the database file, creating it with mode 0600, under the folder's lock. A WAL or journal
// left by a database that was deleted is removed first: SQLite would otherwise read it as the
// new file's own. The folder is synced so that the new name survives a crash.
Result<int, std::string> open_database_file(const std::string& path, int dir) {
    const int existing = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (existing >= 0 || errno != ENOENT) {
        if (existing < 0) return err(os_error("cannot open " + path, errno));
        return existing;
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (::unlink((path + suffix).c_str()) != 0 && errno != ENOENT)
            return err(os_error("cannot remove " + path + suffix, errno));
    }
    Descriptor made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (made.get() < 0) return err(os_error("cannot make " + path, errno));
    if (::fsync(dir) != 0) return err(os_error("cannot sync " + folder_of(path), errno));
    return made.release();
}

Result<Database, std::string> connect(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        if (!db) return err("cannot open " + path + ": " + sqlite3_errstr(rc));
        return err(db_error("cannot open " + path, db.get()));
    }
    // The file is the user's, but it is read as untrusted all the same: no schema may change
    // how SQL runs, nor its own internal tables be written.
    (void)sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    (void)sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    (void)sqlite3_extended_result_codes(db.get(), 1);
    if (sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS) != SQLITE_OK)
        return err(db_error("cannot use " + path, db.get()));
    return db;
}

// Sets up a read-write connection: WAL, synchronous=FULL, the table.
Result<Unit, std::string> prepare(sqlite3* db, const std::string& path) {
    if (sqlite3_db_readonly(db, "main") != 0) return err("cannot write " + path + ": it is read-only");
    // Another program's database is refused before anything in it changes.
    long long found = 0;
    {
        Statement version(db, "PRAGMA user_version");
        if (!version.ok() || version.step() != SQLITE_ROW) return err(db_error("cannot read " + path, db));
        found = version.integer(0);
    }
    if (found != 0 && found != SCHEMA_VERSION)
        return err("cannot use " + path + ": schema version " + std::to_string(found));
    {
        Statement wal(db, "PRAGMA journal_mode=WAL");
        if (!wal.ok() || wal.step() != SQLITE_ROW) return err(db_error("cannot use " + path, db));
        if (wal.text(0) != "wal") return err("cannot use " + path + ": journal mode " + wal.text(0) + ", not WAL");
    }
    if (auto r = exec(db, "PRAGMA synchronous=FULL", path); !r) return r;
    if (found == SCHEMA_VERSION) return Unit{};
    Transaction tx(db);
    if (auto r = tx.begin(path); !r) return r;
    if (auto r = exec(db, SCHEMA, path); !r) return r;
    const std::string set_version = "PRAGMA user_version=" + std::to_string(SCHEMA_VERSION);
    if (auto r = exec(db, set_version.c_str(), path); !r) return r;
    if (auto r = tx.commit(path); !r) return r;
    empty_wal(db);
    return Unit{};
}

// The next claim's place in the history.
constexpr const char* NEXT_SEQ = "(SELECT coalesce(max(seq), 0) + 1 FROM handled)";

// Moves an earlier version's text record into the database, once: its entries go in unless the
// database has the digest already, then the file is renamed. A crash before the rename imports
// it again, to the same effect.
Result<Unit, std::string> import_text_record(sqlite3* db, const std::string& path) {
    const std::string folder = folder_of(path);
    const std::string text_path = folder + "/" + std::string(TEXT_RECORD_NAME);
    auto text = read_text_record(text_path);
    if (!text) return err(std::move(text).error());
    if (!*text) return Unit{};
    Transaction tx(db);
    if (auto r = tx.begin(path); !r) return r;
    const std::string sql =
        std::string("INSERT INTO handled (digest, time, state, kind, seq) VALUES (?1, ?2, ?3, ?4, ") + NEXT_SEQ +
        ") ON CONFLICT (digest) DO NOTHING";
    const std::string what = "cannot import " + text_path + " into " + path;
    Statement insert(db, sql.c_str());
    if (!insert.ok()) return err(db_error(what, db));
    for (const auto& entry : parse_text_record(**text)) {
        if (!insert.bind(1, entry.digest) || !insert.bind(2, entry.time) || !insert.bind(3, state_name(entry.state)) ||
            !insert.bind(4, entry.kind) || insert.step() != SQLITE_DONE || !insert.reset())
            return err(db_error(what, db));
    }
    if (auto r = tx.commit(path); !r) return r;
    empty_wal(db);
    const std::string imported = folder + "/" + std::string(IMPORTED_TEXT_RECORD_NAME);
    if (::rename(text_path.c_str(), imported.c_str()) != 0 && errno != ENOENT)
        return err(os_error("cannot rename " + text_path, errno));
    const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return err(os_error("cannot sync " + folder, errno));
    return Unit{};
}

Result<HandledEntry, std::string> entry_of(const Statement& row, const std::string& path) {
    auto state = state_from_name(row.text(2));
    if (!state) return err("cannot read " + path + ": an entry in state \"" + row.text(2) + "\"");
    return HandledEntry{row.text(0), row.text(1), *state, row.text(3), row.text(4), row.text(5)};
}

}  // namespace

void CloseDatabase::operator()(sqlite3* db) const noexcept { (void)sqlite3_close_v2(db); }

std::optional<std::string> handled_record_path(const char* xdg_state_home, const std::optional<std::string>& home) {
    // The base directory rules ignore a relative value.
    if (xdg_state_home != nullptr && xdg_state_home[0] == '/')
        return std::string(xdg_state_home) + "/vok/handled.sqlite";
    if (!home || home->empty()) return std::nullopt;
    return *home + "/.local/state/vok/handled.sqlite";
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
    for (auto state : {LinkState::Started, LinkState::Ran, LinkState::NotRun})
        if (state_name(state) == name) return state;
    return std::nullopt;
}

std::vector<HandledEntry> parse_text_record(std::string_view text) {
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
        HandledEntry entry{
            std::string(line.substr(0, TIME_SIZE)), std::string(digest), LinkState::Ran, std::string(kind), "", ""};
        if (kind == STARTED_WORD) {
            entry.state = LinkState::Started;
            entry.kind.clear();
        }
        entries.push_back(std::move(entry));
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
    if (auto made = make_folders(folder_of(path)); !made) return err(std::move(made).error());
    auto locked = lock_folder(folder_of(path));
    if (!locked) return err(std::move(locked).error());
    const Descriptor folder_lock(*locked);
    auto fd = open_database_file(path, folder_lock.get());
    if (!fd) return err(std::move(fd).error());
    // From here the record owns the descriptor, and closes it after the connection.
    HandledRecord record(nullptr, *fd, path);
    struct stat st {};
    if (::fstat(record.fd_, &st) != 0) return err(os_error("cannot read " + path, errno));
    if (!S_ISREG(st.st_mode)) return err("cannot use " + path + ": not a regular file");
    auto db = connect(path, SQLITE_OPEN_READWRITE);
    if (!db) return err(std::move(db).error());
    record.db_ = std::move(db).value();
    if (auto r = record.still_at_path(); !r) return err(std::move(r).error());
    if (auto r = prepare(record.db_.get(), path); !r) return err(std::move(r).error());
    if (auto r = import_text_record(record.db_.get(), path); !r) return err(std::move(r).error());
    return record;
}

HandledRecord::HandledRecord(HandledRecord&& other) noexcept
    : db_(std::move(other.db_)),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      claimed_(std::move(other.claimed_)) {}

HandledRecord& HandledRecord::operator=(HandledRecord&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::move(other.db_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        claimed_ = std::move(other.claimed_);
    }
    return *this;
}

HandledRecord::~HandledRecord() { close(); }

void HandledRecord::close() noexcept {
    db_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<Unit, std::string> HandledRecord::still_at_path() const {
    struct stat opened {
    }, named{};
    if (::fstat(fd_, &opened) != 0) return err(os_error("cannot read " + path_, errno));
    if (::stat(path_.c_str(), &named) != 0) {
        if (errno == ENOENT) return err("cannot use " + path_ + ": it was removed while in use");
        return err(os_error("cannot read " + path_, errno));
    }
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return err("cannot use " + path_ + ": it was replaced while in use");
    return Unit{};
}

Result<std::optional<HandledEntry>, std::string> HandledRecord::claim(std::string_view digest, std::string_view time) {
    if (!is_hex_digest(digest)) return err("cannot use " + path_ + ": not a digest");
    if (auto r = still_at_path(); !r) return err(std::move(r).error());
    sqlite3* db = db_.get();
    Transaction tx(db);
    if (auto r = tx.begin(path_); !r) return err(std::move(r).error());
    {
        Statement find(db, "SELECT time, digest, state, kind, names, detail FROM handled WHERE digest = ?1");
        if (!find.ok() || !find.bind(1, digest)) return err(db_error("cannot read " + path_, db));
        const int rc = find.step();
        if (rc == SQLITE_ROW) {
            auto entry = entry_of(find, path_);
            if (!entry) return err(std::move(entry).error());
            if (entry->state != LinkState::NotRun) return std::optional<HandledEntry>(std::move(entry).value());
        } else if (rc != SQLITE_DONE) {
            return err(db_error("cannot read " + path_, db));
        }
    }
    const std::string sql =
        std::string("INSERT INTO handled (digest, time, state, seq) VALUES (?1, ?2, 'started', ") + NEXT_SEQ +
        ") ON CONFLICT (digest) DO UPDATE SET time = excluded.time, state = 'started', kind = '', names = '',"
        " detail = '', seq = excluded.seq";
    Statement insert(db, sql.c_str());
    if (!insert.ok() || !insert.bind(1, digest) || !insert.bind(2, time) || insert.step() != SQLITE_DONE)
        return err(db_error("cannot write " + path_, db));
    if (auto r = tx.commit(path_); !r) return err(std::move(r).error());
    empty_wal(db);
    claimed_ = std::string(digest);
    return std::optional<HandledEntry>();
}

Result<Unit, std::string> HandledRecord::settle(LinkState state, std::string_view kind, std::string_view names,
                                                std::string_view detail) {
    if (!claimed_) return Unit{};
    // A file put in the record's place since the claim is left alone: SQLite would write this
    // connection's pages into the WAL that the new file shares by name.
    if (auto r = still_at_path(); !r) return err(std::move(r).error());
    sqlite3* db = db_.get();
    Statement update(db, "UPDATE handled SET state = ?1, kind = ?2, names = ?3, detail = ?4 WHERE digest = ?5");
    if (!update.ok() || !update.bind(1, state_name(state)) || !update.bind(2, kind) || !update.bind(3, names) ||
        !update.bind(4, detail) || !update.bind(5, *claimed_) || update.step() != SQLITE_DONE)
        return err(db_error("cannot write " + path_, db));
    if (sqlite3_changes(db) != 1) return err("cannot write " + path_ + ": the claimed entry is gone");
    empty_wal(db);
    return Unit{};
}

Result<std::vector<HandledEntry>, std::string> read_handled_record(const std::string& path, std::size_t limit) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return err(os_error("cannot read " + path, errno));
        // No claim yet since an update: the text record is the history.
        const std::string text_path = folder_of(path) + "/" + std::string(TEXT_RECORD_NAME);
        auto text = read_text_record(text_path);
        if (!text) return err(std::move(text).error());
        std::vector<HandledEntry> entries;
        if (!*text) return entries;
        auto all = parse_text_record(**text);
        for (auto e = all.rbegin(); e != all.rend() && entries.size() < limit; ++e) entries.push_back(std::move(*e));
        return entries;
    }
    if (!S_ISREG(st.st_mode)) return err("cannot read " + path + ": not a regular file");
    auto db = connect(path, SQLITE_OPEN_READONLY);
    if (!db) return err(std::move(db).error());
    Statement latest(db->get(),
                     "SELECT time, digest, state, kind, names, detail FROM handled ORDER BY seq DESC LIMIT ?1");
    if (!latest.ok() || !latest.bind(1, static_cast<long long>(limit)))
        return err(db_error("cannot read " + path, db->get()));
    std::vector<HandledEntry> entries;
    for (;;) {
        const int rc = latest.step();
        if (rc == SQLITE_DONE) return entries;
        if (rc != SQLITE_ROW) return err(db_error("cannot read " + path, db->get()));
        auto entry = entry_of(latest, path);
        if (!entry) return err(std::move(entry).error());
        entries.push_back(std::move(entry).value());
    }
}

}  // namespace vok::notify
