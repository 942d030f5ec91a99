#include "common/utf8.h"

namespace vok {

std::optional<std::size_t> utf8_error_offset(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = utf8_sequence_length(text.substr(i));
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

std::string describe_utf8_error(std::string_view bytes) {
    auto at = utf8_error_offset(bytes);
    if (!at) return {};
    return "invalid utf-8 sequence at byte " + std::to_string(*at);
}

}  // namespace vok
