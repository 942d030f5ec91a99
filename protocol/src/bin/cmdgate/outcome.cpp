/*
 * Works out what became of a finished cmdgate run from its exit status and captured output, and
 * words it as a title and body. A signal or non-zero status leads to a failure explained from
 * standard error. Status 0 leads to standard output, where fixed texts at fixed line positions
 * separate refusals from requests carried out. The texts compared here must therefore match what
 * cmdgate prints, word for word and line for line.
 */
#include "bin/cmdgate/outcome.h"

#include <vector>

#include "common/utf8.h"

namespace vok::cmdgate {
namespace {

constexpr std::size_t MAX_LINE = 120;  // characters shown of one line
constexpr int FAILURE_STATUS = 101;
constexpr std::string_view DIAGNOSTIC_PREFIX = "cmdgate: ";

// The views point into the text, which must outlive them. A final line feed adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Invalid bytes become U+FFFD (D-Bus strings must be UTF-8), control characters a space, and a
// long line ends in "…" after MAX_LINE characters.
std::string shown(std::string_view line) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (chars == MAX_LINE) {
            out += "\u2026";
            break;
        }
        const auto len = utf8_sequence_length(line.substr(i));
        if (len == 0) {
            out += "\uFFFD";
            ++i;
        } else if (len == 1 && (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7F)) {
            out += ' ';
            ++i;
        } else {
            out.append(line.substr(i, len));
            i += len;
        }
        ++chars;
    }
    return out;
}

// Output shorter than expected reads as empty lines, so comparisons fail instead of indexing past
// the end.
std::string_view at(const std::vector<std::string_view>& lines, std::size_t i) {
    return i < lines.size() ? lines[i] : std::string_view();
}

Outcome refused(std::string_view line, std::string_view reason = {}) {
    std::string body = shown(line);
    if (!reason.empty()) body += "\n" + shown(reason);
    return {OutcomeKind::Refused, "VOK request refused", body};
}

Outcome failed(std::string_view err, RunEnd end) {
    std::string body;
    if (end.signal != 0) {
        body = "cmdgate was ended by signal " + std::to_string(end.signal);
    } else {
        // The failure report is cmdgate's last word on standard error; a fix's own error output may
        // come before it.
        std::string_view diagnostic;
        // There is no break, so the last prefixed line wins.
        for (auto line : lines_of(err))
            if (line.starts_with(DIAGNOSTIC_PREFIX)) diagnostic = line;
        // Only status 101 lets an unprefixed line stand in, and then the first non-empty one;
        // status 2 without a prefixed line gives "cmdgate ended with status 2".
        if (diagnostic.empty() && end.exit_status == FAILURE_STATUS) {
            for (auto line : lines_of(err))
                if (!line.empty()) {
                    diagnostic = line;
                    break;
                }
        }
        body = diagnostic.empty() ? "cmdgate ended with status " + std::to_string(end.exit_status) : shown(diagnostic);
    }
    return {OutcomeKind::Failed, "VOK request failed", body};
}

}  // namespace

Outcome read_outcome(std::string_view out, std::string_view err, RunEnd end) {
    if (end.signal != 0 || end.exit_status != 0) return failed(err, end);

    // Status 0: "cert path: ", then a refusal, or the certificate's result line and what followed.
    const auto lines = lines_of(out);
    const std::string_view second = at(lines, 1), third = at(lines, 2);
    if (second == "Certificate signed by NORVAK is required." || second == "Encrypted command required.")
        return refused(second);
    if (second == "Failed" && third == "Invalid certificate") return refused(third, at(lines, 3));
    // Catches whatever the checks above did not name, including empty output, so it has to follow
    // them.
    if (second != "Success") return refused("The request carries no certificate.");
    if (third == "Unable to decrypt command.") return refused(third, at(lines, 3));
    if (third.starts_with("INVALID OPERATION: ")) return refused(third);
    if (third.starts_with("Installing: "))
        return {OutcomeKind::CarriedOut, "VOK request carried out",
                shown(third) + "\nThe package tool runs in its own terminal window."};
    // After "Success", any other third line, or none, counts as carried out.
    return {OutcomeKind::CarriedOut, "VOK request carried out", ""};
}

}  // namespace vok::cmdgate
