#include "bin/keydesk/parse_error_status.h"

#include <boost/beast/http/error.hpp>

namespace vok::keydesk {

namespace http = boost::beast::http;

std::optional<http::status> status_for_parse_error(const boost::beast::error_code& ec) noexcept {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return std::nullopt;
    switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit:
    case http::error::buffer_overflow:
        return http::status::request_header_fields_too_large;
    case http::error::body_limit:
        return http::status::payload_too_large;
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read:
        return std::nullopt;
    default:
        return http::status::bad_request;
    }
}

}  // namespace vok::keydesk
