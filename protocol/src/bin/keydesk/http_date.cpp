#include "bin/keydesk/http_date.h"

#include <algorithm>
#include <cstdio>

namespace vok::keydesk {

// Written by hand because strftime follows the process locale (which GTK sets), and HTTP dates
// are always English.
std::string_view HttpDate::now() noexcept {
    std::time_t second = std::time(nullptr);
    if (second != second_) {
        second_ = second;
        std::tm t{};
        gmtime_r(&second, &t);
        static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        int n = std::snprintf(text_.data(), text_.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              DAYS[static_cast<std::size_t>(t.tm_wday) % 7], t.tm_mday,
                              MONTHS[static_cast<std::size_t>(t.tm_mon) % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                              t.tm_sec);
        length_ = n > 0 ? std::min(static_cast<std::size_t>(n), text_.size() - 1) : 0;
    }
    return {text_.data(), length_};
}

}  // namespace vok::keydesk
