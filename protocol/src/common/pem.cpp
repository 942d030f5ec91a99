#include "common/pem.h"

#include "common/base64.h"
#include "common/secure.h"

namespace vok {

SecureString join_pem_body(std::string_view text) {
    SecureString body;
    body.reserve(text.size());
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '-') continue;
        body.append(line);
    }
    return body;
}

SecureString pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
    std::string b64 = base64_encode(der, Base64Alphabet::Standard, true);
    const std::string_view text(b64);
    SecureString out;
    out.reserve(b64.size() + b64.size() / 32 + 2 * label.size() + 40);
    out.append("-----BEGIN ");
    out.append(label);
    out.append("-----\r\n");
    for (std::size_t i = 0; i < text.size(); i += 64) {
        out.append(text.substr(i, 64));
        out.append("\r\n");
    }
    out.append("-----END ");
    out.append(label);
    out.append("-----\r\n");
    // The DER is often a private key: the intermediate text is wiped like the key itself.
    wipe(b64.data(), b64.size());
    return out;
}

}  // namespace vok
