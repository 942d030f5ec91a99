// The basic URL parser, without a base URL, shaped as the WHATWG URL Standard's state
// machine so that each state reads beside its definition there.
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
namespace {

using namespace detail;

// The standard's parser states. Those that only make sense against a base URL (relative,
// relative slash, special relative or authority) are never entered without one: the scheme
// state goes straight to special authority slashes, and "no scheme" fails.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    PathOrAuthority,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

constexpr int eof = -1;

// Bytes that end a run of plain bytes in the states that copy most of the input: a byte of
// the state's percent-encode set, or one the state acts on. Runs between them are copied whole.
inline constexpr ByteSet authority_stop = with(ByteSet{}, "@/?#");
inline constexpr ByteSet special_authority_stop = with(authority_stop, "\\");
inline constexpr ByteSet host_stop = with(ByteSet{}, ":/?#[]");
inline constexpr ByteSet special_host_stop = with(host_stop, "\\");
inline constexpr ByteSet path_stop = with(path_set, "/?#");
inline constexpr ByteSet special_path_stop = with(path_stop, "\\");
inline constexpr ByteSet opaque_path_stop = with(c0_control_set, "?# ");
inline constexpr ByteSet query_stop = with(query_set, "#");
inline constexpr ByteSet special_query_stop = with(special_query_set, "#");

struct SpecialScheme {
    std::string_view name;
    int default_port;  // -1: none
};
constexpr SpecialScheme special_schemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : special_schemes) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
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
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// What one pass over the input looks for: tabs and newlines to remove, bytes beyond ASCII.
constexpr unsigned char tab_or_newline = 1;
constexpr unsigned char beyond_ascii = 2;
inline constexpr std::array<unsigned char, 256> input_byte_class = [] {
    std::array<unsigned char, 256> t{};
    t['\t'] = t['\n'] = t['\r'] = tab_or_newline;
    for (std::size_t b = 0x80; b < 256; ++b) t[b] = beyond_ascii;
    return t;
}();

/// Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere, and
/// bytes that are not UTF-8 read as U+FFFD, as when text is decoded for the parser.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    const std::string_view kept = input.substr(begin, end - begin);
    unsigned seen = 0;
    for (char c : kept) seen |= input_byte_class[static_cast<unsigned char>(c)];

    std::string out;
    if ((seen & tab_or_newline) == 0) {
        out.assign(kept);
    } else {
        out.reserve(kept.size());
        for (char c : kept) {
            if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
        }
    }
    if ((seen & beyond_ascii) != 0) out = utf8_decode_lossy(out);
    return out;
}

class Parser {
public:
    explicit Parser(std::string input) : in_(std::move(input)), n_(static_cast<std::ptrdiff_t>(in_.size())) {}

    Result<Url, std::string> run();

private:
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < n_ ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : eof;
    }
    /// The input after the current code point.
    std::string_view remaining() const {
        const std::ptrdiff_t from = p_ + 1;
        if (from >= n_) return {};
        return std::string_view(in_).substr(static_cast<std::size_t>(from));
    }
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

Result<Url, std::string> Parser::run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    for (;; ++p_) {
        const int c = at(p_);
        switch (state) {
        case State::SchemeStart:
            if (is_scheme_start_code_point(c)) {
                buffer.push_back(to_ascii_lower(static_cast<char>(c)));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p_;
            }
            break;

        case State::Scheme:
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

        case State::NoScheme:
            // A relative URL, or one with an opaque path, needs a base URL; there is none.
            return err(std::string("missing-scheme-non-relative-URL"));

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining().starts_with('/')) {
                ++p_;
            } else {
                --p_;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p_;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p_;
            }
            break;

        case State::Authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode_byte(password_token_seen ? url_.password_ : url_.username_, b, userinfo_set);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return err(std::string("host-missing"));
                p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else if (!copy_plain_run(buffer, special() ? special_authority_stop : authority_stop)) {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return err(std::string("host-missing"));
                auto host = parse_host(buffer, !special());
                if (!host) return err(std::move(host).error());
                url_.host_ = std::move(host).value();
                buffer.clear();
                state = State::Port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p_;
                if (special() && buffer.empty()) return err(std::string("host-missing"));
                auto host = parse_host(buffer, !special());
                if (!host) return err(std::move(host).error());
                url_.host_ = std::move(host).value();
                buffer.clear();
                state = State::PathStart;
            } else if (!copy_plain_run(buffer, special() ? special_host_stop : host_stop)) {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) return err(std::string("port-out-of-range"));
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
                return err(std::string("port-invalid"));
            }
            break;

        case State::File:
            url_.host_ = std::string();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else {
                state = State::Path;
                --p_;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                state = State::Path;
                --p_;
            }
            break;

        case State::FileHost:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p_;
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/": the drive letter starts the path; the buffer carries it there.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url_.host_ = std::string();
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host) return err(std::move(host).error());
                    url_.host_ = *host == "localhost" ? std::string() : std::move(host).value();
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::PathStart:
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\') --p_;
            } else if (c == '?') {
                url_.query_ = std::string();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c != eof) {
                state = State::Path;
                if (c != '/') --p_;
            }
            break;

        case State::Path:
            if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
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
            } else if (!copy_plain_run(buffer, special() ? special_path_stop : path_stop)) {
                percent_encode_byte(buffer, static_cast<char>(c), path_set);
            }
            break;

        case State::OpaquePath:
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
            } else if (c != eof && !copy_plain_run(url_.opaque_path_text_, opaque_path_stop)) {
                percent_encode_byte(url_.opaque_path_text_, static_cast<char>(c), c0_control_set);
            }
            break;

        case State::Query:
            // The output encoding is always UTF-8, so each code point is encoded as it comes
            // rather than gathered first.
            if (c == '#') {
                url_.fragment_ = std::string();
                state = State::Fragment;
            } else if (c != eof && !copy_plain_run(*url_.query_, special() ? special_query_stop : query_stop)) {
                percent_encode_byte(*url_.query_, static_cast<char>(c), special() ? special_query_set : query_set);
            }
            break;

        case State::Fragment:
            if (c != eof && !copy_plain_run(*url_.fragment_, fragment_set)) {
                percent_encode_byte(*url_.fragment_, static_cast<char>(c), fragment_set);
            }
            break;
        }
        if (p_ >= n_) break;
    }
    return std::move(url_);
}

}  // namespace

Result<Url, std::string> parse_url(std::string_view input) {
    return Parser(preprocess(input)).run();
}

// ---- serialisation and components -------------------------------------------------------

std::string Url::pathname() const {
    if (opaque_path_) return opaque_path_text_;
    std::string out;
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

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
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }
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
