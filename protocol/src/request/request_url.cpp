#include "request/request_url.h"

#include "common/base64.h"
#include "common/utf8.h"
#include "url/url.h"

namespace vok::request {

Result<RequestUrl, std::string> split_request_url(std::string_view text) {
    if (auto fault = describe_utf8_error(text); !fault.empty()) return err("the request URL is not UTF-8: " + fault);
    auto parsed = url::parse_url(text);
    if (!parsed) return err("the request is not an absolute URL: " + url::to_string(parsed.error()));
    RequestUrl request;
    request.path = parsed->pathname();
    const auto pairs = url::parse_form_urlencoded(parsed->query().value_or(std::string()));
    request.command_text = url::last_pair_value(pairs, COMMAND_PAIR);
    return request;
}

std::optional<std::string_view> certificate_text(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path.substr(1);
}

Result<std::vector<std::uint8_t>, std::string> decode_request_text(std::string_view text) {
    return base64_decode(text, Base64Alphabet::UrlSafe);
}

std::string encode_request_text(std::span<const std::uint8_t> bytes) {
    return base64_encode(bytes, Base64Alphabet::UrlSafe, false);
}

std::string join_request_url(std::string_view scheme, std::string_view certificate_text,
                             std::string_view command_text) {
    std::string url;
    url.reserve(scheme.size() + 2 + certificate_text.size() + 2 + COMMAND_PAIR.size() + command_text.size());
    url.append(scheme).append(":/").append(certificate_text);
    url.append("?").append(COMMAND_PAIR).append("=").append(command_text);
    return url;
}

std::string compose_request_url(std::string_view scheme, std::span<const std::uint8_t> certificate,
                                std::span<const std::uint8_t> encrypted_command) {
    return join_request_url(scheme, encode_request_text(certificate), encode_request_text(encrypted_command));
}

}  // namespace vok::request
