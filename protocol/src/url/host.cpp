#include "url/host.h"

#include <array>
#include <cstdint>
#include <optional>

#include "url/encoding.h"
#include "url/icu_uts46.h"
#include "url/url.h"

namespace vok::url {
namespace detail {
namespace {

using HostResult = Result<std::string, ParseError>;

// ---- IPv4 -------------------------------------------------------------------------------

// Anything at or above this is out of range for every part, so larger values need not be kept.
constexpr std::uint64_t IPV4_NUMBER_CAP = std::uint64_t{1} << 33;

/// URL Standard #ipv4-number-parser: decimal, "0" + octal, or "0x" + hex (an
/// empty hex or octal rest is zero). Values above 2^33 are clamped, which keeps every range check
/// exact. The non-decimal flag only feeds a validation error that does not fail, so it is not kept.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > IPV4_NUMBER_CAP) value = IPV4_NUMBER_CAP;
    }
    return value;
}

/// URL Standard #ends-in-a-number-checker: true when the last label (ignoring
/// one trailing dot) is all digits or parses as an IPv4 number, so the host must be read as an
/// IPv4 address.
bool ends_in_a_number(std::string_view s) {
    if (s.empty()) return false;
    if (s.back() == '.') s.remove_suffix(1);
    const auto dot = s.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

/// URL Standard #concept-ipv4-parser, then
/// URL Standard #concept-ipv4-serializer.
HostResult parse_ipv4(std::string_view input) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);  // one trailing dot is allowed
    std::size_t start = 0;
    while (true) {
        const auto dot = input.find('.', start);
        const std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == numbers.size()) return err(ParseError::Ipv4TooManyParts);
        const auto number = parse_ipv4_number(part);
        if (!number) return err(ParseError::Ipv4NonNumericPart);
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return err(ParseError::Ipv4OutOfRangePart);
    }
    const std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return err(ParseError::Ipv4OutOfRangePart);
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));

    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------------------

/// URL Standard #concept-ipv6-parser, then
/// URL Standard #concept-ipv6-serializer.
HostResult parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return err(ParseError::Ipv6InvalidCompression);
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return err(ParseError::Ipv6TooManyPieces);
        if (at(p) == ':') {
            if (compress) return err(ParseError::Ipv6MultipleCompression);
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return err(ParseError::Ipv4InIpv6InvalidCodePoint);
            p -= length;
            if (piece_index > 6) return err(ParseError::Ipv4InIpv6TooManyPieces);
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return err(ParseError::Ipv4InIpv6InvalidCodePoint);
                    }
                }
                if (!is_ascii_digit(at(p))) return err(ParseError::Ipv4InIpv6InvalidCodePoint);
                while (is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return err(ParseError::Ipv4InIpv6InvalidCodePoint);
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return err(ParseError::Ipv4InIpv6OutOfRangePart);
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return err(ParseError::Ipv4InIpv6TooFewParts);
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return err(ParseError::Ipv6InvalidCodePoint);
        } else if (at(p) != -1) {
            return err(ParseError::Ipv6InvalidCodePoint);
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return err(ParseError::Ipv6TooFewPieces);
    }

    // URL Standard #find-the-ipv6-address-compressed-piece-index: the first
    // longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> run_start;
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_length) {
            run_start = i;
            run_length = j - i;
        }
        i = j;
    }
    static constexpr char LOWER_HEX[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (run_start && i == *run_start) {
            out += i == 0 ? "::" : ":";
            i += run_length - 1;
            continue;
        }
        const unsigned piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out.push_back(LOWER_HEX[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- opaque hosts and domains -----------------------------------------------------------

/// URL Standard #concept-opaque-host-parser
HostResult parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (FORBIDDEN_HOST_SET.contains(c)) return err(ParseError::HostInvalidCodePoint);
    }
    std::string out;
    percent_encode(out, input, C0_CONTROL_SET);
    return out;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_ascii_lower(c);
    return out;
}

/// True when some label starts with "xn--" in any case: only such ASCII domains need UTS #46.
bool has_ace_label(std::string_view s) {
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::string_view label = s.substr(start);
        if (label.size() >= 4 && to_ascii_lower(label[0]) == 'x' && to_ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-') {
            return true;
        }
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// UTS #46 with the options of domain to ASCII when beStrict is false. Hyphen placement and DNS
// lengths are not checked (CheckHyphens and VerifyDnsLength are off), so ICU's reports of those
// are dropped.
constexpr uint32_t UTS46_OPTIONS = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
constexpr uint32_t IGNORED_UTS46_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

/// The shared, read-only UTS #46 instance, opened (and ICU loaded) on first use only.
class Uts46Instance {
public:
    Uts46Instance() : api_(uts46_api()) {
        if (api_ == nullptr) return;
        UErrorCode status = U_ZERO_ERROR;
        idna_ = api_->open(UTS46_OPTIONS, &status);
        if (U_FAILURE(status)) idna_ = nullptr;
    }
    ~Uts46Instance() {
        if (idna_ != nullptr) api_->close(idna_);
    }
    Uts46Instance(const Uts46Instance&) = delete;
    Uts46Instance& operator=(const Uts46Instance&) = delete;

    const Uts46Api* api() const { return idna_ != nullptr ? api_ : nullptr; }
    const UIDNA* idna() const { return idna_; }

private:
    const Uts46Api* api_;
    UIDNA* idna_ = nullptr;
};

const Uts46Instance& uts46() {
    static const Uts46Instance UTS46_INSTANCE;
    return UTS46_INSTANCE;
}

HostResult icu_to_ascii(const std::string& domain) {
    const Uts46Instance& instance = uts46();
    const Uts46Api* api = instance.api();
    if (api == nullptr) return err(ParseError::Uts46Unavailable);
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return err(ParseError::DomainToAscii);
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = api->name_to_ascii(instance.idna(), domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return err(ParseError::DomainToAscii);
        if ((info.errors & ~IGNORED_UTS46_ERRORS) != 0) return err(ParseError::DomainToAscii);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return err(ParseError::DomainToAscii);
}

}  // namespace

Result<std::string, ParseError> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return err(ParseError::Ipv6Unclosed);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) return parse_opaque_host(input);

    auto ascii = url::domain_to_ascii(utf8_decode_lossy(percent_decode(input)));
    if (!ascii) return ascii;
    for (char c : *ascii) {
        if (FORBIDDEN_DOMAIN_SET.contains(c)) return err(ParseError::DomainInvalidCodePoint);
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace detail

Result<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    using namespace detail;
    const std::string text = utf8_decode_lossy(domain);
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;

    std::string result;
    if (ascii && !has_ace_label(text)) {
        // UTS #46 maps an ASCII domain without "xn--" labels to its lower-case form (no
        // STD3 rules, no hyphen or length checks), so ICU and its data are not needed.
        result = ascii_lowercase(text);
    } else {
        auto converted = icu_to_ascii(text);
        if (converted) {
            result = std::move(converted).value();
        } else if (ascii) {
            // An all-ASCII domain whose "xn--" labels do not decode or validate is still
            // taken as written, lower-cased, as browsers do.
            result = ascii_lowercase(text);
        } else {
            return converted;
        }
    }
    if (result.empty()) return err(ParseError::DomainToAsciiEmptyResult);
    return result;
}

}  // namespace vok::url
