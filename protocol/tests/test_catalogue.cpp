#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "request/catalogue.h"
#include "test_support.h"

namespace {

using vok::request::DB;
using vok::request::find_issue;
using vok::request::load_catalogue;
using vok::request::parse_catalogue;

// Copies the issues into an ordered map, so the comparison with the expected entries does not
// depend on the order in which the catalogue holds them.
std::map<std::string, std::string> entries(const DB& db) { return {db.issues.begin(), db.issues.end()}; }

// Names and commands are compared as written, without YAML typing: `1.50: 1e3` must stay "1.50"
// and "1e3", and the keys `null` and `~` must stay two entries although YAML reads both as null.
TEST(Catalogue, AcceptedShapes) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string yaml;
        Map expected;
    } cases[] = {
        {"plain mapping",
         "issues:\n  wifi: /usr/lib/fix/wifi\n  sound: fix-sound --all\n",
         {{"wifi", "/usr/lib/fix/wifi"}, {"sound", "fix-sound --all"}}},
        {"empty issues", "issues: {}\n", {}},
        {"other top-level keys ignored",
         "version: 3\nissues:\n  a: b\nextra: [1, 2, {x: y}]\nmore: {issues: nested}\n? [complex]\n: key\n",
         {{"a", "b"}}},
        {"one-element sequence", "- wifi: fix-wifi\n  disk: fix-disk\n", {{"wifi", "fix-wifi"}, {"disk", "fix-disk"}}},
        {"scalars by their text",
         "issues:\n  1: 0x10\n  true: no\n  null: ~\n  ~: Null\n  1.50: 1e3\n",
         {{"1", "0x10"}, {"true", "no"}, {"null", "~"}, {"~", "Null"}, {"1.50", "1e3"}}},
        {"quoted names keep their spaces",
         "issues:\n  \" spaced \": a\n  'Case': b\n  \"\": empty\n",
         {{" spaced ", "a"}, {"Case", "b"}, {"", "empty"}}},
        {"later duplicate wins", "issues:\n  a: first\n  b: x\n  a: second\n", {{"a", "second"}, {"b", "x"}}},
        {"aliases followed",
         "base: &cmd /usr/bin/fix\nname: &n wifi\nlist: &m {x: y}\nissues:\n  *n : *cmd\n  z: *cmd\n",
         {{"wifi", "/usr/bin/fix"}, {"z", "/usr/bin/fix"}}},
        {"aliased issues mapping", "defs: &m {a: b}\nissues: *m\n", {{"a", "b"}}},
        {"explicit document markers", "%YAML 1.1\n---\nissues: {a: b}\n...\n", {{"a", "b"}}},
        {"tags keep the text", "issues:\n  !!int 7: !!bool yes\n", {{"7", "yes"}}},
        {"block scalar", "issues:\n  long: |\n    echo one\n    echo two\n", {{"long", "echo one\necho two\n"}}},
        {"byte order mark", "\xEF\xBB\xBFissues: {a: b}\n", {{"a", "b"}}},
    };
    for (const auto& c : cases) {
        auto db = parse_catalogue(c.yaml);
        // Has to be a fatal check, because the next line dereferences the result. A failure here
        // therefore also skips the remaining cases.
        ASSERT_TRUE(db.ok()) << c.name << ": " << db.error();
        EXPECT_EQ(entries(*db), c.expected) << c.name;
    }
}

// Several cases are near neighbours of accepted shapes. `issues: {}` parses but a bare `issues:`
// is null and refused, and a sequence is unwrapped if it has one element, so `- a` fails on its
// content and not on its length.
TEST(Catalogue, RefusedShapes) {
    struct Case {
        const char* name;
        std::string yaml;
        const char* diagnostic_part;  // the diagnostic must name this
    } cases[] = {
        {"empty stream", "", "no YAML document"},
        {"comments only", "# nothing here\n", "no YAML document"},
        {"two documents", "issues: {}\n---\nissues: {}\n", "more than one"},
        {"second empty document", "issues: {}\n---\n", "more than one"},
        {"empty document", "---\n...\n", "found a scalar"},
        {"top-level scalar", "issues\n", "found a scalar"},
        {"missing issues", "other: {a: b}\n", "missing field `issues`"},
        {"issues twice", "issues: {a: b}\nissues: {c: d}\n", "duplicate field `issues`"},
        {"null issues", "issues:\n", "must be a mapping"},
        {"issues a sequence", "issues: [a, b]\n", "must be a mapping"},
        {"issues a scalar", "issues: fix\n", "must be a mapping"},
        {"empty sequence", "[]\n", "exactly one element"},
        {"longer sequence", "- {a: b}\n- {c: d}\n", "exactly one element"},
        {"sequence of a scalar", "- a\n", "must be a mapping"},
        {"sequence name", "issues:\n  [a]: b\n", "issue name must be a scalar"},
        {"mapping command", "issues:\n  a: {b: c}\n", "command of issue \"a\" must be a scalar"},
        {"sequence command via alias", "x: &s [1]\nissues:\n  a: *s\n", "must be a scalar"},
        {"syntax error", "issues: {a: b\n", "YAML syntax error"},
        {"bad indentation", "issues:\n  a: b\n c: d\n", "YAML syntax error"},
        {"undefined alias", "issues: *nope\n", "YAML syntax error"},
        {"not UTF-8", "issues:\n  a: \xFF\n", "not UTF-8"},
    };
    for (const auto& c : cases) {
        auto db = parse_catalogue(c.yaml);
        ASSERT_FALSE(db.ok()) << c.name;
        // Looks for a fragment, so a diagnostic may carry further details such as a position
        // without breaking the case.
        EXPECT_NE(db.error().find(c.diagnostic_part), std::string::npos) << c.name << ": " << db.error();
    }
}

// The key 42 is unquoted in the YAML and still has to be found under the text "42".
TEST(Catalogue, FindIssueComparesWholeNamesByBytes) {
    auto db = parse_catalogue("issues:\n  wifi: fix-wifi\n  \" sound \": fix-sound\n  42: 17\n");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(find_issue(*db, "wifi"), "fix-wifi");
    EXPECT_EQ(find_issue(*db, " sound "), "fix-sound");
    EXPECT_EQ(find_issue(*db, "42"), "17");
    // Near misses: other case, a prefix, an added space, a name without its stored spaces, the
    // empty name and the first digit of "42".
    for (const char* absent : {"WIFI", "wif", "wifi ", "sound", "", "4"}) {
        EXPECT_FALSE(find_issue(*db, absent).has_value()) << '"' << absent << '"';
    }
    // The explicit length of 5 keeps the NUL in the string. A comparison that stopped at the NUL
    // would see "wifi" and match.
    EXPECT_FALSE(find_issue(*db, std::string("wifi\0", 5)).has_value());
}

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by the next.
class CatalogueFile : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) { return scratch_.write(name, text); }
    vok::test::TempDir scratch_{"vok-catalogue"};
    // Must stay below scratch_: members are initialised in declaration order, and this one reads
    // the folder's path.
    const std::string dir_ = scratch_.path();
};

TEST_F(CatalogueFile, LoadsFromDisk) {
    auto db = load_catalogue(write("operation.yml", "issues:\n  a: run-a\n"));
    ASSERT_TRUE(db.ok()) << db.error().text;
    EXPECT_EQ(find_issue(*db, "a"), "run-a");
}

TEST_F(CatalogueFile, FileProblemsAreFatal) {
    // The content is a valid catalogue, so the file mode is the one thing that can make loading
    // fail.
    const std::string unreadable = write("unreadable.yml", "issues: {}\n");
    ::chmod(unreadable.c_str(), 0);
    // An unclosed bracket, to show that a parser diagnostic also comes out of load_catalogue as a
    // fatal error.
    const std::string bad = write("bad.yml", "issues: [\n");
    struct Case {
        std::string path;
        const char* diagnostic_part;
    } cases[] = {
        {dir_ + "/missing.yml", "No such file"},
        {dir_, "Is a directory"},
        {bad, "YAML syntax error"},
    };
    for (const auto& c : cases) {
        auto db = load_catalogue(c.path);
        ASSERT_FALSE(db.ok()) << c.path;
        EXPECT_TRUE(db.error().is_fatal());
        EXPECT_NE(db.error().text.find(c.diagnostic_part), std::string::npos) << db.error().text;
    }
    if (::geteuid() != 0) {  // root reads it regardless of the mode
        auto db = load_catalogue(unreadable);
        ASSERT_FALSE(db.ok());
        EXPECT_NE(db.error().text.find("Permission denied"), std::string::npos) << db.error().text;
    }
}

}  // namespace
