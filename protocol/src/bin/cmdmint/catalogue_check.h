// The maker's check of an operation catalogue before it ships: the file read by cmdgate's
// own loader, so what passes here is what cmdgate accepts.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace vok::cmdmint {

/// `text` as a double-quoted string in which every byte reads as itself: '"' and '\' take a
/// backslash, control characters become \n, \t, \r or \u00XX; other bytes stay as they are.
/// Spaces at either end, which decide whether a name matches, stay visible that way.
std::string quoted(std::string_view text);

/// Loads the catalogue at `path` as cmdgate does. Returns its listing: one line per fix,
/// `"NAME": "COMMAND"` (both quoted), in the byte order of the names. The failure text is
/// cmdgate's diagnostic for the same file.
Result<std::string, std::string> check_catalogue(const std::string& path);

}  // namespace vok::cmdmint
