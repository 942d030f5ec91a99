// What the server answers when its HTTP parser refuses a request.
#pragma once
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>

namespace vok::keydesk {

/// The status answered for a request the parser refused with `ec`: 431 for a header over the
/// limit, 413 for a body over the limit, 400 for any other fault of the request's form.
/// Nothing when the connection is just dropped (the peer went away, or the error is not about
/// the request's form).
std::optional<boost::beast::http::status> status_for_parse_error(const boost::beast::error_code& ec) noexcept;

}  // namespace vok::keydesk
