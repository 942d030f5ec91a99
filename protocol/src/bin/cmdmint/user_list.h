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
