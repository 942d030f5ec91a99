// The progress line of a list run on a terminal: users minted, the rate, and for a regular file
// how far through it the run has read (bytes read of its size: the list is read once, so the
// count of its users is not known before the end).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok::cmdmint {

/// The line's text: "\rminted N (P%), R/s" with the percentage when `fraction` is known, then
/// the terminal's erase-to-end, and LF when `last`. Pure.
std::string progress_text(std::uint64_t minted, std::optional<double> fraction, std::uint64_t per_second, bool last);

class Progress {
public:
    /// Off unless `on`; `size` is the list's size in bytes when it is a regular file.
    Progress(bool on, int fd, std::optional<std::uint64_t> size) : on_(on), fd_(fd), size_(size) {}

    /// Shown at most every half second, and always when `last`.
    void update(std::uint64_t minted, std::uint64_t bytes_read, bool last);
    /// Before another line goes to the same terminal: the progress line is cleared first.
    std::string_view clear_line() const { return showing_ ? "\r\033[K" : ""; }

private:
    bool on_;
    int fd_;
    std::optional<std::uint64_t> size_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), shown_{};
    bool showing_ = false;
};

}  // namespace vok::cmdmint
