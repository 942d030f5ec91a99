#include "bin/cmdmint/catalogue_check.h"

#include "bin/cmdgate/catalogue.h"

namespace vok::cmdmint {

std::string quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\u00";
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

Result<std::string, std::string> check_catalogue(const std::string& path) {
    auto db = cmdgate::load_catalogue(path);
    if (!db) return err(std::move(db).error().text);
    std::string listing;
    for (const auto& [name, command] : cmdgate::list_issues(*db))
        listing += quoted(name) + ": " + quoted(command) + "\n";
    return listing;
}

}  // namespace vok::cmdmint
