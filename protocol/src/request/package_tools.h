// The package tools and their actions: the one place that says which command lines a package
// operation may run. Dispatch and the dispatch fuzzer read these tables, and the tests hold the
// stand-in folder to them, so a new tool is one row of PACKAGE_TOOLS and a new action path one
// row of ACTION_PATHS.
#pragma once
#include <optional>
#include <string_view>

namespace vok::request {

enum class PackageAction { Install, Remove, Update };

struct ActionPath {
    std::string_view path;  // the plain command's path, compared exactly
    PackageAction action;
};

inline constexpr ActionPath ACTION_PATHS[] = {
    {"/install", PackageAction::Install}, {"/i", PackageAction::Install},     {"/remove", PackageAction::Remove},
    {"/r", PackageAction::Remove},        {"/update", PackageAction::Update}, {"/u", PackageAction::Update},
};

/// One package tool. Install and remove lines are a prefix, ending in one space, that the
/// quoted package names follow; the update line is complete and takes no names.
struct PackageTool {
    std::string_view operation;  // the plain command's host
    std::string_view program;    // the tool's program, found through PATH by the shell
    std::string_view install_prefix;
    std::string_view remove_prefix;
    std::string_view update_line;
};

inline constexpr PackageTool PACKAGE_TOOLS[] = {
    {"pacman", "pacman", "konsole -e pkexec pacman -S --noconfirm ", "konsole -e pkexec pacman -R --noconfirm ",
     "konsole -e pkexec pacman -Syu --noconfirm"},
    {"kiv", "kiv", "konsole -e pkexec kiv -S --noconfirm ", "konsole -e pkexec kiv -R --noconfirm ",
     "konsole -e kiv -Syu --noconfirm"},
    {"zup", "zup", "konsole -e pkexec zup -i ", "konsole -e pkexec zup -r ", "konsole -e zup -u"},
};

constexpr const PackageTool* find_package_tool(std::string_view operation) {
    for (const auto& tool : PACKAGE_TOOLS) {
        if (tool.operation == operation) return &tool;
    }
    return nullptr;
}

constexpr std::optional<PackageAction> find_package_action(std::string_view path) {
    for (const auto& entry : ACTION_PATHS) {
        if (entry.path == path) return entry.action;
    }
    return std::nullopt;
}

/// The prefix (install, remove) or the whole line (update) of `action`.
constexpr std::string_view package_line(const PackageTool& tool, PackageAction action) {
    switch (action) {
    case PackageAction::Install:
        return tool.install_prefix;
    case PackageAction::Remove:
        return tool.remove_prefix;
    case PackageAction::Update:
        return tool.update_line;
    }
    return {};
}

constexpr bool takes_package_names(PackageAction action) { return action != PackageAction::Update; }

/// How every package line starts: the terminal, then pkexec or nothing, then the program.
inline constexpr std::string_view TERMINAL_PREFIX = "konsole -e ";
inline constexpr std::string_view ELEVATE_PREFIX = "pkexec ";

/// What the terminal of `line` runs: the line without its terminal prefix (a prefix of
/// PACKAGE_TOOLS' lines is plain words separated by single spaces).
constexpr std::string_view terminal_command(std::string_view line) {
    if (line.starts_with(TERMINAL_PREFIX)) line.remove_prefix(TERMINAL_PREFIX.size());
    return line;
}

namespace package_table_checks {

// "konsole -e ", then "pkexec " or nothing, then the program and its arguments: the form the
// terminal runs and the stand-ins in the tests expect.
constexpr bool starts_program(std::string_view line, std::string_view program) {
    constexpr std::string_view TERMINAL = TERMINAL_PREFIX;
    constexpr std::string_view ELEVATE = ELEVATE_PREFIX;
    if (!line.starts_with(TERMINAL)) return false;
    line.remove_prefix(TERMINAL.size());
    if (line.starts_with(ELEVATE)) line.remove_prefix(ELEVATE.size());
    if (program.empty() || !line.starts_with(program)) return false;
    return line.size() == program.size() || line[program.size()] == ' ';
}

constexpr bool well_formed(const PackageTool& tool) {
    for (auto action : {PackageAction::Install, PackageAction::Remove, PackageAction::Update}) {
        auto line = package_line(tool, action);
        if (!starts_program(line, tool.program)) return false;
        if (line.ends_with(' ') != takes_package_names(action)) return false;
    }
    return true;
}

constexpr bool all_well_formed() {
    for (const auto& tool : PACKAGE_TOOLS) {
        if (!well_formed(tool)) return false;
        if (find_package_tool(tool.operation) != &tool) return false;  // a later duplicate is never found
    }
    for (const auto& entry : ACTION_PATHS) {
        if (find_package_action(entry.path) != entry.action) return false;
    }
    return true;
}

static_assert(all_well_formed(),
              "operations and paths are unique; every line starts the row's program in the "
              "terminal; only prefixes end in a space");

}  // namespace package_table_checks

}  // namespace vok::request
