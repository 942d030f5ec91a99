// Any bytes as the URL handler's record of handled links: every entry read back has a time of
// the stored form, a 64-digit lower-case hex digest, a state, one word of kind (or none), and
// comes from a whole line of the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bin/cmdgate-notify/handled.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = vok::notify::parse_handled_record(text);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (entries.size() > lines) __builtin_trap();
    for (const auto& e : entries) {
        if (e.time.size() != 20 || e.digest.size() != 64) __builtin_trap();
        for (char c : e.digest)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
        for (char c : e.kind)
            if (c == ' ' || c == '\n' || c == '\t') __builtin_trap();
        for (char c : e.names + e.detail)
            if (c == '\n') __builtin_trap();
        if (e.time.find('\n') != std::string_view::npos) __builtin_trap();
        const std::string line = e.time + " " + e.digest + " " + std::string(vok::notify::state_name(e.state)) + " " +
                                 e.kind + "\t" + e.names + "\t" + e.detail + "\n";
        if (text.find(line) == std::string_view::npos) __builtin_trap();
    }
    return 0;
}
