// Any bytes as cmdgate's output (standard output and error split at the first NUL) and any
// ending: the notification text is valid UTF-8, short, and holds no control character but the
// line feeds between its lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bin/cmdgate/outcome.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int status = data[0] % 4 == 0 ? 0 : data[0] % 4 == 1 ? 101 : data[0];
    const int signal = data[1] % 8 == 7 ? data[1] % 64 : 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto split = bytes.find('\0');
    const std::string_view out = bytes.substr(0, split);
    const std::string_view err = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);

    const auto outcome = vok::cmdgate::read_outcome(out, err, {status, signal});
    const std::string& body = outcome.body;
    if (!vok::is_utf8(body) || !vok::is_utf8(outcome.summary)) __builtin_trap();
    // Two lines of at most 120 characters of up to 4 bytes, an ellipsis each, and a fixed hint.
    if (body.size() > 2 * (120 * 4 + 3) + 64) __builtin_trap();
    for (char c : body)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) __builtin_trap();
    return 0;
}
