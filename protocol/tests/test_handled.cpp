// The handler's record of handled links on real files in a scratch folder: claims and replays,
// settling, the history, the import of an earlier version's text record, and the ways the record
// fails closed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bin/cmdgate-notify/handled.h"
#include "test_support.h"

namespace {

using namespace vok::notify;

std::string digest_of(char c) { return std::string(64, c); }

// Runs `sql` on the database at `path` and returns the first column of its rows, '|'-joined.
std::string query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        out = std::string("open: ") + sqlite3_errmsg(db);
    } else {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) out = sqlite3_errmsg(db);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            if (!out.empty()) out += '|';
            const auto* t = sqlite3_column_text(stmt, 0);
            out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

TEST(HandledRecord, PathsNamesAndTheTextRecordsLines) {
    EXPECT_EQ(handled_record_path("/state", std::string("/home/u")), "/state/vok/handled.sqlite");
    EXPECT_EQ(handled_record_path("relative", std::string("/home/u")), "/home/u/.local/state/vok/handled.sqlite");
    EXPECT_EQ(handled_record_path(nullptr, std::string("/home/u")), "/home/u/.local/state/vok/handled.sqlite");
    EXPECT_EQ(handled_record_path(nullptr, std::nullopt), std::nullopt);
    EXPECT_EQ(digest_hex({0x00, 0x9F, 0xFF}).substr(0, 6), "009fff");
    for (auto state : {LinkState::Started, LinkState::Ran, LinkState::NotRun})
        EXPECT_EQ(state_from_name(state_name(state)), state);
    EXPECT_EQ(state_name(LinkState::NotRun), "not-run");
    EXPECT_EQ(state_from_name("Ran"), std::nullopt);

    const std::string text = "2026-12-20T15:18:13Z " + digest_of('a') + " install         \n" +
                             "2026-12-20T15:18:14Z " + digest_of('b') + " started         \n" + "garbage line\n" +
                             "2026-12-20T15:18:15Z " + std::string(63, 'c') + "X fixes-done\n" +
                             "2026-12-20T15:18:16Z " + digest_of('d') + " no-key";  // cut short
    const auto entries = parse_text_record(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, "2026-12-20T15:18:13Z");
    EXPECT_EQ(entries[0].digest, digest_of('a'));
    EXPECT_EQ(entries[0].state, LinkState::Ran);
    EXPECT_EQ(entries[0].kind, "install");
    EXPECT_EQ(entries[1].state, LinkState::Started);
    EXPECT_EQ(entries[1].kind, "");
}

// A claim makes the entry Started; a later claim of the same digest (another connection, as
// another handler) is a replay of what was stored, settled or not; a NotRun entry is claimed
// afresh. The history follows the claims, newest first, whatever the clock says.
TEST(HandledRecord, ClaimsReplaysSettlingAndHistory) {
    vok::test::TempDir dir{"vok-handled"};
    const std::string path = dir.path() + "/state/vok/handled.sqlite";
    const std::string a = digest_of('a'), b = digest_of('b'), c = digest_of('c');
    const std::string t1 = "2026-12-20T15:18:13Z", t2 = "2026-12-20T15:18:14Z", t0 = "2026-12-19T00:00:00Z";
    {
        auto record = HandledRecord::open(path);
        ASSERT_TRUE(record.ok()) << record.error();
        auto first = record->claim(a, t1);
        ASSERT_TRUE(first.ok()) << first.error();
        EXPECT_FALSE(*first);

        auto other = HandledRecord::open(path);
        ASSERT_TRUE(other.ok()) << other.error();
        auto while_running = other->claim(a, t2);
        ASSERT_TRUE(while_running.ok() && *while_running);
        EXPECT_EQ((*while_running)->state, LinkState::Started);
        EXPECT_EQ((*while_running)->time, t1);
        // The replaying connection claimed nothing, so its settle writes nothing.
        ASSERT_TRUE(other->settle(LinkState::NotRun, "failed", "", "").ok());

        ASSERT_TRUE(record->settle(LinkState::Ran, "fixes-done", "a b", "fix a: exit 0").ok());
        // WAL while a connection is open, the folders and the file the user's alone.
        EXPECT_EQ(query(path, "PRAGMA journal_mode"), "wal");
        EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/state/vok").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.path() + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        auto record = HandledRecord::open(path);
        ASSERT_TRUE(record.ok()) << record.error();
        auto again = record->claim(a, t2);
        ASSERT_TRUE(again.ok() && *again);
        const HandledEntry& spent = **again;
        EXPECT_EQ(spent.time, t1);
        EXPECT_EQ(spent.digest, a);
        EXPECT_EQ(spent.state, LinkState::Ran);
        EXPECT_EQ(spent.kind, "fixes-done");
        EXPECT_EQ(spent.names, "a b");
        EXPECT_EQ(spent.detail, "fix a: exit 0");

        ASSERT_FALSE(record->claim(b, t2).value());
        ASSERT_TRUE(record->settle(LinkState::NotRun, "no-key", "", "no private key").ok());
    }
    {
        auto record = HandledRecord::open(path);
        ASSERT_TRUE(record.ok());
        // Nothing ran for b: it may be opened again, and its entry starts over.
        ASSERT_FALSE(record->claim(b, t0).value());
        auto running = read_handled_record(path, 10);
        ASSERT_TRUE(running.ok()) << running.error();
        ASSERT_EQ(running->size(), 2u);
        EXPECT_EQ((*running)[0].digest, b);
        EXPECT_EQ((*running)[0].state, LinkState::Started);
        EXPECT_EQ((*running)[0].kind, "");
        EXPECT_EQ((*running)[0].detail, "");
        EXPECT_EQ((*running)[0].time, t0);
        ASSERT_TRUE(record->settle(LinkState::Ran, "install", "b", "").ok());
        ASSERT_FALSE(record->claim(c, t0).value());
    }
    auto history = read_handled_record(path, 10);
    ASSERT_TRUE(history.ok()) << history.error();
    ASSERT_EQ(history->size(), 3u);
    EXPECT_EQ((*history)[0].digest, c);  // claimed last, at an earlier time
    EXPECT_EQ((*history)[0].state, LinkState::Started);
    EXPECT_EQ((*history)[1].digest, b);
    EXPECT_EQ((*history)[1].kind, "install");
    EXPECT_EQ((*history)[2].digest, a);
    auto latest = read_handled_record(path, 1);
    ASSERT_TRUE(latest.ok());
    ASSERT_EQ(latest->size(), 1u);
    EXPECT_EQ((*latest)[0].digest, c);
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), "ok");

    EXPECT_TRUE(read_handled_record(dir.path() + "/absent/handled.sqlite", 50).value().empty());
    EXPECT_FALSE(HandledRecord::open(path)->claim("not a digest", t0).ok());
}

// An earlier version's text record goes into the database on the first open and is kept
// renamed; its links stay spent, its torn line is left out, and until then --history reads it.
TEST(HandledRecord, TheTextRecordIsImportedOnce) {
    vok::test::TempDir dir{"vok-handled"};
    const std::string folder = dir.path() + "/vok";
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/handled.sqlite";
    const std::string text = "2026-12-20T15:18:13Z " + digest_of('a') + " install         \n" +
                             "2026-12-20T15:18:14Z " + digest_of('b') + " started         \n" +
                             "2026-12-20T15:18:15Z " + digest_of('a') + " fix-failed      \n" +  // not the first
                             "2026-12-20T15:18:16Z " + digest_of('d');                           // cut short
    vok::test::write_whole_file(folder + "/handled", text);

    auto before = read_handled_record(path, 50);
    ASSERT_TRUE(before.ok()) << before.error();
    ASSERT_EQ(before->size(), 3u);
    EXPECT_EQ((*before)[0].kind, "fix-failed");
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        auto record = HandledRecord::open(path);
        ASSERT_TRUE(record.ok()) << record.error();
        EXPECT_FALSE(std::filesystem::exists(folder + "/handled"));
        EXPECT_EQ(vok::test::read_whole_file(folder + "/handled.imported"), text);
        for (char spent : {'a', 'b'}) {
            auto replay = record->claim(digest_of(spent), "2027-01-01T00:00:00Z");
            ASSERT_TRUE(replay.ok() && *replay) << spent;
            EXPECT_EQ((*replay)->state, spent == 'a' ? LinkState::Ran : LinkState::Started);
        }
        EXPECT_EQ(record->claim(digest_of('a'), "2027-01-01T00:00:00Z").value()->kind, "install");
        EXPECT_FALSE(record->claim(digest_of('d'), "2027-01-01T00:00:00Z").value());
    }
    auto after = read_handled_record(path, 50);
    ASSERT_TRUE(after.ok()) << after.error();
    ASSERT_EQ(after->size(), 3u);
    EXPECT_EQ((*after)[0].digest, digest_of('d'));
    EXPECT_EQ((*after)[1].digest, digest_of('b'));
    EXPECT_EQ((*after)[2].digest, digest_of('a'));
    EXPECT_EQ((*after)[2].time, "2026-12-20T15:18:13Z");

    // A text record that cannot be read is not passed over: its links may be spent.
    ::mkdir((folder + "/handled").c_str(), 0700);
    auto blocked = HandledRecord::open(path);
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().find("Is a directory"), std::string::npos) << blocked.error();
}

// Whatever is in the record's place that is not a record this code made is refused with the
// reason, never read as an empty record; nothing of it changes.
TEST(HandledRecord, FailsClosed) {
    vok::test::TempDir dir{"vok-handled"};
    const std::string folder = dir.path() + "/vok";
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/handled.sqlite";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"not a database", [&] { vok::test::write_whole_file(path, std::string(4096, 'x')); }, "not a database"},
        {"a folder", [&] { ::mkdir(path.c_str(), 0700); }, "Is a directory"},
        {"a link to a record",
         [&] {
             const std::string elsewhere = dir.path() + "/elsewhere.sqlite";
             ASSERT_TRUE(HandledRecord::open(elsewhere).ok());
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         "Too many levels of symbolic links"},
        {"another program's database",
         [&] {
             sqlite3* db = nullptr;
             sqlite3_open(path.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE handled (x); PRAGMA user_version=7", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "schema version 7"},
        {"a read-only record",
         [&] {
             ASSERT_TRUE(HandledRecord::open(path).ok());
             ::chmod(path.c_str(), 0400);
         },
         ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(path);
        c.make();
        const std::string before = std::filesystem::is_regular_file(path) ? vok::test::read_whole_file(path) : "";
        auto record = HandledRecord::open(path);
        if (record.ok() && ::geteuid() == 0 && std::string(c.name) == "a read-only record") continue;  // root writes
        ASSERT_FALSE(record.ok()) << c.name;
        EXPECT_NE(record.error().find(path), std::string::npos) << c.name << ": " << record.error();
        EXPECT_NE(record.error().find(c.reason), std::string::npos) << c.name << ": " << record.error();
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_TRUE(vok::test::read_whole_file(path) == before) << c.name << ": changed";
        }
        if (std::string(c.name) == "not a database") {
            EXPECT_FALSE(read_handled_record(path, 50).ok());
        }
        ::chmod(path.c_str(), 0600);
    }
}

// The file at the record's path is checked before each write: a record replaced or removed
// after the claim keeps its own entries, and the claimed entry is not written into a file that
// is not the one it was claimed in.
TEST(HandledRecord, AReplacedOrRemovedRecordIsNotWrittenInto) {
    vok::test::TempDir dir{"vok-handled"};
    const std::string path = dir.path() + "/handled.sqlite";
    for (const bool replace : {true, false}) {
        std::filesystem::remove(path);
        auto record = HandledRecord::open(path);
        ASSERT_TRUE(record.ok()) << record.error();
        ASSERT_FALSE(record->claim(digest_of('a'), "2026-12-20T15:18:13Z").value());

        const std::string other = dir.path() + "/other.sqlite";
        std::filesystem::remove(other);
        {
            auto made = HandledRecord::open(other);
            ASSERT_TRUE(made.ok());
            ASSERT_FALSE(made->claim(digest_of('b'), "2026-12-20T15:18:14Z").value());
        }
        if (replace) {
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        auto settled = record->settle(LinkState::Ran, "install", "a", "");
        ASSERT_FALSE(settled.ok());
        EXPECT_NE(settled.error().find(replace ? "replaced" : "removed"), std::string::npos) << settled.error();
        // Read while the old connection is still open beside it.
        if (replace) {
            auto entries = read_handled_record(path, 50);
            ASSERT_TRUE(entries.ok()) << entries.error();
            ASSERT_EQ(entries->size(), 1u);
            EXPECT_EQ((*entries)[0].digest, digest_of('b'));
            EXPECT_EQ(query(path, "PRAGMA integrity_check"), "ok");
        }
    }
}

// A record deleted while a connection still had its WAL open: the new record is made without
// the old WAL, which SQLite would otherwise replay into it as its own pages.
TEST(HandledRecord, ANewRecordDoesNotTakeADeletedOnesWal) {
    vok::test::TempDir dir{"vok-handled"};
    const std::string path = dir.path() + "/handled.sqlite";
    auto old = HandledRecord::open(path);
    ASSERT_TRUE(old.ok());
    for (char c : std::string("abcdef")) ASSERT_FALSE(old->claim(digest_of(c), "2026-12-20T15:18:13Z").value());
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    ASSERT_EQ(::unlink(path.c_str()), 0);

    auto fresh = HandledRecord::open(path);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    ASSERT_FALSE(fresh->claim(digest_of('a'), "2026-12-20T15:18:14Z").value());
    auto entries = read_handled_record(path, 50);
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_EQ(entries->size(), 1u);
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
