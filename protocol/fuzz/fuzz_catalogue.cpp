// Any bytes as a catalogue file: no crash, and every name of a loaded catalogue finds its command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto db = vok::request::parse_catalogue(bytes);
    if (!db) {
        if (db.error().empty()) __builtin_trap();
        return 0;
    }
    for (const auto& [name, command] : db->issues) {
        auto found = vok::request::find_issue(*db, name);
        if (!found || *found != command) __builtin_trap();
    }
    return 0;
}
