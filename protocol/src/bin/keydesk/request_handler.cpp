#include "bin/keydesk/request_handler.h"

#include "bin/keydesk/embedded_assets.h"
#include "bin/keydesk/media_types.h"
#include "url/scheme.h"

namespace vok::keydesk {
namespace {

constexpr std::string_view NOT_FOUND = "404 Not found";

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::string_view> request_path(std::string_view target) noexcept {
    if (!target.empty() && target.front() == '/') return target.substr(0, target.find_first_of("?#"));

    // Absolute form: scheme "://" authority, then the path up to the query.
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || !url::is_scheme_name(target.substr(0, scheme_end))) return std::nullopt;
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos || rest[authority_end] != '/') return std::string_view("/");
    std::string_view path = rest.substr(authority_end);
    return path.substr(0, path.find_first_of("?#"));
}

AssetResponse serve_embedded_file(std::string_view path) noexcept {
    std::string_view name = path.empty() || path == "/" ? std::string_view("index.html") : path.substr(1);
    if (auto data = find_embedded_asset(name)) return {200, media_type_for(name), *data};
    return {404, {}, bytes_of(NOT_FOUND)};
}

AssetResponse answer_request(std::string_view target) noexcept {
    std::optional<std::string_view> path = request_path(target);
    if (!path || (!path->empty() && path->front() != '/')) return {404, {}, {}};
    return serve_embedded_file(*path);
}

}  // namespace vok::keydesk
