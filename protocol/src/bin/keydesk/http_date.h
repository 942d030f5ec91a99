// The value of the "date" header (RFC 9110 5.6.7, IMF-fixdate), formatted at most once a second.
#pragma once
#include <array>
#include <ctime>
#include <string_view>

namespace vok::keydesk {

/// One per worker thread: not shared, so it needs no lock.
class HttpDate {
public:
    /// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); valid until the
    /// next call.
    std::string_view now() noexcept;

private:
    std::time_t second_ = -1;
    std::array<char, 40> text_{};
    std::size_t length_ = 0;
};

}  // namespace vok::keydesk
