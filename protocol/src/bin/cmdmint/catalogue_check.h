// The maker's check of an operation catalogue before it ships: the file read by cmdgate's
// own loader, so what passes here is what cmdgate accepts.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vok::cmdmint {

/// `text` as a double-quoted string in which every byte reads as itself: '"' and '\' take a
/// backslash, control characters become \n, \t, \r or \u00XX; other bytes stay as they are.
/// Spaces at either end, which decide whether a name matches, stay visible that way.
std::string quoted(std::string_view text);

/// A fix name that the catalogue's `issues` mapping holds more than once, with the lines
/// (from 1) of each entry in file order; cmdgate keeps the last.
struct DoubleName {
    std::string name;
    std::vector<std::size_t> lines;
};

/// The names that appear more than once in the `issues` mapping of catalogue text that
/// cmdgate's parser accepts, in the order of their first entries. Pure.
std::vector<DoubleName> double_names(std::string_view bytes);

struct CatalogueCheck {
    std::string listing;   // one `"NAME": "COMMAND"` line per fix, names in byte order
    std::string warnings;  // one "cmdmint: warning: ..." line per name given more than once
                           // and per fix whose command is empty (nothing but white space)
    std::size_t warning_count = 0;
};

/// Loads the catalogue at `path` as cmdgate does. Returns its listing and the warnings about
/// names given twice and empty commands. The failure text is cmdgate's diagnostic for the same file.
Result<CatalogueCheck, std::string> check_catalogue(const std::string& path);

}  // namespace vok::cmdmint
