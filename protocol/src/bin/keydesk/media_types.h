// The media type each file is served with, by the extension of its name.
#pragma once
#include <string_view>

namespace vok::keydesk {

/// The media type for a file name: the last component's extension (the text after its last
/// ".", none when that is its first character), looked up ignoring letter case; the bare type,
/// without parameters. "application/octet-stream" when there is no extension or the table
/// lacks it. Every type is printable ASCII, so it passes as a header value.
std::string_view media_type_for(std::string_view name);

}  // namespace vok::keydesk
