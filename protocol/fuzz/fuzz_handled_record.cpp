// Any bytes as an earlier version's text record of handled links, the one outside text the
// record still parses (it is imported once): every entry read back has a time of the stored
// form, a 64-digit lower-case hex digest, a kind of one word or none (state Started), and comes
// from a whole line of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bin/cmdgate-notify/handled.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vok::notify::LinkState;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = vok::notify::parse_text_record(text);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (entries.size() > lines) __builtin_trap();
    for (const auto& e : entries) {
        if (e.time.size() != 20 || e.digest.size() != 64) __builtin_trap();
        if (!e.names.empty() || !e.detail.empty()) __builtin_trap();
        if ((e.state == LinkState::Started) != e.kind.empty() || e.state == LinkState::NotRun) __builtin_trap();
        for (char c : e.digest)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
        for (char c : e.kind)
            if (c == ' ' || c == '\n') __builtin_trap();
        if (e.time.find('\n') != std::string::npos) __builtin_trap();
        const std::string line = e.time + " " + e.digest + " " + (e.kind.empty() ? "started" : e.kind);
        if (text.find(line) == std::string_view::npos) __builtin_trap();
    }
    return 0;
}
