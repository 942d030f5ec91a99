// Any bytes as a plain command, dispatched with a recording shell. Properties: only lines that
// the package tool table allows run: at most one, and for the plain command's host, its update
// line or one of its prefixes followed by single-quoted words that read back as exactly the
// package names, none beginning with "-" or holding a NUL; any other host runs only texts
// from the catalogue. check_plain_command agrees: it says "runs" only when a line ran, and a
// line runs only when it says "runs" (or names a fix the catalogue lacks, or no package).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "request/catalogue.h"
#include "request/execution.h"
#include "request/package_tools.h"
#include "request/transcript.h"
#include "url/url.h"

namespace {

// Written by the build: a, b, the empty name, " s " and 7, with the commands fix-a,
// "fix-b --all", fix-empty, fix-spaced and 8.
const std::string CATALOGUE_PATH = VOK_FUZZ_CATALOGUE;

// Reads back a sequence of single-quoted words, each separated by one space, as sh would.
std::optional<std::vector<std::string>> unquote_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!words.empty()) {
            if (text[i] != ' ') return std::nullopt;
            ++i;
        }
        std::string word;
        bool any = false;
        while (i < text.size() && text[i] != ' ') {
            if (text[i] == '\'') {
                auto close = text.find('\'', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                word.append(text.substr(i + 1, close - i - 1));
                i = close + 1;
                any = true;
            } else if (text.substr(i, 2) == "\\'") {
                word += '\'';
                i += 2;
            } else {
                return std::nullopt;  // an unquoted character the shell would interpret
            }
        }
        if (!any) return std::nullopt;
        words.push_back(word);
    }
    return words;
}

bool is_acceptable_name(std::string_view name) {
    return !name.starts_with('-') && name.find('\0') == std::string_view::npos;
}

// `line` must be the one the tool's row gives for the action of the plain command's path: the
// whole update line, or the install or remove prefix followed by the quoted package names of
// "apps", none of which could read as an option or cut the line.
void check_package_line(const vok::request::PackageTool& tool, std::string_view line, const vok::url::Url& url) {
    auto action = vok::request::find_package_action(url.pathname());
    if (!action) __builtin_trap();
    auto expected = vok::request::package_line(tool, *action);
    if (!vok::request::takes_package_names(*action)) {
        if (line != expected) __builtin_trap();
        return;
    }
    if (!line.starts_with(expected)) __builtin_trap();
    auto apps = vok::url::last_pair_value(vok::url::parse_form_urlencoded(url.query().value_or("")), "apps");
    if (!apps) __builtin_trap();
    auto names = vok::request::split_package_names(*apps);
    auto words = unquote_words(line.substr(expected.size()));
    if (!words || *words != names) __builtin_trap();
    for (const auto& name : names) {
        if (!is_acceptable_name(name)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view plain(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::ostringstream out, err;
    vok::request::TranscriptPrinter printer(out, err);
    auto done = vok::request::run_plain_command(plain, CATALOGUE_PATH, printer, [&](const std::string& line) {
        lines.push_back(line);
        return vok::Result<vok::request::ShellStatus, vok::Failure>(vok::request::ShellStatus{});
    });
    if (!done) {
        if (!lines.empty()) __builtin_trap();
        if (vok::request::check_plain_command(plain, nullptr).verdict != vok::request::PlainVerdict::NotAUrl)
            __builtin_trap();
        return 0;
    }
    if (out.str() == "Invalid package name.\n" && !lines.empty()) __builtin_trap();
    static const auto db = vok::request::load_catalogue(CATALOGUE_PATH);
    if (!db) __builtin_trap();
    using vok::request::PlainVerdict;
    const auto verdict = vok::request::check_plain_command(plain, &*db).verdict;
    if (verdict == PlainVerdict::NotAUrl) __builtin_trap();  // dispatch ended with a failure for those
    if (verdict == PlainVerdict::Runs && lines.empty()) __builtin_trap();
    if (!lines.empty() && verdict != PlainVerdict::Runs && verdict != PlainVerdict::UnknownFix &&
        verdict != PlainVerdict::NoPackageNames)
        __builtin_trap();
    if (lines.empty()) return 0;
    auto url = vok::url::parse_url(plain);
    if (!url) __builtin_trap();
    if (const auto* tool = vok::request::find_package_tool(url->hostname())) {
        if (lines.size() != 1) __builtin_trap();
        check_package_line(*tool, lines[0], *url);
    } else {
        for (const auto& line : lines) {
            if (line != "fix-a" && line != "fix-b --all" && line != "fix-empty" && line != "fix-spaced" && line != "8")
                __builtin_trap();
        }
    }
    return 0;
}
