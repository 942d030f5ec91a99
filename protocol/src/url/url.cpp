// The basic URL parser (URL Standard #concept-basic-url-parser), without a base
// URL, shaped as the Standard's state machine so that each state reads beside its definition.
// Written here because no C++ library that Debian 12 ships follows the URL Standard (libcurl's
// parser and the like follow RFC 3986, which reads many inputs differently); the Web Platform
// Tests data in the conformance tests holds it to the Standard.
//
// The parser works on UTF-8 bytes. Every decision it takes is about ASCII code points, and
// every byte of a multi-byte sequence is >= 0x80 and so in every percent-encode set, which
// makes byte-wise percent-encoding equal to UTF-8 percent-encoding of code points.
#include "url/url.h"

#include <array>
#include <cstddef>

#include "url/encoding.h"
#include "url/host.h"
#include "url/scheme.h"

namespace vok::url {

std::string to_string(ParseError error) {
    switch (error) {
    case ParseError::DomainToAscii:
        return "domain-to-ASCII";
    case ParseError::DomainToAsciiEmptyResult:
        return "domain-to-ASCII (empty result)";
    case ParseError::DomainInvalidCodePoint:
        return "domain-invalid-code-point";
    case ParseError::HostInvalidCodePoint:
        return "host-invalid-code-point";
    case ParseError::Ipv4TooManyParts:
        return "IPv4-too-many-parts";
    case ParseError::Ipv4NonNumericPart:
        return "IPv4-non-numeric-part";
    case ParseError::Ipv4OutOfRangePart:
        return "IPv4-out-of-range-part";
    case ParseError::Ipv6Unclosed:
        return "IPv6-unclosed";
    case ParseError::Ipv6InvalidCompression:
        return "IPv6-invalid-compression";
    case ParseError::Ipv6TooManyPieces:
        return "IPv6-too-many-pieces";
    case ParseError::Ipv6MultipleCompression:
        return "IPv6-multiple-compression";
    case ParseError::Ipv6InvalidCodePoint:
        return "IPv6-invalid-code-point";
    case ParseError::Ipv6TooFewPieces:
        return "IPv6-too-few-pieces";
    case ParseError::Ipv4InIpv6TooManyPieces:
        return "IPv4-in-IPv6-too-many-pieces";
    case ParseError::Ipv4InIpv6InvalidCodePoint:
        return "IPv4-in-IPv6-invalid-code-point";
    case ParseError::Ipv4InIpv6OutOfRangePart:
        return "IPv4-in-IPv6-out-of-range-part";
    case ParseError::Ipv4InIpv6TooFewParts:
        return "IPv4-in-IPv6-too-few-parts";
    case ParseError::MissingSchemeNonRelativeUrl:
        return "missing-scheme-non-relative-URL";
    case ParseError::HostMissing:
        return "host-missing";
    case ParseError::PortOutOfRange:
        return "port-out-of-range";
    case ParseError::PortInvalid:
        return "port-invalid";
    case ParseError::Uts46Unavailable:
        return "domain-to-ASCII (ICU's UTS #46 data is unavailable)";
    }
    return "unknown URL parse error";
}

namespace {

using namespace detail;

// The Standard's parser states. Those that only make sense against a base URL (relative,
// relative slash, special relative or authority) are never entered without one: the scheme
// state goes straight to special authority slashes, and "no scheme" fails. The hostname state
// is the host state entered by a setter, and this parser has no setters.
enum class State {
    SchemeStart,                    ///< URL Standard #scheme-start-state
    Scheme,                         ///< URL Standard #scheme-state
    NoScheme,                       ///< URL Standard #no-scheme-state
    SpecialAuthoritySlashes,        ///< URL Standard #special-authority-slashes-state
    PathOrAuthority,                ///< URL Standard #path-or-authority-state
    SpecialAuthorityIgnoreSlashes,  ///< URL Standard #special-authority-ignore-slashes-state
    Authority,                      ///< URL Standard #authority-state
    Host,                           ///< URL Standard #host-state
    Port,                           ///< URL Standard #port-state
    File,                           ///< URL Standard #file-state
    FileSlash,                      ///< URL Standard #file-slash-state
    FileHost,                       ///< URL Standard #file-host-state
    PathStart,                      ///< URL Standard #path-start-state
    Path,                           ///< URL Standard #path-state
    OpaquePath,                     ///< URL Standard #cannot-be-a-base-url-path-state
    Query,                          ///< URL Standard #query-state
    Fragment,                       ///< URL Standard #fragment-state
};

// URL Standard #eof-code-point
constexpr int EOF_CODE_POINT = -1;

// Bytes that end a run of plain bytes in the states that copy most of the input: a byte of
// the state's percent-encode set, or one the state acts on. Runs between them are copied whole.
inline constexpr ByteSet AUTHORITY_STOP = with(ByteSet{}, "@/?#");
inline constexpr ByteSet SPECIAL_AUTHORITY_STOP = with(AUTHORITY_STOP, "\\");
inline constexpr ByteSet HOST_STOP = with(ByteSet{}, ":/?#[]");
inline constexpr ByteSet SPECIAL_HOST_STOP = with(HOST_STOP, "\\");
inline constexpr ByteSet PATH_STOP = with(PATH_SET, "/?#");
inline constexpr ByteSet SPECIAL_PATH_STOP = with(PATH_STOP, "\\");
inline constexpr ByteSet OPAQUE_PATH_STOP = with(C0_CONTROL_SET, "?# ");
inline constexpr ByteSet QUERY_STOP = with(QUERY_SET, "#");
inline constexpr ByteSet SPECIAL_QUERY_STOP = with(SPECIAL_QUERY_SET, "#");

struct SpecialScheme {
    std::string_view name;
    int default_port;  // -1: none
};
// URL Standard #special-scheme, each with its URL Standard #default-port
constexpr SpecialScheme SPECIAL_SCHEMES[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : SPECIAL_SCHEMES) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

/// URL Standard #windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
/// URL Standard #normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
    }
    return true;
}
/// URL Standard #single-dot-path-segment
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
/// URL Standard #double-dot-path-segment
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// What one pass over the input looks for: tabs and newlines to remove, bytes beyond ASCII.
constexpr unsigned char TAB_OR_NEWLINE = 1;
constexpr unsigned char BEYOND_ASCII = 2;
inline constexpr std::array<unsigned char, 256> INPUT_BYTE_CLASS = [] {
    std::array<unsigned char, 256> t{};
    t['\t'] = t['\n'] = t['\r'] = TAB_OR_NEWLINE;
    for (std::size_t b = 0x80; b < 256; ++b) t[b] = BEYOND_ASCII;
    return t;
}();

/// Steps 1 to 3 of the basic URL parser: leading and trailing C0 controls and spaces are
/// dropped, tabs and newlines anywhere. The parser takes a scalar value string, so bytes that
/// are not UTF-8 read as U+FFFD, as when text is decoded for it.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    const std::string_view kept = input.substr(begin, end - begin);
    unsigned seen = 0;
    for (char c : kept) seen |= INPUT_BYTE_CLASS[static_cast<unsigned char>(c)];

    std::string out;
    if ((seen & TAB_OR_NEWLINE) == 0) {
        out.assign(kept);
    } else {
        out.reserve(kept.size());
        for (char c : kept) {
            if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
        }
    }
    if ((seen & BEYOND_ASCII) != 0) out = utf8_decode_lossy(out);
    return out;
}

}  // namespace

namespace detail {

/// The parser's pointer, buffer and URL under construction. A friend of Url, so that it alone
/// sets the record's fields.
class UrlParser {
public:
    explicit UrlParser(std::string input) : in_(std::move(input)), n_(static_cast<std::ptrdiff_t>(in_.size())) {}

    Result<Url, ParseError> run();

private:
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : EOF_CODE_POINT;
    }
    /// URL Standard #remaining
    std::string_view remaining() const {
        const std::ptrdiff_t from = p_ + 1;
        if (from >= n_) return {};
        return std::string_view(in_).substr(static_cast<std::size_t>(from));
    }
    /// URL Standard #is-special
    bool special() const { return special_ != nullptr; }

    /// Copies the run of bytes from the current one up to the next byte in `stop` onto `out`
    /// and leaves the pointer on the run's last byte. Returns false when the current byte is
    /// itself in `stop`.
    bool copy_plain_run(std::string& out, const ByteSet& stop) {
        std::ptrdiff_t end = p_;
        while (end < n_ && !stop.contains(in_[static_cast<std::size_t>(end)])) ++end;
        if (end == p_) return false;
        out.append(in_, static_cast<std::size_t>(p_), static_cast<std::size_t>(end - p_));
        p_ = end - 1;
        return true;
    }

    /// URL Standard #shorten-a-urls-path
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    std::string in_;
    std::ptrdiff_t n_;
    std::ptrdiff_t p_ = 0;
    Url url_;
    const SpecialScheme* special_ = nullptr;
};

Result<Url, ParseError> UrlParser::run() {
    // Steps 4 to 8 of the basic URL parser; the output encoding of step 5 is always UTF-8.
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // Step 9: one pass of the state machine per code point, the last on the EOF code point.
    for (;; ++p_) {
        const int c = at(p_);
        switch (state) {
        case State::SchemeStart:  // URL Standard #scheme-start-state
            if (is_scheme_start_code_point(c)) {
                buffer.push_back(to_ascii_lower(static_cast<char>(c)));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p_;
            }
            break;

        case State::Scheme:  // URL Standard #scheme-state
            if (is_scheme_code_point(c)) {
                buffer.push_back(to_ascii_lower(static_cast<char>(c)));
            } else if (c == ':') {
                url_.scheme_ = std::move(buffer);
                buffer.clear();
                special_ = find_special(url_.scheme_);
                if (url_.scheme_ == "file") {
                    state = State::File;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++p_;
                } else {
                    url_.opaque_path_ = true;
                    state = State::OpaquePath;
                }
            } else {
                // Not a scheme after all: start over, reading the input as a relative URL.
                buffer.clear();
                state = State::NoScheme;
                p_ = -1;
            }
            break;

        case State::NoScheme:  // URL Standard #no-scheme-state
            // Every way on from here needs a base URL, and there is none.
            return err(ParseError::MissingSchemeNonRelativeUrl);

        case State::SpecialAuthoritySlashes:  // URL Standard #special-authority-slashes-state
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining().starts_with('/')) {
                ++p_;
            } else {
                --p_;
            }
            break;

        case State::PathOrAuthority:  // URL Standard #path-or-authority-state
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p_;
            }
            break;

        // URL Standard #special-authority-ignore-slashes-state
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p_;
            }
            break;

        case State::Authority:  // URL Standard #authority-state
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode_byte(password_token_seen ? url_.password_ : url_.username_, b, USERINFO_SET);
                }
                buffer.clear();
            } else if (c == EOF_CODE_POINT || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return err(ParseError::HostMissing);
                p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else if (!copy_plain_run(buffer, special() ? SPECIAL_AUTHORITY_STOP : AUTHORITY_STOP)) {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Host:  // URL Standard #host-state
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return err(ParseError::HostMissing);
                auto host = parse_host(buffer, !special());
                if (!host) return err(host.error());
                url_.host_ = std::move(host).value();
                buffer.clear();
                state = State::Port;
            } else if (c == EOF_CODE_POINT || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p_;
                if (special() && buffer.empty()) return err(ParseError::HostMissing);
                auto host = parse_host(buffer, !special());
                if (!host) return err(host.error());
                url_.host_ = std::move(host).value();
                buffer.clear();
                state = State::PathStart;
            } else if (!copy_plain_run(buffer, special() ? SPECIAL_HOST_STOP : HOST_STOP)) {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Port:  // URL Standard #port-state
            if (is_ascii_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == EOF_CODE_POINT || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) return err(ParseError::PortOutOfRange);
                    }
                    if (special() && special_->default_port == static_cast<int>(port)) {
                        url_.port_.reset();
                    } else {
                        url_.port_ = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::PathStart;
                --p_;
            } else {
                return err(ParseError::PortInvalid);
            }
            break;

        case State::File:  // URL Standard #file-state
            url_.host_ = std::string();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else {
                state = State::Path;
                --p_;
            }
            break;

        case State::FileSlash:  // URL Standard #file-slash-state
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                state = State::Path;
                --p_;
            }
            break;

        case State::FileHost:  // URL Standard #file-host-state
            if (c == EOF_CODE_POINT || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p_;
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/": the drive letter starts the path; the buffer carries it there.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url_.host_ = std::string();
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return err(host.error());
                    url_.host_ = *host == "localhost" ? std::string() : std::move(host).value();
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::PathStart:  // URL Standard #path-start-state
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --p_;
            } else if (c == '?') {
                url_.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c != EOF_CODE_POINT) {
                state = State::Path;
                if (c != '/') --p_;
            }
            break;

        case State::Path:  // URL Standard #path-state
            if (c == EOF_CODE_POINT || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot_segment(buffer)) {
                    shorten_path();
                    if (!slash) url_.path_.emplace_back();
                } else if (is_single_dot_segment(buffer)) {
                    if (!slash) url_.path_.emplace_back();
                } else {
                    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    url_.path_.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::Fragment;
                }
            } else if (!copy_plain_run(buffer, special() ? SPECIAL_PATH_STOP : PATH_STOP)) {
                percent_encode_byte(buffer, static_cast<char>(c), PATH_SET);
            }
            break;

        case State::OpaquePath:  // URL Standard #cannot-be-a-base-url-path-state
            if (c == '?') {
                url_.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c == ' ') {
                // A space just before the query or fragment is encoded, so that the path
                // keeps it when the serialisation is parsed again (trailing spaces are trimmed).
                const auto rest = remaining();
                if (rest.starts_with('?') || rest.starts_with('#')) {
                    url_.opaque_path_text_ += "%20";
                } else {
                    url_.opaque_path_text_.push_back(' ');
                }
            } else if (c != EOF_CODE_POINT && !copy_plain_run(url_.opaque_path_text_, OPAQUE_PATH_STOP)) {
                percent_encode_byte(url_.opaque_path_text_, static_cast<char>(c), C0_CONTROL_SET);
            }
            break;

        case State::Query:  // URL Standard #query-state
            // The output encoding is always UTF-8, so each code point is encoded as it comes
            // rather than gathered first.
            if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c != EOF_CODE_POINT &&
                       !copy_plain_run(*url_.query_, special() ? SPECIAL_QUERY_STOP : QUERY_STOP)) {
                percent_encode_byte(*url_.query_, static_cast<char>(c), special() ? SPECIAL_QUERY_SET : QUERY_SET);
            }
            break;

        case State::Fragment:  // URL Standard #fragment-state
            if (c != EOF_CODE_POINT && !copy_plain_run(*url_.fragment_, FRAGMENT_SET)) {
                percent_encode_byte(*url_.fragment_, static_cast<char>(c), FRAGMENT_SET);
            }
            break;
        }
        if (p_ >= n_) break;
    }
    return std::move(url_);  // step 10
}

}  // namespace detail

Result<Url, ParseError> parse_url(std::string_view input) { return detail::UrlParser(preprocess(input)).run(); }

// ---- serialisation and components -------------------------------------------------------

// URL Standard #url-path-serializer
std::string Url::pathname() const {
    if (opaque_path_) return opaque_path_text_;
    std::string out;
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// URL Standard #concept-url-serializer
std::string Url::href() const {
    std::string out = scheme_;
    out.push_back(':');
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += *host_;
        if (port_) {
            out.push_back(':');
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without this, "//" at the start of the path would read back as an authority.
        out += "/.";
    }
    out += pathname();
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::hostname() const { return host_.value_or(std::string()); }
std::string Url::host() const {
    if (!host_) return {};
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

}  // namespace vok::url
