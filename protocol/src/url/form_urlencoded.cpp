/*
 * Splits form data at "&" into decoded name and value pairs, keeping input order and duplicates.
 * The lookup then compares its name with the decoded names, byte for byte.
 */
#include <cstddef>

#include "url/encoding.h"
#include "url/url.h"

namespace vok::url {

namespace {

// Steps 3.4 and 3.5 of URL Standard #concept-urlencoded-parser for a name or a value.
std::string decode_form_part(std::string_view bytes) {
    // "+" must become a space before percent-decoding, so that an encoded plus survives: "a+b%2Bc"
    // gives "a b+c".
    std::string spaced(bytes);
    for (char& c : spaced) {
        if (c == '+') c = ' ';
    }
    return detail::utf8_decode_lossy(detail::percent_decode(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= input.size()) {
        const auto amp = input.find('&', start);
        const std::string_view sequence =
            input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // Empty sequences, as in "a=1&&b=2&", add no pair.
        if (!sequence.empty()) {
            const auto eq = sequence.find('=');
            const std::string_view name = sequence.substr(0, eq);
            // Only the first "=" splits: "a=b=c" gives "a" and "b=c", while "a" alone gets an
            // empty value.
            const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
            pairs.emplace_back(decode_form_part(name), decode_form_part(value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return pairs;
}

std::optional<std::string> last_pair_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::string_view name) {
    // Searching backwards makes the last duplicate win.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    return std::nullopt;
}

}  // namespace vok::url
