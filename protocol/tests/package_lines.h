// Every package command line, written out by hand: the independent check of the package tool
// table that the dispatch unit tests and the end-to-end run of cmdgate both hold it to.
#pragma once
#include <string>
#include <string_view>

namespace vok::test {

struct ExpectedPackageLine {
    std::string_view operation;
    std::string_view path;
    std::string_view line;  // with names: the prefix the quoted names follow; else the whole line
    bool takes_names;
};

inline constexpr bool NAMES = true;
inline constexpr bool NO_NAMES = false;

inline constexpr ExpectedPackageLine EXPECTED_PACKAGE_LINES[] = {
    {"pacman", "/install", "konsole -e pkexec pacman -S --noconfirm ", NAMES},
    {"pacman", "/i", "konsole -e pkexec pacman -S --noconfirm ", NAMES},
    {"pacman", "/remove", "konsole -e pkexec pacman -R --noconfirm ", NAMES},
    {"pacman", "/r", "konsole -e pkexec pacman -R --noconfirm ", NAMES},
    {"pacman", "/update", "konsole -e pkexec pacman -Syu --noconfirm", NO_NAMES},
    {"pacman", "/u", "konsole -e pkexec pacman -Syu --noconfirm", NO_NAMES},
    {"kiv", "/install", "konsole -e pkexec kiv -S --noconfirm ", NAMES},
    {"kiv", "/i", "konsole -e pkexec kiv -S --noconfirm ", NAMES},
    {"kiv", "/remove", "konsole -e pkexec kiv -R --noconfirm ", NAMES},
    {"kiv", "/r", "konsole -e pkexec kiv -R --noconfirm ", NAMES},
    {"kiv", "/update", "konsole -e kiv -Syu --noconfirm", NO_NAMES},
    {"kiv", "/u", "konsole -e kiv -Syu --noconfirm", NO_NAMES},
    {"zup", "/install", "konsole -e pkexec zup -i ", NAMES},
    {"zup", "/i", "konsole -e pkexec zup -i ", NAMES},
    {"zup", "/remove", "konsole -e pkexec zup -r ", NAMES},
    {"zup", "/r", "konsole -e pkexec zup -r ", NAMES},
    {"zup", "/update", "konsole -e zup -u", NO_NAMES},
    {"zup", "/u", "konsole -e zup -u", NO_NAMES},
};

/// The plain command of `row` with the package list `apps` (taken as written into the query).
inline std::string plain_command(const ExpectedPackageLine& row, std::string_view apps) {
    return "vok://" + std::string(row.operation) + std::string(row.path) + "?apps=" + std::string(apps);
}

}  // namespace vok::test
