// The host parser and the host serialiser. Internal to the url module.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"
#include "url/url.h"

namespace vok::url::detail {

/// The host parser (URL Standard #concept-host-parser) followed by the host
/// serializer (URL Standard #concept-host-serializer), on the authority's bytes
/// (still percent-encoded). `is_opaque` is true for non-special schemes. Returns a domain, dotted
/// IPv4, "[...]" IPv6 in its compressed form, or an opaque host.
Result<std::string, ParseError> parse_host(std::string_view input, bool is_opaque);

}  // namespace vok::url::detail
