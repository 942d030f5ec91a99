#include "request/execution.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <type_traits>
#include <variant>

#include "request/catalogue.h"
#include "request/package_tools.h"
#include "url/url.h"

extern char** environ;

namespace vok::request {
namespace {

// What an operation gets from the plain command and from the caller.
struct Invocation {
    const url::Url& command;
    const std::optional<std::string>& apps;
    const std::optional<std::string>& ops;
    const std::string& catalogue_path;
    RequestObserver& observer;
    const ShellRunner& shell;
};

bool is_package_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; }

// A leading "-" would reach the tool, run as root, as an option; a NUL would cut the shell line
// inside the quoted word.
bool is_acceptable_package_name(std::string_view name) {
    return !name.starts_with('-') && name.find('\0') == std::string_view::npos;
}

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

// True when the request may run its first command line; otherwise the answer has been reported.
bool admitted(const Invocation& call) {
    auto answer = call.observer.admit();
    if (std::holds_alternative<Admitted>(answer)) return true;
    std::visit(
        [&call](const auto& a) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, Admitted>) call.observer.step(a);
        },
        answer);
    return false;
}

Result<Unit, Failure> run_package_operation(const PackageTool& tool, const Invocation& call) {
    auto action = find_package_action(call.command.pathname());
    if (!action) return Unit{};
    std::string line(package_line(tool, *action));
    PackageStarting starting{call.command.hostname(), *action, std::string(tool.program), {}, {}};
    if (takes_package_names(*action)) {
        if (!call.apps) return Unit{};
        starting.list = *call.apps;
        starting.names = split_package_names(*call.apps);
        for (const auto& name : starting.names) {
            if (!is_acceptable_package_name(name)) {
                call.observer.step(Refused{RefusalReason::InvalidPackageName, name, {}});
                return Unit{};
            }
        }
        for (std::size_t i = 0; i < starting.names.size(); ++i) {
            if (i > 0) line += ' ';
            line += shell_quote(starting.names[i]);
        }
    }
    if (!admitted(call)) return Unit{};
    call.observer.step(std::move(starting));
    auto ran = call.shell(line);
    if (!ran) return err(std::move(ran).error());
    call.observer.step(TerminalEnded{*ran});
    return Unit{};
}

Result<Unit, Failure> run_maintenance(const Invocation& call) {
    // The catalogue must load even when no issue is named.
    auto db = load_catalogue(call.catalogue_path);
    if (!db) return err(std::move(db).error());
    if (!call.ops) return Unit{};
    bool first = true;
    for (const auto& name : split_issue_names(*call.ops)) {
        auto command_text = find_issue(*db, name);
        if (!command_text) continue;
        if (first && !admitted(call)) return Unit{};
        first = false;
        call.observer.step(FixStarting{name});
        auto ran = call.shell(*command_text);
        if (!ran) return err(std::move(ran).error());
        call.observer.step(FixEnded{name, *ran});
    }
    return Unit{};
}

// "os" and "downgrade" are recognised, but nothing is defined for them to do.
Result<Unit, Failure> run_nothing(const Invocation&) { return Unit{}; }

// The operations besides the package tools of PACKAGE_TOOLS.
struct OtherOperation {
    std::string_view operation;
    Result<Unit, Failure> (*run)(const Invocation&);
};

constexpr OtherOperation OTHER_OPERATIONS[] = {
    {"maintenance", run_maintenance},
    {"os", run_nothing},
    {"downgrade", run_nothing},
};

constexpr bool shadowed_by_a_package_tool() {
    for (const auto& other : OTHER_OPERATIONS) {
        if (find_package_tool(other.operation)) return true;
    }
    return false;
}
static_assert(!shadowed_by_a_package_tool(), "package tools are dispatched first");

// The parts of a plain command that dispatch reads.
struct PlainParts {
    url::Url command;
    std::optional<std::string> apps, ops;
};

Result<PlainParts, std::string> read_plain_command(std::string_view plain) {
    auto parsed = url::parse_url(plain);
    if (!parsed) return err(url::to_string(parsed.error()));
    auto pairs = url::parse_form_urlencoded(parsed->query().value_or(std::string()));
    auto apps = url::last_pair_value(pairs, "apps");
    auto ops = url::last_pair_value(pairs, "ops");
    return PlainParts{std::move(parsed).value(), std::move(apps), std::move(ops)};
}

const OtherOperation* find_other_operation(std::string_view operation) {
    for (const auto& other : OTHER_OPERATIONS) {
        if (other.operation == operation) return &other;
    }
    return nullptr;
}

}  // namespace

PlainCheck check_plain_command(std::string_view plain, const DB* catalogue) {
    auto parts = read_plain_command(plain);
    if (!parts) return {PlainVerdict::NotAUrl, std::move(parts).error()};
    const url::Url& command = parts->command;
    if (command.scheme() != "vok") return {PlainVerdict::OtherScheme, command.scheme()};
    if (!command.has_host()) return {PlainVerdict::NoOperation, {}};
    const std::string operation = command.hostname();
    if (find_package_tool(operation)) {
        auto action = find_package_action(command.pathname());
        if (!action) return {PlainVerdict::UnknownAction, command.pathname()};
        if (!takes_package_names(*action)) return {};
        if (!parts->apps) return {PlainVerdict::NoPackageNames, {}};
        const auto names = split_package_names(*parts->apps);
        for (const auto& name : names) {
            if (!is_acceptable_package_name(name)) return {PlainVerdict::InvalidPackageName, name};
        }
        if (names.empty()) return {PlainVerdict::NoPackageNames, {}};
        return {};
    }
    const OtherOperation* other = find_other_operation(operation);
    if (!other) return {PlainVerdict::UnknownOperation, operation};
    if (other->run != run_maintenance) return {PlainVerdict::NothingDefined, operation};
    if (!parts->ops) return {PlainVerdict::NoFixNamed, {}};
    if (catalogue) {
        for (const auto& name : split_issue_names(*parts->ops)) {
            if (!find_issue(*catalogue, name)) return {PlainVerdict::UnknownFix, name};
        }
    }
    return {};
}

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

std::vector<std::string> package_command_words(const PackageTool& tool, PackageAction action,
                                               const std::vector<std::string>& names) {
    std::vector<std::string> words;
    std::string_view rest = terminal_command(package_line(tool, action));
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (space != 0) words.emplace_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (takes_package_names(action)) words.insert(words.end(), names.begin(), names.end());
    return words;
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
                                        RequestObserver& observer, const ShellRunner& shell) {
    auto parts = read_plain_command(plain);
    if (!parts) return err(Failure::fatal("the plain command is not an absolute URL: " + parts.error()));
    const url::Url& command = parts->command;

    if (command.scheme() != "vok") return Unit{};
    if (!command.has_host()) return Unit{};
    const std::string operation = command.hostname();

    const Invocation call{command, parts->apps, parts->ops, catalogue_path, observer, shell};
    if (const auto* tool = find_package_tool(operation)) return run_package_operation(*tool, call);
    if (const auto* other = find_other_operation(operation)) return other->run(call);
    observer.step(Refused{RefusalReason::InvalidOperation, operation, {}});
    return Unit{};
}

Result<ShellStatus, Failure> run_shell_command(const std::string& command_line) {
    // The child writes to the same standard output: what we printed must come first.
    std::cout.flush();
    (void)std::fflush(nullptr);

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
        if (::waitpid(pid, &status, 0) == pid) {
            if (WIFSIGNALED(status)) return ShellStatus{128 + WTERMSIG(status)};
            return ShellStatus{WEXITSTATUS(status)};
        }
        if (errno == EINTR) continue;
        // Already reaped elsewhere (SIGCHLD ignored, for instance): it has ended, how is not known.
        if (errno == ECHILD) return ShellStatus{0, false};
        return err(Failure::fatal(std::string("cannot wait for sh: ") + std::strerror(errno)));
    }
}

}  // namespace vok::request
