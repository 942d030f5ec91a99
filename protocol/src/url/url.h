// WHATWG URL parsing (no base URL) and application/x-www-form-urlencoded pairs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vok::url {

/// Why parse_url or domain_to_ascii failed, so that a caller can branch on it; to_string gives
/// the text for a diagnostic. All but the last are validation errors of the URL Standard that
/// end parsing (URL Standard #validation-error), in the order of its table.
enum class ParseError : std::uint8_t {
    DomainToAscii,                ///< URL Standard #validation-error-domain-to-ascii
    DomainToAsciiEmptyResult,     ///< the same error, where UTS #46 ToASCII returned the empty string
    DomainInvalidCodePoint,       ///< URL Standard #domain-invalid-code-point
    HostInvalidCodePoint,         ///< URL Standard #host-invalid-code-point
    Ipv4TooManyParts,             ///< URL Standard #ipv4-too-many-parts
    Ipv4NonNumericPart,           ///< URL Standard #ipv4-non-numeric-part
    Ipv4OutOfRangePart,           ///< URL Standard #ipv4-out-of-range-part
    Ipv6Unclosed,                 ///< URL Standard #ipv6-unclosed
    Ipv6InvalidCompression,       ///< URL Standard #ipv6-invalid-compression
    Ipv6TooManyPieces,            ///< URL Standard #ipv6-too-many-pieces
    Ipv6MultipleCompression,      ///< URL Standard #ipv6-multiple-compression
    Ipv6InvalidCodePoint,         ///< URL Standard #ipv6-invalid-code-point
    Ipv6TooFewPieces,             ///< URL Standard #ipv6-too-few-pieces
    Ipv4InIpv6TooManyPieces,      ///< URL Standard #ipv4-in-ipv6-too-many-pieces
    Ipv4InIpv6InvalidCodePoint,   ///< URL Standard #ipv4-in-ipv6-invalid-code-point
    Ipv4InIpv6OutOfRangePart,     ///< URL Standard #ipv4-in-ipv6-out-of-range-part
    Ipv4InIpv6TooFewParts,        ///< URL Standard #ipv4-in-ipv6-too-few-parts
    MissingSchemeNonRelativeUrl,  ///< URL Standard #missing-scheme-non-relative-url
    HostMissing,                  ///< URL Standard #host-missing
    PortOutOfRange,               ///< URL Standard #port-out-of-range
    PortInvalid,                  ///< URL Standard #port-invalid
    /// Not a validation error: ICU could not open its UTS #46 data, so no domain beyond plain
    /// ASCII can be converted.
    Uts46Unavailable,
};

/// The error's name as the URL Standard's table spells it (e.g. "host-missing",
/// "IPv4-in-IPv6-too-few-parts"); the two domain-to-ASCII variants without a name of their own
/// add the detail in parentheses.
std::string to_string(ParseError error);

namespace detail {
class UrlParser;
}

/// A URL record (URL Standard #concept-url) as parse_url leaves it.
///
/// The record's fields are private and only the parser sets them, so every Url keeps what the
/// parser guarantees: ASCII components, no default port, and an href that parses to itself.
/// The getters are those of the URL class (URL Standard #url-class), which name
/// some things differently from the record: host() is the host and the port, hostname() the host
/// alone. Where the class has no getter for a record field the programs read (the scheme without
/// ":", a query or fragment that may be null), the getter carries the record's name.
class Url {
public:
    /// URL Standard #dom-url-href: the URL serializer's output.
    std::string href() const;
    /// URL Standard #dom-url-protocol: the scheme and ":".
    std::string protocol() const;
    /// URL Standard #dom-url-username
    const std::string& username() const noexcept { return username_; }
    /// URL Standard #dom-url-password
    const std::string& password() const noexcept { return password_; }
    /// URL Standard #dom-url-host: the serialised host, plus ":" and the port
    /// when there is a port; empty when there is no host.
    std::string host() const;
    /// URL Standard #dom-url-hostname: the serialised host alone; empty when
    /// there is none (has_host tells that apart from an empty host).
    std::string hostname() const;
    /// URL Standard #dom-url-port: decimal, empty when there is no port.
    std::string port() const;
    /// URL Standard #dom-url-pathname: the serialised path, opaque or segments.
    std::string pathname() const;
    /// URL Standard #dom-url-search: "?" and the query, empty when the query is
    /// null or empty.
    std::string search() const;
    /// URL Standard #dom-url-hash: "#" and the fragment, empty when the fragment
    /// is null or empty.
    std::string hash() const;

    /// URL Standard #concept-url-scheme: lower-case, without ":".
    const std::string& scheme() const noexcept { return scheme_; }
    /// Whether URL Standard #concept-url-host is non-null; an empty host counts.
    bool has_host() const noexcept { return host_.has_value(); }
    /// URL Standard #concept-url-query: null when the input had no "?".
    const std::optional<std::string>& query() const noexcept { return query_; }
    /// URL Standard #concept-url-fragment: null when the input had no "#".
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

private:
    friend class detail::UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised by the host parser already
    std::optional<std::uint16_t> port_;
    // The record's path is either one opaque string or a list of segments.
    bool opaque_path_ = false;
    std::string opaque_path_text_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

/// Parses `input` as an absolute URL with the basic URL parser
/// (URL Standard #concept-basic-url-parser) and no base URL: a relative
/// reference fails with ParseError::MissingSchemeNonRelativeUrl. Bytes that are not UTF-8 read
/// as U+FFFD. Every component of the result is ASCII. The failure is the validation error that
/// ended parsing.
Result<Url, ParseError> parse_url(std::string_view input);

/// The host parser's domain to ASCII (URL Standard #concept-domain-to-ascii,
/// beStrict false) on a UTF-8 domain, already percent-decoded: UTS #46 ToASCII through ICU with
/// CheckBidi, CheckJoiners and nontransitional processing, without STD3 rules, hyphen checks or
/// DNS length checks. An ASCII domain comes back lower-cased (ICU is only consulted for its
/// "xn--" labels). An empty result is a failure. Forbidden domain code points are the host
/// parser's check, not this one's.
Result<std::string, ParseError> domain_to_ascii(std::string_view domain);

/// URL Standard #concept-urlencoded-parser: pairs split at "&", name and value
/// at the first "=", "+" read as a space, percent-escapes decoded, non-UTF-8 bytes replaced by
/// U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

/// The value of the last pair named `name`, or nothing.
std::optional<std::string> last_pair_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                           std::string_view name);

}  // namespace vok::url
