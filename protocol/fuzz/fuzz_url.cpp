// The URL parser over arbitrary bytes. Properties: a serialisation is ASCII, and parsing it
// again succeeds and gives the same serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = vok::url::parse_url(input);
    if (!parsed) return 0;
    const std::string href = parsed->href();
    for (char c : href) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::fprintf(stderr, "href holds a non-ASCII byte: %s\n", href.c_str());
            std::abort();
        }
    }
    // Every component getter runs on every parsed URL.
    const std::string parts = parsed->protocol() + parsed->username() + parsed->password() + parsed->host() +
                              parsed->hostname() + parsed->port() + parsed->pathname() + parsed->search() +
                              parsed->hash();
    (void)parts;

    const auto again = vok::url::parse_url(href);
    if (!again) {
        std::fprintf(stderr, "href does not parse again: %s (%s)\n", href.c_str(), to_string(again.error()).c_str());
        std::abort();
    }
    if (again->href() != href) {
        std::fprintf(stderr, "href changes when parsed again: %s -> %s\n", href.c_str(), again->href().c_str());
        std::abort();
    }
    return 0;
}
