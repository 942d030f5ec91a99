#include "bin/keydesk/embedded_assets.h"

#include <algorithm>

namespace vok::keydesk {

std::optional<std::span<const std::uint8_t>> find_embedded_asset(std::string_view name) {
    // The name is compared as if each "\" were a "/", which needs no copy of it.
    auto same = [name](std::string_view entry) {
        return entry.size() == name.size() && std::equal(entry.begin(), entry.end(), name.begin(),
                                                         [](char e, char n) { return e == (n == '\\' ? '/' : n); });
    };
    for (const EmbeddedAsset& asset : embedded_assets())
        if (same(asset.name)) return asset.data;
    return std::nullopt;
}

}  // namespace vok::keydesk
