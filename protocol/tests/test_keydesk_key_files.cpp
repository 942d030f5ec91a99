// keydesk's key files across replacements and crashes: every replaced pair is kept in
// previous/, and a START killed (SIGKILL) at any point leaves the old pair or the new one, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "common/home.h"
#include "rsa_sec/rsa_sec.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vok::keydesk::make_user_key_texts;
using vok::keydesk::recover_user_keys;
using vok::keydesk::store_user_key_texts;
using vok::keydesk::write_user_keys;
using vok::test::read_whole_file;
using vok::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int KILLS = 200;

// A pair as its two file texts.
using Pair = std::pair<std::string, std::string>;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::optional<std::string> file_text(const fs::path& path) {
    if (!fs::is_regular_file(path)) return std::nullopt;
    return read_whole_file(path.string());
}

std::optional<Pair> pair_in(const fs::path& folder) {
    auto private_text = file_text(folder / "user_private.pem");
    auto public_text = file_text(folder / "user_public.pem");
    if (!private_text || !public_text) return std::nullopt;
    return Pair{*private_text, *public_text};
}

fs::path key_folder(const std::string& home) { return vok::user_key_folder(home); }

// The kept pairs, by folder name; hidden entries (an unfinished copy) are not kept pairs.
std::vector<std::pair<std::string, std::optional<Pair>>> kept_pairs(const std::string& home) {
    std::vector<std::pair<std::string, std::optional<Pair>>> kept;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(key_folder(home) / "previous", ec)) {
        std::string name = entry.path().filename().string();
        if (name[0] == '.') continue;
        kept.emplace_back(name, pair_in(entry.path()));
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

bool is_kept(const std::string& home, const Pair& pair) {
    for (const auto& [name, kept] : kept_pairs(home))
        if (kept == pair) return true;
    return false;
}

TEST(KeydeskKeyFiles, EveryReplacedPairIsKeptByItsTimeOwnerOnly) {
    TempDir tmp{"vok-key-files"};
    const std::string& home = tmp.path();
    const mode_t old_umask = ::umask(022);
    std::vector<Pair> made;
    for (int i = 0; i < 3; ++i) {
        auto written = write_user_keys(home);
        ASSERT_TRUE(written) << written.error();
        made.push_back(*pair_in(key_folder(home)));
    }
    ::umask(old_umask);

    auto kept = kept_pairs(home);
    ASSERT_EQ(kept.size(), 2u);
    // Named by when the pair was made, in UTC; oldest first when sorted by name.
    const std::regex time_name(R"(\d{4}-\d\d-\d\dT\d{6}\.\d{6}Z)");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(std::regex_match(kept[i].first, time_name)) << kept[i].first;
        ASSERT_TRUE(kept[i].second) << kept[i].first << " is not a whole pair";
        EXPECT_EQ(*kept[i].second, made[i]);
        const fs::path folder = key_folder(home) / "previous" / kept[i].first;
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(folder / "user_private.pem"), 0600u);
        EXPECT_EQ(mode_of(folder / "user_public.pem"), 0644u);
    }
    EXPECT_EQ(mode_of(key_folder(home) / "previous"), 0700u);
    EXPECT_EQ(*pair_in(key_folder(home)), made[2]);
    EXPECT_EQ(mode_of(key_folder(home) / "user_private.pem"), 0600u);

    // Going back is copying a kept pair over the current one; cmdgate's reader takes it.
    const fs::path back = key_folder(home) / "previous" / kept[0].first;
    fs::copy_file(back / "user_private.pem", key_folder(home) / "user_private.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(back / "user_public.pem", key_folder(home) / "user_public.pem", fs::copy_options::overwrite_existing);
    EXPECT_TRUE(vok::rsa_sec::load_user_private_key((key_folder(home) / "user_private.pem").string()));
    EXPECT_EQ(*pair_in(key_folder(home)), made[0]);

    // A pair kept already is not kept twice; only temporary names are left in the key folder.
    ASSERT_TRUE(write_user_keys(home));
    EXPECT_EQ(kept_pairs(home).size(), 2u);  // the first pair is kept already
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(key_folder(home))) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"previous", "user_private.pem", "user_public.pem"}));
}

TEST(KeydeskKeyFiles, APairThatCannotBeKeptIsNotReplaced) {
    TempDir tmp{"vok-key-files"};
    const std::string& home = tmp.path();
    ASSERT_TRUE(write_user_keys(home));
    const Pair before = *pair_in(key_folder(home));
    // A file where the folder of kept pairs goes.
    vok::test::write_whole_file((key_folder(home) / "previous").string(), "not a folder");
    auto written = write_user_keys(home);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("previous"), std::string::npos) << written.error();
    EXPECT_EQ(*pair_in(key_folder(home)), before);
}

// What one START in a child process told the parent before it stored its pair.
struct StartChild {
    pid_t pid = -1;
    std::optional<Pair> fresh;  // the pair it is about to store
};

// Writes all of `text` with its length in front.
bool send_text(int fd, const std::string& text) {
    std::uint32_t size = static_cast<std::uint32_t>(text.size());
    if (::write(fd, &size, sizeof size) != sizeof size) return false;
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> receive_text(int fd) {
    std::uint32_t size = 0;
    if (::read(fd, &size, sizeof size) != sizeof size) return std::nullopt;
    std::string text(size, '\0');
    std::size_t at = 0;
    while (at < size) {
        ssize_t n = ::read(fd, text.data() + at, size - at);
        if (n <= 0) return std::nullopt;
        at += static_cast<std::size_t>(n);
    }
    return text;
}

// A child that makes a pair, tells the parent both texts, then stores them as START does.
StartChild start_child(const std::string& home) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        auto texts = make_user_key_texts();
        if (!texts || !send_text(channel[1], std::string(texts->private_text.view())) ||
            !send_text(channel[1], std::string(texts->public_text.view())))
            ::_exit(2);
        ::_exit(store_user_key_texts(home, *texts) ? 0 : 3);
    }
    ::close(channel[1]);
    StartChild child{pid, std::nullopt};
    auto private_text = receive_text(channel[0]);
    auto public_text = receive_text(channel[0]);
    ::close(channel[0]);
    if (private_text && public_text) child.fresh = Pair{*private_text, *public_text};
    return child;
}

TEST(KeydeskKeyFiles, AStartKilledAtAnyPointLeavesTheOldPairOrTheNewOneAndKeepsEveryEarlierPair) {
    TempDir tmp{"vok-key-files"};
    const std::string& home = tmp.path();
    ASSERT_TRUE(write_user_keys(home));
    std::vector<Pair> earlier{*pair_in(key_folder(home))};

    // How long storing a pair takes here; the kills fall anywhere in that time and a bit beyond.
    Clock::duration store_time{};
    for (int i = 0; i < 5; ++i) {
        StartChild child = start_child(home);
        ASSERT_TRUE(child.fresh);
        const auto began = Clock::now();
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        store_time = std::max(store_time, Clock::now() - began);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        earlier.push_back(*child.fresh);
    }

    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<long> delay_ns(0, std::chrono::nanoseconds(store_time).count() * 3 / 2);
    int old_left = 0, new_left = 0, rolled_back = 0;
    for (int i = 0; i < KILLS; ++i) {
        const Pair old_pair = *pair_in(key_folder(home));
        StartChild child = start_child(home);
        ASSERT_TRUE(child.fresh);
        const auto kill_at = Clock::now() + std::chrono::nanoseconds(delay_ns(random));
        while (Clock::now() < kill_at) {}
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);

        // Each file is always whole: the old or the new text, never a part.
        auto private_text = file_text(key_folder(home) / "user_private.pem");
        auto public_text = file_text(key_folder(home) / "user_public.pem");
        ASSERT_TRUE(private_text == old_pair.first || private_text == child.fresh->first) << "run " << i;
        ASSERT_TRUE(public_text == old_pair.second || public_text == child.fresh->second) << "run " << i;
        if (private_text != old_pair.first && public_text == old_pair.second) ++rolled_back;

        // The next start puts a pair cut between its two renames back together.
        ASSERT_TRUE(recover_user_keys(home));
        const Pair now = *pair_in(key_folder(home));
        if (now == old_pair) {
            ++old_left;
        } else {
            ASSERT_EQ(now, *child.fresh) << "run " << i << ": neither the old pair nor the new one";
            ++new_left;
            earlier.push_back(now);
        }
        ASSERT_TRUE(vok::rsa_sec::load_user_private_key((key_folder(home) / "user_private.pem").string()));
        for (std::size_t e = 0; e + 1 < earlier.size(); ++e)
            ASSERT_TRUE(is_kept(home, earlier[e])) << "run " << i << ": earlier pair " << e << " is lost";
    }
    for (const auto& [name, kept] : kept_pairs(home)) EXPECT_TRUE(kept) << name << " is not a whole pair";
    std::printf("%d kills: old pair left %d times, new pair %d times, cut between the renames %d times\n", KILLS,
                old_left, new_left, rolled_back);
    // Both outcomes seen, so the kills did fall on every side of the renames.
    EXPECT_GT(old_left, 0);
    EXPECT_GT(new_left, 0);
}

}  // namespace
