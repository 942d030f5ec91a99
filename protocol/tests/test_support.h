// Small helpers the tests share: a scratch folder, whole-file reads and writes, and running a
// program to its end with its output captured.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vok::test {

/// The whole content of a file, or "" when it cannot be read.
inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Replaces the file's content with `content` (creating the file).
inline void write_whole_file(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

/// A fresh folder under the system's temporary folder, removed with its contents at destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "vok-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    /// The path of `name` inside the folder.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    /// Writes `content` to `name` inside the folder and returns its path.
    std::string write(std::string_view name, std::string_view content) const {
        std::string at = file(name);
        write_whole_file(at, content);
        return at;
    }
    std::string read(std::string_view name) const { return read_whole_file(file(name)); }

private:
    std::string path_;
};

struct RunOptions {
    /// Set (a value) or removed (nullopt) over the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    /// The working folder; empty keeps the test's own.
    std::string cwd;
    /// Standard input; without it the program reads /dev/null.
    std::optional<std::string> input;
};

struct RunResult {
    bool started = false;
    int exit_code = -1;  // when it exited, else -1
    int signal = 0;      // the signal that ended it, else 0
    std::string out, err;

    bool exited() const { return exit_code >= 0; }
};

/// Runs argv[0] (a path, not looked up on PATH) with `argv` and waits for it to end; standard
/// output and error go through files, so neither can fill up and stall the program.
inline RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    RunResult result;
    if (argv.empty()) return result;

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (options.env.count(entry.substr(0, entry.find('='))) == 0) env_text.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env_text.push_back(name + "=" + *value);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const TempDir io("vok-run");
    const std::string in_path = options.input ? io.write("stdin", *options.input) : "/dev/null";
    const std::string out_path = io.file("stdout"), err_path = io.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;

    result.started = true;
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (ended == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (ended == pid && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_whole_file(out_path);
    result.err = read_whole_file(err_path);
    return result;
}

}  // namespace vok::test
