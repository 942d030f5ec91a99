#include "bin/cmdmint/batch_line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bin/cmdmint/user_list.h"

namespace vok::cmdmint {
namespace {

constexpr std::size_t READ_BUFFER = std::size_t{256} * 1024;

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(READ_BUFFER, '\0') {}

Result<bool, std::string> LineReader::next(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    bool started = false;
    for (;;) {
        if (pos_ == end_) {
            if (eof_) return started;
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return err(std::string(std::strerror(errno)));
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
            if (n == 0) {
                eof_ = true;
                return started;
            }
        }
        started = true;
        const char* from = buffer_.data() + pos_;
        const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - pos_));
        const std::size_t piece = lf ? static_cast<std::size_t>(lf - from) : end_ - pos_;
        if (!too_long && !fits_list_line(line.size() + piece)) {
            too_long = true;
            line.clear();
        } else if (!too_long) {
            line.append(from, piece);
        }
        pos_ += piece;
        consumed_ += piece;
        if (lf) {
            ++pos_;
            ++consumed_;
            return true;
        }
    }
}

}  // namespace vok::cmdmint
