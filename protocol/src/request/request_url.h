// The request URL, written by the maker's tool and taken apart by cmdgate:
//
//   SCHEME ":/" certificate-text "?cmd=" command-text
//
// Both texts are base64 with the URL-safe alphabet (RFC 4648 section 5): the certificate
// (r then s) and the encrypted command. The reader takes any absolute URL (URL Standard) and
// looks only at its path and its query pair "cmd"; the writer leaves the padding off, and
// since the alphabet holds no character that a URL escapes, the texts go in as they are.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vok::request {

/// The scheme the maker's tool writes unless told otherwise.
inline constexpr std::string_view REQUEST_SCHEME = "vok";
/// The query pair that carries the encrypted command text.
inline constexpr std::string_view COMMAND_PAIR = "cmd";

/// What cmdgate reads of a request URL.
struct RequestUrl {
    /// The path exactly as the URL parser serialises it (percent-escapes as they are).
    std::string path;
    /// The value of the last query pair "cmd" (application/x-www-form-urlencoded), if any.
    std::optional<std::string> command_text;
};

/// Takes `text` apart: it must be UTF-8 and an absolute URL with no base URL. The failure
/// text is the diagnostic. Pure.
Result<RequestUrl, std::string> split_request_url(std::string_view text);

/// The certificate text of a path: the path less its leading "/", or nothing when the path
/// does not begin with "/".
std::optional<std::string_view> certificate_text(std::string_view path) noexcept;

/// Decodes a certificate or command text: URL-safe alphabet, "=" padding optional, strict
/// about the last group. The failure text describes the fault. Pure.
Result<std::vector<std::uint8_t>, std::string> decode_request_text(std::string_view text);

/// The text of `bytes` as a request carries it: URL-safe alphabet, no padding.
std::string encode_request_text(std::span<const std::uint8_t> bytes);

/// SCHEME ":/" `certificate_text` "?cmd=" `command_text`, the texts joined as they are given.
/// Under a scheme that is not one of the URL Standard's special schemes (which take the text
/// after ":/" for a host), split_request_url reads back these texts.
std::string join_request_url(std::string_view scheme, std::string_view certificate_text, std::string_view command_text);

/// The request URL that carries `certificate` and `encrypted_command` under `scheme`: their
/// request texts joined by join_request_url.
std::string compose_request_url(std::string_view scheme, std::span<const std::uint8_t> certificate,
                                std::span<const std::uint8_t> encrypted_command);

}  // namespace vok::request
