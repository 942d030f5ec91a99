// Any record a request can come to, with any bytes where outside text goes (names, reasons,
// diagnostics), and any outcome kind: the notification has one of the fixed summaries, and its
// body is valid UTF-8 of at most three short lines holding no control or format character that
// could hide or reorder text; only line feeds separate the lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bin/cmdgate-notify/notification.h"
#include "common/utf8.h"

namespace {

using namespace vok::request;
using namespace vok::notify;

// Reads the input as a sequence of choices and NUL-ended texts.
struct Input {
    std::string_view bytes;
    std::uint8_t byte() {
        if (bytes.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(bytes[0]);
        bytes.remove_prefix(1);
        return b;
    }
    std::string text() {
        const auto end = bytes.find('\0');
        std::string t(bytes.substr(0, end));
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        return t;
    }
};

Step next_step(Input& in) {
    switch (in.byte() % 9) {
    case 0:
        return CertificatePathRead{in.text()};
    case 1:
        return CertificateChecked{(in.byte() & 1) != 0, {}};
    case 2:
        return Refused{static_cast<RefusalReason>(in.byte() % 8), in.text(),
                       static_cast<DecryptionFailure>(in.byte() % 4)};
    case 3: {
        PackageStarting p{in.text(), static_cast<PackageAction>(in.byte() % 4), in.text(), in.text(), {}};
        for (auto n = in.byte() % 6; n > 0; --n) p.names.push_back(in.text());
        return p;
    }
    case 4:
        return TerminalEnded{{in.byte(), (in.byte() & 1) != 0}};
    case 5:
        return FixStarting{in.text()};
    case 6:
        return FixEnded{in.text(), {in.byte(), (in.byte() & 1) != 0}};
    case 7:
        return Replayed{in.text()};
    default:
        return Failed{static_cast<FailureKind>(in.byte() % 4), in.text()};
    }
}

char32_t decode(std::string_view s, std::size_t len) {
    char32_t c = static_cast<unsigned char>(s[0]) & (len == 1 ? 0x7F : len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return c;
}

// The set a notification must never carry, written out apart from the filter's own table.
bool hides_text(char32_t c) {
    return c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E ||
           c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void check(const Notification& note) {
    bool known = false;
    for (int k = 0; k <= static_cast<int>(OutcomeKind::AlreadyUsed); ++k)
        known = known || note.summary == summary_of(static_cast<OutcomeKind>(k));
    if (!known) __builtin_trap();
    const std::string_view body = note.body;
    if (!vok::is_utf8(body)) __builtin_trap();
    std::size_t lines = 1, chars = 0;
    for (std::size_t i = 0; i < body.size();) {
        const auto len = vok::utf8_sequence_length(body.substr(i));
        const char32_t c = decode(body.substr(i), len);
        i += len;
        if (c == '\n') {
            ++lines;
            chars = 0;
            continue;
        }
        if (hides_text(c)) __builtin_trap();
        // A line is cut after MAX_SHOWN_CHARACTERS of outside text; the fixed words around a
        // fix's name add a few more.
        if (++chars > 2 * MAX_SHOWN_CHARACTERS) __builtin_trap();
    }
    if (lines > 3) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const auto kind = static_cast<OutcomeKind>(in.byte() % 24);
    RequestRecord record;
    for (int steps = 0; steps < 12 && !in.bytes.empty(); ++steps) add_step(record, next_step(in));
    check(notification_for(record));
    check(notification_for(kind, record));
    // Any one line through the filter alone.
    const std::string line = shown_line(std::string_view(reinterpret_cast<const char*>(data), size));
    if (line.find('\n') != std::string::npos) __builtin_trap();
    check({std::string(summary_of(OutcomeKind::Failed)), line, Urgency::Critical});
    return 0;
}
