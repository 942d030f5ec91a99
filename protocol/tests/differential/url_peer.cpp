// Our URL parser and form-urlencoded reader as a line-oriented peer for url_differential.mjs:
// each input line is "u HEX" (a URL) or "f HEX" (a form-urlencoded string), the input's UTF-8
// bytes in hexadecimal; each output line is one JSON object, in the same order.
//   URL:  {"href":…,"protocol":…,"username":…,"password":…,"host":…,"hostname":…,"port":…,
//          "pathname":…,"search":…,"hash":…} or {"failure":"<validation error>"}
//   form: {"pairs":[[name,value],…]}
// The line "a" asks for the code point ranges ICU's Unicode version leaves unassigned:
//   {"unicode":"15.0","unassigned":[[first,last],…]}
#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

#include "url/url.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool from_hex(std::string_view hex, std::string& out) {
    out.clear();
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

nlohmann::json url_answer(const std::string& input) {
    const auto url = vok::url::parse_url(input);
    if (!url) return {{"failure", vok::url::to_string(url.error())}};
    return {{"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
            {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
            {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
            {"hash", url->hash()}};
}

nlohmann::json form_answer(const std::string& input) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [name, value] : vok::url::parse_form_urlencoded(input)) pairs.push_back({name, value});
    return {{"pairs", pairs}};
}

nlohmann::json unassigned_answer() {
    nlohmann::json ranges = nlohmann::json::array();
    UChar32 start = -1;
    for (UChar32 c = 0; c <= 0x110000; ++c) {
        const bool unassigned = c < 0x110000 && u_charType(c) == U_UNASSIGNED;
        if (unassigned && start < 0) start = c;
        if (!unassigned && start >= 0) {
            ranges.push_back({start, c - 1});
            start = -1;
        }
    }
    UVersionInfo version;
    u_getUnicodeVersion(version);
    return {{"unicode", std::to_string(version[0]) + "." + std::to_string(version[1])}, {"unassigned", ranges}};
}

nlohmann::json answer_line(const std::string& line) {
    if (line == "a") return unassigned_answer();
    std::string input;
    const bool readable = line.size() >= 2 && line[1] == ' ' && from_hex(std::string_view(line).substr(2), input);
    if (readable && line[0] == 'u') return url_answer(input);
    if (readable && line[0] == 'f') return form_answer(input);
    return {{"bad_line", line}};
}

}  // namespace

int main() {
    try {
        std::ios::sync_with_stdio(false);
        std::string line;
        while (std::getline(std::cin, line)) {
            // Pairs are UTF-8 by contract; replace rather than throw, so a fault shows as a difference.
            std::cout << answer_line(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
            // Answer a whole batch at once, but never leave the script waiting.
            if (std::cin.rdbuf()->in_avail() == 0) std::cout.flush();
        }
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "url_peer: " << e.what() << '\n';
        return 1;
    }
}
