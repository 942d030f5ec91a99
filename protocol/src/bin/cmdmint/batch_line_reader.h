// The maker's list read as a stream, one line at a time through a fixed buffer, so that memory
// stays bounded whatever the file holds: a line over the list's limit is cut and reported.
#pragma once
#include <cstdint>
#include <string>

#include "common/result.h"

namespace vok::cmdmint {

class LineReader {
public:
    /// Reads from `fd`, which stays the caller's.
    explicit LineReader(int fd);

    /// The next line without its LF in `line`; false at the end of the input. A line that does
    /// not fit the list's limit (fits_list_line) comes back empty with `too_long` set. The
    /// failure text is the read's error.
    Result<bool, std::string> next(std::string& line, bool& too_long);

    /// The bytes taken from the input so far (line ends included).
    std::uint64_t consumed() const noexcept { return consumed_; }

private:
    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t consumed_ = 0;
    bool eof_ = false;
};

}  // namespace vok::cmdmint
