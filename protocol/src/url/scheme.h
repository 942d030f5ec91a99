// What a URL scheme may hold (URL Standard, scheme start state and scheme state). The parser
// reads schemes with these predicates; programs that write URLs check a scheme name with them.
#pragma once
#include <string_view>

namespace vok::url {

/// An ASCII letter, the only code point a scheme may begin with. `c` is a byte or -1 (end).
constexpr bool is_scheme_start_code_point(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// An ASCII alphanumeric, "+", "-" or ".", the code points a scheme may continue with.
constexpr bool is_scheme_code_point(int c) noexcept {
    return is_scheme_start_code_point(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/// True when `name` is a whole scheme as the parser reads one before its ":".
constexpr bool is_scheme_name(std::string_view name) noexcept {
    if (name.empty() || !is_scheme_start_code_point(static_cast<unsigned char>(name.front()))) return false;
    for (char c : name)
        if (!is_scheme_code_point(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace vok::url
