// The request URL taken apart from any text, and composed from any two byte strings: a
// composed URL must split and decode back to exactly the bytes it was made from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "request/request_url.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vok::request;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto split = split_request_url(text)) {
        if (auto cert = certificate_text(split->path)) require(cert->size() + 1 == split->path.size());
    }

    // The first byte chooses where the rest is cut into certificate and command.
    const std::span<const std::uint8_t> bytes(data, size);
    std::span<const std::uint8_t> certificate, command;
    if (size > 0) {
        const std::size_t cut = 1 + data[0] % size;
        certificate = bytes.subspan(1, cut - 1);
        command = bytes.subspan(cut);
    }
    auto back = split_request_url(compose_request_url(REQUEST_SCHEME, certificate, command));
    require(back.ok() && back->command_text.has_value());
    auto cert_text = certificate_text(back->path);
    require(cert_text.has_value());
    auto cert_bytes = decode_request_text(*cert_text);
    auto command_bytes = decode_request_text(*back->command_text);
    require(cert_bytes && std::equal(cert_bytes->begin(), cert_bytes->end(), certificate.begin(), certificate.end()));
    require(command_bytes && std::equal(command_bytes->begin(), command_bytes->end(), command.begin(), command.end()));
    return 0;
}
