#include "bin/cmdgate/execution.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "bin/cmdgate/catalogue.h"
#include "url/url.h"

extern char** environ;

namespace vok::cmdgate {
namespace {

enum class Action { Install, Remove, Update };

struct PackageTool {
    std::string_view operation;
    std::string_view install_prefix;
    std::string_view remove_prefix;
    std::string_view update_line;
};

constexpr PackageTool PACKAGE_TOOLS[] = {
    {"pacman", "konsole -e pkexec pacman -S --noconfirm ", "konsole -e pkexec pacman -R --noconfirm ",
     "konsole -e pkexec pacman -Syu --noconfirm"},
    {"kiv", "konsole -e pkexec kiv -S --noconfirm ", "konsole -e pkexec kiv -R --noconfirm ",
     "konsole -e kiv -Syu --noconfirm"},
    {"zup", "konsole -e pkexec zup -i ", "konsole -e pkexec zup -r ", "konsole -e zup -u"},
};

const PackageTool* find_tool(std::string_view operation) {
    for (const auto& tool : PACKAGE_TOOLS) {
        if (tool.operation == operation) return &tool;
    }
    return nullptr;
}

std::optional<Action> find_action(std::string_view path) {
    if (path == "/install" || path == "/i") return Action::Install;
    if (path == "/remove" || path == "/r") return Action::Remove;
    if (path == "/update" || path == "/u") return Action::Update;
    return std::nullopt;
}

bool is_package_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

std::vector<std::string> split_issue_names(std::string_view list) {
    std::vector<std::string> names;
    for (;;) {
        auto comma = list.find(',');
        names.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return names;
}

Result<Unit, Failure> run_line(const std::string& line, std::ostream& out, const ShellRunner& shell) {
    out.flush();
    return shell(line);
}

Result<Unit, Failure> run_package_operation(const PackageTool& tool, const url::Url& command,
                                            const std::optional<std::string>& apps, std::ostream& out,
                                            const ShellRunner& shell) {
    auto action = find_action(command.pathname());
    if (!action) return Unit{};
    if (*action == Action::Update) return run_line(std::string(tool.update_line), out, shell);
    if (!apps) return Unit{};

    std::string progress = *apps;
    for (char& c : progress) {
        if (c == ',') c = ' ';
    }
    out << "Installing: " << progress << '\n';

    std::string line(*action == Action::Install ? tool.install_prefix : tool.remove_prefix);
    bool first = true;
    for (const auto& name : split_package_names(*apps)) {
        if (!first) line += ' ';
        line += shell_quote(name);
        first = false;
    }
    return run_line(line, out, shell);
}

Result<Unit, Failure> run_maintenance(const std::string& catalogue_path, const std::optional<std::string>& ops,
                                      std::ostream& out, const ShellRunner& shell) {
    // The catalogue must load even when no issue is named.
    auto db = load_catalogue(catalogue_path);
    if (!db) return err(std::move(db).error());
    if (!ops) return Unit{};
    for (const auto& name : split_issue_names(*ops)) {
        auto command_text = find_issue(*db, name);
        if (!command_text) continue;
        if (auto ran = run_line(*command_text, out, shell); !ran) return ran;
    }
    return Unit{};
}

}  // namespace

std::vector<std::string> split_package_names(std::string_view list) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_package_separator(list[i])) ++i;
        std::size_t start = i;
        while (i < list.size() && !is_package_separator(list[i])) ++i;
        if (i > start) names.emplace_back(list.substr(start, i - start));
    }
    return names;
}

std::string shell_quote(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

Result<Unit, Failure> run_plain_command(std::string_view plain, const std::string& catalogue_path,
                                        std::ostream& out, const ShellRunner& shell) {
    auto parsed = url::parse_url(plain);
    if (!parsed) {
        return err(Failure::fatal("the plain command is not an absolute URL: " + url::to_string(parsed.error())));
    }
    const url::Url& command = *parsed;

    auto pairs = url::parse_form_urlencoded(command.query().value_or(std::string()));
    auto apps = url::last_pair_value(pairs, "apps");
    auto ops = url::last_pair_value(pairs, "ops");

    if (command.scheme() != "vok") return Unit{};
    if (!command.has_host()) return Unit{};
    const std::string operation = command.hostname();

    if (const auto* tool = find_tool(operation)) return run_package_operation(*tool, command, apps, out, shell);
    if (operation == "maintenance") return run_maintenance(catalogue_path, ops, out, shell);
    if (operation == "os" || operation == "downgrade") return Unit{};
    out << "INVALID OPERATION: " << operation << '\n';
    return Unit{};
}

Result<Unit, Failure> run_plain_command(std::string_view plain, const std::string& catalogue_path,
                                        std::ostream& out) {
    return run_plain_command(plain, catalogue_path, out,
                             [](const std::string& line) { return run_shell_command(line); });
}

Result<Unit, Failure> run_shell_command(const std::string& command_line) {
    // The child writes to the same standard output: what we printed must come first.
    std::cout.flush();
    std::fflush(nullptr);

    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        return err(Failure::fatal(std::string("cannot prepare the shell: ") + std::strerror(rc)));
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc != 0) {
        posix_spawnattr_destroy(&attr);
        return err(Failure::fatal(std::string("cannot prepare the shell: ") + std::strerror(rc)));
    }

    char sh[] = "sh";
    char dash_c[] = "-c";
    std::string line = command_line;
    char* argv[] = {sh, dash_c, line.data(), nullptr};
    pid_t pid = -1;
    rc = posix_spawnp(&pid, "sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return err(Failure::fatal(std::string("cannot start sh: ") + std::strerror(rc)));

    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid) return Unit{};
        if (errno == EINTR) continue;
        // Already reaped elsewhere (SIGCHLD ignored, for instance): it has ended.
        if (errno == ECHILD) return Unit{};
        return err(Failure::fatal(std::string("cannot wait for sh: ") + std::strerror(errno)));
    }
}

}  // namespace vok::cmdgate
