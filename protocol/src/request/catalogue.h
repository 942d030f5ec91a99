// The operation catalogue: named fixes for known issues, read from a local YAML file.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vok::request {

/// The parsed catalogue: issue name -> command text, both exactly as written in the file.
/// `DB` and its field `issues` are the design's names, kept although other types are CamelCase.
struct DB {
    std::unordered_map<std::string, std::string> issues;
};

/// Builds a DB from the bytes of a catalogue file. Pure. The bytes must be UTF-8 and hold
/// exactly one YAML document: a mapping with exactly one key "issues" (other keys ignored),
/// or a sequence of one element; either way the issues value must be a mapping of scalar
/// names to scalar command texts. Aliases are followed, scalars are taken by their text as
/// written, and a later duplicate name replaces the earlier one. The failure text is the
/// diagnostic.
Result<DB, std::string> parse_catalogue(std::string_view bytes);

/// Reads the catalogue file at `path` whole and parses it. Every failure is Failure::fatal,
/// with a diagnostic naming the path.
Result<DB, Failure> load_catalogue(const std::string& path);

/// The command text stored under exactly `name` (byte-for-byte), or nothing.
std::optional<std::string> find_issue(const DB& db, std::string_view name);

/// Every entry of `db` as (issue name, command text), ordered by name byte for byte.
std::vector<std::pair<std::string, std::string>> list_issues(const DB& db);

}  // namespace vok::request
