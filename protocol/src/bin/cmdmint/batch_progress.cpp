#include "bin/cmdmint/batch_progress.h"

#include <algorithm>
#include <cstdio>

#include "common/file.h"

namespace vok::cmdmint {
namespace {

constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(500);

}  // namespace

std::string progress_text(std::uint64_t minted, std::optional<double> fraction, std::uint64_t per_second, bool last) {
    char text[128];
    if (fraction)
        (void)std::snprintf(text, sizeof text, "\rminted %llu (%d%%), %llu/s\033[K%s",
                            static_cast<unsigned long long>(minted),
                            static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 100.0),
                            static_cast<unsigned long long>(per_second), last ? "\n" : "");
    else
        (void)std::snprintf(text, sizeof text, "\rminted %llu, %llu/s\033[K%s", static_cast<unsigned long long>(minted),
                            static_cast<unsigned long long>(per_second), last ? "\n" : "");
    return text;
}

void Progress::update(std::uint64_t minted, std::uint64_t bytes_read, bool last) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - shown_ < PROGRESS_EVERY) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const auto rate = static_cast<std::uint64_t>(seconds > 0 ? static_cast<double>(minted) / seconds : 0);
    std::optional<double> fraction;
    if (size_ && *size_ > 0) fraction = static_cast<double>(bytes_read) / static_cast<double>(*size_);
    (void)write_all(fd_, progress_text(minted, fraction, rate, last));
    showing_ = !last;
}

}  // namespace vok::cmdmint
