// Builds the folder that the end-to-end tests put first on PATH: konsole and pkexec, and the
// one package-tool script under the program name of every row of cmdgate's package tool table,
// so that a new tool has its stand-in without a script of its own.
//   make_standins SOURCE_FOLDER OUTPUT_FOLDER
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "bin/cmdgate/package_tools.h"

namespace fs = std::filesystem;

namespace {

bool link(const fs::path& target, const fs::path& name) {
    std::error_code ec;
    fs::create_symlink(target, name, ec);
    if (ec) std::cerr << "make_standins: " << name.string() << ": " << ec.message() << '\n';
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_standins SOURCE_FOLDER OUTPUT_FOLDER\n";
        return 2;
    }
    const fs::path source = fs::absolute(argv[1]);
    const fs::path output = argv[2];
    std::error_code ec;
    fs::remove_all(output, ec);
    if (!ec) fs::create_directories(output, ec);
    if (ec) {
        std::cerr << "make_standins: " << output.string() << ": " << ec.message() << '\n';
        return 1;
    }
    bool ok = link(source / "konsole", output / "konsole") && link(source / "pkexec", output / "pkexec");
    for (const auto& tool : vok::cmdgate::PACKAGE_TOOLS) {
        const fs::path name = output / std::string(tool.program);
        if (fs::is_symlink(name)) continue;  // a program that two operations share
        ok = ok && link(source / "package-tool", name);
    }
    return ok ? 0 : 1;
}
