#include "common/base64.h"

#include <array>

#include "common/secure.h"

namespace vok {
namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto STANDARD_REVERSE = reverse_table(STANDARD);
constexpr auto URL_SAFE_REVERSE = reverse_table(URL_SAFE);

std::string fault(std::string_view what, std::size_t at) {
    return std::string(what) + " at offset " + std::to_string(at);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
    const std::string_view chars = alphabet == Base64Alphabet::Standard ? STANDARD : URL_SAFE;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        out += chars[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += chars[v >> 18];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

namespace {

// One decoder for both result holders; on a failure it wipes what it has decoded so far.
template <class Out>
Result<Out, std::string> decode(std::string_view text, Base64Alphabet alphabet) {
    const auto& table = alphabet == Base64Alphabet::Standard ? STANDARD_REVERSE : URL_SAFE_REVERSE;

    // Padding may only close the text: strip it, then check that it stood where an encoder
    // puts it (filling the last group of four).
    std::size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    const std::size_t padding = text.size() - data_len;
    if (padding > 0) {
        if (padding > 2 || text.size() % 4 != 0) return err(fault("misplaced padding", data_len));
        if (data_len % 4 + padding != 4) return err(fault("misplaced padding", data_len));
    }
    if (data_len % 4 == 1) return err(fault("last group holds a single character", data_len - 1));

    Out out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        std::uint8_t v = table[static_cast<unsigned char>(text[i])];
        if (v == INVALID) {
            wipe(out.data(), out.size());
            return err(fault("invalid character", i));
        }
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) {
        wipe(out.data(), out.size());
        return err(fault("unused bits of the last character are not zero", data_len - 1));
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    return decode<std::vector<std::uint8_t>>(text, alphabet);
}

Result<SecureBytes, std::string> base64_decode_secret(std::string_view text, Base64Alphabet alphabet) {
    return decode<SecureBytes>(text, alphabet);
}

}  // namespace vok
