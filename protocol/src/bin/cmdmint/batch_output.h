// The output of a list run, held back until the whole list has passed: each chunk's URLs go to
// an unlinked temporary file as they come, and only a run without a bad line copies that file
// to standard output. No other process sees the file.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace vok::cmdmint {

class HeldOutput {
public:
    /// The temporary file in TMPDIR (else /tmp).
    static Result<HeldOutput, std::string> open();
    HeldOutput(HeldOutput&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldOutput& operator=(HeldOutput&&) = delete;
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    ~HeldOutput();

    Result<Unit, std::string> append(std::string_view text);
    /// Copies all that was appended to `fd`.
    Result<Unit, std::string> copy_to(int fd) const;

private:
    explicit HeldOutput(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vok::cmdmint
