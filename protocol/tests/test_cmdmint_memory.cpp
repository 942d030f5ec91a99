// cmdmint's memory over a long list, with the maker key encrypted (scrypt's 16 MiB freed before
// the run) and not: the list run's own few megabytes and 16 bytes a user, nothing kept of scrypt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bin/keydesk/user_keys.h"
#include "common/pem.h"
#include "test_support.h"

extern char** environ;

namespace {

const std::string CMDMINT = std::string(VOK_BIN_DIR) + "/cmdmint";

// The child's status and peak resident set in KiB, standard output to /dev/null.
std::pair<int, long> run_measured(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, 0};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return {-1, 0};
    return {WEXITSTATUS(status), usage.ru_maxrss};
}

TEST(CmdmintMemory, AnEncryptedMakerKeyLeavesTheRunAsSmallAsAPlainOne) {
    vok::test::TempDir dir{"vok-memory"};
    ASSERT_TRUE(vok::keydesk::write_user_keys(dir.path()));
    const std::string body(vok::join_pem_body(vok::test::read_whole_file(dir.path() + "/.vok/user_public.pem")).view());
    std::string list;
    constexpr int USERS = 100000;
    for (int i = 0; i < USERS; ++i) list += "u" + std::to_string(i) + "\t" + body + "\n";
    const std::string list_path = dir.write("users.tsv", list);
    const std::string pass = dir.write("pass", "memory test passphrase\n");
    ASSERT_EQ(run_measured({CMDMINT, "maker-key", "--passphrase-file", pass, dir.file("locked")}).first, 0);
    ASSERT_EQ(run_measured({CMDMINT, "maker-key", "--no-passphrase", dir.file("plain")}).first, 0);
    const auto [plain_status, plain_kib] =
        run_measured({CMDMINT, "request", "--maker-key", dir.file("plain/maker_private.pem"), "--user-keys", list_path,
                      "--jobs", "4", "vok://os/x"});
    const auto [locked_status, locked_kib] =
        run_measured({CMDMINT, "request", "--maker-key", dir.file("locked/maker_private.pem"), "--passphrase-file",
                      pass, "--user-keys", list_path, "--jobs", "4", "vok://os/x"});
    ASSERT_EQ(plain_status, 0);
    ASSERT_EQ(locked_status, 0);
    // The same run but for the key: within 4 MiB of each other, where a kept scrypt heap was 16.
    EXPECT_LT(locked_kib, plain_kib + 4 * 1024) << plain_kib << " KiB without a passphrase";
    EXPECT_LT(plain_kib, 40 * 1024);
}

}  // namespace
