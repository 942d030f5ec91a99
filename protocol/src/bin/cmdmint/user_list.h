// The maker's list of users for minting many requests at once: one user a line,
// NAME TAB BODY, where BODY is the user's public key body as keydesk shows it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vok::cmdmint {

/// The longest line a list may hold, line end included; a public key body is 216 characters.
inline constexpr std::size_t MAX_LIST_LINE = std::size_t{64} * 1024;

/// The list's line rule, the one place it is decided: a line whose text (everything before
/// its LF, a CR included) is `size` bytes fits when, with the LF, it is at most MAX_LIST_LINE
/// bytes. A last line without an LF is held to the same. Pure.
constexpr bool fits_list_line(std::size_t size) noexcept { return size < MAX_LIST_LINE; }

/// The fault of a line that does not fit.
inline constexpr std::string_view LINE_TOO_LONG = "the line is longer than 65536 bytes";

/// One line of a list, read.
struct ListLine {
    enum class Kind {
        Skipped,  // blank (nothing but spaces and tabs) or a comment (first character "#")
        User,
    };
    Kind kind = Kind::Skipped;
    std::string_view name;  // everything before the first tab; never empty for a user
    std::string_view body;  // everything after it
};

/// Reads `line`, the text between two line feeds; one CR at its end is dropped, so that lists
/// written with CR LF read the same. The views point into `line`. The failure text is the
/// reason, for "LIST:LINE: REASON". Pure.
Result<ListLine, std::string> parse_list_line(std::string_view line);

}  // namespace vok::cmdmint
